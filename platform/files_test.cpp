// platform/files_test.cpp
// Tests that file operations keep their status pending (in the status the
// file was made with) until taken, read
// and write blocks through the chunk at logical positions, replace a target
// only when a writer closes, report refused writes as a direct write would,
// and that scratch files stay private, reachable and cleaned up.

#include "platform/files.h"

#include "platform/replace.h"
#include "platform/scratch.h"
#include "platform/system.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace qzf::platform {
namespace {

using testing::CurrentDir;
using testing::entriesOf;
using testing::hostFile;
using testing::modeOf;
using testing::putHostFile;
using testing::runInChild;
using testing::ScratchDir;

// The pointer reaches into the string's own storage and is good only while that string lives. A
// literal passed here makes a temporary that lasts to the end of the full expression, long enough
// for the writeBlock call around it, but the result must not be kept.
const unsigned char* bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The term i * 7 alone repeats every 256 bytes; adding i / 251 shifts each stretch, so that data
// taken from a wrong offset is noticed. Byte 0 is 0, byte 256 is (1792 + 1) & 0xFF = 1, and byte
// 65536, the first of the second chunk, is 5.
std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// Knows a writer's temporary file by its name alone, so the tests that expect one, or none, depend
// on the prefix the writers use.
bool hasTempFile(const std::string& dir)
{
    for (const std::string& name : entriesOf(dir)) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (name.rfind(".qzf", 0) == 0)
            return true;
    }
    return false;
}

// Files made by bound keep a pointer to io, so they must not outlive the fixture; the tests hold
// them in locals, which go first. The members are destroyed in reverse order, the folder before
// the status.
class FilesTest : public ::testing::Test {
  protected:
    // Runs before the fixture's members are destroyed, so scratch and temporary files a test left
    // registered are removed while its folder still stands, and none stays registered for the next
    // test.
    void TearDown() override
    {
        removeUnfinishedFiles();
    }
    // The status the files of a test report to.
    int takeIoStatus()
    {
        // Taking also clears, so two checks in a row see the status and then STATUS_OK. A test
        // that skips a take leaves the status for its next check.
        return io.take();
    }
    // A fresh file object bound to name.
    std::unique_ptr<File> bound(const std::string& name)
    {
        // The object lives on the heap because it carries its whole 64 KiB chunk buffer inside,
        // and it cannot be copied or moved.
        auto f = std::make_unique<File>(io);
        assignFile(*f, name);
        return f;
    }
    // Reads from the current position, not from the start, in pieces much smaller than a chunk. A
    // count of 0 ends the loop, and a closed file gives 0 too, so a caller has to look at the
    // status to tell an end from a failure.
    std::string readAll(File& f)
    {
        std::string out;
        unsigned char buf[512];
        for (std::size_t n; (n = readBlock(f, buf, sizeof buf)) > 0;)
            out.append(reinterpret_cast<const char*>(buf), n);
        return out;
    }
    IoStatus io;
    ScratchDir dir;
};

