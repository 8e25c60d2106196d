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

}  // namespace

bool pack(const uint8_t* src, std::size_t n, MallocBuffer& out, Failure& failure)
{
    out.clear();
    failure = Failure::None;
    if (looksPacked(src, static_cast<int64_t>(n))) {
        failure = Failure::AlreadyPacked;
        return true;
    }
    if (n == 0) {
        failure = Failure::EmptySource;
        return true;
    }
    if (n > static_cast<uint64_t>(MAX_SOURCE_SIZE)) {
        failure = Failure::TooLarge;
        return true;
    }
    MallocBuffer rle;
    uint64_t counts[256];
    if (!runLengthForm(src, n, rle, counts))
        return false;
    std::unique_ptr<HuffmanCode> code(new (std::nothrow) HuffmanCode);
    if (code == nullptr)
        return false;
    if (!buildCode(counts, *code)) {
        failure = Failure::TooLarge;
        return true;
    }
    const int64_t bits = memberBits(counts, *code);
    if (bits > MAX_TOTAL_BITS) {
        failure = Failure::TooLarge;
        return true;
    }
    // The exact size is known: the stores of the bit writer may reach up
    // to 8 bytes past it.
    const auto size = static_cast<std::size_t>((bits + 7) / 8);
    if (!out.reserveMore(size + 16))
        return false;
    uint8_t* p = out.data();
    writeHeader(static_cast<int32_t>(n), static_cast<int32_t>(bits), p);
    p += HEADER_SIZE;
    BitWriter writer;
    p += writeDescription(*code, writer, p);
    p += writer.encode(*code, rle.data(), rle.size(), p);
    p += writer.flush(p);
    out.setSize(static_cast<std::size_t>(p - out.data()));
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
