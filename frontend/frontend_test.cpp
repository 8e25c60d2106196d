// frontend/frontend_test.cpp
// Tests that the front end writes its whole screens and exit statuses as
// documented: the syntax line, the same-path refusal, the closing report with
// its percentage, and the failure line that replaces it.

#include "frontend/frontend.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "packedfile/packed_file.h"
#include "platform/console.h"
#include "platform/scratch.h"
#include "platform/system.h"
#include "tests/support/test_support.h"

namespace qzf {
namespace {

using testing::Bytes;
using testing::ScratchDir;

// The expanded form of an absolute host path: C: + the path with \ and
// letters a to z upper-cased.
std::string dosName(const std::string& hostPath)
{
    // For example, "/tmp/a.txt" becomes "C:\TMP\A.TXT". Digits, dots and bytes outside a to z pass
    // through unchanged, so the result does not depend on the locale.
    std::string out = "C:";
    for (char c : hostPath) {
        if (c == '/')
            c = '\\';
        else if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        out += c;
    }
    return out;
}

// One command run in-process with the recording console.
struct Screen {
    // No expected status is -1, so a Screen whose command never ran cannot match one by chance.
    int status = -1;
    std::vector<std::string> lines;
};

// The calls before runCommand clear state kept between commands, so the cases of a loop do not
// affect each other. Recording has to be on before the command writes its first line, and it is
// stopped while the local record still exists.
Screen runRecorded(const std::vector<std::string>& words)
{
    platform::forgetExpandedNames();
    platform::resetConsole();
    platform::ConsoleRecord record;
    platform::startRecording(record);
    Screen screen;
    screen.status = runCommand(words);
    platform::finishConsole();
    platform::stopRecording();
    platform::removeUnfinishedFiles();
    // Copied only after the console is finished and recording has stopped, so the lines are the
    // complete screen.
    screen.lines = record.lines;
    return screen;
}

// The percentage is the packed size over the original size, times 100, in
// fixed notation with two decimals rounded half up, at least 5 characters.
struct PercentageCase {
    int64_t packedSize;
    int64_t originalSize;
    const char* expected;
};
// Rows such as 3.125 and 103.125 are exact in binary, so they are true ties. Rounding half to even
// would give 3.12 and 103.12 there, which tells the two rules apart; 9.375 gives 9.38 under both.
const PercentageCase PERCENTAGE_CASES[] = {
    {100, 3200, " 3.13"},  // exactly 3.125: the 5 raises the second decimal
    {3, 32, " 9.38"},      // exactly 9.375
    {1, 1600, " 0.06"},    // 0.0625: a third decimal of 2 does not
    {1, 100000, " 0.00"},  // tiny
    {3, 8, "37.50"},       // five characters exactly
    {1, 3, "33.33"},
    {2, 3, "66.67"},
    {3200, 3200, "100.00"},  // 100 and above take six characters
    {33, 32, "103.13"},      // exactly 103.125
    {31999, 3200, "999.97"},
    {99999, 10000, "999.99"},
    {999999, 100000, "1000.00"},  // 999.999 rounds up into a fourth digit
    {13, 1, "1300.00"},
};

TEST(FrontendTest, PercentageIsWrittenWithTwoDecimalsRoundedHalfUp)
{
    for (const PercentageCase& c : PERCENTAGE_CASES) {
        SCOPED_TRACE(std::to_string(c.packedSize) + " / " + std::to_string(c.originalSize));
        platform::resetConsole();
        platform::ConsoleRecord record;
        platform::startRecording(record);
        writePercentage(c.packedSize, c.originalSize);
        platform::finishConsole();
        platform::stopRecording();
        EXPECT_EQ(record.lines, std::vector<std::string>{std::string("File compressed to ") +
                                                         c.expected + "% of its original size."});
    }
}

// Commands refused before any file is touched: the one line, status 64.
TEST(FrontendTest, SyntaxLineAndSamePathRefusalTouchNoFile)
{
    ScratchDir dir;
    testing::writeFile(dir.file("a.txt"), Bytes{'x'});
    const std::string a = dir.file("a.txt");
    // Built at run time because the line contains the program's own path.
    const std::string syntax =
        "***Error! Syntax: " + platform::programPath() + " oldFile newFile {c|d}";
    const std::string same = "***Sorry, source and destination files must be different!";
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string line;
    };
    // The syntax rows fail on the word count or the mode letter: four words are refused even
    // though the third is a valid "c", and an empty word yields '\0'. The other rows carry a valid
    // mode, so they get as far as the path comparison. The folder "sub" is not created, so that
    // refusal must not depend on its existence.
    const Case cases[] = {
        {"two words", {a, dir.file("b")}, syntax},
        {"four words, valid mode", {a, dir.file("b"), "c", "d"}, syntax},
        {"mode x", {a, dir.file("b"), "x"}, syntax},
        {"empty mode word", {a, dir.file("b"), ""}, syntax},
        {"case differs", {a, dir.path() + "/A.TXT", "c"}, same},
        {"dot component with backslashes", {a, dir.path() + "\\.\\a.txt", "d"}, same},
        {"double-dot component", {a, dir.path() + "/sub/../a.txt", "k"}, same},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Screen screen = runRecorded(c.words);
        EXPECT_EQ(screen.status, EXIT_USAGE);
        // Comparing the whole list also catches an extra line, such as a "Just a moment" written
        // before the refusal.
        EXPECT_EQ(screen.lines, std::vector<std::string>{c.line});
        EXPECT_EQ(testing::listDir(dir.path()), std::vector<std::string>{"a.txt"});
        EXPECT_EQ(testing::readFile(a), Bytes{'x'});
    }
}

class FrontendScreenTest : public testing::TempFolderTest {};

// One byte stays one byte after the RLE step and becomes 13 after the Huffman step, so the closing
// line is 13 / 1 * 100 = 1300.00.
TEST_F(FrontendScreenTest, SuccessfulPackingEndsWithDoneAndThePercentage)
{
    const std::string source = dir_.file("one");
    const std::string destination = dir_.file("one.qzf");
    testing::writeFile(source, Bytes{0x00});
    const Screen screen = runRecorded({source, destination, "C"});
    EXPECT_EQ(screen.status, EXIT_OK);
    const std::vector<std::string> expected = {
        "Just a moment, I'll compress file " + dosName(source) + " to file " + dosName(destination),
        "Starting RLE compression...",
        "Size before    :       1",
        "Size afterwards:       1",
        "Starting Huffman compression...",
        "Size before    :       1",
        "Size afterwards:      13",
        "Done!",
        "File compressed to 1300.00% of its original size.",
    };
    EXPECT_EQ(screen.lines, expected);
    // The screen names the destination in its expanded upper-case form, yet the file must be found
    // under the host path as it was given.
    EXPECT_EQ(testing::readFile(destination).size(), 13u);
}

// A failure code returned by the library becomes the exit status unchanged, and the failure line
// takes the place of both "Done!" and the percentage.
TEST_F(FrontendScreenTest, FailedPassEndsWithTheFailureLineAlone)
{
    const std::string empty = dir_.file("empty");
    const std::string missing = dir_.file("missing");
    const std::string out = dir_.file("out");
    testing::writeFile(empty, Bytes{});
    const std::string failure = "***Sorry, an error occured!";
    struct Case {
        const char* name;
        std::vector<std::string> words;
        int status;
        std::vector<std::string> lines;
    };
    // The unpacking case expects its "Starting decompression..." line even though the source is
    // missing, while the packing cases fail before any such line.
    const Case cases[] = {
        {"empty source, packing",
         {empty, out, "c"},
         ERR_EMPTY_SOURCE,
         {"Just a moment, I'll compress file " + dosName(empty) + " to file " + dosName(out),
          failure}},
        {"missing source, packing",
         {missing, out, "k"},
         ERR_OPEN,
         {"Just a moment, I'll compress file " + dosName(missing) + " to file " + dosName(out),
          failure}},
        {"missing source, unpacking",
         {missing, out, "d"},
         ERR_OPEN,
         {"Just a moment, I'll decompress file " + dosName(missing) + " to file " + dosName(out),
          "Starting decompression...", failure}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Screen screen = runRecorded(c.words);
        EXPECT_EQ(screen.status, c.status);
        EXPECT_EQ(screen.lines, c.lines);
        // Only the source made above may remain: a failed pass leaves no "out" behind, which also
        // keeps the next case's starting point the same.
        EXPECT_EQ(testing::listDir(dir_.path()), std::vector<std::string>{"empty"});
    }
}

}  // namespace
}  // namespace qzf