// The missing file is opened first and the good one is opened, read and closed after it, so a
// success that cleared the shared status would lose the 2 expected at the end.
TEST_F(FilesTest, StatusStaysPendingUntilTaken)
{
    putHostFile(dir / "there", "abc");
    auto missing = bound(dir / "missing");
    auto there = bound(dir / "there");

    openFileRead(*missing);
    openFileRead(*there);  // a success does not clear it
    unsigned char buf[8];
    EXPECT_EQ(readBlock(*there, buf, sizeof buf), 3u);
    closeFile(*there);
    EXPECT_EQ(takeIoStatus(), STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(takeIoStatus(), STATUS_OK);

    openFileRead(*missing);
    // The failed open left the object closed, so this close fails in its turn with 103, and only
    // that code is left to take; the 2 is overwritten.
    closeFile(*missing);  // a later failure replaces the unread one
    EXPECT_EQ(takeIoStatus(), STATUS_FILE_NOT_OPEN);
}

// Runs each operation on a fresh object, so one case cannot leave state for the next. A missing
// folder gives the same 2 as a missing file, a plain file used as a folder gives 3, and an errno
// without a code of its own shows as 1000 + errno.
TEST_F(FilesTest, OpenAndCreateFailuresMapToStatusCodes)
{
    putHostFile(dir / "plain", "x");
    std::filesystem::create_directory(dir / "folder");
    struct Case {
        const char* what;
        std::string name;
        std::function<void(File&)> op;
        int status;
    };
    const Case cases[] = {
        {"open missing file", dir / "missing", openFileRead, STATUS_FILE_NOT_FOUND},
        {"open in missing folder", dir / "nofolder/x", openFileRead, STATUS_FILE_NOT_FOUND},
        {"open below a file", dir / "plain/x", openFileRead, 3},
        {"open on drive D:", "D:\\X", openFileRead, STATUS_FILE_NOT_FOUND},
        {"open empty name", "", openFileRead, STATUS_FILE_NOT_FOUND},
        {"open a folder", dir / "folder", openFileRead, 1000 + EISDIR},
        {"create in missing folder", dir / "nofolder/x", createFile, STATUS_FILE_NOT_FOUND},
        {"create below a file", dir / "plain/x", createFile, 3},
        {"create on drive D:", "d:x", createFile, STATUS_FILE_NOT_FOUND},
        {"create over a folder", dir / "folder", createFile, 1000 + EISDIR},
        {"erase missing file", dir / "missing", eraseFile, STATUS_FILE_NOT_FOUND},
        {"erase on drive D:", "D:\\X", eraseFile, STATUS_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = bound(c.name);
        c.op(*f);
        EXPECT_EQ(takeIoStatus(), c.status);
        // A refused open must leave the object closed, or a later assignFile would take it for an
        // open file and refuse to rebind it.
        EXPECT_EQ(f->state, FileState::Closed);
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
    // The refused creates, the one over a folder included, must not leave a temporary file behind.
    EXPECT_FALSE(hasTempFile(dir.path()));
}

// A file whose mode shuts the reader out opens as status 5, one beside it
// that lets it in as 0. Root passes every mode check, so run as root the
// files are opened by a child that has become the unprivileged user nobody,
// in a folder of /tmp that it can reach.
TEST_F(FilesTest, AccessDeniedIsStatus5)
{
    constexpr uid_t NOBODY = 65534;
    const bool root = ::geteuid() == 0;
    // The destructor cleans up on the early return of a failed ASSERT as well. The path stays
    // empty unless the test runs as root, and then there is nothing to remove; the error_code form
    // keeps the destructor from throwing.
    struct Folder {
        std::string path;
        ~Folder()
        {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } shared;
    std::string folder = dir.path();
    if (root) {
        // mkdtemp writes the name it chose over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/qzfdenied.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        shared.path = folder = pattern;
        // mkdtemp makes the folder with mode 0700. Without search permission for others the child
        // could not reach either file, and the open one would fail too.
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
    putHostFile(folder + "/open", "x");
    putHostFile(folder + "/locked", "x");
    ASSERT_EQ(::chmod((folder + "/open").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((folder + "/locked").c_str(), 0), 0);
    int status = -1;
    const std::vector<int64_t> got = runInChild(
        [&](std::vector<int64_t>& out) {
            // The order matters: the groups go first and the user id last, because a process that
            // has given up root may no longer change its groups. A failure exits with 2, which the
            // check of status turns into a test failure.
            if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
                         ::setresuid(NOBODY, NOBODY, NOBODY) != 0))
                ::_exit(2);
            // Records that the child really is unprivileged. With root's rights the locked file
            // would open, and the last value would say nothing about modes.
            out.push_back(::geteuid() != 0 ? 1 : 0);
            for (const char* name : {"/open", "/locked"}) {
                IoStatus childIo;
                auto f = std::make_unique<File>(childIo);
                assignFile(*f, folder + name);
                openFileRead(*f);
                out.push_back(childIo.take());
                if (f->state != FileState::Closed)
                    closeFile(*f);
            }
        },
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, (std::vector<int64_t>{1, STATUS_OK, 5})) << "unprivileged, open, locked";
}

TEST_F(FilesTest, OperationsOnAClosedFileGive103)
{
    auto f = bound(dir / "never");
    unsigned char buf[4] = {};
    // Starts at a value no call here would store, so the check for 0 proves that writeBlock set
    // the count even on a closed file.
    std::size_t written = 99;
    // The file is bound but never opened. Each operation is followed by its own take, so a 103
    // left by one cannot stand in for a missing 103 of the next.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"readBlock", [&] { EXPECT_EQ(readBlock(*f, buf, 4), 0u); }},
        {"writeBlock counted",
         [&] {
             writeBlock(*f, buf, 4, &written);
             EXPECT_EQ(written, 0u);
         }},
        {"writeBlock", [&] { writeBlock(*f, buf, 4, nullptr); }},
        {"fileSize", [&] { fileSize(*f); }},
        {"filePosition", [&] { filePosition(*f); }},
        {"seekFile", [&] { seekFile(*f, 0); }},
        {"atEndOfFile", [&] { atEndOfFile(*f); }},
        {"closeFile", [&] { closeFile(*f); }},
        {"discardFile", [&] { discardFile(*f); }},
    };
    for (const auto& [name, op] : cases) {
        SCOPED_TRACE(name);
        op();
        EXPECT_EQ(takeIoStatus(), STATUS_FILE_NOT_OPEN);
    }
}

TEST_F(FilesTest, ReadsBlocksAcrossChunksAtLogicalPositions)
{
    // Two full chunks and 123 bytes more, 131195 in all, so that a read from start to end has to
    // refill the chunk twice and finish on a partial one.
    const std::string content = pattern(2 * CHUNK_SIZE + 123);
    putHostFile(dir / "big", content);
    auto f = bound(dir / "big");
    openFileRead(*f);
    ASSERT_EQ(takeIoStatus(), STATUS_OK);
    EXPECT_EQ(fileSize(*f), static_cast<int64_t>(content.size()));
    EXPECT_FALSE(atEndOfFile(*f));
    EXPECT_EQ(readAll(*f), content);
    EXPECT_TRUE(atEndOfFile(*f));

    // Across a chunk boundary, then in one read larger than a chunk.
    std::string part(10, '\0');
    // From 65533 a read of 10 bytes takes 3 from the first chunk and 7 from the second, which
    // leaves the position at 65543, or CHUNK_SIZE + 7.
    seekFile(*f, CHUNK_SIZE - 3);
    EXPECT_EQ(readBlock(*f, reinterpret_cast<unsigned char*>(part.data()), 10), 10u);
    EXPECT_EQ(part, content.substr(CHUNK_SIZE - 3, 10));
    EXPECT_EQ(filePosition(*f), static_cast<int64_t>(CHUNK_SIZE + 7));
    // The buffer is 50 bytes larger than the file. Read from offset 1, the request for 131245
    // bytes runs past the end and must deliver 131194, a short count that is not a failure.
    std::string whole(content.size() + 50, '\0');
    seekFile(*f, 1);
    EXPECT_EQ(readBlock(*f, reinterpret_cast<unsigned char*>(whole.data()), whole.size()),
              content.size() - 1);
    EXPECT_EQ(whole.substr(0, content.size() - 1), content.substr(1));

    // Past the end: nothing delivered, and no failure.
    seekFile(*f, static_cast<int64_t>(content.size()) + 10);
    EXPECT_EQ(readBlock(*f, reinterpret_cast<unsigned char*>(part.data()), 10), 0u);
    EXPECT_TRUE(atEndOfFile(*f));
    closeFile(*f);
    // Nothing has been taken since the open, so this one check covers the reads, both kinds of
    // seek, the short counts and the close.
    EXPECT_EQ(takeIoStatus(), STATUS_OK);
}

TEST_F(FilesTest, WriterLeavesTargetUntouchedUntilClose)
{
    const std::string target = dir / "out";
    putHostFile(target, "old");
    ::chmod(target.c_str(), 0640);
    auto f = bound(target);
    createFile(*f);
    ASSERT_EQ(takeIoStatus(), STATUS_OK);
    // One chunk and 1000 bytes: the first 65536 bytes fill the chunk and go to the OS before the
    // close, while the last 1000 stay in the buffer and reach the file only if the close flushes
    // them.
    const std::string content = pattern(CHUNK_SIZE + 1000);
    writeBlock(*f, bytes(content), 512, nullptr);
    writeBlock(*f, bytes(content) + 512, content.size() - 512, nullptr);
    EXPECT_EQ(takeIoStatus(), STATUS_OK);
    // Checked while the writer is open and has already handed over a full chunk: the new bytes
    // must be in the temporary file and not in the target.
    EXPECT_EQ(hostFile(target), "old");
    EXPECT_TRUE(hasTempFile(dir.path()));

    closeFile(*f);
    EXPECT_EQ(takeIoStatus(), STATUS_OK);
    EXPECT_EQ(hostFile(target), content);
    // The replacement is a new file, so the old mode survives only because the writer gives it on;
    // one made by the umask rule would not normally come out as 0640.
    EXPECT_EQ(modeOf(target), 0640u);
    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"out"});
}

TEST_F(FilesTest, DiscardLeavesTargetAndNoTempFile)
{
    putHostFile(dir / "kept", "old");
    // One name has a file at its target and the other has none, so the discard is seen both to
    // keep old content and to leave no new entry.
    for (const char* name : {"kept", "new"}) {
        SCOPED_TRACE(name);
        auto f = bound(dir / name);
        createFile(*f);
        writeBlock(*f, bytes("new content"), 11, nullptr);
        discardFile(*f);
        EXPECT_EQ(takeIoStatus(), STATUS_OK);
        EXPECT_EQ(f->state, FileState::Closed);
    }
    EXPECT_EQ(hostFile(dir / "kept"), "old");
    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"kept"});
}

