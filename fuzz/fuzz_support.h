// fuzz/fuzz_support.h
// Helpers of the in-memory fuzz targets: a copy of the input that ends right
// before an unreadable page, and a decoding that keeps a bounded prefix of
// its output.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/decoder.h"

namespace qzf::fuzz {

inline void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// The bytes of the input placed so that the last one is the last readable
// byte: the page after it is mapped without access, so any read past the
// input faults.
class GuardedCopy {
  public:
    GuardedCopy(const uint8_t* data, std::size_t n)
    {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t pages = (n + page - 1) / page + 1;
        length_ = pages * page;
        void* m =
            mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        check(m != MAP_FAILED);
        base_ = static_cast<uint8_t*>(m);
        check(mprotect(base_ + length_ - page, page, PROT_NONE) == 0);
        data_ = base_ + length_ - page - n;
        if (n > 0)
            std::memcpy(data_, data, n);
    }
    ~GuardedCopy()
    {
        munmap(base_, length_);
    }
    GuardedCopy(const GuardedCopy&) = delete;
    GuardedCopy& operator=(const GuardedCopy&) = delete;

    const uint8_t* data() const
    {
        return data_;
    }

  private:
    uint8_t* base_ = nullptr;
    std::size_t length_ = 0;
    uint8_t* data_ = nullptr;
};

// Runs can make a small input expand 256-fold: output past this is dropped.
constexpr std::size_t OUTPUT_LIMIT = std::size_t{1} << 21;

// Once the limit is reached the decoding stops, whatever the call that
// reached it said: whether damage or the end shows in that very call, and
// how far past the limit it went, depend on how the input is cut, so only
// the bytes below the limit are compared then.
struct Decoding {
    std::vector<uint8_t> bytes;  // the first OUTPUT_LIMIT bytes
    uint64_t total = 0;          // all bytes delivered; past the limit, cut-dependent
    bool damaged = false;        // (not stopped) the input proved damaged
    bool stopped = false;        // the output reached the limit
};

// Splits are given by next(): the size of the next input piece (0..) and of
// the next output room (1..).
template <typename Next> Decoding decode(const uint8_t* in, std::size_t n, Next next)
{
    codec::Decoder d;
    Decoding r;
    uint8_t room[1 << 16];
    std::size_t pos = 0;
    std::size_t end = 0;
    for (;;) {
        if (pos == end && end < n)
            end = std::min(n, end + next(true));
        const std::size_t cap = std::max<std::size_t>(1, std::min(sizeof room, next(false)));
        std::size_t used = 0;
        std::size_t produced = 0;
        const codec::Decoder::Status status =
            d.update(in + pos, end - pos, used, room, cap, produced, end == n);
        pos += used;
        r.total += produced;
        const std::size_t keep = std::min(produced, OUTPUT_LIMIT - r.bytes.size());
        r.bytes.insert(r.bytes.end(), room, room + keep);
        if (r.total >= OUTPUT_LIMIT) {
            r.stopped = true;
            return r;
        }
        if (status == codec::Decoder::Status::Damaged) {
            r.damaged = true;
            return r;
        }
        if (status == codec::Decoder::Status::Done)
            return r;
        // A call that neither takes nor gives must be waiting for input.
        check(used != 0 || produced != 0 || (pos == end && end < n));
    }
}

}  // namespace qzf::fuzz
