#!/usr/bin/env python3
"""Runs the shell examples of README.md and docs/*.md and compares what they print.

Usage: check_examples.py --source TREE [--build BUILD] [--windows-build BUILD] [DOCUMENT...]

Markup, an HTML comment on the line just above a fenced block (invisible when rendered):

  <!-- check -->                 a ```console block: each "$ " line (with its "\\" continuation
                                 lines) is run by bash, the lines up to the next "$ " are what it
                                 must print (standard output and error together)
  <!-- check: file NAME -->      any block: its text is written to NAME before later blocks run
  <!-- check: terminal N -->     blocks of one session in N terminals, numbered 1, 2, ... in a
                                 row: each but the last holds one command that is started and
                                 left running; the last runs; then, last first, each earlier one
                                 is waited for, or sent Ctrl-C where its output shows "^C" once
                                 its output and the files in its folder have been still for 2 s
  <!-- check: ready TEXT -->     a terminal left running is ready once it printed a line holding
                                 TEXT (by default: once it printed its first line)
  <!-- check: needs root tshark -->  skipped unless running as root and tshark is installed;
                                 "build/windows" is met when --windows-build names that tree
  <!-- not checked: REASON -->   a ```console block that is deliberately not run

Options combine with ";": <!-- check: terminal 1; needs root -->. Every ```console block carries
one of the two comments, so no example goes unchecked by accident.

In a document, anywhere:

  <!-- check-ports: 5050 5051 --> each of these numbers, in checked blocks, is replaced by a
                                 free 127.0.0.1 port chosen for the run (a run that finds a port
                                 in use is repeated with others)
  <!-- check-paths: /opt/kvlink --> each of these paths is replaced by a fresh scratch folder

Expected output may hold placeholders: <N> stands for a number, <...> for any text within a line,
and a line of only <...> for any number of lines; a run of spaces matches any run of spaces or
tabs, since aligned columns widen with their figures. A command that exits with a status other than 0
fails the check (show a status with "; echo $?").

Relative links must name a file that exists, and a heading of it when they end in #anchor.

Each document runs in a scratch folder that is a copy of the checkout (the files git tracks, as
real files, so that what a reader's shell would meet there, such as a folder of the name an
output takes, is met here too, and nothing is written into the tree), with build/linux pointing
at BUILD (build/windows at the --windows-build one) and HOME at a scratch folder; its blocks run
in order from the top of that copy, as a reader runs them from the top of a clone, and share
it. Then, given several documents, all of them run once more in one copy, one after another
in the README's order (--apart-only leaves this out), so that what an earlier guide leaves in a
reader's clone cannot break a later one. PATH is left as the caller's, so python3 is whichever
interpreter the reader's shell would find first; variables of the caller's own (KVLINK_LIBRARY,
PYTHONPATH, WINE*, a make's) are not.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple, Union

# Generous bounds: a loaded 2-core machine must never trip them.
COMMAND_TIMEOUT = 300.0
WAIT_TIMEOUT = 120.0
# Before Ctrl-C, as a person would, wait until output and files have been still this long.
QUIET_SECONDS = 2.0
# Ports chosen for examples that listen stay below the kernel's ephemeral range and above the
# tests' own (20000-31999), so that a capture of an example's port never meets a test's traffic
# of another run on the machine.
PORT_RANGE = (32000, 32767)
# Without git, what a clone would not hold either.
UNCLONED = {".git", "build", "__pycache__", ".venv"}
MARKER = re.compile(r"^\s*<!--\s*(check|not checked)\s*(?::\s*(.*?))?\s*-->\s*$")
# A line of its own, so that one quoted in the text (`<!-- check-ports: ... -->`) is no setting.
DOCUMENT_SETTING = re.compile(r"^\s*<!--\s*check-(ports|paths):\s*(.*?)\s*-->\s*$", re.M)
FENCE = re.compile(r"^(```+|~~~+)\s*([\w+-]*)")
END_MARK = "\x1ekvlink-check-end "
END_LINE = re.compile(re.escape(END_MARK) + r"(\d+)\x1e\n?")


class MarkupError(Exception):
    """A document's markup cannot be read as this script's markup."""


@dataclass
class Command:
    line: int  # where the "$ " line is, 1-based
    text: str
    expected: List[str] = field(default_factory=list)


@dataclass
class Block:
    path: Path
    line: int  # the fence's line, 1-based
    language: str
    body: List[str]
    checked: bool
    file: Optional[str] = None
    terminal: Optional[int] = None
    needs: List[str] = field(default_factory=list)
    ready: Optional[str] = None
    commands: List[Command] = field(default_factory=list)

    def where(self) -> str:
        return f"{self.path}:{self.line}"


@dataclass
class Document:
    path: Path
    blocks: List[Block]
    ports: List[int]
    paths: List[str]


def parse_commands(block: Block) -> List[Command]:
    commands: List[Command] = []
    continuing = False
    for offset, text in enumerate(block.body):
        number = block.line + 1 + offset
        if continuing:
            commands[-1].text += "\n" + text
            continuing = text.endswith("\\")
        elif text.startswith("$ "):
            commands.append(Command(number, text[2:]))
            continuing = text.endswith("\\")
        elif commands:
            commands[-1].expected.append(text)
        elif text.strip():
            raise MarkupError(f"{block.path}:{number}: output before the first '$ ' command")
    if not commands:
        raise MarkupError(f"{block.where()}: a checked console block without a '$ ' command")
    return commands


def parse_options(block: Block, options: str) -> None:
    for option in filter(None, (part.strip() for part in options.split(";"))):
        words = option.split()
        if words[0] == "file" and len(words) == 2:
            block.file = words[1]
        elif words[0] == "terminal" and len(words) == 2 and words[1].isdigit():
            block.terminal = int(words[1])
        elif words[0] == "ready" and len(words) > 1:
            block.ready = option.split(None, 1)[1]
        elif words[0] == "needs" and len(words) > 1:
            block.needs.extend(words[1:])
        else:
            raise MarkupError(f"{block.where()}: unknown check option '{option}'")


def parse_document(path: Path, text: str) -> Document:
    lines = text.split("\n")
    blocks: List[Block] = []
    ports: List[int] = []
    paths: List[str] = []
    for kind, values in DOCUMENT_SETTING.findall(text):
        if kind == "ports":
            try:
                ports.extend(int(value) for value in values.split())
            except ValueError as error:
                raise MarkupError(f"{path}: check-ports takes port numbers: {error}") from error
        else:
            paths.extend(values.split())
    index = 0
    while index < len(lines):
        fence = FENCE.match(lines[index])
        if not fence:
            marker = MARKER.match(lines[index])
            if marker and not (index + 1 < len(lines) and FENCE.match(lines[index + 1])):
                raise MarkupError(f"{path}:{index + 1}: a check comment not followed by a block")
            index += 1
            continue
        start = index
        closing = fence.group(1)
        index += 1
        while index < len(lines) and not lines[index].startswith(closing):
            index += 1
        if index >= len(lines):
            raise MarkupError(f"{path}:{start + 1}: a block that is never closed")
        marker = MARKER.match(lines[start - 1]) if start > 0 else None
        block = Block(path, start + 1, fence.group(2), lines[start + 1:index],
                      bool(marker) and marker.group(1) == "check")
        if marker and block.checked:
            parse_options(block, marker.group(2) or "")
        if block.language == "console" and not marker:
            raise MarkupError(f"{block.where()}: a console block needs <!-- check --> or "
                              "<!-- not checked: REASON -->")
        if block.checked and block.file is None:
            if block.language != "console":
                raise MarkupError(f"{block.where()}: only console blocks run; name a file")
            block.commands = parse_commands(block)
        blocks.append(block)
        index += 1
    check_terminals(blocks)
    return Document(path, blocks, ports, paths)


def check_terminals(blocks: Sequence[Block]) -> None:
    checked = [block for block in blocks if block.checked and block.file is None]
    expected_next = 1
    for index, block in enumerate(checked):
        if block.terminal is None:
            if expected_next != 1:
                raise MarkupError(f"{block.where()}: a terminal session ends with one terminal")
            continue
        if block.terminal != expected_next:
            raise MarkupError(f"{block.where()}: terminal {block.terminal} where terminal "
                              f"{expected_next} was due")
        following = checked[index + 1] if index + 1 < len(checked) else None
        last = following is None or following.terminal != block.terminal + 1
        if last and block.terminal == 1:
            raise MarkupError(f"{block.where()}: a terminal session needs two terminals or more")
        if not last and len(block.commands) != 1:
            raise MarkupError(f"{block.where()}: a terminal left running holds one command")
        expected_next = 1 if last else block.terminal + 1


# Matching ----------------------------------------------------------------------------------

ANY_LINES = "<...>"


def line_pattern(expected: str) -> re.Pattern:
    parts = re.split(r"(<N>|<\.\.\.>)", expected.rstrip())
    regex = "".join(
        r"-?\d+(?:[.,]\d+)*" if part == "<N>" else ".*" if part == "<...>" else literal(part)
        for part in parts
    )
    return re.compile(regex + r"\Z")


def literal(text: str) -> str:
    """Text as it stands, except that a run of spaces takes any run: aligned columns vary."""
    return r"\s+".join(re.escape(piece) for piece in re.split(r"\s+", text))


def matches(expected: Sequence[str], actual: Sequence[str]) -> bool:
    """Line by line, with placeholders; a line of only <...> takes any number of lines."""
    patterns = [None if line.strip() == ANY_LINES else line_pattern(line) for line in expected]
    actual = [line.rstrip() for line in actual]

    def from_here(e: int, a: int) -> bool:
        if e == len(patterns):
            return a == len(actual)
        if patterns[e] is None:
            return any(from_here(e + 1, skip) for skip in range(a, len(actual) + 1))
        return a < len(actual) and bool(patterns[e].match(actual[a])) and from_here(e + 1, a + 1)

    return from_here(0, 0)


def trim(lines: List[str]) -> List[str]:
    while lines and not lines[-1].strip():
        lines = lines[:-1]
    return lines


def output_lines(text: str) -> List[str]:
    return trim(text.replace("\r\n", "\n").split("\n"))


# Running -----------------------------------------------------------------------------------


class CheckFailure(Exception):
    """One example printed something else than its document shows, or failed."""


class Skip(Exception):
    pass


# The build trees given, by name, or the Linux one alone.
Builds = Union[Path, Dict[str, Path]]


@dataclass
class Scratch:
    root: Path
    work: Path
    env: Dict[str, str]


def checkout_files(source: Path) -> List[Path]:
    """The files a fresh clone holds: git's tracked files, or the tree without build output."""
    try:
        listed = subprocess.run(["git", "-C", str(source), "ls-files", "-z", "--cached"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
        names = [name for name in listed.stdout.decode().split("\0") if name]
        if names:
            return [Path(name) for name in names]
    except (OSError, subprocess.CalledProcessError):
        pass
    found = []
    for folder, folders, files in os.walk(source):
        folders[:] = [name for name in folders if name not in UNCLONED]
        found.extend(Path(folder, name).relative_to(source) for name in files)
    return found


def builds_of(build: Builds) -> Dict[str, Path]:
    """The build trees by name ("linux", "windows"); a bare path is the Linux one."""
    return dict(build) if isinstance(build, dict) else {"linux": build}


def make_scratch(source: Path, build: Builds, base: Path) -> Scratch:
    work = base / "work"
    home = base / "home"
    work.mkdir()
    home.mkdir()
    # Real files, as a clone has them: a linker's output named like a folder must fail here too.
    for name in checkout_files(source):
        if name.parts[0] == "build" or not (source / name).is_file():
            continue
        (work / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source / name, work / name)
    (work / "build").mkdir(exist_ok=True)
    for name, tree in builds_of(build).items():
        (work / "build" / name).symlink_to(tree.resolve())
    env = dict(os.environ)
    env.update({"HOME": str(home), "LC_ALL": "C.UTF-8", "TERM": "dumb", "PWD": str(work)})
    # A reader's fresh shell: nothing of this run's own settings, nor of a make that runs it.
    # PATH stays the reader's, so python3 is whichever comes first there, as in their shell.
    for name in list(env):
        if name in ("KVLINK_LIBRARY", "PYTHONPATH", "PKG_CONFIG_PATH", "LD_LIBRARY_PATH", "MFLAGS",
                    "MAKEFLAGS", "MAKELEVEL", "MAKEOVERRIDES") \
                or name.startswith(("CTEST_", "WINE")):
            del env[name]
    return Scratch(base, work, env)


def port_is_free(port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def choose_ports(count: int, avoid: Sequence[int]) -> List[int]:
    chosen: List[int] = []
    while len(chosen) < count:
        port = random.randint(*PORT_RANGE)
        if port not in chosen and port not in avoid and port_is_free(port):
            chosen.append(port)
    return chosen


def substitute(text: str, replacements: Dict[str, str]) -> str:
    for old, new in replacements.items():
        if old.isdigit():
            text = re.sub(rf"(?<!\d){old}(?!\d)", new, text)
        else:
            text = text.replace(old, new)
    return text


def describe(command: Command, expected: Sequence[str], actual: Sequence[str], status: int,
             path: Path, note: str = "") -> str:
    shown = "\n".join("    " + line for line in expected) or "    (nothing)"
    got = "\n".join("    " + line for line in actual) or "    (nothing)"
    return (f"{path}:{command.line}: $ {command.text}\n  {note or 'printed something else'}"
            f" (exit status {status})\n  expected:\n{shown}\n  printed:\n{got}")


def run_script(commands: Sequence[str], scratch: Scratch) -> List[Tuple[str, int]]:
    """Runs the commands in one bash; gives each command's output and exit status."""
    script = "".join(f"{text}\nprintf '{END_MARK}%d\\036\\n' $?\n" for text in commands)
    completed = subprocess.run(
        ["bash", "--noprofile", "--norc", "-c", script], cwd=scratch.work, env=scratch.env,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        timeout=COMMAND_TIMEOUT * max(len(commands), 1), start_new_session=True)
    text = completed.stdout.decode("utf-8", "replace")
    results: List[Tuple[str, int]] = []
    position = 0
    for found in END_LINE.finditer(text):
        results.append((text[position:found.start()], int(found.group(1))))
        position = found.end()
    # A command that ended the shell gets the shell's status; the rest are not run (-1).
    if len(results) < len(commands):
        results.append((text[position:], completed.returncode))
    while len(results) < len(commands):
        results.append(("", -1))
    return results


def check_commands(commands: Sequence[Command], scratch: Scratch, path: Path,
                   replacements: Dict[str, str]) -> None:
    texts = [substitute(command.text, replacements) for command in commands]
    for command, (output, status) in zip(commands, run_script(texts, scratch)):
        expected = trim([substitute(line, replacements) for line in command.expected])
        actual = output_lines(output)
        if status != 0 or not matches(expected, actual):
            raise CheckFailure(describe(command, expected, actual, status, path))


class Background:
    """A command left running in an earlier terminal, its output collected as it comes."""

    def __init__(self, block: Block, scratch: Scratch, replacements: Dict[str, str]):
        command = block.commands[0]
        self.command = command
        self.ready = block.ready
        self.work = scratch.work
        self.expected = trim([substitute(line, replacements) for line in command.expected])
        self.process = subprocess.Popen(
            ["bash", "--noprofile", "--norc", "-c", substitute(command.text, replacements)],
            cwd=scratch.work, env=scratch.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, start_new_session=True)
        self._chunks: List[bytes] = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        assert self.process.stdout is not None
        for chunk in iter(lambda: self.process.stdout.read1(65536), b""):
            with self._lock:
                self._chunks.append(chunk)

    def text(self) -> str:
        with self._lock:
            return b"".join(self._chunks).decode("utf-8", "replace")

    def wait_for(self, expected: Sequence[str]) -> bool:
        """Waits until the output so far begins with these lines; false on a time-out."""
        deadline = time.monotonic() + WAIT_TIMEOUT
        while time.monotonic() < deadline:
            text = self.text()
            complete = text[: text.rfind("\n") + 1]
            lines = complete.split("\n")[: len(expected)]
            if len(lines) == len(expected) and matches(expected, lines):
                return True
            if self.process.poll() is not None and self._reader_done():
                return False
            time.sleep(0.02)
        return False

    def wait_until_ready(self) -> bool:
        """By default the first line it prints says it is ready, e.g. "listening on port"."""
        if self.ready is None:
            return self.wait_for(self.expected[:1])
        deadline = time.monotonic() + WAIT_TIMEOUT
        while time.monotonic() < deadline:
            text = self.text()
            if any(self.ready in line for line in text.split("\n")[:-1]):
                return True
            if self.process.poll() is not None and self._reader_done():
                return False
            time.sleep(0.02)
        return False

    def _reader_done(self) -> bool:
        self._reader.join(timeout=1)
        return not self._reader.is_alive()

    def interrupt_index(self) -> Optional[int]:
        for index, line in enumerate(self.expected):
            if line.startswith("^C"):
                return index
        return None

    def finish(self, path: Path) -> None:
        """Waits for the command, or sends Ctrl-C where its output shows ^C; then compares."""
        at = self.interrupt_index()
        shown = self.text()
        if at is not None:
            if not self.wait_for(self.expected[:at]):
                self.kill()
                raise CheckFailure(describe(self.command, self.expected, output_lines(
                    self.text()), -1, path, "never printed what comes before its ^C"))
            self.settle()
            shown = self.text()
            os.killpg(self.process.pid, signal.SIGINT)
        try:
            status = self.process.wait(timeout=WAIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.kill()
            raise CheckFailure(describe(self.command, self.expected, output_lines(self.text()),
                                        -1, path, "did not end"))
        self._reader_done()
        text = self.text()
        if at is not None:
            text = shown + "^C" + text[len(shown):]
        actual = output_lines(text)
        if status != 0 or not matches(self.expected, actual):
            raise CheckFailure(describe(self.command, self.expected, actual, status, path))

    def settle(self) -> None:
        """Waits until its output and the files of its folder stop changing (a capture's file)."""
        def state() -> Tuple[int, Tuple[Tuple[str, int, int], ...]]:
            files = []
            for entry in sorted(self.work.iterdir()):
                try:
                    info = entry.stat()
                except OSError:
                    continue
                files.append((entry.name, info.st_size, info.st_mtime_ns))
            return len(self.text()), tuple(files)

        deadline = time.monotonic() + WAIT_TIMEOUT
        last, since = state(), time.monotonic()
        while time.monotonic() < deadline and time.monotonic() - since < QUIET_SECONDS:
            time.sleep(0.1)
            now = state()
            if now != last:
                last, since = now, time.monotonic()

    def kill(self) -> None:
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


def check_session(terminals: Sequence[Block], scratch: Scratch, path: Path,
                  replacements: Dict[str, str]) -> None:
    running: List[Background] = []
    try:
        for block in terminals[:-1]:
            background = Background(block, scratch, replacements)
            running.append(background)
            if not background.wait_until_ready():
                background.kill()
                raise CheckFailure(describe(background.command, background.expected,
                                            output_lines(background.text()), -1, path,
                                            "never said it was ready"))
        check_commands(terminals[-1].commands, scratch, path, replacements)
        for background in reversed(running):
            background.finish(path)
    finally:
        for background in running:
            background.kill()


def missing_needs(block: Block, builds: Sequence[str] = ("linux",)) -> List[str]:
    missing = []
    for need in block.needs:
        if need == "root":
            if os.geteuid() != 0:
                missing.append("root")
        elif need.startswith("build/"):
            if need[len("build/"):] not in builds:
                missing.append(need)
        elif shutil.which(need) is None:
            missing.append(need)
    return missing


def steps_of(document: Document) -> List[List[Block]]:
    """The checked blocks in order: a file, a block, or the terminals of one session."""
    steps: List[List[Block]] = []
    for block in document.blocks:
        if not block.checked:
            continue
        joins = (block.file is None and block.terminal is not None and block.terminal > 1
                 and steps and steps[-1][-1].terminal == block.terminal - 1)
        if joins:
            steps[-1].append(block)
        else:
            steps.append([block])
    return steps


def run_document(document: Document, source: Path, build: Builds, log: List[str],
                 shared: Optional[Scratch] = None) -> None:
    """Runs the document in a fresh copy of the checkout, or in `shared`, one that earlier
    documents ran in, as a reader runs the guides one after another in one clone."""
    if shared is not None:
        run_steps(document, shared, build, log)
        return
    with tempfile.TemporaryDirectory(prefix="kvlink-docs-") as base_name:
        run_steps(document, make_scratch(source, build, Path(base_name)), build, log)


def run_steps(document: Document, scratch: Scratch, build: Builds, log: List[str]) -> None:
    ports = choose_ports(len(document.ports), document.ports)
    replacements = {str(old): str(new) for old, new in zip(document.ports, ports)}
    # One folder per path, so that documents that name the same path share it, as on a machine.
    for old_path in document.paths:
        replacements[old_path] = str(scratch.root / ("path" + re.sub(r"[^\w.-]", "_", old_path)))
    for step in steps_of(document):
        first = step[0]
        if first.file is not None:
            target = scratch.work / first.file
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(substitute("\n".join(first.body) + "\n", replacements))
            continue
        missing = sorted({need for block in step
                          for need in missing_needs(block, list(builds_of(build)))})
        if missing:
            log.append(f"{first.where()}: skipped, needs {' '.join(missing)}")
        elif len(step) > 1:
            check_session(step, scratch, document.path, replacements)
        else:
            check_commands(first.commands, scratch, document.path, replacements)


def check_document(document: Document, source: Path, build: Builds,
                   attempts: int = 3, shared: Optional[Scratch] = None) -> List[str]:
    """The document's notes; raises CheckFailure when an example does not hold."""
    for attempt in range(attempts):
        log: List[str] = []
        try:
            if shared is None:
                run_document(document, source, build, log)
            else:
                run_document(document, source, build, log, shared)
            return log
        except CheckFailure as failure:
            # Another program may have taken a chosen port meanwhile: try other ports.
            if attempt + 1 == attempts or "in use" not in str(failure) or not document.ports:
                raise
    return []


LINK = re.compile(r"\]\(([^)\s]*)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$", re.M)


def anchor_of(heading: str) -> str:
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped."""
    text = re.sub(r"[`*_]", "", heading).strip().lower()
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def without_code(text: str) -> str:
    """The text outside fenced blocks, where links and headings live."""
    kept, fenced = [], False
    for line in text.split("\n"):
        if FENCE.match(line):
            fenced = not fenced
        elif not fenced:
            kept.append(line)
    return "\n".join(kept)


def broken_links(path: Path, text: str) -> List[str]:
    """Each relative link whose file, or whose #anchor in that file, does not exist."""
    faults = []
    for target in LINK.findall(without_code(text)):
        if not target or re.match(r"^[a-z]+:", target):
            continue  # a web address: not checked here
        name, _, anchor = target.partition("#")
        linked = (path.parent / name) if name else path
        if name and not linked.exists():
            faults.append(f"{path}: a link to {target}, which does not exist")
        elif anchor and linked.suffix == ".md":
            headings = HEADING.findall(without_code(linked.read_text() if name else text))
            anchors = {anchor_of(heading) for heading in headings}
            if anchor not in anchors:
                faults.append(f"{path}: a link to {target}, which has no such heading")
    return faults


def documents_of(source: Path, named: Sequence[str]) -> List[Path]:
    """The named documents, or all in a reader's order: README.md, then docs/ in the order the
    README first links them, then any it does not link."""
    if named:
        return [Path(name) if Path(name).is_absolute() else source / name for name in named]
    readme = source / "README.md"
    every = sorted((source / "docs").glob("*.md"))
    linked = [source / target.partition("#")[0] for target in LINK.findall(readme.read_text())
              if target.startswith("docs/")]
    ordered = [path for index, path in enumerate(linked)
               if path in every and path not in linked[:index]]
    return [readme] + ordered + [path for path in every if path not in ordered]


def check_in_reading_order(documents: Sequence[Document], source: Path,
                           build: Builds) -> List[Tuple[Document, Optional[Exception]]]:
    """Every document in one copy of the checkout, one after another, as a reader follows them
    in one clone: what an earlier guide leaves behind must not break a later one."""
    outcomes: List[Tuple[Document, Optional[Exception]]] = []
    with tempfile.TemporaryDirectory(prefix="kvlink-docs-") as base_name:
        shared = make_scratch(source, build, Path(base_name))
        for document in documents:
            try:
                check_document(document, source, build, shared=shared)
                outcomes.append((document, None))
            except (CheckFailure, subprocess.TimeoutExpired, OSError) as error:
                outcomes.append((document, error))
    return outcomes


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--build", type=Path, help="the Linux build tree, as build/linux")
    parser.add_argument("--windows-build", type=Path,
                        help="the Windows build tree, as build/windows")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--apart-only", action="store_true",
                        help="run each document in a copy of its own only, not also all of "
                        "them in one copy in reading order")
    parser.add_argument("documents", nargs="*")
    arguments = parser.parse_args(argv)
    source = arguments.source.resolve()
    try:
        documents = [parse_document(path.relative_to(source) if path.is_relative_to(source)
                                    else path, path.read_text())
                     for path in documents_of(source, arguments.documents)]
    except (OSError, MarkupError) as error:
        print(f"check_examples: {error}", file=sys.stderr)
        return 1
    builds = {name: tree for name, tree in (("linux", arguments.build),
                                            ("windows", arguments.windows_build)) if tree}
    failures = 0
    for path in documents_of(source, arguments.documents):
        for fault in broken_links(path, path.read_text()):
            failures += 1
            print(f"check_examples: FAILED {fault}", file=sys.stderr)
    checked = sum(len(b.commands) for d in documents for b in d.blocks if b.checked)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(arguments.jobs, 1)) as pool:
        futures = {pool.submit(check_document, document, source, builds): document
                   for document in documents}
        for future in concurrent.futures.as_completed(futures):
            document = futures[future]
            try:
                for note in future.result():
                    print(f"check_examples: {note}")
                print(f"check_examples: {document.path}: ok")
            except (CheckFailure, subprocess.TimeoutExpired, OSError) as error:
                failures += 1
                print(f"check_examples: FAILED {error}", file=sys.stderr)
    if len(documents) > 1 and not arguments.apart_only:
        for document, error in check_in_reading_order(documents, source, builds):
            if error is None:
                print(f"check_examples: {document.path}: ok after the documents before it")
            else:
                failures += 1
                print(f"check_examples: FAILED after the documents before it, in one checkout: "
                      f"{error}", file=sys.stderr)
    print(f"check_examples: {len(documents)} documents, {checked} commands, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
