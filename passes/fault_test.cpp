// passes/fault_test.cpp
// The record and the two passes over a platform file that fails as real
// files do: a full disk, a size limit, an I/O error, a closed pipe, reads
// that deliver a few bytes at a time, a source that shrinks while read.
// Every failure gives its exact code, leaves an old destination as it was
// and no intermediate file; short reads change nothing. Unpacking is run on
// one thread and on three, over one member and over several.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "packedfile/packed_file.h"
#include "passes/passes.h"
#include "platform/files.h"
#include "platform/system.h"
#include "tests/support/test_support.h"

namespace qzf {
namespace {

using testing::Bytes;
using testing::SavedVariable;

const Bytes OLD = {'o', 'l', 'd'};

class FaultTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ::mkdir(tempDir.c_str(), 0700);
        ::setenv("TEMP", tempDir.c_str(), 1);
        ::unsetenv("TMP");
        // Varied data: runs, escapes and noise, over many blocks and chunks.
        data = testing::randomBytes(150'000, 3);
        for (std::size_t i = 0; i < data.size(); i += 997)
            std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(i), 40,
                        uint8_t(i % 3 == 0 ? 0x1B : i));
        testing::writeFile(plainPath, data);
        EXPECT_EQ(compressFile(plainPath, packedPath, false), ERR_NONE);
        // Three members, decoded at once on several threads.
        const Bytes packed = testing::readFile(packedPath);
        Bytes members;
        for (int i = 0; i < 3; ++i)
            members.insert(members.end(), packed.begin(), packed.end());
        testing::writeFile(membersPath, members);
    }
    void TearDown() override
    {
        platform::injectFaults(nullptr);
        EXPECT_EQ(testing::listDir(tempDir), std::vector<std::string>{})
            << "a scratch file was left";
    }

    // Runs one pass from source into "out" under plan (unpacking on threads);
    // gives its failure code.
    int runPass(bool pack, const std::string& source, const platform::FaultPlan& plan,
                int threads = 1)
    {
        testing::writeFile(outPath, OLD);
        platform::injectFaults(&plan);
        const uint8_t code = pack ? compressFile(source, outPath, false)
                                  : decompressFile(source, outPath, false, threads);
        platform::injectFaults(nullptr);
        return code;
    }

    SavedVariable savedTemp{"TEMP"};
    SavedVariable savedTmp{"TMP"};
    testing::ScratchDir dir;
    const std::string tempDir = dir.file("temp");
    const std::string plainPath = dir.file("plain");
    const std::string packedPath = dir.file("packed");
    const std::string membersPath = dir.file("members");
    const std::string outPath = dir.file("out");
    Bytes data;
};

// The unpackings each case runs: source and thread count.
struct Unpacking {
    bool members;
    int threads;
};
const Unpacking UNPACKINGS[] = {{false, 1}, {false, 3}, {true, 1}, {true, 3}};

struct WriteFault {
    const char* file;  // the end of the host path the fault hits
    int64_t from;
    int err;
    int expected;
};

