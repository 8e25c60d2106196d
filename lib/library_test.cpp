// lib/library_test.cpp
// Tests that the library's own calls (those the program makes) give the
// program's failure codes, leave the files named to them as they were after
// a failure, start from a clean failure state whatever came before, and that
// the Reader hands out the members of a file and their unpacked bytes as
// unpacking sees them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/library.h"
#include "packedfile/packed_file.h"
#include "platform/files.h"
#include "platform/system.h"
#include "tests/support/test_support.h"

namespace qzf::library {
namespace {

using testing::Bytes;
using testing::operator+;  // NOLINT(misc-unused-using-decls): used as a + b
using testing::hexBytes;

// The cast is there because iterator offsets are signed while n is not. n must not exceed
// file.size(), or the range runs past the end. CUT_HUNDRED calls this while the constants are
// being initialized, so it has to stay defined below HUNDRED.
Bytes firstBytes(const Bytes& file, std::size_t n)
{
    return Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
}

// Hand-derived packed files (the same bytes as the decoder's tests).
std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}
// 41 42: bit count 230, 29 bytes.
const Bytes TWO = hexBytes("51 5A 46  02 00 00 00  E6 00 00 00" + repeat("AA ", 15) + "AA 98 B8");
// A hundred 41: bit count 305, 39 bytes.
const Bytes HUNDRED = hexBytes("51 5A 46  64 00 00 00  31 01 00 00" + repeat("AA ", 6) + "A8" +
                               repeat("AA ", 9) + "A5" + repeat("AA ", 8) + "A4 B5 80");
// One byte 41 with a bit count below the header's own 88 bits.
const Bytes SHORT_COUNT =
    hexBytes("51 5A 46  01 00 00 00  57 00 00 00  6A" + repeat("AA ", 15) + "A2 C0");
// The hundred 41 without its last byte: the data runs out before the bit count.
const Bytes CUT_HUNDRED = firstBytes(HUNDRED, HUNDRED.size() - 1);

// Runs and noise: 0x1B and long runs among random bytes.
Bytes varied()
{
    // The 700 bytes of 0x1B and 300 of 'x' put a thousand bytes of runs between two random blocks.
    // The arguments are fixed, so the tests that call this work on the same kind of input and can
    // compare output with it directly.
    Bytes data = testing::randomBytes(3000, 7);
    data.insert(data.end(), 700, 0x1B);
    data.insert(data.end(), 300, 'x');
    return data + testing::randomBytes(1500, 8);
}

// The base fixture supplies the folder dir_ and put(), which writes a file there and gives back
// its path for the calls under test.
class LibraryTest : public testing::TempFolderTest {};

TEST_F(LibraryTest, FailuresGiveTheProgramsCodesAndLeaveTheFilesAsTheyWere)
{
    put("empty", {});
    put("packed", TWO);
    put("damaged", CUT_HUNDRED);
    put("plain", Bytes{'a', 'b', 'c'});
    const Bytes kept = hexBytes("6B 65 65 70");
    const std::string destination = put("destination", kept);
    // Listed after the last put, so a temporary or half-written file that a failing call left
    // behind shows up as a difference from this list.
    const std::vector<std::string> files = testing::listDir(dir_.path());
    // The pointer type picks the three-parameter form of packFile and unpackFile. Default
    // arguments do not work through a pointer, so the loop has to pass the bool itself.
    struct Row {
        const char* name;
        int (*call)(const std::string&, const std::string&, bool);
        std::string source;
        std::string destination;
        int code;
    };
    // Packing the damaged file gives the already-packed code, not the damage code: CUT_HUNDRED
    // still has its whole 11-byte header, and packing does not report what is wrong behind it.
    const Row rows[] = {
        {"packing a missing source", packFile, dir_.file("missing"), destination,
         RESULT_OPEN_FAILED},
        {"packing an empty source", packFile, dir_.file("empty"), destination, RESULT_EMPTY_SOURCE},
        {"packing a packed source", packFile, dir_.file("packed"), destination,
         RESULT_ALREADY_PACKED},
        {"packing a damaged packed source", packFile, dir_.file("damaged"), destination,
         RESULT_ALREADY_PACKED},
        {"packing into a missing folder", packFile, dir_.file("plain"), dir_.file("no/such"),
         RESULT_OPEN_FAILED},
        {"unpacking a missing source", unpackFile, dir_.file("missing"), destination,
         RESULT_OPEN_FAILED},
        {"unpacking a damaged member", unpackFile, dir_.file("damaged"), destination,
         RESULT_DAMAGED},
        {"unpacking into a missing folder", unpackFile, dir_.file("packed"), dir_.file("no/such"),
         RESULT_OPEN_FAILED},
        {"a source on another drive", unpackFile, "D:\\packed", destination, RESULT_OPEN_FAILED},
    };
    // The rows share one set of files and nothing is put back between them, so a row that changed
    // the folder would also upset the rows after it. That is why contents and listing are compared
    // in each round.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(row.source, row.destination, false), row.code);
        EXPECT_EQ(testing::readFile(destination), kept);
        EXPECT_EQ(testing::listDir(dir_.path()), files);
    }
}

