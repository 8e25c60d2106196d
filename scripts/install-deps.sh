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
case "${1:-test}" in
    build)  # the bare minimum: no recommended extras either
        packages=("${build_packages[@]}")
        apt_options=(--no-install-recommends)
        ;;
    test)
        packages=("${build_packages[@]}" "${test_packages[@]}")
        apt_options=()
        ;;
    *)
        echo "usage: install-deps.sh [build|test]" >&2
        exit 64
        ;;
esac
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${apt_options[@]}" "${missing[@]}"
fi
