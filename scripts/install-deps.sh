#!/usr/bin/env bash
# Installs the Debian packages qzf needs, when missing, through apt-get (so it
# needs root, or sudo for another user).
#   bash scripts/install-deps.sh build   what building the program needs:
#                                        a compiler, CMake, make
#   bash scripts/install-deps.sh [test]  that and what the tests, the
#                                        sanitizer and fuzz builds, the lint
#                                        checks and the package checks need
set -euo pipefail
build_packages=(g++ cmake make)
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev python3 util-linux
               clang libclang-rt-14-dev clang-format clang-tidy groff-base dpkg-dev
               pkg-config file lintian binutils pandoc)
# Taken without their recommended packages: devscripts, for hardening-check
# (perl and binutils), would bring some two hundred more with them.
lean_test_packages=(devscripts)
case "${1:-test}" in
    build)  # the bare minimum: no recommended extras either
        packages=()
        lean_packages=("${build_packages[@]}")
        ;;
    test)
        packages=("${build_packages[@]}" "${test_packages[@]}")
        lean_packages=("${lean_test_packages[@]}")
        ;;
    *)
        echo "usage: install-deps.sh [build|test]" >&2
        exit 64
        ;;
esac
# Prints those of the given packages that are not installed.
not_installed()
{
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
    done
}
mapfile -t missing < <(not_installed "${packages[@]}")
mapfile -t missing_lean < <(not_installed "${lean_packages[@]}")
if [ $((${#missing[@]} + ${#missing_lean[@]})) -gt 0 ]; then
    echo "installing: ${missing[*]} ${missing_lean[*]}"
    as_root=()
    [ "$(id -u)" -ne 0 ] && as_root=(sudo)
    "${as_root[@]}" apt-get update -qq
    install=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq)
    [ ${#missing[@]} -eq 0 ] || "${install[@]}" "${missing[@]}"
    [ ${#missing_lean[@]} -eq 0 ] || "${install[@]}" --no-install-recommends "${missing_lean[@]}"
fi
