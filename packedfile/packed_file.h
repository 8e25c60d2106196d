// packedfile/packed_file.h
// The PackedFile record: a platform file joined to a 512-byte block buffer,
// moving bit fields most significant bit first, and the reader that decodes
// packed members transparently (through the codec's decoder). Format
// constants, failure codes and the failure state of a run live here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "codec/format.h"
#include "platform/files.h"

namespace qzf {

// ---- Format constants ------------------------------------------------------

inline constexpr uint8_t RUN_ESCAPE = codec::RUN_ESCAPE;  // introduces a run in the byte stream
inline constexpr uint8_t RUN_LONG = codec::RUN_LONG;      // count byte of a 256-copy piece
inline constexpr int BLOCK_SIZE = 512;                    // buffer and block size
inline constexpr int HEADER_SIZE = codec::HEADER_SIZE;    // signature, original size, bit count

// Largest source the format can describe: its bit count must fit 31 bits.
inline constexpr int64_t MAX_SOURCE_SIZE = codec::MAX_SOURCE_SIZE;
inline constexpr int64_t MAX_TOTAL_BITS = codec::MAX_TOTAL_BITS;

// ---- Failure codes ----------------------------------------------------------

// The codes of the failure list (codec/format.h) that runs set, by the
// names the file layer and the passes use.
inline constexpr uint8_t ERR_NONE = codec::failureCode(codec::Failure::None);
inline constexpr uint8_t ERR_EMPTY_SOURCE = codec::failureCode(codec::Failure::EmptySource);
inline constexpr uint8_t ERR_ALREADY_PACKED = codec::failureCode(codec::Failure::AlreadyPacked);
inline constexpr uint8_t ERR_OPEN = codec::failureCode(codec::Failure::Open);
inline constexpr uint8_t ERR_NOT_OPEN = codec::failureCode(codec::Failure::NotOpen);
inline constexpr uint8_t ERR_SHORT_WRITE = codec::failureCode(codec::Failure::ShortWrite);
inline constexpr uint8_t ERR_DAMAGED = codec::failureCode(codec::Failure::Damaged);
inline constexpr uint8_t ERR_TOO_LARGE = codec::failureCode(codec::Failure::TooLarge);
inline constexpr uint8_t ERR_OTHER = codec::failureCode(codec::Failure::Other);

// The failure state of one run (a pass, or one call of the library): every
// record of the run and every file it opens report to the same one.
struct RunContext {
    // The failure code: 0 at start, set by a failing operation and never
    // reset by one.
    uint8_t error = ERR_NONE;
    // The pending status of the run's file operations, until a check takes it.
    platform::IoStatus io;
};

// What the operation whose status is taken was doing.
enum class IoStep : uint8_t {
    OpenRead,  // opening an existing file for reading
    Create,    // creating a file for writing
    Transfer,  // a block write, or a close
};

// The failure code of a taken status, the one mapping of statuses to codes:
//   OpenRead: any failing status gives ERR_OPEN;
//   Create:   a missing file or folder (2) ERR_OPEN, any other ERR_OTHER;
//   Transfer: 103 ERR_NOT_OPEN; a count short of what was asked (shortCount,
//             even with no status), a full disk, or any failure on a writer
//             the OS refused bytes of (refused) ERR_SHORT_WRITE; any other
//             ERR_OTHER.
// ERR_NONE when nothing failed.
uint8_t failureCode(int status, IoStep step, bool shortCount = false, bool refused = false);

// Takes the run's pending status once; a failure sets run.error to its code
// (failureCode) and gives false.
bool takeStatus(RunContext& run, IoStep step, bool shortCount = false, bool refused = false);

// ---- Records ----------------------------------------------------------------

inline constexpr uint8_t MODE_WRITE = 0;
inline constexpr uint8_t MODE_READ = 1;

// A packed member's decoder and the bytes of the file it is given
// (packed_decode.cpp).
struct PackedInput;

// The file record. Sizes, positions and bit counts are 64-bit, so that files
// of any size can be copied; the packed header stores its fields in 32 bits.
struct PackedFile {
    explicit PackedFile(RunContext& context);
    ~PackedFile();
    PackedFile(const PackedFile&) = delete;
    PackedFile& operator=(const PackedFile&) = delete;

