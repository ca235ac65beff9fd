#!/usr/bin/env python3
"""Checks that the documentation points at things that exist.

  links   every relative link of every Markdown file (and its #anchor, against
          the headings of the page it names) resolves, and every docs/ path
          named in any file of the tree (scripts, CMake, man pages, debian/,
          comments, help texts) exists; a glob such as docs/*/*.md must match
          a file.
  names   every backticked name of the form `Name()`, `Class::Name()` or a
          file (`wheel_service.cpp`, `src/hid/`) in
          docs/internals/architecture.md exists in the sources, so that the
          page cannot fall behind a rename unseen.

  check-docs.py [links|names]...   (both when none is given)

Run from anywhere; the tree is the one this script sits in. The files are
the ones git tracks or would (or, outside a git checkout, every file but build
folders). CHANGELOG.md is left out: it names paths as they were at each
release. Exit status 0 when everything resolves.
"""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SKIP = {"CHANGELOG.md"}
ARCHITECTURE = "docs/internals/architecture.md"
SOURCE_SUFFIXES = {".c", ".cpp", ".h", ".hpp", ".py", ".in"}


def glob_matches(pattern, files):
    """Whether a glob (where * stops at a /, as in the shell) matches one of files."""
    rx = re.compile("^" + "".join("[^/]*" if c == "*" else re.escape(c) for c in pattern) + "$")
    return any(rx.match(f) for f in files)


def tree_files():
    """Paths (relative, with /) of the files of the tree."""
    try:
        out = subprocess.run(["git", "ls-files", "-z", "-co", "--exclude-standard"], cwd=ROOT, check=True,
                             capture_output=True).stdout.decode()
        files = [f for f in out.split("\0") if f]
        # A file deleted in the work tree but not yet in git's index is gone.
        return sorted(f for f in files if (ROOT / f).exists())
    except (OSError, subprocess.CalledProcessError):
        files = []
        for p in ROOT.rglob("*"):
            rel = p.relative_to(ROOT)
            if p.is_file() and not any(part.startswith(("build", "obj-", ".git")) for part in rel.parts):
                files.append(rel.as_posix())
        return sorted(files)


def read_text(rel):
    try:
        return (ROOT / rel).read_text(encoding="utf-8")
    except (UnicodeDecodeError, OSError):
        return None  # a picture or another binary file


FENCE = re.compile(r"^\s*(```|~~~)")
INLINE_CODE = re.compile(r"`[^`\n]*`")
LINK = re.compile(r"!?\[(?:[^\]\n]|\][^(\n])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")


def outside_fences(text):
    """(line number, line) of a Markdown text outside its fenced code blocks."""
    fenced = False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def prose_lines(text):
    """Like outside_fences, with inline code taken out (a link there is an example)."""
    for number, line in outside_fences(text):
        yield number, INLINE_CODE.sub("", line)


