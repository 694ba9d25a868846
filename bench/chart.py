#!/usr/bin/env python3
"""Draws `kvlink bench --json` output: frames/s, MB/s and latency per payload size, per column,
with the run's idle and memory lines below.

Usage: bench/chart.py BENCH.json [MORE.json...] [-o PREFIX]   writes PREFIX.png and PREFIX.svg
(PREFIX defaults to the first BENCH without its .json). Several files (one run of each build,
e.g. linux and windows) are drawn side by side, each column per build, the later builds hatched.

A figure may be a plain number or {"median", "min", "max"} over several rounds; the median is
drawn, with the min-max range as an error bar. Cells whose "ok" is false are left out and marked:
"n/a" where "applicable" is false (the column cannot carry that size), "failed" otherwise.
The floor is labelled as what it is: raw TCP with Nagle's algorithm on for throughput, which
coalesces small sends and so beats any one-send-per-frame column at small sizes.
"""

from __future__ import annotations

import argparse
import json
import sys
import textwrap
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

import matplotlib

matplotlib.use("Agg")  # headless: no display is needed or wanted
import matplotlib.pyplot as plt  # noqa: E402

# The largest plain payload and the largest typed one, which the chart's sizes explain.
LARGEST_PLAIN = 8294393
LARGEST_TYPED = 1048576
FLOOR_LABEL = "floor: Nagle on for frames/s"
SIZES_NOTE = ("n/a: a typed frame carries at most 1 MiB (1,048,576 bytes); 8,294,393 B is the "
              "largest plain payload (an 8,294,400-byte frame less its 7 bytes of framing)")
# Hatches for the second and later builds, so each build's bars are told apart in print too.
HATCHES = ["", "//", "..", "xx"]

# Fixed colours, so one column looks alike in every chart; the floor is grey.
COLOURS = {"raw_tcp": "#9e9e9e", "typed": "#1f77b4", "plain": "#ff7f0e", "zeromq": "#2ca02c"}
OTHER_COLOURS = ["#9467bd", "#8c564b", "#e377c2", "#17becf", "#bcbd22", "#d62728"]


class ChartError(Exception):
    """The input is not bench output that can be drawn."""


@dataclass
class Figure:
    """One figure of one cell: the median, with its range when the run had several rounds."""

    median: float
    low: Optional[float] = None
    high: Optional[float] = None


@dataclass
class Series:
    """One column across the sizes; None where the cell failed or lacks the figure."""

    column: str
    frames_per_s: List[Optional[Figure]] = field(default_factory=list)
    throughput: List[Optional[Figure]] = field(default_factory=list)
    latency_p50: List[Optional[Figure]] = field(default_factory=list)
    latency_p99: List[Optional[Figure]] = field(default_factory=list)
    failed: List[bool] = field(default_factory=list)
    not_applicable: List[bool] = field(default_factory=list)
    # The build it was measured on, when a chart holds several; its place among them.
    build: Optional[str] = None
    build_index: int = 0


@dataclass
class Chart:
    sizes: List[int]
    series: List[Series]
    title: str
    floor: Optional[str]
    # The bench's own idle and memory lines, as its table prints them; none in older output.
    notes: List[str] = field(default_factory=list)


def read_figure(value: Any) -> Optional[Figure]:
    """A number or a {"median", "min", "max"} object; anything else is no figure."""
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        return Figure(float(value))
    if isinstance(value, dict) and isinstance(value.get("median"), (int, float)):
        low, high = value.get("min"), value.get("max")
        has_range = isinstance(low, (int, float)) and isinstance(high, (int, float))
        return Figure(
            float(value["median"]),
            float(low) if has_range else None,
            float(high) if has_range else None,
        )
    return None