TEST_F(FaultTest, RefusedWritesGiveTheirCodeAndLeaveTheDestination)
{
    const std::vector<WriteFault> faults = {
        {"/out", 0, ENOSPC, ERR_SHORT_WRITE},      {"/out", 511, ENOSPC, ERR_SHORT_WRITE},
        {"/out", 512, EFBIG, ERR_SHORT_WRITE},     {"/out", 513, EDQUOT, ERR_SHORT_WRITE},
        {"/out", 65'536, ENOSPC, ERR_SHORT_WRITE}, {"/out", 100'000, EFBIG, ERR_SHORT_WRITE},
        {"/out", 0, EIO, ERR_SHORT_WRITE},         {"/out", 70'000, EIO, ERR_SHORT_WRITE},
        {"/out", 512, EPIPE, ERR_SHORT_WRITE},     {".$$$", 0, ENOSPC, ERR_SHORT_WRITE},
        {".$$$", 1000, EFBIG, ERR_SHORT_WRITE},    {".$$$", 4096, EIO, ERR_SHORT_WRITE},
    };
    for (const bool pack : {true, false}) {
        for (const WriteFault& w : faults) {
            if (!pack && std::string(w.file) == ".$$$")
                continue;  // unpacking makes no intermediate file
            for (const Unpacking u : UNPACKINGS) {
                if (pack && (u.members || u.threads != 1))
                    continue;
                SCOPED_TRACE(std::string(pack ? "pack " : "unpack ") + w.file + " at " +
                             std::to_string(w.from) + " errno " + std::to_string(w.err) +
                             (u.members ? " members" : "") + " threads " +
                             std::to_string(u.threads));
                const platform::FaultPlan plan =
                    platform::FaultPlan::failingWrites(w.file, w.from, w.err);
                const std::string source = pack ? plainPath : u.members ? membersPath : packedPath;
                EXPECT_EQ(runPass(pack, source, plan, u.threads), w.expected);
                EXPECT_EQ(testing::readFile(outPath), OLD);
                EXPECT_EQ(testing::listDir(dir.path()),
                          (std::vector<std::string>{"members", "out", "packed", "plain", "temp"}));
            }
        }
    }
}

TEST_F(FaultTest, ShortReadsChangeNothing)
{
    const Bytes packed = testing::readFile(packedPath);
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{511}, std::size_t{513}, std::size_t{4097}}) {
        SCOPED_TRACE(piece);
        platform::FaultPlan plan;
        plan.readPiece = piece;
        for (const int threads : {1, 3}) {
            EXPECT_EQ(runPass(false, packedPath, plan, threads), ERR_NONE);
            EXPECT_EQ(testing::readFile(outPath), data);
            EXPECT_EQ(runPass(false, membersPath, plan, threads), ERR_NONE);
            Bytes three;
            for (int i = 0; i < 3; ++i)
                three.insert(three.end(), data.begin(), data.end());
            EXPECT_EQ(testing::readFile(outPath), three);
        }
        EXPECT_EQ(runPass(false, plainPath, plan), ERR_NONE);
        EXPECT_EQ(testing::readFile(outPath), data);
        EXPECT_EQ(runPass(true, plainPath, plan), ERR_NONE);
        EXPECT_EQ(testing::readFile(outPath), packed);
    }
}

