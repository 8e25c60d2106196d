// passes/decompress_test.cpp
// Tests that decompressFile copies plain files, decodes packed members one
// after another, creates or replaces the destination only when the source
// opens, and shows its two counters as the records keep them.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "packedfile/packed_file.h"
#include "passes/passes.h"
#include "platform/console.h"
#include "platform/system.h"
#include "tests/support/test_support.h"

namespace qzf {
namespace {

using testing::Bytes;
using testing::operator+;  // NOLINT(misc-unused-using-decls): used as a + b
using testing::hexBytes;
using testing::noRuns;
using testing::packBits;
using testing::SavedVariable;

std::string counters(int64_t left, int64_t right)
{
    auto field = [](int64_t v) {
        std::string s = std::to_string(v);
        return std::string(s.size() < 7 ? 7 - s.size() : 0, ' ') + s;
    };
    return field(left) + " -> " + field(right);
}

class DecompressTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        passError = 0;
        platform::resetConsole();
    }
    void TearDown() override
    {
        platform::stopRecording();
        platform::resetConsole();
    }

    // A fresh start for the next row of a table: the failure state and the
    // screen are reset.
    void nextRow()
    {
        SetUp();
    }

    // Packs bytes with the compression pass (TEMP pointing into the scratch
    // directory) and gives the packed file.
    Bytes packed(const Bytes& bytes)
    {
        const std::string source = dir.file("to-pack");
        const std::string out = dir.file("packed-member");
        testing::writeFile(source, bytes);
        const std::string temp = dir.path() + "/";
        setenv("TEMP", temp.c_str(), 1);
        passError = compressFile(source, out, false);
        EXPECT_EQ(passError, 0);
        Bytes result = testing::readFile(out);
        std::remove(source.c_str());
        std::remove(out.c_str());
        return result;
    }

    // Decompresses bytes from "source" into "destination"; gives what the
    // destination holds.
    Bytes run(const Bytes& bytes, bool verbose = false)
    {
        testing::writeFile(sourcePath, bytes);
        passError = decompressFile(sourcePath, destinationPath, verbose);
        return testing::readFile(destinationPath);
    }

    SavedVariable savedTemp{"TEMP"};
    testing::ScratchDir dir;
    const std::string sourcePath = dir.file("source");
    const std::string destinationPath = dir.file("destination");
    uint8_t passError = 0;  // the failure code of the last pass run
};

TEST_F(DecompressTest, CopiesOrDecodesEachKindOfSource)
{
    struct Row {
        const char* name;
        Bytes source;
        Bytes expected;
    };
    // One byte 00, packed: tokens 01 10 00 10 11, payload 1.
    const Bytes packed00 =
        hexBytes("51 5A 46 01 00 00 00 63 00 00 00") + packBits("01 10 00 10 11 1");
    const Bytes packedFour = packed(hexBytes("1B 1B 41 41 41 41 41 41 41 41 1B"));
    const Bytes packedLong = packed(testing::randomBytes(3000, 5) + Bytes(600, 0x1B));
    const Row rows[] = {
        {"empty", {}, {}},
        {"plain", hexBytes("00 01 02 03 04 05 06 07 08 09 0A 0B 0C"),
         hexBytes("00 01 02 03 04 05 06 07 08 09 0A 0B 0C")},
        {"ten bytes beginning with the signature", hexBytes("51 5A 46 0A 00 00 00 FF 00 00"),
         hexBytes("51 5A 46 0A 00 00 00 FF 00 00")},
        {"eleven bytes not quite the signature", hexBytes("51 5A 47 01 00 00 00 63 00 00 00"),
         hexBytes("51 5A 47 01 00 00 00 63 00 00 00")},
        {"packed one byte", packed00, hexBytes("00")},
        {"packed runs of escapes", packedFour, hexBytes("1B 1B 41 41 41 41 41 41 41 41 1B")},
        {"two packed members", packed00 + packedFour,
         hexBytes("00 1B 1B 41 41 41 41 41 41 41 41 1B")},
        {"packed member, then a longer one", packedFour + packedLong,
         hexBytes("1B 1B 41 41 41 41 41 41 41 41 1B") + testing::randomBytes(3000, 5) +
             Bytes(600, 0x1B)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nextRow();
        EXPECT_EQ(testing::toHex(run(row.source)), testing::toHex(row.expected));
        EXPECT_EQ(passError, 0);
    }
}

TEST_F(DecompressTest, EmptySourceGivesEmptyDestination)
{
    const Bytes out = run({});
    EXPECT_EQ(passError, 0);
    EXPECT_TRUE(testing::fileExists(destinationPath));
    EXPECT_TRUE(out.empty());
}

TEST_F(DecompressTest, MissingSourceCreatesNoDestination)
{
    struct Row {
        const char* name;
        bool destinationExists;
    };
    const Row rows[] = {{"no destination", false}, {"existing destination", true}};
    const Bytes previous = hexBytes("6B 65 65 70");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nextRow();
        std::remove(destinationPath.c_str());
        if (row.destinationExists)
            testing::writeFile(destinationPath, previous);
        passError = decompressFile(dir.file("absent"), destinationPath, false);
        EXPECT_EQ(passError, ERR_OPEN);
        EXPECT_EQ(testing::fileExists(destinationPath), row.destinationExists);
        if (row.destinationExists) {
            EXPECT_EQ(testing::readFile(destinationPath), previous);
        }
        EXPECT_EQ(testing::listDir(dir.path()), row.destinationExists
                                                    ? std::vector<std::string>{"destination"}
                                                    : std::vector<std::string>{});
    }
}