// A new file gets 0666 less the umask in force when it is created (not the
// one at program start); a symbolic link is followed and stays a link.
TEST_F(FilesTest, NewFileGetsTheUmaskOfItsCreateAndLinksAreFollowed)
{
    // umask can be read only by setting it, hence the call with 0. The value belongs to the whole
    // process and is put back after the loop.
    const mode_t saved = ::umask(0);
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        ::umask(mask);
        auto f = bound(dir / "fresh");
        createFile(*f);
        writeBlock(*f, bytes("written"), 7, nullptr);
        closeFile(*f);
        EXPECT_EQ(takeIoStatus(), STATUS_OK);
        // The expected modes are 0644, 0600, 0664 and 0666 in turn.
        EXPECT_EQ(modeOf(dir / "fresh"), 0666u & ~mask);
        // The next round needs a target that does not exist, because an existing one keeps its
        // mode and the new umask would not show.
        std::filesystem::remove(dir / "fresh");
    }
    ::umask(saved);

    putHostFile(dir / "real", "real");
    ::chmod((dir / "real").c_str(), 0640);
    // Both links hold relative texts, which resolve against the folder of the link and not against
    // the current directory. The second points at a file that is not there, so writing through it
    // has to create that file.
    std::filesystem::create_symlink("real", dir / "link");
    std::filesystem::create_symlink("made", dir / "dangling");
    for (const auto& [name, target] : {std::pair{"link", "real"}, std::pair{"dangling", "made"}}) {
        SCOPED_TRACE(name);
        auto f = bound(dir / name);
        createFile(*f);
        writeBlock(*f, bytes("written"), 7, nullptr);
        closeFile(*f);
        EXPECT_EQ(takeIoStatus(), STATUS_OK);
        EXPECT_TRUE(std::filesystem::is_symlink(dir / name));
        EXPECT_EQ(hostFile(dir / target), "written");
    }
    EXPECT_EQ(modeOf(dir / "real"), 0640u);
}

