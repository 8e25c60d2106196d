#!/usr/bin/env bash
# Times qzf packing (C) and unpacking (D) beside common packers on corpora made
# from files already on the machine, and prints the results as a Markdown table.
#
#   bash bench/run_bench.sh [options] [path/to/qzf]     (default: build/qzf)
#
# Options:
#   --smoke         a ~2 MB corpus cut from /usr/include, one counted run, the
#                   peers that are present, no installs; fails when qzf fails or
#                   its round trip is not byte-identical (used as a ctest)
#   --runs N        counted runs per pair (default 5)
#   --corpora LIST  comma-separated subset of text,binaries,run-heavy
#   --bin-mb N      size at which the binaries corpus is cut (default 140)
#   --run-heavy postgres|images
#                   source of the run-heavy corpus (default postgres, falling
#                   back to images when no initdb is found)
#   --work DIR      where corpora and outputs go (default: a fresh directory
#                   under ${TMPDIR:-/tmp}, removed at the end)
#   --no-install    do not install missing tools with apt-get
#   --svg FILE      also draw the results as an SVG chart into FILE: packing
#                   speed against packed size, and unpacking speed, per corpus
#
# Method: each corpus is read once into the page cache; every tool gets one
# warm-up run per direction (its output is kept as the input of its unpacking
# and gives its packed size); then, for each peer, qzf and the peer run in
# turn, N times, each into a fresh destination name that is removed right
# after timing. Wall time comes from the shell's microsecond clock around the
# run, peak resident memory from GNU time (-f '%e %M'). MB = 10^6 bytes; pack
# speed is input MB / wall s, unpack speed original MB / wall s. qzf is timed
# on one thread (QZF_THREADS=1); "qzf T=n" rows are qzf on n threads. The qzf/peer
# figure is the median of the per-pair ratios (peer time / qzf time), so above
# 1 means qzf is faster.
#
# Corpora (recreated on every run, nothing is stored in the repository):
#   text       tar of /usr/include
#   binaries   tar of the regular files of at most 256 KiB under /usr/bin and
#              /usr/lib, sorted by name (C locale), cut where the tar would
#              pass --bin-mb MB
#   run-heavy  tar of a freshly initialised PostgreSQL data directory (initdb
#              as user nobody when run as root), or, with --run-heavy images,
#              a tar of page images rendered from /usr/include headers with
#              ImageMagick
# The tars use a fixed order, owner and mtime, so text and binaries come out
# byte for byte the same on the same machine (and set of installed packages:
# the installs below run before the corpora are made). A PostgreSQL data
# directory holds a system identifier, a nonce and timestamps: its size and
# layout repeat, a few hundred of its bytes do not.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")

smoke=0
runs=5
corpora="text,binaries,run-heavy"
bin_mb=140
run_heavy_source=postgres
work=""
install=1
qzf=""
svg=""

while [ $# -gt 0 ]; do
    case "$1" in
        --smoke) smoke=1 ;;
        --runs) runs=$2; shift ;;
        --corpora) corpora=$2; shift ;;
        --bin-mb) bin_mb=$2; shift ;;
        --run-heavy) run_heavy_source=$2; shift ;;
        --work) work=$2; shift ;;
        --no-install) install=0 ;;
        --svg) svg=$2; shift ;;
        -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        -*) echo "unknown option: $1" >&2; exit 2 ;;
        *) qzf=$1 ;;
    esac
    shift
done
[ -n "$qzf" ] || qzf="$repo/build/qzf"
if [ ! -x "$qzf" ]; then
    echo "qzf not found or not executable: $qzf (build it, or pass its path)" >&2
    exit 2
fi
qzf=$(cd "$(dirname "$qzf")" && pwd)/$(basename "$qzf")
[ -z "$svg" ] || svg=$(cd "$(dirname "$svg")" && pwd)/$(basename "$svg")
if [ "$smoke" = 1 ]; then
    runs=1
    corpora="smoke"
    install=0
fi

say() { echo "[bench] $*" >&2; }
die() { echo "[bench] FAILED: $*" >&2; exit 1; }

# ---- Tools ---------------------------------------------------------------------

