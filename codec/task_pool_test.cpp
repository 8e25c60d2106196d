// codec/task_pool_test.cpp
// Tests that the task pool runs every task once whatever its size, hands
// the tasks' writes back to the caller, stops beginning tasks once one has
// failed, and can be used again after a failure; and that a run begun runs
// on the workers while the caller does its own work.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "codec/task_pool.h"

namespace qzf::codec {
namespace {

TEST(TaskPool, EveryTaskRunsOnceAndItsWritesReachTheCaller)
{
    for (const int threads : {1, 2, 3, 8}) {
        TaskPool pool(threads);
        EXPECT_EQ(pool.threads(), threads);
        for (const std::size_t count :
             {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{1000}}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count));
            std::vector<int> runs(count, 0);  // plain ints: each written by one task
            ASSERT_TRUE(pool.run(count, [&](std::size_t i) {
                runs[i] += 1;
                return true;
            }));
            EXPECT_EQ(std::vector<int>(count, 1), runs);
        }
    }
}

TEST(TaskPool, ThreadCountsOutOfRangeGiveOneThread)
{
    for (const int threads : {0, -3}) {
        TaskPool pool(threads);
        EXPECT_EQ(pool.threads(), 1);
        int sum = 0;
        EXPECT_TRUE(pool.run(4, [&](std::size_t i) {
            sum += static_cast<int>(i);
            return true;
        }));
        EXPECT_EQ(sum, 6);
    }
}

// The first task fails; every other task waits until the pool says it is
// stopping. So at most one task per thread begins besides the failing one,
// and the pool then runs the next batch of tasks in full.
TEST(TaskPool, AFailedTaskStopsTheOthers)
{
    for (const int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(threads);
        TaskPool pool(threads);
        std::atomic<int> begun{0};
        const bool ok = pool.run(10000, [&](std::size_t i) {
            ++begun;
            if (i == 0)
                return false;
            while (!pool.stopping()) {
            }
            return true;
        });
        EXPECT_FALSE(ok);
        EXPECT_LE(begun.load(), threads);
        EXPECT_FALSE(pool.stopping());

        std::atomic<int> again{0};
        EXPECT_TRUE(pool.run(100, [&](std::size_t) {
            ++again;
            return true;
        }));
        EXPECT_EQ(again.load(), 100);
    }
}

TEST(TaskPool, WithOneThreadTasksRunInOrderOnTheCaller)
{
    TaskPool pool(1);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::size_t> order;
    bool onCaller = true;
    EXPECT_FALSE(pool.run(10, [&](std::size_t i) {
        order.push_back(i);
        onCaller = onCaller && std::this_thread::get_id() == caller;
        return i != 6;
    }));
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(onCaller);
}

// begin starts the tasks on the workers: the caller waits, before finish,
// until task 0 has run (without workers nothing runs before finish, so that
// case is checked after it). finish then runs the rest and gives run's
// result, a failed task included; the pool is used again afterwards.
TEST(TaskPool, BegunTasksRunWhileTheCallerWaitsAndFinishEndsThem)
{
    for (const int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(threads);
        TaskPool pool(threads);
        for (const bool failing : {false, true}) {
            std::mutex m;
            std::condition_variable cv;
            bool firstRan = false;
            std::vector<int> runs(500, 0);
            auto task = [&](std::size_t i) {
                runs[i] += 1;
                if (i == 0) {
                    const std::lock_guard<std::mutex> lock(m);
                    firstRan = true;
                    cv.notify_all();
                }
                return !(failing && i == 0);
            };
            pool.begin(runs.size(), task);
            if (threads > 1) {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return firstRan; });
            }
            EXPECT_EQ(pool.finish(), !failing);
            EXPECT_TRUE(firstRan);
            if (!failing) {
                EXPECT_EQ(runs, std::vector<int>(runs.size(), 1));
            }
        }
        std::atomic<int> again{0};
        auto count = [&](std::size_t) {
            ++again;
            return true;
        };
        pool.begin(100, count);
        EXPECT_TRUE(pool.finish());
        EXPECT_EQ(again.load(), 100);
        EXPECT_TRUE(pool.finish()) << "a finish without a begin runs nothing";
        EXPECT_EQ(again.load(), 100);
    }
}

// The signals that the calling thread blocks, of those the test looks at.
struct Mask {
    bool term = false;
    bool interrupt = false;
    bool segv = false;
};

Mask currentMask()
{
    sigset_t set;
    pthread_sigmask(SIG_BLOCK, nullptr, &set);
    return Mask{sigismember(&set, SIGTERM) == 1, sigismember(&set, SIGINT) == 1,
                sigismember(&set, SIGSEGV) == 1};
}

// A signal sent to the process must reach the caller's thread, which holds
// it off while it makes a file and notes it for removal: a worker that took
// it then would end the process with the file left behind. The signals of a
// fault in the thread itself stay open.
TEST(TaskPool, WorkersAndTheBackgroundThreadTakeNoSignalSentToTheProcess)
{
    const Mask caller = currentMask();
    ASSERT_FALSE(caller.term);
    TaskPool pool(4);
    const pthread_t self = pthread_self();
    std::mutex m;
    std::vector<Mask> seen;
    // Tasks that wait for each other, so that the workers run some of them.
    std::atomic<int> arrived{0};
    ASSERT_TRUE(pool.run(4, [&](std::size_t) {
        arrived.fetch_add(1);
        while (arrived.load() < 4) {
        }
        if (pthread_equal(pthread_self(), self) == 0) {
            const std::lock_guard<std::mutex> lock(m);
            seen.push_back(currentMask());
        }
        return true;
    }));
    ASSERT_EQ(seen.size(), 3u);
    for (const Mask& w : seen) {
        EXPECT_TRUE(w.term);
        EXPECT_TRUE(w.interrupt);
        EXPECT_FALSE(w.segv);
    }
    BackgroundThread background;
    Mask inBackground;
    background.start([](void* out) { *static_cast<Mask*>(out) = currentMask(); }, &inBackground);
    background.wait();
    EXPECT_TRUE(inBackground.term);
    EXPECT_FALSE(inBackground.segv);
    // The caller's own mask is as it was.
    const Mask after = currentMask();
    EXPECT_EQ(after.term, caller.term);
    EXPECT_EQ(after.segv, caller.segv);
}

}  // namespace
}  // namespace qzf::codec
