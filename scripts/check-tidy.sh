#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the project's .cpp files, using
# the compile database of a configured build. Changes nothing; fails on any
# finding.
#   bash scripts/check-tidy.sh [BUILD_DIR]     default: build
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
db="$build/compile_commands.json"
[ -f "$db" ] || {
    echo "check-tidy.sh: no $db; configure first (cmake --preset dev)" >&2
    exit 2
}
command -v clang-tidy > /dev/null || {
    echo "check-tidy.sh: clang-tidy not found (apt-get install clang-tidy)" >&2
    exit 2
}

# The project's own translation units in the database (not generated ones).
top="$(pwd)"
mapfile -t files < <(python3 - "$db" "$top" <<'PY'
import json, os, sys
db, top = sys.argv[1], os.path.realpath(sys.argv[2])
dirs = ("codec", "lib", "frontend", "packedfile", "passes", "platform", "tests", "fuzz", "bench")
seen = set()
for entry in json.load(open(db)):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, top)
    if rel.split(os.sep)[0] in dirs and rel.endswith(".cpp") and rel not in seen:
        seen.add(rel)
        print(rel)
PY
)
[ ${#files[@]} -gt 0 ] || { echo "check-tidy.sh: no project files in $db" >&2; exit 2; }

jobs="${JOBS:-$(nproc)}"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
printf '%s\n' "${files[@]}" |
    xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet > "$log" 2>&1 || status=$?
# Only the diagnostics; clang-tidy's "N warnings generated" chatter is dropped.
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Error while processing' "$log" || true
findings="$(grep -c -E ': (warning|error):' "$log" || true)"
if [ "$findings" -ne 0 ]; then
    echo "check-tidy.sh: $findings finding(s) in ${#files[@]} files" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "check-tidy.sh: clang-tidy failed (see above)" >&2
    exit 1
fi
echo "check-tidy.sh: ${#files[@]} files clean"
