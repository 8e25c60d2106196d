// packedfile/packed_input.h
// Inside the packed-file layer: a packed member's decoder and the window of
// the file's bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/decoder.h"
#include "packedfile/packed_file.h"

namespace qzf {

// The file's bytes from the member on are read ahead of the decoder by at
// most this much; the fast loop runs once per window's worth.
inline constexpr std::size_t INPUT_WINDOW = 32 * BLOCK_SIZE;
// A stream's read ahead by less, so that the step back to the next member
// stays within what a stream reader keeps.
inline constexpr std::size_t STREAM_WINDOW = 7 * BLOCK_SIZE;
static_assert(STREAM_WINDOW <= INPUT_WINDOW);
// After the decoder has taken what it can, fewer bytes than this are left
// behind, so that a read always has room.
static_assert(codec::Decoder::TAIL_HELD < STREAM_WINDOW);

struct PackedInput {
    // One member at a time, the last bytes before the end of what was read
    // held back for the fast loop.
    codec::Decoder decoder{false, codec::Decoder::MemberMode{true, true}};
    uint8_t window[INPUT_WINDOW];
    std::size_t start = 0;  // the first byte the decoder has not taken
    std::size_t fill = 0;   // bytes in the window
    bool atEnd = false;     // the file holds no byte past the window
};

}  // namespace qzf
