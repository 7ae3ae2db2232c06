#!/usr/bin/env python3
"""Draws the ratios of bench.py's tables as one chart.

Reads Markdown files holding the tables bench.py prints (doc/speed.md by
default) and draws, for each table with a ratio column, the median ratio of
every row as a bar with its spread (lowest to highest round) as a whisker,
beside a line at 1.0, where cleave and the baseline take the same time.
Needs matplotlib (Debian: python3-matplotlib); without it, says so and
draws nothing.

    python3 bench/chart.py [--out doc/speed-ratios.svg] [doc/speed.md ...]
"""

import argparse
import re
import sys

RATIO_COLUMN = "median ratio cleave/baseline (spread)"
# "0.13 (0.12–0.24)": the median, then the lowest and highest round.
RATIO = re.compile(r"^\s*([0-9.]+)\s*\(([0-9.]+)\s*[–-]\s*([0-9.]+)\)")


def cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def title_of(paragraph):
    """The start of the paragraph above a table, up to its first aside."""
    text = " ".join(paragraph).strip()
    for stop in (" (", ":", ", split", ";"):
        if stop in text:
            text = text[: text.index(stop)]
    return text[:70]


def tables(lines):
    """Yields (title, rows) for each table with a ratio column; each row is
    (label, build, median, lowest, highest). A table's title comes from the
    paragraph above it."""
    paragraph, last_paragraph, at = [], [], 0
    while at < len(lines):
        line = lines[at]
        if line.startswith("|") and at + 1 < len(lines) and set(lines[at + 1].strip()) <= set("|-"):
            header = cells(line)
            at += 2
            rows = []
            while at < len(lines) and lines[at].startswith("|"):
                row = dict(zip(header, cells(lines[at])))
                at += 1
                found = RATIO.match(row.get(RATIO_COLUMN, ""))
                if found:
                    median, lowest, highest = (float(found.group(i)) for i in (1, 2, 3))
                    label = f"{row.get('source', '')}: {row.get('operation', '')}"
                    rows.append((label, row.get("build", ""), median, lowest, highest))
            if rows:
                yield title_of(paragraph or last_paragraph), rows
            paragraph = last_paragraph = []
            continue
        if line.strip():
            paragraph.append(line.strip())
        elif paragraph:
            last_paragraph, paragraph = paragraph, []
        at += 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*", default=["doc/speed.md"])
    parser.add_argument("--out", default="doc/speed-ratios.svg")
    args = parser.parse_args()

    found = []
    for name in args.files:
        with open(name, encoding="utf-8") as f:
            found.extend(tables(f.read().splitlines()))
    if not found:
        sys.exit(f"chart: no table with a '{RATIO_COLUMN}' column in {', '.join(args.files)}")
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("chart: matplotlib is not installed (Debian: python3-matplotlib); no chart drawn", file=sys.stderr)
        return

    # Text kept as text, no date and a fixed salt: a small file, and the same
    # tables give the same file.
    matplotlib.rcParams["svg.fonttype"] = "none"
    matplotlib.rcParams["svg.hashsalt"] = "cleave"
    colours = {"now": "#1f77b4", "before": "#bbbbbb"}
    heights = [len(rows) for _, rows in found]
    figure, axes = plt.subplots(
        len(found), 1, figsize=(9, 0.28 * sum(heights) + 1.1 * len(found)),
        gridspec_kw={"height_ratios": heights}, squeeze=False)
    for axis, (title, rows) in zip(axes[:, 0], found):
        positions = list(range(len(rows)))[::-1]
        for y, (label, build, median, lowest, highest) in zip(positions, rows):
            axis.barh(y, median, color=colours.get(build, "#ff7f0e"), height=0.7)
            axis.errorbar(median, y, xerr=[[median - lowest], [highest - median]], fmt="none", ecolor="black",
                          capsize=2, linewidth=0.8)
        axis.set_yticks(positions)
        axis.set_yticklabels([f"{label} ({build})" if build else label for label, build, *_ in rows], fontsize=7)
        axis.axvline(1.0, color="#d62728", linewidth=0.8, linestyle="--")
        axis.set_title(title, fontsize=9, loc="left")
        axis.tick_params(axis="x", labelsize=7)
    axes[-1, 0].set_xlabel("cleave's time / the baseline's (median, whisker: lowest to highest round; "
                           "below the dashed 1.0 cleave is faster)", fontsize=7)
    figure.tight_layout()
    figure.savefig(args.out, metadata={"Date": None})
    print(f"chart: {sum(heights)} ratios from {len(found)} tables in {args.out}")


if __name__ == "__main__":
    main()
