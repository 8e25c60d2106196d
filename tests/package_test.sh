#!/usr/bin/env bash
# The install tree and the Debian packages hold what a user needs, and the
# installed programs run.
#
#   package_test.sh BUILD_DIR [WITH_INFO]
#
# BUILD_DIR is a configured and built tree. WITH_INFO is 1 when the build has
# a qzf-info program (then it, its man page and its --version are checked) and
# 0 when it has none (then neither may be installed); without it the script
# follows what the install tree holds.
#
# 1. BUILD_DIR installed into a staging prefix: its files, and its programs run.
# 2. The packages as a packager makes them: a tree of its own configured with
#    the README's packager line, cpack -G DEB, then the three .debs: their
#    control data, who holds which file, stripped and hardened binaries
#    (hardening-check), the shared library's versioned exports against its
#    symbols file, lintian with no error and no warning, the same .debs again
#    from a second cpack run, and the packages unpacked into a scratch root
#    (dpkg -x), where both programs run and the consumers build against them.
#    Skipped for a sanitizer build (its flags are not a packager's, and the
#    ordinary build does this part).
set -euo pipefail

build="$(cd "${1:?usage: package_test.sh BUILD_DIR [WITH_INFO]}" && pwd)"
with_info="${2:-}"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/qzf-package.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

