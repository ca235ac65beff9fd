#!/usr/bin/env python3
"""Figures of zel-alpaca, printed only (it passes or fails nothing):

- request rate of N keep-alive clients (ApacheBench's, when `ab` is installed,
  else Python processes: these make the client the bottleneck) polling one wheel's
  position (a status poll of the library, shared by the requests that arrive
  together) beside the same clients polling interfaceversion (no library
  call), side by side in one run: the phases alternate and the medians are
  compared, with the server's context switches and CPU time per request
  (over all its threads, from /proc/PID/task/*);
- at rest with one idle keep-alive client connected: wakeups per minute over
  all the server's threads (from /proc/PID/task/*/schedstat), and threads.

With --server-cpus and --client-cpus (taskset's lists, such as 4 and 5-8) the
server and the clients run on cores of their own, so that figures of several
runs compare.

usage: bench_alpaca.py ZEL_ALPACA_BINARY [--seconds S] [--clients N] [--rounds R] [--rest-seconds S]
                       [--server-cpus LIST] [--client-cpus LIST]
"""

import argparse
import re
import shutil
import subprocess
import http.client
import multiprocessing
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from alpaca_harness import KeepAliveClient, Server, thread_count  # noqa: E402


def poll(port, path, seconds, start, out):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    while time.monotonic() < start:
        time.sleep(0.001)
    stop = start + seconds
    n = 0
    while time.monotonic() < stop:
        conn.request("GET", path)
        res = conn.getresponse()
        res.read()
        if res.status != 200:
            raise RuntimeError("%s: HTTP %d" % (path, res.status))
        n += 1
    conn.close()
    out.put(n)


def rate_ab(ab, port, path, seconds, clients):
    done = subprocess.run([ab, "-q", "-k", "-c", str(clients), "-t", str(max(1, int(seconds))), "-n", "100000000",
                           "http://127.0.0.1:%d%s" % (port, path)], capture_output=True, text=True, check=True)
    keep = re.search(r"Keep-Alive requests:\s+(\d+)", done.stdout)
    complete = re.search(r"Complete requests:\s+(\d+)", done.stdout)
    non2xx = re.search(r"Non-2xx responses:\s+(\d+)", done.stdout)
    if non2xx or not keep or int(keep.group(1)) != int(complete.group(1)):
        raise RuntimeError("ab: not every request was a kept-alive 200:\n" + done.stdout)
    return float(re.search(r"Requests per second:\s+([\d.]+)", done.stdout).group(1)), int(complete.group(1))


def rate(port, path, seconds, clients):
    """Requests per second, and the requests made."""
    ab = shutil.which("ab")
    if ab:
        return rate_ab(ab, port, path, seconds, clients)
    out = multiprocessing.Queue()
    start = time.monotonic() + 0.3
    procs = [multiprocessing.Process(target=poll, args=(port, path, seconds, start, out)) for _ in range(clients)]
    for p in procs:
        p.start()
    total = sum(out.get() for _ in procs)
    for p in procs:
        p.join()
    return total / seconds, total


def server_load(pid):
    """Context switches (voluntary and not) and CPU nanoseconds, over all the server's threads."""
    switches = cpu = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        switches += int(line.split()[1])
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                cpu += int(f.read().split()[0])
        except OSError:
            pass  # a thread that just ended
    return switches, cpu


def measured(pid, port, path, seconds, clients):
    """(requests per second, switches per request, CPU microseconds per request)."""
    s0, c0 = server_load(pid)
    per_second, requests = rate(port, path, seconds, clients)
    s1, c1 = server_load(pid)
    return per_second, (s1 - s0) / max(1, requests), (c1 - c0) / 1e3 / max(1, requests)


def wakeups(pid):
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[2])
        except OSError:
            pass  # a thread that just ended
    return total


def cpu_list(text):
    """taskset's list form ("4", "5-8", "2,4-6") as a set of core numbers."""
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--rest-seconds", type=float, default=25.0)
    parser.add_argument("--server-cpus", type=cpu_list, help="cores of the server, as taskset takes them")
    parser.add_argument("--client-cpus", type=cpu_list, help="cores of the clients (and of this script)")
    args = parser.parse_args()
    # The server inherits the cores this process has when it starts it.
    own = os.sched_getaffinity(0)
    if args.server_cpus:
        os.sched_setaffinity(0, args.server_cpus)
    # No periodic listing of the wheels: these figures are the HTTP side's.
    server = Server(args.binary, wheels=1, discovery=False, extra=("--rescan-ms", "600000"))
    os.sched_setaffinity(0, args.client_cpus or own)
    try:
        server.connect(0)
        free, shared = [], []
        pid = server.proc.pid
        for _ in range(args.rounds):
            free.append(measured(pid, server.port, "/api/v1/filterwheel/0/interfaceversion", args.seconds,
                                 args.clients))
            shared.append(measured(pid, server.port, "/api/v1/filterwheel/0/position", args.seconds, args.clients))

        def med(rows, i):
            return statistics.median(r[i] for r in rows)

        f, s = med(free, 0), med(shared, 0)
        def cores(cpus):
            return "cores " + ",".join(str(c) for c in sorted(cpus)) if cpus else "any core"

        print("%d keep-alive clients (%s), %d rounds of %.1f s each, %d cores; server on %s, clients on %s" %
              (args.clients, "ab" if shutil.which("ab") else "Python processes", args.rounds, args.seconds,
               os.cpu_count(), cores(args.server_cpus), cores(args.client_cpus)))
        print("  interfaceversion GET (no library call): %8.0f req/s, %5.2f context switches and %6.1f us of "
              "server CPU per request" % (f, med(free, 1), med(free, 2)))
        print("  position GET (shared library read):     %8.0f req/s, %5.2f context switches and %6.1f us of "
              "server CPU per request" % (s, med(shared, 1), med(shared, 2)))
        print("  ratio position / interfaceversion:      %8.2f of the rate; context switches per request %.2f / %.2f" %
              (s / f, med(shared, 1), med(free, 1)))

        keep = KeepAliveClient(server.port)
        keep.get_json("/api/v1/filterwheel/0/name")
        time.sleep(0.5)
        w0 = wakeups(server.proc.pid)
        time.sleep(args.rest_seconds)
        woken = wakeups(server.proc.pid) - w0
        threads = thread_count(server.proc.pid)
        keep.close()
        print("at rest, one idle keep-alive client, %.0f s: %d wakeups (%.1f per minute), %d threads (1 wheel)" %
              (args.rest_seconds, woken, woken * 60.0 / args.rest_seconds, threads))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
