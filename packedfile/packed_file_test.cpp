// packedfile/packed_file_test.cpp
// Tests that the bit writer and the plain-mode bit reader of PackedFile move
// fields most significant bit first through the 512-byte block buffer, write
// and refill whole blocks at the right moments, and count bytes as agreed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "packedfile/packed_file.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace qzf {
namespace {

using testing::Bytes;
using testing::operator+;  // NOLINT(misc-unused-using-decls): used as a + b
using testing::packBits;
using testing::ScratchDir;

// GoogleTest builds a new fixture for each test, so a test starts with a fresh run. The cases
// looped over inside one test share it, which is why those loops or blocks reset run.error.
class PackedFileTest : public ::testing::Test {
  protected:
    RunContext run;  // the failure state every record of a test reports to
};

// ---- Writer -----------------------------------------------------------------

struct Field {
    // Right-aligned: the n low bits are the field, so 5 with n = 3 stands for 101.
    uint8_t value;
    uint8_t n;
    bool asByte;  // through writeByte rather than writeBits
};

Field bits(uint8_t value, uint8_t n)
{
    return {value, n, false};
}

// Every entry has asByte set, so the writer test expects each of them to raise byteCount by one,
// unlike an 8-bit field made by bits.
std::vector<Field> bytesOf(const Bytes& bytes)
{
    std::vector<Field> out;
    for (const uint8_t b : bytes)
        out.push_back({b, 8, true});
    return out;
}

// Takes a by value so that the joined list can grow in place. It stands beside the overload for
// Bytes brought in above, and the operand types choose between the two.
std::vector<Field> operator+(std::vector<Field> a, const std::vector<Field>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The constants down to WRITE_CASES are built from one another while the program starts. Within
// one source file that happens in order of definition, so BLOCK must stay above BLOCK_LESS_ONE,
// and both above the table.
const Bytes BLOCK = testing::randomBytes(512, 7);
const Bytes BLOCK_LESS_ONE(BLOCK.begin(), BLOCK.end() - 1);

struct WriteCase {
    const char* name;
    std::vector<Field> fields;
    // Either 0 or 512 in the table: a block goes out when its 512th byte is complete, and a
    // shorter rest waits in the buffer for the close.
    int64_t writtenBeforeClose;  // bytes handed to the file before the flush
    Bytes expected;              // the file after closePacked
    // A multiple of 8, since the fill rounds up: 511 bytes and 12 bits make 4088 + 12 = 4100 bits,
    // stored as 4104.
    int64_t totalBits;           // after closePacked, fill included
    // Not the file's size: it is the writeByte calls, plus one if the close had to fill an
    // unfinished byte. Two 8-bit fields' worth of writeBits ending on a byte boundary give 0,
    // while nine bits give 1.
    int64_t byteCount;           // after closePacked
};

// In the first case 101 101 101 is packed as 10110110 1 and filled with zeros to B6 80. In the
// case that spans the block's end, the four bits 1011 and the upper half of CC complete byte 512
// as BC; the lower half opens the next block and is filled to C0.
const WriteCase WRITE_CASES[] = {
    {"three 3-bit fives, then the fill",
     {bits(5, 3), bits(5, 3), bits(5, 3)},
     0,
     Bytes{0xB6, 0x80},
     16,
     1},
    {"fields spanning byte boundaries",
     {bits(1, 1), bits(0xC3, 8), bits(0x33, 7)},
     0,
     packBits("1 11000011 0110011"),
     16,
     0},
    {"2-bit tokens and single bits",
     {bits(1, 2), bits(2, 2), bits(1, 1), bits(3, 2), bits(0, 1), bits(0, 1)},
     0,
     packBits("01 10 1 11 0 0"),
     16,
     1},
    {"writeByte counts, the fill byte counts once", bytesOf({0x41, 0x42}) + std::vector{bits(1, 1)},
     0, Bytes{0x41, 0x42, 0x80}, 24, 3},
    {"nothing written gives an empty file", {}, 0, {}, 0, 0},
    {"512 bytes leave as one block with the 512th", bytesOf(BLOCK), 512, BLOCK, 4096, 512},
    {"the fill completes the 512th byte", bytesOf(BLOCK_LESS_ONE) + std::vector{bits(1, 1)}, 0,
     BLOCK_LESS_ONE + Bytes{0x80}, 4096, 512},
    {"a field spanning the end of the block",
     bytesOf(BLOCK_LESS_ONE) + std::vector{bits(0xB, 4), bits(0xCC, 8)}, 512,
     BLOCK_LESS_ONE + packBits("1011 11001100"), 4104, 512},
    {"513 bytes: one block, then one byte at the flush", bytesOf(BLOCK + Bytes{0x5A}), 512,
     BLOCK + Bytes{0x5A}, 4104, 513},
};

// Each case runs on its own file and record, and is checked twice: before the close for the blocks
// already written, after it for the whole file and both counters.
TEST_F(PackedFileTest, WriterPacksFieldsAndWritesWholeBlocks)
{
    for (const WriteCase& c : WRITE_CASES) {
        SCOPED_TRACE(c.name);
        run.error = ERR_NONE;
        ScratchDir dir;
        const std::string path = dir.file("out.bin");
        auto f = std::make_unique<PackedFile>(run);
        // The buffer is never cleared: stale bits must be shifted out.
        std::memset(f->buffer, 0xFF, sizeof f->buffer);
        assignPacked(*f, path);
        openWrite(*f);
        // An ASSERT ends the whole test rather than one case, as nothing checked after a failed
        // open would mean anything.
        ASSERT_EQ(run.error, ERR_NONE);
        int64_t byteCount = 0;
        for (const Field& field : c.fields) {
            if (field.asByte) {
                writeByte(*f, field.value);
                ++byteCount;
            } else {
                writeBits(*f, field.value, field.n);
            }
            // Compared after every field, so that a miscount shows at the field that caused it and
            // not just in the final total.
            ASSERT_EQ(f->byteCount, byteCount) << "writeBits must not count";
        }
        // Must come before closePacked, which writes the rest. With 511 bytes and one bit the
        // position is still 0 here, because only the fill completes the block.
        EXPECT_EQ(platform::filePosition(f->handle), c.writtenBeforeClose);
        closePacked(*f);
        ASSERT_EQ(run.error, ERR_NONE);
        EXPECT_EQ(f->handle.state, platform::FileState::Closed);
        EXPECT_EQ(testing::readFile(path), c.expected);
        EXPECT_EQ(f->totalBits, c.totalBits);
        EXPECT_EQ(f->byteCount, c.byteCount);
    }
}

// The close has two parts that a failure separates: the buffered bits are still written, but the
// handle is not closed. The caller therefore has to let the record go with abandonPacked.
TEST_F(PackedFileTest, CloseWithAFailureSetFlushesButLeavesTheFileOpen)
{
    ScratchDir dir;
    const std::string path = dir.file("out.bin");
    auto f = std::make_unique<PackedFile>(run);
    assignPacked(*f, path);
    openWrite(*f);
    ASSERT_EQ(run.error, ERR_NONE);
    for (int i = 0; i < 3; ++i)
        writeBits(*f, 5, 3);
    // Set after the fields are written, so that closePacked is the first call to meet the failure.
    run.error = ERR_SHORT_WRITE;  // a failure from elsewhere in the run
    closePacked(*f);
    EXPECT_EQ(run.error, ERR_SHORT_WRITE);
    EXPECT_EQ(f->handle.state, platform::FileState::Writing);
    EXPECT_EQ(platform::filePosition(f->handle), 2) << "the flush still writes B6 80";
    abandonPacked(*f);
    EXPECT_EQ(f->handle.state, platform::FileState::Closed);
    // Lists the folder instead of looking for out.bin, so a leftover under any other name would
    // fail the test too.
    EXPECT_EQ(testing::listDir(dir.path()), std::vector<std::string>{})
        << "an abandoned writer leaves no file behind";
    EXPECT_EQ(run.error, ERR_SHORT_WRITE);
}

TEST_F(PackedFileTest, OpenFailuresSetCode3AndLeaveTheRecordClosed)
{
    ScratchDir dir;
    {
        SCOPED_TRACE("openRead of a missing file");
        run.error = ERR_NONE;
        auto f = std::make_unique<PackedFile>(run);
        assignPacked(*f, dir.file("missing.bin"));
        openRead(*f);
        EXPECT_EQ(run.error, ERR_OPEN);
        EXPECT_EQ(f->handle.state, platform::FileState::Closed);
        // A successful openRead sets MODE_READ, so finding MODE_WRITE here shows that the failed
        // one left the mode as it was.
        EXPECT_EQ(f->mode, MODE_WRITE) << "no field changes";
        closePacked(*f);  // on a record that is not open: nothing happens
        EXPECT_EQ(run.error, ERR_OPEN);
    }
    {
        SCOPED_TRACE("openWrite in a missing folder");
        // The block before ends with ERR_OPEN set; without this reset the check after openWrite
        // would pass even if openWrite reported nothing.
        run.error = ERR_NONE;
        auto f = std::make_unique<PackedFile>(run);
        assignPacked(*f, dir.file("no-such-folder/out.bin"));
        openWrite(*f);
        EXPECT_EQ(run.error, ERR_OPEN);
        EXPECT_EQ(f->handle.state, platform::FileState::Closed);
        EXPECT_EQ(testing::listDir(dir.path()), std::vector<std::string>{});
    }
}

// ---- Statuses and failure codes ------------------------------------------------

TEST(FailureCodes, OneMappingOfStatusesForEveryStep)
{
    // System errors are expressed as 1000 plus errno, which keeps them apart from small statuses
    // such as the plain 5 in the rows.
    constexpr int noSpace = 1000 + ENOSPC;
    constexpr int tooBig = 1000 + EFBIG;
    constexpr int overQuota = 1000 + EDQUOT;
    constexpr int ioError = 1000 + EIO;
    struct Row {
        int status;
        IoStep step;
        // Fewer bytes were moved than asked for. This is a failure even when the status is
        // STATUS_OK.
        bool shortCount;
        // Does not make a failure by itself: with STATUS_OK the code stays ERR_NONE. It does turn
        // an I/O error in a transfer from ERR_OTHER into ERR_SHORT_WRITE.
        bool refused;
        uint8_t code;
    };
    // The same status can give different codes: ioError is ERR_OPEN when opening for reading,
    // ERR_OTHER in a plain transfer, and ERR_SHORT_WRITE once the transfer was short or refused.
    // STATUS_FILE_NOT_OPEN gives its own code even with both flags set.
    const Row rows[] = {
        {platform::STATUS_OK, IoStep::OpenRead, false, false, ERR_NONE},
        {platform::STATUS_OK, IoStep::Create, false, false, ERR_NONE},
        {platform::STATUS_OK, IoStep::Transfer, false, true, ERR_NONE},
        {platform::STATUS_OK, IoStep::Transfer, true, false, ERR_SHORT_WRITE},
        // Opening for reading: every failure is a failed open.
        {platform::STATUS_FILE_NOT_FOUND, IoStep::OpenRead, false, false, ERR_OPEN},
        {5, IoStep::OpenRead, false, false, ERR_OPEN},
        {ioError, IoStep::OpenRead, false, false, ERR_OPEN},
        // Creating: a missing file or folder only.
        {platform::STATUS_FILE_NOT_FOUND, IoStep::Create, false, false, ERR_OPEN},
        {5, IoStep::Create, false, false, ERR_OTHER},
        {noSpace, IoStep::Create, false, false, ERR_OTHER},
        // Writing and closing.
        {platform::STATUS_FILE_NOT_OPEN, IoStep::Transfer, true, true, ERR_NOT_OPEN},
        {noSpace, IoStep::Transfer, false, false, ERR_SHORT_WRITE},
        {tooBig, IoStep::Transfer, false, false, ERR_SHORT_WRITE},
        {overQuota, IoStep::Transfer, false, false, ERR_SHORT_WRITE},
        {ioError, IoStep::Transfer, false, false, ERR_OTHER},
        {ioError, IoStep::Transfer, false, true, ERR_SHORT_WRITE},
        {ioError, IoStep::Transfer, true, false, ERR_SHORT_WRITE},
        {platform::STATUS_FILE_NOT_FOUND, IoStep::Transfer, false, false, ERR_OTHER},
        {platform::STATUS_FILE_CHANGED, IoStep::Transfer, false, false, ERR_OTHER},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "status " << row.status << " step " << static_cast<int>(row.step)
                     << " short " << row.shortCount << " refused " << row.refused);
        EXPECT_EQ(failureCode(row.status, row.step, row.shortCount, row.refused), row.code);
        // A new context for each row, so that no code from an earlier row can hide a missing or
        // wrong one.
        RunContext run;
        run.io.set(row.status);
        EXPECT_EQ(takeStatus(run, row.step, row.shortCount, row.refused), row.code == ERR_NONE);
        EXPECT_EQ(run.error, row.code);
        EXPECT_EQ(run.io.take(), platform::STATUS_OK) << "the status is taken once";
    }
    // A code once set stays until a later failure replaces it.
    RunContext run;
    run.io.set(ioError);
    EXPECT_FALSE(checkClose(run));
    // The status was taken by the call before, so this one succeeds although run.error still holds
    // ERR_OTHER. The result speaks for the pending status, not for the stored code.
    EXPECT_TRUE(checkClose(run));
    EXPECT_EQ(run.error, ERR_OTHER);
}

// ---- Reader -----------------------------------------------------------------

struct BitReadCase {
    const char* name;
    Bytes bytes;
    // The widths may end short of the file's last bit; the second case reads 11 bits of 16.
    std::vector<uint8_t> widths;
    std::vector<uint8_t> expected;
};

// In the second case A5 F0 is 10100101 11110000: the first three bits 101 give 5, and the next
// eight, 00101 and 111, give 2F.
const BitReadCase BIT_READ_CASES[] = {
    {"single bits over A5, msb first", {0xA5}, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 0, 1, 0, 0, 1, 0, 1}},
    {"3 bits, then 8 bits spanning both bytes", {0xA5, 0xF0}, {3, 8}, {5, 0x2F}},
    // 1001 0110 0011 1100 taken as 10 01011 0 0011110 0
    {"mixed widths", {0x96, 0x3C}, {2, 5, 1, 7, 1}, {2, 0x0B, 0, 0x1E, 0}},
    {"whole bytes", {0x00, 0xFF, 0x80}, {8, 8, 8}, {0x00, 0xFF, 0x80}},
};

