#!/usr/bin/python3
# bench/bench_chart.py
# Draws the rows of run_bench.sh's table as an SVG chart on standard output:
# per corpus, packing speed (log scale) against packed size, and unpacking
# speed as bars. Standard library only.
#
#   bench_chart.py TABLE_ROWS CORES > chart.svg

import math
import sys
from html import escape

PANEL_W, PANEL_H, MARGIN = 460, 300, 60


def rows(path):
    out = {}
    with open(path) as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) < 7:
                continue
            corpus, tool, pack, unpack, size = cells[0], cells[1], cells[2], cells[3], cells[6]
            try:
                entry = (tool, float(pack), float(unpack), float(size.rstrip("%")))
            except ValueError:
                continue
            out.setdefault(corpus, []).append(entry)
    return out


def colour(tool):
    if tool.startswith("qzf"):
        return "#c0392b"
    return "#2c3e50" if "-T0" in tool or tool.startswith("pigz -") and "-p 1" not in tool \
        else "#7f8c8d"


def log_axis(values):
    lo = 10 ** math.floor(math.log10(max(min(values), 1e-3)))
    hi = 10 ** math.ceil(math.log10(max(values)))
    if hi <= lo:
        hi = lo * 10
    return lo, hi


def scatter(x0, y0, corpus, entries):
    parts = [f'<text x="{x0 + PANEL_W / 2}" y="{y0 - 8}" text-anchor="middle" '
             f'font-weight="bold">{escape(corpus)}: packing speed against packed size</text>',
             f'<rect x="{x0}" y="{y0}" width="{PANEL_W}" height="{PANEL_H}" fill="none" '
             'stroke="#999"/>']
    lo, hi = log_axis([e[1] for e in entries])
    smax = max(e[3] for e in entries) * 1.1
    decade = lo
    while decade <= hi:
        x = x0 + PANEL_W * math.log10(decade / lo) / math.log10(hi / lo)
        parts.append(f'<line x1="{x:.1f}" y1="{y0}" x2="{x:.1f}" y2="{y0 + PANEL_H}" '
                     'stroke="#eee"/>')
        parts.append(f'<text x="{x:.1f}" y="{y0 + PANEL_H + 14}" text-anchor="middle" '
                     f'font-size="10">{decade:g}</text>')
        decade *= 10
    parts.append(f'<text x="{x0 + PANEL_W / 2}" y="{y0 + PANEL_H + 30}" text-anchor="middle" '
                 'font-size="11">pack MB/s (log)</text>')
    for k in range(0, 5):
        v = smax * k / 4
        y = y0 + PANEL_H - PANEL_H * v / smax
        parts.append(f'<text x="{x0 - 6}" y="{y + 3:.1f}" text-anchor="end" '
                     f'font-size="10">{v:.0f}%</text>')
    for tool, pack, _, size in entries:
        x = x0 + PANEL_W * math.log10(max(pack, lo) / lo) / math.log10(hi / lo)
        y = y0 + PANEL_H - PANEL_H * size / smax
        parts.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="4" fill="{colour(tool)}"/>')
        parts.append(f'<text x="{x + 6:.1f}" y="{y - 4:.1f}" font-size="9">'
                     f'{escape(tool)}</text>')
    return parts


def bars(x0, y0, corpus, entries):
    parts = [f'<text x="{x0 + PANEL_W / 2}" y="{y0 - 8}" text-anchor="middle" '
             f'font-weight="bold">{escape(corpus)}: unpacking speed (MB/s)</text>']
    top = max(e[2] for e in entries)
    step = PANEL_H / max(len(entries), 1)
    for i, (tool, _, unpack, _) in enumerate(sorted(entries, key=lambda e: -e[2])):
        y = y0 + i * step
        w = (PANEL_W - 150) * unpack / top
        parts.append(f'<text x="{x0 + 140}" y="{y + step * 0.7:.1f}" text-anchor="end" '
                     f'font-size="10">{escape(tool)}</text>')
        parts.append(f'<rect x="{x0 + 145}" y="{y + 2:.1f}" width="{w:.1f}" '
                     f'height="{max(step - 4, 1):.1f}" fill="{colour(tool)}"/>')
        parts.append(f'<text x="{x0 + 150 + w:.1f}" y="{y + step * 0.7:.1f}" '
                     f'font-size="10">{unpack:.0f}</text>')
    return parts


def main():
    data = rows(sys.argv[1])
    cores = sys.argv[2] if len(sys.argv) > 2 else "?"
    width = 2 * PANEL_W + 3 * MARGIN + 60
    height = len(data) * (PANEL_H + 2 * MARGIN) + MARGIN
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           'font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{MARGIN}" y="24">qzf and its peers, {escape(cores)} cores; red: qzf '
           '(T=n: QZF_THREADS), dark: peers on all cores, grey: single-threaded peers</text>']
    for i, (corpus, entries) in enumerate(data.items()):
        y0 = MARGIN + 20 + i * (PANEL_H + 2 * MARGIN)
        out += scatter(MARGIN + 20, y0, corpus, entries)
        out += bars(2 * MARGIN + PANEL_W + 60, y0, corpus, entries)
    out.append("</svg>")
    print("\n".join(out))


if __name__ == "__main__":
    main()
