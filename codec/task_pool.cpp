// codec/task_pool.cpp
// The pool's workers: each waits for a new run, takes task numbers from one
// counter until none is left, and reports back under the pool's mutex. A
// run begun without the caller has it join in when it finishes.

#include "codec/task_pool.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>

namespace qzf::codec {

namespace {

// The threads of a pool, and a background thread, take no signal sent to
// the process: they start with those blocked (a thread takes its creator's
// mask), so such a signal goes to one of the caller's threads, which may
// hold it off while it does what must not be cut in two (such as making a
// file and noting it for removal). The signals of a fault in the thread
// itself stay open, so that their handlers run.
class NoSignalsForNewThreads {
  public:
    NoSignalsForNewThreads()
    {
        sigset_t all;
        sigfillset(&all);
        for (const int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
            sigdelset(&all, own);
        pthread_sigmask(SIG_SETMASK, &all, &saved_);
    }
    ~NoSignalsForNewThreads()
    {
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    NoSignalsForNewThreads(const NoSignalsForNewThreads&) = delete;
    NoSignalsForNewThreads& operator=(const NoSignalsForNewThreads&) = delete;

  private:
    sigset_t saved_;
};

}  // namespace

TaskPool::TaskPool(int threads)
{
    const NoSignalsForNewThreads masked;
    const int wanted = threads < 1 ? 1 : threads > MAX_THREADS ? MAX_THREADS : threads;
    workers_.reserve(static_cast<std::size_t>(wanted - 1));
    for (int i = 1; i < wanted; ++i) {
#if defined(__cpp_exceptions)
        try {
            workers_.emplace_back([this] { workerLoop(); });
        } catch (const std::system_error&) {
            break;  // the system gives no more threads: the pool is smaller
        }
#else
        workers_.emplace_back([this] { workerLoop(); });
#endif
    }
}

TaskPool::~TaskPool()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        shutdown_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_)
        t.join();
}

void TaskPool::work()
{
    while (!failed_.load(std::memory_order_relaxed)) {
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= count_)
            return;
        if (!call_(context_, i))
            failed_.store(true, std::memory_order_relaxed);
    }
}

namespace {

// How long a thread looks for the next run (or for the workers' end) before
// it sleeps: about as long as waking a sleeping thread takes.
constexpr int SPINS = 4000;

inline void pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

void TaskPool::workerLoop()
{
    uint64_t seen = 0;
    for (;;) {
        for (int i = 0; i < SPINS && published_.load(std::memory_order_acquire) == seen; ++i)
            pause();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return shutdown_ || generation_ != seen; });
            if (shutdown_)
                return;
            seen = generation_;
        }
        work();
        if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            const std::lock_guard<std::mutex> lock(mutex_);
            busy_ = 0;
            done_.notify_one();
        }
    }
}

// Only for a pool without workers, so nobody else reads the run's fields.
bool TaskPool::runInline()
{
    const std::size_t count = count_;
    count_ = 0;  // a finish without a begin runs nothing
    for (std::size_t i = 0; i < count; ++i) {
        if (!call_(context_, i))
            return false;
    }
    return true;
}

bool TaskPool::runTasks(std::size_t count, Call call, void* context)
{
    if (workers_.empty() || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!call(context, i))
                return false;
        }
        return true;
    }
    beginTasks(count, call, context);
    return finish();
}

void TaskPool::beginTasks(std::size_t count, Call call, void* context)
{
    if (workers_.empty()) {
        call_ = call;
        context_ = context;
        count_ = count;
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        call_ = call;
        context_ = context;
        count_ = count;
        next_.store(0, std::memory_order_relaxed);
        failed_.store(false, std::memory_order_relaxed);
        busy_ = static_cast<int>(workers_.size());
        running_.store(busy_, std::memory_order_relaxed);
        ++generation_;
        published_.store(generation_, std::memory_order_release);
    }
    wake_.notify_all();
}

bool TaskPool::finish()
{
    if (workers_.empty())
        return runInline();
    work();
    for (int i = 0; i < SPINS && running_.load(std::memory_order_acquire) != 0; ++i)
        pause();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    const bool ok = !failed_.load(std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    return ok;
}

BackgroundThread::BackgroundThread()
{
    const NoSignalsForNewThreads masked;
#if defined(__cpp_exceptions)
    try {
        thread_ = std::thread([this] { loop(); });
        running_ = true;
    } catch (const std::system_error&) {
        running_ = false;  // jobs run on the caller's thread
    }
#else
    thread_ = std::thread([this] { loop(); });
    running_ = true;
#endif
}

BackgroundThread::~BackgroundThread()
{
    if (!running_)
        return;
    wait();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        shutdown_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void BackgroundThread::start(void (*job)(void*), void* context)
{
    if (!running_) {
        job(context);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        job_ = job;
        context_ = context;
    }
    wake_.notify_one();
}

void BackgroundThread::wait()
{
    if (!running_)
        return;
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return job_ == nullptr; });
}

void BackgroundThread::loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return shutdown_ || job_ != nullptr; });
        if (job_ == nullptr)
            return;  // shut down with no job in hand
        void (*const job)(void*) = job_;
        void* const context = context_;
        lock.unlock();
        job(context);
        lock.lock();
        job_ = nullptr;
        done_.notify_all();
    }
}

}  // namespace qzf::codec