TEST_F(PackedFileTest, ReaderTakesFieldsMostSignificantBitFirst)
{
    for (const BitReadCase& c : BIT_READ_CASES) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string path = dir.file("in.bin");
        testing::writeFile(path, c.bytes);
        auto f = std::make_unique<PackedFile>(run);
        assignPacked(*f, path);
        openRead(*f);
        ASSERT_EQ(run.error, ERR_NONE);
        ASSERT_FALSE(f->isPacked);
        std::vector<uint8_t> got;
        int64_t bitPos = 0;
        for (const uint8_t n : c.widths) {
            // A value that no case expects, so a read that leaves v untouched, or keeps some of
            // its old bits, is noticed.
            uint8_t v = 0xEE;
            readBits(*f, v, n);
            got.push_back(v);
            bitPos += n;
            // The position moves by the field's width and is not rounded to bytes: after widths 3
            // and 8 it is 11.
            EXPECT_EQ(f->bitPos, bitPos);
        }
        EXPECT_EQ(got, c.expected);
        closePacked(*f);
        EXPECT_EQ(run.error, ERR_NONE);
    }
}

TEST_F(PackedFileTest, ReaderCarriesFieldsAcrossTheRefill)
{
    // 513 bytes, read off by four bits: every 8-bit field spans two bytes,
    // one of them the last byte of the first block and the only byte of the
    // second.
    Bytes data = testing::randomBytes(513, 3);
    data[0] = 0x00;  // not the signature
    ScratchDir dir;
    const std::string path = dir.file("in.bin");
    testing::writeFile(path, data);
    auto f = std::make_unique<PackedFile>(run);
    assignPacked(*f, path);
    openRead(*f);
    ASSERT_EQ(run.error, ERR_NONE);
    uint8_t v = 0;
    readBits(*f, v, 4);
    EXPECT_EQ(v, data[0] >> 4);
    // Makes 512 fields. The last, i = 511, takes its upper half from the first block and its lower
    // half from byte 512, which forces the refill in the middle of a field.
    for (std::size_t i = 0; i + 1 < data.size(); ++i) {
        readBits(*f, v, 8);
        // The shift is done in int, so the cast is needed to drop the upper half already read: 3A
        // followed by 5C gives 3A5, cut to A5.
        ASSERT_EQ(v, static_cast<uint8_t>((data[i] << 4) | (data[i + 1] >> 4))) << "field " << i;
    }
    EXPECT_EQ(f->bufferFill, 1);
    // 4 + 512 * 8 = 4100 of the 4104 bits are read. Half a byte is left, so the end must not be
    // reported although the buffer's last byte is already in use.
    EXPECT_FALSE(atFileEnd(*f));
    readBits(*f, v, 4);
    EXPECT_EQ(v, data[512] & 0x0F);
    EXPECT_TRUE(atFileEnd(*f));
    EXPECT_TRUE(atMemberEnd(*f));
    closePacked(*f);
    EXPECT_EQ(run.error, ERR_NONE);
}

