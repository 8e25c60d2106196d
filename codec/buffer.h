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
    void clear();

  private:
    uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Packs src[0..n) into out: one packed member, as the program's packing of a
// file of these bytes writes it. Failures, with out empty: EmptySource (n is
// 0), AlreadyPacked (src itself carries a packed header), TooLarge (n of 2^28
// or more, or a bit count past 31 bits). Memory exhausted: returns false.
bool pack(const uint8_t* src, std::size_t n, MallocBuffer& out, Failure& failure);

// Decodes src[0..n) into out, as the program's unpacking writes it: packed
// members decoded, plain data as it is. Damage gives Failure::Damaged with
// out empty. Memory exhausted: returns false.
bool unpack(const uint8_t* src, std::size_t n, MallocBuffer& out, Failure& failure);

}  // namespace qzf::codec
