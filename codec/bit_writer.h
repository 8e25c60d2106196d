// codec/bit_writer.h
// The bit writer: fields and Huffman codes appended most significant bit
// first, from any bit offset, into the caller's memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/huffman_code.h"

namespace qzf::codec {

// Room encode() needs for n bytes whose codes are at most maxLength bits.
constexpr std::size_t encodeBound(std::size_t n, int maxLength)
{
    return (n * static_cast<std::size_t>(maxLength) + 7) / 8 + 16;
}

// Appends bits to a stream that starts at bit offset startBit (0..7) of its
// first byte. Whole bytes go to the caller's memory as they complete; the
// partial last byte stays in the writer until flush. The first byte's bits
// before startBit are written as 0, and flush fills the last byte with 0
// bits, so pieces written by independent writers, each started at the bit
// offset where the piece before it ends, join into the one stream by an OR
// of the two bytes where they meet.
class BitWriter {
  public:
    explicit BitWriter(unsigned startBit = 0) : acc_(0), pending_(startBit) {}

    // Appends the n low bits of value (n 0..32; value < 2^n, not masked).
    // Returns the bytes completed. REQUIRES: out has room for 8 bytes.
    std::size_t put(uint64_t value, unsigned n, uint8_t* out);

    // Appends the code of each of in[0..n). Returns the bytes completed.
    // REQUIRES: every byte of in has a code of at least one bit, and out has
    // room for the bytes the codes complete plus 8 (encodeBound(n,
    // code.maxLength) bytes are always enough).
    std::size_t encode(const HuffmanCode& code, const uint8_t* in, std::size_t n, uint8_t* out);

    // Writes the partial last byte, if any, completed with 0 bits: returns
    // 0 or 1. The writer then stands on a byte boundary.
    std::size_t flush(uint8_t* out);

    // Bits appended so far (startBit and the fill not counted).
    int64_t bits() const
    {
        return bits_;
    }

    // Bits of the partial byte not yet written out, 0..7.
    unsigned pending() const
    {
        return pending_;
    }

  private:
    uint64_t acc_;      // the pending bits, in the low positions
    unsigned pending_;  // how many, below 8 between calls
    int64_t bits_ = 0;  // bits appended
};

// The 11-byte header: the signature, then the original size and the bit
// count, each signed 32-bit little-endian.
void writeHeader(int32_t originalSize, int32_t totalBits, uint8_t out[11]);

// Appends the tree description of code as tokens of 2 bits. Returns the
// bytes completed. REQUIRES: out has room for descriptionBits(code) / 8 + 16
// bytes.
std::size_t writeDescription(const HuffmanCode& code, BitWriter& writer, uint8_t* out);

}  // namespace qzf::codec
