// codec/parallel_pack.cpp
// Parallel packing: cuts where the byte value changes, one run-length
// encoder per piece, and each piece's codes written in place at its first
// bit, the bytes where two pieces meet joined afterwards by an OR.

#include "codec/parallel_pack.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "codec/bit_writer.h"

namespace qzf::codec {

namespace {

// The first j in [from, limit) with in[j] != in[from - 1]; limit if none.
// REQUIRES: from >= 1.
std::size_t nextChange(const uint8_t* in, std::size_t from, std::size_t limit)
{
    const uint8_t value = in[from - 1];
    uint64_t pattern;
    std::memset(&pattern, value, sizeof pattern);
    std::size_t i = from;
    while (i + 8 <= limit) {
        uint64_t word;
        std::memcpy(&word, in + i, sizeof word);
        const uint64_t diff = word ^ pattern;
        if (diff != 0)
            return i + static_cast<std::size_t>(__builtin_ctzll(diff) / 8);
        i += 8;
    }
    while (i < limit && in[i] == value)
        ++i;
    return i;
}

// Cuts src[0..n) into pieces of about `piece` bytes, each one after the
// first beginning where the byte value changes: cuts gets the pieces' starts
// and then n (one empty piece for n = 0). The cut of region k is the first
// change at or after k * piece within the region; a region without one adds
// no cut. False when memory is exhausted.
bool cutPieces(TaskPool& pool, const uint8_t* src, std::size_t n, std::size_t piece,
               NothrowArray<std::size_t>& cuts)
{
    const std::size_t regions = n == 0 ? 1 : (n - 1) / piece + 1;
    if (!cuts.resize(regions + 1))
        return false;
    cuts[0] = 0;
    pool.run(regions - 1, [&](std::size_t i) {
        const std::size_t from = (i + 1) * piece;
        cuts[i + 1] = nextChange(src, from, std::min(from + piece, n));
        return true;
    });
    std::size_t m = 1;
    for (std::size_t k = 1; k < regions; ++k) {
        if (cuts[k] < std::min((k + 1) * piece, n))  // the region has a change
            cuts[m++] = cuts[k];
    }
    cuts[m] = n;
    return cuts.resize(m + 1);
}

std::size_t pieceSizeFor(std::size_t wanted, std::size_t n, int threads)
{
    if (wanted != 0)
        return wanted;
    return std::max(MIN_PIECE_SIZE, n / static_cast<std::size_t>(threads));
}

// ---- Codes at a bit offset ---------------------------------------------------

// A byte a piece shares with a neighbour (or with the bits before the batch):
// the piece's own bits in it, the rest 0. index -1: none.
struct Edge {
    int64_t index = -1;
    uint8_t value = 0;
};
struct PieceEdges {
    Edge first;
    Edge last;
    void add(int64_t index, uint8_t value)
    {
        Edge& e = first.index < 0 ? first : last;
        e.index = index;
        e.value = value;
    }
};

// A piece of fewer bits than this is encoded in a scratch buffer whole.
constexpr int64_t SMALL_PIECE_BITS = 1024;
// The codes encoded in scratch at the front of a larger piece: at least 8
// bits, so that they complete its first byte.
constexpr std::size_t HEAD_CODES = 8;
// The codes at its back take at least this many bits, so that the stores of
// the bit writer in between (up to 8 bytes past its position) stay clear of
// the piece's last byte.
constexpr int64_t TAIL_BITS = 128;

// Places the bytes bytes[0..k), which are the bytes of the region from index
// first on, of a piece that holds bits [s, e) of the region: a byte wholly
// the piece's goes to the region, a byte it shares becomes an edge.
void place(const uint8_t* bytes, std::size_t k, int64_t first, int64_t s, int64_t e,
           uint8_t* region, PieceEdges& edges)
{
    for (std::size_t j = 0; j < k; ++j) {
        const int64_t index = first + static_cast<int64_t>(j);
        if (8 * index >= s && 8 * index + 8 <= e)
            region[index] = bytes[j];
        else
            edges.add(index, bytes[j]);
    }
}

// Encodes in[0..n), whose codes take bits [s, e) of the region, writing in
// place every byte wholly the piece's and nothing else; the one or two bytes
// it shares are returned in edges. The bytes written in place lie within the
// piece's own, so pieces run at once without touching each other's memory.
void encodePiece(const HuffmanCode& code, const uint8_t* in, std::size_t n, int64_t s, int64_t e,
                 uint8_t* region, PieceEdges& edges)
{
    const int64_t first = s >> 3;
    BitWriter writer(static_cast<unsigned>(s & 7));
    if (e - s < SMALL_PIECE_BITS) {
        uint8_t buffer[SMALL_PIECE_BITS / 8 + 32];
        std::size_t k = writer.encode(code, in, n, buffer);
        k += writer.flush(buffer + k);
        place(buffer, k, first, s, e, region, edges);
        return;
    }
    // The front in scratch (its first byte may be shared), the middle in
    // place, the back in scratch (its last byte may be shared).
    uint8_t head[HEAD_CODES * MAX_CODE_LENGTH / 8 + 32];
    const std::size_t k1 = writer.encode(code, in, HEAD_CODES, head);
    place(head, k1, first, s, e, region, edges);
    std::size_t t = 0;
    for (int64_t tailBits = 0; tailBits < TAIL_BITS;)
        tailBits += code.length[in[n - ++t]];
    const std::size_t k2 = writer.encode(code, in + HEAD_CODES, n - HEAD_CODES - t,
                                         region + first + static_cast<int64_t>(k1));
    uint8_t tail[(TAIL_BITS + MAX_CODE_LENGTH) / 8 + 32];
    std::size_t k3 = writer.encode(code, in + n - t, t, tail);
    k3 += writer.flush(tail + k3);
    place(tail, k3, first + static_cast<int64_t>(k1 + k2), s, e, region, edges);
}

// One piece of an encoding batch.
struct CodePiece {
    ByteSpan span;
    int64_t bits = 0;   // its codes' bits
    int64_t start = 0;  // its first bit in the region
    PieceEdges edges;
};

// Encodes the pieces (bits known) from position on into the region that
// begins at out.data() + out.size(), then joins the shared bytes.
bool encodePieces(TaskPool& pool, const HuffmanCode& code, NothrowArray<CodePiece>& pieces,
                  BitPosition& position, MallocBuffer& out)
{
    const int64_t s0 = position.bits & 7;
    int64_t end = s0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        pieces[k].start = end;
        pieces[k].edges = PieceEdges{};
        end += pieces[k].bits;
    }
    const int64_t completed = end >> 3;
    if (!out.reserveMore(static_cast<std::size_t>(completed) + 16))
        return false;
    uint8_t* const region = out.data() + out.size();
    pool.run(pieces.size(), [&](std::size_t k) {
        CodePiece& p = pieces[k];
        if (p.bits != 0)
            encodePiece(code, p.span.data, p.span.size, p.start, p.start + p.bits, region, p.edges);
        return true;
    });

