// codec/task_pool.h
// A set of worker threads owned by its caller, that runs numbered tasks and
// returns when they have all ended. No globals: each user makes its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace qzf::codec {

// The most threads a pool runs, the caller's own included.
inline constexpr int MAX_THREADS = 256;

class TaskPool {
  public:
    // A pool of `threads` threads: the caller's own and threads - 1 workers,
    // started here and kept until the pool goes. threads is clamped to
    // 1..MAX_THREADS; with 1 every task runs inline on the calling thread. A
    // worker the system refuses to start leaves the pool smaller: what a pool
    // computes never depends on how many threads it has.
    explicit TaskPool(int threads);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // The threads that run tasks, the caller's own included (1 or more).
    int threads() const
    {
        return static_cast<int>(workers_.size()) + 1;
    }

    // Runs task(i) once for each i in [0, count), on the workers and on the
    // calling thread, lower indices begun first, and returns when every task
    // begun has ended. task(i) returns false to fail: from then on no task is
    // begun, and run returns false. Tasks running at the same time must not
    // write the same memory; what a task wrote is visible to the caller when
    // run returns. REQUIRES: no task calls run on this pool.
    template <typename Task> bool run(std::size_t count, Task&& task)
    {
        using Callable = std::remove_reference_t<Task>;
        auto call = [](void* context, std::size_t i) -> bool {
            return (*static_cast<Callable*>(context))(i);
        };
        return runTasks(count, call, const_cast<void*>(static_cast<const void*>(&task)));
    }

    // run in two halves, so that the caller can do work of its own while the
    // workers run the tasks: begin starts task(i) for each i in [0, count) on
    // the workers, lower indices first, and returns at once; finish runs what
    // is left on the calling thread too, waits until every task begun has
    // ended and returns what run would. task must live until finish returns,
    // and nothing but the caller's own work may come between the two. Without
    // workers every task runs in finish.
    template <typename Task> void begin(std::size_t count, Task& task)
    {
        using Callable = std::remove_reference_t<Task>;
        auto call = [](void* context, std::size_t i) -> bool {
            return (*static_cast<Callable*>(context))(i);
        };
        beginTasks(count, call, const_cast<void*>(static_cast<const void*>(&task)));
    }
    bool finish();

    // True while the current run has a failed task: a long task may look at
    // it now and then and give up early (returning false itself).
    bool stopping() const
    {
        return failed_.load(std::memory_order_relaxed);
    }

  private:
    using Call = bool (*)(void*, std::size_t);

    bool runTasks(std::size_t count, Call call, void* context);
    void beginTasks(std::size_t count, Call call, void* context);
    // Runs every task of the current run inline (a pool without workers).
    bool runInline();
    // Takes and runs tasks of the current run until none is left.
    void work();
    void workerLoop();

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;  // workers wait here for a run or the end
    std::condition_variable done_;  // the caller waits here for the workers
    uint64_t generation_ = 0;       // runs begun; a worker takes each once
    int busy_ = 0;                  // workers still in the current run
    bool shutdown_ = false;
    // Copies of generation_ and busy_ that the threads look at for a while
    // before they sleep, so that runs that follow one another closely do
    // not each wait for the system to wake every worker.
    std::atomic<uint64_t> published_{0};
    std::atomic<int> running_{0};

    // The current run.
    Call call_ = nullptr;
    void* context_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};  // the next task to begin
    std::atomic<bool> failed_{false};
};

// One thread of its own that runs a job beside its caller's work, one job
// at a time (such as the reading and writing of a pass while its threads
// decode). When the system refuses the thread, start runs the job on the
// caller's thread before it returns: the result is the same.
class BackgroundThread {
  public:
    BackgroundThread();
    ~BackgroundThread();  // waits for the job in hand
    BackgroundThread(const BackgroundThread&) = delete;
    BackgroundThread& operator=(const BackgroundThread&) = delete;

    // Begins job(context). REQUIRES: no job in hand (wait() since the last).
    void start(void (*job)(void*), void* context);
    // Returns once the job begun last has ended; what it wrote is then
    // visible to the caller.
    void wait();

  private:
    void loop();

    std::thread thread_;
    bool running_ = false;  // the thread was started
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    void (*job_)(void*) = nullptr;  // the job in hand, until it ends
    void* context_ = nullptr;
    bool shutdown_ = false;
};

}  // namespace qzf::codec