// A bare name has no directory part, so the temporary file must be made in the current directory.
// A rename works only within one file system, which is why it has to lie beside the target.
TEST_F(FilesTest, RelativeNameIsWrittenInTheCurrentDirectory)
{
    CurrentDir cd(dir.path());
    ASSERT_TRUE(cd.ok());
    auto f = bound("rel.txt");
    createFile(*f);
    writeBlock(*f, bytes("rel"), 3, nullptr);
    EXPECT_TRUE(hasTempFile(dir.path()));
    closeFile(*f);
    EXPECT_EQ(takeIoStatus(), STATUS_OK);
    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"rel.txt"});
    EXPECT_EQ(hostFile(dir / "rel.txt"), "rel");
}

TEST_F(FilesTest, HostBindingTakesNamesAsTheyAre)
{
    putHostFile(dir / "abc", "lower");
    std::filesystem::create_directory(dir / "my\\tmp");
    CurrentDir cd(dir.path());
    ASSERT_TRUE(cd.ok());
    const std::string expanded = expandPath("abc");  // remembered for the DOS binding
    // Has to come before the calls of bound, since assignFile reads the binding from the status at
    // that moment.
    io.setBinding(NameBinding::Host);

    // What the DOS binding would reach (a case twin, an expanded name) is
    // missing as written.
    for (const std::string& name : {std::string("ABC"), expanded}) {
        SCOPED_TRACE(name);
        auto f = bound(name);
        openFileRead(*f);
        EXPECT_EQ(takeIoStatus(), STATUS_FILE_NOT_FOUND);
    }
    // Backslashes and a drive-like start are the names' own characters.
    for (const char* name : {"a\\b", "C:x", "my\\tmp/in"}) {
        SCOPED_TRACE(name);
        auto f = bound(name);
        createFile(*f);
        writeBlock(*f, bytes("new"), 3, nullptr);
        closeFile(*f);
        EXPECT_EQ(takeIoStatus(), STATUS_OK);
        EXPECT_EQ(hostFile(dir / name), "new");
    }
    // Three of the entries are the names as written, backslash and colon included, and none was
    // split into folders. The file named in lies inside the folder my\tmp and so is not listed
    // here.
    EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"C:x", "a\\b", "abc", "my\\tmp"}));

    // The scratch folder is TEMP as a host path, whatever the pass made of it.
    const char* oldTemp = std::getenv("TEMP");
    // Copied at once, because the setenv below may invalidate the pointer getenv returned.
    const std::string savedTemp = oldTemp != nullptr ? oldTemp : "";
    ::setenv("TEMP", "my\\tmp", 1);
    const std::string name = createScratchFile("my\\tmp\\", "_RLE", ".$$$", io);
    if (oldTemp != nullptr)
        ::setenv("TEMP", savedTemp.c_str(), 1);
    else
        ::unsetenv("TEMP");
    // The check waits until TEMP is put back: a failing ASSERT returns from the test, and the
    // changed variable would then reach the tests after it.
    ASSERT_EQ(takeIoStatus(), STATUS_OK);
    // The file named in from the loop above and the new scratch file.
    EXPECT_EQ(entriesOf(dir / "my\\tmp").size(), 2u);
    removeScratchFile(name);
    EXPECT_EQ(entriesOf(dir / "my\\tmp"), std::set<std::string>{"in"});
}

TEST(NameBindingScope, ReachesTheRunsOfItsOwnThreadOnly)
{
    // Each check makes a new IoStatus, because the thread's binding is read once, when the status
    // is constructed.
    EXPECT_EQ(IoStatus().binding(), NameBinding::Dos);
    {
        const HostNameScope outer;
        {
            // Nested on purpose: when the inner scope ends it must go back to the Host binding of
            // the outer one, not to the default.
            const HostNameScope inner;
            EXPECT_EQ(IoStatus().binding(), NameBinding::Host);
        }
        EXPECT_EQ(IoStatus().binding(), NameBinding::Host);
        // Preset to the opposite of what is expected, so the Dos result can come only from the new
        // thread. The join comes before the read, so the two threads never touch the variable at
        // once.
        NameBinding other = NameBinding::Host;
        std::thread([&] { other = IoStatus().binding(); }).join();
        EXPECT_EQ(other, NameBinding::Dos);
    }
    EXPECT_EQ(IoStatus().binding(), NameBinding::Dos);
}

TEST_F(FilesTest, WriterSeeksBackAndRewrites)
{
    // 66536 bytes in blocks of 512 make 130 writes: 128 fill the first chunk exactly, and the last
    // one has only 488 bytes.
    const std::string content = pattern(CHUNK_SIZE + 1000);
    auto f = bound(dir / "out");
    createFile(*f);
    std::size_t written = 0;
    for (std::size_t at = 0; at < content.size(); at += 512) {
        const std::size_t n = std::min<std::size_t>(512, content.size() - at);
        writeBlock(*f, bytes(content) + at, n, &written);
        ASSERT_EQ(written, n);
    }
    EXPECT_EQ(filePosition(*f), static_cast<int64_t>(content.size()));
    EXPECT_EQ(fileSize(*f), static_cast<int64_t>(content.size()));
    EXPECT_TRUE(atEndOfFile(*f));
    // Offset 3 lies in the chunk that has already gone to the OS, while the last 1000 bytes are
    // still buffered. The seek must hand those over before the buffer is used for the rewrite, or
    // the tail of the file is lost.
    seekFile(*f, 3);
    writeBlock(*f, bytes("ABCDEFGH"), 8, nullptr);
    EXPECT_EQ(filePosition(*f), 11);
    // Writing in the middle does not shorten the file: the position is 11 and the size still
    // 66536.
    EXPECT_FALSE(atEndOfFile(*f));
    closeFile(*f);
    EXPECT_EQ(takeIoStatus(), STATUS_OK);
    std::string expected = content;
    expected.replace(3, 8, "ABCDEFGH");
    EXPECT_EQ(hostFile(dir / "out"), expected);
}