    // The shared bytes: every piece with bits in one ORs them in.
    uint8_t partial = 0;
    int64_t index = -1;
    uint8_t value = 0;
    auto put = [&] {
        if (index < completed)
            region[index] = value;
        else
            partial = value;
    };
    auto take = [&](const Edge& edge) {
        if (edge.index < 0)
            return;
        if (edge.index == index) {
            value = static_cast<uint8_t>(value | edge.value);
            return;
        }
        if (index >= 0)
            put();
        index = edge.index;
        value = edge.value;
    };
    if (s0 != 0)
        take({0, position.partial});
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        take(pieces[k].edges.first);
        take(pieces[k].edges.last);
    }
    if (index >= 0)
        put();
    out.setSize(out.size() + static_cast<std::size_t>(completed));
    position.bits += end - s0;
    position.partial = partial;
    return true;
}

// ---- Whole buffers ------------------------------------------------------------

// A stretch's run-length form in pieces, its counts and code, kept between
// the measuring and the writing of its member.
struct Stretch {
    explicit Stretch(std::size_t pieceSize) : batch(pieceSize) {}
    RunLengthBatch batch;
    uint64_t counts[256] = {};
    HuffmanCode code;
    int64_t bits = -1;  // the member's bit count; -1: no code could be built
    NothrowArray<ByteSpan> spans;
    NothrowArray<int64_t> pieceBits;  // the bits of each piece's codes
};

bool measure(TaskPool& pool, const uint8_t* src, std::size_t n, Stretch& s)
{
    s.batch.reset();
    if (!s.batch.encode(pool, src, n, true))
        return false;
    s.batch.counts(s.counts);
    s.bits = buildCode(s.counts, s.code) ? memberBits(s.counts, s.code) : -1;
    return true;
}