def collect(data: Dict[str, Any]) -> Chart:
    """The drawable content of one bench JSON document."""
    results = data.get("results")
    if not isinstance(results, list) or not results:
        raise ChartError("no results in the bench output")
    try:
        sizes = [int(row["size"]) for row in results]
    except (KeyError, TypeError, ValueError) as error:
        raise ChartError(f"a result has no usable size: {error}") from error
    columns = data.get("columns")
    if not isinstance(columns, list):
        columns = []
    # Whatever the rows hold counts too, in the order first seen.
    for row in results:
        for key, value in row.items():
            if isinstance(value, dict) and "ok" in value and key not in columns:
                columns.append(key)
    series = []
    for column in columns:
        cells = [row.get(column) for row in results]
        if not any(isinstance(cell, dict) for cell in cells):
            continue
        line = Series(column)
        for cell in cells:
            usable = isinstance(cell, dict) and cell.get("ok") is True
            inapplicable = isinstance(cell, dict) and not usable and cell.get("applicable") is False
            line.failed.append(isinstance(cell, dict) and not usable and not inapplicable)
            line.not_applicable.append(inapplicable)
            line.frames_per_s.append(read_figure(cell.get("frames_per_s")) if usable else None)
            line.throughput.append(read_figure(cell.get("mb_per_s")) if usable else None)
            line.latency_p50.append(read_figure(cell.get("latency_p50_us")) if usable else None)
            line.latency_p99.append(read_figure(cell.get("latency_p99_us")) if usable else None)
        series.append(line)
    if not series:
        raise ChartError("the bench output holds no column")
    return Chart(sizes, series, title_of(data), data.get("floor"), notes_of(data))


def _number(value: Any) -> Optional[float]:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    return float(value)


def idle_line(idle: Any) -> Optional[str]:
    """The idle line as the bench's table words it, or None when the output has none."""
    if not isinstance(idle, dict):
        return None
    engines = idle.get("engines")
    seconds = _number(idle.get("seconds"))
    head = "idle: a typed server and its connected client"
    if isinstance(engines, int) and not isinstance(engines, bool):
        head += f" ({engines} engines)"
    if seconds is not None:
        head += f", {seconds:.1f} s"
    cpu = _number(idle.get("cpu_percent_of_core"))
    if idle.get("ok") is False or cpu is None:
        return f"{head}: failed: {idle.get('error') or 'no figure'}"
    line = f"{head}: {cpu:.3f}% of one core"
    if isinstance(engines, int) and not isinstance(engines, bool) and engines > 0:
        line += f" ({cpu / engines:.3f}% an engine)"
    return line


def memory_line(memory: Any) -> Optional[str]:
    """The memory line (and its note) as the bench's table words it."""
    if not isinstance(memory, dict):
        return None
    frames = memory.get("queued_frames")
    head = "memory: "
    if isinstance(frames, int) and not isinstance(frames, bool):
        head += f"{frames} "
    head += "queued 16-byte typed frames"
    per_frame = _number(memory.get("bytes_per_queued_typed_frame"))
    if memory.get("ok") is False or per_frame is None:
        line = f"{head}: failed: {memory.get('error') or 'no figure'}"
    else:
        measure = memory.get("measure") or "bytes"
        line = f"{head}: {per_frame:.0f} {measure} a frame"
    if memory.get("note"):
        line += f" ({memory['note']})"
    return line


def footprint_line(footprint: Any) -> Optional[str]:
    """The idle objects' line as the bench's table words it, or None when the output has none."""
    if not isinstance(footprint, dict):
        return None
    measure = footprint.get("measure") or "bytes"
    head = f"footprint ({measure}): "
    keys = ("typed_server_bytes", "typed_client_bytes", "plain_server_bytes", "plain_client_bytes")
    figures = [_number(footprint.get(key)) for key in keys]
    if footprint.get("ok") is False or any(figure is None for figure in figures):
        return f"{head}failed: {footprint.get('error') or 'no figure'}"
    kib = [f"{figure / 1024:.0f} KiB" for figure in figures]
    return f"{head}idle typed server {kib[0]}, client {kib[1]}; plain server {kib[2]}, client {kib[3]}"


def notes_of(data: Dict[str, Any]) -> List[str]:
    lines = (
        idle_line(data.get("idle")),
        memory_line(data.get("memory")),
        footprint_line(data.get("footprint")),
    )
    return [line for line in lines if line]


def title_of(data: Dict[str, Any]) -> str:
    parts = ["kvlink bench"]
    if data.get("build"):
        parts.append(f"{data['build']} build")
    if data.get("machine"):
        parts.append(str(data["machine"]))
    rounds, seconds = data.get("rounds"), data.get("seconds_per_round")
    if rounds and seconds:
        noun = "round" if rounds == 1 else "rounds"
        ranged = any(isinstance(figure, dict) and "min" in figure
                     for row in data.get("results") or [] if isinstance(row, dict)
                     for cell in row.values() if isinstance(cell, dict)
                     for figure in cell.values())
        bars = "bars: min-max" if ranged else "medians only, no ranges kept"
        parts.append(f"median of {rounds} {noun} of {seconds:g} s ({bars})")
    elif data.get("seconds_per_cell"):
        parts.append(f"one round of {data['seconds_per_cell']:g} s")
    return ", ".join(parts)


