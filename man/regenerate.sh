#!/usr/bin/env bash
# Turns the hand-written Markdown man pages into the roff pages that are
# committed beside them, so that a build never needs a converter.
# Needs pandoc (apt-get install pandoc). Run from anywhere:
#   bash man/regenerate.sh           writes man/qzf.1 and man/qzf-info.1
#   bash man/regenerate.sh --check   writes nothing; fails when a page is stale
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"

check=0
[ "${1:-}" = "--check" ] && check=1

# The one version the project carries: the one in the top-level project().
version="$(sed -n 's/^project(qzf VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")"
if [ -z "$version" ]; then
    echo "regenerate.sh: no version found in $top/CMakeLists.txt" >&2
    exit 1
fi

if ! command -v pandoc > /dev/null; then
    echo "regenerate.sh: pandoc is not installed (apt-get install pandoc)" >&2
    # A check without the converter is skipped, but not in CI, whose set-up
    # installs it (scripts/install-deps.sh).
    [ "$check" -eq 1 ] && [ "${CI:-}" != true ] && exit 77
    exit 1
fi

stale=0
for source in "$here"/*.1.md; do
    page="${source%.md}"
    generated="$(pandoc -s -f markdown-smart -t man -M footer="qzf $version" "$source")"
    if [ "$check" -eq 1 ]; then
        if ! printf '%s\n' "$generated" | cmp -s - "$page"; then
            echo "stale: $(basename "$page") differs from what $(basename "$source") gives" >&2
            stale=1
        fi
    else
        printf '%s\n' "$generated" > "$page"
        echo "wrote $page"
    fi
done
exit "$stale"