bool appendMember(TaskPool& pool, Stretch& s, std::size_t n, MallocBuffer& out)
{
    const auto size = static_cast<std::size_t>((s.bits + 7) / 8);
    if (!out.reserveMore(size + 16))
        return false;
    uint8_t* p = out.data() + out.size();
    writeHeader(static_cast<int32_t>(n), static_cast<int32_t>(s.bits), p);
    BitWriter writer;
    std::size_t k = writeDescription(s.code, writer, p + HEADER_SIZE);
    BitPosition position{writer.bits(), 0};
    uint8_t last[1] = {0};
    writer.flush(last);
    position.partial = last[0];
    out.setSize(out.size() + HEADER_SIZE + k);

    // Each piece's bits from its counts: no pass over its bytes.
    const std::size_t count = s.batch.pieceCount();
    if (!s.spans.resize(count) || !s.pieceBits.resize(count))
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        s.spans[i] = s.batch.piece(i);
        uint64_t counts[256];
        s.batch.pieceCounts(i, counts);
        s.pieceBits[i] = payloadBits(counts, s.code);
    }
    if (!encodeBatch(pool, s.code, s.spans.data(), s.pieceBits.data(), count, position, out))
        return false;
    if ((position.bits & 7) != 0) {
        out.data()[out.size()] = position.partial;  // the fill
        out.setSize(out.size() + 1);
    }
    return true;
}

}  // namespace

// ---- RunLengthBatch -----------------------------------------------------------

RunLengthBatch::RunLengthBatch(std::size_t pieceSize) : pieceSize_(pieceSize) {}

RunLengthBatch::~RunLengthBatch() = default;

ByteSpan RunLengthBatch::piece(std::size_t i) const
{
    return {outputs_[i]->data(), outputs_[i]->size()};
}

void RunLengthBatch::pieceCounts(std::size_t i, uint64_t out[256]) const
{
    std::copy(tallies_[i].counts, tallies_[i].counts + 256, out);
}

void RunLengthBatch::counts(uint64_t out[256]) const
{
    uint64_t held[256] = {};
    if (carry_ != nullptr)
        carry_->counts(held);
    for (int v = 0; v < 256; ++v)
        out[v] = doneCounts_[v] + held[v];
}

uint64_t RunLengthBatch::written() const
{
    return doneWritten_ + (carry_ != nullptr ? carry_->written() : 0);
}

void RunLengthBatch::reset()
{
    carry_.reset();
    used_ = 0;
    doneWritten_ = 0;
    std::fill(doneCounts_, doneCounts_ + 256, uint64_t{0});
}

bool RunLengthBatch::encode(TaskPool& pool, const uint8_t* src, std::size_t n, bool last)
{
    used_ = 0;
    if (!cutPieces(pool, src, n, pieceSizeFor(pieceSize_, n, pool.threads()), cuts_))
        return false;
    const std::size_t m = cuts_.size() - 1;
    // Slots of earlier batches are kept and used again.
    if (outputs_.size() < m && (!outputs_.resize(m) || !coders_.resize(m) || !tallies_.resize(m)))
        return false;
    if (carry_ == nullptr)
        carry_.reset(new (std::nothrow) RunLengthEncoder);
    if (carry_ == nullptr)
        return false;
    for (std::size_t k = 0; k < m; ++k) {
        if (outputs_[k] == nullptr)
            outputs_[k].reset(new (std::nothrow) MallocBuffer);
        if (coders_[k] == nullptr)
            coders_[k].reset(new (std::nothrow) RunLengthEncoder);
        if (outputs_[k] == nullptr || coders_[k] == nullptr)
            return false;
        outputs_[k]->setSize(0);
        if (!outputs_[k]->reserveMore(runLengthBound(cuts_[k + 1] - cuts_[k]) +
                                      RUN_LENGTH_FINISH_BOUND))
            return false;
    }
    uint64_t before[256];  // the held run's encoder's counts from earlier batches
    carry_->counts(before);
    pool.run(m, [&](std::size_t k) {
        // The first piece goes on with the run held back from the batch
        // before; every other piece begins where the value changes.
        RunLengthEncoder& e = k == 0 ? *carry_ : *coders_[k];
        if (k != 0)
            e = RunLengthEncoder{};
        MallocBuffer& o = *outputs_[k];
        std::size_t w = e.encode(src + cuts_[k], cuts_[k + 1] - cuts_[k], o.data());
        if (k + 1 < m || last)
            w += e.finish(o.data() + w);
        o.setSize(w);
        uint64_t* const c = tallies_[k].counts;
        e.counts(c);
        if (k == 0) {
            for (int v = 0; v < 256; ++v)
                c[v] -= before[v];
        }
        return true;
    });

    auto fold = [&](const RunLengthEncoder& e) {
        uint64_t c[256];
        e.counts(c);
        for (int v = 0; v < 256; ++v)
            doneCounts_[v] += c[v];
        doneWritten_ += e.written();
    };
    if (m > 1 || last)
        fold(*carry_);
    for (std::size_t k = 1; k + 1 < m; ++k)
        fold(*coders_[k]);
    if (m > 1) {
        if (last)
            fold(*coders_[m - 1]);
        else
            std::swap(carry_, coders_[m - 1]);  // its last run goes on in the next batch
    }
    if (last)
        *carry_ = RunLengthEncoder{};
    used_ = m;
    return true;
}

