// codec/run_length.h
// Run-length encoding of a byte stream in the escape grammar, a span at a
// time, with the 256 byte counts of what it writes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qzf::codec {

// The most bytes encode() writes for n input bytes (with the run carried in
// from before), and finish() for the last run.
constexpr std::size_t runLengthBound(std::size_t n)
{
    return 2 * n + 3;
}
inline constexpr std::size_t RUN_LENGTH_FINISH_BOUND = 3;

// Encodes one stream given in pieces of any size; a run may cross pieces.
// The output is the stream's run-length form exactly as one pass over the
// whole stream writes it: per run of c equal bytes v, c / 256 triples
// 1B FF v, then the remainder (up to three v as they are, 1B 00 / 1B 01 for
// one or two 1B, else 1B r-1 v). A fresh encoder given a piece that begins
// where the byte changes writes exactly that piece's part of the whole.
class RunLengthEncoder {
  public:
    // Encodes in[0..n) and returns the bytes written to out. REQUIRES: out
    // has room for runLengthBound(n) bytes.
    std::size_t encode(const uint8_t* in, std::size_t n, uint8_t* out);

    // No input follows: writes the last run (at most 3 bytes) and returns
    // the bytes written. The encoder may then start a new stream.
    std::size_t finish(uint8_t* out);

    // How often each byte value has been written so far.
    void counts(uint64_t out[256]) const;

    // Bytes written so far.
    uint64_t written() const
    {
        return written_;
    }

  private:
    std::size_t emitPending(uint8_t* out);

    uint8_t value_ = 0;          // the value of the run being counted
    uint64_t count_ = 0;         // its copies not written yet (below 256 between calls)
    uint64_t written_ = 0;       // bytes written
    uint64_t counts_[256] = {};  // counts of escape groups' bytes
    // Counts of bytes written as they are: four lanes, so that neighbouring
    // equal bytes do not wait on each other's increments.
    uint32_t lanes_[4][256] = {};
    uint64_t laneBytes_ = 0;  // bytes in the lanes since they were last folded
};

// Where the run that holds in[i] begins: the first index j <= i such that
// in[j..i] are equal. A cut there splits no run.
std::size_t runStart(const uint8_t* in, std::size_t i);

}  // namespace qzf::codec
