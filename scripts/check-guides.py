#!/usr/bin/env python3
"""Runs the marked code blocks of the guides in docs/, as a reader would.

A block is marked by an HTML comment on the line before its fence:

  <!-- check: file NAME -->   the block is written to NAME in the work folder
  <!-- check: run -->         the block runs in bash (-e -u -o pipefail) in the work folder
  <!-- check: python -->      the block runs in python3 in the work folder

"run" and "python" may add "needs=PROG[,PROG...]": the block is skipped, and
said so, when a program is not on PATH. Each guide gets a fresh work folder
and a fresh HOME; its blocks run in order, so files written by one are there
for the next. The well-known ports of the servers (7624 for indiserver, 11111
for the Alpaca server, 32227 for its discovery) are replaced by free ports of this machine, and every
server a block starts in the background must be stopped by the block itself.

  check-guides.py [--timeout S] GUIDE.md...

Exit status 0 when every block ran and succeeded.
"""
import argparse
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

MARK = re.compile(r"^<!-- check: (file|run|python)\s*(.*?)\s*-->\s*$")
FENCE = re.compile(r"^```")
PORTS = ("7624", "11111", "32227")


def blocks(path):
    """(line, kind, argument, text) of every marked block."""
    lines = path.read_text(encoding="utf-8").split("\n")
    i = 0
    while i < len(lines):
        m = MARK.match(lines[i])
        if not m:
            i += 1
            continue
        if i + 1 >= len(lines) or not FENCE.match(lines[i + 1]):
            raise SystemExit(f"{path}:{i + 1}: a check mark must sit right above a code fence")
        end = i + 2
        while end < len(lines) and not FENCE.match(lines[end]):
            end += 1
        if end >= len(lines):
            raise SystemExit(f"{path}:{i + 2}: the code block does not end")
        yield i + 1, m.group(1), m.group(2), "\n".join(lines[i + 2 : end]) + "\n"
        i = end + 1


def free_port():
    # Below the system's ephemeral range: a port from that range can be taken
    # by any outgoing connection between this check and the server's bind.
    low = 32768
    try:
        low = int(pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    rng = random.Random()
    for _ in range(200):
        port = rng.randrange(10000, max(low, 10001))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            try:
                s.bind(("127.0.0.1", port))
                u.bind(("127.0.0.1", port))
            except OSError:
                continue
            return str(port)
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return str(s.getsockname()[1])


def needs(argument):
    m = re.search(r"needs=(\S+)", argument)
    return [p for p in m.group(1).split(",")] if m else []


def run_guide(path, timeout):
    found = list(blocks(path))
    if not found:
        print(f"== {path}: no marked blocks")
        return True
    ports = {}
    for p in PORTS:
        port = free_port()
        while port in ports.values():
            port = free_port()
        ports[p] = port
    ok = True
    with tempfile.TemporaryDirectory(prefix="zel-guide-") as work:
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home)
        env.pop("ZEL_FILTER_CONFIG", None)
        env.pop("XDG_CONFIG_HOME", None)
        for line, kind, argument, text in found:
            where = f"{path}:{line}"
            if kind == "file":
                pathlib.Path(work, argument).parent.mkdir(parents=True, exist_ok=True)
                pathlib.Path(work, argument).write_text(text, encoding="utf-8")
                print(f"== {where}: wrote {argument}")
                continue
            missing = [p for p in needs(argument) if not shutil.which(p, path=env.get("PATH"))]
            if missing:
                print(f"== {where}: skipped, not installed: {' '.join(missing)}")
                continue
            for old, new in ports.items():
                text = re.sub(rf"\b{old}\b", new, text)
            command = ["bash", "-euo", "pipefail", "-c", text] if kind == "run" else [sys.executable, "-c", text]
            print(f"== {where}: {kind}")
            # Its own process group, so that a server a failed block left
            # running is stopped with it.
            proc = subprocess.Popen(command, cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    text=True, start_new_session=True)
            try:
                out, _ = proc.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                out = None
            finally:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            if out is None:
                proc.kill()
                print(f"   timed out after {timeout} s")
                ok = False
                break
            result = proc
            out = out.rstrip()
            if out:
                print("   " + out.replace("\n", "\n   "))
            if result.returncode != 0:
                print(f"   FAILED with status {result.returncode}")
                ok = False
                break
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("guides", nargs="+", type=pathlib.Path)
    args = parser.parse_args()
    failed = [str(g) for g in args.guides if not run_guide(g, args.timeout)]
    if failed:
        print("guides that failed: " + " ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