TEST_F(DecompressTest, ExistingDestinationIsReplaced)
{
    testing::writeFile(destinationPath, Bytes(5000, 0x55));
    const Bytes source = hexBytes("01 02 03");
    EXPECT_EQ(run(source), source);
    EXPECT_EQ(passError, 0);
    EXPECT_EQ(testing::listDir(dir.path()), (std::vector<std::string>{"destination", "source"}));
}

TEST_F(DecompressTest, ProgressOfAPlainCopy)
{
    struct Row {
        std::size_t size;
        std::vector<std::string> pushes;
    };
    const Row rows[] = {
        {1023, {}},
        {1024, {"   1024 ->    1024"}},
        {2049, {"   1024 ->    1024", "   2048 ->    2048"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        nextRow();
        platform::ConsoleRecord record;
        platform::startRecording(record);
        run(noRuns(row.size), true);
        platform::stopRecording();
        EXPECT_EQ(passError, 0);
        EXPECT_EQ(record.pushes, row.pushes);
        EXPECT_EQ(record.lines, std::vector<std::string>{"Starting decompression..."});
    }
}

// 1023 literals, then ten 'z': the run-length stream's 1024th item is the
// escape 1B 09 7A. The left count reaches 1024 with the run's first byte and
// stands there while the other nine are handed out, each one shown.
TEST_F(DecompressTest, LeftCountStandsStillWhileARunIsHandedOut)
{
    const Bytes source = noRuns(1023) + Bytes(10, 'z');
    const Bytes member = packed(source);
    platform::ConsoleRecord record;
    platform::startRecording(record);
    const Bytes out = run(member, true);
    platform::stopRecording();
    EXPECT_EQ(passError, 0);
    EXPECT_EQ(out, source);
    std::vector<std::string> pushes;
    for (int right = 1024; right <= 1033; ++right)
        pushes.push_back(counters(1024, right));
    EXPECT_EQ(record.pushes, pushes);
}

// The left count starts again with each member; the right one runs on.
TEST_F(DecompressTest, LeftCountStartsAgainWithEachMember)
{
    const Bytes member = packed(noRuns(1024));
    platform::ConsoleRecord record;
    platform::startRecording(record);
    const Bytes out = run(member + member, true);
    platform::stopRecording();
    EXPECT_EQ(passError, 0);
    EXPECT_EQ(out, noRuns(1024) + noRuns(1024));
    EXPECT_EQ(record.pushes,
              (std::vector<std::string>{counters(1024, 1024), counters(1024, 2048)}));
}

// A packed member of n bytes 01, each coded in one bit: the tree gives 00
// the code 1 and 01 the code 0, and the payload is n zero bits.
Bytes zeroBitMember(int32_t n)
{
    const auto le32 = [](int64_t v) {
        return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                     static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    };
    const int64_t bits = 88 + 10 + int64_t{n};  // header, tokens 01 10 00 10 11, payload
    // Byte 11 holds tokens 1, 2, 0, 2; byte 12 token 3 and the first 6 payload bits.
    return hexBytes("51 5A 46") + le32(n) + le32(bits) + hexBytes("62 C0") +
           Bytes(static_cast<std::size_t>((bits + 7) / 8 - 13), 0);
}

// A member whose count passes seven digits, then a short one: the first
// update of the second member is shorter than the last of the first, and
// what it leaves of that one is blanked, on every thread count.
TEST_F(DecompressTest, ShorterUpdateBlanksTheRestOfTheLongerOne)
{
    const int32_t big = 10'240'000;
    const Bytes source = zeroBitMember(big) + zeroBitMember(1024);
    const auto total = static_cast<std::size_t>(big) + 1024;
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        nextRow();
        testing::writeFile(sourcePath, source);
        platform::ConsoleRecord record;
        platform::startRecording(record);
        passError = decompressFile(sourcePath, destinationPath, true, threads);
        platform::stopRecording();
        ASSERT_EQ(passError, 0);
        EXPECT_EQ(testing::readFile(destinationPath), Bytes(total, 0x01));
        ASSERT_GE(record.pushes.size(), 2u);
        EXPECT_EQ(record.pushes.back(), counters(1024, big + 1024));
        EXPECT_EQ(record.pushes[record.pushes.size() - 2], counters(big, big));
        // Every update reads as two counters and nothing after them.
        for (const std::string& push : record.pushes) {
            const std::size_t arrow = push.find(" -> ");
            ASSERT_NE(arrow, std::string::npos) << push;
            const int64_t left = std::stoll(push.substr(0, arrow));
            const int64_t right = std::stoll(push.substr(arrow + 4));
            EXPECT_EQ(push, counters(left, right));
            EXPECT_LE(right, static_cast<int64_t>(total)) << push;
        }
    }
}

// What a copy byte by byte through readByte delivers and shows: both
// counters after each byte that leaves the member's count at a multiple of
// 1024 (while a run is handed out at such a count, after each of its bytes).
struct Copy {
    Bytes bytes;
    std::vector<std::string> pushes;
};

Copy copyByteByByte(const std::string& path)
{
    Copy c;
    RunContext run;
    PackedFile f(run);
    assignPacked(f, path);
    openRead(f);
    while (!atFileEnd(f)) {
        while (!atMemberEnd(f)) {
            uint8_t b = 0;
            readByte(f, b);
            c.bytes.push_back(b);
            if ((f.byteCount & 1023) == 0)
                c.pushes.push_back(counters(f.byteCount, static_cast<int64_t>(c.bytes.size())));
        }
        if (!atFileEnd(f))
            nextMember(f);
    }
    EXPECT_EQ(run.error, ERR_NONE);
    closePacked(f);
    return c;
}

// The batched copy must deliver the bytes and the screen of the single-byte
// copy: plain files, packed members with runs at the progress points, and
// members one after another.
TEST_F(DecompressTest, BatchedCopyShowsWhatTheSingleByteCopyShows)
{
    Bytes runs;
    const Bytes noise = testing::randomBytes(4000, 11);
    for (std::size_t i = 0; runs.size() < 40000; i += 2)
        runs = runs + Bytes(noise[i + 1] % 5 == 0 ? 4u + noise[i + 1] : 1u,
                            noise[i] < 30 ? uint8_t{0x1B} : noise[i]);
    const Bytes packedRuns = packed(runs);
    const Bytes packedText = packed(noRuns(20000));
    struct Row {
        const char* name;
        Bytes source;
    };
    const Row rows[] = {
        {"plain, 40000 bytes", testing::randomBytes(40000, 2)},
        {"packed runs", packedRuns},
        {"packed, then packed, then plain", packedText + packedRuns + noRuns(3000)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const bool verbose : {false, true}) {
            SCOPED_TRACE(verbose ? "verbose" : "quiet");
            nextRow();
            testing::writeFile(sourcePath, row.source);
            const Copy slow = copyByteByByte(sourcePath);
            platform::ConsoleRecord fastScreen;
            platform::startRecording(fastScreen);
            const Bytes fast = run(row.source, verbose);
            platform::stopRecording();
            ASSERT_EQ(passError, 0);
            ASSERT_EQ(fast, slow.bytes);
            EXPECT_EQ(fastScreen.pushes, verbose ? slow.pushes : std::vector<std::string>{});
            EXPECT_EQ(fastScreen.lines, verbose
                                            ? std::vector<std::string>{"Starting decompression..."}
                                            : std::vector<std::string>{});
            if (verbose) {
                EXPECT_FALSE(fastScreen.pushes.empty());
            }
        }
    }
    EXPECT_EQ(run(packedRuns), runs);
}

TEST_F(DecompressTest, QuietPassWritesNothing)
{
    const Bytes member = packed(noRuns(3000));
    platform::ConsoleRecord record;
    platform::startRecording(record);
    EXPECT_EQ(run(member + noRuns(2000), false), noRuns(3000) + noRuns(2000));
    platform::stopRecording();
    EXPECT_EQ(passError, 0);
    EXPECT_TRUE(record.lines.empty());
    EXPECT_TRUE(record.pushes.empty());
}

}  // namespace
}  // namespace qzf
