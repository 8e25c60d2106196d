// passes/threads_test.cpp
// Packing on several threads against packing on one: for every source, every
// limit and every failure, the same destination bytes, the same failure code
// and the same screen lines, whatever the number of threads; the progress
// line only shows values one thread shows, in the same order.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "codec/buffer.h"
#include "packedfile/packed_file.h"
#include "passes/passes.h"
#include "platform/console.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace qzf {
namespace {

using testing::Bytes;
using testing::PipeSource;
using testing::repeat;
using testing::operator+;  // NOLINT(misc-unused-using-decls): used as a + b
using testing::SavedVariable;

constexpr int THREAD_COUNTS[] = {2, 3, 8};

// What a packing left: the destination, its failure code and its screen.
struct Outcome {
    Bytes destination;
    int code = 0;
    std::vector<std::string> lines;
    std::vector<std::string> pushes;
};

// Words and spaces with a few long runs, as text has them.
Bytes textLike(std::size_t n)
{
    static const char* const words[] = {"the ", "packing ", "of ", "a ",      "file\n",
                                        "    ", "threads ", "in ", "order, ", "\x1B[1m "};
    Bytes out;
    uint32_t x = 7;
    while (out.size() < n) {
        x = x * 1103515245u + 12345u;
        const char* w = words[(x >> 16) % 10];
        out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    }
    out.resize(n);
    return out;
}

// Small integers in little-endian words with zero padding, as binary data has.
Bytes binaryLike(std::size_t n)
{
    Bytes out(n, 0);
    uint32_t x = 11;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        x = x * 1664525u + 1013904223u;
        out[i] = static_cast<uint8_t>(x >> 24);
        out[i + 1] = static_cast<uint8_t>((x >> 20) & 3);
        if ((x & 0xF000) == 0)
            out[i + 4] = 0x1B;
    }
    return out;
}

// Runs of 0x1B and of another byte across every multiple of 64 KiB (the
// smallest piece a thread takes) and around every 1024-byte step, over
// random bytes.
Bytes runsAcrossCuts(std::size_t n)
{
    Bytes out = testing::randomBytes(n, 9);
    for (std::size_t cut = 1024; cut < n; cut += 1024) {
        const std::size_t len = cut % (std::size_t{64} << 10) == 0 ? 700 : 3 + cut % 300;
        const std::size_t from = cut - std::min(cut, len / 2);
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(from),
                  out.begin() + static_cast<std::ptrdiff_t>(std::min(n, from + len)),
                  uint8_t((cut / 1024) % 2 == 0 ? 0x1B : 0x41));
    }
    return out;
}

class PackThreadsTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ::mkdir(tempDir.c_str(), 0700);
        ::setenv("TEMP", tempDir.c_str(), 1);
        ::unsetenv("TMP");
    }
    void TearDown() override
    {
        platform::injectFaults(nullptr);
        platform::stopRecording();
        platform::resetConsole();
    }

    // Packs data from "source" (a pipe fed with it when fromPipe) into "out", which
    // holds OLD before, on `threads` threads, verbose, with the screen
    // recorded and plan injected.
    Outcome pack(const Bytes& data, int threads, const codec::MemberLimits& limits,
                 const platform::FaultPlan* plan = nullptr, bool fromPipe = false)
    {
        testing::writeFile(outPath, OLD);
        if (!fromPipe)
            testing::writeFile(sourcePath, data);  // afresh: a plan may have cut it
        platform::resetConsole();
        platform::ConsoleRecord record;
        platform::startRecording(record);
        platform::injectFaults(plan);
        Outcome o;
        if (fromPipe) {
            const PipeSource pipe(data);
            o.code = compressFile(pipe.name(), outPath, true, nullptr, limits, threads);
        } else {
            o.code = compressFile(sourcePath, outPath, true, nullptr, limits, threads);
        }
        platform::injectFaults(nullptr);
        platform::stopRecording();
        o.destination = testing::readFile(outPath);
        o.lines = record.lines;
        o.pushes = record.pushes;
        EXPECT_EQ(testing::listDir(tempDir), std::vector<std::string>{})
            << "a scratch file was left";
        return o;
    }

    // Packs on 1 thread and on each of THREAD_COUNTS and compares; gives
    // the one-thread outcome.
    Outcome compareCounts(const Bytes& data, const codec::MemberLimits& limits,
                          const platform::FaultPlan* plan = nullptr, bool fromPipe = false)
    {
        Outcome one = pack(data, 1, limits, plan, fromPipe);
        for (const int threads : THREAD_COUNTS) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const Outcome many = pack(data, threads, limits, plan, fromPipe);
            EXPECT_EQ(many.code, one.code);
            EXPECT_TRUE(many.destination == one.destination) << "the packed bytes differ";
            EXPECT_EQ(many.lines, one.lines);
            // Each push of several threads is one that one thread made, in
            // the same order.
            std::size_t at = 0;
            for (const std::string& push : many.pushes) {
                while (at < one.pushes.size() && one.pushes[at] != push)
                    ++at;
                EXPECT_LT(at, one.pushes.size())
                    << "a progress line one thread never showed: " << push;
            }
            if (!one.pushes.empty()) {
                EXPECT_EQ(many.pushes.empty() ? "" : many.pushes.back(), one.pushes.back());
            }
        }
        return one;
    }

    const Bytes OLD = {'o', 'l', 'd'};
    SavedVariable savedTemp{"TEMP"};
    SavedVariable savedTmp{"TMP"};
    testing::ScratchDir dir;
    const std::string tempDir = dir.file("temp");
    const std::string sourcePath = dir.file("source");
    const std::string outPath = dir.file("out");
};

struct SourceCase {
    const char* name;
    Bytes data;
    codec::MemberLimits limits;
};

