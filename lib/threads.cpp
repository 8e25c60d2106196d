// lib/threads.cpp
// The thread count of a run, from QZF_THREADS and the processor count.

#include "lib/threads.h"

#include <algorithm>

#include "codec/task_pool.h"
#include "platform/cpus.h"
#include "platform/system.h"

namespace qzf {

int parseThreadCount(std::string_view value, int cpus)
{
    const int fallback = std::clamp(cpus, 1, DEFAULT_THREAD_LIMIT);
    if (value.empty())
        return fallback;
    int count = 0;
    for (const char c : value) {
        if (c < '0' || c > '9')
            return fallback;
        count = std::min(count * 10 + (c - '0'), codec::MAX_THREADS + 1);
    }
    return count == 0 ? fallback : std::min(count, codec::MAX_THREADS);
}

int runThreadCount()
{
    return parseThreadCount(platform::environmentValue("QZF_THREADS"), platform::usableCpuCount());
}

}  // namespace qzf
