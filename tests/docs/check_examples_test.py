"""check_examples.py reads its markup strictly, and fails every example that does not hold."""

import importlib.util
import sys
import textwrap
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent / "check_examples.py"
_spec = importlib.util.spec_from_file_location("check_examples", SCRIPT)
check = importlib.util.module_from_spec(_spec)
sys.modules["check_examples"] = check  # dataclasses look their module up by name
_spec.loader.exec_module(check)

FENCE = "```"


def doc(text):
    return textwrap.dedent(text).replace("'''", FENCE)


def parse(text, name="guide.md"):
    return check.parse_document(Path(name), doc(text))


@pytest.fixture
def tree(tmp_path):
    """A source tree with one file, and a build folder holding a stand-in program."""
    source = tmp_path / "source"
    (source / "docs").mkdir(parents=True)
    (source / "notes.txt").write_text("from the tree\n")
    build = tmp_path / "build"
    build.mkdir()
    program = build / "hello"
    program.write_text("#!/bin/sh\necho \"hello from the build\"\n")
    program.chmod(0o755)
    return source, build


def run(tree, text):
    source, build = tree
    path = source / "docs" / "guide.md"
    path.write_text(doc(text))
    return check.check_document(check.parse_document(path, path.read_text()), source, build)


def test_commands_continuations_and_their_output():
    document = parse("""
        <!-- check -->
        '''console
        $ echo one \\
            two
        one two
        $ true
        $ printf 'a\\nb\\n'
        a
        b
        '''
        """)
    (block,) = document.blocks
    assert [c.text for c in block.commands] == ["echo one \\\n    two", "true", "printf 'a\\nb\\n'"]
    assert [c.expected for c in block.commands] == [["one two"], [], ["a", "b"]]
    assert [c.line for c in block.commands] == [4, 7, 8]


def test_options_and_document_settings():
    document = parse("""
        <!-- check-ports: 5050 5051 -->
        <!-- check-paths: /opt/kvlink -->
        <!-- check: file app.cpp -->
        '''cpp
        int main() {}
        '''
        <!-- check: terminal 1; needs root tshark; ready listening on -->
        '''console
        $ server
        '''
        <!-- check: terminal 2 -->
        '''console
        $ client
        '''
        <!-- not checked: installs into the system -->
        '''console
        $ apt install ./kvlink.deb
        '''
        '''sh
        make test
        '''
        """)
    assert document.ports == [5050, 5051] and document.paths == ["/opt/kvlink"]
    quoted = parse("| `<!-- check-ports: 6000 -->` | a setting quoted in a table |\n")
    assert quoted.ports == [] and quoted.paths == []
    app, server, client, excused, shown = document.blocks
    assert app.file == "app.cpp" and app.checked and not app.commands
    assert (server.terminal, server.needs, client.terminal) == (1, ["root", "tshark"], 2)
    assert server.ready == "listening on"
    assert not excused.checked and not shown.checked
    assert [[b.line for b in step] for step in check.steps_of(document)] == [[5], [9, 13]]


@pytest.mark.parametrize("text, message", [
    ("'''console\n$ ls\n'''\n", "needs <!-- check -->"),
    ("<!-- check -->\n\nplain text\n", "not followed by a block"),
    ("<!-- check: fast -->\n'''console\n$ ls\n'''\n", "unknown check option 'fast'"),
    ("<!-- check -->\n'''console\nhello\n$ ls\n'''\n", "output before the first"),
    ("<!-- check -->\n'''console\n'''\n", "without a '\\$ ' command"),
    ("<!-- check -->\n'''python\nprint()\n'''\n", "name a file"),
    ("<!-- check -->\n'''console\n$ ls\n", "never closed"),
    ("<!-- check: terminal 1 -->\n'''console\n$ a\n'''\n", "two terminals or more"),
    ("<!-- check: terminal 2 -->\n'''console\n$ a\n'''\n", "terminal 1 was due"),
    ("<!-- check: terminal 1 -->\n'''console\n$ a\n$ b\n'''\n"
     "<!-- check: terminal 2 -->\n'''console\n$ c\n'''\n", "holds one command"),
    ("<!-- check-ports: http -->\n", "port numbers"),
])
def test_markup_faults_are_refused(text, message):
    with pytest.raises(check.MarkupError, match=message):
        parse(text)


