#!/usr/bin/env bash
# Builds the program alone (no tests, no benchmarks) in build/ and runs
# its main job on a sample: pack, unpack, compare. Installs only what the
# build needs (a compiler, CMake, make) when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DQZF_BENCHMARKS=OFF
cmake --build build -j "$(nproc)" --target qzf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat README.md scripts/*.sh > "$work/sample.txt"
build/qzf "$work/sample.txt" "$work/sample.qzf" c
build/qzf "$work/sample.qzf" "$work/sample.out" d
cmp "$work/sample.txt" "$work/sample.out"
echo "sample packed from $(stat -c %s "$work/sample.txt") to $(stat -c %s "$work/sample.qzf") bytes and restored unchanged"
