// codec/parallel_pack.h
// Packing on several threads with the bytes one thread writes. The source is
// cut where the byte value changes, so each piece's run-length form is its
// part of the whole stream; the pieces are run-length encoded and counted on
// all threads, and once the one code is built, each piece's exact bit length
// gives its first bit, and every piece is encoded straight into its place.
// Also the two batch steps a file layer streams a source through, in
// bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/buffer.h"
#include "codec/format.h"
#include "codec/huffman_code.h"
#include "codec/nothrow_array.h"
#include "codec/run_length.h"
#include "codec/task_pool.h"

namespace qzf::codec {

struct ByteSpan {
    const uint8_t* data = nullptr;
    std::size_t size = 0;
};

// The source span a piece of work covers when the caller gives no size:
// large enough that a piece costs far more than handing it to a thread.
inline constexpr std::size_t DEFAULT_PIECE_SIZE = std::size_t{512} << 10;
inline constexpr std::size_t MIN_PIECE_SIZE = std::size_t{64} << 10;

// ---- Batch step 1: run-length encoding and counting -------------------------

// Run-length encodes one stream given in batches of any size, each batch cut
// into pieces that the pool's threads encode at once. The pieces' outputs,
// in order, are the stream's run-length form exactly as RunLengthEncoder
// writes it for the whole stream, and the counts are its counts. A run that
// reaches the end of a batch is held back until a later batch ends it (or the
// last one), as RunLengthEncoder holds it.
//
// Memory: the outputs of the last batch (or the last `slots` batches), up
// to runLengthBound(n) bytes for a batch of n bytes, each kept until a later
// batch takes its place.
class RunLengthBatch {
  public:
    // pieceSize: source bytes per piece, 0 for the batch's size divided by
    // the pool's threads (at least MIN_PIECE_SIZE). A piece ends where the
    // byte value changes at or after its nominal end, so a run longer than a
    // piece makes a longer piece. slots (1 or 2): how many batches' outputs
    // are kept, so that a caller can write out one batch's pieces while the
    // next batch is encoded.
    explicit RunLengthBatch(std::size_t pieceSize = 0, int slots = 1);
    ~RunLengthBatch();
    RunLengthBatch(const RunLengthBatch&) = delete;
    RunLengthBatch& operator=(const RunLengthBatch&) = delete;

    // Encodes src[0..n), the stream's next bytes; last: nothing follows, so
    // the last run is written too. Afterwards pieceCount() and piece(i) give
    // the bytes this call wrote, in stream order (some may be empty), valid
    // until `slots` more batches are encoded (or prepared). Returns false
    // when memory is exhausted; the object is then unusable until reset().
    bool encode(TaskPool& pool, const uint8_t* src, std::size_t n, bool last);

    // encode in three steps, so that the pieces can run on a pool beside other
    // work: prepare cuts the batch into pieces for `threads` threads and
    // readies their outputs (false when memory is exhausted, as encode);
    // then encodePiece(k) for every k below preparedPieces(), on any threads,
    // at once; then complete(), after which the batch is as encode leaves
    // it. src must stay as it is until complete.
    bool prepare(const uint8_t* src, std::size_t n, bool last, int threads);
    std::size_t preparedPieces() const
    {
        return cuts_.size() == 0 ? 0 : cuts_.size() - 1;
    }
    void encodePiece(std::size_t k);
    void complete();

    std::size_t pieceCount() const;
    ByteSpan piece(std::size_t i) const;
    // How often each byte value occurs in piece(i).
    void pieceCounts(std::size_t i, uint64_t out[256]) const;

    // How often each byte value has been written since construction or the
    // last reset, over all batches.
    void counts(uint64_t out[256]) const;

    // Bytes written since construction or the last reset.
    uint64_t written() const;

    // A new stream: nothing held back, counts at 0.
    void reset();

  private:
    bool readyPieces();

