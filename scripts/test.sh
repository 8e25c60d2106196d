#!/usr/bin/env bash
# Builds qzf with warnings as errors and runs the whole test suite, then the
# suite's fast part again under AddressSanitizer and UndefinedBehaviorSanitizer,
# the thread tests of the codec and of the C interface under ThreadSanitizer,
# the fuzz targets for a short while, and the format and tidy checks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_OUTPUT_ON_FAILURE=1

# The ci workflow: configure build/ with warnings as errors, build, run all.
cmake --workflow --preset ci

cmake --preset asan-ubsan
cmake --build --preset asan-ubsan
ctest --preset asan-ubsan

# The thread tests under ThreadSanitizer (only their targets are built).
cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan

bash fuzz/run.sh 20
bash scripts/check-format.sh
bash scripts/check-tidy.sh build
