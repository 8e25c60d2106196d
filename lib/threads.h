// lib/threads.h
// The number of threads a run of the library's file calls works on: the
// processors the process may use, at most DEFAULT_THREAD_LIMIT, unless the
// environment variable QZF_THREADS names a count.
#pragma once

#include <string_view>

namespace qzf {

inline constexpr int DEFAULT_THREAD_LIMIT = 8;

// The thread count from the value of QZF_THREADS (empty when it is not set)
// and the usable processor count. A value of decimal digits alone naming 1 or
// more is taken, at most codec::MAX_THREADS (the most a task pool runs); any
// other value (empty, 0, a sign, blanks, other characters) is ignored and
// gives the default, min(cpus, DEFAULT_THREAD_LIMIT), at least 1.
int parseThreadCount(std::string_view value, int cpus);

// parseThreadCount of the process's environment and affinity mask.
int runThreadCount();

}  // namespace qzf