TEST_F(LibraryTest, EachCallStartsFromACleanState)
{
    const Bytes data = varied();
    const std::string source = put("source", data);
    const std::string damaged = put("damaged", CUT_HUNDRED);
    const std::string packed = dir_.file("source.qzf");
    const std::string out = dir_.file("out");

    // Whatever failure an earlier call or operation left behind: a failed
    // call, a file status nobody took.
    const auto leaveAFailure = [&](int how) {
        // Two kinds of leftover are made: 0 goes through a whole library call that fails, anything
        // else through a bare platform open whose status is not collected.
        if (how == 0) {
            EXPECT_EQ(unpackFile(damaged, out), RESULT_DAMAGED);
        } else {
            // io is declared before the File built on it, so it is destroyed after it.
            platform::IoStatus io;
            platform::File missing(io);
            platform::assignFile(missing, dir_.file("missing"));
            platform::openFileRead(missing);  // its status stays pending
        }
    };
    // A failure is planted before each step, including between the calls on one open Reader, so a
    // step that took over a stale status would report it here although its own work succeeded.
    for (int how = 0; how < 2; ++how) {
        SCOPED_TRACE(how);
        leaveAFailure(how);
        EXPECT_EQ(packFile(source, packed), RESULT_OK);
        leaveAFailure(how);
        EXPECT_EQ(unpackFile(packed, out), RESULT_OK);
        EXPECT_EQ(testing::readFile(out), data);
        leaveAFailure(how);
        Reader reader;
        EXPECT_EQ(reader.open(packed), RESULT_OK);
        ASSERT_TRUE(reader.nextMember());
        leaveAFailure(how);
        uint8_t buffer[100];
        // The member unpacks to far more than 100 bytes, so the buffer is filled completely and a
        // rest stays unread for the nextMember call below to skip.
        EXPECT_EQ(reader.read(buffer, sizeof buffer), sizeof buffer);
        EXPECT_EQ(reader.error(), RESULT_OK);
        leaveAFailure(how);
        EXPECT_FALSE(reader.nextMember()) << "the rest is read and there is no other member";
        EXPECT_EQ(reader.error(), RESULT_OK);
        leaveAFailure(how);
        EXPECT_EQ(reader.close(), RESULT_OK);
    }
    // A Reader's failure ends with the next open.
    Reader reader;
    EXPECT_EQ(reader.open(dir_.file("missing")), RESULT_OPEN_FAILED);
    EXPECT_EQ(reader.error(), RESULT_OPEN_FAILED);
    // The same Reader object is opened again without a close in between; the failed open must not
    // keep it from working.
    EXPECT_EQ(reader.open(packed), RESULT_OK);
    EXPECT_EQ(reader.error(), RESULT_OK);
}

