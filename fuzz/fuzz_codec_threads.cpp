// fuzz/fuzz_codec_threads.cpp
// libFuzzer target: the codec on several threads against one thread. Any
// bytes unpack on 2 and 3 threads, with members of a few hundred bytes
// decoded in chunks of 256 bytes, to what one decoder gives (damage
// included); any bytes pack, in pieces of 64 bytes to 2 KiB as the data
// says, to one thread's bytes; and those bytes unpack in chunks to the data.

#include <algorithm>

#include "codec/buffer.h"
#include "codec/parallel_pack.h"
#include "codec/parallel_unpack.h"
#include "codec/task_pool.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qzf;

// The pools live as long as the fuzzer: starting threads per input would
// be most of the work.
codec::TaskPool& pool(int threads)
{
    static codec::TaskPool two(2);
    static codec::TaskPool three(3);
    return threads == 2 ? two : three;
}

bool same(const codec::MallocBuffer& a, const codec::MallocBuffer& b)
{
    return a.size() == b.size() && std::equal(a.data(), a.data() + a.size(), b.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    codec::UnpackTuning tiny;
    tiny.largeMember = 300;
    tiny.chunkBytes = 256;

    // The input as packed data.
    codec::MallocBuffer one;
    codec::Failure oneFailure = codec::Failure::None;
    fuzz::check(codec::unpack(data, size, one, oneFailure));
    for (const int threads : {2, 3}) {
        codec::MallocBuffer many;
        codec::Failure failure = codec::Failure::None;
        fuzz::check(codec::unpackParallel(pool(threads), data, size, many, failure, tiny));
        fuzz::check(failure == oneFailure && same(many, one));
    }

    // The input as a source.
    codec::MallocBuffer packed;
    fuzz::check(codec::pack(data, size, packed, oneFailure));
    const std::size_t piece = size == 0 ? 64 : 64 + std::size_t{data[0]} * 8;
    codec::MallocBuffer many;
    codec::Failure failure = codec::Failure::None;
    fuzz::check(
        codec::packParallel(pool(3), data, size, many, failure, codec::MemberLimits{}, piece));
    fuzz::check(failure == oneFailure && same(many, packed));
    if (oneFailure == codec::Failure::None) {
        fuzz::check(
            codec::unpackParallel(pool(2), packed.data(), packed.size(), many, failure, tiny));
        fuzz::check(failure == codec::Failure::None && many.size() == size &&
                    std::equal(data, data + size, many.data()));
    }
    return 0;
}