failures=0
fail()
{
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
[ -n "$version" ] || { echo "no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake" >&2; exit 1; }

# A regular file that is there and not empty.
expect_file()
{
    if [ ! -f "$1" ] || [ ! -s "$1" ]; then
        fail "missing or empty: ${1#"$scratch"/}"
    fi
}

# A gzip-compressed man page whose content is a man(7) page of the given title.
expect_man_gz()
{
    local gz="$1" title="$2"
    expect_file "$gz"
    [ -f "$gz" ] || return 0
    if ! gzip -t "$gz" 2>/dev/null; then
        fail "not gzip data: ${gz#"$scratch"/}"
        return 0
    fi
    zcat "$gz" | grep -q "^\.TH \"$title\" \"1\"" || fail "no .TH $title in ${gz#"$scratch"/}"
}

# A package's doc folder: the licence in DEP-5 form, and the changelog whose
# newest entry is this version.
check_doc_dir()
{
    local doc="$1"
    expect_file "$doc/copyright"
    head -n 1 "$doc/copyright" 2>/dev/null |
        grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
        fail "not a DEP-5 copyright file: ${doc#"$scratch"/}/copyright"
    grep -q "^Copyright: 2026 The qzf developers$" "$doc/copyright" 2>/dev/null ||
        fail "copyright without the copyright line: ${doc#"$scratch"/}"
    grep -q "^License: Expat$" "$doc/copyright" 2>/dev/null ||
        fail "copyright without the MIT (Expat) licence: ${doc#"$scratch"/}"
    expect_file "$doc/changelog.gz"
    local newest
    newest="$(zcat "$doc/changelog.gz" 2>/dev/null | head -n 1)"
    [[ "$newest" == "qzf ($version) "* ]] ||
        fail "changelog's newest entry is '$newest', not version $version"
}

# Checks the files of an installed tree below prefix $1.
check_tree()
{
    local prefix="$1"
    [ -x "$prefix/bin/qzf" ] || fail "not executable: ${prefix#"$scratch"/}/bin/qzf"
    expect_man_gz "$prefix/share/man/man1/qzf.1.gz" QZF
    [ ! -e "$prefix/share/man/man1/qzf.1" ] || fail "uncompressed man page installed"
    expect_file "$prefix/share/bash-completion/completions/qzf"
    local doc="$prefix/share/doc/qzf"
    check_doc_dir "$doc"
    for f in README.md FORMAT.md COMPATIBILITY.md; do
        expect_file "$doc/$f"
    done
    if [ "$with_info" = 1 ]; then
        [ -x "$prefix/bin/qzf-info" ] || fail "not executable: bin/qzf-info"
        expect_man_gz "$prefix/share/man/man1/qzf-info.1.gz" QZF-INFO
        expect_file "$prefix/share/bash-completion/completions/qzf-info"
    elif [ "$with_info" = 0 ]; then
        [ ! -e "$prefix/bin/qzf-info" ] || fail "qzf-info installed by a build without it"
        [ ! -e "$prefix/share/man/man1/qzf-info.1.gz" ] || fail "qzf-info(1) without qzf-info"
    fi
}

# Packs and unpacks a small file with the installed program below prefix $1.
round_trip()
{
    local prefix="$1" work
    work="$(mktemp -d "$scratch/run.XXXXXX")"
    {
        printf 'qzf round trip\n'
        head -c 3000 /dev/zero
        seq 1 500
        printf '\x1b\x1b\x1bQZF\xff\x00'
    } > "$work/sample.bin"
    local status=0
    (cd "$work" && TEMP="$work" "$prefix/bin/qzf" sample.bin sample.qzf c > pack.log 2>&1) ||
        status=$?
    [ "$status" -eq 0 ] || fail "installed qzf: packing exited $status"
    [ "$(head -c 3 "$work/sample.qzf" 2>/dev/null)" = QZF ] || fail "packed file lacks QZF"
    status=0
    (cd "$work" && "$prefix/bin/qzf" sample.qzf sample.out d > unpack.log 2>&1) || status=$?
    [ "$status" -eq 0 ] || fail "installed qzf: unpacking exited $status"
    cmp -s "$work/sample.bin" "$work/sample.out" || fail "round trip changed the data"
    grep -qx 'Done!' "$work/unpack.log" || fail "no Done! after unpacking"
    if ls "$work"/_RLE* > /dev/null 2>&1; then
        fail "intermediate file left in TEMP"
    fi
    status=0
    "$prefix/bin/qzf" only-one-argument > /dev/null 2>&1 || status=$?
    [ "$status" -eq 64 ] || fail "installed qzf: syntax line exited $status, not 64"

    if [ "$with_info" = 1 ]; then
        local shown
        shown="$("$prefix/bin/qzf-info" --version)" || fail "qzf-info --version failed"
        case "$shown" in
            *"$version"*) ;;
            *) fail "qzf-info --version shows '$shown', not $version" ;;
        esac
        status=0
        "$prefix/bin/qzf-info" --test "$work/sample.qzf" > /dev/null 2>&1 || status=$?
        [ "$status" -eq 0 ] || fail "qzf-info --test on a good file exited $status"
        "$prefix/bin/qzf-info" --cat < "$work/sample.qzf" > "$work/cat.out" 2> "$work/cat.log" ||
            fail "qzf-info --cat from standard input: $(cat "$work/cat.log")"
        cmp -s "$work/sample.bin" "$work/cat.out" || fail "qzf-info --cat changed the data"
    fi
}

# The installed completion offers files for the first two words and the mode
# letters for the third.
check_completion()
{
    local script="$1" work
    work="$(mktemp -d "$scratch/complete.XXXXXX")"
    : > "$work/alpha.txt"
    : > "$work/beta.txt"
    local got
    got="$(cd "$work" && bash --norc --noprofile -c '
        source "$1"
        complete -p qzf > /dev/null || exit 1
        COMP_WORDS=(qzf alpha.txt out "")
        COMP_CWORD=3
        _qzf
        echo "mode:${COMPREPLY[*]}"
        COMP_WORDS=(qzf al)
        COMP_CWORD=1
        _qzf
        echo "first:${COMPREPLY[*]}"
        COMP_WORDS=(qzf alpha.txt be)
        COMP_CWORD=2
        _qzf
        echo "second:${COMPREPLY[*]}"
        COMP_WORDS=(qzf a b c "")
        COMP_CWORD=4
        _qzf
        echo "fourth:${COMPREPLY[*]}"' _ "$script")" || fail "completion script does not load"
    local expected
    expected="$(printf 'mode:c k d\nfirst:alpha.txt\nsecond:beta.txt\nfourth:')"
    [ "$got" = "$expected" ] || fail "completion gave: $(echo "$got" | tr '\n' '|')"
}

