"""chart.py draws both shapes of bench output, and refuses what it cannot draw."""

import importlib.util
import json
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import matplotlib.image
import pytest

SCRIPT = Path(__file__).resolve().parent / "chart.py"
_spec = importlib.util.spec_from_file_location("bench_chart", SCRIPT)
bench_chart = importlib.util.module_from_spec(_spec)
sys.modules["bench_chart"] = bench_chart  # dataclasses look their module up by name
_spec.loader.exec_module(bench_chart)


def plain_cell(scale):
    """A cell as a single-round run writes it: plain numbers."""
    return {
        "ok": True,
        "error": None,
        "frames": 100,
        "frames_per_s": 1000.0 * scale,
        "mb_per_s": 10.0 * scale,
        "latency_p50_us": 50.0 * scale,
        "latency_p99_us": 90.0 * scale,
        "ratio_to_raw": {"frames_per_s": scale, "latency_p50": scale, "latency_p99": scale},
    }


def spread(value):
    return {"median": value, "min": value * 0.5, "max": value * 2.0}


def rounds_cell(scale):
    """A cell as a run of several rounds writes it: median, min and max of each figure."""
    return {
        "ok": True,
        "error": None,
        "frames_per_s": spread(1000.0 * scale),
        "mb_per_s": spread(10.0 * scale),
        "latency_p50_us": spread(50.0 * scale),
        "latency_p99_us": spread(90.0 * scale),
        "ratio_to_raw": spread(scale),
        "ratio_to_zeromq": None,
    }


OLD_SHAPE = {
    "seconds_per_cell": 0.5,
    "mb": 1000000,
    "columns": ["raw_tcp", "typed", "plain", "zeromq"],
    "floor": "raw_tcp",
    "results": [
        {"size": size, "raw_tcp": plain_cell(1), "typed": plain_cell(2), "plain": plain_cell(3),
         "zeromq": plain_cell(4)}
        for size in (16, 1024)
    ],
}

# Several rounds, no plain column, one failed cell, and a column the list does not name.
NEW_SHAPE = {
    "tool": "kvlink bench",
    "build": "linux",
    "machine": "test machine",
    "rounds": 3,
    "seconds_per_round": 0.25,
    "floor": "raw_tcp",
    "columns": ["raw_tcp", "typed", "zeromq"],
    "results": [
        {"size": 16, "raw_tcp": rounds_cell(1), "typed": rounds_cell(2),
         "zeromq": rounds_cell(4), "extra": rounds_cell(5)},
        {"size": 65536, "raw_tcp": rounds_cell(1),
         "typed": {"ok": False, "error": "timed out", "frames_per_s": None},
         "zeromq": rounds_cell(4), "extra": rounds_cell(5)},
    ],
    "idle": {"ok": True, "error": None, "engines": 2, "cpu_percent_of_core": 0.5, "seconds": 2},
    "memory": {"ok": True, "requested_frames": 1000, "queued_frames": 1000,
               "measure": "resident bytes", "bytes_per_queued_typed_frame": 113.4, "note": None},
}

IDLE_LINE = "idle: a typed server and its connected client (2 engines), 2.0 s: 0.500% of one core " \
    "(0.250% an engine)"
MEMORY_LINE = "memory: 1000 queued 16-byte typed frames: 113 resident bytes a frame"


def by_column(chart):
    return {line.column: line for line in chart.series}


def test_plain_numbers_are_drawn_without_ranges():
    chart = bench_chart.collect(json.loads(json.dumps(OLD_SHAPE)))
    assert chart.sizes == [16, 1024]
    lines = by_column(chart)
    assert list(lines) == ["raw_tcp", "typed", "plain", "zeromq"]
    typed = lines["typed"]
    assert [f.median for f in typed.frames_per_s] == [2000.0, 2000.0]
    assert [f.median for f in typed.throughput] == [20.0, 20.0]
    assert [f.median for f in typed.latency_p99] == [180.0, 180.0]
    assert all(f.low is None and f.high is None for f in typed.latency_p50)
    assert bench_chart._error_bars(typed.throughput) is None
    assert chart.floor == "raw_tcp" and "one round of 0.5 s" in chart.title


