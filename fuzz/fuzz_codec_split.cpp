// fuzz/fuzz_codec_split.cpp
// libFuzzer target: the streaming decoder fed at random split points, with
// output rooms of random sizes, against the one-shot decoding of the same
// input. The first four bytes seed the splits; the rest is the input.

#include <cstring>

#include "fuzz/fuzz_support.h"
#include "tests/support/random.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    using namespace qzf;
    if (size < 4)
        return 0;
    uint32_t seed = 0;
    std::memcpy(&seed, data, sizeof seed);
    qzf::testing::Rng rng{seed | 1u};
    data += 4;
    size -= 4;
    const fuzz::Decoding oneShot =
        fuzz::decode(data, size, [size](bool) { return size + (1 << 16); });
    auto next = [&rng](bool in) {
        // Mostly small pieces, now and then a large one; input pieces may
        // be empty.
        const uint32_t r = rng.next() >> 8;
        const std::size_t small = r % 19;
        const std::size_t piece = (r & 0xF00000) == 0 ? 700 + r % 5000 : small;
        return in ? piece : piece + 1;
    };
    const fuzz::Decoding split = fuzz::decode(data, size, next);
    fuzz::check(split.bytes == oneShot.bytes && split.damaged == oneShot.damaged &&
                split.stopped == oneShot.stopped &&
                (split.stopped || split.total == oneShot.total));
    return 0;
}
