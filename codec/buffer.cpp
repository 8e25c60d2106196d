// codec/buffer.cpp
// Whole-buffer packing, on the calling thread or a pool's (run-length form,
// counts, code, then header, description and payload written front to back,
// the bit count known before the first bit, member by member), and
// unpacking on the calling thread.

#include "codec/buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "codec/bit_writer.h"
#include "codec/decoder.h"
#include "codec/huffman_code.h"
#include "codec/member_cut.h"
#include "codec/parallel_pack.h"
#include "codec/run_length.h"
#include "codec/task_pool.h"

namespace qzf::codec {

MallocBuffer::~MallocBuffer()
{
    std::free(data_);
}

bool MallocBuffer::reserveMore(std::size_t n)
{
    if (capacity_ - size_ >= n)
        return true;
    const std::size_t want = std::max(size_ + n, capacity_ + capacity_ / 2);
    void* grown = std::realloc(data_, want);
    if (grown == nullptr)
        return false;
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = want;
    return true;
}

uint8_t* MallocBuffer::release()
{
    uint8_t* p = data_;
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    return p;
}

void MallocBuffer::swap(MallocBuffer& other)
{
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
}

void MallocBuffer::clear()
{
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

namespace {

constexpr std::size_t CHUNK = std::size_t{64} << 10;

// The run-length form of src with its counts.
bool runLengthForm(const uint8_t* src, std::size_t n, MallocBuffer& rle, uint64_t counts[256])
{
    std::unique_ptr<RunLengthEncoder> encoder(new (std::nothrow) RunLengthEncoder);
    if (encoder == nullptr || !rle.reserveMore(n + n / 4 + RUN_LENGTH_FINISH_BOUND))
        return false;
    for (std::size_t done = 0; done < n;) {
        const std::size_t k = std::min(CHUNK, n - done);
        if (!rle.reserveMore(runLengthBound(k)))
            return false;
        rle.setSize(rle.size() + encoder->encode(src + done, k, rle.data() + rle.size()));
        done += k;
    }
    if (!rle.reserveMore(RUN_LENGTH_FINISH_BOUND))
        return false;
    rle.setSize(rle.size() + encoder->finish(rle.data() + rle.size()));
    encoder->counts(counts);
    return true;
}

// Packs a buffer's members (packMembers' packer), on the pool's threads or
// on the calling thread alone: a stretch's run-length form (in pieces on
// the pool), its counts and code, kept between the measuring and the
// writing of its member.
class BufferMemberPacker {
  public:
    // pool: null for the calling thread alone; pieceSize as RunLengthBatch
    // takes it.
    BufferMemberPacker(TaskPool* pool, const uint8_t* src, MallocBuffer& out, std::size_t pieceSize)
        : pool_(pool), src_(src), out_(out), batch_(pieceSize)
    {
    }

    // False when memory is exhausted.
    bool measure(int64_t offset, int64_t length, int64_t& bits)
    {
        const auto n = static_cast<std::size_t>(length);
        if (pool_ == nullptr) {
            rle_.setSize(0);
            if (!runLengthForm(src_ + offset, n, rle_, counts_))
                return false;
        } else {
            batch_.reset();
            if (!batch_.encode(*pool_, src_ + offset, n, true))
                return false;
            batch_.counts(counts_);
        }
        bits = bits_ = codeMember(counts_, code_);
        return true;
    }

    // Appends the member measured last to out; false when memory is exhausted.
    bool write(int64_t /*offset*/, int64_t length)
    {
        // The exact size is known: the stores of the bit writer may reach up
        // to 8 bytes past it.
        const auto size = static_cast<std::size_t>((bits_ + 7) / 8);
        if (!out_.reserveMore(size + 16))
            return false;
        uint8_t* const start = out_.data() + out_.size();
        BitWriter writer;
        const std::size_t head = writeMemberHead(code_, length, bits_, writer, start);
        if (pool_ != nullptr) {
            out_.setSize(out_.size() + head);
            return writePieces(writer);
        }
        uint8_t* p = start + head;
        p += writer.encode(code_, rle_.data(), rle_.size(), p);
        p += writer.flush(p);
        out_.setSize(out_.size() + static_cast<std::size_t>(p - start));
        return true;
    }

  private:
    // The payload and fill from the batch's pieces, on the pool, each
    // piece's bits known from its counts (no pass over its bytes); writer
    // holds the description's unfinished byte.
    bool writePieces(BitWriter& writer)
    {
        BitPosition position{writer.bits(), 0};
        uint8_t last[1] = {0};
        writer.flush(last);
        position.partial = last[0];
        const std::size_t count = batch_.pieceCount();
        if (!spans_.resize(count) || !pieceBits_.resize(count))
            return false;
        for (std::size_t i = 0; i < count; ++i) {
            spans_[i] = batch_.piece(i);
            uint64_t counts[256];
            batch_.pieceCounts(i, counts);
            pieceBits_[i] = payloadBits(counts, code_);
        }
        if (!encodeBatch(*pool_, code_, spans_.data(), pieceBits_.data(), count, position, out_))
            return false;
        if ((position.bits & 7) != 0) {
            out_.data()[out_.size()] = position.partial;  // the fill
            out_.setSize(out_.size() + 1);
        }
        return true;
    }

    TaskPool* pool_;  // null: the calling thread alone
    const uint8_t* src_;
    MallocBuffer& out_;
    MallocBuffer rle_;           // one thread: the stretch's run-length form
    RunLengthBatch batch_;       // on the pool: the stretch's run-length form, in pieces
    uint64_t counts_[256] = {};  // the stretch's counts
    HuffmanCode code_;
    int64_t bits_ = -1;                // the member's bit count; -1: no code could be built
    NothrowArray<ByteSpan> spans_;     // on the pool: the pieces
    NothrowArray<int64_t> pieceBits_;  // and the bits of each piece's codes
};

}  // namespace

bool pack(const uint8_t* src, std::size_t n, MallocBuffer& out, Failure& failure)
{
    return pack(src, n, out, failure, MemberLimits{});
}

bool pack(const uint8_t* src, std::size_t n, MallocBuffer& out, Failure& failure,
          const MemberLimits& limits)
{
    return packBuffer(nullptr, src, n, out, failure, limits, 0);
}

bool packBuffer(TaskPool* pool, const uint8_t* src, std::size_t n, MallocBuffer& out,
                Failure& failure, const MemberLimits& limits, std::size_t pieceSize)
{
    out.clear();
    failure = packRefusal(src, n);
    if (failure != Failure::None)
        return true;
    std::unique_ptr<BufferMemberPacker> packer(new (std::nothrow)
                                                   BufferMemberPacker(pool, src, out, pieceSize));
    return packer != nullptr && packMembers(static_cast<int64_t>(n), limits, *packer);
}

bool unpack(const uint8_t* src, std::size_t n, MallocBuffer& out, Failure& failure)
{
    out.clear();
    failure = Failure::None;
    Decoder decoder;
    std::size_t used = 0;
    for (;;) {
        if (!out.reserveMore(std::max(CHUNK, out.size())))
            return false;
        std::size_t taken = 0;
        std::size_t produced = 0;
        const std::size_t room = std::max(CHUNK, out.size());
        const Decoder::Status status = decoder.update(
            src + used, n - used, taken, out.data() + out.size(), room, produced, true);
        used += taken;
        out.setSize(out.size() + produced);
        if (status == Decoder::Status::Damaged) {
            out.clear();
            failure = Failure::Damaged;
            return true;
        }
        if (status == Decoder::Status::Done)
            return true;
    }
}

}  // namespace qzf::codec