def test_rounds_give_median_and_range_and_failed_cells_are_left_out():
    chart = bench_chart.collect(json.loads(json.dumps(NEW_SHAPE)))
    lines = by_column(chart)
    assert list(lines) == ["raw_tcp", "typed", "zeromq", "extra"]
    typed = lines["typed"]
    first = typed.latency_p50[0]
    assert (first.median, first.low, first.high) == (100.0, 50.0, 200.0)
    assert (typed.frames_per_s[0].median, typed.frames_per_s[0].high) == (2000.0, 4000.0)
    assert typed.frames_per_s[1] is None
    assert typed.throughput[1] is None and typed.latency_p50[1] is None
    assert typed.failed == [False, True] and lines["zeromq"].failed == [False, False]
    assert bench_chart._error_bars(lines["zeromq"].throughput) == [[20.0, 20.0], [40.0, 40.0]]
    assert "test machine" in chart.title and "3 rounds" in chart.title


@pytest.mark.parametrize(
    "value, expected",
    [(3, (3.0, None, None)), (2.5, (2.5, None, None)), ({"median": 2, "min": 1, "max": 4},
     (2.0, 1.0, 4.0)), ({"median": 2}, (2.0, None, None)), (None, None), ("7", None),
     (True, None), ({"min": 1, "max": 2}, None)],
)
def test_figures_of_either_shape(value, expected):
    figure = bench_chart.read_figure(value)
    assert (None if figure is None else (figure.median, figure.low, figure.high)) == expected


def svg_text(path):
    """Every line of text in the SVG (a multi-line text is one node, or one per line)."""
    root = ElementTree.parse(path).getroot()
    texts = [node.text for node in root.iter() if node.tag.endswith("text") and node.text]
    return [line.strip() for text in texts for line in text.split("\n")]


PANELS = ["Frames per second (higher is better)", "Throughput, MB/s (higher is better)",
          "frames/s (log)", "MB/s (10^6 B/s, log)"]


@pytest.mark.parametrize("shape, columns, absent", [
    (OLD_SHAPE, ["raw_tcp (floor: Nagle on for frames/s)", "typed", "plain", "zeromq"] + PANELS,
     ["failed", IDLE_LINE, MEMORY_LINE]),
    (NEW_SHAPE, ["raw_tcp (floor: Nagle on for frames/s)", "typed", "zeromq", "extra", "failed", IDLE_LINE,
                 MEMORY_LINE] + PANELS, ["plain"]),
])
def test_script_writes_png_and_svg(tmp_path, shape, columns, absent):
    source = tmp_path / "bench.json"
    source.write_text(json.dumps(shape))
    assert bench_chart.main([str(source), "-o", str(tmp_path / "out" / "chart")]) == 0
    png, svg = tmp_path / "out" / "chart.png", tmp_path / "out" / "chart.svg"
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    height, width = matplotlib.image.imread(png).shape[:2]
    assert width > 600 and height > 600
    text = svg_text(svg)
    for label in columns + ["16 B", "payload size"]:
        assert label in text
    for label in absent:
        assert label not in text


def test_default_output_sits_beside_the_input(tmp_path):
    source = tmp_path / "run.json"
    source.write_text(json.dumps(OLD_SHAPE))
    assert bench_chart.main([str(source)]) == 0
    assert (tmp_path / "run.png").is_file() and (tmp_path / "run.svg").is_file()


