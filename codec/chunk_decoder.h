// codec/chunk_decoder.h
// One large packed member decoded on several threads. The payload is cut
// into chunks; a chunk's decoder starts at a guessed symbol boundary on the
// grid of the codes' lengths and notes where its symbols begin over its first
// stretch, and the decoder of the chunk before it runs on past its end until
// it reaches one of those places: from there both decode the same symbols.
// The run-length grammar is then followed across the chunks (a chunk may
// begin after an escape, or after an escape and its count), each chunk's
// output length is known before any byte is written, and every chunk expands
// its runs straight into its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/buffer.h"
#include "codec/task_pool.h"

namespace qzf::codec {

struct ChunkResult {
    bool handled = false;  // false: the member is left to a Decoder (see below)
    int64_t groups = 0;    // its progress count at its end (Decoder::groupCount())
    int64_t end = 0;       // the offset of the first byte that holds none of its bits
};

// Decodes the packed member that begins at in[0], with the input's n bytes
// from there at hand, in chunks of about
// chunkBytes bytes of payload on the pool's threads, and appends its bytes
// to out: what a Decoder gives for the member. The member is left alone
// (result.handled false, out's new bytes to be dropped) when a Decoder
// decodes it better or alone can say what it gives: a payload of fewer than
// two chunks, a code tree that is not full, a description or payload that
// does not end within the bytes at hand, damage, or a round of chunks of
// which more than half failed to meet their neighbour, or more output than
// outputLimit bytes. Returns false when memory is exhausted.
bool decodeChunked(TaskPool& pool, const uint8_t* in, std::size_t n, std::size_t chunkBytes,
                   MallocBuffer& out, ChunkResult& result, std::size_t outputLimit = SIZE_MAX);

// One packed member decoded in chunks a round at a time from a window that
// moves along its bytes, so that a member of any size is decoded on all
// threads in bounded memory. Each round begins on a true symbol boundary
// with the run-length grammar's state known; where it declines, a Decoder
// resumed at that very place (Decoder::resume) decodes the rest and gives
// what it would have given from the member's start.
class StreamedMember {
  public:
    struct Limits {
        std::size_t chunkBytes = std::size_t{384} << 10;  // payload bytes per chunk, at most
        // The most bytes one round expands: a round that would give more is
        // done again in smaller chunks, then fewer (and declined when one
        // chunk of the smallest size gives more).
        std::size_t roundOutput = SIZE_MAX;
        // Chunks are made smaller while the symbols of a round would take
        // more bytes than this.
        std::size_t roundSymbols = SIZE_MAX;
        // More output than this from the member's start: declined.
        std::size_t memberOutput = SIZE_MAX;
    };

    enum class Step : uint8_t {
        Round,      // ready for round(): its window begins at member byte firstByte()
        NeedInput,  // the window does not reach far enough: call again with more
        Decline,    // a Decoder resumed at position() decodes the rest better
                    // or alone can say what it gives (damage, a cut-off end)
        Finished,   // the member has ended, at byte end()
    };

    StreamedMember(TaskPool& pool, const Limits& limits);
    ~StreamedMember();
    StreamedMember(const StreamedMember&) = delete;
    StreamedMember& operator=(const StreamedMember&) = delete;

    // Reads the header and description of the packed member whose first n
    // bytes are at member (atEnd: nothing follows them). Decline from here
    // means from the member's start: a Decoder decodes it as it is (a tree
    // that is not full, a payload of fewer than two chunks, a header that
    // cannot hold itself). Returns false when memory is exhausted.
    bool begin(const uint8_t* member, std::size_t n, bool atEnd, Step& step);

    // Decodes the next round from window[0..n), the member's bytes from
    // firstByte() on (atEnd: nothing follows them), and appends its bytes to
    // out. Returns false when memory is exhausted.
    bool round(const uint8_t* window, std::size_t n, bool atEnd, MallocBuffer& out, Step& step);

    // The member byte the next round's window begins with.
    int64_t firstByte() const;
    // Where the next round begins: a symbol boundary, the member bit count
    // and the grammar's state there (as Decoder::resume takes them).
    int64_t position() const;
    int stage() const;
    uint8_t count() const;
    int64_t groups() const;
    // The header and description take member[0..headBytes()).
    std::size_t headBytes() const;
    // Finished: the offset of the first byte that holds none of its bits.
    int64_t end() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qzf::codec