    RunContext* run;  // the run whose failure state the record's operations set
    platform::File
        handle;  // the file (reporting to run->io); all I/O of the record goes through it
    uint8_t mode = MODE_WRITE;  // MODE_READ or MODE_WRITE, while open
    bool isPacked = false;      // reader: the current member has a packed header
    bool plainOnly = false;     // reader: take every member as plain data
    bool damaged = false;       // reader: the current packed member proved damaged
    int64_t originalSize = 0;   // packed: stored size; plain: bytes from member start to end
    int64_t totalBits = 0;      // reader: bits of the member; writer: bits written so far
    int64_t bitPos = 0;         // reader: bits consumed since the member's first bit
    int64_t byteCount = 0;      // progress counter (see the operations)
    int64_t physicalSize = 0;   // reader: the file's size (a stream: UNKNOWN_SIZE until its end)
    int64_t memberStart = 0;    // reader: offset of the current member's first byte
    uint8_t bitsLeft = 8;       // unused bits of the current byte, 1..8
    // The block buffer, never cleared. A packed member's bytes after its
    // first block are read through its decoder's input instead, and the two
    // counters then describe nothing.
    uint8_t buffer[BLOCK_SIZE] = {};
    uint16_t bufferIndex = 0;             // index of the current byte, 0..512
    uint16_t bufferFill = 0;              // reader: bytes the last block read delivered
    int16_t runRemaining = 0;             // reader: copies of runByte still to deliver
    uint8_t runByte = 0;                  // reader: the value of the pending run
    std::unique_ptr<PackedInput> packed;  // reader: the decoding of a packed member
};

// ---- Operations ---------------------------------------------------------------

// Binds a name to the record's file; no I/O, no other field changes.
void assignPacked(PackedFile& f, std::string_view name);

// Opens the bound existing file for reading and loads its first member.
// Failure: ERR_OPEN, no field changes.
void openRead(PackedFile& f);

// As openRead, but every member is read as plain data (for files whose
// content is a raw byte stream that may happen to begin with the signature).
void openReadPlain(PackedFile& f);

// Creates the bound file (or replaces it on close) for writing. Failure:
// status 2 gives ERR_OPEN, any other ERR_OTHER; no field changes.
void openWrite(PackedFile& f);

// Takes the status of a close (or of anything else the run's files left
// pending) once, as a Transfer. Returns false after a failure.
bool checkClose(RunContext& run);

// takeStatus for a block write of the writer f, and for its close: a
// refusal of the OS to take bytes of f is a short write (ERR_SHORT_WRITE),
// whether the call's own count showed it or a later call found it.
bool checkWriterWrite(const PackedFile& f, std::size_t written, std::size_t asked);
bool checkWriterClose(const PackedFile& f);

// Writes the buffer as one full block and checks the status once: 103 gives
// ERR_NOT_OPEN, a short count ERR_SHORT_WRITE, any other status ERR_OTHER.
// bufferIndex becomes 0 either way. Returns false after a failure.
bool writeFullBlock(PackedFile& f);

// Appends the n low bits of value, most significant first. n is 1..8 and
// value < 2^n; value is not masked. A full buffer goes out as one block; a
// failed write sets the run's failure code and the writer carries on. No-op on a reader.
inline void writeBits(PackedFile& f, uint8_t value, uint8_t n)
{
    if (f.mode == MODE_READ)
        return;
    f.totalBits += n;
    uint8_t& current = f.buffer[f.bufferIndex];
    if (n <= f.bitsLeft) {  // the field fits into the current byte
        current = static_cast<uint8_t>((current << n) | value);
        f.bitsLeft = static_cast<uint8_t>(f.bitsLeft - n);
        if (f.bitsLeft == 0) {
            f.bitsLeft = 8;
            if (++f.bufferIndex == BLOCK_SIZE)
                writeFullBlock(f);
        }
        return;
    }
    // The field spans two bytes: its top bitsLeft bits complete this one.
    const uint8_t s = static_cast<uint8_t>(n - f.bitsLeft);
    current = static_cast<uint8_t>((current << f.bitsLeft) | (value >> s));
    if (++f.bufferIndex == BLOCK_SIZE && !writeFullBlock(f))
        return;                       // the field's low bits are lost with the block
    f.buffer[f.bufferIndex] = value;  // the high bits leave as later fields shift in
    f.bitsLeft = static_cast<uint8_t>(8 - s);
}

// writeBits(f, value, 8), then byteCount + 1.
inline void writeByte(PackedFile& f, uint8_t value)
{
    writeBits(f, value, 8);
    ++f.byteCount;
}

// Refills the buffer with the next block when the file has more; at the end
// nothing is read and bufferIndex stays at BLOCK_SIZE.
void refillBuffer(PackedFile& f);

// Reader: takes the file's size from the platform again once it is known (a
// stream at its end) or has changed (a file that shrank while read), moving
// the end of a plain member with it.
void syncPhysicalSize(PackedFile& f);

// Reader on a stream whose size is not known yet: reads ahead until the
// bytes before end are at hand or the end of the stream is met.
void learnEnd(PackedFile& f, int64_t end);

// The current byte of a reader, 0 once the data has run out.
inline uint8_t currentByte(const PackedFile& f)
{
    return f.bufferIndex < f.bufferFill ? f.buffer[f.bufferIndex] : 0;
}

inline void stepToNextByte(PackedFile& f)
{
    if (++f.bufferIndex == BLOCK_SIZE)
        refillBuffer(f);
}

// Takes the next n bits (1..8), most significant first; bitPos grows by n.
// Past the end of the data it delivers zero bits. No-op on a writer (but
// bitPos still grows).
inline void readBits(PackedFile& f, uint8_t& value, uint8_t n)
{
    f.bitPos += n;
    if (f.mode != MODE_READ)
        return;
    const uint8_t mask = static_cast<uint8_t>((1u << n) - 1u);
    if (n <= f.bitsLeft) {  // the field lies in the current byte
        f.bitsLeft = static_cast<uint8_t>(f.bitsLeft - n);
        value = static_cast<uint8_t>((currentByte(f) >> f.bitsLeft) & mask);
        if (f.bitsLeft == 0) {
            f.bitsLeft = 8;
            stepToNextByte(f);
        }
        return;
    }
    // The field spans two bytes: s bits come from the next one.
    const uint8_t s = static_cast<uint8_t>(n - f.bitsLeft);
    const uint8_t high = static_cast<uint8_t>(currentByte(f) << s);
    stepToNextByte(f);
    f.bitsLeft = static_cast<uint8_t>(8 - s);
    value = static_cast<uint8_t>((high | (currentByte(f) >> f.bitsLeft)) & mask);
}

// Packed mode: the next byte after run expansion; byteCount counts each
// literal and each escape group once. Damage ends the member with
// ERR_DAMAGED, delivering one byte no data gave (the escape, when the
// damage cut an escape group short, which then counts; else 0).
void readPackedByte(PackedFile& f, uint8_t& value);

// Plain mode: the next byte (byteCount + 1); packed mode: the next byte of the
// unpacked data, runs expanded.
inline void readByte(PackedFile& f, uint8_t& value)
{
    if (f.isPacked) {
        readPackedByte(f, value);
        return;
    }
    readBits(f, value, 8);
    ++f.byteCount;
}

// Offset in the file of the reader's current byte.
int64_t currentOffset(PackedFile& f);

// Reader: the current member is used up.
inline bool atMemberEnd(const PackedFile& f)
{
    if (f.isPacked)
        return f.damaged || (f.bitPos >= f.totalBits && f.runRemaining == 0);
    return f.bitPos + 1 > 8 * f.originalSize;
}

// Reader: the whole file is used up.
bool atFileEnd(PackedFile& f);

// Reader: moves to the member that follows the current one and loads it.
// Called only after atMemberEnd and while atFileEnd is false.
void nextMember(PackedFile& f);

// Reads the member's first block at the current position, chooses plain or
// packed mode and, for a packed member, reads the header and the tree.
void loadHeader(PackedFile& f);

// Nodes below the root of the current packed member's decode tree; 0 when
// the record holds none (a plain member, or a closed reader).
int decodeTreeNodes(const PackedFile& f);

// The originalSize field.
inline int64_t originalSize(const PackedFile& f)
{
    return f.originalSize;
}

// Writer: fills the last byte with zero bits, writes the buffered bytes as
// the last block and hands everything to the OS, checking the status once.
// Returns false after a failure.
bool flushWriter(PackedFile& f);

// Flushes a writer, closes the file, disposes a reader's decoder. With
// a failure code set (by the flush or earlier) it returns after the flush: the
// file stays open and the tree in place.
void closePacked(PackedFile& f);

// Lets go of a record after a failure: the file is closed without a flush, a
// writer's new content is dropped (its target stays as it was) and a
// decoder is disposed. The statuses of these calls are taken and dropped, so the
// failure code already set stands. Harmless on a closed record.
void abandonPacked(PackedFile& f);

// ---- Bulk operations ----------------------------------------------------------
// Each has exactly the effect of the single-byte operations it stands for:
// the same bytes, fields, counters, failure codes and end tests.

// Reader: as up to max calls of readByte while atMemberEnd is false. With
// stopAtProgress, stops right after a byte that leaves byteCount at a
// multiple of 1024. Returns the number of bytes delivered.
std::size_t readBytes(PackedFile& f, uint8_t* out, std::size_t max, bool stopAtProgress);

// readBytes on a packed member: the decoder's output, a batch at a time.
std::size_t readPackedBytes(PackedFile& f, uint8_t* out, std::size_t max, bool stopAtProgress);

// Reader: as up to max calls of readByte while atFileEnd is false, with the
// same reads of the platform file (so the same failures, at the same bytes).
// Returns the number of bytes delivered. In plain mode on a regular file the
// whole blocks after the buffer's go from the platform file straight to out,
// and the buffer then holds the block of the next byte, as readByte leaves
// it.
std::size_t readPlainBulk(PackedFile& f, uint8_t* out, std::size_t max);

// Writer: as n calls of writeByte; the general case of writeBytes. On a byte
// boundary, whole blocks from a block's start go to the platform file in one
// write, checked once, which leaves the failure code that writing and
// checking each with writeFullBlock leaves.
void writeBytesThroughBlocks(PackedFile& f, const uint8_t* p, std::size_t n);

// Writer: as n calls of writeByte. Bytes that fit in the current block
// without completing it are copied in place.
inline void writeBytes(PackedFile& f, const uint8_t* p, std::size_t n)
{
    if (f.mode == MODE_WRITE && f.bitsLeft == 8 &&
        f.bufferIndex + n < static_cast<std::size_t>(BLOCK_SIZE)) {
        std::memcpy(f.buffer + f.bufferIndex, p, n);
        f.bufferIndex = static_cast<uint16_t>(f.bufferIndex + n);
        f.totalBits += 8 * static_cast<int64_t>(n);
        f.byteCount += static_cast<int64_t>(n);
        return;
    }
    writeBytesThroughBlocks(f, p, n);
}

// Reader in plain mode, on a byte boundary: the bytes of the buffer that the
// next readByte calls would deliver without a refill (none at the end).
inline std::size_t plainBytesAvailable(const PackedFile& f)
{
    if (f.isPacked || f.bitsLeft != 8 || f.bufferIndex >= f.bufferFill)
        return 0;
    return static_cast<std::size_t>(f.bufferFill - f.bufferIndex);
}

// As k calls of readByte in plain mode; k <= plainBytesAvailable(f).
inline void consumePlainBytes(PackedFile& f, std::size_t k)
{
    f.bufferIndex = static_cast<uint16_t>(f.bufferIndex + k);
    f.bitPos += 8 * static_cast<int64_t>(k);
    f.byteCount += static_cast<int64_t>(k);
    if (f.bufferIndex == BLOCK_SIZE)
        refillBuffer(f);
}

// ---- A reader lent to another thread -------------------------------------------
// While lent, a reader reports to a context of its own instead of its run's,
// so that one thread may read through it while another uses the run's other
// records. What it reported reaches the run only when handed on, at the place
// of the run's order where its reads belong. Only plain reading
// (readPlainBulk on a plain member) may be done while lent: it never looks at
// the failure state it reports to.

// What a lent reader reported: its last pending status and the failure code
// it set (STATUS_OK and ERR_NONE: none).
struct ReaderReports {
    int status = platform::STATUS_OK;
    uint8_t error = ERR_NONE;
};

// Lends the reader to the context lent (which takes the run's way of binding
// names); the run sees nothing of what it reports until deliverReports.
void lendReader(PackedFile& f, RunContext& lent);

// Takes what was reported to lent since it was lent or since the last call;
// lent is clear afterwards.
ReaderReports takeReports(RunContext& lent);

// Hands reports to the run as if the reads that made them came now: a status
// becomes the run's pending status, a failure code the run's code.
void deliverReports(RunContext& run, const ReaderReports& reports);

// Gives a lent reader back to its run (its reports taken and delivered first).
void returnReader(PackedFile& f, RunContext& run);

}  // namespace qzf
