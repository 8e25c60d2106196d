#!/usr/bin/env bash
# Checks that every C and C++ source of the project is formatted as .clang-format
# says. Changes nothing; prints what clang-format would change and fails.
#   bash scripts/check-format.sh            all sources
#   bash scripts/check-format.sh FILE...    only these
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format="${CLANG_FORMAT:-clang-format}"
command -v "$clang_format" > /dev/null || {
    echo "check-format.sh: $clang_format not found (apt-get install clang-format)" >&2
    exit 2
}

if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(find codec lib frontend packedfile passes platform tests fuzz bench \
        -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.c' \) 2>/dev/null | sort)
fi
[ ${#files[@]} -gt 0 ] || { echo "check-format.sh: no files to check" >&2; exit 2; }

bad=()
for f in "${files[@]}"; do
    if ! "$clang_format" --dry-run --Werror "$f" 2>/dev/null; then
        bad+=("$f")
    fi
done
if [ ${#bad[@]} -gt 0 ]; then
    for f in "${bad[@]}"; do
        echo "not formatted: $f ($("$clang_format" --dry-run "$f" 2>&1 | grep -c 'warning:') places)"
    done
    echo "${#bad[@]} of ${#files[@]} files need clang-format -i" >&2
    exit 1
fi
echo "${#files[@]} files formatted"