# The installed qzf-info completion offers its options for a word that begins
# with '-', files for any other word and after "--", and nothing after --help.
check_info_completion()
{
    local script="$1" work got
    work="$(mktemp -d "$scratch/complete-info.XXXXXX")"
    : > "$work/alpha.qzf"
    got="$(cd "$work" && bash --norc --noprofile -c '
        source "$1"
        complete -p qzf-info > /dev/null || exit 1
        for words in "qzf-info --c" "qzf-info --test al" "qzf-info -- --" "qzf-info --help al"; do
            read -r -a COMP_WORDS <<< "$words"
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
            _qzf_info
            echo "${COMPREPLY[*]}"
        done' _ "$script")" || fail "qzf-info completion script does not load"
    [ "$got" = "$(printf -- '--cat\nalpha.qzf\n\n')" ] ||
        fail "qzf-info completion gave: $(echo "$got" | tr '\n' '|')"
}

# ---- 1. cmake --install into a staging prefix --------------------------------

stage="$scratch/stage"
cmake --install "$build" --prefix "$stage" > "$scratch/install.log" 2>&1 || {
    cat "$scratch/install.log" >&2
    echo "cmake --install failed" >&2
    exit 1
}
if [ -z "$with_info" ]; then
    with_info=0
    [ -e "$stage/bin/qzf-info" ] && with_info=1
fi
check_tree "$stage"
round_trip "$stage"
check_completion "$stage/share/bash-completion/completions/qzf"
[ "$with_info" = 1 ] && check_info_completion "$stage/share/bash-completion/completions/qzf-info"

# ---- 2. the Debian packages ------------------------------------------------------

if [ -n "$(sed -n 's/^QZF_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")" ]; then
    echo "install tree checked; packages not built from a sanitizer build"
    [ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
    exit 0
fi
source_dir="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")"
compiler="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
for tool in lintian hardening-check dpkg-gensymbols dpkg-parsechangelog; do
    command -v "$tool" > /dev/null || {
        echo "$tool is not installed (bash scripts/install-deps.sh test)" >&2
        exit 1
    }
done

# The packager's line of the README, in a tree of its own.
pkgbuild="$scratch/package-build"
run_logged()
{
    local log="$scratch/$1.log"
    shift
    "$@" > "$log" 2>&1 || {
        cat "$log" >&2
        echo "failed: $*" >&2
        exit 1
    }
}
run_logged configure cmake -S "$source_dir" -B "$pkgbuild" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER="${compiler:-g++}"
run_logged build cmake --build "$pkgbuild" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# Without SOURCE_DATE_EPOCH from outside: the build takes the packages' time
# from the changelog itself.
run_cpack()
{
    run_logged "$1" env -u SOURCE_DATE_EPOCH bash -c 'cd "$1" && cpack -G DEB' _ "$pkgbuild"
    if grep -q "CMake Error" "$scratch/$1.log"; then
        cat "$scratch/$1.log" >&2
        echo "cpack reported an error (its post-build script)" >&2
        exit 1
    fi
}
run_cpack cpack

arch="$(dpkg --print-architecture)"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
declare -A deb
for p in qzf libqzf1 libqzf-dev; do
    deb[$p]="$pkgbuild/${p}_${version}_${arch}.deb"
    [ -f "${deb[$p]}" ] || { echo "not built: $(basename "${deb[$p]}")" >&2; exit 1; }
done
n_debs="$(find "$pkgbuild" -maxdepth 1 -name '*.deb' | wc -l)"
[ "$n_debs" -eq 3 ] || fail "$n_debs .deb files, not 3"