def slug(heading):
    """The anchor a heading gets on the usual Markdown hosts: lower case, the
    punctuation (backticks, colons, slashes, dots) dropped, spaces to hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(text):
    seen = {}
    out = set()
    for _, line in outside_fences(text):
        m = re.match(r"^(#{1,6})\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        base = slug(m.group(2))
        n = seen.get(base, 0)
        seen[base] = n + 1
        out.add(base if n == 0 else "%s-%d" % (base, n))
    # Explicit HTML anchors.
    out.update(re.findall(r"<a\s+(?:name|id)=\"([^\"]+)\"", text))
    return out


def check_links(files):
    errors = []
    texts = {}

    def text_of(rel):
        if rel not in texts:
            texts[rel] = read_text(rel)
        return texts[rel]

    for rel in files:
        if not rel.endswith(".md") or rel in SKIP:
            continue
        text = text_of(rel)
        if text is None:
            continue
        here = pathlib.PurePosixPath(rel).parent
        for number, line in prose_lines(text):
            for target in LINK.findall(line):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                    continue  # https:, mailto: and the like
                path, _, anchor = target.partition("#")
                if path:
                    resolved = (ROOT / here / path).resolve()
                    try:
                        dest = resolved.relative_to(ROOT).as_posix()
                    except ValueError:
                        errors.append("%s:%d: %s leaves the tree" % (rel, number, target))
                        continue
                    if not resolved.exists():
                        errors.append("%s:%d: %s: no such file" % (rel, number, target))
                        continue
                else:
                    dest = rel
                if anchor and dest.endswith(".md"):
                    if anchor not in anchors(text_of(dest) or ""):
                        errors.append("%s:%d: %s: %s has no heading with that anchor" % (rel, number, target, dest))

    # docs/ paths named anywhere: in Markdown prose (as text, not links),
    # scripts, CMake, debian/, man pages, comments and messages.
    # a docs path standing alone, or after ${PROJECT_SOURCE_DIR}/ or $ROOT/ (a
    # folder of the tree), not inside another path such as build/api-docs/.
    named = re.compile(r"(?:(?<=\})/|(?<=\bROOT)/|(?<![\w.$/{-]))(docs/[\w./*-]*)")
    for rel in files:
        if rel in SKIP:
            continue
        text = text_of(rel)
        if text is None:
            continue
        for number, line in enumerate(text.split("\n"), 1):
            for path in sorted({m.group(1).rstrip(".") for m in named.finditer(line)}):
                if "*" in path:
                    if not glob_matches(path, files):
                        errors.append("%s:%d: %s matches no file" % (rel, number, path))
                elif not (ROOT / path).exists():
                    errors.append("%s:%d: %s: no such file or folder" % (rel, number, path))
    return errors


def check_names(files):
    text = read_text(ARCHITECTURE)
    if text is None:
        return ["%s: missing" % ARCHITECTURE]
    # Per source file: the names called or defined there (Name followed by
    # "("), the Class::Name pairs so followed, and the classes it declares.
    called, qualified, declared = [], set(), []
    for rel in files:
        if pathlib.PurePosixPath(rel).suffix in SOURCE_SUFFIXES and not rel.startswith("docs/"):
            body = read_text(rel)
            if body is None:
                continue
            called.append(set(re.findall(r"(~?\b[A-Za-z_]\w*)\s*\(", body)))
            qualified.update(re.findall(r"\b([A-Za-z_]\w*::~?[A-Za-z_]\w*)\s*\(", body))
            declared.append(set(re.findall(r"\b(?:class|struct)\s+([A-Za-z_]\w*)", body)))
    basenames = {pathlib.PurePosixPath(f).name for f in files}
    folders = {str(p) + "/" for f in files for p in pathlib.PurePosixPath(f).parents if str(p) != "."}
    errors = []
    function = re.compile(r"^((?:[A-Za-z_]\w*::)*)(~?[A-Za-z_]\w*)\(\)$")
    filename = re.compile(r"^[\w./*-]+\.(?:cpp|h|c|py|sh|cmake|in|tsv|service|txt|md)$|^[\w.-]+(?:/[\w.-]+)*/$")
    for number, line in outside_fences(text):
        for name in re.findall(r"`([^`\n]+)`", line):
            m = function.match(name)
            if m:
                # Class::Name() is defined as Class::Name( somewhere, or inside
                # the body of its class (a file that declares the class and
                # has Name( in it).
                qualifiers = [q for q in m.group(1).split("::") if q]
                member = m.group(2)
                if qualifiers:
                    found = "%s::%s" % (qualifiers[-1], member) in qualified or any(
                        qualifiers[-1] in d and member in c for c, d in zip(called, declared))
                else:
                    found = any(member in c for c in called)
                if not found:
                    errors.append("%s:%d: `%s` is not in the sources" % (ARCHITECTURE, number, name))
            elif filename.match(name):
                if name.endswith("/"):
                    ok = name in folders
                elif "*" in name:
                    ok = glob_matches(name, files) or glob_matches(name, basenames)
                elif "/" in name:
                    ok = name in files or any(f.endswith("/" + name) for f in files)
                else:
                    ok = name in basenames
                if not ok:
                    errors.append("%s:%d: `%s`: no such file in the tree" % (ARCHITECTURE, number, name))
    return errors


def main(argv):
    wanted = argv or ["links", "names"]
    files = tree_files()
    errors = []
    for what in wanted:
        if what == "links":
            errors += check_links(files)
        elif what == "names":
            errors += check_names(files)
        else:
            sys.exit("check-docs.py: no check named %s (links, names)" % what)
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print("check-docs.py: %d broken" % len(errors), file=sys.stderr)
        return 1
    print("check-docs.py: %s: every one resolves" % ", ".join(wanted))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