TEST_F(LibraryTest, RoundTripAndReadingMemberByMember)
{
    const Bytes data = varied();
    const Bytes second = testing::randomBytes(513, 9);
    ASSERT_EQ(packFile(put("data", data), dir_.file("data.qzf")), RESULT_OK);
    ASSERT_EQ(packFile(put("second", second), dir_.file("second.qzf")), RESULT_OK);
    ASSERT_EQ(unpackFile(dir_.file("data.qzf"), dir_.file("data.out")), RESULT_OK);
    EXPECT_EQ(testing::readFile(dir_.file("data.out")), data);

    const Bytes first = testing::readFile(dir_.file("data.qzf"));
    const Bytes packedSecond = testing::readFile(dir_.file("second.qzf"));
    // These five bytes begin like a header, but a header takes 11 bytes (3 + 4 + 4), so they must
    // come out unchanged as a plain member.
    const Bytes tail = hexBytes("51 5A 46 00 01");  // too short to be packed
    const std::string joined = put("joined", first + packedSecond + tail);

    // The info is held by value, so what was seen of one member stays as it was after the Reader
    // has gone on to the next.
    struct Seen {
        MemberInfo info;
        Bytes bytes;
    };
    std::vector<Seen> seen;
    Reader reader;
    ASSERT_EQ(reader.open(joined), RESULT_OK);
    EXPECT_EQ(reader.fileSize(), static_cast<int64_t>(first.size() + packedSecond.size() + 5));
    while (reader.nextMember()) {
        Seen s{reader.member(), {}};
        uint8_t buffer[777];  // odd-sized reads across the block buffer
        // A read of 0 ends the inner loop both at the end of a member and on damage; the status
        // from close further down tells the two apart.
        while (const std::size_t n = reader.read(buffer, sizeof buffer))
            s.bytes.insert(s.bytes.end(), buffer, buffer + n);
        seen.push_back(s);
    }
    EXPECT_EQ(reader.close(), RESULT_OK);
    EXPECT_FALSE(reader.isOpen());

    // This has to be an ASSERT, since the lines below index seen[0] to seen[2].
    ASSERT_EQ(seen.size(), 3u);
    const auto at = [](std::size_t n) { return static_cast<int64_t>(n); };
    // Offsets are positions in the packed file and add up from the packed sizes, while storedSize
    // counts unpacked bytes. Bit counts round up to bytes: for TWO, (230 + 7) / 8 = 29, its
    // length.
    EXPECT_EQ(seen[0].info.offset, 0);
    EXPECT_TRUE(seen[0].info.packed);
    EXPECT_EQ(seen[0].info.storedSize, at(data.size()));
    // The stored bit count ends inside the member's last byte.
    EXPECT_EQ((seen[0].info.bitCount + 7) / 8, at(first.size()));
    EXPECT_EQ(seen[0].bytes, data);
    EXPECT_EQ(seen[1].info.offset, at(first.size()));
    EXPECT_TRUE(seen[1].info.packed);
    EXPECT_EQ(seen[1].info.storedSize, at(second.size()));
    EXPECT_EQ(seen[1].bytes, second);
    EXPECT_EQ(seen[2].info.offset, at(first.size() + packedSecond.size()));
    EXPECT_FALSE(seen[2].info.packed);
    // For a plain member both sizes follow from its length: 5 bytes, 5 * 8 = 40 bits.
    EXPECT_EQ(seen[2].info.storedSize, 5);
    EXPECT_EQ(seen[2].info.bitCount, 40);
    EXPECT_EQ(seen[2].bytes, tail);
}

