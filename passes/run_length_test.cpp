// passes/run_length_test.cpp
// Tests that the run-length pass writes every run of the source in the escape
// grammar, reports the sizes and its progress counter, reads its own output
// back as plain data, and refuses an empty or missing source.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packedfile/packed_file.h"
#include "passes/passes.h"
#include "platform/console.h"
#include "tests/support/test_support.h"

namespace qzf {
namespace {

using testing::Bytes;
using testing::repeat;
using testing::operator+;  // NOLINT(misc-unused-using-decls): used as a + b
using testing::hexBytes;
using testing::noRuns;
using testing::toHex;

// Each test writes a source into a scratch directory, runs the pass from it into "rle", and
// compares what is left: the bytes on disk, the failure code in run.error and the recorded screen.
// Both packed-file records are built on the one RunContext, so a failure in either shows in the
// same place. Most tests go through runPass; those that need byte counts or another path call
// runLengthPass directly. Tests that loop over rows call SetUp by hand before each row, since the
// framework calls it just once per test.
class RunLengthPassTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // A code left by one row of a looping test would otherwise be read as the result of the
        // next.
        run.error = 0;
        platform::resetConsole();
    }
    void TearDown() override
    {
        // Must come before the reset: resetConsole carries an installed recorder over, and that
        // recorder is a local of the test body, gone by now if the body ended early.
        platform::stopRecording();
        platform::resetConsole();
        abandonPacked(*source);  // a failed pass may leave a file open
        abandonPacked(*destination);
    }

    // Runs the pass over the bytes; the intermediate file is "rle".
    void runPass(const Bytes& bytes, bool verbose)
    {
        testing::writeFile(sourcePath, bytes);
        runLengthPass(sourcePath, intermediatePath, *source, *destination, verbose);
    }

    // Declared ahead of the two records because members are initialized in declaration order and
    // both are constructed from it; it is also destroyed after them.
    RunContext run;  // the failure state of the pass and its records
    // Has to stand before the two paths, whose initializers call it.
    testing::ScratchDir dir;
    const std::string sourcePath = dir.file("source");
    const std::string intermediatePath = dir.file("rle");
    std::unique_ptr<PackedFile> source = std::make_unique<PackedFile>(run);
    std::unique_ptr<PackedFile> destination = std::make_unique<PackedFile>(run);
};

struct RunCase {
    const char* name;
    Bytes source;
    Bytes expected;
};

const std::vector<RunCase>& runCases()
{
    // A packed piece is 1B, the count minus one, then the value, for at most 256 copies. Other
    // values are packed from four copies on, while 1B is escaped even when single, and drops the
    // value byte for one or two copies. So 1000 copies are 3 * 256 + 232, and the last piece
    // carries 231 = E7; 259 copies leave three, which stay literal, and 260 leave four, which
    // become 1B 03 78.
    static const std::vector<RunCase> cases = {
        {"one byte", hexBytes("41"), hexBytes("41")},
        {"lone escape", hexBytes("1B"), hexBytes("1B 00")},
        {"two escapes", hexBytes("1B 1B"), hexBytes("1B 01")},
        {"three escapes", hexBytes("1B 1B 1B"), hexBytes("1B 02 1B")},
        {"three equal stay literal", hexBytes("41 41 41 42"), hexBytes("41 41 41 42")},
        {"four equal", repeat(0x41, 4), hexBytes("1B 03 41")},
        {"run ended by the end of the source", hexBytes("42 41 41 41 41"), hexBytes("42 1B 03 41")},
        {"a hundred", repeat(0x41, 100), hexBytes("1B 63 41")},
        {"255: the largest remainder count", repeat(0x41, 255), hexBytes("1B FE 41")},
        {"256", repeat(0x78, 256), hexBytes("1B FF 78")},
        {"257", repeat(0x78, 257), hexBytes("1B FF 78 78")},
        {"259", repeat(0x78, 259), hexBytes("1B FF 78 78 78 78")},
        {"260", repeat(0x78, 260), hexBytes("1B FF 78 1B 03 78")},
        {"513 then another value", repeat(0x78, 513) + hexBytes("79"),
         hexBytes("1B FF 78 1B FF 78 78 79")},
        {"1000 across source blocks", repeat(0x41, 1000),
         hexBytes("1B FF 41 1B FF 41 1B FF 41 1B E7 41")},
        {"256 escapes", repeat(0x1B, 256), hexBytes("1B FF 1B")},
        {"258 escapes", repeat(0x1B, 258), hexBytes("1B FF 1B 1B 01")},
        {"300 escapes", repeat(0x1B, 300), hexBytes("1B FF 1B 1B 2B 1B")},
        {"escape between others", hexBytes("41 1B 42"), hexBytes("41 1B 00 42")},
        {"runs of FF and 00", repeat(0xFF, 5) + repeat(0x00, 2) + repeat(0xFF, 256),
         hexBytes("1B 04 FF 00 00 1B FF FF")},
    };
    return cases;
}

