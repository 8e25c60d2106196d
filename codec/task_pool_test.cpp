// codec/task_pool_test.cpp
// Tests that the task pool runs every task once whatever its size, hands
// the tasks' writes back to the caller, stops beginning tasks once one has
// failed, and can be used again after a failure; and that a run begun runs
// on the workers while the caller does its own work.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qzf::codec
