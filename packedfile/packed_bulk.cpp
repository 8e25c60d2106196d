// packedfile/packed_bulk.cpp
// Bulk reading and writing: the same effect as the single-byte operations,
// done a buffer at a time. Plain data is copied out of the block buffer, or
// whole blocks straight from the platform file; packed members come through
// their decoder (packed_decode.cpp). Lending a reader to another thread.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "packedfile/packed_file.h"

namespace qzf {

namespace {

// Bytes a plain member still holds.
int64_t plainRemaining(const PackedFile& f)
{
    return f.originalSize - f.bitPos / 8;
}

std::size_t readPlainBytes(PackedFile& f, uint8_t* out, std::size_t max, bool stopAtProgress)
{
    std::size_t n = 0;
    while (n < max && !atMemberEnd(f)) {
        std::size_t k = std::min(plainBytesAvailable(f), max - n);
        k = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(k), plainRemaining(f)));
        if (stopAtProgress)
            k = std::min<std::size_t>(k, 1024 - static_cast<std::size_t>(f.byteCount & 1023));
        if (k == 0) {  // at a block edge or off a byte boundary
            uint8_t value = 0;
            readByte(f, value);
            out[n++] = value;
        } else {
            std::memcpy(out + n, f.buffer + f.bufferIndex, k);
            consumePlainBytes(f, k);
            n += k;
        }
        if (stopAtProgress && (f.byteCount & 1023) == 0)
            break;
    }
    return n;
}

// Reader in plain mode whose buffer is used up to its end (bufferIndex at
// BLOCK_SIZE, not yet refilled): reads the blocks that fit in room bytes
// straight into out, as many refills would one after another, then refills
// the buffer as the last of them would. Returns the bytes delivered.
std::size_t readBlocksDirect(PackedFile& f, uint8_t* out, std::size_t room)
{
    // The refills stop at the end of the file; the last one may ask for more
    // than the file holds, as a refill asks for a whole block.
    const int64_t left = platform::fileSize(f.handle) - platform::filePosition(f.handle);
    const auto fileBlocks =
        static_cast<std::size_t>((std::max<int64_t>(left, 0) + BLOCK_SIZE - 1) / BLOCK_SIZE);
    const std::size_t want = BLOCK_SIZE * std::min(room / BLOCK_SIZE, fileBlocks);
    if (want == 0) {
        refillBuffer(f);
        return 0;
    }
    const std::size_t got = platform::readBlock(f.handle, out, want);
    f.bitPos += 8 * static_cast<int64_t>(got);
    f.byteCount += static_cast<int64_t>(got);
    if (got == want) {
        refillBuffer(f);  // the next block, or nothing at the end of the file
        return got;
    }
    // The file ended in the last block: it was short (or empty), and is used up.
    const auto rest = static_cast<uint16_t>(got % BLOCK_SIZE);
    f.bufferFill = rest;
    f.bufferIndex = rest;
    syncPhysicalSize(f);
    return got;
}

}  // namespace

std::size_t readPlainBulk(PackedFile& f, uint8_t* out, std::size_t max)
{
    std::size_t n = 0;
    while (n < max && !atFileEnd(f)) {
        const std::size_t available = plainBytesAvailable(f);
        if (available == 0) {  // off a byte boundary, or packed
            readByte(f, out[n++]);
            continue;
        }
        const std::size_t k = std::min(available, max - n);
        std::memcpy(out + n, f.buffer + f.bufferIndex, k);
        n += k;
        if (k < available || f.bufferFill < BLOCK_SIZE || f.handle.stream ||
            max - n < static_cast<std::size_t>(BLOCK_SIZE)) {
            consumePlainBytes(f, k);
            continue;
        }
        // The buffer is used up and whole blocks fit after it.
        f.bufferIndex = BLOCK_SIZE;
        f.bitPos += 8 * static_cast<int64_t>(k);
        f.byteCount += static_cast<int64_t>(k);
        n += readBlocksDirect(f, out + n, max - n);
    }
    return n;
}

std::size_t readBytes(PackedFile& f, uint8_t* out, std::size_t max, bool stopAtProgress)
{
    if (f.mode != MODE_READ)
        return 0;
    if (!f.isPacked)
        return readPlainBytes(f, out, max, stopAtProgress);
    return readPackedBytes(f, out, max, stopAtProgress);
}

void writeBytesThroughBlocks(PackedFile& f, const uint8_t* p, std::size_t n)
{
    if (f.mode != MODE_WRITE || f.bitsLeft != 8) {
        for (std::size_t i = 0; i < n; ++i)
            writeByte(f, p[i]);
        return;
    }
    while (n > 0) {
        if (f.bufferIndex == 0 && n >= static_cast<std::size_t>(BLOCK_SIZE)) {
            const std::size_t k = n - n % BLOCK_SIZE;
            std::size_t written = 0;
            platform::writeBlock(f.handle, p, k, &written);
            checkWriterWrite(f, written, k);
            f.totalBits += 8 * static_cast<int64_t>(k);
            f.byteCount += static_cast<int64_t>(k);
            p += k;
            n -= k;
            continue;
        }
        const std::size_t k = std::min<std::size_t>(n, BLOCK_SIZE - f.bufferIndex);
        std::memcpy(f.buffer + f.bufferIndex, p, k);
        f.bufferIndex = static_cast<uint16_t>(f.bufferIndex + k);
        f.totalBits += 8 * static_cast<int64_t>(k);
        f.byteCount += static_cast<int64_t>(k);
        p += k;
        n -= k;
        if (f.bufferIndex == BLOCK_SIZE)
            writeFullBlock(f);
    }
}

void lendReader(PackedFile& f, RunContext& lent)
{
    lent.io.setBinding(f.run->io.binding());
    f.run = &lent;
    f.handle.status = &lent.io;
}

ReaderReports takeReports(RunContext& lent)
{
    ReaderReports r;
    r.status = lent.io.take();
    r.error = lent.error;
    lent.error = ERR_NONE;
    return r;
}

void deliverReports(RunContext& run, const ReaderReports& reports)
{
    if (reports.status != platform::STATUS_OK)
        run.io.set(reports.status);
    if (reports.error != ERR_NONE)
        run.error = reports.error;
}

void returnReader(PackedFile& f, RunContext& run)
{
    f.run = &run;
    f.handle.status = &run.io;
}

}  // namespace qzf
