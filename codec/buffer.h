// codec/buffer.h
// Packing and unpacking a whole buffer in memory: the bytes the program
// writes for a file of the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/format.h"

namespace qzf::codec {

// Memory from std::malloc, freed with std::free unless released.
class MallocBuffer {
  public:
    MallocBuffer() = default;
    ~MallocBuffer();
    MallocBuffer(const MallocBuffer&) = delete;
    MallocBuffer& operator=(const MallocBuffer&) = delete;

    uint8_t* data() const
    {
        return data_;
    }
    std::size_t size() const
    {
        return size_;
    }
    // Room for at least n more bytes after size(); false when memory is
    // exhausted.
    bool reserveMore(std::size_t n);
    // The first size() bytes become the content (REQUIRES: within capacity).
    void setSize(std::size_t n)
    {
        size_ = n;
    }
    // Hands the memory over to the caller (to be freed with std::free).
    uint8_t* release();
    // Exchanges the memory and contents of the two buffers.
    void swap(MallocBuffer& other);
    void clear();

  private:
    uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// How much one member may hold: its source stretch and its bit count.
struct MemberLimits {
    int64_t maxStretch = MAX_SOURCE_SIZE;
    int64_t maxBits = MAX_TOTAL_BITS;
};

// The length of the member that starts a source of `left` bytes: the
// longest stretch one member holds (at most limits.maxStretch), halved for as
// long as bitsOf(length) says its member would pass limits.maxBits (bitsOf
// gives -1 for a stretch whose code cannot be built at all, which also
// halves). Every packer cuts a source at the same places with this rule.
template <typename BitsOf>
int64_t memberStretch(int64_t left, const MemberLimits& limits, BitsOf&& bitsOf)
{
    int64_t length = left < limits.maxStretch ? left : limits.maxStretch;
    for (;;) {
        const int64_t bits = bitsOf(length);
        if ((bits >= 0 && bits <= limits.maxBits) || length == 1)
            return length;
        length /= 2;
    }
}

// Packs src[0..n) into out as the program's packing of a file of these bytes
// writes it: one packed member when one member holds the whole source, else
// several, one after another, cut by memberStretch. Failures, with out empty:
// EmptySource (n is 0), AlreadyPacked (src itself carries a packed header).
// Memory exhausted: returns false.
bool pack(const uint8_t* src, std::size_t n, MallocBuffer& out, Failure& failure);

// pack with other limits than a member's own (smaller ones, to reach the
// cut with small inputs).
bool pack(const uint8_t* src, std::size_t n, MallocBuffer& out, Failure& failure,
          const MemberLimits& limits);

// pack on `threads` threads (1 or less: on the calling thread alone, as
// above): the same bytes and failures for every count.
bool pack(const uint8_t* src, std::size_t n, MallocBuffer& out, Failure& failure, int threads);

// Decodes src[0..n) into out, as the program's unpacking writes it: packed
// members decoded, plain data as it is. Damage gives Failure::Damaged with
// out empty. Memory exhausted: returns false.
bool unpack(const uint8_t* src, std::size_t n, MallocBuffer& out, Failure& failure);

// unpack on `threads` threads (1 or less: on the calling thread alone, as
// above): the same bytes and failure for every count.
bool unpack(const uint8_t* src, std::size_t n, MallocBuffer& out, Failure& failure, int threads);

}  // namespace qzf::codec
