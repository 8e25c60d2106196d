// codec/run_length.cpp
// Run-length encoding: stretches without runs and escapes are found a vector
// at a time and copied as they are; runs are counted by words.

#include "codec/run_length.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/format.h"

namespace qzf::codec {

namespace {

// Where the stretch of bytes that stand for themselves, starting at i, ends:
// at the first escape or the first start of four equal bytes (runs of two or
// three are written as they are). The end never splits a run, and the last
// three bytes are never taken, since their run may go on past n.
std::size_t literalEnd(const uint8_t* p, std::size_t i, std::size_t n)
{
    if (n < i + 3)
        return i;
    const std::size_t last = n - 3;  // first index that is not judged here
#if defined(__SSE2__)
    const __m128i escape = _mm_set1_epi8(static_cast<char>(RUN_ESCAPE));
    while (i + 16 <= last) {
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2));
        const __m128i b3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 3));
        const __m128i run4 = _mm_and_si128(
            _mm_and_si128(_mm_cmpeq_epi8(b0, b1), _mm_cmpeq_epi8(b1, b2)), _mm_cmpeq_epi8(b2, b3));
        const int mask = _mm_movemask_epi8(_mm_or_si128(run4, _mm_cmpeq_epi8(b0, escape)));
        if (mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i += 16;
    }
#endif
    for (; i < last; ++i) {
        if (p[i] == RUN_ESCAPE || (p[i] == p[i + 1] && p[i] == p[i + 2] && p[i] == p[i + 3]))
            return i;
    }
    // Nothing stops the stretch before the unjudged tail: end it where the
    // run that reaches into the tail begins.
    while (i > 0 && p[i - 1] == p[i])
        --i;
    return i;
}

// The end of the stretch of bytes equal to value that starts at i.
std::size_t runEnd(const uint8_t* p, std::size_t i, std::size_t n, uint8_t value)
{
    uint64_t pattern;
    std::memset(&pattern, value, sizeof pattern);
    while (i + 8 <= n) {
        uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        const uint64_t diff = word ^ pattern;
        if (diff != 0)
            return i + static_cast<std::size_t>(__builtin_ctzll(diff) / 8);
        i += 8;
    }
    while (i < n && p[i] == value)
        ++i;
    return i;
}

// Lanes are folded before a 32-bit lane could overflow.
constexpr uint64_t LANE_FOLD = uint64_t{1} << 31;

}  // namespace

// Writes the pending run's 256-copy triples, keeping the remainder pending:
// the triples come first whatever length the run reaches.
inline std::size_t writeTriples(uint8_t value, uint64_t& count, uint8_t* out, uint64_t counts[256])
{
    const uint64_t pieces = count >> 8;
    if (pieces == 0)
        return 0;
    for (uint64_t i = 0; i < pieces; ++i) {
        out[3 * i] = RUN_ESCAPE;
        out[3 * i + 1] = RUN_LONG;
        out[3 * i + 2] = value;
    }
    counts[RUN_ESCAPE] += pieces;
    counts[RUN_LONG] += pieces;
    counts[value] += pieces;
    count &= 0xFF;
    return static_cast<std::size_t>(3 * pieces);
}

std::size_t RunLengthEncoder::emitPending(uint8_t* out)
{
    std::size_t n = writeTriples(value_, count_, out, counts_);
    const auto rest = static_cast<uint8_t>(count_);
    count_ = 0;
    if (rest == 0)
        return n;
    if (value_ == RUN_ESCAPE) {
        // An escape never stands for itself: 1B 00, 1B 01, then 1B (r - 1) 1B.
        out[n++] = RUN_ESCAPE;
        out[n++] = static_cast<uint8_t>(rest - 1);
        counts_[RUN_ESCAPE] += 1;
        counts_[rest - 1] += 1;
        if (rest >= 3) {
            out[n++] = RUN_ESCAPE;
            counts_[RUN_ESCAPE] += 1;
        }
    } else if (rest <= 3) {  // up to three copies are cheaper as they are
        for (uint8_t i = 0; i < rest; ++i)
            out[n++] = value_;
        counts_[value_] += rest;
    } else {
        out[n++] = RUN_ESCAPE;
        out[n++] = static_cast<uint8_t>(rest - 1);
        out[n++] = value_;
        counts_[RUN_ESCAPE] += 1;
        counts_[rest - 1] += 1;
        counts_[value_] += 1;
    }
    return n;
}

std::size_t RunLengthEncoder::encode(const uint8_t* in, std::size_t n, uint8_t* out)
{
    const uint8_t* const p = in;
    const std::size_t k = n;
    uint8_t* const start = out;
    std::size_t i = 0;
    while (i < k) {
        if (p[i] == value_) {
            const std::size_t j = runEnd(p, i, k, value_);
            count_ += j - i;
            i = j;
            out += writeTriples(value_, count_, out, counts_);
            continue;
        }
        out += emitPending(out);
        const std::size_t m = std::max(literalEnd(p, i, k), i);
        const std::size_t literals = m - i;
        std::memcpy(out, p + i, literals);
        out += literals;
        {
            const uint8_t* q = p + i;
            std::size_t t = 0;
            for (; t + 4 <= literals; t += 4) {
                ++lanes_[0][q[t]];
                ++lanes_[1][q[t + 1]];
                ++lanes_[2][q[t + 2]];
                ++lanes_[3][q[t + 3]];
            }
            for (; t < literals; ++t)
                ++lanes_[0][q[t]];
        }
        laneBytes_ += literals;
        if (laneBytes_ >= LANE_FOLD) {
            for (int v = 0; v < 256; ++v) {
                counts_[v] += uint64_t{lanes_[0][v]} + lanes_[1][v] + lanes_[2][v] + lanes_[3][v];
                lanes_[0][v] = lanes_[1][v] = lanes_[2][v] = lanes_[3][v] = 0;
            }
            laneBytes_ = 0;
        }
        value_ = p[m];
        count_ = 1;
        i = m + 1;
    }
    const auto produced = static_cast<std::size_t>(out - start);
    written_ += produced;
    return produced;
}

std::size_t RunLengthEncoder::finish(uint8_t* out)
{
    const std::size_t n = emitPending(out);
    written_ += n;
    value_ = 0;
    return n;
}

void RunLengthEncoder::counts(uint64_t out[256]) const
{
    for (int v = 0; v < 256; ++v)
        out[v] = counts_[v] + lanes_[0][v] + lanes_[1][v] + lanes_[2][v] + lanes_[3][v];
}

std::size_t runStart(const uint8_t* in, std::size_t i)
{
    while (i > 0 && in[i - 1] == in[i])
        --i;
    return i;
}

}  // namespace qzf::codec