TEST_F(LibraryTest, ReaderSkipsWhatIsNotReadAndStopsAtDamage)
{
    struct Row {
        const char* name;
        Bytes file;
        std::vector<int64_t> offsets;  // of the members reached
        int error;                     // after the last nextMember
    };
    // TWO is 29 bytes long, so a second member starts at offset 29. Both damaged rows still list
    // that offset: nextMember returns true for a member it has reached even when its header is
    // bad, and the failure ends the loop one call later.
    const Row rows[] = {
        {"two members, nothing read", TWO + HUNDRED, {0, 29}, RESULT_OK},
        {"a packed member and one plain byte", TWO + Bytes{0x7E}, {0, 29}, RESULT_OK},
        {"damage found while skipping", TWO + CUT_HUNDRED, {0, 29}, RESULT_DAMAGED},
        {"a second member damaged as it is loaded", TWO + SHORT_COUNT, {0, 29}, RESULT_DAMAGED},
        {"an empty file has no member", {}, {}, RESULT_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reader reader;
        ASSERT_EQ(reader.open(put("file", row.file)), RESULT_OK);
        std::vector<int64_t> offsets;
        // Nothing is read here, so each further nextMember has to get past the member's data by
        // itself, and damage in that data must still be noticed.
        while (reader.nextMember())
            offsets.push_back(reader.member().offset);
        EXPECT_EQ(offsets, row.offsets);
        EXPECT_EQ(reader.error(), row.error);
        EXPECT_EQ(reader.close(), row.error);
    }
}

TEST_F(LibraryTest, ReaderReportsDamageWhereItIsMet)
{
    uint8_t buffer[256];
    {
        SCOPED_TRACE("a first member damaged as it is loaded");
        Reader reader;
        EXPECT_EQ(reader.open(put("short", SHORT_COUNT)), RESULT_OK) << "damage is no open failure";
        EXPECT_EQ(reader.error(), RESULT_OK);
        ASSERT_TRUE(reader.nextMember());
        EXPECT_TRUE(reader.member().packed);
        EXPECT_EQ(reader.member().storedSize, 1);
        // 87 is the 0x57 stored in the header, one bit less than the header's own length. The
        // member's figures are handed out as stored although the member cannot be unpacked.
        EXPECT_EQ(reader.member().bitCount, 87);
        EXPECT_EQ(reader.error(), RESULT_DAMAGED);
        EXPECT_EQ(reader.read(buffer, sizeof buffer), 0u);
        EXPECT_FALSE(reader.nextMember());
        EXPECT_EQ(reader.close(), RESULT_DAMAGED);
    }
    {
        SCOPED_TRACE("members whose data runs out");
        const Bytes data = varied();
        ASSERT_EQ(packFile(put("data", data), dir_.file("data.qzf")), RESULT_OK);
        const Bytes packed = testing::readFile(dir_.file("data.qzf"));
        for (const Bytes& cut : {CUT_HUNDRED, firstBytes(packed, packed.size() / 2)}) {
            Reader reader;
            ASSERT_EQ(reader.open(put("cut", cut)), RESULT_OK);
            ASSERT_TRUE(reader.nextMember());
            // Unlike the bad header above, missing data is not known when the member is reached;
            // it shows only as the reads come to the place where the data stops.
            EXPECT_EQ(reader.error(), RESULT_OK);
            Bytes got;
            while (const std::size_t n = reader.read(buffer, 7))
                got.insert(got.end(), buffer, buffer + n);
            EXPECT_EQ(reader.error(), RESULT_DAMAGED);
            // Only bytes the data gave: a beginning of what was packed.
            const Bytes& source = cut == CUT_HUNDRED ? Bytes(100, 0x41) : data;
            // The check must stop the test when it fails, because firstBytes below needs a length
            // within the source. A cut member can never give the whole source.
            ASSERT_LT(got.size(), source.size());
            EXPECT_EQ(got, firstBytes(source, got.size()));
            EXPECT_EQ(reader.read(buffer, sizeof buffer), 0u) << "nothing after the damage";
            EXPECT_EQ(reader.close(), RESULT_DAMAGED);
        }
    }
    {
        SCOPED_TRACE("a reader that is not open");
        Reader reader;
        EXPECT_EQ(reader.read(buffer, sizeof buffer), 0u);
        // Calls on a Reader that was never opened give the not-open code and no data, and close
        // reports the same code.
        EXPECT_EQ(reader.error(), RESULT_NOT_OPEN);
        EXPECT_FALSE(reader.nextMember());
        EXPECT_EQ(reader.close(), RESULT_NOT_OPEN);
    }
    {
        SCOPED_TRACE("a folder, and a moved reader");
        Reader reader;
        EXPECT_EQ(reader.open(dir_.path()), RESULT_OPEN_FAILED);
        EXPECT_FALSE(reader.isOpen());
        ASSERT_EQ(reader.open(put("two", TWO)), RESULT_OK);
        // The open file goes over to the new object, which alone is used from here on; the member
        // must read as if no move had happened.
        Reader moved(std::move(reader));
        EXPECT_TRUE(moved.isOpen());
        ASSERT_TRUE(moved.nextMember());
        EXPECT_EQ(moved.read(buffer, sizeof buffer), 2u);
        EXPECT_EQ(buffer[0], 0x41);
        EXPECT_EQ(buffer[1], 0x42);
        EXPECT_EQ(moved.close(), RESULT_OK);
    }
}

// Runs body on a thread whose stack is 64 KiB.
void onSmallStack(const std::function<void()>& body)
{
    // An ASSERT in here leaves only this helper, not the test that called it, so the caller must
    // be able to tell from its own variables that body never ran.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
    pthread_t thread;
    // The lambda captures nothing, so it converts to the plain function pointer that
    // pthread_create takes. The body therefore travels through the void pointer argument.
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
    // The join keeps body and the caller's captured variables alive while the thread uses them,
    // and makes what it wrote visible to the caller.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST_F(LibraryTest, EveryCallWorksOnA64KiBThreadStack)
{
    const Bytes data = varied();
    const std::string source = put("source", data);
    const std::string packed = dir_.file("packed");
    const std::string back = dir_.file("back");
    // The statuses start at -1 so that a body that never ran fails the checks below. The checks
    // themselves are made after the thread has ended.
    int packStatus = -1;
    int unpackStatus = -1;
    int readStatus = -1;
    Bytes read;
    onSmallStack([&] {
        packStatus = packFile(source, packed);
        unpackStatus = unpackFile(packed, back);
        Reader reader;
        if (reader.open(packed) == RESULT_OK) {
            uint8_t buffer[1024];
            while (reader.nextMember())
                while (const std::size_t n = reader.read(buffer, sizeof buffer))
                    read.insert(read.end(), buffer, buffer + n);
        }
        readStatus = reader.close();
    });
    EXPECT_EQ(packStatus, RESULT_OK);
    EXPECT_EQ(unpackStatus, RESULT_OK);
    EXPECT_EQ(readStatus, RESULT_OK);
    EXPECT_EQ(testing::readFile(back), data);
    EXPECT_EQ(read, data);
}

// A new file made from a stream gets 0666 less the umask of the moment of its
// creation; one made from a regular file gets that file's mode, whatever the
// umask.
TEST_F(LibraryTest, NewFilesTakeTheSourcesModeElseTheUmaskInForce)
{
    const Bytes data = varied();
    const std::string source = put("source", data);
    // 0604 is a mode none of the masks below makes out of 0666 (they give 0644, 0600, 0664 and
    // 0640), so a mode taken from the wrong place is noticed.
    ASSERT_EQ(::chmod(source.c_str(), 0604), 0);
    // The packed file takes 0604 from the source, which is why unpacking it in the loop is
    // expected to give 0604 as well.
    const std::string packed = dir_.file("packed");
    ASSERT_EQ(packFile(source, packed), RESULT_OK);
    const Bytes packedBytes = testing::readFile(packed);
    const auto modeOf = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    // umask can only be read by setting it, so the old value is caught here. The mask belongs to
    // the whole process; the loop uses EXPECT checks, which do not return, so that the restoring
    // call after it is reached.
    const mode_t saved = ::umask(022);
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}, mode_t{027}}) {
        SCOPED_TRACE(mask);
        ::umask(mask);
        for (const bool pack : {true, false}) {
            SCOPED_TRACE(pack ? "packing" : "unpacking");
            const std::string out = dir_.file("out");
            EXPECT_EQ(pack ? packFile(source, out) : unpackFile(packed, out), RESULT_OK);
            EXPECT_EQ(modeOf(out), 0604u);
            // The next round must create the file anew: a destination that already exists has a
            // mode of its own.
            std::filesystem::remove(out);

            {
                const testing::PipeSource pipe(pack ? data : packedBytes);
                EXPECT_EQ(pack ? packFile(pipe.name(), out) : unpackFile(pipe.name(), out),
                          RESULT_OK);
            }
            EXPECT_EQ(modeOf(out), 0666u & ~mask);
            std::filesystem::remove(out);
        }
    }
    ::umask(saved);
}

