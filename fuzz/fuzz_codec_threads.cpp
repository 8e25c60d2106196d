// fuzz/fuzz_codec_threads.cpp
// libFuzzer target: the codec on several threads against one thread. Any
// bytes unpack on 2 and 3 threads, with members of a few hundred bytes
// decoded in chunks of 256 bytes, to what one decoder gives (damage
// included, and where in a member it is met); any bytes pack, in pieces of 64 bytes to 2 KiB as the data
// says, to one thread's bytes; and those bytes unpack in chunks to the data.
// The first member also goes through rounds of chunks from a window of a
// few hundred bytes, the rest by a decoder resumed where the rounds stop,
// against one decoder of that member alone.

#include <algorithm>

#include <vector>

#include "codec/buffer.h"
#include "codec/chunk_decoder.h"
#include "codec/decoder.h"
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

// What the first member decodes to, its progress count and its end (-1:
// damaged, and where) by one decoder.
struct MemberResult {
    std::vector<uint8_t> bytes;
    int64_t groups = 0;
    int64_t end = -1;
    codec::DamagePlace damage = codec::DamagePlace::None;
};

MemberResult decodeRest(codec::Decoder& d, const uint8_t* in, std::size_t n, MemberResult r)
{
    uint8_t room[4096];
    std::size_t pos = 0;
    for (;;) {
        std::size_t used = 0;
        std::size_t produced = 0;
        const codec::Decoder::Status status =
            d.update(in + pos, n - pos, used, room, sizeof room, produced, true);
        pos += used;
        r.bytes.insert(r.bytes.end(), room, room + produced);
        if (status == codec::Decoder::Status::Damaged) {
            r.damage = d.damagePlace();
            return r;
        }
        if (status == codec::Decoder::Status::Done) {
            r.groups = d.groupCount();
            r.end = d.memberEnd();
            return r;
        }
    }
}

MemberResult byRounds(const uint8_t* in, std::size_t n, std::size_t window)
{
    using Step = codec::StreamedMember::Step;
    codec::StreamedMember::Limits limits;
    limits.chunkBytes = 256;
    limits.roundOutput = 4096;
    limits.roundSymbols = 2048;
    codec::StreamedMember member(pool(3), limits);
    codec::Decoder d(false, codec::Decoder::MemberMode{true, false});
    Step step = Step::Decline;
    std::size_t have = std::min(n, window);
    for (;;) {
        fuzz::check(member.begin(in, have, have == n, step));
        if (step != Step::NeedInput)
            break;
        fuzz::check(have < n);
        have = std::min(n, 2 * have);
    }
    if (step == Step::Decline)
        return decodeRest(d, in, n, MemberResult{});
    codec::MallocBuffer out;
    std::size_t size = window;
    for (;;) {
        const auto first = static_cast<std::size_t>(member.firstByte());
        fuzz::check(first <= n);
        const std::size_t k = std::min(n - first, size);
        fuzz::check(member.round(in + first, k, first + k == n, out, step));
        if (step == Step::NeedInput) {
            fuzz::check(first + k < n);
            size *= 2;
            continue;
        }
        if (step == Step::Decline)
            break;
        size = window;
        if (step == Step::Finished)
            return {std::vector<uint8_t>(out.data(), out.data() + out.size()), member.groups(),
                    member.end()};
    }
    MemberResult r;
    r.bytes.assign(out.data(), out.data() + out.size());
    const auto at = static_cast<std::size_t>(member.position() >> 3);
    if (at >= n) {
        // The input ends before the member's bits, at a symbol boundary.
        r.damage = member.stage() == 0 ? codec::DamagePlace::Item : codec::DamagePlace::EscapeGroup;
        return r;
    }
    fuzz::check(d.resume(in, member.headBytes(), member.position(), member.stage(), member.count(),
                         member.groups(), in[at]));
    return decodeRest(d, in + at + 1, n - at - 1, r);
}

// Where one decoder of every member finds the damage.
codec::DamagePlace damageOfOne(const uint8_t* in, std::size_t n)
{
    codec::Decoder d;
    return decodeRest(d, in, n, MemberResult{}).damage;
}

// Where the batches find it, taken as unpackParallel takes them.
codec::DamagePlace damageOfBatches(int threads, const uint8_t* in, std::size_t n,
                                   const codec::UnpackTuning& tuning)
{
    codec::MemberBatch batch(tuning);
    std::size_t pos = 0;
    for (;;) {
        fuzz::check(batch.decode(pool(threads), in + pos, n - pos, true,
                                 static_cast<std::size_t>(4 * threads)));
        if (batch.status() == codec::MemberBatch::Status::Damaged)
            return batch.damagePlace();
        if (batch.status() != codec::MemberBatch::Status::More)
            return codec::DamagePlace::None;
        fuzz::check(batch.consumed() > 0);
        pos += batch.consumed();
    }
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
        // What a file layer writes last at damage.
        fuzz::check(damageOfBatches(threads, data, size, tiny) == damageOfOne(data, size));
    }

    // Its first member in rounds.
    {
        codec::Decoder d(false, codec::Decoder::MemberMode{true, false});
        const MemberResult expected = decodeRest(d, data, size, MemberResult{});
        const std::size_t window = size == 0 ? 300 : 300 + std::size_t{data[size - 1]};
        const MemberResult got = byRounds(data, size, window);
        fuzz::check(got.bytes == expected.bytes && got.end == expected.end &&
                    got.damage == expected.damage &&
                    (got.end < 0 || got.groups == expected.groups));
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
