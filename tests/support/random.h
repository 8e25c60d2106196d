// tests/support/random.h
// The one pseudo-random generator of the tests, the fuzz targets and the
// benchmarks: xorshift32, so that every machine draws the same numbers.
// Header-only and free of the test framework, for the targets without it.
#pragma once

#include <cstdint>

namespace qzf::testing {

// state must not be 0 (the sequence would stay at 0).
struct Rng {
    uint32_t state;  // the last number drawn, or the seed
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // A number below n; n is not 0.
    uint32_t below(uint32_t n)
    {
        return next() % n;
    }
};

}  // namespace qzf::testing