TEST_F(RunLengthPassTest, WritesEachRunInTheEscapeGrammar)
{
    for (const RunCase& c : runCases()) {
        SCOPED_TRACE(c.name);
        SetUp();
        runPass(c.source, false);
        EXPECT_EQ(run.error, 0);
        const Bytes written = testing::readFile(intermediatePath);
        // Compared as hex text so that a mismatch prints readable bytes.
        EXPECT_EQ(toHex(written), toHex(c.expected));
        // Both records are closed again, and the size report read the file back.
        EXPECT_EQ(source->handle.state, platform::FileState::Closed);
        EXPECT_EQ(destination->handle.state, platform::FileState::Closed);
        // The pass ran with verbose off here, so the size has to be set even when no size line is
        // shown.
        EXPECT_EQ(originalSize(*destination), static_cast<int64_t>(c.expected.size()));
    }
}

// A run longer than 16 bits can count is still one run.
TEST_F(RunLengthPassTest, LongRunIsCutIntoPiecesOf256)
{
    // A 16-bit counter would wrap to 70000 - 65536 = 4464 and lose most of the run.
    runPass(repeat(0x55, 70000), false);
    ASSERT_EQ(run.error, 0);
    Bytes expected;
    // 273 full pieces cover 69888 bytes; the remaining 112 are written below with the count byte
    // 111 = 6F.
    for (int i = 0; i < 70000 / 256; ++i)
        expected = expected + hexBytes("1B FF 55");
    expected = expected + hexBytes("1B 6F 55");  // 70000 mod 256 = 112 copies
    EXPECT_EQ(testing::readFile(intermediatePath), expected);
}

// The grammar written out run by run, for comparison.
Bytes runByRun(const Bytes& source)
{
    Bytes out;
    for (std::size_t i = 0; i < source.size();) {
        const uint8_t v = source[i];
        std::size_t j = i;
        while (j < source.size() && source[j] == v)
            ++j;
        const std::size_t count = j - i;
        // Full pieces have the same three-byte form for 1B as for other values, so the escape
        // needs special care only in the remainder.
        for (std::size_t piece = 0; piece < count / 256; ++piece)
            out = out + Bytes{0x1B, 0xFF, v};
        // The remainder is 0 to 255, so the cast loses nothing.
        const auto r = static_cast<uint8_t>(count % 256);
        // Without the test for zero, a run of exactly 256 escapes would go on to r - 1 = -1, which
        // casts to FF and adds a stray 1B FF. For other values a zero remainder falls through to
        // repeat with no copies.
        if (v == 0x1B && r != 0)
            out = out + (r < 3 ? Bytes{0x1B, static_cast<uint8_t>(r - 1)}
                               : Bytes{0x1B, static_cast<uint8_t>(r - 1), 0x1B});
        else if (r >= 4)
            out = out + Bytes{0x1B, static_cast<uint8_t>(r - 1), v};
        else
            out = out + repeat(v, r);
        // The scan accepts at least the byte at i, so j is past i and the loop moves on.
        i = j;
    }
    return out;
}

