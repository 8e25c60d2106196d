// fuzz/fuzz_codec_round_trip.cpp
// libFuzzer target: any bytes packed and unpacked give themselves back; the
// run-length encoder cut at the fuzzer's points gives the whole stream; and
// a source that the packer refuses is refused for the program's reason.

#include <algorithm>
#include <vector>

#include "codec/buffer.h"
#include "codec/run_length.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    using namespace qzf;
    codec::MallocBuffer packed;
    codec::Failure failure = codec::Failure::None;
    fuzz::check(codec::pack(data, size, packed, failure));
    if (size == 0) {
        fuzz::check(failure == codec::Failure::EmptySource);
        return 0;
    }
    if (codec::looksPacked(data, static_cast<int64_t>(size))) {
        fuzz::check(failure == codec::Failure::AlreadyPacked && packed.size() == 0);
        return 0;
    }
    fuzz::check(failure == codec::Failure::None && packed.size() >= codec::HEADER_SIZE);
    codec::MallocBuffer unpacked;
    fuzz::check(codec::unpack(packed.data(), packed.size(), unpacked, failure));
    fuzz::check(failure == codec::Failure::None && unpacked.size() == size &&
                std::equal(data, data + size, unpacked.data()));

    // Cut into several members by small limits taken from the data: they
    // unpack to the same bytes.
    if (size >= 2) {
        codec::MemberLimits limits;
        // A member of one byte always fits (at most about 600 bits), so
        // the halving ends quickly.
        limits.maxStretch = 16 + int64_t{data[0]} * 8;
        limits.maxBits = 1000 + int64_t{data[1]} * 64;
        fuzz::check(codec::pack(data, size, packed, failure, limits));
        fuzz::check(failure == codec::Failure::None);
        fuzz::check(codec::unpack(packed.data(), packed.size(), unpacked, failure));
        fuzz::check(failure == codec::Failure::None && unpacked.size() == size &&
                    std::equal(data, data + size, unpacked.data()));
    }

    // The run-length form in pieces whose sizes come from the data itself.
    std::vector<uint8_t> whole(codec::runLengthBound(size) + codec::RUN_LENGTH_FINISH_BOUND);
    std::vector<uint8_t> cut(whole.size());
    codec::RunLengthEncoder one;
    std::size_t n = one.encode(data, size, whole.data());
    n += one.finish(whole.data() + n);
    codec::RunLengthEncoder pieces;
    std::size_t m = 0;
    for (std::size_t i = 0; i < size;) {
        const std::size_t k = std::min<std::size_t>(size - i, 1 + data[i] % 37);
        m += pieces.encode(data + i, k, cut.data() + m);
        i += k;
    }
    m += pieces.finish(cut.data() + m);
    fuzz::check(n == m && std::equal(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n),
                                     cut.begin()));
    return 0;
}