struct PlainCase {
    std::size_t size;
    uint16_t fillAtOpen;
    uint16_t indexAtEnd;  // bufferIndex after the last byte
    uint16_t fillAtEnd;   // bufferFill after the last byte
};

// The sizes lie on and beside the block's edges. At 1024 bytes the second block replaces the
// first, so index and fill end at 512 again and not at 1024.
const PlainCase PLAIN_CASES[] = {
    {0, 0, 0, 0},          {1, 1, 1, 1},
    {511, 511, 511, 511},  {512, 512, 512, 512},  // no further block is read: bufferIndex stays 512
    {513, 512, 1, 1},                             // the second block delivers one byte
    {1024, 512, 512, 512},
};

TEST_F(PackedFileTest, PlainFilesAreDeliveredByteForByteToTheirEnd)
{
    for (const PlainCase& c : PLAIN_CASES) {
        SCOPED_TRACE(::testing::Message() << c.size << " bytes");
        run.error = ERR_NONE;
        Bytes data = testing::randomBytes(c.size, static_cast<uint32_t>(c.size) + 1);
        // The guard is for the case of size 0, where data[0] does not exist.
        if (!data.empty())
            data[0] = 'Q';  // a near miss of the signature is plain all the same
        ScratchDir dir;
        const std::string path = dir.file("in.bin");
        testing::writeFile(path, data);
        auto f = std::make_unique<PackedFile>(run);
        assignPacked(*f, path);
        openRead(*f);
        ASSERT_EQ(run.error, ERR_NONE);
        EXPECT_EQ(f->mode, MODE_READ);
        EXPECT_FALSE(f->isPacked);
        EXPECT_EQ(originalSize(*f), static_cast<int64_t>(c.size));
        EXPECT_EQ(f->totalBits, 8 * static_cast<int64_t>(c.size));
        EXPECT_EQ(f->physicalSize, static_cast<int64_t>(c.size));
        EXPECT_EQ(f->bitPos, 0);
        EXPECT_EQ(f->byteCount, 0);
        // Eight bits are left in the current byte from the start, and this holds for the empty
        // file too.
        EXPECT_EQ(f->bitsLeft, 8);
        EXPECT_EQ(f->bufferIndex, 0);
        EXPECT_EQ(f->bufferFill, c.fillAtOpen);
        Bytes got;
        while (!atFileEnd(*f)) {
            ASSERT_FALSE(atMemberEnd(*f)) << "both ends come together";
            // Stops the loop if the reader misses the end of the file; otherwise it could run on
            // without limit.
            ASSERT_LT(got.size(), c.size);
            // readByte counts one byte in plain mode.
            uint8_t v = 0;
            readByte(*f, v);
            got.push_back(v);
            ASSERT_EQ(f->byteCount, static_cast<int64_t>(got.size()));
        }
        EXPECT_TRUE(atMemberEnd(*f));
        EXPECT_EQ(got, data);
        EXPECT_EQ(f->bufferIndex, c.indexAtEnd);
        EXPECT_EQ(f->bufferFill, c.fillAtEnd);
        // Ties the handle to the record: when the last byte is delivered, the file has been read
        // exactly to its size.
        EXPECT_EQ(platform::filePosition(f->handle), static_cast<int64_t>(c.size));
        closePacked(*f);
        EXPECT_EQ(run.error, ERR_NONE);
        EXPECT_EQ(f->handle.state, platform::FileState::Closed);
    }
}

}  // namespace
}  // namespace qzf
