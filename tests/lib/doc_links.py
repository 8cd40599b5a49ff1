#!/usr/bin/env python3
"""Checks the links of the user documentation of a source tree.

Every relative link of README.md and docs/*.md must lead to a file, and
its `#anchor` to a heading of that file as GitHub names it; every
`docs/NAME.md` that a source under */src/ names must exist.

    doc_links.py ROOT      prints each broken link, exits 1 if any
"""
import re
import sys
import unicodedata
from pathlib import Path

FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
# [text](target) or ![alt](target); the target ends at white space or ")".
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
SOURCE_NAMES = re.compile(r"docs/[A-Za-z0-9_.-]+\.md")
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".in"}


def slug(text):
    """A heading's anchor as GitHub makes it: links reduced to their text,
    lower case, every character but letters, digits, marks, `_`, `-` and
    spaces dropped, each space a `-`."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text).lower()
    kept = "".join(c for c in text if c in " -" or unicodedata.category(c)[0] in "LNM" or c == "_")
    return kept.replace(" ", "-")


def prose_lines(path):
    """(line number, text) of the lines outside fenced code blocks."""
    fenced = False
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def anchors(path):
    """The anchors of a Markdown file's headings, duplicates numbered."""
    seen = {}
    found = set()
    for _, line in prose_lines(path):
        match = HEADING.match(line)
        if not match:
            continue
        base = slug(match.group(2))
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def link_problems(root, page, cache):
    problems = []
    for number, line in prose_lines(page):
        # A link written inside a code span is an example, not a link.
        for target in LINK.findall(CODE_SPAN.sub("", line)):
            if not target or re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                continue
            where = f"{page.relative_to(root)}:{number}: `{target}`"
            file_part, _, anchor = target.partition("#")
            linked = (page.parent / file_part).resolve() if file_part else page.resolve()
            if not linked.exists():
                problems.append(f"{where} leads to no file")
                continue
            if linked.is_relative_to(root.resolve()) is False:
                problems.append(f"{where} leads out of the tree")
                continue
            if anchor:
                if linked.suffix != ".md":
                    problems.append(f"{where} has an anchor in a file that is not Markdown")
                elif anchor not in cache.setdefault(linked, anchors(linked)):
                    problems.append(f"{where} names no heading of {linked.relative_to(root.resolve())}")
    return problems


def source_problems(root):
    problems = []
    for component in sorted(root.iterdir()):
        source = component / "src"
        if not source.is_dir():
            continue
        for path in sorted(source.rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for name in sorted(set(SOURCE_NAMES.findall(text))):
                if not (root / name).is_file():
                    problems.append(f"{path.relative_to(root)} names {name}, which does not exist")
    return problems


def problems_of(root):
    root = Path(root)
    pages = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    cache = {}
    found = []
    for page in pages:
        if page.is_file():
            found += link_problems(root, page, cache)
    return found + source_problems(root)


if __name__ == "__main__":
    found = problems_of(sys.argv[1])
    for problem in found:
        print(problem)
    sys.exit(1 if found else 0)
