// codec/buffer.cpp
// Whole-buffer packing (run-length form, counts, code, then header,
// description and payload written front to back, the bit count known
// before the first bit) and unpacking.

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
#include "codec/run_length.h"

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

// A stretch's run-length form, counts and code, kept between the measuring
// and the writing of its member.
struct Stretch {
    MallocBuffer rle;
    uint64_t counts[256] = {};
    HuffmanCode code;
    int64_t bits = -1;  // the member's bit count; -1: no code could be built
};

// Fills s for src[0..n): false when memory is exhausted.
bool measure(const uint8_t* src, std::size_t n, Stretch& s)
{
    s.rle.setSize(0);
    if (!runLengthForm(src, n, s.rle, s.counts))
        return false;
    s.bits = buildCode(s.counts, s.code) ? memberBits(s.counts, s.code) : -1;
    return true;
}

// Appends the member of the measured stretch s of n source bytes to out.
bool appendMember(const Stretch& s, std::size_t n, MallocBuffer& out)
{
    // The exact size is known: the stores of the bit writer may reach up
    // to 8 bytes past it.
    const auto size = static_cast<std::size_t>((s.bits + 7) / 8);
    if (!out.reserveMore(size + 16))
        return false;
    uint8_t* start = out.data() + out.size();
    uint8_t* p = start;
    writeHeader(static_cast<int32_t>(n), static_cast<int32_t>(s.bits), p);
    p += HEADER_SIZE;
    BitWriter writer;
    p += writeDescription(s.code, writer, p);
    p += writer.encode(s.code, s.rle.data(), s.rle.size(), p);
    p += writer.flush(p);
    out.setSize(out.size() + static_cast<std::size_t>(p - start));
    return true;
}

}  // namespace

bool pack(const uint8_t* src, std::size_t n, MallocBuffer& out, Failure& failure)
{
    return pack(src, n, out, failure, MemberLimits{});
}

bool pack(const uint8_t* src, std::size_t n, MallocBuffer& out, Failure& failure,
          const MemberLimits& limits)
{
    out.clear();
    failure = packRefusal(src, n);
    if (failure != Failure::None)
        return true;
    std::unique_ptr<Stretch> stretch(new (std::nothrow) Stretch);
    if (stretch == nullptr)
        return false;
    for (std::size_t done = 0; done < n;) {
        bool memoryOk = true;
        std::size_t measured = 0;  // the length stretch holds, 0: none yet
        const auto length = static_cast<std::size_t>(
            memberStretch(static_cast<int64_t>(n - done), limits, [&](int64_t len) -> int64_t {
                measured = static_cast<std::size_t>(len);
                if (!measure(src + done, measured, *stretch)) {
                    memoryOk = false;
                    return 0;  // ends the search; the failure is taken below
                }
                return stretch->bits;
            }));
        if (!memoryOk)
            return false;
        if (measured != length && !measure(src + done, length, *stretch))
            return false;
        if (!appendMember(*stretch, length, out))
            return false;
        done += length;
    }
    return true;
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
