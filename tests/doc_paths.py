#!/usr/bin/env python3
"""Checks that every repository path that a Markdown document names exists,
and every heading that a link to a Markdown file names.

Usage: doc_paths.py SOURCE_DIR [DOCUMENT...]; without documents, every *.md
file of SOURCE_DIR outside build/ and .git/. A path is a link's target, or a
word of inline code or of a code block that starts with an entry of the
tree's top or of the document's own folder (`common/port.cpp`,
`harness/CMakeLists.txt` in tests/README.md). Words with a placeholder
(`<preset>`, `*`, a part that starts with capitals, `NAME`, `NAME_test.cpp`) are forms,
not paths, and are left out. A link to a heading of the document itself
(`#name`) is checked against its headings.
"""
import os
import re
import sys

LINK = re.compile(r"\]\(([^)\s]+)\)")
INLINE = re.compile(r"`([^`]+)`")
PLACEHOLDER = re.compile(r"[<>*$]|(^|/)[A-Z][A-Z0-9]{2,}(_|/|$)")
EDGES = "\"'.,;:()[]"


def slugs(document):
    """The anchors of DOCUMENT's headings, as GitHub makes them."""
    found = set()
    with open(document, encoding="utf-8") as text:
        for line in text:
            if line.startswith("#"):
                title = line.lstrip("#").strip().lower()
                found.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return found


def entries(folder):
    return {e for e in os.listdir(folder) if e not in ("build", ".git")}


def words(document):
    """Yields (line number, word) for the words that may be paths."""
    fenced = False
    with open(document, encoding="utf-8") as text:
        for number, line in enumerate(text, 1):
            if line.lstrip().startswith("```"):
                fenced = not fenced
                continue
            if fenced:
                spans = [line]
            else:
                spans = INLINE.findall(line)
                for target in LINK.findall(line):
                    if not re.match(r"[a-z]+:", target):
                        yield number, target, True
            for span in spans:
                for word in span.split():
                    yield number, word.strip(EDGES), False


def missing(source, document):
    """The paths that DOCUMENT names and that do not exist, as messages."""
    here = os.path.dirname(document)
    bases = [(source, entries(source)), (here, entries(here))]
    found = []
    for number, word, link in words(document):
        word, _, anchor = word.partition("#")
        where = f"{os.path.relpath(document, source)}:{number}"
        if link and not word:
            if anchor not in slugs(document):
                found.append(f"{where}: no heading #{anchor} here")
            continue
        first = word.split("/")[0]
        if not word or word.startswith("/") or (not link and PLACEHOLDER.search(word)):
            continue
        if not link and not any(first in names for _, names in bases):
            continue
        folders = [here] if link else [base for base, _ in bases]
        if not any(os.path.exists(os.path.join(base, word)) for base in folders):
            found.append(f"{where}: no {word}")
        elif anchor and word.endswith(".md") and anchor not in slugs(os.path.join(here, word)):
            found.append(f"{where}: no heading #{anchor} in {word}")
    return found


def main():
    source = os.path.abspath(sys.argv[1])
    documents = [os.path.abspath(d) for d in sys.argv[2:]]
    if not documents:
        for folder, subfolders, files in os.walk(source):
            subfolders[:] = [s for s in subfolders if s not in ("build", ".git")]
            documents += [os.path.join(folder, f) for f in files if f.endswith(".md")]
    problems = [p for d in sorted(documents) for p in missing(source, d)]
    for problem in problems:
        print(problem, file=sys.stderr)
    print(f"doc_paths: {len(documents)} documents, {len(problems)} missing paths")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