TEST_F(PackThreadsTest, SameBytesAndScreenForEveryThreadCount)
{
    const std::size_t big = (std::size_t{9} << 19) + 777;  // 4.5 MiB: several batches on 8
    const codec::MemberLimits whole;
    const std::vector<SourceCase> cases = {
        {"text-like", textLike(big), whole},
        {"binary-like", binaryLike(std::size_t{3} << 20), whole},
        {"random", testing::randomBytes(std::size_t{5} << 19, 4), whole},
        {"one byte", {0x41}, whole},
        {"one 1B", {0x1B}, whole},
        {"all 1B", repeat(0x1B, (std::size_t{3} << 20) + 5), whole},
        {"runs across every cut", runsAcrossCuts(big), whole},
        {"1024 bytes", testing::randomBytes(1024, 2), whole},
        {"several members by size",
         runsAcrossCuts(std::size_t{5} << 19),
         {700'001, MAX_TOTAL_BITS}},
        {"several members by bits", testing::randomBytes(300'000, 6), {1 << 20, 600'000}},
        {"halved down to single bytes", testing::hexBytes("41 42 43"), {1000, 100}},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome one = compareCounts(c.data, c.limits);
        EXPECT_EQ(one.code, ERR_NONE);
        EXPECT_TRUE(one.destination != OLD);
    }
}

TEST_F(PackThreadsTest, StreamSourceAsFromAFile)
{
    const Bytes data = runsAcrossCuts(std::size_t{5} << 19);
    for (const codec::MemberLimits limits :
         {codec::MemberLimits{}, codec::MemberLimits{1'000'000, MAX_TOTAL_BITS}}) {
        SCOPED_TRACE(limits.maxStretch);
        const Outcome one = compareCounts(data, limits, nullptr, true);
        EXPECT_EQ(one.code, ERR_NONE);
        EXPECT_TRUE(one.destination == pack(data, 1, limits).destination);
    }
}

TEST_F(PackThreadsTest, FailuresAsOnOneThread)
{
    const Bytes data = runsAcrossCuts(std::size_t{5} << 19);
    struct Row {
        const char* name;
        platform::FaultPlan plan;
        codec::MemberLimits limits;
        int expected;
    };
    const auto writes = platform::FaultPlan::failingWrites;
    const auto reads = [](int64_t from, const char* file = "/source") {
        return platform::FaultPlan::failingReads(file, from, EIO);
    };
    const auto shrinks = [](int64_t after, int64_t to) {
        platform::FaultPlan plan;
        plan.pathEnd = "/source";
        plan.shrinkAfter = after;
        plan.shrinkTo = to;
        return plan;
    };
    // One plan for every file: reads fail from one offset, writes from another.
    const auto readsAndWrites = [](int64_t readFrom, int64_t writeFrom) {
        platform::FaultPlan plan;
        plan.failReadsFrom = readFrom;
        plan.readErrno = EIO;
        plan.failWritesFrom = writeFrom;
        plan.writeErrno = ENOSPC;
        return plan;
    };
    platform::FaultPlan shortReads;
    shortReads.readPiece = 511;
    const codec::MemberLimits whole;
    const codec::MemberLimits members{900'000, MAX_TOTAL_BITS};
    const std::vector<Row> rows = {
        {"full disk at the destination's start", writes("/out", 0, ENOSPC), whole, ERR_SHORT_WRITE},
        {"full disk in the destination", writes("/out", 1'500'000, ENOSPC), whole, ERR_SHORT_WRITE},
        {"full disk in a later member", writes("/out", 1'500'000, ENOSPC), members,
         ERR_SHORT_WRITE},
        {"file too large in the intermediate file", writes(".$$$", 700'000, EFBIG), whole,
         ERR_SHORT_WRITE},
        {"full disk in a later member's intermediate file", writes(".$$$", 500'000, ENOSPC),
         members, ERR_SHORT_WRITE},
        {"I/O error on the destination", writes("/out", 70'000, EIO), whole, ERR_SHORT_WRITE},
        {"failed source read", reads(1'200'000), whole, ERR_OTHER},
        {"failed source read in a later member", reads(2'000'000), members, ERR_OTHER},
        {"failed read of the intermediate file", reads(700'000, ".$$$"), whole, ERR_OTHER},
        {"failed read of a later member's intermediate file", reads(300'000, ".$$$"), members,
         ERR_OTHER},
        {"source that shrinks", shrinks(1'100'000, 65'600), whole, ERR_OTHER},
        {"short reads", shortReads, whole, ERR_NONE},
        // In the second batch of eight threads, read while the first is coded
        // and written.
        {"failed source read in a later batch", reads(2'200'000), whole, ERR_OTHER},
        {"source that shrinks in a later batch", shrinks(2'300'000, 1'000), whole, ERR_OTHER},
        {"failed read of the intermediate file in a later batch", reads(2'150'000, ".$$$"), whole,
         ERR_OTHER},
        {"full disk in the intermediate file in a later batch", writes(".$$$", 2'100'000, ENOSPC),
         whole, ERR_SHORT_WRITE},
        {"full disk late in the destination", writes("/out", 2'000'000, ENOSPC), whole,
         ERR_SHORT_WRITE},
        {"a failed read after a full disk", readsAndWrites(1'500'000, 1'000'000), whole,
         ERR_SHORT_WRITE},
        {"a failed read in a later batch after a full disk", readsAndWrites(2'200'000, 700'000),
         whole, ERR_SHORT_WRITE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Outcome one = compareCounts(data, r.limits, &r.plan);
        EXPECT_EQ(one.code, r.expected);
        if (r.expected != ERR_NONE) {
            EXPECT_TRUE(one.destination == OLD);
        }
    }
}

}  // namespace
}  // namespace qzf
