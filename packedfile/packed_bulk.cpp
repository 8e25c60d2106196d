// packedfile/packed_bulk.cpp
// Bulk reading and writing: the same effect as the single-byte operations,
// done a buffer at a time. Plain data is copied out of the block buffer;
// packed members come through their decoder (packed_decode.cpp).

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

}  // namespace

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

}  // namespace qzf
