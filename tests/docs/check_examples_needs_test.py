"""A block that needs a command runs where that command is found, and is skipped where not."""

import importlib.util
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent / "check_examples.py"
_spec = importlib.util.spec_from_file_location("check_examples", SCRIPT)
check = importlib.util.module_from_spec(_spec)
sys.modules["check_examples"] = check  # dataclasses look their module up by name
_spec.loader.exec_module(check)

MISSING = "kvlink-docs-no-such-command"


def run(tmp_path, needs):
    """A document whose first block needs `needs` and fails when run; its second always runs."""
    source = tmp_path / "source"
    (source / "docs").mkdir(parents=True)
    build = tmp_path / "build"
    build.mkdir()
    path = source / "docs" / "guide.md"
    path.write_text(f"<!-- check: needs {needs} -->\n```console\n$ echo ran > marker; false\n```\n\n"
                    "<!-- check -->\n```console\n$ cat marker 2>/dev/null || echo not run\n"
                    "not run\n```\n")
    return check.check_document(check.parse_document(path, path.read_text()), source, build)


@pytest.mark.parametrize("needs, missing", [
    (MISSING, MISSING),
    (f"sh {MISSING}", MISSING),  # one found and one not: skipped, naming the one not found
    (f"{MISSING} {MISSING}-too sh", f"{MISSING} {MISSING}-too"),
])
def test_a_command_not_on_the_path_skips_its_block_and_the_rest_still_run(tmp_path, needs,
                                                                          missing):
    guide = tmp_path / "source" / "docs" / "guide.md"
    assert run(tmp_path, needs) == [f"{guide}:2: skipped, needs {missing}"]


@pytest.mark.parametrize("needs", ["sh", "sh bash"])
def test_a_block_whose_commands_are_all_found_runs(tmp_path, needs):
    with pytest.raises(check.CheckFailure, match="exit status 1"):
        run(tmp_path, needs)


def test_a_block_that_needs_the_windows_build_runs_only_when_it_is_given(tmp_path):
    source = tmp_path / "source"
    (source / "docs").mkdir(parents=True)
    windows = tmp_path / "windows"
    windows.mkdir()
    (windows / "kvlink.dll").write_text("the Windows build\n")
    path = source / "docs" / "guide.md"
    path.write_text("<!-- check: needs build/windows -->\n```console\n"
                    "$ cat build/windows/kvlink.dll\nthe Windows build\n```\n")
    document = check.parse_document(path, path.read_text())
    assert check.check_document(document, source, tmp_path) == [
        f"{path}:2: skipped, needs build/windows"]
    assert check.check_document(document, source, {"windows": windows}) == []