// A call of writeWithLimit that is a flushFile, not a write.
constexpr std::size_t FLUSH = SIZE_MAX;

// Writes in a child whose files may not grow past limit bytes, as on a full
// disk; returns each call's count, or its status for uncounted calls and
// flushes.
std::vector<int64_t> writeWithLimit(const std::string& target, rlim_t limit,
                                    const std::vector<std::pair<std::size_t, bool>>& calls)
{
    // The limit is set in a child because both the soft and the hard value are lowered, and a
    // process without privileges cannot raise its hard limit again. The result holds the status of
    // the create, one value per call, then the statuses of the header write and of the close.
    return runInChild([&](std::vector<int64_t>& out) {
        // By default this signal ends a process that writes past its file-size limit. Ignored, it
        // lets the write fail with EFBIG, which the layer can report.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
            ::_exit(2);
        // 1 MiB of data. The lengths of the calls, flushes left out, must not add up to more,
        // since at moves on by the full n even when the file took less.
        const std::string data = pattern(1 << 20);
        IoStatus io;
        auto f = std::make_unique<File>(io);
        assignFile(*f, target);
        createFile(*f);
        out.push_back(io.take());
        int64_t at = 0;
        for (const auto& [n, counted] : calls) {
            if (n == FLUSH) {
                flushFile(*f);
                out.push_back(io.take());
                continue;
            }
            // A value no call can store, so a count that was left unset shows up in the result.
            std::size_t written = 12345;
            writeBlock(*f, bytes(data) + at, n, counted ? &written : nullptr);
            at += static_cast<int64_t>(n);
            // A counted call gives its count here and its status is not taken, so a status it
            // wrongly left pending would turn up in the next uncounted value.
            out.push_back(counted ? static_cast<int64_t>(written) : io.take());
        }
        seekFile(*f, 3);  // the header fields lie below the limit
        writeBlock(*f, bytes("HEADER!!"), 8, nullptr);
        out.push_back(io.take());
        closeFile(*f);
        out.push_back(io.take());
    });
}

TEST_F(FilesTest, RefusedWritesReportAsDirectWritesWould)
{
    const int64_t efbig = 1000 + EFBIG;
    const std::string target = dir / "precious";
    putHostFile(target, "precious");

    // The final partial block is buffered; a flush hands it over at once and
    // shows the stop as its status. Later writes take nothing.
    auto got = writeWithLimit(target, 800,
                              {{512, true}, {400, true}, {FLUSH, false}, {100, true}, {10, false}});
    // The 912 bytes of the first two calls are only buffered, so both report success. The flush
    // meets the limit at 800 and gives EFBIG; then a counted write takes 0 and an uncounted one
    // fails. The header at bytes 3 to 10 is below the limit and succeeds, but the close still
    // reports the earlier refusal.
    EXPECT_EQ(got, (std::vector<int64_t>{0, 512, 400, efbig, 0, efbig, 0, efbig}));

    // Full blocks are buffered: the call whose chunk the OS refuses reports 0,
    // and so does every later call.
    std::vector<std::pair<std::size_t, bool>> blocks(260, {512, true});
    blocks.push_back({100, true});
    blocks.push_back({FLUSH, false});  // nothing new to refuse: no status
    got = writeWithLimit(target, 100000, blocks);
    ASSERT_EQ(got.size(), blocks.size() + 3);
    // Index 0 is the create, so index and call number agree. Calls 1 to 128 fill the first chunk,
    // 65536 bytes, which fits under 100000. Call 256 completes the second, which would end at
    // 131072 and is refused. Its count and those up to call 261 are 0, and so is the status of the
    // flush, call 262.
    std::vector<int64_t> expected(got.size(), 512);
    expected.front() = 0;
    for (std::size_t call = 256; call <= blocks.size(); ++call)
        expected[call] = 0;  // call 256 fills the second chunk
    // The last two values are the header write, which lies below the limit and succeeds, and the
    // close, which reports the refusal.
    expected[expected.size() - 2] = 0;
    expected.back() = efbig;
    EXPECT_EQ(got, expected);

    EXPECT_EQ(hostFile(target), "precious");
    // A close that fails must remove the temporary file as well as spare the target.
    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"precious"});
}

class ScratchTest : public FilesTest {};

