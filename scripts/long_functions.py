#!/usr/bin/env python3
"""Lists the product functions longer than a limit (80 lines by default).

A function is counted from the line its name is on to the line of its closing
brace, lambdas and local classes inside it included. Product code is the C and
C++ under src/, sim/ and tools/ (and python/ outside its tests); the tests'
own sources (tests/, bench/, fuzz/, test_*.cpp beside the tools) are not.

  scripts/long_functions.py            lists them, exits 1 if there are any
  scripts/long_functions.py --all      lists every function, longest first
  scripts/long_functions.py --max 60 src/wheel

The reader is a brace matcher, not a compiler: comments, strings, character
literals and preprocessor lines are blanked first, then each brace at file,
namespace or class level is sorted into a scope to walk into, a function body
to measure, or an initializer to step over.
"""
import argparse
import os
import re
import signal
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
PRODUCT_DIRS = ("src", "sim", "tools", "python")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp")
LIMIT = 80


def is_test_source(rel):
    parts = rel.split("/")
    name = parts[-1]
    return name.startswith("test_") or name.startswith("stress_") or "tests" in parts[:-1]


def product_sources(paths):
    for top in paths:
        full = os.path.join(ROOT, top)
        if os.path.isfile(full):
            yield os.path.relpath(full, ROOT)
            continue
        for dirpath, dirnames, filenames in os.walk(full):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith(".") and d != "__pycache__")
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    rel = os.path.relpath(os.path.join(dirpath, name), ROOT)
                    if not is_test_source(rel):
                        yield rel


def blank_non_code(text):
    """Replaces comments, literals and preprocessor lines by spaces, keeping
    every newline, so that offsets still give the right line numbers."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # A directive runs to the end of the line, backslash continuations included.
            j = i
            while j < n and not (text[j] == "\n" and text[j - 1] != "\\"):
                j += 1
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        if c == "\n":
            line_start = True
            out.append(c)
            i += 1
            continue
        if c in " \t":
            out.append(c)
            i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            j = text.find(")" + delimiter + '"', open_paren)
            j = n if j < 0 else j + len(delimiter) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                # A digit separator (1'000'000), not a character literal.
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching_brace(code, open_at):
    depth = 0
    for j in range(open_at, len(code)):
        if code[j] == "{":
            depth += 1
        elif code[j] == "}":
            depth -= 1
            if depth == 0:
                return j
    return len(code) - 1


TRAILING_QUALIFIERS = re.compile(
    r"(\s*(const|noexcept|override|final|mutable|volatile|&&|&|->\s*[\w:<>,\s*&]+|noexcept\s*\([^()]*\)))*\s*$"
)
SCOPE_HEAD = re.compile(r"^\s*((inline\s+)?namespace\b|extern\s*$|(template\s*<.*>\s*)?(class|struct|union)\b)", re.S)
ENUM_HEAD = re.compile(r"^\s*(typedef\s+)?enum\b")


def function_name(head):
    """The name a function head declares: the word before its parameter list."""
    lam = re.search(r"([A-Za-z_]\w*)\s*(\[[^\]]*\])?\s*=\s*\[", head)
    if lam:
        return lam.group(1)
    depth = 0
    for k, ch in enumerate(head):
        if ch == "<":
            depth += 1
        elif ch == ">" and depth:
            depth -= 1
        elif ch == "(" and depth == 0:
            before = head[:k].rstrip()
            op = re.search(r"(operator\s*(\(\s*\)|[^\w\s(]+|\s+\w[\w:\s*&]*))$", before)
            if op:
                word = re.search(r"([\w:~]*)$", before[: op.start()]).group(1)
                return word + op.group(1).replace(" ", "")
            match = re.search(r"([A-Za-z_~][\w:~]*)$", before)
            if match:
                return match.group(1)
    return head.split("(")[0].split()[-1] if head.split() else "?"


def brace_kind(head):
    """What the brace after head opens: "scope" (a namespace, class or extern
    block, walked into), "function" (a body, measured), "member" (a member's
    brace initializer in a constructor's list, after which the head goes on)
    or "data" (an enum or an initializer, stepped over)."""
    if SCOPE_HEAD.match(head) and "(" not in head.split(":")[0]:
        return "scope"
    if not head or ENUM_HEAD.match(head):
        return "data"
    if is_function_head(head):
        return "function"
    if re.search(r"\)\s*:\s*", head) and re.search(r"[\w>]\s*$", head):
        return "member"
    return "data"


def scope_name(head):
    """The class a scope head names, for the names of its functions; empty
    for namespaces and extern blocks."""
    if head.startswith(("namespace", "inline", "extern")):
        return ""
    words = re.findall(r"[A-Za-z_]\w*", head.split(":")[0])
    return words[-1] if words and words[-1] not in ("class", "struct", "union") else ""


def functions_in(code):
    """Yields (name, first line, last line) for each function body in code."""
    line_of = []
    line = 1
    for ch in code:
        line_of.append(line)
        if ch == "\n":
            line += 1

    def walk(start, end, prefix):
        head_start = start  # where the declaration before the next brace begins
        i = start
        while i < end:
            ch = code[i]
            if ch in ";}":
                head_start = i + 1
            elif ch == "{":
                close = matching_brace(code, i)
                head = code[head_start:i]
                access = re.match(r"\s*(public|private|protected)\s*:(?!:)", head)
                if access:
                    head_start += access.end()
                    head = code[head_start:i]
                kind = brace_kind(head.strip())
                if kind == "member":
                    i = close + 1
                    continue
                if kind == "scope":
                    name = scope_name(head.strip())
                    yield from walk(i + 1, close, prefix + name + "::" if name else prefix)
                elif kind == "function":
                    first = head_start + len(head) - len(head.lstrip())
                    yield prefix + function_name(head.strip()), line_of[first], line_of[close]
                i = close
                head_start = close + 1
            i += 1

    yield from walk(0, len(code), "")


def is_function_head(head):
    if re.search(r"=\s*\[", head):
        return True  # a lambda bound to a name
    if re.search(r"(^|[^=!<>])=\s*$|=\s*[\w:<>]*\s*$", head):
        return False  # an initializer
    if TRAILING_QUALIFIERS.sub("", head).endswith(")"):
        return True
    # A constructor whose member initializer list ends with a brace: "X::X(int a) : a_(a), b_{a}".
    return bool(re.search(r"\)\s*(noexcept\s*)?:\s*[\w:]+\s*[({]", head)) and head.endswith((")", "}"))


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # "| head" ends the listing quietly
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("paths", nargs="*", default=list(PRODUCT_DIRS), help="files or folders, relative to the tree's top")
    parser.add_argument("--max", type=int, default=LIMIT, help="longest a function may be, in lines (default %(default)s)")
    parser.add_argument("--all", action="store_true", help="list every function, not only the long ones")
    args = parser.parse_args()

    found = []
    for rel in product_sources(args.paths):
        with open(os.path.join(ROOT, rel), encoding="utf-8", errors="replace") as f:
            code = blank_non_code(f.read())
        for name, first, last in functions_in(code):
            found.append((last - first + 1, rel, first, name))
    found.sort(key=lambda f: (-f[0], f[1], f[2]))

    long_ones = [f for f in found if f[0] > args.max]
    for length, rel, first, name in found if args.all else long_ones:
        print(f"{rel}:{first}: {name}: {length} lines")
    if not args.all and long_ones:
        sys.stdout.flush()
        print(f"{len(long_ones)} function(s) over {args.max} lines: split them into named steps", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
