// lib/threads_test.cpp
// The thread count read from QZF_THREADS: what is taken, what is ignored.

#include "lib/threads.h"

#include <gtest/gtest.h>

#include <string_view>

namespace qzf {
namespace {

TEST(ThreadCount, ValuesTakenOrIgnored)
{
    struct Case {
        std::string_view value;
        int cpus;
        int expected;
    };
    const Case cases[] = {
        // Unset: the usable processors, at most 8, at least 1.
        {"", 15, 8},
        {"", 3, 3},
        {"", 1, 1},
        {"", 0, 1},
        // A positive count is taken whatever the processors.
        {"1", 15, 1},
        {"2", 1, 2},
        {"12", 4, 12},
        {"007", 15, 7},
        {"256", 15, 256},
        // Above what a pool runs: the most it runs, without overflowing.
        {"257", 15, 256},
        {"99999999999999999999", 15, 256},
        // Anything else is ignored.
        {"0", 15, 8},
        {"000", 3, 3},
        {"-2", 15, 8},
        {"+2", 15, 8},
        {" 2", 15, 8},
        {"2 ", 15, 8},
        {"2x", 15, 8},
        {"two", 4, 4},
        {"1.5", 15, 8},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseThreadCount(c.value, c.cpus), c.expected)
            << "value '" << c.value << "' with " << c.cpus << " cpus";
}

}  // namespace
}  // namespace qzf
