// codec/parallel_unpack.h
// Unpacking on several threads with the bytes, the failure and the progress
// counts one thread gives. Members are found from their headers and decoded
// at once, each on its own (a member's place is taken from the one before it
// only once that one is decoded, so a member that ends elsewhere than its
// bit count says is found all the same); a large member is decoded in chunks
// on all threads (codec/chunk_decoder.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/buffer.h"
#include "codec/format.h"
#include "codec/nothrow_array.h"
#include "codec/parallel_pack.h"
#include "codec/task_pool.h"

namespace qzf::codec {

// What the first bytes of a member say of it, as the decoder judges them.
struct MemberHead {
    enum class Kind : uint8_t {
        End,      // no byte is left: the input ends here
        Unknown,  // fewer than 11 bytes so far, beginning with as much of QZF:
                  // more input decides
        Plain,    // the rest of the input is delivered as it is
        Packed,   // a packed member of `bytes` bytes when its last code ends
                  // within its bit count (which every packer's does)
        Broken,   // a packed header whose bit count cannot hold the header
    };
    Kind kind = Kind::End;
    int64_t bytes = 0;  // Packed: ceil(bit count / 8)
};

// Judges the member that begins at p, with n bytes from there on at hand;
// atEnd: no input follows them.
MemberHead readMemberHead(const uint8_t* p, std::size_t n, bool atEnd);

// Settings of a batch. The first two only move work between threads;
// results never depend on them.
struct UnpackTuning {
    // A member of at least this many bytes is decoded in chunks on all
    // threads; smaller ones are decoded whole, several at once.
    std::size_t largeMember = std::size_t{4} << 20;
    // Payload bytes per chunk of a large member (codec/chunk_decoder.h).
    std::size_t chunkBytes = std::size_t{384} << 10;
    // Unlike the two above, this one changes what a batch gives: a member
    // that decodes to more bytes than this is not accepted (the batch ends
    // before it with status More), so that a caller of bounded memory can
    // stream it through a Decoder of its own.
    std::size_t memberOutputLimit = SIZE_MAX;
};

// Decodes the members that follow one another from the start of a window of
// the input, on the pool's threads, and hands out their decoded bytes in
// order. Each member's bytes and progress count are what one Decoder gives
// for it.
class MemberBatch {
  public:
    enum class Status : uint8_t {
        More,     // the members decoded end at consumed(); what follows needs
                  // input beyond the window (or maxMembers were decoded)
        Plain,    // after the members decoded, the input from consumed() to
                  // its end is plain: delivered as it is
        Done,     // the input has ended and every member is decoded
        Damaged,  // the last member listed is damaged: its output is what the
                  // decoder delivers before it proves so
    };

    explicit MemberBatch(const UnpackTuning& tuning = UnpackTuning{});
    ~MemberBatch();
    MemberBatch(const MemberBatch&) = delete;
    MemberBatch& operator=(const MemberBatch&) = delete;

    // Decodes members from in[0], the first byte of a member, up to
    // maxMembers of them, as far as the window in[0..n) holds them; atEnd: no
    // input follows in[n - 1]. Afterwards memberCount(), output(i), groups(i),
    // consumed() and status() tell the result, valid until the next call.
    // Returns false when memory is exhausted.
    bool decode(TaskPool& pool, const uint8_t* in, std::size_t n, bool atEnd,
                std::size_t maxMembers = SIZE_MAX);

    // The tuning's memberOutputLimit from the next decode on.
    void setMemberOutputLimit(std::size_t limit)
    {
        tuning_.memberOutputLimit = limit;
    }

    Status status() const
    {
        return status_;
    }
    std::size_t memberCount() const
    {
        return count_;
    }
    // The decoded bytes of member i of this call.
    ByteSpan output(std::size_t i) const;
    // Hands member i's decoded bytes over by exchanging buffers: out gets
    // them, and output(i) then holds what out held.
    void takeOutput(std::size_t i, MallocBuffer& out);
    // Member i's progress count at its end (Decoder::groupCount()).
    int64_t groups(std::size_t i) const;
    // Where the members decoded end: the next member begins at in[consumed()].
    std::size_t consumed() const
    {
        return consumed_;
    }
    // Damaged: where the last member listed proved so.
    DamagePlace damagePlace() const
    {
        return damage_;
    }

  private:
    struct Job;
    // Lists, after the members accepted, up to `most` members that follow
    // one another from in[at], each where the one before it ends if its
    // last code ends within its bit count; head: what the last look found.
    // False when memory is exhausted.
    bool listMembers(const uint8_t* in, std::size_t n, bool atEnd, std::size_t at, std::size_t most,
                     std::size_t& listed, MemberHead& head);
    bool decodeJobs(TaskPool& pool, const uint8_t* in, std::size_t n, bool atEnd, std::size_t first,
                    std::size_t count);

    UnpackTuning tuning_;
    NothrowArray<std::unique_ptr<Job>> jobs_;  // decoded members, then those listed
    std::size_t count_ = 0;                    // members accepted
    std::size_t consumed_ = 0;
    DamagePlace damage_ = DamagePlace::None;
    Status status_ = Status::Done;
};

// unpack (codec/buffer.h) on the pool's threads: the same bytes and failure
// for every pool and tuning.
bool unpackParallel(TaskPool& pool, const uint8_t* src, std::size_t n, MallocBuffer& out,
                    Failure& failure, const UnpackTuning& tuning = UnpackTuning{});

}  // namespace qzf::codec
