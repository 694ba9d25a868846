"""chart.py with the largest plain size: a column that cannot carry it, and the idle objects' line."""

import importlib.util
import json
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import matplotlib.colors
import pytest

SCRIPT = Path(__file__).resolve().parent / "chart.py"
_spec = importlib.util.spec_from_file_location("bench_chart_sizes", SCRIPT)
bench_chart = importlib.util.module_from_spec(_spec)
sys.modules["bench_chart_sizes"] = bench_chart  # dataclasses look their module up by name
_spec.loader.exec_module(bench_chart)

LARGEST = 8294393


def cell(scale):
    return {"ok": True, "applicable": True, "error": None, "frames_per_s": 100.0 * scale,
            "mb_per_s": 10.0 * scale, "latency_p50_us": 50.0 * scale,
            "latency_p99_us": 90.0 * scale}


NOT_APPLICABLE = {"ok": False, "applicable": False,
                  "error": "not applicable: at most 1048576 bytes a frame", "frames_per_s": None}
FAILED = {"ok": False, "applicable": True, "error": "send failed", "frames_per_s": None}

FOOTPRINT = {"ok": True, "error": None, "measure": "committed private bytes",
             "typed_server_bytes": 102400, "typed_client_bytes": 1048576,
             "plain_server_bytes": 8294400, "plain_client_bytes": 1572864}
FOOTPRINT_LINE = ("footprint (committed private bytes): idle typed server 100 KiB, client 1024 KiB; "
                  "plain server 8100 KiB, client 1536 KiB")

SHAPE = {
    "tool": "kvlink bench", "build": "windows", "machine": "test machine", "rounds": 3,
    "seconds_per_round": 1, "floor": "raw_tcp", "columns": ["raw_tcp", "typed", "plain"],
    "results": [
        {"size": 16, "raw_tcp": cell(1), "typed": cell(2), "plain": FAILED},
        {"size": LARGEST, "raw_tcp": cell(1), "typed": NOT_APPLICABLE, "plain": cell(3)},
    ],
    "footprint": FOOTPRINT,
}


def test_a_size_a_column_cannot_carry_is_not_a_failure():
    chart = bench_chart.collect(json.loads(json.dumps(SHAPE)))
    assert chart.sizes == [16, LARGEST]
    lines = {line.column: line for line in chart.series}
    assert lines["typed"].not_applicable == [False, True]
    assert lines["typed"].failed == [False, False]
    assert lines["typed"].frames_per_s[1] is None
    assert lines["plain"].failed == [True, False]
    assert lines["plain"].not_applicable == [False, False]
    assert lines["plain"].frames_per_s[1].median == 300.0
    assert chart.notes == [FOOTPRINT_LINE]


@pytest.mark.parametrize("footprint, expected", [
    (FOOTPRINT, FOOTPRINT_LINE),
    ({"ok": False, "error": "no objects or no port", "measure": "resident bytes"},
     "footprint (resident bytes): failed: no objects or no port"),
    (dict(FOOTPRINT, plain_client_bytes=None),
     "footprint (committed private bytes): failed: no figure"),
    (None, None),
    ("footprint", None),
])
def test_footprint_line_reads_as_the_bench_prints_it(footprint, expected):
    assert bench_chart.footprint_line(footprint) == expected


def test_chart_marks_not_applicable_cells_and_keeps_the_footprint_line_inside(tmp_path):
    source = tmp_path / "bench.json"
    source.write_text(json.dumps(SHAPE))
    assert bench_chart.main([str(source), "-o", str(tmp_path / "chart")]) == 0
    root = ElementTree.parse(tmp_path / "chart.svg").getroot()
    texts = [node.text for node in root.iter() if node.tag.endswith("text") and node.text]
    lines = [line.strip() for text in texts for line in text.split("\n")]
    assert "n/a" in lines and "failed" in lines and FOOTPRINT_LINE in lines
    assert "8,294,393 B" in lines and "(largest plain)" in lines

    figure = bench_chart.build_figure(bench_chart.collect(SHAPE))
    try:
        figure.canvas.draw()
        renderer = figure.canvas.get_renderer()
        box = figure.bbox
        notes = [text for axes in figure.axes for text in axes.texts
                 if text.get_text() == FOOTPRINT_LINE]
        assert len(notes) == 1
        extent = notes[0].get_window_extent(renderer)
        assert box.x0 <= extent.x0 and extent.x1 <= box.x1
    finally:
        bench_chart.plt.close(figure)


def test_not_applicable_marks_stand_upright_and_dark_and_the_sizes_are_explained():
    figure = bench_chart.build_figure(bench_chart.collect(json.loads(json.dumps(SHAPE))))
    try:
        marks = [text for axes in figure.axes for text in axes.texts if text.get_text() == "n/a"]
        assert marks, "every panel marks the typed column's largest size"
        for mark in marks:
            assert mark.get_rotation() == 0
            red, green, blue, _ = matplotlib.colors.to_rgba(mark.get_color())
            assert max(red, green, blue) < 0.3, "dark, not a pale grey"
        assert "largest plain payload" in figure._supxlabel.get_text()
        labels = [axes.get_ylabel() for axes in figure.axes]
        assert "one-way latency, \u00b5s (log)" in labels
    finally:
        bench_chart.plt.close(figure)


def test_several_builds_are_drawn_in_one_chart(tmp_path):
    linux = json.loads(json.dumps(SHAPE))
    linux["build"] = "linux"
    sources = []
    for name, shape in (("linux", linux), ("windows", SHAPE)):
        source = tmp_path / f"{name}.json"
        source.write_text(json.dumps(shape))
        sources.append(str(source))
    assert bench_chart.main(sources + ["-o", str(tmp_path / "both")]) == 0
    root = ElementTree.parse(tmp_path / "both.svg").getroot()
    texts = {line.strip() for node in root.iter() if node.tag.endswith("text") and node.text
             for line in node.text.split("\n")}
    for label in ("raw_tcp (linux) (floor: Nagle on for frames/s)", "typed (linux)",
                  "typed (windows)", "plain (windows)", f"windows: {FOOTPRINT_LINE}"):
        assert label in texts, label

    other = json.loads(json.dumps(SHAPE))
    other["results"] = other["results"][:1]
    (tmp_path / "other.json").write_text(json.dumps(other))
    assert bench_chart.main([sources[0], str(tmp_path / "other.json"),
                             "-o", str(tmp_path / "mixed")]) == 1
    assert not (tmp_path / "mixed.png").exists()