// The scratch folder from TEMP and TMP: the named files' directory text, the
// host folder, and the unnamed file's folders under either binding.
TEST_F(ScratchTest, FolderIsTempThenTmpWithEachCallersFallBack)
{
    const qzf::testing::SavedVariable savedTemp("TEMP");
    const qzf::testing::SavedVariable savedTmp("TMP");
    std::filesystem::create_directory(dir / "Temp");
    // Only this folder is created. The one called other never exists and is still expected in the
    // lists, so the functions are held to naming candidates and not to checking them.
    const std::string temp = dir / "Temp";
    const std::string other = dir / "other";
    std::string dosTemp = "C:" + temp;  // the same folder as a DOS path
    // Upper case makes the last component differ from the real Temp, so the Dos binding has to
    // match it without regard to case. The cast to unsigned char is needed because toupper is
    // undefined for negative values.
    for (char& c : dosTemp)
        c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    using Folders = std::vector<std::string>;
    struct Case {
        const char* name;
        std::optional<std::string> temp, tmp;  // nullopt: unset
        std::string text, host;
        Folders unnamedDos, unnamedHost;
    };
    // The two lists differ where the text is not a plain host path: the Dos binding maps it to the
    // folder it means, or passes over it on another drive, while the Host binding keeps it exactly
    // as written.
    const Case cases[] = {
        {"TEMP before TMP",
         temp,
         other,
         temp + "\\",
         temp,
         {temp, other, "/tmp", "."},
         {temp, other, "/tmp", "."}},
        {"TEMP ending in a backslash",
         temp + "\\",
         std::nullopt,
         temp + "\\",
         temp + "\\",
         {temp, "/tmp", "."},
         {temp + "\\", "/tmp", "."}},
        {"TEMP as a DOS path",
         dosTemp,
         std::nullopt,
         dosTemp + "\\",
         dosTemp,
         {temp, "/tmp", "."},
         {dosTemp, "/tmp", "."}},
        {"TMP alone",
         std::nullopt,
         other,
         other + "\\",
         other,
         {other, "/tmp", "."},
         {other, "/tmp", "."}},
        {"empty TEMP", "", other, other + "\\", other, {other, "/tmp", "."}, {other, "/tmp", "."}},
        // A TEMP on another drive still names the named files' folder (which
        // then binds to nothing); the unnamed file passes over it.
        {"TEMP on drive D:",
         "D:\\TMP",
         other,
         "D:\\TMP\\",
         "D:\\TMP",
         {other, "/tmp", "."},
         {"D:\\TMP", other, "/tmp", "."}},
        {"neither", std::nullopt, std::nullopt, "", ".", {"/tmp", "."}, {"/tmp", "."}},
        {"both empty", "", "", "", ".", {"/tmp", "."}, {"/tmp", "."}},
    };
    // An absent value unsets the variable and an empty string sets it to nothing. The table has
    // cases of both, which are expected to fall back alike.
    const auto put = [](const char* variable, const std::optional<std::string>& value) {
        if (value)
            ::setenv(variable, value->c_str(), 1);
        else
            ::unsetenv(variable);
    };
    const auto listed = [](const ScratchFolders& f) {
        return Folders(f.folders, f.folders + f.count);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are put in every round, so a value from the case before cannot leak into
        // this one.
        put("TEMP", c.temp);
        put("TMP", c.tmp);
        EXPECT_EQ(scratchDirectoryText(), c.text);
        EXPECT_EQ(hostScratchFolder(), c.host);
        EXPECT_EQ(listed(unnamedScratchFolders(NameBinding::Dos)), c.unnamedDos);
        EXPECT_EQ(listed(unnamedScratchFolders(NameBinding::Host)), c.unnamedHost);
    }
}

TEST_F(ScratchTest, ReservedNameIsMadeExclusivelyOnCreate)
{
    const std::string dirText = dir.path() + "\\";
    const std::string name = reserveScratchName(dirText, "_RLE", ".$$$", io);
    // The name starts with the directory text it was asked for; cutting that off leaves the bare
    // file name, which is then looked up in the host folder.
    const std::string host = dir / name.substr(dirText.size());
    EXPECT_FALSE(std::filesystem::exists(host));  // nothing is made by reserving

    File f(io);
    assignFile(f, name);
    openFileRead(f);  // not made yet: there is nothing to read
    EXPECT_EQ(takeIoStatus(), STATUS_FILE_NOT_FOUND);

    // Somebody plants a file at the name: the create refuses to use it.
    putHostFile(host, "planted");
    createFile(f);
    EXPECT_NE(takeIoStatus(), STATUS_OK);
    EXPECT_EQ(hostFile(host), "planted");
    removeScratchFile(name);
    EXPECT_EQ(hostFile(host), "planted");  // not ours, so it stays

    const std::string fresh = reserveScratchName(dirText, "_RLE", ".$$$", io);
    File g(io);
    assignFile(g, fresh);
    createFile(g);
    ASSERT_EQ(takeIoStatus(), STATUS_OK);
    const std::string freshHost = dir / fresh.substr(dirText.size());
    EXPECT_EQ(modeOf(freshHost), 0600u);
    // The first content has 22 bytes and the second only 2, so a create that did not truncate
    // would leave 20 old bytes after the new ones.
    const std::string longer = "a longer first content";
    writeBlock(g, reinterpret_cast<const unsigned char*>(longer.data()), longer.size(), nullptr);
    closeFile(g);
    EXPECT_EQ(hostFile(freshHost), longer);
    // Created again, it starts empty.
    createFile(g);
    writeBlock(g, reinterpret_cast<const unsigned char*>("ab"), 2, nullptr);
    closeFile(g);
    ASSERT_EQ(takeIoStatus(), STATUS_OK);
    EXPECT_EQ(hostFile(freshHost), "ab");
    removeScratchFile(fresh);
    EXPECT_FALSE(std::filesystem::exists(freshHost));
}

