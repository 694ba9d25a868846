"""The internals page's name check finds what the code holds and fails on what it does not."""

import importlib.util
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent / "check_internals.py"
_spec = importlib.util.spec_from_file_location("check_internals", SCRIPT)
check = importlib.util.module_from_spec(_spec)
sys.modules["check_internals"] = check
_spec.loader.exec_module(check)

# A small library: a class with a method defined out of line, one inline, and a field; a name
# left only in a comment; a call that is no declaration.
POINTER = "// See docs/internals.md, Engine, and Locks.\n"
ENGINE_H = """// Mentions OnlyInComment() here.
namespace kvlink {
class Engine {
 public:
  int Start(int port);
  bool Running() const { return running_; }
 private:
  bool running_ = false;
};
}
"""
ENGINE_CC = """// See docs/internals.md, Engine.
#include "transport/engine.h"
int kvlink::Engine::Start(int port) { return Helper(port); }
"""


def page_result(tmp_path, text, pointer=POINTER):
    source = tmp_path / "source"
    (source / "transport").mkdir(parents=True)
    (source / "transport" / "engine.h").write_text(ENGINE_H.replace("\n", "\n" + pointer, 1))
    (source / "transport" / "engine.cc").write_text(ENGINE_CC)
    (source / "CMakeLists.txt").write_text("add_test(NAME engine_test COMMAND x)\n")
    (source / "docs").mkdir()
    (source / "docs" / "internals.md").write_text("## Engine\n\n## Locks\n\n" + text)
    return check.main(["--source", str(source)])


@pytest.mark.parametrize("text, status", [
    ("`Engine::Start()`, `Start()`, `Running()`, `Engine::running_`, `running_`", 0),
    ("ctest's `engine_test`; `S_OK`; a file `transport/engine.h`", 0),
    ("```\n  stopped --Engine::Start--> running_\n```\n", 0),
    ("`Stop()`: no such function", 1),
    ("`running_()`: a field, not a function", 1),
    ("`Helper()`: called, never declared", 1),
    ("`OnlyInComment()`: in a comment alone", 1),
    ("`Engine::Stop()`: not the class's", 1),
    ("`Other::Start()`: no such class", 1),
    ("`Engine::stopped_`: not the class's field", 1),
    ("```\n  stopped --StopEngine--> idle\n```\n", 1),
])
def test_each_name_is_looked_up_in_the_code(tmp_path, capsys, text, status):
    assert page_result(tmp_path, text) == status
    printed = capsys.readouterr().out
    assert ("all found" in printed) == (status == 0)


@pytest.mark.parametrize("pointer", [
    "",  # no pointer at all
    "// See docs/internals.md, Engine, and Threads.\n",  # one section the page lacks
    "// See docs/internals.md Engine.\n",  # not the pointer's form
])
def test_each_engine_file_points_to_sections_the_page_has(tmp_path, capsys, pointer):
    assert page_result(tmp_path, "`Start()`", pointer) == 1
    assert "engine.h" in capsys.readouterr().out

