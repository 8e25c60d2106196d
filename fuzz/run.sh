#!/usr/bin/env bash
# Builds the reader's fuzz target with clang in build-fuzz and runs it for N
# seconds (first argument, default 20) from the seed corpus in fuzz/corpus.
# New inputs go to a scratch directory that is removed afterwards; inputs
# that crash are kept in build-fuzz/fuzz-findings/.
set -euo pipefail
seconds=${1:-20}
cd "$(dirname "$0")/.."

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQZF_FUZZ=ON -DBUILD_TESTING=OFF
cmake --build build-fuzz -j "$(nproc)" --target qzf_fuzz_reader

findings=build-fuzz/fuzz-findings
mkdir -p "$findings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build-fuzz/fuzz/qzf_fuzz_reader -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" fuzz/corpus