def size_label(size: int) -> str:
    for unit, scale in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale and size % scale == 0:
            return f"{size // scale} {unit}"
    if size == LARGEST_PLAIN:
        return f"{size:,} B\n(largest plain)"
    return f"{size:,} B"


def series_label(line: Series, chart: Chart) -> str:
    label = line.column
    if line.build:
        label += f" ({line.build})"
    if line.column == chart.floor:
        label += f" ({FLOOR_LABEL})"
    return label


def combine(charts: Sequence[Chart]) -> Chart:
    """One chart of several runs (one per build) over the same sizes, each series named by build."""
    if len(charts) == 1:
        return charts[0]
    sizes = charts[0].sizes
    for other in charts[1:]:
        if other.sizes != sizes:
            raise ChartError(f"the runs measured different sizes: {sizes} and {other.sizes}")
    series: List[Series] = []
    notes: List[str] = []
    builds = [chart.title.split(", ")[1] if ", " in chart.title else f"run {index + 1}"
              for index, chart in enumerate(charts)]
    for index, (chart, build) in enumerate(zip(charts, builds)):
        name = build.replace(" build", "")
        for line in chart.series:
            line.build, line.build_index = name, index
            series.append(line)
        notes.extend(f"{name}: {note}" for note in chart.notes)
    title = "kvlink bench; " + "; ".join(chart.title.replace("kvlink bench, ", "", 1)
                                         for chart in charts)
    return Chart(sizes, series, title, charts[0].floor, notes)


def colour_of(column: str, index: int) -> str:
    return COLOURS.get(column, OTHER_COLOURS[index % len(OTHER_COLOURS)])


def _error_bars(figures: Sequence[Optional[Figure]]) -> Optional[List[List[float]]]:
    if not any(f is not None and f.low is not None for f in figures):
        return None
    below, above = [], []
    for f in figures:
        if f is None or f.low is None or f.high is None:
            below.append(0.0)
            above.append(0.0)
        else:
            below.append(max(f.median - f.low, 0.0))
            above.append(max(f.high - f.median, 0.0))
    return [below, above]


def _bars(axes, chart: Chart, values, ylabel: str, p99=None) -> None:
    count = len(chart.series)
    width = 0.8 / count
    positions = range(len(chart.sizes))
    for index, line in enumerate(chart.series):
        figures = values(line)
        offsets = [p - 0.4 + width * (index + 0.5) for p in positions]
        drawn = [(x, f) for x, f in zip(offsets, figures) if f is not None]
        label = series_label(line, chart)
        colour = colour_of(line.column, index)
        hatch = HATCHES[line.build_index % len(HATCHES)] or None
        if drawn:
            kept = [f for f in figures if f is not None]
            axes.bar(
                [x for x, _ in drawn],
                [f.median for _, f in drawn],
                width * 0.92,
                yerr=_error_bars(kept),
                capsize=2,
                color=colour,
                hatch=hatch,
                edgecolor="white" if hatch else None,
                label=label,
                error_kw={"elinewidth": 0.8, "ecolor": "#333333"},
            )
        else:
            axes.bar([], [], color=colour, hatch=hatch, label=label)
        if p99 is not None:
            tops = [(x, f) for x, f in zip(offsets, p99(line)) if f is not None]
            if tops:
                axes.scatter(
                    [x for x, _ in tops],
                    [f.median for _, f in tops],
                    marker="_",
                    s=120,
                    linewidths=1.5,
                    color="black",
                    zorder=3,
                    label="p99" if index == 0 else None,
                )
        marks = zip(offsets, line.failed, line.not_applicable or [False] * len(line.failed))
        for x, failed, inapplicable in marks:
            if failed or inapplicable:
                # Upright and dark: a size a column cannot carry is no failure, and reads so.
                axes.annotate(
                    "failed" if failed else "n/a",
                    (x, 0),
                    xycoords=("data", "axes fraction"),
                    xytext=(0, 3),
                    textcoords="offset points",
                    ha="center",
                    va="bottom",
                    fontsize=9,
                    fontweight="bold" if failed else "normal",
                    color="#d62728" if failed else "#222222",
                )
    axes.set_yscale("log")
    axes.set_ylabel(ylabel)
    axes.set_xticks(list(positions))
    axes.set_xticklabels([size_label(size) for size in chart.sizes])
    axes.set_xlabel("payload size")
    axes.grid(axis="y", which="major", alpha=0.4)
    axes.grid(axis="y", which="minor", alpha=0.12)
    axes.set_axisbelow(True)


