#!/usr/bin/env python3
"""A move under a flood of getProperties requests, beside INDI's own
indi_simulator_wheel, in one run.

Each driver runs under its own indiserver on 127.0.0.1 (a free port), with
one wheel. Printed for each: the size of one getProperties answer as a new
client gets it (every device's definitions), with the wheel disconnected and
connected, and the time from a move's request to its completed FILTER_SLOT
while CLIENTS clients each send REQUESTS getProperties as fast as they can
(and read what comes back). Our driver runs on the simulator build; the
bytes of its Simulation group, which a real wheel does not have, are printed
beside. Figures only: nothing here passes or fails on a time.

Usage: indi_flood.py --indi indi_zel_wheel --simlib libZEL_filter_sim.so
                     [--clients 5] [--requests 500] [--limit 120]
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

GET = b"<getProperties version='1.7'/>\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Client:
    """A connection to indiserver whose input is read as it comes."""

    def __init__(self, port, deadline, keep=True):
        self.keep = keep
        self.received = 0
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)  # the server is still starting: its port is the sign
        self.sock.settimeout(None)
        self.data = bytearray()
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                chunk = self.sock.recv(1 << 16)
            except OSError:
                chunk = b""
            with self.cond:
                if not chunk:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.received += len(chunk)
                if self.keep:
                    self.data += chunk
                    self.cond.notify_all()

    def send(self, data):
        self.sock.sendall(data)

    def wait(self, pattern, start, seconds):
        """The first match of pattern from offset start on, or None after seconds."""
        deadline = time.monotonic() + seconds
        regex = re.compile(pattern, re.S)
        # Only what is new is searched (with some overlap for a match split
        # between reads): the stream may grow by megabytes.
        scanned = start
        with self.cond:
            while True:
                found = regex.search(self.data, max(start, scanned - 4096))
                if found:
                    return found
                scanned = len(self.data)
                left = deadline - time.monotonic()
                if left <= 0 or getattr(self, "closed", False):
                    return None
                self.cond.wait(min(left, 0.2))

    def answer(self, settle=1.0):
        """The whole answer to one getProperties on a new connection (the
        client keeps its data), once nothing more came for settle seconds."""
        self.send(GET)
        self.quiet_size(0, settle)
        with self.cond:
            return bytes(self.data)

    def quiet_size(self, start, settle=1.0):
        """Bytes received from start on once nothing more came for settle seconds."""
        size = -1
        while True:
            with self.cond:
                now = self.received
            if now == size:
                return now - start
            size = now
            time.sleep(settle)

    def close(self):
        self.sock.close()


def group_bytes(answer, group):
    """Bytes of the definitions of one group in an answer."""
    return sum(len(m.group(0)) for m in
               re.finditer(rb"<def(\w+)Vector\b[^>]*\sgroup=[\"']" + re.escape(group) + rb"[\"'].*?</def\1Vector>",
                           answer, re.S))


def run(argv, env, device_pattern, clients, requests, limit):
    """(device, answers {"disconnected", "connected"}: bytes, move seconds
    or None, answers meanwhile), or None.
    A server that is gone before its clients connect (its free port taken
    meanwhile by another program) is started again on another port."""
    for _ in range(3):
        try:
            return run_once(argv, env, device_pattern, clients, requests, limit)
        except ConnectionRefusedError:
            print(f"indi_flood: indiserver for {argv[0]} was gone; once more on another port")
    return None


def run_once(argv, env, device_pattern, clients, requests, limit):
    port = free_port()
    server = subprocess.Popen(["indiserver", "-p", str(port), "-r", "0"] + argv, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        control = Client(port, time.monotonic() + 20)
        control.send(GET)
        defined = control.wait(rb"<defSwitchVector\s+device=[\"'](" + device_pattern + rb")[\"']\s+name=[\"']CONNECTION", 0, 30)
        if defined is None:
            return None
        device = defined.group(1)
        # Once the driver has settled (our driver's search device has gone).
        control.quiet_size(0, 0.5)
        answers = {}
        probe = Client(port, time.monotonic() + 5)
        answers["disconnected"] = probe.answer()
        probe.close()
        at = len(control.data)
        control.send(b"<newSwitchVector device='" + device + b"' name='CONNECTION'><oneSwitch name='CONNECT'>On"
                     b"</oneSwitch></newSwitchVector>\n")
        if control.wait(rb"<defNumberVector\s+device=[\"']" + re.escape(device) + rb"[\"']\s+name=[\"']FILTER_SLOT[\"']", at, 30) is None:
            return None
        control.quiet_size(at, 0.5)

        probe = Client(port, time.monotonic() + 5)
        answers["connected"] = probe.answer()
        probe.close()

        flood = [Client(port, time.monotonic() + 5, keep=False) for _ in range(clients)]
        slot = control.wait(rb"name=[\"']FILTER_SLOT_VALUE[\"'][^>]*>\s*(\d+)", 0, 1)
        target = 2 if slot is None or int(slot.group(1)) != 2 else 3
        senders = [threading.Thread(target=c.send, args=(GET * requests,)) for c in flood]
        for s in senders:
            s.start()
        at = len(control.data)
        began = time.monotonic()
        control.send(b"<newNumberVector device='" + device + b"' name='FILTER_SLOT'><oneNumber name='FILTER_SLOT_VALUE'>"
                     + str(target).encode() + b"</oneNumber></newNumberVector>\n")
        done = control.wait(rb"<setNumberVector\s+device=[\"']" + re.escape(device) +
                            rb"[\"']\s+name=[\"']FILTER_SLOT[\"']\s+state=[\"']Ok[\"'][^>]*>\s*<oneNumber[^>]*>\s*" +
                            str(target).encode() + rb"\b", at, limit)
        move = time.monotonic() - began if done else None
        # Answers the flood brought every client: definitions of CONNECTION.
        repeats = len(re.findall(rb"<defSwitchVector\s+device=[\"']" + re.escape(device) + rb"[\"']\s+name=[\"']CONNECTION",
                                 bytes(control.data[at:])))
        for s in senders:
            s.join()
        for c in flood:
            c.close()
        control.close()
        return device.decode(), answers, move, repeats
    finally:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--indi", required=True)
    parser.add_argument("--simlib", required=True)
    parser.add_argument("--clients", type=int, default=5)
    parser.add_argument("--requests", type=int, default=500)
    parser.add_argument("--limit", type=float, default=120)
    args = parser.parse_args()
    if shutil.which("indiserver") is None:
        print("indi_flood: no indiserver (indi-bin)")
        return 1
    home = tempfile.mkdtemp(prefix="zel-flood-")
    ours_env = dict(os.environ, HOME=home, ZEL_SIMULATION="1", ZEL_SIM_WHEELS="1",
                    ZEL_FILTER_SIM_LIBRARY=os.path.abspath(args.simlib),
                    ZEL_FILTER_CONFIG=os.path.join(home, "wheels.json"))
    sim_env = dict(os.environ, HOME=home)
    print(f"== a move under {args.clients} clients x {args.requests} getProperties (figures)")
    rows = [("indi_zel_wheel", run([os.path.abspath(args.indi)], ours_env, rb"(?!ZEL Filter Wheel)ZEL[^\"']*",
                                   args.clients, args.requests, args.limit))]
    if shutil.which("indi_simulator_wheel"):
        rows.append(("indi_simulator_wheel", run(["indi_simulator_wheel"], sim_env, rb"Filter Simulator",
                                                 args.clients, args.requests, args.limit)))
    shutil.rmtree(home, True)
    print(f"{'':<22} {'getProperties answer':^33}")
    print(f"{'driver':<22} {'disconnected':>16} {'connected':>16} {'move under the flood':>21} {'answers meanwhile':>18}")
    for name, result in rows:
        if result is None:
            print(f"{name:<22} {'not measured':>16}")
            continue
        _, answers, move, repeats = result
        shown = f"{move:.2f} s" if move is not None else f"over {args.limit:.0f} s"
        print(f"{name:<22} {len(answers['disconnected']):>10} bytes {len(answers['connected']):>10} bytes "
              f"{shown:>21} {repeats:>18}")
    for name, result in rows:
        simulation = {k: group_bytes(v, b"Simulation") for k, v in result[1].items()} if result else {}
        if any(simulation.values()):
            print(f"{name}: of these, its Simulation group (none on a real wheel): "
                  f"{simulation['disconnected']} bytes disconnected, {simulation['connected']} connected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