// Runs and escapes at every phase around the start and the first block
// boundary of the source, and mixed stretches of a few kilobytes.
std::vector<Bytes> phaseSources()
{
    std::vector<Bytes> sources;
    std::vector<std::size_t> offsets;
    for (std::size_t o = 0; o <= 17; ++o)
        offsets.push_back(o);
    // These offsets lie on both sides of 512, so a run of 259 from 505 crosses it while one from
    // 512 starts on it.
    for (std::size_t o = 505; o <= 520; ++o)
        offsets.push_back(o);
    // Lengths 1 to 4 cover both thresholds, the value byte of 1B appearing at three and the
    // packing of other values at four; 259 adds a full piece with a remainder of three. The later
    // single 1B checks that literal copying resumes properly after the run.
    for (const std::size_t o : offsets)
        for (const uint8_t v : {uint8_t{0x41}, uint8_t{0x1B}})
            for (const std::size_t length : {1, 2, 3, 4, 259})
                sources.push_back(noRuns(o) + repeat(v, length) + noRuns(37) + hexBytes("1B") +
                                  noRuns(3));
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        const Bytes noise = testing::randomBytes(6000, seed);
        Bytes mixed;
        // Each pair of noise bytes gives a value and a run length: below 200 a single byte,
        // otherwise 4 to 59 copies. That averages nearly 8 bytes a pair, so 5000 bytes take
        // roughly 650 of the 3000 pairs; making runs rarer or shorter needs more noise.
        for (std::size_t i = 0; mixed.size() < 5000; i += 2) {
            const uint8_t value = noise[i] < 40 ? uint8_t{0x1B} : noise[i] < 60 ? 'a' : noise[i];
            mixed = mixed + repeat(value, noise[i + 1] < 200 ? 1 : noise[i + 1] - 196u);
        }
        sources.push_back(mixed);
    }
    return sources;
}

// The pass, a stretch of the buffer at a time, must write what the grammar
// run by run gives, and count what it writes.
TEST_F(RunLengthPassTest, StretchesWriteWhatTheGrammarRunByRunGives)
{
    const std::vector<Bytes> sources = phaseSources();
    for (std::size_t index = 0; index < sources.size(); ++index) {
        SCOPED_TRACE(index);
        const Bytes& bytes = sources[index];
        const Bytes expected = runByRun(bytes);
        for (const bool verbose : {false, true}) {
            SCOPED_TRACE(verbose ? "verbose" : "quiet");
            SetUp();
            platform::ConsoleRecord record;
            platform::startRecording(record);
            // Zeroed for each run, so the totals compared below belong to this output alone.
            uint64_t counts[256] = {};
            testing::writeFile(sourcePath, bytes);
            runLengthPass(sourcePath, intermediatePath, *source, *destination, verbose, counts);
            platform::stopRecording();
            ASSERT_EQ(run.error, 0);
            const Bytes written = testing::readFile(intermediatePath);
            ASSERT_EQ(toHex(written), toHex(expected));
            // Recounted from the file itself, which ties the counts to the escaped output rather
            // than to the source.
            uint64_t histogram[256] = {};
            for (const uint8_t b : written)
                ++histogram[b];
            for (int v = 0; v < 256; ++v)
                ASSERT_EQ(counts[v], histogram[v]) << "value " << v;
            std::vector<std::string> pushes;
            // In a quiet run the condition fails at once and the expected list stays empty. The
            // number is right-aligned in seven columns, so 1024 becomes three blanks and four
            // digits; the recorder trims only trailing blanks and skips the terminal's rate limit,
            // so the lists can be compared exactly.
            for (std::size_t n = 1024; verbose && n <= bytes.size(); n += 1024) {
                const std::string number = std::to_string(n);
                pushes.push_back(std::string(7 - number.size(), ' ') + number);
            }
            EXPECT_EQ(record.pushes, pushes);
        }
    }
}