field() { dpkg-deb -f "${deb[$1]}" "$2"; }
for p in qzf libqzf1 libqzf-dev; do
    [ "$(field "$p" Package)" = "$p" ] || fail "$p: Package: $(field "$p" Package)"
    [ "$(field "$p" Version)" = "$version" ] || fail "$p: Version: $(field "$p" Version)"
    [ "$(field "$p" Maintainer)" = "The qzf developers <qzf@example.org>" ] ||
        fail "$p: Maintainer: $(field "$p" Maintainer)"
    # No maintainer scripts anywhere: ldconfig runs through a trigger.
    scripts="$(dpkg-deb --ctrl-tarfile "${deb[$p]}" | tar -t | grep -E 'inst$|rm$|config$' || true)"
    [ -z "$scripts" ] || fail "$p has maintainer scripts: $scripts"
done
[ "$(field qzf Section)" = utils ] || fail "qzf: Section $(field qzf Section)"
[ "$(field libqzf1 Section)" = libs ] || fail "libqzf1: Section $(field libqzf1 Section)"
[ "$(field libqzf-dev Section)" = libdevel ] || fail "libqzf-dev: Section $(field libqzf-dev Section)"
for p in qzf libqzf1; do
    for lib in libc6 libstdc++6; do
        [[ "$(field "$p" Depends)" == *"$lib"* ]] || fail "$p: Depends lacks $lib"
    done
done
[[ "$(field libqzf-dev Depends)" == *"libqzf1 (= $version)"* ]] ||
    fail "libqzf-dev: Depends: $(field libqzf-dev Depends)"
control_file() { dpkg-deb --ctrl-tarfile "${deb[$1]}" | tar -xO "./$2" 2>/dev/null; }
[ "$(control_file libqzf1 triggers)" = "activate-noawait ldconfig" ] ||
    fail "libqzf1: no ldconfig trigger"
[ "$(control_file libqzf1 shlibs)" = "libqzf 1 libqzf1 (>= $version)" ] ||
    fail "libqzf1: shlibs: $(control_file libqzf1 shlibs)"

# Who holds which file (directories left out).
contents()
{
    dpkg-deb -c "${deb[$1]}" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort
}
lib="usr/lib/$multiarch"
expected_qzf="$(printf '%s\n' usr/bin/qzf usr/bin/qzf-info \
    usr/share/bash-completion/completions/qzf usr/share/bash-completion/completions/qzf-info \
    usr/share/doc/qzf/{ARCHITECTURE.md,COMPATIBILITY.md,FORMAT.md,PERFORMANCE.md,README.md,changelog.gz,copyright} \
    usr/share/man/man1/qzf-info.1.gz usr/share/man/man1/qzf.1.gz | sort)"
expected_lib="$(printf '%s\n' "$lib/libqzf.so.1" "$lib/libqzf.so.$version" \
    usr/share/doc/libqzf1/{changelog.gz,copyright} | sort)"
expected_dev="$(printf '%s\n' usr/include/qzf/qzf.h usr/include/qzf/qzf.hpp "$lib/libqzf.a" "$lib/libqzf.so" \
    "$lib"/cmake/qzf/{qzfConfig.cmake,qzfConfigVersion.cmake,qzfTargets.cmake,qzfTargets-release.cmake} \
    "$lib"/pkgconfig/{qzf.pc,qzf-static.pc} usr/share/doc/libqzf-dev/{changelog.gz,copyright} | sort)"
[ "$(contents qzf)" = "$expected_qzf" ] || fail "qzf holds: $(contents qzf | tr '\n' ' ')"
[ "$(contents libqzf1)" = "$expected_lib" ] || fail "libqzf1 holds: $(contents libqzf1 | tr '\n' ' ')"
[ "$(contents libqzf-dev)" = "$expected_dev" ] ||
    fail "libqzf-dev holds: $(contents libqzf-dev | tr '\n' ' ')"

root="$scratch/root"
mkdir -p "$root"
for p in qzf libqzf1 libqzf-dev; do
    dpkg-deb -x "${deb[$p]}" "$root"