# Wide enough for the charts' legends; the title is wrapped to fit it.
FIGURE_SIZE = (14, 11)
TITLE_WIDTH = 120


def wrap_title(title: str, width: int = TITLE_WIDTH) -> str:
    """Lines of at most `width` characters, broken after a comma where one is near."""
    lines: List[str] = []
    for part in title.split(", "):
        if lines and len(lines[-1]) + 2 + len(part) <= width:
            lines[-1] += ", " + part
        else:
            if lines:
                lines[-1] += ","
            lines.extend(textwrap.wrap(part, width) or [""])
    return "\n".join(lines)


def build_figure(chart: Chart):
    """The whole picture: frames/s beside MB/s, latency below, then the idle and memory lines."""
    plt.rcParams["svg.fonttype"] = "none"  # text stays text in the SVG
    plt.rcParams["svg.hashsalt"] = "kvlink-bench"  # same input, same SVG
    figure = plt.figure(figsize=FIGURE_SIZE, layout="constrained")
    # One legend for all panels, in a row of its own above them, so no panel is squeezed by it.
    rows = [["legend", "legend"], ["frames", "bytes"], ["latency", "latency"]]
    entries = len(chart.series) + 1
    legend_columns = min(entries, 5)
    ratios = [0.05 * -(-entries // legend_columns) + 0.02, 1.0, 1.0]
    notes = chart.notes
    if notes:
        rows.append(["notes", "notes"])
        ratios.append(0.06 * len(notes) + 0.02)
    panels = figure.subplot_mosaic(rows, height_ratios=ratios)
    _bars(panels["frames"], chart, lambda line: line.frames_per_s, "frames/s (log)")
    panels["frames"].set_title("Frames per second (higher is better)")
    _bars(panels["bytes"], chart, lambda line: line.throughput, "MB/s (10^6 B/s, log)")
    panels["bytes"].set_title("Throughput, MB/s (higher is better)")
    _bars(
        panels["latency"],
        chart,
        lambda line: line.latency_p50,
        "one-way latency, \u00b5s (log)",
        p99=lambda line: line.latency_p99,
    )
    panels["latency"].set_title("Latency per payload size: bars p50, dashes p99 (lower is better)")
    handles, labels = panels["latency"].get_legend_handles_labels()
    panels["legend"].axis("off")
    panels["legend"].legend(handles, labels, loc="center", fontsize=9, ncol=legend_columns,
                            frameon=False)
    if notes:
        panel = panels["notes"]
        panel.axis("off")
        panel.text(0.0, 0.5, "\n".join(notes), ha="left", va="center", fontsize=8,
                   family="monospace", transform=panel.transAxes)
    figure.suptitle(wrap_title(chart.title), fontsize=10)
    if any(size > LARGEST_TYPED for size in chart.sizes) or any(
            any(line.not_applicable) for line in chart.series):
        figure.supxlabel(SIZES_NOTE, fontsize=9)
    return figure


def draw(chart: Chart, outputs: Sequence[Path]) -> None:
    """Writes the chart to every path in `outputs`; the suffix chooses the format."""
    figure = build_figure(chart)
    for path in outputs:
        path.parent.mkdir(parents=True, exist_ok=True)
        metadata = {"Date": None} if path.suffix == ".svg" else None
        figure.savefig(path, dpi=100, metadata=metadata)
    plt.close(figure)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Draw kvlink bench --json output as a chart.")
    parser.add_argument("inputs", type=Path, nargs="+",
                        help="the JSON files that kvlink bench --json wrote, one per build")
    parser.add_argument(
        "-o", "--output", type=Path, help="prefix of PREFIX.png and PREFIX.svg (default: input's)"
    )
    arguments = parser.parse_args(argv)
    prefix = arguments.output or arguments.inputs[0].with_suffix("")
    charts = []
    for source in arguments.inputs:
        try:
            data = json.loads(source.read_text())
            if not isinstance(data, dict):
                raise ChartError("the bench output is not a JSON object")
            charts.append(collect(data))
        except (OSError, ValueError, ChartError) as error:
            print(f"bench_chart: {source}: {error}", file=sys.stderr)
            return 1
    try:
        chart = combine(charts)
    except ChartError as error:
        print(f"bench_chart: {error}", file=sys.stderr)
        return 1
    outputs: Tuple[Path, Path] = (
        prefix.with_name(prefix.name + ".png"),
        prefix.with_name(prefix.name + ".svg"),
    )
    draw(chart, outputs)
    print(f"bench_chart: wrote {outputs[0]} and {outputs[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
