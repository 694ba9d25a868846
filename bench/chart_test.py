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
    "idle": {"cpu_percent_of_core": 0.5, "seconds": 2},
    "memory": {"queued_frames": 1000, "bytes_per_queued_typed_frame": 1048600},
}


def by_column(chart):
    return {line.column: line for line in chart.series}


def test_plain_numbers_are_drawn_without_ranges():
    chart = bench_chart.collect(json.loads(json.dumps(OLD_SHAPE)))
    assert chart.sizes == [16, 1024]
    lines = by_column(chart)
    assert list(lines) == ["raw_tcp", "typed", "plain", "zeromq"]
    typed = lines["typed"]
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
    root = ElementTree.parse(path).getroot()
    return [node.text.strip() for node in root.iter() if node.tag.endswith("text") and node.text]


@pytest.mark.parametrize("shape, columns, absent", [
    (OLD_SHAPE, ["raw_tcp (floor)", "typed", "plain", "zeromq"], ["failed"]),
    (NEW_SHAPE, ["raw_tcp (floor)", "typed", "zeromq", "extra", "failed"], ["plain"]),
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
