// passes/run_length.cpp
// The run-length pass: the source's runs of equal bytes, written in the
// escape grammar to the intermediate file. Stretches without runs and
// escapes are found a vector at a time and copied as they are.

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "passes/passes.h"
#include "passes/progress.h"

namespace qzf {

namespace {

// Byte counts of what the pass writes, when the caller wants them.
class Tally {
  public:
    explicit Tally(int32_t* counts) : counts_(counts) {}

    void add(uint8_t value, int64_t times)
    {
        if (counts_ != nullptr)
            counts_[value] += static_cast<int32_t>(times);
    }

  private:
    int32_t* counts_;
};

// Counts of the stretches of bytes written as they are: four tables side by
// side, so that neighbouring equal bytes do not wait on each other's
// increments. Added into the tally's counts at the end.
class LiteralTally {
  public:
    void addBytes(const uint8_t* p, std::size_t n)
    {
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            ++lanes_[0][p[i]];
            ++lanes_[1][p[i + 1]];
            ++lanes_[2][p[i + 2]];
            ++lanes_[3][p[i + 3]];
        }
        for (; i < n; ++i)
            ++lanes_[0][p[i]];
    }

    void addTo(int32_t* counts) const
    {
        for (int v = 0; v < 256; ++v)
            counts[v] +=
                static_cast<int32_t>(lanes_[0][v] + lanes_[1][v] + lanes_[2][v] + lanes_[3][v]);
    }

  private:
    uint32_t lanes_[4][256] = {};
};

inline void emitRunCounted(PackedFile& destination, uint8_t value, int64_t count, Tally& tally)
{
    // The 256-copy pieces, a few dozen triples per write.
    const int64_t pieces = count >> 8;
    if (pieces > 0) {
        constexpr int64_t PER_WRITE = 64;
        uint8_t triples[3 * PER_WRITE];
        const int64_t first = std::min(pieces, PER_WRITE);
        for (int64_t i = 0; i < first; ++i) {
            triples[3 * i] = RUN_ESCAPE;
            triples[3 * i + 1] = RUN_LONG;
            triples[3 * i + 2] = value;
        }
        for (int64_t left = pieces; left > 0; left -= PER_WRITE)
            writeBytes(destination, triples,
                       static_cast<std::size_t>(3 * std::min(left, PER_WRITE)));
        tally.add(RUN_ESCAPE, pieces);
        tally.add(RUN_LONG, pieces);
        tally.add(value, pieces);
    }
    // The remainder r = count mod 256.
    const auto rest = static_cast<uint8_t>(count & 0xFF);
    uint8_t tail[3];
    std::size_t n = 0;
    if (value == RUN_ESCAPE) {
        // An escape never stands for itself: 1B 00, 1B 01, then 1B (r - 1) 1B.
        if (rest != 0) {
            tail[n++] = RUN_ESCAPE;
            tail[n++] = static_cast<uint8_t>(rest - 1);
            if (rest >= 3)
                tail[n++] = RUN_ESCAPE;
        }
    } else if (rest <= 3) {  // up to three copies are cheaper as they are
        for (uint8_t i = 0; i < rest; ++i)
            tail[n++] = value;
    } else {
        tail[n++] = RUN_ESCAPE;
        tail[n++] = static_cast<uint8_t>(rest - 1);
        tail[n++] = value;
    }
    writeBytes(destination, tail, n);
    for (std::size_t i = 0; i < n; ++i)
        tally.add(tail[i], 1);
}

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
        const auto* q = reinterpret_cast<const __m128i*>(p + i);
        const __m128i b0 = _mm_loadu_si128(q);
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

}  // namespace

void emitRun(PackedFile& destination, uint8_t value, int64_t count)
{
    Tally none(nullptr);
    emitRunCounted(destination, value, count, none);
}

void runLengthPass(std::string_view sourceName, std::string_view destinationName,
                   PackedFile& source, PackedFile& destination, bool verbose, int32_t* counts)
{
    if (verbose)
        platform::writeLine("Starting RLE compression...");
    assignPacked(source, sourceName);
    openRead(source);
    if (lastError != ERR_NONE)
        return;
    if (verbose)
        writeSizeLine(SIZE_BEFORE, originalSize(source));
    if (originalSize(source) == 0) {
        closePacked(source);
        lastError = ERR_EMPTY_SOURCE;
        return;
    }
    assignPacked(destination, destinationName);
    openWrite(destination);
    if (lastError != ERR_NONE) {
        closePacked(source);
        return;
    }

    // Updates nobody can see are left out; what is written stays the same.
    const bool progress = verbose && platform::progressShown();
    {
        Tally tally(counts);
        LiteralTally literals;
        uint8_t current = 0;
        readSymbol(source, current);
        int64_t count = 1;
        while (!atFileEnd(source)) {
            std::size_t k = useFastPaths ? plainBytesAvailable(source) : 0;
            if (k == 0) {  // one byte, as it comes
                uint8_t next = 0;
                readSymbol(source, next);
                if (next == current) {
                    ++count;
                } else {
                    emitRunCounted(destination, current, count, tally);
                    current = next;
                    count = 1;
                }
                if (progress && progressDue(source.byteCount))
                    showProgress(source.byteCount);
                continue;
            }
            // A stretch of the buffer, ending where the progress line is due.
            if (progress)
                k = std::min<std::size_t>(k,
                                          1024 - static_cast<std::size_t>(source.byteCount & 1023));
            const uint8_t* p = source.buffer + source.bufferIndex;
            std::size_t i = 0;
            while (i < k) {
                if (p[i] == current) {
                    const std::size_t j = runEnd(p, i, k, current);
                    count += static_cast<int64_t>(j - i);
                    i = j;
                    continue;
                }
                emitRunCounted(destination, current, count, tally);
                const std::size_t m = std::max(literalEnd(p, i, k), i);
                writeBytes(destination, p + i, m - i);
                if (counts != nullptr)
                    literals.addBytes(p + i, m - i);
                current = p[m];
                count = 1;
                i = m + 1;
            }
            consumePlainBytes(source, k);
            if (progress && progressDue(source.byteCount))
                showProgress(source.byteCount);
        }
        emitRunCounted(destination, current, count, tally);
        if (counts != nullptr)
            literals.addTo(counts);
    }
    closePacked(source);
    closePacked(destination);
    if (lastError != ERR_NONE)
        abandonPacked(destination);  // a failed writer is let go before the reopen

    // The size report reads the intermediate file back as the raw stream it is.
    assignPacked(destination, destinationName);
    openReadPlain(destination);
    if (verbose)
        writeSizeLine(SIZE_AFTERWARDS, originalSize(destination));
    closePacked(destination);
}

}  // namespace qzf
