// fuzz/fuzz_codec_guard.cpp
// libFuzzer target: the codec's decoder on any input that ends right before
// an unreadable page, in one piece and in pieces of one byte; both must end
// (done, damaged or at the output limit) with the same bytes, and the
// whole-buffer unpack must agree with them.

#include <algorithm>

#include "codec/buffer.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    using namespace qzf;
    const fuzz::GuardedCopy input(data, size);
    const fuzz::Decoding whole =
        fuzz::decode(input.data(), size, [size](bool) { return size + (1 << 16); });
    const fuzz::Decoding bytewise = fuzz::decode(
        input.data(), size, [](bool in) { return in ? std::size_t{1} : std::size_t{1 << 16}; });
    fuzz::check(whole.bytes == bytewise.bytes && whole.damaged == bytewise.damaged &&
                whole.stopped == bytewise.stopped);
    if (!whole.stopped) {
        codec::MallocBuffer out;
        codec::Failure failure = codec::Failure::None;
        fuzz::check(codec::unpack(input.data(), size, out, failure));
        fuzz::check((failure == codec::Failure::Damaged) == whole.damaged);
        if (!whole.damaged)
            fuzz::check(out.size() == whole.bytes.size() &&
                        std::equal(whole.bytes.begin(), whole.bytes.end(), out.data()));
    }
    return 0;
}
