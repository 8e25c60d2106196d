#!/usr/bin/env bash
# A program builds and links against a staged install of the library, once
# through find_package(qzf) and once through pkg-config, and both builds
# round-trip files through it.
#
#   consumer_test.sh BUILD_DIR
#
# BUILD_DIR is a configured and built tree.
set -euo pipefail

build="$(cd "${1:?usage: consumer_test.sh BUILD_DIR}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/qzf-consumer.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
stage="$scratch/stage"

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[ -n "$version" ] || { echo "no CMAKE_PROJECT_VERSION in $build/CMakeCache.txt" >&2; exit 1; }
compiler="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
compiler="${compiler:-g++}"
# The warnings of the project's own code apply to its public header too.
warnings="-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wimplicit-fallthrough -Werror"

step()
{
    local log="$scratch/$1.log"
    shift
    if ! "$@" > "$log" 2>&1; then
        cat "$log" >&2
        echo "FAILED: $*" >&2
        exit 1
    fi
}

step install cmake --install "$build" --prefix "$stage"
for f in include/qzf/qzf.h lib/libqzf.a lib/cmake/qzf/qzfConfig.cmake \
    lib/cmake/qzf/qzfConfigVersion.cmake lib/cmake/qzf/qzfTargets.cmake lib/pkgconfig/qzf.pc; do
    [ -f "$stage/$f" ] || { echo "FAILED: not installed: $f" >&2; exit 1; }
done

# Runs a consumer in a fresh folder (TEMP there too) and checks its report
# and that the intermediate files are gone.
run_consumer()
{
    local binary="$1" work="$scratch/work-$2"
    mkdir -p "$work"
    local out
    out="$(TEMP="$work" "$binary" "$work")" || { echo "FAILED: $2 consumer" >&2; exit 1; }
    [ "$out" = "consumer ok $version" ] || { echo "FAILED: $2 consumer said: $out" >&2; exit 1; }
    if ls "$work"/_RLE* > /dev/null 2>&1; then
        echo "FAILED: $2 consumer left an intermediate file" >&2
        exit 1
    fi
}

# ---- find_package ---------------------------------------------------------------------

# Only the staged prefix may provide the package (no registry, no system copy).
step cmake-configure cmake -S "$here/consumer" -B "$scratch/cmake-build" \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_PREFIX_PATH="$stage" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
    "-DCMAKE_CXX_FLAGS=$warnings"
grep -q "qzf $version from $stage/lib/cmake/qzf" "$scratch/cmake-configure.log" || {
    cat "$scratch/cmake-configure.log" >&2
    echo "FAILED: find_package did not find the staged qzf $version" >&2
    exit 1
}
step cmake-build cmake --build "$scratch/cmake-build"
run_consumer "$scratch/cmake-build/qzf_consumer" cmake

# A version the package does not give is refused.
mkdir -p "$scratch/too-new"
sed 's/find_package(qzf 1.0 REQUIRED)/find_package(qzf 99 REQUIRED)/' \
    "$here/consumer/CMakeLists.txt" > "$scratch/too-new/CMakeLists.txt"
cp "$here/consumer/main.cpp" "$scratch/too-new/"
if cmake -S "$scratch/too-new" -B "$scratch/too-new/build" -DCMAKE_PREFIX_PATH="$stage" \
    > "$scratch/too-new.log" 2>&1; then
    echo "FAILED: find_package(qzf 99) succeeded" >&2
    exit 1
fi

# ---- pkg-config ----------------------------------------------------------------------

export PKG_CONFIG_PATH="$stage/lib/pkgconfig"
export PKG_CONFIG_LIBDIR="$stage/lib/pkgconfig"  # nothing from the system's own paths
[ "$(pkg-config --modversion qzf)" = "$version" ] || {
    echo "FAILED: pkg-config --modversion qzf: $(pkg-config --modversion qzf)" >&2
    exit 1
}
flags="$(pkg-config --cflags --libs qzf)"
# The .pc finds its prefix from where it lies: its folders are the stage's.
include_dir="$(pkg-config --variable=includedir qzf)"
lib_dir="$(pkg-config --variable=libdir qzf)"
if [ "$(realpath "$include_dir")" != "$(realpath "$stage/include")" ] ||
    [ "$(realpath "$lib_dir")" != "$(realpath "$stage/lib")" ]; then
    echo "FAILED: pkg-config points outside the stage: $flags" >&2
    exit 1
fi
# shellcheck disable=SC2086  # the flags are words
step pkg-config-build "$compiler" -std=c++17 $warnings -o "$scratch/pc-consumer" \
    "$here/consumer/main.cpp" $flags
run_consumer "$scratch/pc-consumer" pkg-config

echo "consumer builds through find_package and pkg-config: ok ($version)"
