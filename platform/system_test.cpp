// platform/system_test.cpp
// Tests that names expand to full DOS paths, that names bind back to host
// paths (typed spelling, case-insensitive matching, other drives), and the
// command line, environment and node memory services.

#include "platform/system.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace qzf::platform {
namespace {

using testing::CurrentDir;
using testing::putHostFile;
using testing::ScratchDir;

// The DOS text of a host directory, written out by hand: "C:" + the path
// with \ and capitals.
std::string dosText(const std::string& hostDir)
{
    std::string out = "C:";
    for (char c : hostDir)
        out += c == '/' ? '\\' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    return out;
}

class SystemTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Remembered names outlast a test, so one left by an earlier test could bind a name here
        // to a path typed there.
        forgetExpandedNames();
        std::filesystem::create_directories(dir / "ann");
    }
    void TearDown() override
    {
        forgetExpandedNames();
    }
    // Removed after the test body has ended, when a CurrentDir in that body has already moved the
    // process out.
    ScratchDir dir;
};

TEST_F(SystemTest, ExpandsNamesToFullDosPaths)
{
    CurrentDir cd(dir / "ann");
    ASSERT_TRUE(cd.ok());
    const std::string here = dosText(dir / "ann");
    const std::string parent = dosText(dir.path());

    struct Case {
        const char* name;
        std::string expected;
    };
    const Case cases[] = {
        {"notes.txt", here + "\\NOTES.TXT"},
        {"a.txt", here + "\\A.TXT"},
        {"A.TXT", here + "\\A.TXT"},
        {".\\a.txt", here + "\\A.TXT"},
        {"./a.txt", here + "\\A.TXT"},
        {"sub\\.\\..\\a.txt", here + "\\A.TXT"},
        {"sub/../a.txt", here + "\\A.TXT"},
        {"..\\x", parent + "\\X"},
        {"", here},
        {".", here},
        {"c:notes", here + "\\NOTES"},
        {"dir//file/", here + "\\DIR\\FILE"},
        {"Mixed-Case_1.Txt", here + "\\MIXED-CASE_1.TXT"},
        {"caf\xc3\xa9", here + "\\CAF\xc3\xa9"},  // only a to z change
        {"/", "C:\\"},
        {"\\", "C:\\"},
        {"c:\\", "C:\\"},
        {"\\x/y\\z", "C:\\X\\Y\\Z"},
        {"/usr//lib/", "C:\\USR\\LIB"},
        {"/../../x", "C:\\X"},
        {"C:\\..\\..", "C:\\"},
        {"D:\\x\\y", "D:\\X\\Y"},
        {"d:x", "D:\\X"},  // the current directory of another drive is its root
        {"D:..\\..\\x", "D:\\X"},
        {"d:", "D:\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expandPath(c.name), c.expected);
    }
}

TEST_F(SystemTest, ExpandedNameBindsToTheTypedSpelling)
{
    CurrentDir cd(dir.path());
    ASSERT_TRUE(cd.ok());
    struct Case {
        const char* typed;
        const char* host;
    };
    const Case cases[] = {
        {"sub\\Notes.TXT", "sub/Notes.TXT"},
        {"./a", "./a"},
        {"C:\\x\\Y", "/x/Y"},
        {"c:rel\\f", "rel/f"},
        {"D:\\x", ""},
        {"e:y", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // The inner call remembers the typed name and the outer one looks it up. None of the
        // relative files exist, so their lower-case letters can come only from that memory, not
        // from matching a directory entry.
        EXPECT_EQ(hostPathFor(expandPath(c.typed)), c.host);
    }
}

TEST_F(SystemTest, OtherNamesMatchExistingEntriesIgnoringCase)
{
    std::filesystem::create_directories(dir / "SubDir");
    putHostFile(dir / "SubDir/inner.DAT", "x");
    putHostFile(dir / "abc", "lower");
    putHostFile(dir / "ABC", "upper");
    // Built without expandPath, so no typed spelling is remembered and each name below must be
    // matched against the host's entries.
    const std::string dos = dosText(dir.path());

    EXPECT_EQ(hostPathFor(dos + "\\SUBDIR\\INNER.DAT"), dir / "SubDir/inner.DAT");
    EXPECT_EQ(hostPathFor(dos + "/subdir\\Inner.dat"), dir / "SubDir/inner.DAT");
    // A missing tail is kept as written, below the part that matched.
    EXPECT_EQ(hostPathFor(dos + "\\SUBDIR\\new\\FILE.X"), dir / "SubDir/new/FILE.X");
    // An exact entry wins over one that differs in case.
    EXPECT_EQ(hostPathFor(dir / "abc"), dir / "abc");
    EXPECT_EQ(hostPathFor(dir / "ABC"), dir / "ABC");
    // Neither entry is spelled Abc and both differ from it only in case, so either one is a
    // correct match.
    const std::string either = hostPathFor(dir / "Abc");
    EXPECT_TRUE(either == dir / "abc" || either == dir / "ABC") << either;

    CurrentDir cd(dir.path());
    ASSERT_TRUE(cd.ok());
    EXPECT_EQ(hostPathFor("subdir/INNER.dat"), "SubDir/inner.DAT");
    EXPECT_EQ(hostPathFor("C:SUBDIR\\inner.dat"), "SubDir/inner.DAT");
    EXPECT_EQ(hostPathFor("D:\\SUBDIR"), "");
    EXPECT_EQ(hostPathFor(""), "");
}

TEST_F(SystemTest, ForgottenExpansionResolvesOnTheHost)
{
    // The file has to exist: a missing tail is kept as written, so the last check would otherwise
    // end in NOTES.TXT.
    putHostFile(dir / "notes.txt", "x");
    CurrentDir cd(dir.path());
    ASSERT_TRUE(cd.ok());
    const std::string expanded = expandPath("notes.txt");
    EXPECT_EQ(hostPathFor(expanded), "notes.txt");
    forgetExpandedNames();
    EXPECT_EQ(hostPathFor(expanded), dir / "notes.txt");
}

TEST(CommandLine, WordsAfterTheProgramName)
{
    char prog[] = "qzf", a[] = "a b", empty[] = "", c[] = "c";
    char* argv[] = {prog, a, empty, c, nullptr};
    EXPECT_EQ(commandWords(4, argv), (std::vector<std::string>{"a b", "", "c"}));
    // argc alone sets the end: argv still holds three more words here, yet none is returned.
    EXPECT_TRUE(commandWords(1, argv).empty());
}

TEST(CommandLine, ProgramPathNamesThisExecutable)
{
    const std::string path = programPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    // This ties the test to the name of the built executable; renaming that target means changing
    // it here too.
    EXPECT_EQ(std::filesystem::path(path).filename(), "qzf_platform_tests");
}

TEST(Environment, ValueOrEmpty)
{
    ::setenv("QZF_PLATFORM_TEST_VAR", "C:\\TEMP", 1);
    EXPECT_EQ(environmentValue("QZF_PLATFORM_TEST_VAR"), "C:\\TEMP");
    ::setenv("QZF_PLATFORM_TEST_VAR", "", 1);
    // A variable set to nothing and one not set give the same result, so a caller cannot tell them
    // apart.
    EXPECT_EQ(environmentValue("QZF_PLATFORM_TEST_VAR"), "");
    ::unsetenv("QZF_PLATFORM_TEST_VAR");
    EXPECT_EQ(environmentValue("QZF_PLATFORM_TEST_VAR"), "");
}

}  // namespace
}  // namespace qzf::platform