// The size is still reported as 0 before the refusal, so two lines appear but no counter and no
// file.
TEST_F(RunLengthPassTest, EmptySourceIsRefusedBeforeAnythingIsCreated)
{
    platform::ConsoleRecord record;
    platform::startRecording(record);
    runPass({}, true);
    platform::stopRecording();
    EXPECT_EQ(run.error, ERR_EMPTY_SOURCE);
    EXPECT_FALSE(testing::fileExists(intermediatePath));
    EXPECT_EQ(record.lines, (std::vector<std::string>{"Starting RLE compression...",
                                                      "Size before    :       0"}));
    EXPECT_TRUE(record.pushes.empty());
}

// With no source to open there is no size to show, which is why the second line seen for an empty
// source is absent here.
TEST_F(RunLengthPassTest, MissingSourceStopsAfterTheStartLine)
{
    platform::ConsoleRecord record;
    platform::startRecording(record);
    runLengthPass(dir.file("absent"), intermediatePath, *source, *destination, true);
    platform::stopRecording();
    EXPECT_EQ(run.error, ERR_OPEN);
    EXPECT_FALSE(testing::fileExists(intermediatePath));
    EXPECT_EQ(record.lines, (std::vector<std::string>{"Starting RLE compression..."}));
}

// The source opens normally and the failure comes from the output path; the listing shows that
// neither the file nor its missing folder was made.
TEST_F(RunLengthPassTest, IntermediateFileThatCannotBeCreated)
{
    testing::writeFile(sourcePath, noRuns(10));
    const std::string inMissingFolder = dir.file("missing/rle");
    runLengthPass(sourcePath, inMissingFolder, *source, *destination, false);
    EXPECT_EQ(run.error, ERR_OPEN);
    EXPECT_EQ(testing::listDir(dir.path()), (std::vector<std::string>{"source"}));
}

TEST_F(RunLengthPassTest, ProgressCounterEvery1024SourceBytes)
{
    struct Row {
        std::size_t size;
        std::vector<std::string> pushes;
    };
    // 1023 is one short of the first step and gives nothing; 3073 gives three values, and the odd
    // byte past 3072 adds none.
    const Row rows[] = {
        {1023, {}},
        {1024, {"   1024"}},
        {3073, {"   1024", "   2048", "   3072"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        SetUp();
        platform::ConsoleRecord record;
        platform::startRecording(record);
        runPass(noRuns(row.size), true);
        platform::stopRecording();
        EXPECT_EQ(run.error, 0);
        EXPECT_EQ(record.pushes, row.pushes);
        // The fixed four blanks in the expected lines work because every size in the table has
        // four digits; a row of another length would need different padding.
        const std::string size = std::to_string(row.size);
        EXPECT_EQ(record.lines, (std::vector<std::string>{"Starting RLE compression...",
                                                          "Size before    :    " + size,
                                                          "Size afterwards:    " + size}));
    }
}

// Ten bytes that begin with the signature and hold one escape grow to eleven,
// still beginning with the signature: the size report must count bytes, not
// take the file for a packed one.
TEST_F(RunLengthPassTest, IntermediateFileIsReadBackAsPlainData)
{
    const Bytes source10 = hexBytes("51 5A 46 01 02 03 04 05 06 1B");
    platform::ConsoleRecord record;
    platform::startRecording(record);
    runPass(source10, true);
    platform::stopRecording();
    ASSERT_EQ(run.error, 0);
    EXPECT_EQ(toHex(testing::readFile(intermediatePath)), "51 5A 46 01 02 03 04 05 06 1B 00");
    EXPECT_EQ(originalSize(*destination), 11);
    // Stops the test here if lines are missing, since the next check indexes the third one.
    ASSERT_EQ(record.lines.size(), 3u);
    EXPECT_EQ(record.lines[2], "Size afterwards:      11");
}

TEST_F(RunLengthPassTest, QuietPassWritesNothing)
{
    platform::ConsoleRecord record;
    platform::startRecording(record);
    // 5000 bytes would pass four counter steps in a verbose run, so empty pushes show that the
    // counter is silenced along with the lines.
    runPass(noRuns(5000), false);
    platform::stopRecording();
    EXPECT_EQ(run.error, 0);
    EXPECT_TRUE(record.lines.empty());
    EXPECT_TRUE(record.pushes.empty());
}

}  // namespace
}  // namespace qzf