@pytest.mark.parametrize("expected, actual, result", [
    (["a", "b"], ["a", "b"], True),
    (["a", "b"], ["a", "c"], False),
    (["a"], ["a", "b"], False),
    (["a", "b"], ["a"], False),
    (["took <N> ms"], ["took 12.5 ms"], True),
    (["took <N> ms"], ["took 1,048,576 ms"], True),
    (["took <N> ms"], ["took some ms"], False),
    (["port <N>"], ["port 5050 and more"], False),
    (["kvlink <...> build"], ["kvlink bench, linux build"], True),
    (["a.c"], ["abc"], False),  # text is literal, not a pattern
    (["first", "<...>", "last"], ["first", "x", "y", "last"], True),
    (["first", "<...>", "last"], ["first", "last"], True),
    (["first", "<...>", "last"], ["first", "x"], False),
    (["trailing  "], ["trailing"], True),
    (["16 B  <N> +-<N>%"], ["16 B         504610 +-0%"], True),  # aligned columns
    (["a\tb c"], ["a  b\tc"], True),
    (["a b"], ["ab"], False),
    ([], [], True),
])
def test_placeholders(expected, actual, result):
    assert check.matches(expected, actual) is result


def test_passing_document_mirrors_the_tree_and_keeps_it_clean(tree, monkeypatch):
    monkeypatch.setenv("MAKEFLAGS", "w")  # a make that runs the check must not show through
    notes = run(tree, """
        <!-- check: file made.txt -->
        '''text
        written by the document
        '''
        <!-- check -->
        '''console
        $ cat notes.txt made.txt
        from the tree
        written by the document
        $ build/linux/hello
        hello from the build
        $ echo "$HOME" | grep -c kvlink-docs-; echo kept > out.txt
        1
        $ echo "make flags: ${MAKEFLAGS-none}"
        make flags: none
        '''
        <!-- check -->
        '''console
        $ cat out.txt
        kept
        '''
        """)
    assert notes == []
    source, _ = tree
    assert sorted(p.name for p in source.iterdir()) == ["docs", "notes.txt"]


def test_an_output_named_like_a_folder_of_the_tree_fails(tree):
    # A linker replaces a symbolic link in its way; a clone's real folder stops it.
    source, _ = tree
    (source / "typed").mkdir()
    (source / "typed" / "server.cpp").write_text("// a source folder\n")
    with pytest.raises(check.CheckFailure, match="Is a directory"):
        run(tree, """
            <!-- check: file hello.c -->
            '''c
            int main(void) { return 0; }
            '''
            <!-- check -->
            '''console
            $ cc hello.c -o typed
            '''
            """)
    assert (source / "typed").is_dir()


def test_the_readers_path_is_kept(tree, monkeypatch, tmp_path):
    # A python3 of the reader's own ahead of Debian's must be the one the examples meet.
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "python3").write_text("#!/bin/sh\necho \"the reader's python3\"\n")
    (tools / "python3").chmod(0o755)
    monkeypatch.setenv("PATH", f"{tools}:{check.os.environ['PATH']}")
    run(tree, """
        <!-- check -->
        '''console
        $ python3
        the reader's python3
        '''
        """)


@pytest.mark.parametrize("text, message", [
    ("$ echo actual\nexpected\n", ":3: $ echo actual"),
    ("$ echo a; echo b\na\n", "printed something else"),
    ("$ echo a\na\nb\n", "printed something else"),
    ("$ false\n", "exit status 1"),
    ("$ echo first\nfirst\n$ exit 3\n$ echo never\nnever\n", "exit status 3"),
])
def test_failing_examples_are_reported(tree, text, message):
    with pytest.raises(check.CheckFailure, match=message.replace("$", r"\$")):
        run(tree, "<!-- check -->\n'''console\n" + text + "'''\n")


SERVER = """\
import signal, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
print("listening on", sys.argv[1], flush=True)
signal.signal(signal.SIGINT, lambda *_: (print("interrupted", flush=True), sys.exit(0)))
while True:
    c, _ = s.accept()
    print("got", c.recv(100).decode(), flush=True)
    c.close()
"""

CLIENT = """\
import socket, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
c.sendall(sys.argv[2].encode())
c.close()
print("sent", sys.argv[2])
"""


def session(last_line):
    return f"""
        <!-- check-ports: 5050 -->
        <!-- check: file server.py -->
        '''python
        {SERVER.replace(chr(10), chr(10) + '        ')}
        '''
        <!-- check: file client.py -->
        '''python
        {CLIENT.replace(chr(10), chr(10) + '        ')}
        '''
        <!-- check: terminal 1; ready listening -->
        '''console
        $ python3 -c 'print("starting", flush=True)'; python3 server.py 5050
        starting
        listening on 5050
        got one
        got two
        {last_line}
        '''
        <!-- check: terminal 2 -->
        '''console
        $ python3 client.py 5050 one
        sent one
        $ python3 client.py 5050 two
        sent two
        '''
        """


def test_terminal_session_with_ctrl_c_on_a_chosen_port(tree):
    assert run(tree, session("^Cinterrupted")) == []


@pytest.mark.parametrize("last_line, message", [
    ("^Cstopped", "printed something else"),  # wrong text after the interrupt
    ("got three", "did not end"),  # waited for, but the server never ends by itself
])
def test_terminal_session_faults(tree, monkeypatch, last_line, message):
    monkeypatch.setattr(check, "WAIT_TIMEOUT", 3.0)
    with pytest.raises(check.CheckFailure, match=message):
        run(tree, session(last_line))


