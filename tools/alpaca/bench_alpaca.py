#!/usr/bin/env python3
"""Request throughput and latency of zel-alpaca: position GET on a connected
wheel (a status poll of the library per request) beside /management/apiversions
of the same server (no library call), each from several keep-alive clients.

usage: bench_alpaca.py ZEL_ALPACA_BINARY [--seconds S] [--clients N]
Prints figures only; it passes or fails nothing.
"""

import argparse
import http.client
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from alpaca_harness import Server, timed_in_threads  # noqa: E402


def run(port, path, seconds, clients):
    latencies = [[] for _ in range(clients)]
    stop = time.monotonic() + seconds

    def client(i):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        mine = latencies[i]
        while time.monotonic() < stop:
            t0 = time.perf_counter()
            conn.request("GET", path)
            res = conn.getresponse()
            res.read()
            mine.append(time.perf_counter() - t0)
            if res.status != 200:
                raise RuntimeError("%s: HTTP %d" % (path, res.status))
        conn.close()

    elapsed = timed_in_threads(client, range(clients))
    all_latencies = sorted(x for per in latencies for x in per)
    n = len(all_latencies)

    def pct(p):
        return all_latencies[min(n - 1, int(n * p))] * 1e3

    return n / elapsed, pct(0.5), pct(0.99), all_latencies[-1] * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--clients", type=int, default=4)
    args = parser.parse_args()
    server = Server(args.binary, wheels=1, discovery=False)
    try:
        server.connect(0)
        print("%-32s %10s %9s %9s %9s" % ("endpoint", "req/s", "p50 ms", "p99 ms", "max ms"))
        for label, path in [("/management/apiversions", "/management/apiversions"),
                            ("filterwheel/0/position GET", "/api/v1/filterwheel/0/position")]:
            rate, p50, p99, worst = run(server.port, path, args.seconds, args.clients)
            print("%-32s %10.0f %9.3f %9.3f %9.3f" % (label, rate, p50, p99, worst))
        print("(%d keep-alive clients, %.1f s each, %d cores)" % (args.clients, args.seconds, os.cpu_count()))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
