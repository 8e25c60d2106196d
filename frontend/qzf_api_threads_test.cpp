// frontend/qzf_api_threads_test.cpp
// Tests that eight threads making the C interface's buffer and decoder calls
// at once, each on buffers and a decoder of its own, get what one thread
// gets alone. Also built under ThreadSanitizer (the tsan preset).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "codec/codec_test_support.h"
#include "qzf/qzf.h"

namespace {

using qzf::testing::Bytes;

Bytes source(int i)
{
    namespace corpus = qzf::codec::testing;
    const auto seed = static_cast<uint32_t>(i + 1);
    switch (i % 4) {
    case 0:
        return corpus::textCorpus(120000 + 1000 * static_cast<std::size_t>(i), seed);
    case 1:
        return corpus::runsCorpus(150000, seed);
    case 2:
        return corpus::skewedCorpus(90000, seed, true);
    default:
        return qzf::testing::randomBytes(60000, seed);
    }
}

// A buffer call's bytes; status in *status.
Bytes call(int (*f)(const void*, size_t, void**, size_t*), const Bytes& in, int* status)
{
    void* out = nullptr;
    std::size_t size = 0;
    *status = f(in.data(), in.size(), &out, &size);
    Bytes bytes(static_cast<const uint8_t*>(out), static_cast<const uint8_t*>(out) + size);
    qzf_free(out);
    return bytes;
}

// The decoder's output for in, cut in pieces that follow from seed; -1 for
// a failed call.
Bytes decodeInPieces(const Bytes& in, uint32_t seed, int* status)
{
    qzf::codec::testing::Rng rng{seed | 1u};
    qzf_decoder* d = qzf_decoder_create();
    Bytes out;
    uint8_t room[5000];
    std::size_t pos = 0;
    bool last = false;  // the end was said: from then on, all the rest is given
    *status = d == nullptr ? -1 : 0;
    while (*status == 0) {
        const std::size_t give =
            last ? in.size() - pos : std::min<std::size_t>(in.size() - pos, 1 + rng.below(3000));
        last = pos + give == in.size();
        std::size_t used = 0;
        std::size_t produced = 0;
        *status = qzf_decoder_update(d, in.data() + pos, give, &used, room, 1 + rng.below(5000),
                                     &produced, last ? 1 : 0);
        pos += used;
        out.insert(out.end(), room, room + produced);
        if (last && produced == 0)
            break;
    }
    qzf_decoder_free(d);
    return out;
}

TEST(Threads, EightThreadsMakeBufferAndDecoderCallsAtOnce)
{
    constexpr int THREADS = 8;
    std::vector<Bytes> sources;
    std::vector<Bytes> packed;
    for (int i = 0; i < THREADS; ++i) {
        sources.push_back(source(i));
        int status = -1;
        packed.push_back(call(qzf_pack_buffer, sources.back(), &status));
        ASSERT_EQ(status, QZF_OK);
    }
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    threads.reserve(THREADS);
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < THREADS) {
            }
            const auto idx = static_cast<std::size_t>(i);
            for (uint32_t round = 0; round < 3; ++round) {
                int status = -1;
                if (call(qzf_pack_buffer, sources[idx], &status) != packed[idx] || status != 0)
                    ++failures;
                if (call(qzf_unpack_buffer, packed[idx], &status) != sources[idx] || status != 0)
                    ++failures;
                const uint32_t seed = 100 * round + static_cast<uint32_t>(i);
                if (decodeInPieces(packed[idx], seed, &status) != sources[idx] || status != 0)
                    ++failures;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
