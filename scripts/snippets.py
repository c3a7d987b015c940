#!/usr/bin/env python3
"""Splices the declaration files of docs/snippets into docs/USAGE.md, so that the document shows
exactly what the tests (tests/usage) run.

    python3 scripts/snippets.py           rewrite each spliced block of docs/USAGE.md
    python3 scripts/snippets.py --check   only compare; exit 1 and show the difference

A spliced block is a fenced code block right below a marker line naming its file:

    <!-- snippet: docs/snippets/zoltapi.py -->
    ```python
    ...
    ```
"""
import difflib
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCUMENT = ROOT / "docs" / "USAGE.md"
MARKER = re.compile(r"^<!-- snippet: (\S+) -->$")
LANGUAGE = {".py": "python", ".cs": "csharp", ".c": "c"}


def splice(text):
    lines = text.split("\n")
    out, i, spliced = [], 0, 0
    while i < len(lines):
        out.append(lines[i])
        match = MARKER.match(lines[i])
        i += 1
        if not match:
            continue
        source = ROOT / match.group(1)
        if not source.is_file():
            sys.exit(f"snippets.py: {DOCUMENT.name} names {match.group(1)}, which does not exist")
        if i >= len(lines) or not lines[i].startswith("```"):
            sys.exit(f"snippets.py: no code block below the marker for {match.group(1)}")
        end = i + 1
        while end < len(lines) and lines[end] != "```":
            end += 1
        if end == len(lines):
            sys.exit(f"snippets.py: the code block for {match.group(1)} is not closed")
        body = source.read_text().rstrip("\n").split("\n")
        out += ["```" + LANGUAGE.get(source.suffix, "")] + body + ["```"]
        i = end + 1
        spliced += 1
    return "\n".join(out), spliced


def main():
    check = sys.argv[1:] == ["--check"]
    if sys.argv[1:] and not check:
        sys.exit(__doc__)
    text = DOCUMENT.read_text()
    result, spliced = splice(text)
    if spliced == 0:
        sys.exit(f"snippets.py: {DOCUMENT.name} has no snippet marker")
    if result == text:
        print(f"{DOCUMENT.relative_to(ROOT)}: {spliced} spliced blocks match their files")
        return
    if check:
        sys.stdout.writelines(difflib.unified_diff(
            text.splitlines(True), result.splitlines(True), "docs/USAGE.md", "docs/USAGE.md, spliced"))
        sys.exit(f"snippets.py: docs/USAGE.md differs from docs/snippets; run python3 scripts/snippets.py")
    DOCUMENT.write_text(result)
    print(f"{DOCUMENT.relative_to(ROOT)}: {spliced} blocks spliced")


main()
