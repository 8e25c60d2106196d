#!/usr/bin/env bash
# Programs build and link against an installed library, through
# find_package(qzf) and through pkg-config, each with the shared and with the
# static library: a C client built as C99 (qzf/qzf.h) and a C++ client
# (qzf/qzf.hpp), both with warnings as errors; every build round-trips
# buffers and files through the library. The C client is also built by a
# CMake project that enables C alone, and through pkg-config as a wholly
# static program: the static library must bring the C++ run time it needs.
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
    c_compiler="${CC:-gcc}"
else
    build="$(cd "${1:?usage: consumer_test.sh BUILD_DIR}" && pwd)"
    version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
    [ -n "$version" ] || { echo "no CMAKE_PROJECT_VERSION in $build/CMakeCache.txt" >&2; exit 1; }
    compiler="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
    # The project builds no C; its C++ compiler's own C driver, else cc.
    case "$compiler" in
        *clang++*) c_compiler="${compiler/clang++/clang}" ;;
        *g++*) c_compiler="${compiler/g++/gcc}" ;;
        *) c_compiler="${CC:-cc}" ;;
    esac
    prefix="$scratch/stage"
    step install cmake --install "$build" --prefix "$prefix"
fi
compiler="${compiler:-g++}"
command -v "$c_compiler" > /dev/null || c_compiler=cc
# The warnings of the project's own code apply to its public headers too.
warnings="-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wimplicit-fallthrough -Werror"
c_warnings="-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror"

# The library folder is the one qzf.pc lies under (lib, or lib/<multiarch>).
pc="$(find "$prefix" -name qzf.pc -path '*/pkgconfig/*' | head -n 1)"
[ -n "$pc" ] || { echo "FAILED: no qzf.pc below $prefix" >&2; exit 1; }
libdir="$(dirname "$(dirname "$pc")")"
for f in include/qzf/qzf.h include/qzf/qzf.hpp "${libdir#"$prefix"/}"/{libqzf.a,libqzf.so,"libqzf.so.${version%%.*}"} \
    "${libdir#"$prefix"/}"/cmake/qzf/{qzfConfig.cmake,qzfConfigVersion.cmake,qzfTargets.cmake} \
    "${libdir#"$prefix"/}"/pkgconfig/qzf-static.pc; do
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
# Each library in a project of both languages (both clients) and in one that
# enables C alone (the C client; CMake then links with the C driver, which
# brings no C++ run time of its own).
for kind in shared static c-only-shared c-only-static; do
    static=OFF c_only=OFF consumers="qzf_consumer qzf_c_consumer"
    [ "${kind%static}" != "$kind" ] && static=ON
    [ "${kind#c-only-}" != "$kind" ] && c_only=ON consumers=qzf_c_consumer
    step "cmake-configure-$kind" cmake -S "$here/consumer" -B "$scratch/cmake-$kind" \
        -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_C_COMPILER="$c_compiler" \
        -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
        -DQZF_CONSUMER_STATIC=$static -DQZF_CONSUMER_C_ONLY=$c_only \
        "-DCMAKE_CXX_FLAGS=$warnings" "-DCMAKE_C_FLAGS=$c_warnings"
    grep -q "qzf $version from $libdir/cmake/qzf" "$scratch/cmake-configure-$kind.log" || {
        cat "$scratch/cmake-configure-$kind.log" >&2
        echo "FAILED: find_package did not find qzf $version below $prefix" >&2
        exit 1
    }
    step "cmake-build-$kind" cmake --build "$scratch/cmake-$kind" --verbose
    grep -q -- "-std=c99 .*main\.c" "$scratch/cmake-build-$kind.log" || {
        echo "FAILED: the C consumer was not compiled as C99" >&2
        exit 1
    }
    if [ "$c_only" = ON ] && [ -n "$(find "$scratch/cmake-$kind/CMakeFiles" -name CMakeCXXCompiler.cmake)" ]; then
        echo "FAILED: the C-only consumer project enabled C++" >&2
        exit 1
    fi
    for consumer in $consumers; do
        expect_shared "$scratch/cmake-$kind/$consumer" "$([ "$static" = OFF ] && echo yes || echo no)"
        run_consumer "$scratch/cmake-$kind/$consumer" "cmake-$kind-$consumer"
    done
done

# A version the package does not give is refused.
mkdir -p "$scratch/too-new"
sed 's/find_package(qzf 1.0 REQUIRED)/find_package(qzf 99 REQUIRED)/' \
    "$here/consumer/CMakeLists.txt" > "$scratch/too-new/CMakeLists.txt"
cp "$here/consumer/main.cpp" "$here/consumer/main.c" "$scratch/too-new/"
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
# Static: qzf-static.pc links the archive, with the C++ run time it needs,
# into a program that is otherwise linked as usual (--static adds nothing to
# it); qzf.pc with --static lists what a wholly static program (-static) needs
# besides libqzf.a.
static_flags="$(pkg-config --cflags --libs qzf-static)"
[ "$(pkg-config --static --cflags --libs qzf-static)" = "$static_flags" ] ||
    { echo "FAILED: pkg-config --static qzf-static differs from pkg-config qzf-static" >&2; exit 1; }
all_static_flags="-static $(pkg-config --static --cflags --libs qzf)"
kinds="cxx-shared c-shared cxx-static c-static"
# The sanitizers' run times cannot be linked wholly static.
[[ "$all_static_flags" == *-fsanitize* ]] || kinds="$kinds c-all-static"
# shellcheck disable=SC2086  # the flags are words
{
    step pkg-config-cxx-shared "$compiler" -std=c++17 $warnings -o "$scratch/pc-cxx-shared" \
        "$here/consumer/main.cpp" $flags
    step pkg-config-c-shared "$c_compiler" -std=c99 $c_warnings -o "$scratch/pc-c-shared" \
        "$here/consumer/main.c" $flags
    step pkg-config-cxx-static "$compiler" -std=c++17 $warnings -o "$scratch/pc-cxx-static" \
        "$here/consumer/main.cpp" $static_flags
    step pkg-config-c-static "$c_compiler" -std=c99 $c_warnings -o "$scratch/pc-c-static" \
        "$here/consumer/main.c" $static_flags
    if [[ "$kinds" == *c-all-static ]]; then
        step pkg-config-c-all-static "$c_compiler" -std=c99 $c_warnings -o "$scratch/pc-c-all-static" \
            "$here/consumer/main.c" $all_static_flags
    fi
}
for kind in $kinds; do
    expect_shared "$scratch/pc-$kind" "$([ "${kind#*-}" = shared ] && echo yes || echo no)"
    run_consumer "$scratch/pc-$kind" "pkg-config-$kind"
done

echo "C and C++ consumers build through find_package and pkg-config, shared and static: ok ($version)"
