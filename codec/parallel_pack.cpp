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
#include "codec/member_cut.h"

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
// no cut. The regions are searched on the pool's threads, or on the caller's
// without one. False when memory is exhausted.
bool cutPieces(TaskPool* pool, const uint8_t* src, std::size_t n, std::size_t piece,
               NothrowArray<std::size_t>& cuts)
{
    const std::size_t regions = n == 0 ? 1 : (n - 1) / piece + 1;
    if (!cuts.resize(regions + 1))
        return false;
    cuts[0] = 0;
    const auto search = [&](std::size_t i) {
        const std::size_t from = (i + 1) * piece;
        cuts[i + 1] = nextChange(src, from, std::min(from + piece, n));
        return true;
    };
    if (pool != nullptr) {
        pool->run(regions - 1, search);
    } else {
        for (std::size_t i = 0; i + 1 < regions; ++i)
            search(i);
    }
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

// A piece of fewer bits than this is encoded in a scratch buffer whole.
constexpr int64_t SMALL_PIECE_BITS = 1024;
// The codes encoded in scratch at the front of a larger piece: at least 8
// bits, so that they complete its first byte.
constexpr std::size_t HEAD_CODES = 8;
// The codes at its back take at least this many bits, so that the stores of
// the bit writer in between (up to 8 bytes past its position) stay clear of
// the piece's last byte.
constexpr int64_t TAIL_BITS = 128;

}  // namespace

// Places the bytes bytes[0..k), which are the bytes of the region from index
// first on, of a piece that holds bits [s, e) of the region: a byte wholly
// the piece's goes to the region, a byte it shares becomes an edge.
void BatchCoder::place(const uint8_t* bytes, std::size_t k, int64_t first, int64_t s, int64_t e,
                       uint8_t* region, Edges& edges)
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
void BatchCoder::encodePiece(const HuffmanCode& code, const uint8_t* in, std::size_t n, int64_t s,
                             int64_t e, uint8_t* region, Edges& edges)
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

bool BatchCoder::prepare(const HuffmanCode& code, const ByteSpan* chunks, const int64_t* bits,
                         std::size_t count, const BitPosition& position, MallocBuffer& out)
{
    if (!pieces_.resize(count))
        return false;
    startBit_ = position.bits & 7;
    int64_t end = startBit_;
    for (std::size_t k = 0; k < count; ++k) {
        Piece& p = pieces_[k];
        p.span = chunks[k];
        p.bits = bits[k];
        p.start = end;
        p.edges = Edges{};
        end += p.bits;
    }
    if (!out.reserveMore(static_cast<std::size_t>(end >> 3) + 16))
        return false;
    code_ = &code;
    region_ = out.data() + out.size();
    endBit_ = end;
    partial_ = position.partial;
    return true;
}

void BatchCoder::encodeChunk(std::size_t k)
{
    Piece& p = pieces_[k];
    if (p.bits != 0)
        encodePiece(*code_, p.span.data, p.span.size, p.start, p.start + p.bits, region_, p.edges);
}

