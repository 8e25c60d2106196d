#!/usr/bin/env bash
# A program builds and links against an installed library, through
# find_package(qzf) (the shared and the static library) and through
# pkg-config, and every build round-trips files through it.
#
#   consumer_test.sh BUILD_DIR                 installs BUILD_DIR into a stage first
#   consumer_test.sh --installed PREFIX VERSION  an installed tree, e.g. the usr/ of
#                                              unpacked .debs
#
# BUILD_DIR is a configured and built tree.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/qzf-consumer.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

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

if [ "${1:-}" = "--installed" ]; then
    prefix="$(cd "${2:?usage: consumer_test.sh --installed PREFIX VERSION}" && pwd)"
    version="${3:?usage: consumer_test.sh --installed PREFIX VERSION}"
    compiler="${CXX:-g++}"
else
    build="$(cd "${1:?usage: consumer_test.sh BUILD_DIR}" && pwd)"
    version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
    [ -n "$version" ] || { echo "no CMAKE_PROJECT_VERSION in $build/CMakeCache.txt" >&2; exit 1; }
    compiler="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
    prefix="$scratch/stage"
    step install cmake --install "$build" --prefix "$prefix"
fi
compiler="${compiler:-g++}"
# The warnings of the project's own code apply to its public header too.
warnings="-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wimplicit-fallthrough -Werror"

# The library folder is the one qzf.pc lies under (lib, or lib/<multiarch>).
pc="$(find "$prefix" -name qzf.pc -path '*/pkgconfig/*' | head -n 1)"
[ -n "$pc" ] || { echo "FAILED: no qzf.pc below $prefix" >&2; exit 1; }
libdir="$(dirname "$(dirname "$pc")")"
for f in include/qzf/qzf.h "${libdir#"$prefix"/}"/{libqzf.a,libqzf.so,"libqzf.so.${version%%.*}"} \
    "${libdir#"$prefix"/}"/cmake/qzf/{qzfConfig.cmake,qzfConfigVersion.cmake,qzfTargets.cmake}; do
    [ -e "$prefix/$f" ] || { echo "FAILED: not installed: $f" >&2; exit 1; }
done

# Runs a consumer in a fresh folder (TEMP there too) and checks its report
# and that the intermediate files are gone.
run_consumer()
{
    local binary="$1" work="$scratch/work-$2"
    mkdir -p "$work"
    local out
    out="$(TEMP="$work" LD_LIBRARY_PATH="$libdir" "$binary" "$work")" ||
        { echo "FAILED: $2 consumer" >&2; exit 1; }
    [ "$out" = "consumer ok $version" ] || { echo "FAILED: $2 consumer said: $out" >&2; exit 1; }
    if ls "$work"/_RLE* > /dev/null 2>&1; then
        echo "FAILED: $2 consumer left an intermediate file" >&2
        exit 1
    fi
}

# Whether the binary $1 loads the shared library ($2 = yes) or not ($2 = no).
expect_shared()
{
    local needed=no
    readelf -d "$1" | grep -q "NEEDED.*\[libqzf\.so\.${version%%.*}\]" && needed=yes
    [ "$needed" = "$2" ] || { echo "FAILED: $1 needs libqzf.so: $needed, not $2" >&2; exit 1; }
}

# ---- find_package ---------------------------------------------------------------------

# Only the given prefix may provide the package (no registry, no system copy).
for kind in shared static; do
    static=OFF
    [ "$kind" = static ] && static=ON
    step "cmake-configure-$kind" cmake -S "$here/consumer" -B "$scratch/cmake-$kind" \
        -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
        -DQZF_CONSUMER_STATIC=$static "-DCMAKE_CXX_FLAGS=$warnings"
    grep -q "qzf $version from $libdir/cmake/qzf" "$scratch/cmake-configure-$kind.log" || {
        cat "$scratch/cmake-configure-$kind.log" >&2
        echo "FAILED: find_package did not find qzf $version below $prefix" >&2
        exit 1
    }
    step "cmake-build-$kind" cmake --build "$scratch/cmake-$kind"
    expect_shared "$scratch/cmake-$kind/qzf_consumer" "$([ "$kind" = shared ] && echo yes || echo no)"
    run_consumer "$scratch/cmake-$kind/qzf_consumer" "cmake-$kind"
done

# A version the package does not give is refused.
mkdir -p "$scratch/too-new"
sed 's/find_package(qzf 1.0 REQUIRED)/find_package(qzf 99 REQUIRED)/' \
    "$here/consumer/CMakeLists.txt" > "$scratch/too-new/CMakeLists.txt"
cp "$here/consumer/main.cpp" "$scratch/too-new/"
if cmake -S "$scratch/too-new" -B "$scratch/too-new/build" -DCMAKE_PREFIX_PATH="$prefix" \
    > "$scratch/too-new.log" 2>&1; then
    echo "FAILED: find_package(qzf 99) succeeded" >&2
    exit 1
fi

# ---- pkg-config ----------------------------------------------------------------------

export PKG_CONFIG_PATH="$libdir/pkgconfig"
export PKG_CONFIG_LIBDIR="$libdir/pkgconfig"  # nothing from the system's own paths
[ "$(pkg-config --modversion qzf)" = "$version" ] || {
    echo "FAILED: pkg-config --modversion qzf: $(pkg-config --modversion qzf)" >&2
    exit 1
}
flags="$(pkg-config --cflags --libs qzf)"
# The .pc finds its prefix from where it lies: its folders are the tree's.
include_dir="$(pkg-config --variable=includedir qzf)"
lib_dir="$(pkg-config --variable=libdir qzf)"
if [ "$(realpath "$include_dir")" != "$(realpath "$prefix/include")" ] ||
    [ "$(realpath "$lib_dir")" != "$(realpath "$libdir")" ]; then
    echo "FAILED: pkg-config points outside $prefix: $flags" >&2
    exit 1
fi
# shellcheck disable=SC2086  # the flags are words
step pkg-config-build "$compiler" -std=c++17 $warnings -o "$scratch/pc-consumer" \
    "$here/consumer/main.cpp" $flags
expect_shared "$scratch/pc-consumer" yes
run_consumer "$scratch/pc-consumer" pkg-config

echo "consumer builds through find_package (shared, static) and pkg-config: ok ($version)"
