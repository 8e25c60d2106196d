#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz and runs them one after
# another from the seed corpus in fuzz/corpus, N seconds in all (first
# argument, default 20), shared evenly. Inputs up to 8 KiB, without the
# length ramp, so that seeds longer than a 512-byte block are mutated whole.
# New inputs go to a scratch directory that is removed afterwards; inputs
# that crash are kept in build-fuzz/fuzz-findings/.
set -euo pipefail
seconds=${1:-20}
cd "$(dirname "$0")/.."

targets=(qzf_fuzz_reader qzf_fuzz_codec_guard qzf_fuzz_codec_split qzf_fuzz_codec_round_trip
    qzf_fuzz_codec_threads)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQZF_FUZZ=ON -DBUILD_TESTING=OFF
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"

findings=build-fuzz/fuzz-findings
mkdir -p "$findings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
share=$(( (seconds + ${#targets[@]} - 1) / ${#targets[@]} ))
for target in "${targets[@]}"; do
    mkdir -p "$work/$target"
    build-fuzz/fuzz/"$target" -max_total_time="$share" -max_len=8192 -len_control=0 \
        -print_final_stats=1 -artifact_prefix="$findings/$target-" "$work/$target" fuzz/corpus
done
