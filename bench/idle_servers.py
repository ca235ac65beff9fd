#!/usr/bin/env python3
"""Idle cost and start-up time of the servers, side by side.

Runs indi_zel_wheel and zel-alpaca on the simulator build with two connected
wheels and no client traffic, and INDI's own indi_simulator_wheel, connected,
in the same run. For each it prints the time to its first answer, the CPU
time and the wakeups (times a thread was put on a CPU) per minute over all
its threads, from /proc/PID/task/*/schedstat, the thread count, and for our
servers the HID reports the library logged meanwhile. The ratios are against
indi_simulator_wheel. Figures only: nothing here passes or fails on a time.

Usage: idle_servers.py --simlib libZEL_filter_sim.so [--indi indi_zel_wheel]
                       [--alpaca zel-alpaca] [--seconds 60]
"""
import argparse
import http.client
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time


def schedstat(pid):
    """(CPU ns, timeslices, threads) summed over the process's threads."""
    cpu = slices = threads = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                run_ns, _wait_ns, count = (int(x) for x in f.read().split())
        except (OSError, ValueError):
            continue  # a thread that ended meanwhile
        cpu += run_ns
        slices += count
        threads += 1
    return cpu, slices, threads


def lines(path):
    if path is None:
        return 0
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except OSError:
        return 0


class Piped:
    """A driver on stdin/stdout, as indiserver runs one."""

    def __init__(self, argv, env):
        self.out = b""
        self.cond = threading.Condition()
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            with self.cond:
                self.out += chunk
                self.cond.notify_all()

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def wait(self, predicate, seconds=30):
        deadline = time.monotonic() + seconds
        with self.cond:
            while not predicate(self.out):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError("timed out")
                self.cond.wait(min(left, 0.1))
        return time.monotonic() - self.started

    def devices(self):
        return sorted({d.decode() for d in re.findall(rb"<defSwitchVector\s+device='([^']*)'\s+name='CONNECTION'",
                                                      self.out)})

    def connected(self, device):
        sets = re.findall(rb"<(?:set|def)SwitchVector\s+device='" + re.escape(device.encode()) +
                          rb"'\s+name='CONNECTION'\s+state='(\w+)'", self.out)
        return bool(sets) and sets[-1] == b"Ok"

    def connect(self, device):
        self.send(f"<newSwitchVector device='{device}' name='CONNECTION'>"
                  f"<oneSwitch name='CONNECT'>On</oneSwitch></newSwitchVector>\n")
        self.wait(lambda out: self.connected(device))

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def run_indi(binary, env, wheels):
    d = Piped([binary], env)
    d.send("<getProperties version='1.7'/>\n")
    first = d.wait(lambda out: b"<def" in out)
    names = lambda: [n for n in d.devices() if n != "ZEL Filter Wheel"]
    ready = d.wait(lambda out: len(names()) >= wheels) if wheels else first
    for name in names():
        d.connect(name)
    return d, first, ready


def http_get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", path)
        res = conn.getresponse()
        return res.status, res.read()
    finally:
        conn.close()