// ---- Encoding batches -----------------------------------------------------------

int64_t codedBits(const HuffmanCode& code, const uint8_t* in, std::size_t n)
{
    uint64_t a = 0;
    uint64_t b = 0;
    uint64_t c = 0;
    uint64_t d = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        a += code.length[in[i]];
        b += code.length[in[i + 1]];
        c += code.length[in[i + 2]];
        d += code.length[in[i + 3]];
    }
    for (; i < n; ++i)
        a += code.length[in[i]];
    return static_cast<int64_t>(a + b + c + d);
}

bool encodeBatch(TaskPool& pool, const HuffmanCode& code, const ByteSpan* chunks, std::size_t count,
                 BitPosition& position, MallocBuffer& out)
{
    // Codes carry no state from byte to byte, so a chunk may be cut
    // anywhere: large ones are cut so that every thread has work.
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i)
        total += chunks[i].size;
    const std::size_t part =
        std::max(MIN_PIECE_SIZE, total / (4 * static_cast<std::size_t>(pool.threads())));
    std::size_t pieceCount = 0;
    for (std::size_t i = 0; i < count; ++i)
        pieceCount += (chunks[i].size + part - 1) / part;
    NothrowArray<CodePiece> pieces;
    if (!pieces.resize(pieceCount))
        return false;
    std::size_t k = 0;
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t at = 0; at < chunks[i].size; at += part)
            pieces[k++].span = {chunks[i].data + at, std::min(part, chunks[i].size - at)};
    }
    pool.run(pieceCount, [&](std::size_t j) {
        pieces[j].bits = codedBits(code, pieces[j].span.data, pieces[j].span.size);
        return true;
    });
    return encodePieces(pool, code, pieces, position, out);
}

bool encodeBatch(TaskPool& pool, const HuffmanCode& code, const ByteSpan* chunks,
                 const int64_t* bits, std::size_t count, BitPosition& position, MallocBuffer& out)
{
    NothrowArray<CodePiece> pieces;
    if (!pieces.resize(count))
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        pieces[i].span = chunks[i];
        pieces[i].bits = bits[i];
    }
    return encodePieces(pool, code, pieces, position, out);
}

bool packParallel(TaskPool& pool, const uint8_t* src, std::size_t n, MallocBuffer& out,
                  Failure& failure, const MemberLimits& limits, std::size_t pieceSize)
{
    out.clear();
    failure = packRefusal(src, n);
    if (failure != Failure::None)
        return true;
    const std::size_t piece =
        pieceSize != 0 ? pieceSize
                       : std::min(DEFAULT_PIECE_SIZE, pieceSizeFor(0, n, pool.threads()));
    std::unique_ptr<Stretch> stretch(new (std::nothrow) Stretch(piece));
    if (stretch == nullptr)
        return false;
    for (std::size_t done = 0; done < n;) {
        bool memoryOk = true;
        std::size_t measured = 0;  // the length stretch holds, 0: none yet
        const auto length = static_cast<std::size_t>(
            memberStretch(static_cast<int64_t>(n - done), limits, [&](int64_t len) -> int64_t {
                measured = static_cast<std::size_t>(len);
                if (!measure(pool, src + done, measured, *stretch)) {
                    memoryOk = false;
                    return 0;  // ends the search; the failure is taken below
                }
                return stretch->bits;
            }));
        if (!memoryOk)
            return false;
        if (measured != length && !measure(pool, src + done, length, *stretch))
            return false;
        if (!appendMember(pool, *stretch, length, out))
            return false;
        done += length;
    }
    return true;
}

bool pack(const uint8_t* src, std::size_t n, MallocBuffer& out, Failure& failure, int threads)
{
    if (threads <= 1)
        return pack(src, n, out, failure);
    TaskPool pool(threads);
    return packParallel(pool, src, n, out, failure);
}

}  // namespace qzf::codec
