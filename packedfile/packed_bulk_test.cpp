// packedfile/packed_bulk_test.cpp
// Tests that the bulk reads and writes of plain data do what the single-byte
// operations do: the same bytes, record fields, failure code and pending
// status, and the same reads and writes of the file, whatever the call sizes,
// with and without faults; and that a reader lent to another thread reports
// to its run only what is handed on.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packedfile/packed_file.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace qzf {
namespace {

using testing::Bytes;
using testing::ScratchDir;

int64_t sizeOnDisk(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// What a reading left behind.
struct ReadOutcome {
    Bytes bytes;
    int64_t byteCount = 0;
    int64_t bitPos = 0;
    int64_t offset = 0;
    uint16_t bufferIndex = 0;
    uint16_t bufferFill = 0;
    int64_t physicalSize = 0;
    int64_t originalSize = 0;
    uint8_t error = 0;
    int status = 0;
    int64_t sizeOnDisk = 0;  // a read past a shrinking point cuts the file
    bool operator==(const ReadOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ReadOutcome& o)
{
    return os << o.bytes.size() << " bytes, count " << o.byteCount << ", bitPos " << o.bitPos
              << ", offset " << o.offset << ", index " << o.bufferIndex << ", fill " << o.bufferFill
              << ", size " << o.physicalSize << "/" << o.originalSize << ", error " << int{o.error}
              << ", status " << o.status << ", on disk " << o.sizeOnDisk;
}

// Reads data from a file under plan: skip bytes with readByte, then the rest
// with readPlainBulk in calls of at most `max` (0: readByte to the end).
ReadOutcome readUnder(const Bytes& data, const platform::FaultPlan& plan, std::size_t skip,
                      std::size_t max)
{
    ScratchDir dir;
    const std::string path = dir.file("in.bin");
    testing::writeFile(path, data);
    RunContext run;
    auto f = std::make_unique<PackedFile>(run);
    platform::injectFaults(&plan);
    assignPacked(*f, path);
    openReadPlain(*f);
    ReadOutcome o;
    while (o.bytes.size() < skip && !atFileEnd(*f)) {
        uint8_t v = 0;
        readByte(*f, v);
        o.bytes.push_back(v);
    }
    while (!atFileEnd(*f)) {
        if (max == 0) {
            uint8_t v = 0;
            readByte(*f, v);
            o.bytes.push_back(v);
            continue;
        }
        Bytes chunk(max);
        const std::size_t n = readPlainBulk(*f, chunk.data(), max);
        EXPECT_TRUE(n == max || atFileEnd(*f)) << "a short call only at the end";
        o.bytes.insert(o.bytes.end(), chunk.begin(),
                       chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    platform::injectFaults(nullptr);
    o.byteCount = f->byteCount;
    o.bitPos = f->bitPos;
    o.offset = currentOffset(*f);
    o.bufferIndex = f->bufferIndex;
    o.bufferFill = f->bufferFill;
    o.physicalSize = f->physicalSize;
    o.originalSize = f->originalSize;
    o.error = run.error;
    o.status = run.io.take();
    o.sizeOnDisk = sizeOnDisk(path);
    abandonPacked(*f);
    return o;
}

TEST(PackedBulk, ReadsAsReadByteReads)
{
    struct Fault {
        const char* name;
        platform::FaultPlan plan;
    };
    std::vector<Fault> faults = {{"no fault", {}}};
    for (const int64_t from : {int64_t{0}, int64_t{100}, int64_t{512}, int64_t{65'536},
                               int64_t{70'000}, int64_t{149'999}}) {
        platform::FaultPlan p;
        p.failReadsFrom = from;
        p.readErrno = EIO;
        faults.push_back({"failed read", p});
    }
    for (const auto& [after, to] : std::vector<std::pair<int64_t, int64_t>>{
             {600, 0}, {70'000, 65'600}, {140'000, 1'000}, {149'999, 149'000}}) {
        platform::FaultPlan p;
        p.shrinkAfter = after;
        p.shrinkTo = to;
        faults.push_back({"shrinks", p});
    }
    for (const std::size_t piece : {std::size_t{7}, std::size_t{4097}}) {
        platform::FaultPlan p;
        p.readPiece = piece;
        faults.push_back({"short reads", p});
    }
    const std::size_t skips[] = {0, 3, 512};
    const std::size_t maxes[] = {1, 1000, 4096, 65'536, 300'000};
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{511}, std::size_t{512}, std::size_t{513},
          std::size_t{1536}, std::size_t{65'536}, std::size_t{65'537}, std::size_t{150'000}}) {
        const Bytes data = testing::randomBytes(size, static_cast<uint32_t>(size) + 5);
        for (std::size_t k = 0; k < faults.size(); ++k) {
            if (k > 0 && size != 150'000)
                continue;  // the faults are placed for the largest file
            const Fault& fault = faults[k];
            const ReadOutcome byByte = readUnder(data, fault.plan, 0, 0);
            for (const std::size_t skip : skips) {
                for (const std::size_t max : maxes) {
                    SCOPED_TRACE(::testing::Message()
                                 << size << " bytes, " << fault.name << " (from "
                                 << fault.plan.failReadsFrom << ", after " << fault.plan.shrinkAfter
                                 << ", piece " << fault.plan.readPiece << "), skip " << skip
                                 << ", calls of " << max);
                    EXPECT_EQ(readUnder(data, fault.plan, skip, max), byByte);
                }
            }
        }
    }
}

// A reader lent to its own context and read through on another thread
// leaves its run untouched; the reports taken afterwards, handed to the run,
// leave what reading it directly leaves; given back, it reports to the run
// again.
TEST(PackedBulk, ALentReaderReportsToTheRunOnlyWhenHandedOn)
{
    const Bytes data = testing::randomBytes(150'000, 4);
    platform::FaultPlan failing;
    failing.failReadsFrom = 70'000;
    failing.readErrno = EIO;
    platform::FaultPlan shrinking;
    shrinking.shrinkAfter = 70'000;
    shrinking.shrinkTo = 1'000;
    for (const platform::FaultPlan* plan : {&failing, &shrinking}) {
        SCOPED_TRACE(plan == &failing ? "failed read" : "shrinks");
        const ReadOutcome direct = readUnder(data, *plan, 0, 4096);
        ASSERT_EQ(direct.error, ERR_OTHER);
        ASSERT_NE(direct.status, platform::STATUS_OK);

        ScratchDir dir;
        const std::string path = dir.file("in.bin");
        testing::writeFile(path, data);
        RunContext run;
        auto f = std::make_unique<PackedFile>(run);
        platform::injectFaults(plan);
        assignPacked(*f, path);
        openReadPlain(*f);
        RunContext lent;
        lendReader(*f, lent);
        Bytes got;
        std::thread reader([&] {
            Bytes chunk(4096);
            while (!atFileEnd(*f)) {
                const std::size_t n = readPlainBulk(*f, chunk.data(), chunk.size());
                got.insert(got.end(), chunk.begin(),
                           chunk.begin() + static_cast<std::ptrdiff_t>(n));
            }
        });
        reader.join();
        platform::injectFaults(nullptr);
        EXPECT_EQ(got, direct.bytes);
        EXPECT_EQ(run.error, ERR_NONE) << "nothing reaches the run while lent";
        EXPECT_EQ(run.io.take(), platform::STATUS_OK);
        const ReaderReports reports = takeReports(lent);
        EXPECT_EQ(lent.error, ERR_NONE);
        EXPECT_EQ(takeReports(lent).status, platform::STATUS_OK) << "taken once";
        deliverReports(run, reports);
        EXPECT_EQ(run.error, direct.error);
        EXPECT_EQ(run.io.take(), direct.status);

        // A file that shrank while read is found changed by the close, which
        // reports to the run again.
        returnReader(*f, run);
        run.error = ERR_NONE;
        closePacked(*f);
        EXPECT_EQ(run.error, plan == &shrinking ? ERR_OTHER : ERR_NONE);
        EXPECT_EQ(takeReports(lent).status, platform::STATUS_OK);
        abandonPacked(*f);
    }
}

// What a writing left behind.
struct WriteOutcome {
    Bytes file;
    int64_t totalBits = 0;
    int64_t byteCount = 0;
    uint8_t error = 0;
    bool operator==(const WriteOutcome&) const = default;
};

// Writes the pieces through writeBytes (or, bytewise, through writeByte)
// into a file under plan, after `lead` bits, with `pending` left pending
// in the run first, as a failure of another file leaves it; then flushes,
// and lets the writer go.
WriteOutcome writeUnder(const std::vector<Bytes>& pieces, const platform::FaultPlan& plan,
                        uint8_t lead, int pending, bool bytewise)
{
    ScratchDir dir;
    const std::string path = dir.file("out.bin");
    RunContext run;
    auto f = std::make_unique<PackedFile>(run);
    assignPacked(*f, path);
    openWrite(*f);
    EXPECT_EQ(run.error, ERR_NONE);
    run.io.set(pending);
    platform::injectFaults(&plan);
    if (lead != 0)
        writeBits(*f, 1, lead);
    for (const Bytes& piece : pieces) {
        if (bytewise) {
            for (const uint8_t b : piece)
                writeByte(*f, b);
        } else {
            writeBytes(*f, piece.data(), piece.size());
        }
    }
    flushWriter(*f);
    platform::injectFaults(nullptr);
    WriteOutcome o;
    o.totalBits = f->totalBits;
    o.byteCount = f->byteCount;
    // What reached the file: the temporary file beside the destination.
    const std::vector<std::string> names = testing::listDir(dir.path());
    EXPECT_EQ(names.size(), 1u);
    if (!names.empty())
        o.file = testing::readFile(dir.file(names[0]));
    o.error = run.error;
    abandonPacked(*f);
    return o;
}

TEST(PackedBulk, WritesAsWriteByteWrites)
{
    const Bytes data = testing::randomBytes(300'000, 8);
    const auto cut = [&](const std::vector<std::size_t>& sizes) {
        std::vector<Bytes> pieces;
        std::size_t at = 0;
        for (const std::size_t n : sizes) {
            pieces.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                                data.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
        }
        pieces.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
        return pieces;
    };
    const std::vector<std::vector<Bytes>> cuts = {
        cut({}),
        cut({1, 511, 512, 1023, 70'000, 3, 100'000}),
        cut({65'536, 65'536, 100, 65'436, 4096}),
    };
    struct Fault {
        const char* name;
        int64_t from;
        int err;
    };
    const Fault faults[] = {{"none", -1, 0},
                            {"full at 0", 0, ENOSPC},
                            {"full at 511", 511, ENOSPC},
                            {"too large at 512", 512, EFBIG},
                            {"I/O error at 70000", 70'000, EIO},
                            {"full at 131072", 131'072, ENOSPC}};
    for (const uint8_t lead : {uint8_t{0}, uint8_t{3}}) {
        for (const int pending : {0, 1000 + EIO}) {
            for (const Fault& fault : faults) {
                platform::FaultPlan plan;
                plan.failWritesFrom = fault.from;
                plan.writeErrno = fault.err;
                const WriteOutcome byByte = writeUnder(cuts[0], plan, lead, pending, true);
                for (std::size_t c = 0; c < cuts.size(); ++c) {
                    SCOPED_TRACE(::testing::Message()
                                 << fault.name << ", lead " << int{lead} << " bits, pending "
                                 << pending << ", cut " << c);
                    const WriteOutcome bulk = writeUnder(cuts[c], plan, lead, pending, false);
                    EXPECT_EQ(bulk.error, byByte.error);
                    EXPECT_EQ(bulk.totalBits, byByte.totalBits);
                    EXPECT_EQ(bulk.byteCount, byByte.byteCount);
                    EXPECT_TRUE(bulk.file == byByte.file) << "the file differs";
                }
            }
        }
    }
}

}  // namespace
}  // namespace qzf
