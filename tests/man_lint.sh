#!/usr/bin/env bash
# Lints man pages: groff with all warnings must print nothing for any page.
#   man_lint.sh PAGE...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: man_lint.sh PAGE..." >&2; exit 2; }
status=0
for page in "$@"; do
    options=(-man -ww -z)
    # A page that asks for tbl (first line '\" t) is read through it.
    if head -n 1 "$page" | grep -q "^'\\\\\" t"; then
        options=(-t "${options[@]}")
    fi
    if ! output="$(groff "${options[@]}" "$page" 2>&1)"; then
        echo "$page: groff failed" >&2
        status=1
    fi
    if [ -n "$output" ]; then
        printf '%s: groff warnings:\n%s\n' "$page" "$output" >&2
        status=1
    fi
done
exit "$status"