TEST_F(FaultTest, FailedReadsGive255)
{
    for (const bool pack : {true, false}) {
        for (const int64_t from : {int64_t{0}, int64_t{512}, int64_t{70'000}, int64_t{300'000}}) {
            for (const Unpacking u : UNPACKINGS) {
                if (pack && (u.members || u.threads != 1))
                    continue;
                SCOPED_TRACE(std::string(pack ? "pack" : "unpack") + " from " +
                             std::to_string(from) + (u.members ? " members" : "") + " threads " +
                             std::to_string(u.threads));
                if (from >= 300'000 && !u.members)
                    continue;  // only the members reach so far
                const platform::FaultPlan plan =
                    platform::FaultPlan::failingReads(pack        ? "/plain"
                                                      : u.members ? "/members"
                                                                  : "/packed",
                                                      from, EIO);
                const std::string source = pack ? plainPath : u.members ? membersPath : packedPath;
                EXPECT_EQ(runPass(pack, source, plan, u.threads), ERR_OTHER);
                EXPECT_EQ(testing::readFile(outPath), OLD);
            }
        }
    }
}

// A source cut short while it is read: the pass ends (it neither loops nor
// writes more than the source held) with 255, the destination as it was.
TEST_F(FaultTest, SourceThatShrinksWhileReadEndsWith255)
{
    const Bytes packed = testing::readFile(packedPath);
    for (const bool pack : {true, false}) {
        for (const bool plain : {true, false}) {
            if (pack && !plain)
                continue;  // a packed source is refused before it is read
            for (const int64_t after : {int64_t{600}, int64_t{70'000}}) {
                for (const int64_t to : {int64_t{0}, int64_t{100}, int64_t{65'600}}) {
                    for (const int threads : {1, 3}) {
                        if (to >= after || (pack && threads != 1))
                            continue;
                        SCOPED_TRACE(std::string(pack ? "pack " : "unpack ") +
                                     (plain ? "plain" : "packed") + " after " +
                                     std::to_string(after) + " to " + std::to_string(to) +
                                     " threads " + std::to_string(threads));
                        const std::string source = dir.file("shrinking");
                        testing::writeFile(source, plain ? data : packed);
                        platform::FaultPlan plan;
                        plan.pathEnd = "/shrinking";
                        plan.shrinkAfter = after;
                        plan.shrinkTo = to;
                        EXPECT_EQ(runPass(pack, source, plan, threads), ERR_OTHER);
                        EXPECT_EQ(testing::readFile(outPath), OLD);
                        std::remove(source.c_str());
                    }
                }
            }
        }
    }
}

// A member that stores more than is decoded at once goes through rounds of
// chunks on several threads, with its reading and writing on threads of
// their own: every failure gives one thread's code and leaves the
// destination as it was.
TEST_F(FaultTest, LargeMemberOnThreadsFailsAsOnOneThread)
{
    Bytes big = testing::randomBytes(std::size_t{15} << 20, 8);
    for (std::size_t i = 0; i < big.size(); i += 4099)  // runs and escapes among the noise
        std::fill_n(big.begin() + static_cast<std::ptrdiff_t>(i), 300,
                    uint8_t(i % 5 == 0 ? 0x1B : 0x20));
    const std::string bigPlain = dir.file("big-plain");
    const std::string bigPacked = dir.file("big");
    testing::writeFile(bigPlain, big);
    ASSERT_EQ(compressFile(bigPlain, bigPacked, false), ERR_NONE);
    std::remove(bigPlain.c_str());
    const Bytes packed = testing::readFile(bigPacked);
    const auto packedSize = static_cast<int64_t>(packed.size());
    const auto writes = [](int64_t from, int err) {
        return platform::FaultPlan::failingWrites("/out", from, err);
    };
    const auto reads = [](int64_t from) {
        return platform::FaultPlan::failingReads("/big", from, EIO);
    };
    platform::FaultPlan shrinks;
    shrinks.pathEnd = "/big";
    shrinks.shrinkAfter = 6'000'000;
    shrinks.shrinkTo = 4'000'000;
    platform::FaultPlan shortReads;
    shortReads.readPiece = 4097;
    struct Row {
        const char* name;
        platform::FaultPlan plan;
        int expected;
    };
    const std::vector<Row> rows = {
        {"full disk at the start", writes(0, ENOSPC), ERR_SHORT_WRITE},
        {"full disk in a middle round", writes(7'000'000, ENOSPC), ERR_SHORT_WRITE},
        {"I/O error in the last round", writes(15'500'000, EIO), ERR_SHORT_WRITE},
        {"failed read in the first window", reads(1'000'000), ERR_OTHER},
        {"failed read in a later window", reads(9'000'000), ERR_OTHER},
        {"failed read of the last bytes", reads(packedSize - 1000), ERR_OTHER},
        {"source that shrinks", shrinks, ERR_OTHER},
        {"short reads", shortReads, ERR_NONE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            testing::writeFile(bigPacked, packed);  // afresh: a plan may have cut it
            EXPECT_EQ(runPass(false, bigPacked, r.plan, threads), r.expected);
            if (r.expected == ERR_NONE) {
                EXPECT_TRUE(testing::readFile(outPath) == big);
            } else {
                EXPECT_EQ(testing::readFile(outPath), OLD);
            }
        }
    }
    std::remove(bigPacked.c_str());
}

}  // namespace
}  // namespace qzf
