#!/usr/bin/env bash
# The install tree and the Debian package hold what a user needs, and the
# installed programs run.
#
#   package_test.sh BUILD_DIR [WITH_INFO]
#
# BUILD_DIR is a configured and built tree. WITH_INFO is 1 when the build has
# a qzf-info program (then it, its man page and its --version are checked) and
# 0 when it has none (then neither may be installed); without it the script
# follows what the install tree holds.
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

# Checks the files of an installed tree below prefix $1.
check_tree()
{
    local prefix="$1"
    [ -x "$prefix/bin/qzf" ] || fail "not executable: ${prefix#"$scratch"/}/bin/qzf"
    expect_man_gz "$prefix/share/man/man1/qzf.1.gz" QZF
    [ ! -e "$prefix/share/man/man1/qzf.1" ] || fail "uncompressed man page installed"
    expect_file "$prefix/share/bash-completion/completions/qzf"
    local doc="$prefix/share/doc/qzf"
    expect_file "$doc/LICENSE"
    grep -q "^Copyright (c) 2026 The qzf developers$" "$doc/LICENSE" 2>/dev/null ||
        fail "LICENSE without the copyright line"
    grep -q "MIT License" "$doc/LICENSE" 2>/dev/null || fail "LICENSE is not the MIT licence"
    for f in README.md FORMAT.md COMPATIBILITY.md; do
        expect_file "$doc/$f"
    done
    if [ "$with_info" = 1 ]; then
        [ -x "$prefix/bin/qzf-info" ] || fail "not executable: bin/qzf-info"
        expect_man_gz "$prefix/share/man/man1/qzf-info.1.gz" QZF-INFO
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

# ---- 2. the Debian package -------------------------------------------------------

pkgdir="$scratch/pkg"
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$pkgdir") \
    > "$scratch/cpack.log" 2>&1 || {
    cat "$scratch/cpack.log" >&2
    echo "cpack -G DEB failed" >&2
    exit 1
}
debs=("$pkgdir"/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "expected one .deb in $pkgdir, found: ${debs[*]}" >&2
    exit 1
fi
deb="${debs[0]}"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = qzf ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), project $version"
[ "$(field Maintainer)" = "The qzf developers <qzf@example.org>" ] ||
    fail "Maintainer: $(field Maintainer)"
depends="$(field Depends)"
for lib in libc6 libstdc++6; do
    [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

# Every man page in the package is compressed.
manpages="$(dpkg-deb -c "$deb" | awk '{print $NF}' | grep '/share/man/' | grep -v '/$' || true)"
[ -n "$manpages" ] || fail "no man pages in the .deb"
while IFS= read -r page; do
    [ -z "$page" ] && continue
    [[ "$page" == *.gz ]] || fail "man page not gzipped in the .deb: $page"
done <<< "$manpages"

root="$scratch/root"
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
check_tree "$root/usr"
round_trip "$root/usr"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "install tree and $(basename "$deb") checked"
