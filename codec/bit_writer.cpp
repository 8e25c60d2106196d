// codec/bit_writer.cpp
// The encoder's loop: up to four codes joined in a register, then one
// 64-bit store, most significant bit first.

#include "codec/bit_writer.h"

#include <cstring>

#include "codec/format.h"

namespace qzf::codec {

namespace {

inline void storeBigEndian64(uint8_t* p, uint64_t v)
{
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

// As many codes go into the accumulator between two stores as fit with the
// up to 7 bits left over from the last store.
constexpr int codesPerStore(int maxLength)
{
    return maxLength <= 14 ? 4 : maxLength <= 19 ? 3 : maxLength <= 28 ? 2 : 1;
}

// Encodes n bytes into out, which begins with the partial byte of pending
// bits held in the low positions of acc; returns the whole bytes written and
// leaves the bits left over in acc and pending.
template <int PER_STORE>
std::size_t encodeLoop(const uint8_t* p, std::size_t n, const uint64_t* code, uint8_t* out,
                       uint64_t& acc, unsigned& pending)
{
    uint8_t* const start = out;
    uint64_t a = acc;
    unsigned bits = pending;
    std::size_t i = 0;
    auto store = [&] {
        storeBigEndian64(out, a << (64 - bits));
        out += bits >> 3;
        bits &= 7;
    };
    if constexpr (PER_STORE == 2) {
        // Four codes per store whenever they fit, which for most data is
        // nearly always; else two and two.
        for (; i + 4 <= n; i += 4) {
            uint32_t four;  // one load for the four bytes
            std::memcpy(&four, p + i, sizeof four);
            const uint64_t c0 = code[four & 0xFF];
            const uint64_t c1 = code[(four >> 8) & 0xFF];
            const uint64_t c2 = code[(four >> 16) & 0xFF];
            const uint64_t c3 = code[four >> 24];
            const unsigned l0 = c0 & 0xFF;
            const unsigned l1 = c1 & 0xFF;
            const unsigned l2 = c2 & 0xFF;
            const unsigned l3 = c3 & 0xFF;
            const uint64_t front = ((c0 >> 8) << l1) | (c1 >> 8);
            const uint64_t back = ((c2 >> 8) << l3) | (c3 >> 8);
            const unsigned frontBits = l0 + l1;
            const unsigned backBits = l2 + l3;
            if (frontBits + backBits <= 56) {
                a = (a << (frontBits + backBits)) | (front << backBits) | back;
                bits += frontBits + backBits;
                store();
            } else {
                a = (a << frontBits) | front;
                bits += frontBits;
                store();
                a = (a << backBits) | back;
                bits += backBits;
                store();
            }
        }
    }
    for (; i + PER_STORE <= n; i += PER_STORE) {
        // The group's codes are joined first, apart from the accumulator, so
        // that the accumulator waits on one shift per group only.
        uint64_t group = 0;
        unsigned groupBits = 0;
        for (int j = 0; j < PER_STORE; ++j) {
            const uint64_t c = code[p[i + static_cast<std::size_t>(j)]];
            const unsigned l = c & 0xFF;
            group = (group << l) | (c >> 8);
            groupBits += l;
        }
        a = (a << groupBits) | group;
        bits += groupBits;
        store();
    }
    for (; i < n; ++i) {
        const uint64_t c = code[p[i]];
        const unsigned l = c & 0xFF;
        a = (a << l) | (c >> 8);
        bits += l;
        store();
    }
    acc = a;
    pending = bits;
    return static_cast<std::size_t>(out - start);
}

}  // namespace

std::size_t BitWriter::put(uint64_t value, unsigned n, uint8_t* out)
{
    if (n == 0)
        return 0;
    acc_ = (acc_ << n) | value;
    bits_ += n;
    const unsigned total = pending_ + n;  // at most 39
    storeBigEndian64(out, acc_ << (64 - total));
    pending_ = total & 7;
    return total >> 3;
}

std::size_t BitWriter::encode(const HuffmanCode& code, const uint8_t* in, std::size_t n,
                              uint8_t* out)
{
    const unsigned before = pending_;
    std::size_t whole = 0;
    switch (codesPerStore(code.maxLength)) {
    case 4:
        whole = encodeLoop<4>(in, n, code.entry, out, acc_, pending_);
        break;
    case 3:
        whole = encodeLoop<3>(in, n, code.entry, out, acc_, pending_);
        break;
    case 2:
        whole = encodeLoop<2>(in, n, code.entry, out, acc_, pending_);
        break;
    default:
        whole = encodeLoop<1>(in, n, code.entry, out, acc_, pending_);
        break;
    }
    bits_ += 8 * static_cast<int64_t>(whole) + pending_ - before;
    return whole;
}

std::size_t BitWriter::flush(uint8_t* out)
{
    if (pending_ == 0)
        return 0;
    out[0] = static_cast<uint8_t>(acc_ << (8 - pending_));
    pending_ = 0;
    acc_ = 0;
    return 1;
}

void writeHeader(int32_t originalSize, int32_t totalBits, uint8_t out[11])
{
    std::memcpy(out, MAGIC, sizeof MAGIC);
    const auto size = static_cast<uint32_t>(originalSize);
    const auto bits = static_cast<uint32_t>(totalBits);
    for (int i = 0; i < 4; ++i) {
        out[3 + i] = static_cast<uint8_t>(size >> (8 * i));
        out[7 + i] = static_cast<uint8_t>(bits >> (8 * i));
    }
}

std::size_t writeDescription(const HuffmanCode& code, BitWriter& writer, uint8_t* out)
{
    std::size_t n = 0;
    for (int s = 0; s <= code.maxSym; ++s) {
        // The code's steps from the root as tokens 0 and 1, then the leaf
        // token 2; up to 16 tokens per call.
        const unsigned length = code.length[s];
        const uint64_t bits = code.bits[s];
        unsigned l = 0;
        while (l < length) {
            const unsigned k = length - l < 16 ? length - l : 16;
            uint64_t tokens = 0;
            for (unsigned j = 0; j < k; ++j)
                tokens = (tokens << 2) | ((bits >> (length - 1 - (l + j))) & 1u);
            n += writer.put(tokens, 2 * k, out + n);
            l += k;
        }
        n += writer.put(2, 2, out + n);
    }
    if (code.maxSym != 255)
        n += writer.put(3, 2, out + n);
    return n;
}

}  // namespace qzf::codec
