// codec/threads_test.cpp
// Several threads packing and unpacking different buffers at once each get
// the results one thread gets alone; and the codec runs on a thread with a
// stack of 64 KiB. Also built under ThreadSanitizer (the tsan preset).

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <vector>

#include "codec/codec_test_support.h"

namespace qzf::codec {
namespace {

using qzf::testing::Bytes;

// The index picks both the kind of data (i % 4) and the seed, so indices 0 to 7 cover each kind
// twice with different seeds: 0 and 4 are both text, of 150000 and 154000 bytes.
Bytes source(int i)
{
    switch (i % 4) {
    case 0:
        return testing::textCorpus(150000 + 1000 * static_cast<std::size_t>(i),
                                   static_cast<uint32_t>(i));
    case 1:
        return testing::runsCorpus(200000, static_cast<uint32_t>(i));
    case 2:
        return testing::skewedCorpus(100000, static_cast<uint32_t>(i));
    default:
        return qzf::testing::randomBytes(80000, static_cast<uint32_t>(i));
    }
}

TEST(Threads, EightThreadsPackAndUnpackAtOnce)
{
    constexpr int THREADS = 8;
    std::vector<Bytes> sources;
    std::vector<Bytes> packed;
    // The expected packings are made here, before the threads start. After that both vectors are
    // only read, so the threads share them without a lock.
    for (int i = 0; i < THREADS; ++i) {
        sources.push_back(source(i));
        packed.push_back(testing::packBytes(sources.back()));
    }
    // Atomic because several threads may add to it at once; the one expectation on it is made on
    // the test's own thread.
    std::atomic<int> failures{0};
    qzf::testing::runTogether(THREADS, [&](int i) {
        for (int round = 0; round < 3; ++round) {
            if (testing::packBytes(sources[static_cast<std::size_t>(i)]) !=
                packed[static_cast<std::size_t>(i)])
                ++failures;
            const testing::Decoded d = testing::decodeOneShot(packed[static_cast<std::size_t>(i)]);
            if (d.damaged || d.bytes != sources[static_cast<std::size_t>(i)])
                ++failures;
            const testing::Decoded s =
                testing::decodeStreaming(packed[static_cast<std::size_t>(i)], 4093, 8191);
            if (s.damaged || s.bytes != sources[static_cast<std::size_t>(i)])
                ++failures;
        }
    });
    EXPECT_EQ(failures.load(), 0);
}

// Carries the input in and the verdict out, since a pthread start routine takes a single pointer.
// The source is borrowed and must outlive the thread.
struct SmallStackJob {
    const Bytes* src;
    bool ok = false;
};

void* smallStackRun(void* arg)
{
    auto* job = static_cast<SmallStackJob*>(arg);
    MallocBuffer packed;
    MallocBuffer unpacked;
    Failure failure = Failure::None;
    // The chain stops at the first step that fails, so unpack never gets the output of a failed
    // pack, and the bytes are compared only after both succeeded.
    job->ok = pack(job->src->data(), job->src->size(), packed, failure) &&
              failure == Failure::None && unpack(packed.data(), packed.size(), unpacked, failure) &&
              failure == Failure::None &&
              Bytes(unpacked.data(), unpacked.data() + unpacked.size()) == *job->src;
    return nullptr;
}

TEST(Threads, RunsOnA64KiBStack)
{
    const Bytes src = testing::skewedCorpus(50000, 21);
    SmallStackJob job{&src};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // 64 * 1024 is 65536 bytes. The size must be set before pthread_create, which reads it from
    // attr.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, smallStackRun, &job), 0);
    // The join keeps job and src alive while the thread uses them, and makes its write to the
    // plain bool ok visible here.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(job.ok);
}

}  // namespace
}  // namespace qzf::codec