@pytest.mark.parametrize("content", [
    "not json", "[]", json.dumps({"results": []}), json.dumps({"results": [{"size": 16}]}),
    json.dumps({"results": [{"raw_tcp": plain_cell(1)}]}),
])
def test_unusable_input_fails_without_a_chart(tmp_path, capsys, content):
    source = tmp_path / "bad.json"
    source.write_text(content)
    assert bench_chart.main([str(source)]) == 1
    assert "bench_chart:" in capsys.readouterr().err
    assert not (tmp_path / "bad.png").exists() and not (tmp_path / "bad.svg").exists()


def test_missing_input_fails(tmp_path, capsys):
    assert bench_chart.main([str(tmp_path / "absent.json")]) == 1
    assert "absent.json" in capsys.readouterr().err


@pytest.mark.parametrize("idle, expected", [
    (NEW_SHAPE["idle"], IDLE_LINE),
    ({"ok": False, "error": "getrusage failed", "engines": 2, "cpu_percent_of_core": None,
      "seconds": 3}, "idle: a typed server and its connected client (2 engines), 3.0 s: failed: "
     "getrusage failed"),
    ({"cpu_percent_of_core": 0.25, "seconds": 1}, "idle: a typed server and its connected "
     "client, 1.0 s: 0.250% of one core"),
    (None, None),
    ("idle", None),
])
def test_idle_line_reads_as_the_bench_prints_it(idle, expected):
    assert bench_chart.idle_line(idle) == expected


@pytest.mark.parametrize("memory, expected", [
    (NEW_SHAPE["memory"], MEMORY_LINE),
    ({"ok": True, "queued_frames": 5000, "measure": "committed private bytes",
      "bytes_per_queued_typed_frame": 144.0, "note": "5000 of 100000 fit"},
     "memory: 5000 queued 16-byte typed frames: 144 committed private bytes a frame "
     "(5000 of 100000 fit)"),
    ({"ok": False, "error": "no memory figure here", "queued_frames": 0,
      "bytes_per_queued_typed_frame": None},
     "memory: 0 queued 16-byte typed frames: failed: no memory figure here"),
    (None, None),
])
def test_memory_line_reads_as_the_bench_prints_it(memory, expected):
    assert bench_chart.memory_line(memory) == expected


def test_every_text_stays_inside_the_picture():
    shape = json.loads(json.dumps(NEW_SHAPE))
    shape["machine"] = "15 cores, AMD EPYC, Linux 6.18.44-fc-v4990 (Debian GNU/Linux 12 " \
        "(bookworm)), a machine description long enough to need a second line of title"
    chart = bench_chart.collect(shape)
    figure = bench_chart.build_figure(chart)
    try:
        figure.canvas.draw()
        renderer = figure.canvas.get_renderer()
        box = figure.bbox
        texts = [figure._suptitle] + [text for axes in figure.axes
                                      for text in [axes.title] + axes.texts]
        assert len(texts) >= 5  # title, three panel titles, the idle and memory lines
        for text in texts:
            if not text.get_text():
                continue
            extent = text.get_window_extent(renderer)
            assert box.x0 <= extent.x0 and extent.x1 <= box.x1, text.get_text()
            assert box.y0 <= extent.y0 and extent.y1 <= box.y1, text.get_text()
        assert "\n" in figure._suptitle.get_text()
    finally:
        bench_chart.plt.close(figure)


def test_long_titles_break_after_commas():
    title = "kvlink bench, linux build, " + "a" * 60 + ", " + "b" * 60
    assert bench_chart.wrap_title(title, 100).split("\n") == [
        "kvlink bench, linux build, " + "a" * 60 + ",", "b" * 60]
    assert all(len(line) <= 40 for line in bench_chart.wrap_title("x" * 100, 40).split("\n"))


@pytest.mark.parametrize("rounds, text", [(1, "median of 1 round of 0.2 s"),
                                          (2, "median of 2 rounds of 0.2 s")])
def test_title_counts_rounds_in_words(rounds, text):
    data = dict(NEW_SHAPE, rounds=rounds, seconds_per_round=0.2)
    assert text in bench_chart.title_of(data)