void BatchCoder::complete(BitPosition& position, MallocBuffer& out)
{
    // The shared bytes: every piece with bits in one ORs them in.
    const int64_t completed = endBit_ >> 3;
    uint8_t partial = 0;
    int64_t index = -1;
    uint8_t value = 0;
    auto put = [&] {
        if (index < completed)
            region_[index] = value;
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
    if (startBit_ != 0)
        take({0, partial_});
    for (std::size_t k = 0; k < pieces_.size(); ++k) {
        take(pieces_[k].edges.first);
        take(pieces_[k].edges.last);
    }
    if (index >= 0)
        put();
    out.setSize(out.size() + static_cast<std::size_t>(completed));
    position.bits += endBit_ - startBit_;
    position.partial = partial;
}

namespace {

// Encodes the chunks (bits known) from position on, appending to out.
bool encodeKnown(TaskPool& pool, const HuffmanCode& code, const ByteSpan* chunks,
                 const int64_t* bits, std::size_t count, BitPosition& position, MallocBuffer& out)
{
    BatchCoder coder;
    if (!coder.prepare(code, chunks, bits, count, position, out))
        return false;
    pool.run(coder.chunks(), [&](std::size_t k) {
        coder.encodeChunk(k);
        return true;
    });
    coder.complete(position, out);
    return true;
}

}  // namespace

// ---- RunLengthBatch -----------------------------------------------------------

RunLengthBatch::RunLengthBatch(std::size_t pieceSize, int slots)
    : pieceSize_(pieceSize), slots_(std::clamp(slots, 1, MAX_SLOTS))
{
}

RunLengthBatch::~RunLengthBatch() = default;

ByteSpan RunLengthBatch::piece(std::size_t i) const
{
    const MallocBuffer& o = *slot_[current_].outputs[i];
    return {o.data(), o.size()};
}

std::size_t RunLengthBatch::pieceCount() const
{
    return slot_[current_].used;
}

void RunLengthBatch::pieceCounts(std::size_t i, uint64_t out[256]) const
{
    const Tally& t = slot_[current_].tallies[i];
    std::copy(t.counts, t.counts + 256, out);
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
    for (Slot& slot : slot_)
        slot.used = 0;
    current_ = 0;
    next_ = 0;
    doneWritten_ = 0;
    std::fill(doneCounts_, doneCounts_ + 256, uint64_t{0});
}

// The outputs and encoders of the pieces cut, in the slot the batch fills.
bool RunLengthBatch::readyPieces()
{
    Slot& slot = slot_[next_];
    const std::size_t m = cuts_.size() - 1;
    // Slots of earlier batches are kept and used again.
    if (slot.outputs.size() < m && (!slot.outputs.resize(m) || !slot.tallies.resize(m)))
        return false;
    if (coders_.size() < m && !coders_.resize(m))
        return false;
    if (carry_ == nullptr)
        carry_.reset(new (std::nothrow) RunLengthEncoder);
    if (carry_ == nullptr)
        return false;
    for (std::size_t k = 0; k < m; ++k) {
        std::unique_ptr<MallocBuffer>& o = slot.outputs[k];
        if (o == nullptr)
            o.reset(new (std::nothrow) MallocBuffer);
        if (coders_[k] == nullptr)
            coders_[k].reset(new (std::nothrow) RunLengthEncoder);
        if (o == nullptr || coders_[k] == nullptr)
            return false;
        o->setSize(0);
        if (!o->reserveMore(runLengthBound(cuts_[k + 1] - cuts_[k]) + RUN_LENGTH_FINISH_BOUND))
            return false;
    }
    carry_->counts(before_);
    return true;
}

bool RunLengthBatch::prepare(const uint8_t* src, std::size_t n, bool last, int threads)
{
    src_ = src;
    last_ = last;
    slot_[next_].used = 0;
    return cutPieces(nullptr, src, n, pieceSizeFor(pieceSize_, n, threads), cuts_) && readyPieces();
}

void RunLengthBatch::encodePiece(std::size_t k)
{
    const std::size_t m = preparedPieces();
    // The first piece goes on with the run held back from the batch before;
    // every other piece begins where the value changes.
    RunLengthEncoder& e = k == 0 ? *carry_ : *coders_[k];
    if (k != 0)
        e = RunLengthEncoder{};
    MallocBuffer& o = *slot_[next_].outputs[k];
    std::size_t w = e.encode(src_ + cuts_[k], cuts_[k + 1] - cuts_[k], o.data());
    if (k + 1 < m || last_)
        w += e.finish(o.data() + w);
    o.setSize(w);
    uint64_t* const c = slot_[next_].tallies[k].counts;
    e.counts(c);
    if (k == 0) {
        for (int v = 0; v < 256; ++v)
            c[v] -= before_[v];
    }
}

void RunLengthBatch::complete()
{
    const std::size_t m = preparedPieces();
    auto fold = [&](const RunLengthEncoder& e) {
        uint64_t c[256];
        e.counts(c);
        for (int v = 0; v < 256; ++v)
            doneCounts_[v] += c[v];
        doneWritten_ += e.written();
    };
    if (m > 1 || last_)
        fold(*carry_);
    for (std::size_t k = 1; k + 1 < m; ++k)
        fold(*coders_[k]);
    if (m > 1) {
        if (last_)
            fold(*coders_[m - 1]);
        else
            std::swap(carry_, coders_[m - 1]);  // its last run goes on in the next batch
    }
    if (last_)
        *carry_ = RunLengthEncoder{};
    slot_[next_].used = m;
    current_ = next_;
    next_ = (next_ + 1) % slots_;
}

bool RunLengthBatch::encode(TaskPool& pool, const uint8_t* src, std::size_t n, bool last)
{
    src_ = src;
    last_ = last;
    slot_[next_].used = 0;
    if (!cutPieces(&pool, src, n, pieceSizeFor(pieceSize_, n, pool.threads()), cuts_) ||
        !readyPieces())
        return false;
    pool.run(preparedPieces(), [&](std::size_t k) {
        encodePiece(k);
        return true;
    });
    complete();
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
    NothrowArray<ByteSpan> pieces;
    NothrowArray<int64_t> bits;
    if (!pieces.resize(pieceCount) || !bits.resize(pieceCount))
        return false;
    std::size_t k = 0;
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t at = 0; at < chunks[i].size; at += part)
            pieces[k++] = {chunks[i].data + at, std::min(part, chunks[i].size - at)};
    }
    pool.run(pieceCount, [&](std::size_t j) {
        bits[j] = codedBits(code, pieces[j].data, pieces[j].size);
        return true;
    });
    return encodeKnown(pool, code, pieces.data(), bits.data(), pieceCount, position, out);
}

bool encodeBatch(TaskPool& pool, const HuffmanCode& code, const ByteSpan* chunks,
                 const int64_t* bits, std::size_t count, BitPosition& position, MallocBuffer& out)
{
    return encodeKnown(pool, code, chunks, bits, count, position, out);
}

// ---- Whole buffers ------------------------------------------------------------

bool packParallel(TaskPool& pool, const uint8_t* src, std::size_t n, MallocBuffer& out,
                  Failure& failure, const MemberLimits& limits, std::size_t pieceSize)
{
    const std::size_t piece =
        pieceSize != 0 ? pieceSize
                       : std::min(DEFAULT_PIECE_SIZE, pieceSizeFor(0, n, pool.threads()));
    return packBuffer(&pool, src, n, out, failure, limits, piece);
}

bool pack(const uint8_t* src, std::size_t n, MallocBuffer& out, Failure& failure, int threads)
{
    if (threads <= 1)
        return pack(src, n, out, failure);
    TaskPool pool(threads);
    return packParallel(pool, src, n, out, failure);
}

}  // namespace qzf::codec