TEST_F(ScratchTest, NamesAreUniqueAndFilesOwnerOnly)
{
    const std::string dirText = dir.path() + "\\";
    const std::string a = createScratchFile(dirText, "_RLE", ".$$$", io);
    const std::string b = createScratchFile(dirText, "_RLE", ".$$$", io);
    ASSERT_EQ(takeIoStatus(), STATUS_OK);
    EXPECT_NE(a, b);
    for (const std::string& name : {a, b}) {
        SCOPED_TRACE(name);
        // The directory text, the prefix of 4 characters, 8 that make the name unique, and the
        // extension of 4.
        ASSERT_EQ(name.size(), dirText.size() + 4 + 8 + 4);
        EXPECT_EQ(name.substr(0, dirText.size() + 4), dirText + "_RLE");
        EXPECT_EQ(name.substr(name.size() - 4), ".$$$");
        const std::string host = dir / name.substr(dirText.size());
        EXPECT_TRUE(std::filesystem::is_regular_file(host));
        EXPECT_EQ(modeOf(host), 0600u);
    }

    CurrentDir cd(dir.path());
    ASSERT_TRUE(cd.ok());
    const std::string here = createScratchFile("", "_RLE", ".$$$", io);
    // With an empty directory text only 4 + 8 + 4 characters remain, and the file is made in the
    // current directory.
    ASSERT_EQ(here.size(), 16u);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / here));

    // A failed creation gives an empty name and leaves its reason pending; a folder that is
    // missing and a drive that is not there both give 2.
    EXPECT_EQ(createScratchFile(dir / "nofolder/", "_RLE", ".$$$", io), "");
    EXPECT_EQ(takeIoStatus(), STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(createScratchFile("D:\\TEMP\\", "_RLE", ".$$$", io), "");
    EXPECT_EQ(takeIoStatus(), STATUS_FILE_NOT_FOUND);
}

TEST_F(ScratchTest, NameReachesTheFileCreatedAfterItsEntryIsReplaced)
{
    const std::string name = createScratchFile(dir.path() + "/", "_RLE", ".$$$", io);
    ASSERT_FALSE(name.empty());
    const std::string& host = name;  // "/" separators only: the host path itself

    auto w = bound(name);
    createFile(*w);
    writeBlock(*w, bytes("first"), 5, nullptr);
    closeFile(*w);
    ASSERT_EQ(takeIoStatus(), STATUS_OK);
    EXPECT_EQ(hostFile(host), "first");  // written in place, no temporary file
    EXPECT_FALSE(hasTempFile(dir.path()));

    putHostFile(dir / "intruder", "intruder");
    // The rename puts another file at the path, and the scratch file is left without a directory
    // entry. The reads below must still give first, so the name has to lead to the file that was
    // made and not to whatever stands at its path.
    std::filesystem::rename(dir / "intruder", host);

    // Two readers of one scratch file do not disturb each other.
    auto r1 = bound(name);
    auto r2 = bound(name);
    openFileRead(*r1);
    openFileRead(*r2);
    unsigned char c1[3], c2[3];
    EXPECT_EQ(readBlock(*r1, c1, 3), 3u);
    EXPECT_EQ(readBlock(*r2, c2, 2), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c1), 3), "fir");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c2), 2), "fi");
    // The first reader goes on at its own offset 3, where 2 of the 5 bytes are left, although the
    // second has read up to offset 2 in between.
    EXPECT_EQ(readBlock(*r1, c1, 3), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c1), 2), "st");
    closeFile(*r1);
    closeFile(*r2);

    // A second create truncates the same file.
    createFile(*w);
    writeBlock(*w, bytes("2nd"), 3, nullptr);
    closeFile(*w);
    // A closed object stays bound to its name, so it can be opened again without another
    // assignFile.
    openFileRead(*r1);
    EXPECT_EQ(readAll(*r1), "2nd");
    closeFile(*r1);
    ASSERT_EQ(takeIoStatus(), STATUS_OK);

    // Erasing spares the entry that replaced it.
    eraseFile(*w);
    EXPECT_EQ(takeIoStatus(), STATUS_OK);
    EXPECT_EQ(hostFile(host), "intruder");
}

TEST_F(ScratchTest, EraseDeletesTheScratchFile)
{
    const std::string name = createScratchFile(dir.path() + "/", "_RLE", ".$$$", io);
    ASSERT_FALSE(name.empty());
    auto f = bound(name);
    createFile(*f);
    writeBlock(*f, bytes("data"), 4, nullptr);
    // The refusal must leave the open writer usable: the close after it is followed by a single
    // take that expects no status from either the close or the erase.
    eraseFile(*f);  // still open: refused
    EXPECT_NE(takeIoStatus(), STATUS_OK);
    closeFile(*f);
    eraseFile(*f);
    EXPECT_EQ(takeIoStatus(), STATUS_OK);
    EXPECT_TRUE(entriesOf(dir.path()).empty());
}

