// lib/qzf_api_test.cpp
// Tests that the C interface of qzf/qzf.h gives the program's bytes and
// failure codes (the program itself run beside it), that the decoder gives
// the same output for every way of cutting its input and output, that file
// names are host paths taken as they are, that bad arguments give 255
// without harm, that a file call short of descriptors says so and leaves no
// file behind, and that the C++ wrappers own what they hold.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec_test_support.h"
#include "qzf/qzf.h"
#include "qzf/qzf.hpp"
#include "tests/support/test_support.h"

#ifndef QZF_PROGRAM
#error "QZF_PROGRAM names the program the library is compared with"
#endif

namespace {

using qzf::testing::Bytes;
using qzf::testing::hexBytes;
using qzf::testing::operator+;  // NOLINT(misc-unused-using-decls): used as a + b

// n must not exceed b.size(), or the range runs past the end. The constants below call this and
// repeatText during initialization, which goes from top to bottom, so a constant may use only
// those above it.
Bytes firstBytes(const Bytes& b, std::size_t n)
{
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

std::string repeatText(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Hand-derived packed files (the same bytes as the decoder's tests).
// 41 42: bit count 230, 29 bytes.
const Bytes TWO =
    hexBytes("51 5A 46  02 00 00 00  E6 00 00 00" + repeatText("AA ", 15) + "AA 98 B8");
// A hundred 41: bit count 305, 39 bytes.
const Bytes HUNDRED = hexBytes("51 5A 46  64 00 00 00  31 01 00 00" + repeatText("AA ", 6) + "A8" +
                               repeatText("AA ", 9) + "A5" + repeatText("AA ", 8) + "A4 B5 80");
// One byte 41 with a bit count below the header's own 88 bits.
const Bytes SHORT_COUNT =
    hexBytes("51 5A 46  01 00 00 00  57 00 00 00  6A" + repeatText("AA ", 15) + "A2 C0");
// The hundred 41 without its last byte: the data runs out before the bit count.
const Bytes CUT_HUNDRED = firstBytes(HUNDRED, HUNDRED.size() - 1);

// ---- The library's calls as vectors ---------------------------------------------

struct Result {
    int status = -1;
    Bytes bytes;
};

// Runs a C buffer call, copies what it gave into a vector and frees the C memory, so callers own
// nothing. It also checks the output arguments in passing: both start with junk, and a failing
// call has to reset them to NULL and 0.
Result bufferCall(int (*call)(const void*, size_t, void**, size_t*), const Bytes& in)
{
    void* out = &out;  // whatever the call finds there, it sets
    std::size_t size = 12345;
    Result r;
    r.status = call(in.data(), in.size(), &out, &size);
    if (r.status != QZF_OK) {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(size, 0u);
    } else if (size > 0) {
        EXPECT_NE(out, nullptr);
        r.bytes.assign(static_cast<const uint8_t*>(out), static_cast<const uint8_t*>(out) + size);
    }
    // Freed on each path: after a failure, or a success without bytes, the pointer is NULL, which
    // qzf_free accepts.
    qzf_free(out);
    return r;
}

Result packBuffer(const Bytes& in)
{
    return bufferCall(qzf_pack_buffer, in);
}

Result unpackBuffer(const Bytes& in)
{
    return bufferCall(qzf_unpack_buffer, in);
}

// What the decoder gives, and whether it kept the contract on the way: no
// more taken or given than offered, progress on every call, and after the
// end or damage nothing more.
struct Decoding {
    int status = 0;
    Bytes bytes;
    // Part of the comparison below, so a decoding that broke the contract differs from a good one
    // even when status and bytes agree.
    bool keptContract = true;
    bool operator==(const Decoding&) const = default;
};

// Used by the test framework when two decodings differ; it prints the length, since the bytes may
// run to hundreds of thousands.
std::ostream& operator<<(std::ostream& os, const Decoding& d)
{
    return os << "status " << d.status << ", " << d.bytes.size() << " bytes"
              << (d.keptContract ? "" : ", contract broken");
}

// Decodes in through a qzf_decoder, in pieces of piece() bytes with room()
// bytes of output each call. at_end comes with the last piece, or, with
// endApart, only on calls after all the input was taken.
template <typename Piece, typename Room>
Decoding decode(const Bytes& in, Piece piece, Room room, bool endApart = false)
{
    qzf::Decoder decoder;
    Decoding d;
    // A decoder that could not be created counts as a broken contract, so the caller's comparison
    // fails instead of crashing.
    if (!decoder) {
        d.keptContract = false;
        return d;
    }
    std::size_t pos = 0;
    // Input between pos and offered has been shown to the decoder but not yet taken.
    std::size_t offered = 0;  // the end of what the decoder was offered
    std::vector<uint8_t> out;
    // The bound turns a decoder that never finishes into a failed test instead of a hang. For 39
    // bytes of input it allows 4 * 55 + 1000000 = 1000220 calls.
    for (std::size_t calls = 0; calls < 4 * (in.size() + 16) + 1000000; ++calls) {
        // A new piece is drawn only when the last one was taken completely; otherwise the untaken
        // rest is offered again. After the end was announced this matters, as qzf_decoder_update
        // refuses fewer bytes than it left.
        if (offered == pos)
            offered = std::min(in.size(), pos + piece());
        // With endApart the flag waits until all input was taken, so the decoder must finish from
        // what it holds on an empty piece. For an empty input both ways say the end on the first
        // call.
        const bool atEnd = endApart ? pos == in.size() : offered == in.size();
        const std::size_t given = offered - pos;
        // At least one byte of room, since without any the decoder could not give out what it
        // holds and the loop would not get on.
        out.resize(std::max<std::size_t>(room(), 1));
        // Both counts start with a wrong value, so a call that fails to set them is likely to be
        // caught by the range check below.
        std::size_t used = 99;
        std::size_t produced = 99;
        const int status =
            decoder.update(in.data() + pos, given, used, out.data(), out.size(), produced, atEnd);
        // Checked before use: pos and the copy from out rely on both counts being within what was
        // offered.
        if (used > given || produced > out.size()) {
            d.keptContract = false;
            return d;
        }
        pos += used;
        d.bytes.insert(d.bytes.end(), out.begin(),
                       out.begin() + static_cast<std::ptrdiff_t>(produced));
        // The decoder has no status for being finished. It is complete when a call that was told
        // of the end succeeds and gives nothing; before the end, a call without output only means
        // that more input is wanted.
        if (status != QZF_OK || (atEnd && produced == 0)) {
            d.status = status;
            // Whatever comes after gives the same answer and nothing else.
            const int again = decoder.update(in.data() + pos, in.size() - pos, used, out.data(),
                                             out.size(), produced, 1);
            // After success the whole input must have been taken. After damage a rest may remain,
            // so pos is not looked at then.
            d.keptContract = d.keptContract && again == status && used == 0 && produced == 0 &&
                             (status != QZF_OK || pos == in.size());
            return d;
        }
        // An empty offer may pass without effect, but input that is neither taken nor answered
        // with output would make a caller's loop run for ever.
        if (used == 0 && produced == 0 && given > 0) {
            d.keptContract = false;  // offered input, it neither took nor gave
            return d;
        }
    }
    // Reached only when the bound on the calls ran out.
    d.keptContract = false;
    return d;
}

Decoding decodeWhole(const Bytes& in)
{
    // The piece is longer than the input and gets cut to it, so everything is offered on the first
    // call together with the end. This decoding is the reference that the cut ones are compared
    // with.
    return decode(
        in, [&] { return in.size() + 1; }, [&] { return 4 * in.size() + 65536; });
}

// ---- The program beside the library ------------------------------------------------

// What the program left: its exit status and the destination (absent when
// it wrote none).
struct Outcome {
    int status = -1;
    // An absent file and an empty one are different outcomes: a failed call leaves nothing here,
    // while unpacking an empty source succeeds with zero bytes.
    std::optional<Bytes> written;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    os << "status " << o.status;
    if (o.written)
        os << ", " << o.written->size() << " bytes written";
    return os;
}

// Runs `qzf SRC DST MODE` in dir (names relative to it), its screen going to
// a file there that is removed again, and TEMP that very folder.
int runProgram(const std::string& dir, const std::string& src, const std::string& dst, char mode)
{
    const std::string screen = dir + "/.screen";
    const pid_t pid = ::fork();
    // The child leaves through _exit, so it neither runs the parent's exit handlers nor writes out
    // its buffered output a second time. Status 126 marks a setup step that failed, 127 an execve
    // that came back.
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        const int fd = ::open(screen.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0)
            ::_exit(126);
        const char modeWord[2] = {mode, '\0'};
        const std::string temp = "TEMP=" + dir;
        char* const argv[] = {const_cast<char*>(QZF_PROGRAM), const_cast<char*>(src.c_str()),
                              const_cast<char*>(dst.c_str()), const_cast<char*>(modeWord), nullptr};
        // The environment is replaced, not extended, so settings of the test run such as
        // QZF_THREADS do not reach the program.
        char* const envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"),
                              const_cast<char*>(temp.c_str()), nullptr};
        ::execve(QZF_PROGRAM, argv, envp);
        ::_exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    // Removed before returning, because callers compare the folder's listing with one made
    // earlier.
    std::filesystem::remove(screen);
    // A program ended by a signal gives -1, which no exit status can be.
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// The program's outcome for a source of these bytes.
Outcome programOn(const Bytes& src, char mode)
{
    // A fresh folder for each run: dst does not exist beforehand, so if it is there afterwards the
    // program made it.
    qzf::testing::ScratchDir dir;
    qzf::testing::writeFile(dir.file("src"), src);
    Outcome o;
    o.status = runProgram(dir.path(), "src", "dst", mode);
    if (qzf::testing::fileExists(dir.file("dst")))
        o.written = qzf::testing::readFile(dir.file("dst"));
    return o;
}

// A buffer call's result as the program's outcome would be.
Outcome asOutcome(const Result& r)
{
    Outcome o;
    o.status = r.status;
    // On success the bytes are set even when there are none, to match a program that wrote an
    // empty file.
    if (r.status == QZF_OK)
        o.written = r.bytes;
    return o;
}

// The file call's outcome on a source of these bytes.
Outcome fileCallOn(int (*call)(const char*, const char*), const Bytes& src)
{
    // Same layout as programOn, so the two outcomes can be compared as a whole. The names are
    // joined to the folder here, as the call runs in this process and its working directory is
    // elsewhere.
    qzf::testing::ScratchDir dir;
    qzf::testing::writeFile(dir.file("src"), src);
    Outcome o;
    o.status = call(dir.file("src").c_str(), dir.file("dst").c_str());
    if (qzf::testing::fileExists(dir.file("dst")))
        o.written = qzf::testing::readFile(dir.file("dst"));
    return o;
}

// ---- Fixtures ----------------------------------------------------------------------

struct Fixture {
    const char* name;
    Bytes bytes;
};

// Small inputs, for every cut: members, plain data, damage, edges.
std::vector<Fixture> smallFixtures()
{
    const Bytes tail = {'t', 'a', 'i', 'l'};
    // 558 bytes: a run of 300, a single byte, and a run of 257.
    const Bytes runs = Bytes(300, 0x1B) + Bytes{0x41} + Bytes(257, 0x00);
    const Bytes packedRuns = packBuffer(runs).bytes;
    const Bytes packedText = packBuffer(qzf::testing::noRuns(40)).bytes;
    // The ten-byte row is one byte short of a header, so it counts as plain data. The last row has
    // a full header, with a stored size of 0x7FFFFFFF and a bit count of 1 (both little-endian),
    // behind a good member, so the damage comes after valid output.
    return {
        {"empty", {}},
        {"one byte", {0x41}},
        {"QZ, too short for a header", {'Q', 'Z'}},
        {"ten bytes beginning QZF", hexBytes("51 5A 46 61 62 63 64 65 66 67")},
        {"two bytes packed", TWO},
        {"a hundred bytes packed", HUNDRED},
        {"two members", TWO + HUNDRED},
        {"a member and plain data", TWO + tail},
        {"a member and a short QZF tail", TWO + hexBytes("51 5A 46 00 01")},
        {"runs of escape bytes packed", packedRuns},
        {"packed runs then text packed", packedRuns + packedText},
        {"a bit count below the header's", SHORT_COUNT},
        {"a member cut short", CUT_HUNDRED},
        {"a good member, then one cut short", TWO + CUT_HUNDRED},
        {"a second header of nonsense", TWO + hexBytes("51 5A 46 FF FF FF 7F 01 00 00 00 00")},
    };
}

// Larger inputs: several members of corpora, plain data after them.
std::vector<Fixture> largeFixtures()
{
    namespace corpus = qzf::codec::testing;
    const Bytes text = corpus::textCorpus(300000, 3);
    const Bytes runs = corpus::runsCorpus(200000, 4);
    const Bytes skewed = corpus::skewedCorpus(150000, 5, true);
    const Bytes packedText = packBuffer(text).bytes;
    // The parts are packed one by one and then joined, so a decoder has to go from member to
    // member and at last from a member to plain data.
    const Bytes joined = packedText + packBuffer(runs).bytes + packBuffer(skewed).bytes +
                         qzf::testing::randomBytes(5000, 6);
    return {
        {"three members and plain data", joined},
        {"a text member cut in its middle", firstBytes(packedText, packedText.size() / 2)},
        {"random bytes, plain", qzf::testing::randomBytes(100000, 7)},
    };
}

// Besides dir_, the tests use temp_ from the base fixture, a second folder that must be found
// empty after failing calls.
class CInterfaceTest : public qzf::testing::TempFolderTest {};

// ---- Bytes and codes as the program's ----------------------------------------------

TEST_F(CInterfaceTest, BufferAndFileCallsGiveWhatTheProgramWrites)
{
    std::vector<Fixture> all = smallFixtures();
    // The fixtures can be moved out because the vector returned by largeFixtures lives until the
    // loop ends and is not used again.
    for (Fixture& f : largeFixtures())
        all.push_back(std::move(f));
    all.push_back({"every byte value", qzf::codec::testing::skewedCorpus(70000, 8, true)});
    for (const Fixture& f : all) {
        SCOPED_TRACE(f.name);
        // Both modes run on all inputs, so packed and damaged ones are also given to packing and
        // plain ones to unpacking. The program's outcome is the measure, including whether a file
        // appears: for TWO with mode 'c', a failure code and no file.
        for (const char mode : {'c', 'd'}) {
            SCOPED_TRACE(mode);
            const Outcome program = programOn(f.bytes, mode);
            const Result buffer = mode == 'c' ? packBuffer(f.bytes) : unpackBuffer(f.bytes);
            EXPECT_EQ(asOutcome(buffer), program);
            EXPECT_EQ(fileCallOn(mode == 'c' ? qzf_pack_file : qzf_unpack_file, f.bytes), program);
        }
    }
}

TEST_F(CInterfaceTest, FailuresGiveTheProgramsCodesAndLeaveTheFilesAsTheyWere)
{
    put("empty", {});
    put("packed", TWO);
    put("damaged", CUT_HUNDRED);
    put("short", SHORT_COUNT);
    put("plain", Bytes{'a', 'b', 'c'});
    std::filesystem::create_directory(dir_.file("folder"));
    const Bytes kept = hexBytes("6B 65 65 70");
    put("destination", kept);
    // Listed after everything was made, and compared after each row, so stray files of the program
    // or the library would be seen.
    const std::vector<std::string> files = qzf::testing::listDir(dir_.path());
    struct Row {
        const char* name;
        const char* source;
        const char* destination;
        char mode;
        int code;
    };
    // Some rows fix an order of steps. An empty source is reported although the folder is missing
    // too, so the source is checked before the destination is opened; likewise a bad first header
    // is reported before the missing folder.
    const Row rows[] = {
        {"packing a missing source", "missing", "destination", 'c', QZF_OPEN_FAILED},
        {"packing an empty source", "empty", "destination", 'c', QZF_EMPTY_SOURCE},
        {"packing a packed source", "packed", "destination", 'c', QZF_ALREADY_PACKED},
        {"packing a damaged packed source", "damaged", "destination", 'c', QZF_ALREADY_PACKED},
        {"packing into a missing folder", "plain", "no/such", 'c', QZF_OPEN_FAILED},
        {"packing an empty source into a missing folder", "empty", "no/such", 'c',
         QZF_EMPTY_SOURCE},
        {"packing into a folder", "plain", "folder", 'c', QZF_OTHER},
        {"packing below a file", "plain", "plain/x", 'c', QZF_OTHER},
        {"unpacking a missing source", "missing", "destination", 'd', QZF_OPEN_FAILED},
        {"unpacking a folder", "folder", "destination", 'd', QZF_OPEN_FAILED},
        {"unpacking a damaged member", "damaged", "destination", 'd', QZF_DAMAGED},
        {"unpacking into a missing folder", "packed", "no/such", 'd', QZF_OPEN_FAILED},
        {"unpacking a member damaged at its header into a missing folder", "short", "no/such", 'd',
         QZF_DAMAGED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The program runs first and the library then works on the same files, so both have to
        // leave them untouched. The program gets the relative names, the library the full paths.
        EXPECT_EQ(runProgram(dir_.path(), row.source, row.destination, row.mode), row.code)
            << "the program";
        const std::string source = dir_.file(row.source);
        const std::string destination = dir_.file(row.destination);
        const int code = row.mode == 'c' ? qzf_pack_file(source.c_str(), destination.c_str())
                                         : qzf_unpack_file(source.c_str(), destination.c_str());
        EXPECT_EQ(code, row.code);
        EXPECT_EQ(qzf::testing::readFile(dir_.file("destination")), kept);
        EXPECT_EQ(qzf::testing::listDir(dir_.path()), files);
    }

    // The buffer calls' own failures.
    // 2^28 bytes, one more than a member holds: two members, which unpack
    // to the same bytes.
    void* large = std::calloc(std::size_t{1} << 28, 1);
    // 2^28 bytes are far above the 2^20 from which qzf_pack_buffer uses several threads, so this
    // also covers the threaded path, which the smaller inputs above do not reach.
    ASSERT_NE(large, nullptr);
    void* out = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(qzf_pack_buffer(large, std::size_t{1} << 28, &out, &size), QZF_OK);
    ASSERT_NE(out, nullptr);
    void* back = nullptr;
    std::size_t backSize = 0;
    EXPECT_EQ(qzf_unpack_buffer(out, size, &back, &backSize), QZF_OK);
    EXPECT_EQ(backSize, std::size_t{1} << 28);
    EXPECT_TRUE(back != nullptr && std::memcmp(back, large, backSize) == 0);
    qzf_free(back);
    qzf_free(out);
    std::free(large);
    // packBuffer and unpackBuffer also check that the pointer is NULL and the size 0 on failure.
    // In the last line the good first member must therefore not be handed out.
    EXPECT_EQ(packBuffer({}).status, QZF_EMPTY_SOURCE);
    EXPECT_EQ(packBuffer(CUT_HUNDRED).status, QZF_ALREADY_PACKED);
    EXPECT_EQ(unpackBuffer(SHORT_COUNT).status, QZF_DAMAGED);
    EXPECT_EQ(unpackBuffer(TWO + CUT_HUNDRED).status, QZF_DAMAGED);
}

// Everything written into the FIFO at path while a call runs. The reader
// holds a write end of its own, so that a call that never opens the FIFO
// leaves nobody waiting.
class FifoReader {
  public:
    // The read end has to be opened first and without blocking, because a blocking open would wait
    // for a writer. With a reader present, the open for writing then returns at once.
    explicit FifoReader(const std::string& path)
        : read_(::open(path.c_str(), O_RDONLY | O_NONBLOCK)), write_(::open(path.c_str(), O_WRONLY))
    {
        // Blocking is switched on again for the thread: otherwise a read that finds no data yet
        // would fail with EAGAIN and end the loop early.
        if (read_ >= 0)
            ::fcntl(read_, F_SETFL, ::fcntl(read_, F_GETFL) & ~O_NONBLOCK);
        // The thread drains the FIFO while the call runs; a FIFO holds only a limited amount, and
        // a writer that filled it would wait for ever. The loop ends when the last write end is
        // closed.
        thread_ = std::thread([this] {
            uint8_t part[4096];
            ssize_t n = 0;
            while (read_ >= 0 && (n = ::read(read_, part, sizeof part)) > 0)
                received_.insert(received_.end(), part, part + n);
        });
    }
    ~FifoReader()
    {
        close();
    }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;
    // The bytes received, once every writer has closed the FIFO.
    const Bytes& close()
    {
        // Our own write end must go before the join, or the thread would never see the end of the
        // data. Setting the numbers to -1 and testing joinable make a second close harmless, which
        // the destructor relies on.
        if (write_ >= 0)
            ::close(write_);
        write_ = -1;
        if (thread_.joinable())
            thread_.join();
        if (read_ >= 0)
            ::close(read_);
        read_ = -1;
        return received_;
    }

  private:
    // Members are initialized in the order they are declared, whatever the constructor's list
    // says, so read_ must stay above write_. The other order would make the open for writing wait
    // for a reader.
    int read_;
    int write_;
    Bytes received_;
    std::thread thread_;
};

TEST_F(CInterfaceTest, DamageUnpackedIntoAFifoGivesTheSameBytesOnEveryThreadCount)
{
    // A FIFO keeps what a failed call wrote: the bytes decoded before the
    // damage, then the one the damage hands out (the escape of an escape
    // group cut short, else 0), and nothing for damage met as a member
    // loads.
    const Bytes text = qzf::codec::testing::textCorpus(200000, 14);
    const Bytes packedText = packBuffer(text).bytes;
    const Bytes escapes = packBuffer(Bytes(4, 0x1B)).bytes;
    const Bytes one = packBuffer({0x41}).bytes;
    // Codes 0 for 00 and 10 for 01: 16,000 zero bytes, then the bits 11
    // lead nowhere.
    const Bytes lateDamage =
        hexBytes("51 5A 46  81 3E 00 00  E6 3E 00 00") +
        qzf::testing::packBits("00 10 01 00 10 11" + std::string(16000, '0') + "11");
    struct Case {
        const char* name;
        Bytes bytes;
        // The decoder does not give this extra byte, so it is added to the decoder's length in the
        // comparison at the end.
        bool handedOut;                 // a byte follows those decoded
        std::optional<Bytes> received;  // known by hand
    };
    // The figures of lateDamage add up: 0x3E81 = 16001 bytes are promised and 16000 can be
    // decoded, and 0x3EE6 = 16102 bits are 88 of header, 12 before the data, 16000 zeros and the
    // final two.
    const Case cases[] = {
        {"an escape group cut short", firstBytes(escapes, escapes.size() - 1), true, Bytes{0x1B}},
        {"a later member damaged as it loads", one + hexBytes("51 5A 46 01 00 00 00 3D 01 00 00"),
         false, Bytes{0x41}},
        {"a text member cut in its middle after others",
         TWO + HUNDRED + firstBytes(packedText, packedText.size() / 2), true, std::nullopt},
        {"members after a member damaged in its payload",
         TWO + packedText + lateDamage + packedText, true, std::nullopt},
    };
    ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    // QZF_THREADS as it was, on every way out.
    struct ThreadsSetting {
        // An optional keeps a variable that was not set apart from one set to nothing, so the
        // destructor either restores or unsets it.
        std::optional<std::string> old;
        ThreadsSetting()
        {
            // The text is copied because the pointer from getenv need not survive the setenv calls
            // below.
            if (const char* value = std::getenv("QZF_THREADS"))
                old = value;
        }
        ~ThreadsSetting()
        {
            if (old)
                ::setenv("QZF_THREADS", old->c_str(), 1);
            else
                ::unsetenv("QZF_THREADS");
        }
        ThreadsSetting(const ThreadsSetting&) = delete;
        ThreadsSetting& operator=(const ThreadsSetting&) = delete;
    } const setting;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = put("source", c.bytes);
        Bytes oneThread;
        // "1" must stay first: its output is stored as the reference for the other counts.
        for (const char* threads : {"1", "2", "3", "8", "15"}) {
            SCOPED_TRACE(threads);
            ::setenv("QZF_THREADS", threads, 1);
            // Made before the call, since opening the FIFO for writing waits until somebody reads.
            // A new one is made in each round, so no bytes of an earlier round are mixed in.
            FifoReader reader(dir_.file("fifo"));
            EXPECT_EQ(qzf_unpack_file(source.c_str(), dir_.file("fifo").c_str()), QZF_DAMAGED);
            // close waits until all is received. The result refers into reader, so it may be used
            // only within this round.
            const Bytes& received = reader.close();
            if (std::strcmp(threads, "1") == 0)
                oneThread = received;
            // Compared as a bool so that a mismatch prints two lengths and not both byte strings.
            EXPECT_TRUE(received == oneThread)
                << received.size() << " bytes, one thread " << oneThread.size();
        }
        if (c.received) {
            EXPECT_EQ(oneThread, *c.received);
        }
        const Decoding whole = decodeWhole(c.bytes);
        EXPECT_EQ(whole.status, QZF_DAMAGED);
        // Asserted because the next line takes that many bytes from oneThread. For the cut escape
        // group the decoder gives nothing and the FIFO holds one byte, 0 + 1; for the member
        // damaged at loading it is 1 + 0.
        ASSERT_EQ(oneThread.size(), whole.bytes.size() + (c.handedOut ? 1 : 0));
        EXPECT_TRUE(firstBytes(oneThread, whole.bytes.size()) == whole.bytes)
            << "the bytes decoded before the damage come first";
    }
}

// The code of qzf_pack_file (mode 'c') or qzf_unpack_file made in a child
// whose lowest `spare` free descriptor numbers are all it may open; -1 when
// the child did not end by itself.
int callWithSpareDescriptors(char mode, const std::string& source, const std::string& destination,
                             int spare)
{
    // The limit is lowered in a child because it holds for a whole process and would hamper the
    // tests that follow.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // One thread: with no descriptor free, UBSan takes the start of a
        // thread for a call through a bad vptr.
        ::setenv("QZF_THREADS", "1", 1);
        int limit = 0;  // past the spare free numbers
        // Open numbers are passed over, free ones counted. With 0 to 2 open and spare 2, the
        // numbers 3 and 4 are counted and limit ends at 5; the system's limit is one above the
        // highest number allowed, so just 3 and 4 can be opened.
        for (int seen = 0; seen < spare; ++limit) {
            if (::fcntl(limit, F_GETFD) == -1)
                ++seen;
        }
        struct rlimit lim;
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
            ::_exit(126);
        // Descriptors that are already open stay usable below or above the limit; it only stops
        // new ones.
        lim.rlim_cur = static_cast<rlim_t>(limit);
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
            ::_exit(126);
        ::_exit(mode == 'c' ? qzf_pack_file(source.c_str(), destination.c_str())
                            : qzf_unpack_file(source.c_str(), destination.c_str()));
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

TEST_F(CInterfaceTest, CallsShortOfDescriptorsSaySoAndLeaveNothing)
{
    const Bytes plain = qzf::codec::testing::textCorpus(5000, 3);
    const std::string source = put("source", plain);
    const std::string packed = put("packed", packBuffer(plain).bytes);
    const Bytes kept = hexBytes("6B 65 65 70");
    const std::string destination = put("destination", kept);
    const std::vector<std::string> files = qzf::testing::listDir(dir_.path());
    for (const char mode : {'c', 'd'}) {
        // From none at all up to as many as the call needs.
        int spare = 0;
        int code = -1;
        // One descriptor more is allowed in each round until the call succeeds, so the calls run
        // out at one place after the other. The 16 ends the loop if no number is enough.
        for (; spare < 16 && code != QZF_OK; ++spare) {
            SCOPED_TRACE(std::string(1, mode) + ", spare descriptors: " + std::to_string(spare));
            code =
                callWithSpareDescriptors(mode, mode == 'c' ? source : packed, destination, spare);
            if (code == QZF_OK) {
                EXPECT_EQ(qzf::testing::readFile(destination),
                          mode == 'c' ? packBuffer(plain).bytes : plain);
                // The old bytes are put back for the second mode, which expects them after its
                // failures.
                qzf::testing::writeFile(destination, kept);
            } else {
                // Which code depends on where the call ran out; its text
                // says why.
                ASSERT_TRUE(code == QZF_OPEN_FAILED || code == QZF_OTHER) << code;
                if (code == QZF_OTHER) {
                    EXPECT_NE(std::string(qzf_error_string(code)).find("descriptors"),
                              std::string::npos);
                }
                EXPECT_EQ(qzf::testing::readFile(destination), kept);
            }
            EXPECT_EQ(qzf::testing::listDir(dir_.path()), files);
            // A call that failed midway must have removed its temporary files as well.
            EXPECT_EQ(qzf::testing::listDir(temp_.path()), std::vector<std::string>{});
        }
        EXPECT_EQ(code, QZF_OK) << mode << ": not even with " << spare << " spare descriptors";
        // The increment also runs after the successful round: success with k spare descriptors
        // leaves k + 1. More than 2 thus means that k was at least 2, so at least the rounds with
        // 0 and 1 failed.
        EXPECT_GT(spare, 2) << mode << ": no failure was tried";
    }
}

TEST(CInterface, ErrorStringsSayEachCodeApart)
{
    const int codes[] = {QZF_OK,       QZF_EMPTY_SOURCE, QZF_ALREADY_PACKED, QZF_OPEN_FAILED,
                         QZF_NOT_OPEN, QZF_SHORT_WRITE,  QZF_DAMAGED,        QZF_TOO_LARGE,
                         QZF_USAGE,    QZF_OTHER};
    // 8 is not among the codes, so this is the text for unknown ones; a code missing from the
    // table would return it too.
    const std::string unknown = qzf_error_string(8);
    std::vector<std::string> seen;
    for (const int code : codes) {
        SCOPED_TRACE(code);
        const std::string text = qzf_error_string(code);
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text, unknown);
        // Each text is looked up among those before it, so two codes sharing one text are found.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << text;
        seen.push_back(text);
    }
    // What qzf-info prints after a file's name.
    EXPECT_STREQ(qzf_error_string(QZF_DAMAGED), "a packed member is damaged");
    EXPECT_STREQ(qzf::errorString(QZF_NOT_OPEN), "the file was not open");
    // The status both programs exit with after a wrong command line.
    EXPECT_EQ(QZF_USAGE, 64);
    // The neighbours of 64 and 255, and two values that would turn into real codes if cut to a
    // byte: -1 into 255 and 256 into 0.
    for (const int other : {-1, 8, 63, 65, 254, 256})
        EXPECT_EQ(qzf_error_string(other), unknown) << other;
    EXPECT_STREQ(qzf_version(), qzf::version());
    EXPECT_NE(std::string(qzf_version()).find('.'), std::string::npos);
}

// The texts are the library's interface as much as the codes (programs and
// scripts show and match them): each code's, word for word.
TEST(CInterface, ErrorStringsAreThoseOfTheInterface)
{
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {QZF_OK, "no failure"},
        {QZF_EMPTY_SOURCE, "the source is empty"},
        {QZF_ALREADY_PACKED, "the source is already packed"},
        {QZF_OPEN_FAILED, "a file cannot be opened or created"},
        {QZF_NOT_OPEN, "the file was not open"},
        {QZF_SHORT_WRITE,
         "a write was refused or cut short (a full disk, a size limit, an I/O error)"},
        {QZF_DAMAGED, "a packed member is damaged"},
        {QZF_TOO_LARGE, "the source is too large to pack"},
        {QZF_USAGE, "a wrong command line, or source and destination are the same file"},
        {QZF_OTHER, "a read failed, a file could not be created or replaced, memory or file "
                    "descriptors ran out, or an argument was invalid"},
        {8, "not a qzf failure code"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(qzf_error_string(c.code), c.text) << c.code;
}

// ---- The decoder ---------------------------------------------------------------------

TEST(CInterface, DecoderGivesTheSameForEveryCutOfSmallInputs)
{
    for (const Fixture& f : smallFixtures()) {
        SCOPED_TRACE(f.name);
        const Bytes& in = f.bytes;
        const Decoding whole = decodeWhole(in);
        // Asserted first, as the comparisons below measure the cut decodings against this one,
        // broken contract included.
        ASSERT_TRUE(whole.keptContract);
        // The whole decoding is what unpacking gives, but for damage, where
        // unpacking keeps nothing.
        const Result unpacked = unpackBuffer(in);
        EXPECT_EQ(whole.status, unpacked.status);
        if (unpacked.status == QZF_OK) {
            EXPECT_EQ(whole.bytes, unpacked.bytes);
        }
        for (const std::size_t room : {std::size_t{1}, std::size_t{3}, std::size_t{65536}}) {
            // Cut 0 gives an empty first call, and cut in.size() the whole input at once; between
            // them, each place inside a header, a code or a plain tail is split once.
            for (std::size_t cut = 0; cut <= in.size(); ++cut) {
                SCOPED_TRACE(testing::Message() << "cut at " << cut << ", room " << room);
                bool first = true;
                // The first piece is cut bytes long and the second asks for in.size(), which
                // decode trims to what is left: for TWO cut at 10, pieces of 10 and 19. The flag
                // is declared inside the loop so that it starts anew for each cut.
                const auto piece = [&] {
                    const std::size_t n = first ? cut : in.size();
                    first = false;
                    return n;
                };
                ASSERT_EQ(decode(in, piece, [&] { return room; }), whole);
            }
        }
        const auto one = [] { return std::size_t{1}; };
        EXPECT_EQ(decode(in, one, one), whole) << "one byte at a time";
        EXPECT_EQ(decode(in, one, one, true), whole) << "one byte at a time, the end apart";
    }
}

TEST(CInterface, DecoderGivesUnpackingsBytesForRandomCutsOfLargeInputs)
{
    for (const Fixture& f : largeFixtures()) {
        SCOPED_TRACE(f.name);
        const Decoding whole = decodeWhole(f.bytes);
        const Result unpacked = unpackBuffer(f.bytes);
        EXPECT_EQ(whole.status, unpacked.status);
        if (unpacked.status == QZF_OK) {
            EXPECT_EQ(whole.bytes, unpacked.bytes);
        }
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(seed);
            // The product wraps as unsigned arithmetic. The multiplier is odd, so different seeds
            // stay different and none becomes 0.
            qzf::codec::testing::Rng rng{seed * 2654435761u};
            // Mostly small pieces, now and then a large one.
            const auto size = [&] {
                // The 1 that is added keeps a size from being 0.
                return std::size_t{1} + rng.below(rng.below(8) == 0 ? 70000 : 300);
            };
            // Both copies of size draw from the same rng, so piece and room sizes alternate in one
            // sequence that is fixed by the seed and can be repeated. The even seeds, 2 and 4,
            // announce the end on a call of its own.
            EXPECT_EQ(decode(f.bytes, size, size, seed % 2 == 0), whole);
        }
    }
}

TEST(CInterface, DecoderEndsOnlyWhenToldAndDamageSticks)
{
    uint8_t out[256];
    std::size_t used = 0;
    std::size_t produced = 0;
    {
        SCOPED_TRACE("a whole member, the end not yet said");
        qzf::Decoder d;
        ASSERT_EQ(d.update(TWO.data(), TWO.size(), used, out, sizeof out, produced, false), 0);
        EXPECT_EQ(used, TWO.size());
        EXPECT_EQ(Bytes(out, out + produced), (Bytes{0x41, 0x42}));
        // NULL is accepted as input here because its length is 0.
        ASSERT_EQ(d.update(nullptr, 0, used, out, sizeof out, produced, false), 0);
        EXPECT_EQ(produced, 0u) << "more members may follow";
        ASSERT_EQ(d.update(nullptr, 0, used, out, sizeof out, produced, true), 0);
        EXPECT_EQ(produced, 0u) << "the end: complete";
    }
    {
        SCOPED_TRACE("the start of a header waits for what follows");
        qzf::Decoder d;
        const uint8_t qz[] = {'Q', 'Z'};
        ASSERT_EQ(d.update(qz, 2, used, out, sizeof out, produced, false), 0);
        // The two bytes count as taken though nothing comes out: the decoder keeps them, and the
        // caller must not offer them again.
        EXPECT_EQ(used, 2u);
        EXPECT_EQ(produced, 0u);
        ASSERT_EQ(d.update(nullptr, 0, used, out, sizeof out, produced, true), 0);
        EXPECT_EQ(Bytes(out, out + produced), (Bytes{'Q', 'Z'})) << "too short: plain data";
    }
    {
        SCOPED_TRACE("a member cut short is damage only at the end");
        qzf::Decoder d;
        ASSERT_EQ(d.update(CUT_HUNDRED.data(), CUT_HUNDRED.size(), used, out, sizeof out, produced,
                           false),
                  0);
        EXPECT_EQ(used, CUT_HUNDRED.size());
        EXPECT_EQ(d.update(nullptr, 0, used, out, sizeof out, produced, true), QZF_DAMAGED);
        // An undamaged member is offered after the damage, and it must be refused untouched: the
        // decoder does not recover.
        EXPECT_EQ(d.update(HUNDRED.data(), HUNDRED.size(), used, out, sizeof out, produced, false),
                  QZF_DAMAGED);
        EXPECT_EQ(used, 0u);
        EXPECT_EQ(produced, 0u);
    }
    {
        SCOPED_TRACE("the end, once said, holds for the calls after it");
        qzf::Decoder d;
        const Bytes in = HUNDRED + Bytes{'Q', 'Z'};  // a tail held back until the end
        ASSERT_EQ(d.update(in.data(), in.size(), used, out, 10, produced, true), 0);
        Bytes got(out, out + produced);
        std::size_t pos = used;
        // Ten bytes of room per call make eleven calls or so for 102 bytes; the bound of 100 only
        // guards against an endless loop. The flag is now false, yet the held tail must still come
        // out.
        for (int calls = 0; calls < 100; ++calls) {
            ASSERT_EQ(d.update(in.data() + pos, in.size() - pos, used, out, 10, produced, false),
                      0);
            pos += used;
            got.insert(got.end(), out, out + produced);
            if (produced == 0)
                break;
        }
        EXPECT_EQ(got, (Bytes(100, 0x41) + Bytes{'Q', 'Z'}));
        EXPECT_EQ(pos, in.size());
    }
    {
        SCOPED_TRACE("after the end, a call given less than was left is refused");
        qzf::Decoder d;
        const Bytes in = HUNDRED + TWO;
        ASSERT_EQ(d.update(in.data(), in.size(), used, out, 10, produced, true), 0);
        // The small room leaves input untaken, which the next step needs: with nothing left there
        // would be no smaller amount to offer, and the subtraction below would wrap.
        ASSERT_LT(used, in.size());
        Bytes got(out, out + produced);
        std::size_t pos = used;
        // qzf_decoder_update compares the offered length with the rest it noted and returns before
        // it touches the decoder. Both counts are already 0 by then, and decoding can go on below.
        for (const std::size_t given : {in.size() - pos - 1, std::size_t{0}}) {
            EXPECT_EQ(d.update(in.data() + pos, given, used, out, sizeof out, produced, false),
                      QZF_OTHER);
            EXPECT_EQ(used, 0u);
            EXPECT_EQ(produced, 0u);
        }
        for (int calls = 0; calls < 100; ++calls) {
            ASSERT_EQ(d.update(in.data() + pos, in.size() - pos, used, out, 10, produced, false), 0)
                << "the whole rest is taken as before";
            pos += used;
            got.insert(got.end(), out, out + produced);
            if (produced == 0)
                break;
        }
        EXPECT_EQ(got, (Bytes(100, 0x41) + Bytes{0x41, 0x42}));
        EXPECT_EQ(pos, in.size());
    }
    {
        SCOPED_TRACE("the bytes before damage are those the data gave");
        const Bytes text = qzf::codec::testing::textCorpus(20000, 9);
        const Bytes packed = packBuffer(text).bytes;
        const Decoding d = decodeWhole(firstBytes(packed, packed.size() - 100));
        EXPECT_EQ(d.status, QZF_DAMAGED);
        // Strictly shorter than the text, and long enough to say something: an empty result would
        // pass the comparison below without proving anything.
        ASSERT_LT(d.bytes.size(), text.size());
        EXPECT_GT(d.bytes.size(), 0u);
        EXPECT_EQ(d.bytes, firstBytes(text, d.bytes.size()));
    }
}

// ---- Bad arguments ----------------------------------------------------------------------

TEST(CInterface, NullPointersAndPiecesPastTheAddressSpaceGive255)
{
    const uint8_t byte = 0x41;
    void* out = nullptr;
    std::size_t size = 0;
    // Above PTRDIFF_MAX, so validPiece turns it down before a byte is read.
    const std::size_t huge = SIZE_MAX - 2;  // from &byte, past the end of memory
    for (const auto call : {qzf_pack_buffer, qzf_unpack_buffer}) {
        EXPECT_EQ(call(nullptr, 1, &out, &size), QZF_OTHER);
        EXPECT_EQ(call(&byte, 1, nullptr, &size), QZF_OTHER);
        EXPECT_EQ(call(&byte, 1, &out, nullptr), QZF_OTHER);
        EXPECT_EQ(call(&byte, huge, &out, &size), QZF_OTHER);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(size, 0u);
    }
    // NULL is allowed with length 0. It then counts as an empty input, which packing refuses with
    // its own code and unpacking accepts.
    EXPECT_EQ(qzf_pack_buffer(nullptr, 0, &out, &size), QZF_EMPTY_SOURCE);
    EXPECT_EQ(qzf_unpack_buffer(nullptr, 0, &out, &size), QZF_OK);
    EXPECT_EQ(out, nullptr) << "no bytes, no memory";
    EXPECT_EQ(size, 0u);

    for (const auto call : {qzf_pack_file, qzf_unpack_file}) {
        // The name is never opened; the check for NULL comes before any file is touched.
        EXPECT_EQ(call(nullptr, "x"), QZF_OTHER);
        EXPECT_EQ(call("x", nullptr), QZF_OTHER);
    }
    EXPECT_EQ(qzf_pack_file("", "x"), QZF_OPEN_FAILED);

    // One decoder serves all the rows, so a refused call that changed its state would show in the
    // decoding after the loop.
    qzf_decoder* d = qzf_decoder_create();
    ASSERT_NE(d, nullptr);
    uint8_t room[4];
    // Not 0, so that the checks below prove that the call reset them; they are set to 7 again
    // after each row.
    std::size_t used = 7;
    std::size_t produced = 7;
    struct Row {
        const char* name;
        qzf_decoder* decoder;
        const void* in;
        std::size_t inSize;
        std::size_t* inUsed;
        void* out;
        std::size_t outCapacity;
        std::size_t* outSize;
    };
    const Row rows[] = {
        {"no decoder", nullptr, &byte, 1, &used, room, 4, &produced},
        {"no input", d, nullptr, 1, &used, room, 4, &produced},
        {"no room", d, &byte, 1, &used, nullptr, 4, &produced},
        {"no in_used", d, &byte, 1, nullptr, room, 4, &produced},
        {"no out_size", d, &byte, 1, &used, room, 4, nullptr},
        {"input past the end of memory", d, &byte, huge, &used, room, 4, &produced},
        {"room past the end of memory", d, &byte, 1, &used, room, SIZE_MAX, &produced},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(qzf_decoder_update(row.decoder, row.in, row.inSize, row.inUsed, row.out,
                                     row.outCapacity, row.outSize, 1),
                  QZF_OTHER);
        // A count whose pointer was given must be reset even when another argument is the bad one.
        if (row.inUsed != nullptr) {
            EXPECT_EQ(used, 0u);
        }
        if (row.outSize != nullptr) {
            EXPECT_EQ(produced, 0u);
        }
        used = 7;
        produced = 7;
    }
    // Nothing was taken: the decoder still decodes the byte as plain data.
    ASSERT_EQ(qzf_decoder_update(d, &byte, 1, &used, room, 4, &produced, 1), QZF_OK);
    // The rows passed the end flag too, but a refused call returns before the flag is noted, so
    // the decoder still accepts this byte.
    EXPECT_EQ(used, 1u);
    ASSERT_EQ(produced, 1u);
    EXPECT_EQ(room[0], 0x41);
    // Neither a NULL input nor a NULL output is an error when its length is 0.
    EXPECT_EQ(qzf_decoder_update(d, nullptr, 0, &used, nullptr, 0, &produced, 1), QZF_OK);
    qzf_decoder_free(d);
    qzf_decoder_free(nullptr);
    qzf_free(nullptr);

    // A pointer that is no reader and not NULL either, so that the failing open can be seen to
    // overwrite it. It is never followed.
    qzf_reader* r = reinterpret_cast<qzf_reader*>(&room);
    EXPECT_EQ(qzf_reader_open(nullptr, &r), QZF_OTHER);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(qzf_reader_open("x", nullptr), QZF_OTHER);
    qzf_member m{};
    EXPECT_EQ(qzf_reader_next_member(nullptr, &m), 0);
    EXPECT_EQ(qzf_reader_read(nullptr, room, sizeof room), 0u);
    EXPECT_EQ(qzf_reader_error(nullptr), QZF_OTHER);
    EXPECT_EQ(qzf_reader_file_size(nullptr), 0);
    // Closing no reader succeeds, like freeing NULL, whereas asking for its error gives 255.
    EXPECT_EQ(qzf_reader_close(nullptr), QZF_OK);
}

// ---- What a destination takes from its source -----------------------------------------

struct Metadata {
    mode_t mode;
    int64_t accessNs;
    int64_t modifyNs;
    bool operator==(const Metadata&) const = default;
    // The test framework finds this function by the type of its argument and prints the mode in
    // octal; std::dec puts the stream back for the times.
    friend void PrintTo(const Metadata& m, std::ostream* os)
    {
        *os << "mode 0" << std::oct << m.mode << std::dec << ", times " << m.accessNs << " "
            << m.modifyNs;
    }
};

Metadata metadataOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The seconds are widened before the multiplication, so the product is computed in 64 bits.
    const auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    return {st.st_mode & 07777, ns(st.st_atim), ns(st.st_mtim)};
}

// Gives path the mode and the times of m.
void setMetadata(const std::string& path, const Metadata& m)
{
    // An ASSERT here leaves only this function; the test goes on and fails at its own comparison.
    ASSERT_EQ(::chmod(path.c_str(), m.mode), 0);
    // utimensat takes the access time first, then the modification time. 1111111111123456789 is
    // split into 1111111111 seconds and 123456789 nanoseconds.
    const timespec times[2] = {{m.accessNs / 1000000000, m.accessNs % 1000000000},
                               {m.modifyNs / 1000000000, m.modifyNs % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(CInterfaceTest, FileCallsGiveTheDestinationTheSourcesModeAndTimes)
{
    const Bytes data = qzf::codec::testing::textCorpus(30000, 12);
    const Bytes packed = packBuffer(data).bytes;
    // The two times differ, and both have nanoseconds, so swapped or rounded times would be
    // noticed.
    const Metadata source = {0600, 1111111111123456789, 1222222222987654321};
    struct Row {
        const char* name;
        char mode;
        mode_t existing;  // the destination's mode before, or 0 for a new one
        mode_t after;     // its mode after
    };
    // The mode expected is the one bits of both files share: 0666 and 0600 give 0600, 0400 and
    // 0600 give 0400. A destination never becomes more open than its source or than it was.
    const Row rows[] = {
        {"a new packed file", 'c', 0, 0600},
        {"a new unpacked file", 'd', 0, 0600},
        {"a packed file over one open to all", 'c', 0666, 0600},
        {"an unpacked file over one open to all", 'd', 0666, 0600},
        {"an unpacked file over one with fewer bits", 'd', 0400, 0400},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string from = put("from", row.mode == 'c' ? data : packed);
        // Set after the content is written, because writing changes the modification time.
        setMetadata(from, source);
        const std::string to = dir_.file("to");
        if (row.existing != 0) {
            put("to", Bytes{'o', 'l', 'd'});
            ASSERT_EQ(::chmod(to.c_str(), row.existing), 0);
        }
        const int code = row.mode == 'c' ? qzf_pack_file(from.c_str(), to.c_str())
                                         : qzf_unpack_file(from.c_str(), to.c_str());
        EXPECT_EQ(code, QZF_OK);
        // Before the content: reading it would change the access time.
        EXPECT_EQ(metadataOf(to), (Metadata{row.after, source.accessNs, source.modifyNs}));
        EXPECT_EQ(qzf::testing::readFile(to), row.mode == 'c' ? packed : data);
        ::unlink(to.c_str());
        ::unlink(from.c_str());
    }
}

// ---- Host paths -----------------------------------------------------------------------

TEST_F(CInterfaceTest, FileNamesAreHostPathsAsTheyAre)
{
    const Bytes data = qzf::codec::testing::textCorpus(5000, 11);
    const Bytes packed = packBuffer(data).bytes;
    const Bytes other = {'o', 't', 'h', 'e', 'r'};
    struct Row {
        const char* name;
        const char* source;       // written with data
        const char* destination;  // the name the call is given
        const char* existing;     // an entry there before (other's bytes), or null
    };
    const Row rows[] = {
        {"a backslash is part of a name", "a\\b", "c\\d", nullptr},
        {"a backslash name replaced", "a\\b", "c\\d", "c\\d"},
        {"a colon is part of a name", "C:source", "D:packed", nullptr},
        {"case counts: a new name beside its twin", "source", "Out", "out"},
        {"case counts: a new name with a backslash beside its twin", "source", "O\\ut", "o\\UT"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has its own folder, so the names of one row cannot be twins of another's.
        qzf::testing::ScratchDir dir;
        qzf::testing::writeFile(dir.file(row.source), data);
        if (row.existing != nullptr)
            qzf::testing::writeFile(dir.file(row.existing), other);
        // The expected listing is the one before the call plus the destination, unless that name
        // was there already. The new name is added at the end, hence the sort before comparing.
        std::vector<std::string> expected = qzf::testing::listDir(dir.path());
        if (row.existing == nullptr || std::string(row.existing) != row.destination)
            expected.emplace_back(row.destination);
        std::sort(expected.begin(), expected.end());

        ASSERT_EQ(qzf_pack_file(dir.file(row.source).c_str(), dir.file(row.destination).c_str()),
                  QZF_OK);
        EXPECT_EQ(qzf::testing::readFile(dir.file(row.destination)), packed);
        EXPECT_EQ(qzf::testing::listDir(dir.path()), expected) << "no other entry, no link left";
        // Here the existing entry differs from the destination in case only, and it must keep its
        // own bytes.
        if (row.existing != nullptr && std::string(row.existing) != row.destination) {
            EXPECT_EQ(qzf::testing::readFile(dir.file(row.existing)), other) << "its twin";
        }
        // Unpacking back over the source shows that the odd names work as a source as well, and it
        // must add no entry.
        ASSERT_EQ(qzf_unpack_file(dir.file(row.destination).c_str(), dir.file(row.source).c_str()),
                  QZF_OK);
        EXPECT_EQ(qzf::testing::readFile(dir.file(row.source)), data);
        EXPECT_EQ(qzf::testing::listDir(dir.path()), expected);
    }

    {
        SCOPED_TRACE("case counts: a missing source is not its twin");
        qzf::testing::ScratchDir dir;
        qzf::testing::writeFile(dir.file("source"), data);
        EXPECT_EQ(qzf_pack_file(dir.file("SOURCE").c_str(), dir.file("out").c_str()),
                  QZF_OPEN_FAILED);
        EXPECT_EQ(qzf::testing::listDir(dir.path()), std::vector<std::string>{"source"});
    }
    {
        SCOPED_TRACE("a relative name, and a link followed");
        qzf::testing::ScratchDir dir;
        qzf::testing::writeFile(dir.file("source"), data);
        qzf::testing::writeFile(dir.file("target"), other);
        std::filesystem::create_symlink("target", dir.file("link"));
        // The working directory belongs to the whole process. It is restored before the first
        // ASSERT, since a test that returned early would leave the process in a folder about to be
        // removed.
        const std::filesystem::path cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        const int status = qzf_pack_file("source", "link");
        std::filesystem::current_path(cwd);
        ASSERT_EQ(status, QZF_OK);
        EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link"))) << "the link stays a link";
        EXPECT_EQ(qzf::testing::readFile(dir.file("target")), packed);
        EXPECT_EQ(qzf::testing::listDir(dir.path()),
                  (std::vector<std::string>{"link", "source", "target"}));
    }
    {
        SCOPED_TRACE("a replaced file keeps its mode");
        qzf::testing::ScratchDir dir;
        qzf::testing::writeFile(dir.file("source"), data);
        qzf::testing::writeFile(dir.file("back\\slash"), other);
        // 0640 is given explicitly, so the result does not depend on the umask of the test run.
        ASSERT_EQ(::chmod(dir.file("back\\slash").c_str(), 0640), 0);
        ASSERT_EQ(qzf_pack_file(dir.file("source").c_str(), dir.file("back\\slash").c_str()),
                  QZF_OK);
        struct stat st {};
        ASSERT_EQ(::stat(dir.file("back\\slash").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(qzf::testing::readFile(dir.file("back\\slash")), packed);
    }
}

// ---- The reader -----------------------------------------------------------------------

// What a reader gives for a file: its members, their bytes, size and status.
struct ReadAll {
    std::vector<qzf_member> members;
    Bytes bytes;
    int64_t size = 0;
    int status = -1;
};

ReadAll readAll(const std::string& path)
{
    ReadAll all;
    qzf::Reader reader;
    // A failed open returns its code with an empty result; otherwise close overwrites the status
    // at the end, so damage met while reading is what callers see.
    all.status = reader.open(path.c_str());
    if (all.status != QZF_OK)
        return all;
    uint8_t buffer[1000];
    qzf::Member m{};
    while (reader.nextMember(m)) {
        all.members.push_back(m);
        while (const std::size_t n = reader.read(buffer, sizeof buffer))
            all.bytes.insert(all.bytes.end(), buffer, buffer + n);
    }
    // Asked after nextMember has returned false, when a stream's end was met and its size is
    // known, and before the reader is closed.
    all.size = reader.fileSize();
    all.status = reader.close();
    return all;
}

TEST_F(CInterfaceTest, ReaderListsMembersOfFilesAndPipes)
{
    const Bytes data = qzf::codec::testing::runsCorpus(30000, 12);
    const Bytes packed = packBuffer(data).bytes;
    const Bytes tail = {'e', 'n', 'd'};
    const Bytes joined = packed + TWO + tail;
    {
        SCOPED_TRACE("a file of two members and plain data, under a name with a backslash");
        const ReadAll all = readAll(put("join\\ed", joined));
        EXPECT_EQ(all.status, QZF_OK);
        ASSERT_EQ(all.members.size(), 3u);
        EXPECT_EQ(all.members[0].offset, 0);
        EXPECT_EQ(all.members[0].packed, 1);
        EXPECT_EQ(all.members[0].stored_size, static_cast<int64_t>(data.size()));
        // The bit count covers the whole member, header included, and may end within the last
        // byte, so it is rounded up: TWO has 230 bits, and 237 / 8 gives its 29 bytes.
        EXPECT_EQ((all.members[0].bit_count + 7) / 8, static_cast<int64_t>(packed.size()));
        EXPECT_EQ(all.members[1].offset, static_cast<int64_t>(packed.size()));
        EXPECT_EQ(all.members[1].stored_size, 2);
        EXPECT_EQ(all.members[1].bit_count, 230);
        EXPECT_EQ(all.members[2].offset, static_cast<int64_t>(packed.size() + TWO.size()));
        EXPECT_EQ(all.members[2].packed, 0);
        EXPECT_EQ(all.members[2].stored_size, 3);
        // A plain member has no count of its own; its bits are 3 * 8.
        EXPECT_EQ(all.members[2].bit_count, 24);
        EXPECT_EQ(all.bytes, (data + Bytes{0x41, 0x42} + tail));
        EXPECT_EQ(all.size, static_cast<int64_t>(joined.size()));
    }
    {
        SCOPED_TRACE("damage");
        const ReadAll all = readAll(put("damaged", TWO + CUT_HUNDRED));
        EXPECT_EQ(all.status, QZF_DAMAGED);
        EXPECT_EQ(all.members.size(), 2u);
        qzf::Reader reader;
        ASSERT_EQ(reader.open(dir_.file("damaged").c_str()), QZF_OK);
        qzf::Member m{};
        EXPECT_TRUE(reader.nextMember(m));
        EXPECT_TRUE(reader.nextMember(m));
        uint8_t buffer[200];
        // A read returns 0 at damage just as it does at the end of a member, so only the error
        // call below tells which it was.
        while (reader.read(buffer, sizeof buffer) > 0) {
        }
        EXPECT_EQ(reader.error(), QZF_DAMAGED);
        EXPECT_FALSE(reader.nextMember(m));
    }
    {
        SCOPED_TRACE("a pipe reads as a file of the same bytes");
        const qzf::testing::PipeSource pipe(joined);
        const ReadAll all = readAll(pipe.name());
        EXPECT_EQ(all.status, QZF_OK);
        EXPECT_EQ(all.members.size(), 3u);
        EXPECT_EQ(all.bytes, (data + Bytes{0x41, 0x42} + tail));
        EXPECT_EQ(all.size, static_cast<int64_t>(joined.size()));
    }
    {
        SCOPED_TRACE("a stream's sizes are -1 until its end is met");
        const Bytes plain(200'000, 'p');
        // The stream stays open until the sizes were asked.
        qzf::testing::PipeSource pipe(plain, true);
        // From here to the close the results are only collected. The checks follow afterwards, so
        // none of them can leave the test with the reader open or the stream held.
        qzf_reader* r = nullptr;
        const int opened = qzf_reader_open(pipe.name().c_str(), &r);
        qzf_member m{};
        const int reached = qzf_reader_next_member(r, &m);
        const int64_t sizeBefore = qzf_reader_file_size(r);
        // Released before the loop, which reads to the end of the stream and would otherwise wait
        // for it without end.
        pipe.release();
        std::size_t total = 0;
        uint8_t buffer[4096];
        while (const std::size_t n = qzf_reader_read(r, buffer, sizeof buffer))
            total += n;
        // NULL is allowed for the member when only the answer is wanted.
        const int reachedAfter = qzf_reader_next_member(r, nullptr);
        const int64_t sizeAfter = qzf_reader_file_size(r);
        const int closed = qzf_reader_close(r);
        ASSERT_EQ(opened, QZF_OK);
        ASSERT_EQ(reached, 1);
        EXPECT_EQ(m.packed, 0);
        EXPECT_EQ(m.stored_size, -1);
        EXPECT_EQ(m.bit_count, -1);
        EXPECT_EQ(sizeBefore, -1);
        EXPECT_EQ(total, plain.size());
        EXPECT_EQ(reachedAfter, 0);
        EXPECT_EQ(sizeAfter, static_cast<int64_t>(plain.size()));
        EXPECT_EQ(closed, QZF_OK);
    }
    {
        SCOPED_TRACE("files that cannot be opened: 3, errno telling why");
        qzf_reader* r = nullptr;
        // Cleared before each call, so that the value checked afterwards comes from this call.
        errno = 0;
        EXPECT_EQ(qzf_reader_open(dir_.file("missing").c_str(), &r), QZF_OPEN_FAILED);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(r, nullptr);
        put("file", tail);
        errno = 0;
        EXPECT_EQ(qzf_reader_open(dir_.file("file/below").c_str(), &r), QZF_OPEN_FAILED);
        EXPECT_EQ(errno, ENOTDIR);
        errno = 0;
        // The system lets a folder be opened for reading, so errno stays 0 at first;
        // qzf_reader_open then finds out with stat that it is a folder and sets EISDIR itself.
        EXPECT_EQ(qzf_reader_open(dir_.path().c_str(), &r), QZF_OPEN_FAILED);
        EXPECT_EQ(errno, EISDIR);
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(qzf_reader_open(dir_.file("FILE").c_str(), &r), QZF_OPEN_FAILED)
            << "no twin by case";
    }
    {
        SCOPED_TRACE("an empty file has no member");
        const ReadAll all = readAll(put("empty", {}));
        EXPECT_EQ(all.status, QZF_OK);
        EXPECT_TRUE(all.members.empty());
        EXPECT_EQ(all.size, 0);
    }
}

// ---- The C++ wrappers ---------------------------------------------------------------------

TEST(CInterface, WrappersOwnWhatTheyHoldAndHandItOn)
{
    const Bytes data = qzf::codec::testing::textCorpus(3000, 13);
    qzf::Buffer packed;
    ASSERT_EQ(qzf::pack(data.data(), data.size(), packed), QZF_OK);
    EXPECT_EQ(Bytes(packed.begin(), packed.end()), packBuffer(data).bytes);
    qzf::Buffer moved(std::move(packed));
    // What is moved from is left empty.
    // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_TRUE(packed.empty());
    EXPECT_EQ(packed.data(), nullptr);
    // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    qzf::Buffer unpacked;
    ASSERT_EQ(qzf::unpack(moved.data(), moved.size(), unpacked), QZF_OK);
    EXPECT_EQ(Bytes(unpacked.begin(), unpacked.end()), data);
    // A failure frees what the buffer held and leaves it empty.
    EXPECT_EQ(qzf::pack(moved.data(), moved.size(), unpacked), QZF_ALREADY_PACKED);
    EXPECT_TRUE(unpacked.empty());
    // The target is empty at this point, and the assignment hands it the packed bytes.
    unpacked = std::move(moved);
    EXPECT_FALSE(unpacked.empty());
    // After release the memory belongs to the caller, who has to free it with qzf_free.
    void* released = unpacked.release();
    EXPECT_TRUE(unpacked.empty());
    qzf_free(released);

    qzf::Decoder decoder;
    ASSERT_TRUE(decoder);
    qzf::Decoder other(std::move(decoder));
    uint8_t out[4];
    std::size_t used = 0;
    std::size_t produced = 0;
    // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_FALSE(decoder);
    // A decoder that was moved from refuses input with 255 instead of crashing.
    EXPECT_EQ(decoder.update(TWO.data(), TWO.size(), used, out, sizeof out, produced, true),
              QZF_OTHER);
    // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    decoder = std::move(other);
    // Moved back, the decoder works again; the refused call above has not disturbed the state that
    // was held by other.
    ASSERT_EQ(decoder.update(TWO.data(), TWO.size(), used, out, sizeof out, produced, true),
              QZF_OK);
    EXPECT_EQ(Bytes(out, out + produced), (Bytes{0x41, 0x42}));

    qzf::testing::ScratchDir dir;
    qzf::testing::writeFile(dir.file("two"), TWO);
    qzf::Reader reader;
    EXPECT_FALSE(reader.isOpen());
    // A wrapper that was never opened reports no failure, and closing it twice below succeeds as
    // well.
    EXPECT_EQ(reader.error(), QZF_OK);
    ASSERT_EQ(reader.open(dir.file("two").c_str()), QZF_OK);
    ASSERT_EQ(reader.open(dir.file("two").c_str()), QZF_OK) << "opening again closes first";
    qzf::Reader movedReader(std::move(reader));
    // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_FALSE(reader.isOpen());
    // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    qzf::Member m{};
    ASSERT_TRUE(movedReader.nextMember(m));
    EXPECT_EQ(movedReader.read(out, sizeof out), 2u);
    EXPECT_EQ(movedReader.close(), QZF_OK);
    EXPECT_EQ(movedReader.close(), QZF_OK);
}

}  // namespace
