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

}  // namespace qzf::codec