def test_a_port_is_replaced_by_a_free_one(tree):
    run(tree, """
        <!-- check-ports: 5050 -->
        <!-- check -->
        '''console
        $ python3 -c 'import sys; p = int(sys.argv[1]); print(p != 5000 + 50, p < 32768)' 5050
        True True
        '''
        """)


@pytest.mark.parametrize("text, expected", [
    ("port 5050, 15050, 50501, :5050", "port 6000, 15050, 50501, :6000"),
    ("--prefix /opt/kvlink/lib", "--prefix /tmp/x/lib"),
])
def test_substitution_keeps_other_numbers(text, expected):
    assert check.substitute(text, {"5050": "6000", "/opt/kvlink": "/tmp/x"}) == expected


def test_missing_needs_skip_the_whole_session(tree, monkeypatch):
    monkeypatch.setattr(check.shutil, "which", lambda name: None)
    notes = run(tree, """
        <!-- check: terminal 1; needs no-such-tool -->
        '''console
        $ false
        '''
        <!-- check: terminal 2 -->
        '''console
        $ false
        '''
        """)
    assert len(notes) == 1 and notes[0].endswith("guide.md:3: skipped, needs no-such-tool")


def test_main_fails_on_any_failing_document(tree, capsys):
    source, build = tree
    (source / "README.md").write_text(doc("<!-- check -->\n'''console\n$ echo yes\nyes\n'''\n"))
    (source / "docs" / "bad.md").write_text(doc("<!-- check -->\n'''console\n$ echo no\nyes\n'''\n"))
    assert check.main(["--source", str(source), "--build", str(build)]) == 1
    captured = capsys.readouterr()
    assert "README.md: ok" in captured.out and "docs/bad.md:3" in captured.err
    (source / "docs" / "bad.md").unlink()
    assert check.main(["--source", str(source), "--build", str(build)]) == 0


@pytest.mark.parametrize("text, faults", [
    ("[ok](other.md) and [ok](other.md#a-heading-with-code) and [web](https://example.org)", []),
    ("[here](#local-part)\n\n## Local part\n", []),
    ("[gone](missing.md)", ["a link to missing.md, which does not exist"]),
    ("[gone](other.md#no-such-part)", ["a link to other.md#no-such-part, which has no such heading"]),
    ("'''sh\n[not a link](missing.md)\n'''\n", []),
])
def test_links_name_files_and_headings_that_exist(tmp_path, text, faults):
    (tmp_path / "other.md").write_text("# Other\n\n## A heading with `code`\n")
    path = tmp_path / "guide.md"
    found = check.broken_links(path, doc(text))
    assert [fault.split(": ", 1)[1] for fault in found] == faults


@pytest.mark.parametrize("failures, ports, calls, passes", [
    (["port 5050: it is in use"], [5050], 2, True),  # a port taken meanwhile: tried again
    (["printed something else"], [5050], 1, False),  # a wrong example is not retried
    (["port 5050: it is in use"], [], 1, False),  # no chosen port to change
    (["in use"] * 3, [5050], 3, False),  # gives up after three attempts
])
def test_only_a_port_in_use_is_tried_again(monkeypatch, failures, ports, calls, passes):
    attempts = []

    def run_document(document, source, build, log):
        attempts.append(1)
        if len(attempts) <= len(failures):
            raise check.CheckFailure(failures[len(attempts) - 1])

    monkeypatch.setattr(check, "run_document", run_document)
    document = check.Document(Path("guide.md"), [], ports, [])
    if passes:
        assert check.check_document(document, Path("."), Path(".")) == []
    else:
        with pytest.raises(check.CheckFailure):
            check.check_document(document, Path("."), Path("."))
    assert len(attempts) == calls


def test_documents_also_run_one_after_another_in_one_checkout(tree, capsys):
    # The first guide leaves a file that the second does not expect: each alone passes.
    source, build = tree
    (source / "README.md").write_text("See [first](docs/first.md), then "
                                      "[second](docs/second.md).\n")
    (source / "docs" / "first.md").write_text(doc("""
        <!-- check -->
        '''console
        $ echo made > left.txt
        '''
        """))
    (source / "docs" / "second.md").write_text(doc("""
        <!-- check -->
        '''console
        $ ls left.txt 2>/dev/null || echo clean
        clean
        '''
        """))
    arguments = ["--source", str(source), "--build", str(build)]
    assert check.main(arguments + ["--apart-only"]) == 0
    assert check.main(arguments) == 1
    captured = capsys.readouterr()
    assert "FAILED after the documents before it, in one checkout: docs/second.md:4" in captured.err
    assert "docs/first.md: ok after the documents before it" in captured.out
    assert sorted(p.name for p in source.iterdir()) == ["README.md", "docs", "notes.txt"]