done
[ "$(readlink "$root/$lib/libqzf.so")" = libqzf.so.1 ] || fail "libqzf.so does not link to libqzf.so.1"
[ "$(readlink "$root/$lib/libqzf.so.1")" = "libqzf.so.$version" ] ||
    fail "libqzf.so.1 does not link to libqzf.so.$version"

# Stripped, no debug data, and built with the hardening flags.
for f in usr/bin/qzf usr/bin/qzf-info "$lib/libqzf.so.$version" "$lib/libqzf.a"; do
    sections="$(readelf -SW "$root/$f" 2>/dev/null)"
    grep -q '\.debug_' <<< "$sections" && fail "debug data in $f"
    [ "${f%.a}" = "$f" ] || continue
    grep -q '\.symtab' <<< "$sections" && fail "not stripped: $f"
    dynamic="$(readelf -dW "$root/$f")"
    grep -q 'BIND_NOW' <<< "$dynamic" || fail "no BIND_NOW: $f"
    readelf -lW "$root/$f" | grep -q GNU_RELRO || fail "no RELRO: $f"
    imports="$(nm -D --undefined-only "$root/$f")"
    grep -q '__stack_chk_fail' <<< "$imports" || fail "no stack protector: $f"
    grep -q '__[a-z]*_chk@' <<< "$imports" || fail "no fortified calls: $f"
    if [[ "$f" == usr/bin/* ]]; then
        grep -q 'FLAGS_1.*PIE' <<< "$dynamic" || fail "not PIE: $f"
    fi
done
# Every file was compiled with the flags this compiler has.
has_flag() { "${compiler:-g++}" -Werror "$1" -x c++ -c -o /dev/null /dev/null 2> /dev/null; }
for flag in -fstack-protector-strong -fstack-clash-protection -fcf-protection; do
    has_flag "$flag" || continue
    commands="$(grep -c '"command":' "$pkgbuild/compile_commands.json")"
    with_flag="$(grep '"command":' "$pkgbuild/compile_commands.json" | grep -c -- " $flag ")" || true
    if [ "$commands" -eq 0 ] || [ "$with_flag" -ne "$commands" ]; then
        fail "$with_flag of $commands compilations have $flag"
    fi
done
# The linker marks a binary as built for control-flow protection only when
# every object in it is, the C library's start files included; where those
# carry no mark (Debian 12's do not: neither do its own programs), the
# library's objects must carry it, and hardening-check leaves it out.
cf_options=(--nocfprotection)
if has_flag -fcf-protection; then
    printf 'int main() { return 0; }\n' > "$scratch/cf.cpp"
    "${compiler:-g++}" -fcf-protection -o "$scratch/cf" "$scratch/cf.cpp"
    readelf -nW "$scratch/cf" | grep -q 'x86 feature: IBT, SHSTK' && cf_options=()
    members="$(ar t "$root/$lib/libqzf.a" | wc -l)"
    marked="$(readelf -nW "$root/$lib/libqzf.a" | grep -c 'x86 feature: IBT, SHSTK')" || true
    [ "$marked" -eq "$members" ] || fail "$marked of the $members objects of libqzf.a marked IBT, SHSTK"
fi
# Debian's own check: every hardening feature found (stack clash protection
# shows only in functions with stack frames of varying size, so there it may
# say "unknown", which passes).
for f in usr/bin/qzf usr/bin/qzf-info "$lib/libqzf.so.1"; do
    hardening-check "${cf_options[@]}" "$root/$f" > "$scratch/hardening.log" 2>&1 ||
        fail "hardening-check ${cf_options[*]} $f: $(grep ': no' "$scratch/hardening.log" | grep -v '(ignored)' | tr -s ' \n' ' ')"
done

# The shared library exports the C interface and nothing else: every qzf_
# function the header declares, and no other name (the C++ wrappers are the
# header's alone), each in the version node QZF_1.
exports="$(nm -D --defined-only --with-symbol-versions "$root/$lib/libqzf.so.$version" |
    awk '{print $3}' | sort)"
declared="$(grep -o -E '\bqzf_[a-z_]+\(' "$root/usr/include/qzf/qzf.h" | tr -d '(' | sort -u)"
[ -n "$declared" ] || fail "no qzf_ function found in the installed qzf.h"
expected_exports="$( (echo QZF_1; awk '{print $0 "@@QZF_1"}' <<< "$declared") | sort)"
[ "$exports" = "$expected_exports" ] ||
    fail "libqzf.so exports other names than qzf.h declares, in QZF_1: $(diff <(echo "$expected_exports") <(echo "$exports") | grep '^[<>]' | head -n 5 | tr '\n' ' ')"
# Its symbols file names every export, and dpkg-gensymbols finds it matches the
# library exactly (-c4: no symbol new, none missing).
control_file libqzf1 symbols > "$scratch/libqzf1.symbols" || true
[ "$(head -n 1 "$scratch/libqzf1.symbols")" = "libqzf.so.1 libqzf1 #MINVER#" ] ||
    fail "libqzf1: symbols file starts with: $(head -n 1 "$scratch/libqzf1.symbols")"
mkdir -p "$scratch/gensymbols"
(cd "$scratch/gensymbols" && dpkg-gensymbols -plibqzf1 -v"$version" -P"$root" -e"$root/$lib/libqzf.so.$version" \
    -I"$scratch/libqzf1.symbols" -O"$scratch/libqzf1.symbols.new" -c4) > "$scratch/gensymbols.log" 2>&1 ||
    fail "libqzf1: symbols file does not match the library: $(cat "$scratch/gensymbols.log")"

# Reproducible: every file of the packages dated from the changelog's newest
# entry, and a second cpack run, seconds later, gives the same bytes.
changelog_time="$(dpkg-parsechangelog -l "$source_dir/packaging/changelog" -STimestamp)"
expected_date="$(date -u -d "@$changelog_time" '+%Y-%m-%d %H:%M')"
for p in qzf libqzf1 libqzf-dev; do
    dates="$( (dpkg-deb --fsys-tarfile "${deb[$p]}" | tar -tv --utc;
        dpkg-deb --ctrl-tarfile "${deb[$p]}" | tar -tv --utc) | awk '{print $4 " " $5}' | sort -u)"
    [ "$dates" = "$expected_date" ] || fail "$p: files dated $(tr '\n' ' ' <<< "$dates"), not $expected_date"
done
first_sums="$(cd "$pkgbuild" && sha256sum ./*.deb)"
sleep 1
run_cpack cpack-again
[ "$(cd "$pkgbuild" && sha256sum ./*.deb)" = "$first_sums" ] ||
    fail "a second cpack run gives other .deb files"

check_tree "$root/usr"
for p in libqzf1 libqzf-dev; do
    check_doc_dir "$root/usr/share/doc/$p"
done
round_trip "$root/usr"
bash "$(dirname "$0")/consumer_test.sh" --installed "$root/usr" "$version" > "$scratch/consumer.log" 2>&1 ||
    { cat "$scratch/consumer.log" >&2; fail "the consumers do not build against the unpacked packages"; }

# lintian: no error and no warning (informational tags are shown, not failed).
lintian_out="$(lintian --display-info "${deb[qzf]}" "${deb[libqzf1]}" "${deb[libqzf-dev]}" 2>&1)" ||
    true
echo "$(lintian --version):"
echo "${lintian_out:-(nothing)}"
grep -E '^[EW]: ' <<< "$lintian_out" && fail "lintian reports errors or warnings"
if grep -qvE '^[EWIPNOX]: |^running with root privileges|^N: *$|^$' <<< "$lintian_out"; then
    fail "lintian did not run through"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "install tree and the packages qzf, libqzf1, libqzf-dev checked"
