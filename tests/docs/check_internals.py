"""Fails when docs/internals.md names code that the library's folders do not hold.

Every name in backticks that looks like code is looked up in the library's sources with their
comments taken out: `Name()` must be a function (declared or defined there), `Qual::Name()` a
function of that class, `Qual::Name` something the file that declares the class or namespace
Qual holds, and a bare `name` any word of the code. Names in the page's text diagrams that look
like code (camelCase, CamelCase of two words or more, a trailing `_`) must be words of the code
too. A rename or a split that leaves the page behind fails here.

Each source file of the engine's folders points to its sections in its opening comment
("See docs/internals.md, <section>[, and <section>]."); a file without one, or one that names
no heading of the page, fails too.
"""
import argparse
import re
import sys
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

# The folders whose files point to the page.
POINTING_FOLDERS = ("transport", "common", "typed", "plain")
POINTER = re.compile(r"^// See docs/internals\.md, (.+)\.$")
HEADING = re.compile(r"^## (.+)$", re.M)
LIBRARY_FOLDERS = ("boundary", "platform", "transport", "common", "typed", "plain", "content")
FENCE = re.compile(r"^\s*```(\w*)")
SPAN = re.compile(r"`([^`\n]+)`")
IDENT = r"[A-Za-z_]\w*"
# `Name`, `Name()`, `Qual::Name`, `Qual::Name()`: the forms the page uses for code.
CODE_NAME = re.compile(rf"^(?:({IDENT})::)?({IDENT})(\(\))?$")
# A word of a text diagram that can only be code.
DIAGRAM_WORD = re.compile(r"\b(?:[a-z]+[A-Z]\w*|[A-Z][a-z0-9]+[A-Z]\w*|\w+_)\b")
# Words before a name that make it a call or an expression, not a declaration.
NOT_A_TYPE = {"return", "else", "new", "delete", "case", "throw", "sizeof", "not", "and", "or"}
# What the page mentions in backticks that is not a name of the code (files, tools, values).
NOT_CODE = {"S_OK", "E_FAIL"}


def strip_comments(text: str) -> str:
    """The code without its comments and string literals, so that a name left only in a
    comment is not found."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    return re.sub(r"//[^\n]*", "", text)


def library_sources(source: Path) -> Dict[Path, str]:
    """Each library file but the unit tests, its comments taken out."""
    files = {}
    for folder in LIBRARY_FOLDERS:
        for path in sorted((source / folder).rglob("*")):
            if path.suffix not in (".h", ".cc") or path.name.endswith("_test.cpp"):
                continue
            files[path] = strip_comments(path.read_text(errors="replace"))
    return files


def declares_function(code: str, name: str) -> bool:
    """Whether code declares or defines a function `name`: a type or `::` right before it."""
    for match in re.finditer(rf"(?:(\w+)[\s&*]+|[>&*]\s*|::|~)({re.escape(name)})\s*\(", code):
        if match.group(1) not in NOT_A_TYPE:
            return True
    return False


def declaring_files(files: Dict[Path, str], qualifier: str) -> List[str]:
    """The files that declare the class, struct or namespace `qualifier`."""
    pattern = re.compile(rf"\b(?:class|struct|namespace)\s+{re.escape(qualifier)}\b")
    return [code for code in files.values() if pattern.search(code)]


def problem_with(span: str, files: Dict[Path, str], words: set) -> Tuple[bool, Optional[str]]:
    """(whether span was a name of code, what is wrong with it or None)."""
    match = CODE_NAME.match(span)
    if match is None or span in NOT_CODE:
        return False, None
    qualifier, name, call = match.groups()
    if qualifier is None and call is None:
        return True, None if name in words else f"`{span}` is no name of the library's code"
    if qualifier is None:
        if any(declares_function(code, name) for code in files.values()):
            return True, None
        return True, f"`{span}` names no function of the library"
    owners = declaring_files(files, qualifier)
    if not owners:
        return True, f"`{span}`: no class or namespace {qualifier} in the library"
    if call is not None:
        qualified = re.compile(rf"\b{re.escape(qualifier)}::{re.escape(name)}\s*\(")
        if any(qualified.search(code) for code in files.values()) or any(
                declares_function(code, name) for code in owners):
            return True, None
        return True, f"`{span}` names no function of {qualifier}"
    if any(re.search(rf"\b{re.escape(name)}\b", code) for code in owners):
        return True, None
    return True, f"`{span}`: {qualifier} holds no {name}"


def pointer_faults(page_text: str, source: Path) -> List[str]:
    """Each file of the engine's folders whose opening comment points to no section."""
    headings = set(HEADING.findall(page_text))
    faults = []
    for folder in POINTING_FOLDERS:
        for path in sorted((source / folder).glob("*")):
            if path.suffix not in (".h", ".cc") or "_test" in path.name:
                continue
            opening = []
            for line in path.read_text(errors="replace").split("\n"):
                if not line.startswith("//"):
                    break
                opening.append(line)
            named = [m.group(1) for m in map(POINTER.match, opening) if m]
            shown = path.relative_to(source)
            if not named:
                faults.append(f"{shown}: its opening comment has no 'See docs/internals.md, ...'")
                continue
            for section in re.split(r",\s*(?:and\s+)?", named[0]):
                if section not in headings:
                    faults.append(f"{shown}: points to '{section}', no section of the page")
    return faults


def check_page(page: Path, source: Path) -> Tuple[int, int, List[str]]:
    """(names checked, functions among them, faults)."""
    files = library_sources(source)
    words = set()
    for code in files.values():
        words.update(re.findall(IDENT, code))
    # ctest's names, which the page names as a reader runs them.
    for cmake in sorted(source.rglob("CMakeLists.txt")):
        if "build" not in cmake.relative_to(source).parts:
            words.update(re.findall(r"add_test\(\s*NAME\s+(\w+)", cmake.read_text()))
    names, functions, faults = 0, 0, []
    fenced, language = False, ""
    for number, line in enumerate(page.read_text().split("\n"), start=1):
        fence = FENCE.match(line)
        if fence:
            fenced, language = (not fenced), fence.group(1)
            continue
        if fenced:
            if language == "":
                for word in DIAGRAM_WORD.findall(line):
                    names += 1
                    if word not in words:
                        faults.append(f"{page}:{number}: `{word}` in a diagram is no name of the code")
            continue
        for span in SPAN.findall(line):
            counted, fault = problem_with(span.strip(), files, words)
            if counted:
                names += 1
                functions += 1 if span.endswith("()") else 0
            if fault:
                faults.append(f"{page}:{number}: {fault}")
    return names, functions, faults + pointer_faults(page.read_text(), source)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--page", type=Path, help="default: docs/internals.md of the source")
    options = parser.parse_args(argv)
    page = options.page or options.source / "docs" / "internals.md"
    names, functions, faults = check_page(page, options.source)
    shown = page.relative_to(options.source) if page.is_relative_to(options.source) else page
    for fault in faults:
        print(f"check_internals: {fault}")
    if faults:
        print(f"check_internals: {shown}: {len(faults)} of {names} names not found")
        return 1
    print(f"check_internals: {shown}: {names} names, {functions} functions, all found")
    return 0


if __name__ == "__main__":
    sys.exit(main())
