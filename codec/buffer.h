// codec/buffer.h
// Packing and unpacking a whole buffer in memory: the bytes the program
// writes for a file of the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/format.h"
#include "codec/member_cut.h"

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

// Packs src[0..n) into out as the program's packing of a file of these bytes
// writes it: one packed member when one member holds the whole source, else
// several, one after another, cut by packMembers (codec/member_cut.h). Failures, with out empty:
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

class TaskPool;

// pack on the pool's threads, or on the calling thread alone when pool is
// null: the same bytes and failures either way. pieceSize as RunLengthBatch
// (codec/parallel_pack.h) takes it, for a pool only.
bool packBuffer(TaskPool* pool, const uint8_t* src, std::size_t n, MallocBuffer& out,
                Failure& failure, const MemberLimits& limits, std::size_t pieceSize);

// Decodes src[0..n) into out, as the program's unpacking writes it: packed
// members decoded, plain data as it is. Damage gives Failure::Damaged with
// out empty. Memory exhausted: returns false.
bool unpack(const uint8_t* src, std::size_t n, MallocBuffer& out, Failure& failure);

// unpack on `threads` threads (1 or less: on the calling thread alone, as
// above): the same bytes and failure for every count.
bool unpack(const uint8_t* src, std::size_t n, MallocBuffer& out, Failure& failure, int threads);

}  // namespace qzf::codec