// What a Reader gives for a file: its members, bytes, size and status.
struct ReadAll {
    int members = 0;
    Bytes bytes;
    int64_t size = 0;
    int status = 0;
    bool operator==(const ReadAll&) const = default;
};

ReadAll readAll(const std::string& path)
{
    ReadAll all;
    Reader reader;
    if (reader.open(path) != RESULT_OK)
        return all;
    uint8_t buffer[4096];
    while (reader.nextMember()) {
        ++all.members;
        while (const std::size_t n = reader.read(buffer, sizeof buffer))
            all.bytes.insert(all.bytes.end(), buffer, buffer + n);
    }
    // The size is asked after the last member, since the length of a stream is known only once its
    // end was met, and before close.
    all.size = reader.fileSize();
    all.status = reader.close();
    return all;
}

// A pipe as the Reader's source is read to its end and gives what a file
// holding the same bytes gives: members, bytes, size and damage.
TEST_F(LibraryTest, ReaderReadsAPipeAsAFile)
{
    const Bytes data = varied();
    const std::string packed = dir_.file("packed");
    ASSERT_EQ(packFile(put("source", data), packed), RESULT_OK);
    const Bytes tail = {'t', 'a', 'i', 'l'};
    const Bytes whole = testing::readFile(packed) + testing::readFile(packed) + tail;
    for (const auto& [name, content, status] :
         {std::tuple{"two members and plain data", whole, RESULT_OK},
          std::tuple{"damaged", CUT_HUNDRED, RESULT_DAMAGED}, std::tuple{"plain", data, RESULT_OK},
          std::tuple{"empty", Bytes{}, RESULT_OK}}) {
        SCOPED_TRACE(name);
        // The file's result is first checked against the expected status, so that file and pipe
        // failing in the same way does not pass.
        const ReadAll asFile = readAll(put("file", content));
        EXPECT_EQ(asFile.status, status);
        ReadAll asPipe;
        {
            const testing::PipeSource pipe(content);
            asPipe = readAll(pipe.name());
        }
        EXPECT_EQ(asPipe.members, asFile.members);
        EXPECT_EQ(asPipe.bytes, asFile.bytes);
        // Compared with the content itself and not with the file's result, which ties the size to
        // a known number.
        EXPECT_EQ(asPipe.size, static_cast<int64_t>(content.size()));
        EXPECT_EQ(asPipe.status, asFile.status);
    }
}

}  // namespace
}  // namespace qzf::library