TEST_F(ScratchTest, UnfinishedAndScratchFilesAreRemoved)
{
    putHostFile(dir / "target", "old");
    const std::string name = createScratchFile(dir.path() + "/", "_RLE", ".$$$", io);
    ASSERT_FALSE(name.empty());
    auto w = bound(dir / "target");
    createFile(*w);
    writeBlock(*w, bytes("new"), 3, nullptr);
    // The target, the scratch file and the writer's temporary file. Without this check the removal
    // below could pass with nothing to remove.
    ASSERT_EQ(entriesOf(dir.path()).size(), 3u);

    removeUnfinishedFiles();
    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"target"});
    // The writer is still open, but its temporary file is already gone. The discard has to cope
    // with that and must not touch the target.
    discardFile(*w);
    EXPECT_EQ(hostFile(dir / "target"), "old");
}

TEST_F(ScratchTest, SignalRemovesFilesAndEndsWith128PlusSignal)
{
    putHostFile(dir / "target", "old");
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        int status = 0;
        runInChild(
            [&](std::vector<int64_t>&) {
                // Installed inside the child, so the test process keeps its own signal handling.
                installSignalCleanup();
                createScratchFile(dir.path() + "/", "_RLE", ".$$$", io);
                auto w = std::make_unique<File>(io);
                assignFile(*w, dir / "target");
                createFile(*w);
                writeBlock(*w, bytes("new"), 3, nullptr);
                // Exits with 4 unless the target, the scratch file and the temporary file are all
                // there, because otherwise the folder could look cleaned up when nothing had been
                // made.
                if (entriesOf(dir.path()).size() != 3)
                    ::_exit(4);
                ::raise(sig);
            },
            &status);
        // The child must end by the signal itself and not by an ordinary exit after the clean-up.
        // A shell shows such an end as 128 plus the signal number.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"target"});
        EXPECT_EQ(hostFile(dir / "target"), "old");
    }
}

TEST_F(ScratchTest, AnyNumberOfFilesIsTrackedAndRemovedOnASignal)
{
    // Several times what one block of the registry holds, of each kind:
    // scratch files made, names only reserved, and writers' temporary files.
    constexpr int SCRATCH = 150;
    constexpr int WRITERS = 90;
    const std::string dirText = dir.path() + "/";
    std::set<std::string> targets;
    // Only the even numbers get a file, so 45 of the 90 writers replace an existing target and 45
    // would create a new one.
    for (int i = 0; i < WRITERS; i += 2) {
        putHostFile(dir / ("target" + std::to_string(i)), "old");
        targets.insert("target" + std::to_string(i));
    }

    // Each name reaches its own owner-only file, and goes with it.
    std::vector<std::string> names;
    for (int i = 0; i < SCRATCH; ++i) {
        names.push_back(createScratchFile(dirText, "_RLE", ".$$$", io));
        ASSERT_EQ(takeIoStatus(), STATUS_OK) << "file " << i;
        ASSERT_EQ(modeOf(names.back()), 0600u) << names.back();
        auto f = bound(names.back());
        createFile(*f);
        // The content is the file's own number, so a name that led to another slot would read back
        // a wrong number in the next loop.
        const std::string text = std::to_string(i);
        writeBlock(*f, bytes(text), text.size(), nullptr);
        closeFile(*f);
        ASSERT_EQ(takeIoStatus(), STATUS_OK);
    }
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    for (int i = 0; i < SCRATCH; ++i) {
        const auto idx = static_cast<std::size_t>(i);
        auto f = bound(names[idx]);
        openFileRead(*f);
        EXPECT_EQ(readAll(*f), std::to_string(i));
        closeFile(*f);
        // Removing half of the files between the reads leaves gaps among the slots; the names
        // after a gap must still reach their own files. The other 75 are left for
        // removeUnfinishedFiles.
        if (i % 2 == 0)
            removeScratchFile(names[idx]);
        EXPECT_EQ(std::filesystem::exists(names[idx]), i % 2 != 0) << names[idx];
    }
    removeUnfinishedFiles();
    EXPECT_EQ(entriesOf(dir.path()), targets);

    // A signal's handler walks every one of them.
    int status = 0;
    runInChild(
        [&](std::vector<int64_t>&) {
            installSignalCleanup();
            for (int i = 0; i < SCRATCH; ++i) {
                // A reserved name makes no file, so the 150 reservations are missing from the
                // count of entries below although they are registered.
                if (createScratchFile(dirText, "_RLE", ".$$$", io).empty() ||
                    reserveScratchName(dirText, "_SRC", ".$$$", io).empty())
                    ::_exit(4);
            }
            // Keeps the writers open until the signal arrives; destroying or closing them earlier
            // could take their temporary files out of what the handler has to clean up.
            std::vector<std::unique_ptr<File>> writers;
            for (int i = 0; i < WRITERS; ++i) {
                writers.push_back(bound(dir / ("target" + std::to_string(i))));
                createFile(*writers.back());
                writeBlock(*writers.back(), bytes("new"), 3, nullptr);
            }
            // Expects 45 targets, 150 scratch files and 90 temporary files, 285 entries, and no
            // failure on the way. Exit code 5 tells this apart from a failed creation above, which
            // gives 4.
            if (io.take() != STATUS_OK ||
                entriesOf(dir.path()).size() != targets.size() + SCRATCH + WRITERS)
                ::_exit(5);
            ::raise(SIGTERM);
        },
        &status);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // Also shows that none of the 45 odd targets came into being, since their writers never
    // closed.
    EXPECT_EQ(entriesOf(dir.path()), targets);
    for (const std::string& name : targets)
        EXPECT_EQ(hostFile(dir / name), "old") << name;
}

}  // namespace
}  // namespace qzf::platform