if [ "$install" = 1 ]; then
    need=()
    for pair in pigz:pigz libdeflate-gzip:libdeflate-tools lz4:lz4 zstd:zstd gzip:gzip \
                /usr/bin/time:time; do
        command -v "${pair%%:*}" > /dev/null 2>&1 || need+=("${pair#*:}")
    done
    if [ ${#need[@]} -gt 0 ]; then
        sudo_cmd=""
        [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
        say "installing: ${need[*]}"
        $sudo_cmd apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${need[@]}" > /dev/null
    fi
fi

gnu_time=""
if [ -x /usr/bin/time ] && /usr/bin/time -f '%e %M' -o /dev/null true 2> /dev/null; then
    gnu_time=/usr/bin/time
else
    [ "$smoke" = 1 ] || die "GNU time (/usr/bin/time) is needed for peak memory"
    say "GNU time missing: no peak memory figures"
fi

# Each peer: label | program that must exist | pack command | unpack command.
# {S} is the source, {D} the destination, {Q} the qzf program; a command
# ending in '> {D}' writes standard output to the destination.
peers=(
    "gzip -1|gzip|gzip -1 -c {S} > {D}|gzip -d -c {S} > {D}"
    "pigz -p 1 -H|pigz|pigz -p 1 -H -c {S} > {D}|pigz -d -p 1 -c {S} > {D}"
    "libdeflate-gzip -1|libdeflate-gzip|libdeflate-gzip -1 -c {S} > {D}|libdeflate-gunzip -c {S} > {D}"
    "zstd --single-thread -1|zstd|zstd -q --single-thread -1 {S} -o {D}|zstd -q -d {S} -o {D}"
    "lz4 -1|lz4|lz4 -q -1 {S} {D}|lz4 -q -d {S} {D}"
    "cp|cp|cp --reflink=never {S} {D}|cp --reflink=never {S} {D}"
    # Packers on all cores.
    "zstd -T0 -1|zstd|zstd -q -T0 -1 {S} -o {D}|zstd -q -T0 -d {S} -o {D}"
    "zstd -T0 -3|zstd|zstd -q -T0 -3 {S} -o {D}|zstd -q -T0 -d {S} -o {D}"
    "pigz -1|pigz|pigz -1 -c {S} > {D}|pigz -d -c {S} > {D}"
    "pigz -6|pigz|pigz -6 -c {S} > {D}|pigz -d -c {S} > {D}"
    # qzf itself on more threads (QZF_THREADS), against qzf on one.
    "qzf T=2|env|env QZF_THREADS=2 {Q} {S} {D} c|env QZF_THREADS=2 {Q} {S} {D} d"
    "qzf T=4|env|env QZF_THREADS=4 {Q} {S} {D} c|env QZF_THREADS=4 {Q} {S} {D} d"
    "qzf T=8|env|env QZF_THREADS=8 {Q} {S} {D} c|env QZF_THREADS=8 {Q} {S} {D} d"
)
# The reference every peer is timed against: qzf on one thread.
qzf_entry="qzf|env|env QZF_THREADS=1 {Q} {S} {D} c|env QZF_THREADS=1 {Q} {S} {D} d"
present=()
for entry in "${peers[@]}"; do
    IFS='|' read -r label prog _ _ <<< "$entry"
    if command -v "$prog" > /dev/null 2>&1; then
        present+=("$entry")
    else
        say "skipping $label: $prog not found"
    fi
done

# ---- Work directory ------------------------------------------------------------

own_work=0
if [ -z "$work" ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/qzf-bench.XXXXXX")
    own_work=1
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)
# qzf puts its intermediate file in TEMP, else TMP, else the current
# directory: here, beside the corpora.
cd "$work"
unset TEMP TMP
cleanup() {
    if [ "$own_work" = 1 ]; then
        chmod -R u+rwX "$work" 2> /dev/null || true
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

tar_fixed=(tar --sort=name --owner=0 --group=0 --numeric-owner --mtime='2020-01-01 00:00Z'
           --format=gnu)

# Writes to $2 the names (relative to /) of the regular files of at most $3
# bytes under the directories $4..., sorted, cut where a tar of them (headers,
# long-name entries and padding to 512 bytes counted; not the tar's final
# padding to its record size) would pass $1 bytes.
cut_file_list() {
    local limit=$1 out=$2 max_file=$3
    shift 3
    (cd / && find "$@" -type f -printf '%s\t%p\n') \
        | sort -t "$(printf '\t')" -k2,2 \
        | awk -F '\t' -v limit="$limit" -v max="$max_file" '
            !full && $1 <= max {
                entry = 512 + int(($1 + 511) / 512) * 512
                # A name of 100 bytes or more takes a long-name entry first.
                if (length($2) >= 100) entry += 512 + int((length($2) + 512) / 512) * 512
                if (total + entry + 1024 > limit) { full = 1; next }
                total += entry
                print $2
            }' > "$out"
}

make_text() {
    (cd / && "${tar_fixed[@]}" -cf "$1" usr/include)
}

make_smoke() {
    cut_file_list 2000000 "$work/smoke.list" 262144 usr/include
    (cd / && "${tar_fixed[@]}" --no-recursion --verbatim-files-from -T "$work/smoke.list" -cf "$1")
}

make_binaries() {
    cut_file_list $((bin_mb * 1000000)) "$work/binaries.list" 262144 usr/bin usr/lib
    (cd / && "${tar_fixed[@]}" --no-recursion --verbatim-files-from -T "$work/binaries.list" \
        -cf "$1")
}

find_initdb() {
    local c
    for c in "$(command -v initdb 2> /dev/null || true)" /usr/local/bin/initdb \
             /usr/lib/postgresql/*/bin/initdb; do
        [ -n "$c" ] && [ -x "$c" ] && { echo "$c"; return 0; }
    done
    return 1
}

# A freshly initialised PostgreSQL data directory: catalogs in 8 KiB pages,
# mostly empty, and a 16 MiB write-ahead log segment, mostly zero.
make_postgres() {
    local initdb base=$work/pg
    initdb=$(find_initdb) || return 1
    rm -rf "$base"
    mkdir -p "$base"
    chmod 755 "$work" "$base"
    local as=()
    if [ "$(id -u)" -eq 0 ]; then
        mkdir "$base/data"
        chown nobody "$base/data"
        as=(runuser -u nobody --)
    fi
    (cd "$base" && "${as[@]}" "$initdb" -D "$base/data" -A trust -E UTF8 --locale=C \
        -U postgres --no-sync --no-instructions > "$base/initdb.log" 2>&1) || {
        say "initdb failed:"; tail -5 "$base/initdb.log" >&2; return 1; }
    (cd "$base" && "${tar_fixed[@]}" -cf "$1" data)
    rm -rf "$base"
}

# Page images: the first 18 headers (by name) of /usr/include of at most
# 20000 bytes, their first 3000 bytes each rendered as an A4 page at 150 dpi
# in DejaVu Sans Mono 9 pt, stored as 8-bit grey PGM (1240 x 1754): long runs
# of white with short ones of ink.
make_images() {
    local convert=/usr/bin/convert  # /usr/local/bin/convert may be a stand-in
    if [ ! -x "$convert" ] && [ "$install" = 1 ]; then
        local sudo_cmd=""
        [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
        say "installing: imagemagick fonts-dejavu-core"
        $sudo_cmd apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq imagemagick \
            fonts-dejavu-core > /dev/null
    fi
    [ -x "$convert" ] || { say "ImageMagick's convert not found"; return 1; }
    local dir=$work/pages
    rm -rf "$dir"
    mkdir -p "$dir/pages"
    cut_file_list 100000000 "$dir/list" 20000 usr/include
    local n=0 f text
    while IFS= read -r f && [ "$n" -lt 18 ]; do
        n=$((n + 1))
        # -annotate takes % and \ as escapes: double them.
        text=$(head -c 3000 "/$f" | sed 's/\\/\\\\/g; s/%/%%/g')
        "$convert" -size 1240x1754 xc:white -font DejaVu-Sans-Mono -pointsize 9 -fill black \
            -annotate +60+80 "$text" -type Grayscale -depth 8 \
            "PGM:$dir/pages/$(printf 'page%02d' "$n").pgm" 2> "$dir/convert.log" \
            || { say "convert failed on /$f"; cat "$dir/convert.log" >&2; return 1; }
    done < "$dir/list"
    (cd "$dir" && "${tar_fixed[@]}" -cf "$1" pages)
    rm -rf "$dir"
}

make_run_heavy() {
    if [ "$run_heavy_source" = postgres ]; then
        if make_postgres "$1"; then
            run_heavy_what="a freshly initialised PostgreSQL data directory"
            return 0
        fi
        say "no PostgreSQL data directory: falling back to page images"
    fi
    make_images "$1" || return 1
    run_heavy_what="page images rendered from headers of /usr/include"
}

# ---- Timing ----------------------------------------------------------------------

# Runs command template $1 with source $2 into destination $3, once. Sets
# run_us (wall microseconds) and run_kib (peak RSS, empty without GNU time).
# Returns the command's status.
run_once() {
    local template=$1 src=$2 dst=$3 out=/dev/null word
    local -a words argv=()
    read -r -a words <<< "$template"
    local n=${#words[@]}
    if [ "$n" -ge 2 ] && [ "${words[n-2]}" = ">" ]; then
        out=$dst
        n=$((n - 2))
    fi
    for word in "${words[@]:0:n}"; do
        case "$word" in
            "{S}") argv+=("$src") ;;
            "{D}") argv+=("$dst") ;;
            "{Q}") argv+=("$qzf") ;;
            *) argv+=("$word") ;;
        esac
    done
    local t0 t1 status=0
    t0=$EPOCHREALTIME
    if [ -n "$gnu_time" ]; then
        "$gnu_time" -f '%e %M' -o "$work/time.out" "${argv[@]}" < /dev/null > "$out" \
            2> "$work/stderr.out" || status=$?
    else
        "${argv[@]}" < /dev/null > "$out" 2> "$work/stderr.out" || status=$?
    fi
    t1=$EPOCHREALTIME
    run_us=$(( 10#${t1/./} - 10#${t0/./} ))
    run_kib=""
    if [ -n "$gnu_time" ] && [ -s "$work/time.out" ]; then
        run_kib=$(tail -n 1 "$work/time.out" | awk '{print $2}')
    fi
    return $status
}

# A destination name never used before in this run (set in fresh).
serial=0
fresh_name() {
    serial=$((serial + 1))
    fresh=$work/out.$serial
}

median() {
    sort -g | awk '{v[NR] = $1} END {
        if (NR == 0) { print ""; exit }
        if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# One timed run of tool entry $1 in direction $2 (pack|unpack) on $3 for
# corpus $4 into a fresh destination, removed right after; appends
# "microseconds KiB" to the tool's result file and leaves run_us set.
timed() {
    local entry=$1 dir=$2 src=$3 corpus=$4 label prog pack unpack
    IFS='|' read -r label prog pack unpack <<< "$entry"
    fresh_name
    local template=$pack status=0
    [ "$dir" = unpack ] && template=$unpack
    run_once "$template" "$src" "$fresh" || status=$?
    rm -f "$fresh"
    [ "$status" = 0 ] || return 1
    echo "$run_us $run_kib" >> "$work/res.$corpus.$dir.$(key "$label")"
}

key() { echo "$1" | tr -c 'A-Za-z0-9\n' '_'; }

packed_input() { echo "$work/packed.$1.$(key "$2")"; }

bench_corpus() {
    local corpus=$1 file=$2 size entry label prog pack unpack
    size=$(stat -c %s "$file")
    cat "$file" > /dev/null
    say "$corpus: $(awk -v s="$size" 'BEGIN{printf "%.1f", s / 1e6}') MB"
    local active=()

    # Warm-up of each tool in each direction; keeps the packed files.
    for entry in "$qzf_entry" "${present[@]}"; do
        IFS='|' read -r label prog pack unpack <<< "$entry"
        local packed
        packed=$(packed_input "$corpus" "$label")
        if ! run_once "$pack" "$file" "$packed"; then
            [ "$label" = qzf ] && { cat "$work/stderr.out" >&2; die "qzf packing failed ($corpus)"; }
            say "skipping $label on $corpus: packing failed"; rm -f "$packed"; continue
        fi
        fresh_name
        local back=$fresh
        if ! run_once "$unpack" "$packed" "$back"; then
            [ "$label" = qzf ] && { cat "$work/stderr.out" >&2; die "qzf unpacking failed ($corpus)"; }
            say "skipping $label on $corpus: unpacking failed"; rm -f "$packed" "$back"; continue
        fi
        if ! cmp -s "$file" "$back"; then
            [ "$label" = qzf ] && die "qzf round trip differs from the original ($corpus)"
            say "skipping $label on $corpus: round trip differs"; rm -f "$packed" "$back"; continue
        fi
        rm -f "$back"
        stat -c %s "$packed" > "$work/size.$corpus.$(key "$label")"
        [ "$label" = qzf ] || active+=("$entry")
    done

    local dir i tq tp qsrc psrc
    for dir in pack unpack; do
        for entry in "${active[@]}"; do
            IFS='|' read -r label prog pack unpack <<< "$entry"
            qsrc=$file; psrc=$file
            if [ "$dir" = unpack ]; then
                qsrc=$(packed_input "$corpus" qzf)
                psrc=$(packed_input "$corpus" "$label")
            fi
            say "$corpus $dir: qzf / $label, $runs runs"
            for ((i = 1; i <= runs; i++)); do
                timed "$qzf_entry" "$dir" "$qsrc" "$corpus" || die "qzf $dir failed ($corpus)"
                tq=$run_us
                timed "$entry" "$dir" "$psrc" "$corpus" || die "$label $dir failed ($corpus)"
                tp=$run_us
                echo "$tp $tq" | awk '{print $1 / $2}' \
                    >> "$work/ratio.$corpus.$dir.$(key "$label")"
            done
        done
    done

    # The table rows of this corpus.
    local what
    case "$corpus" in
        text) what="tar of /usr/include" ;;
        binaries) what="tar of the files of at most 256 KiB of /usr/bin and /usr/lib, cut at $bin_mb MB" ;;
        run-heavy) what="tar of $run_heavy_what" ;;
        smoke) what="tar of the first files (by name) of /usr/include, cut at 2 MB" ;;
    esac
    echo "- **$corpus**: $what; $(awk -v s="$size" 'BEGIN{printf "%.1f", s / 1e6}') MB" \
        "($size bytes)" >> "$work/corpora.lines"
    for entry in "$qzf_entry" "${active[@]}"; do
        IFS='|' read -r label prog pack unpack <<< "$entry"
        local k row
        k=$(key "$label")
        row="| $corpus | $label"
        for dir in pack unpack; do
            local res=$work/res.$corpus.$dir.$k us
            us=$( [ -f "$res" ] && awk '{print $1}' "$res" | median )
            row="$row | $( [ -n "$us" ] && awk -v s="$size" -v us="$us" \
                'BEGIN{printf "%.0f", s / us}')"
        done
        for dir in pack unpack; do
            if [ "$label" = qzf ]; then
                row="$row | -"
            else
                row="$row | $(median < "$work/ratio.$corpus.$dir.$k" | awk '{printf "%.2fx", $1}')"
            fi
        done
        row="$row | $(awk -v p="$(cat "$work/size.$corpus.$k")" -v s="$size" \
            'BEGIN{printf "%.1f%%", 100 * p / s}')"
        for dir in pack unpack; do
            local res=$work/res.$corpus.$dir.$k kib
            kib=$( [ -f "$res" ] && awk '$2 != "" {print $2}' "$res" | sort -g | tail -n 1 )
            row="$row | $( [ -n "$kib" ] && awk -v k="$kib" 'BEGIN{printf "%.1f", k / 1024}' \
                || echo n/a)"
        done
        echo "$row |" >> "$work/table.rows"
    done
    rm -f "$work"/packed."$corpus".*
}

# ---- Main --------------------------------------------------------------------------

started=$EPOCHSECONDS
run_heavy_what=""
missing_corpus=0
: > "$work/table.rows"
: > "$work/corpora.lines"
IFS=',' read -r -a corpus_list <<< "$corpora"
for corpus in "${corpus_list[@]}"; do
    file=$work/$corpus.tar
    case "$corpus" in
        text) make_text "$file" ;;
        binaries) make_binaries "$file" ;;
        run-heavy) make_run_heavy "$file" || {
            say "no run-heavy corpus could be made"; missing_corpus=1; continue; } ;;
        smoke) make_smoke "$file" ;;
        *) die "unknown corpus: $corpus" ;;
    esac
    bench_corpus "$corpus" "$file"
    rm -f "$file"
done

# The program is named relative to the repository, so that the printed
# results, which go into docs/PERFORMANCE.md, carry no path of this machine.
echo "qzf: ${qzf#"$repo"/}; $runs counted run(s) per pair after one warm-up; $(nproc) cores; $(uname -sr)"
echo
cat "$work/corpora.lines"
echo
echo "| corpus | tool | pack MB/s | unpack MB/s | qzf/peer pack | qzf/peer unpack |" \
    "packed size | peak RSS pack MiB | peak RSS unpack MiB |"
echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
cat "$work/table.rows"
echo
echo "MB/s: median over the counted runs (qzf: over all its runs); qzf/peer: median of the" \
    "per-pair ratios, above 1 = qzf faster; packed size: % of the original; peak RSS: largest" \
    "of the runs. Total time $((EPOCHSECONDS - started)) s."
if [ -n "$svg" ]; then
    python3 "$here/bench_chart.py" "$work/table.rows" "$(nproc)" > "$svg"
    say "chart written to $svg"
fi
[ "$missing_corpus" = 0 ] || die "a corpus could not be made"