    static constexpr int MAX_SLOTS = 2;
    struct Tally {
        uint64_t counts[256];
    };
    // The outputs of one batch.
    struct Slot {
        NothrowArray<std::unique_ptr<MallocBuffer>> outputs;  // one per piece, reused
        NothrowArray<Tally> tallies;                          // each piece's counts
        std::size_t used = 0;                                 // pieces of its batch
    };
    std::size_t pieceSize_;
    int slots_;
    Slot slot_[MAX_SLOTS];
    int current_ = 0;                                         // the slot of the last batch
    int next_ = 0;                                            // the slot the next batch fills
    NothrowArray<std::unique_ptr<RunLengthEncoder>> coders_;  // one per piece, reused
    NothrowArray<std::size_t> cuts_;                          // piece starts, then the end
    std::unique_ptr<RunLengthEncoder> carry_;                 // holds the run held back, if any
    uint64_t doneCounts_[256] = {};                           // counts of the encoders finished
    uint64_t doneWritten_ = 0;                                // bytes they wrote
    // The batch prepared.
    const uint8_t* src_ = nullptr;
    bool last_ = false;
    uint64_t before_[256] = {};  // the held run's encoder's counts from earlier batches
};

// ---- Batch step 2: encoding at a bit offset --------------------------------

// Where a stream of codes stands between batches: the bits written so far,
// and the last byte they leave unfinished (bits % 8 of its high bits are the
// stream's, the rest 0), which no batch has handed out yet.
struct BitPosition {
    int64_t bits = 0;
    uint8_t partial = 0;
};

// The bits the codes of in[0..n) take.
int64_t codedBits(const HuffmanCode& code, const uint8_t* in, std::size_t n);

// Encodes the run-length bytes of chunks[0..count), the stream's next bytes
// in order, under code on the pool's threads, as one BitWriter carrying on
// from position would. Appends to out every byte the batch completes
// (position's partial byte first, once the batch completes it) and moves
// position on; the batch's own unfinished last byte becomes position's
// partial byte. out grows by (position.bits % 8 + the batch's bits) / 8
// bytes, at most that many plus 16 reserved. Returns false when memory is
// exhausted (out and position then unchanged). REQUIRES: every byte of the
// chunks has a code of at least one bit.
bool encodeBatch(TaskPool& pool, const HuffmanCode& code, const ByteSpan* chunks, std::size_t count,
                 BitPosition& position, MallocBuffer& out);

// encodeBatch for chunks whose bits are known (bits[i]: the bits of
// chunks[i], payloadBits of its counts), which are therefore not counted
// again; a chunk is one thread's work, so they should be many. REQUIRES:
// bits[i] is exact.
bool encodeBatch(TaskPool& pool, const HuffmanCode& code, const ByteSpan* chunks,
                 const int64_t* bits, std::size_t count, BitPosition& position, MallocBuffer& out);

// The second encodeBatch in three steps, so that the chunks can be encoded on
// a pool beside other work: prepare lays the chunks out from position on and
// makes room in out (false when memory is exhausted; nothing changed then);
// encodeChunk(k) for every k below chunks(), on any threads, at once; then
// complete appends the bytes to out and moves position on exactly as
// encodeBatch does. The chunks' bytes, the code and out stay as they are
// (out neither read nor resized) until complete.
class BatchCoder {
  public:
    bool prepare(const HuffmanCode& code, const ByteSpan* chunks, const int64_t* bits,
                 std::size_t count, const BitPosition& position, MallocBuffer& out);
    std::size_t chunks() const
    {
        return pieces_.size();
    }
    void encodeChunk(std::size_t k);
    void complete(BitPosition& position, MallocBuffer& out);

  private:
    // A byte a chunk shares with a neighbour (or with the bits before the
    // batch): the chunk's own bits in it, the rest 0. index -1: none.
    struct Edge {
        int64_t index = -1;
        uint8_t value = 0;
    };
    struct Edges {
        Edge first;
        Edge last;
        void add(int64_t index, uint8_t value)
        {
            Edge& e = first.index < 0 ? first : last;
            e.index = index;
            e.value = value;
        }
    };
    struct Piece {
        ByteSpan span;
        int64_t bits = 0;   // its codes' bits
        int64_t start = 0;  // its first bit in the region
        Edges edges;
    };
    static void place(const uint8_t* bytes, std::size_t k, int64_t first, int64_t s, int64_t e,
                      uint8_t* region, Edges& edges);
    static void encodePiece(const HuffmanCode& code, const uint8_t* in, std::size_t n, int64_t s,
                            int64_t e, uint8_t* region, Edges& edges);

    const HuffmanCode* code_ = nullptr;
    NothrowArray<Piece> pieces_;
    uint8_t* region_ = nullptr;  // where the batch's first byte goes in out
    int64_t startBit_ = 0;       // the batch's first bit in that byte
    int64_t endBit_ = 0;         // its end, from the region's first bit
    uint8_t partial_ = 0;        // position's unfinished byte
};

// ---- Whole buffers ---------------------------------------------------------

// pack (codec/buffer.h) on the pool's threads: the same bytes and failures
// for every pool. pieceSize as for RunLengthBatch (0: chosen from n and the
// pool's threads).
bool packParallel(TaskPool& pool, const uint8_t* src, std::size_t n, MallocBuffer& out,
                  Failure& failure, const MemberLimits& limits = MemberLimits{},
                  std::size_t pieceSize = 0);

}  // namespace qzf::codec