def http_put(port, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("PUT", path, body=body, headers={"Content-Type": "application/x-www-form-urlencoded"})
        res = conn.getresponse()
        return res.status, res.read()
    finally:
        conn.close()


def run_alpaca(binary, env, config):
    # A free port of our choosing, so that the first answer is timed from
    # exec (the start line comes only once the wheels are read).
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    started = time.monotonic()
    proc = subprocess.Popen([binary, "--simulate", "2", "--port", str(port), "--bind", "127.0.0.1", "--no-discovery",
                             "--config", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, text=True)
    while True:
        try:
            if http_get(port, "/management/apiversions")[0] == 200:
                break
        except OSError:
            pass
        time.sleep(0.002)
    first = time.monotonic() - started
    while http_get(port, "/management/v1/configureddevices")[1].count(b"DeviceNumber") < 2:
        time.sleep(0.01)
    ready = time.monotonic() - started
    for n in (0, 1):
        http_put(port, f"/api/v1/filterwheel/{n}/connected", "Connected=true")
    return proc, first, ready


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--simlib", required=True)
    ap.add_argument("--indi")
    ap.add_argument("--alpaca")
    ap.add_argument("--seconds", type=float, default=60)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="zel-idle-")
    base = dict(os.environ, HOME=work, ZEL_FILTER_SIM_LIBRARY=args.simlib,
                ZEL_FILTER_CONFIG=os.path.join(work, "wheels.json"))
    runs = []  # name, handle kind, pid, first, ready, trace file
    try:
        ref = shutil.which("indi_simulator_wheel")
        if ref:
            d, first, ready = run_indi(ref, dict(base), 0)
            d.connect("Filter Simulator")
            runs.append(("indi_simulator_wheel", d, d.proc.pid, first, ready, None))
        if args.indi:
            trace = os.path.join(work, "indi.trace")
            d, first, ready = run_indi(args.indi, dict(base, ZEL_SIMULATION="1", ZEL_SIM_WHEELS="2",
                                                       ZEL_TRACE=trace), 2)
            runs.append(("indi_zel_wheel", d, d.proc.pid, first, ready, trace))
        if args.alpaca:
            trace = os.path.join(work, "alpaca.trace")
            proc, first, ready = run_alpaca(args.alpaca, dict(base, ZEL_TRACE=trace),
                                            os.path.join(work, "alpaca.json"))
            runs.append(("zel-alpaca", proc, proc.pid, first, ready, trace))

        time.sleep(1.0)  # the connections' own work ends
        before = {name: (schedstat(pid), lines(trace)) for name, _, pid, _, _, trace in runs}
        time.sleep(args.seconds)
        after = {name: (schedstat(pid), lines(trace)) for name, _, pid, _, _, trace in runs}

        per_minute = 60.0 / args.seconds
        rows = {}
        for name, _, _, first, ready, trace in runs:
            (cpu0, sl0, _), hid0 = before[name]
            (cpu1, sl1, threads), hid1 = after[name]
            rows[name] = dict(cpu_ms=(cpu1 - cpu0) / 1e6 * per_minute, wakeups=(sl1 - sl0) * per_minute,
                              threads=threads, first_ms=first * 1000, ready_ms=ready * 1000,
                              hid=(hid1 - hid0) if trace else None)
        ref_row = rows.get("indi_simulator_wheel")
        print(f"idle {args.seconds:.0f} s, 2 connected simulated wheels, no client traffic")
        print(f"{'server':22} {'CPU ms/min':>10} {'wakeups/min':>12} {'threads':>8} {'first answer ms':>16} "
              f"{'wheels ready ms':>16} {'HID reports':>12}")
        for name, r in rows.items():
            hid = "-" if r["hid"] is None else str(r["hid"])
            print(f"{name:22} {r['cpu_ms']:10.2f} {r['wakeups']:12.1f} {r['threads']:8d} {r['first_ms']:16.1f} "
                  f"{r['ready_ms']:16.1f} {hid:>12}")
        if ref_row:
            def ratio(a, b):
                return f"{a / b:.1f}x" if b > 0 else ("=" if a == 0 else "inf")
            for name, r in rows.items():
                if name == "indi_simulator_wheel":
                    continue
                print(f"ratio {name} / indi_simulator_wheel: CPU {ratio(r['cpu_ms'], ref_row['cpu_ms'])}, "
                      f"wakeups {ratio(r['wakeups'], ref_row['wakeups'])}, "
                      f"first answer {ratio(r['first_ms'], ref_row['first_ms'])}")
    finally:
        for name, handle, *_ in runs:
            if isinstance(handle, Piped):
                handle.stop()
            else:
                handle.terminate()
                try:
                    handle.wait(10)
                except subprocess.TimeoutExpired:
                    handle.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
