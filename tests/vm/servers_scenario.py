#!/usr/bin/env python3
"""Both servers, udevd and zelwheel on one wheel in the kernel guest.

Runs inside the guest of tests/vm/kernel_vm.sh (real hidraw, a uhid wheel
served by kernel_scenario's serve-wheel role, udevd passing the kernel's
device news on): zel-alpaca and indiserver with indi_zel_wheel on 127.0.0.1,
and zelwheel beside them. Checks that a wheel one of them holds stays listed
by the other and comes to it when freed, that a connect while the other
holds it names the holder, that both list the wheel after each of ten
plug-ins, and that at rest neither server's threads wake. Prints the
listing times. Exit code 0 only when every check passed.
"""

import argparse
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

BOUND = 20.0  # a safety net for every wait on a sign; the checks use the figures
PASSED = 0
FAILED = 0


def check(ok, text):
    global PASSED, FAILED
    print(("PASS " if ok else "FAIL ") + text, flush=True)
    if ok:
        PASSED += 1
    else:
        FAILED += 1
    return ok


def section(title):
    print("\n== " + title, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, bound=BOUND, step=0.01):
    """Waits for predicate() (a server's listing, asked as a client asks);
    the time it took, or None."""
    start = time.monotonic()
    while time.monotonic() - start < bound:
        if predicate():
            return time.monotonic() - start
        time.sleep(step)
    return None


class Wheel:
    """The uhid wheel, plugged in and out by kernel_scenario serve-wheel."""

    def __init__(self, scenario):
        self.proc = subprocess.Popen([scenario, "serve-wheel", "uhid"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.node = self._answer()

    def _answer(self):
        line = self.proc.stdout.readline().strip()
        return line[5:] if line.startswith("node ") else ("" if line == "unplugged" else None)

    def command(self, what):
        self.proc.stdin.write(what + "\n")
        self.proc.stdin.flush()
        answer = self._answer()
        if what == "plug":
            self.node = answer
        return answer

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=BOUND)


class Alpaca:
    def __init__(self, binary, config):
        env = dict(os.environ, ZEL_FILTER_CONFIG=config)
        self.proc = subprocess.Popen([binary, "--port", "0", "--bind", "127.0.0.1", "--no-discovery"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.port = None
        line = self.proc.stdout.readline()
        found = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if found:
            self.port = int(found.group(1))
        self.transaction = 0
        self.errors = []
        threading.Thread(target=self._stderr, daemon=True).start()

    def _stderr(self):
        for line in self.proc.stderr:
            self.errors.append(line.rstrip())

    def _url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def listed(self):
        with urllib.request.urlopen(self._url("/management/v1/configureddevices"), timeout=BOUND) as r:
            return json.load(r)["Value"]

    def put(self, number, member, **fields):
        self.transaction += 1
        body = dict(fields, ClientID="7", ClientTransactionID=str(self.transaction))
        request = urllib.request.Request(self._url("/api/v1/filterwheel/%d/%s" % (number, member)),
                                         data=urllib.parse.urlencode(body).encode(), method="PUT")
        with urllib.request.urlopen(request, timeout=200) as r:
            return json.load(r)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=BOUND)


class Indi:
    """indiserver with the driver, and one client that follows its stream."""

    def __init__(self, driver):
        self.port = free_port()
        self.proc = subprocess.Popen(["indiserver", "-p", str(self.port), driver],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.lock = threading.Condition()
        self.devices = set()     # wheel devices defined now
        self.deleted = []        # devices deleted whole
        self.connection = {}     # device -> (state, connected)
        self.messages = []
        started = time.monotonic()
        self.sock = None
        while self.sock is None and time.monotonic() - started < BOUND:
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=BOUND)
            except OSError:
                time.sleep(0.05)  # its port is the sign it is up
        self.sock.settimeout(None)
        threading.Thread(target=self._read, daemon=True).start()
        self.send("<getProperties version='1.7'/>")

    def send(self, text):
        self.sock.sendall(text.encode())

    def _read(self):
        parser = ET.XMLPullParser(events=("end",))
        parser.feed("<stream>")
        while True:
            data = self.sock.recv(65536)
            if not data:
                return
            parser.feed(data.decode("utf-8", "replace"))
            for _, element in parser.read_events():
                tag = element.tag
                device = element.get("device", "")
                wheel = device.startswith("ZEL ") and device != "ZEL Filter Wheel"
                with self.lock:
                    if tag.startswith("def") and tag.endswith("Vector") and wheel:
                        self.devices.add(device)
                    if tag == "delProperty" and wheel and element.get("name") is None:
                        self.devices.discard(device)
                        self.deleted.append(device)
                    if tag in ("defSwitchVector", "setSwitchVector") and element.get("name") == "CONNECTION":
                        on = [s.get("name") for s in element if (s.text or "").strip() == "On"]
                        self.connection[device] = (element.get("state"), "CONNECT" in on)
                    if tag == "message" and element.get("message"):
                        self.messages.append(element.get("message"))
                    self.lock.notify_all()

    def wheel(self):
        with self.lock:
            return next(iter(self.devices), None)

    def wait(self, predicate, bound=BOUND):
        start = time.monotonic()
        with self.lock:
            if self.lock.wait_for(predicate, bound):
                return time.monotonic() - start
        return None

    def set_connected(self, device, on):
        with self.lock:
            self.connection.pop(device, None)
        self.send("<newSwitchVector device='%s' name='CONNECTION'><oneSwitch name='CONNECT'>%s</oneSwitch>"
                  "<oneSwitch name='DISCONNECT'>%s</oneSwitch></newSwitchVector>"
                  % (device, "On" if on else "Off", "Off" if on else "On"))
        # The answer: Ok or Alert (Busy comes first).
        self.wait(lambda: self.connection.get(device, ("Busy",))[0] in ("Ok", "Idle", "Alert"), 200)
        with self.lock:
            return self.connection.get(device, (None, False))

    def driver_pid(self):
        out = subprocess.run(["pidof", "indi_zel_wheel"], capture_output=True, text=True).stdout.split()
        return int(out[0]) if out else -1

    def stop(self):
        self.sock.close()
        self.proc.terminate()
        self.proc.wait(timeout=BOUND)


def wakeups(pids):
    """Per thread of these processes ("comm/tid"), the times it was put on a
    CPU (the third field of its schedstat)."""
    counts = {}
    for pid in pids:
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                    count = int(f.read().split()[2])
                with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                    counts["%s/%s" % (f.read().strip(), task)] = count
            except (OSError, IndexError, ValueError):
                pass
    return counts


def start_udevd():
    for path in ("/lib/systemd/systemd-udevd", "/usr/lib/systemd/systemd-udevd"):
        if os.path.exists(path):
            udevd = subprocess.Popen([path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Its control socket answering is the sign it runs.
            ready = subprocess.run(["udevadm", "control", "--ping", "--timeout=20"]).returncode == 0
            return udevd if ready else None
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--alpaca", required=True)
    parser.add_argument("--indi", required=True)
    parser.add_argument("--zelwheel", required=True)
    args = parser.parse_args()
    # The guest's root is the host's, read-only: settings go to /run.
    work = "/run/zel-servers"
    os.makedirs(work + "/config", exist_ok=True)
    os.environ.update(HOME=work, XDG_CONFIG_HOME=work + "/config", TMPDIR=work)
    config = work + "/alpaca.json"

    # The guest has no network but its loopback, which starts down.
    check(subprocess.run(["ip", "link", "set", "lo", "up"]).returncode == 0, "loopback up")
    udevd = start_udevd()
    if not check(udevd is not None, "udevd runs"):
        return 1
    wheel = Wheel(args.scenario)
    if not check(bool(wheel.node), "the wheel is plugged in: %s" % wheel.node):
        return 1
    indi = Indi(args.indi)
    alpaca = Alpaca(args.alpaca, config)
    figures = {}
    try:
        section("both start, the wheel free")
        check(alpaca.port is not None, "zel-alpaca listens on port %s" % alpaca.port)
        t_indi = indi.wait(lambda: bool(indi.devices))
        t_alpaca = wait_until(lambda: len(alpaca.listed()) == 1)
        check(t_indi is not None and t_alpaca is not None, "both list the wheel: INDI %s, Alpaca %s"
              % (indi.wheel(), alpaca.listed()))
        device = indi.wheel()

        section("Alpaca connected, an INDI client connects")
        reply = alpaca.put(0, "connected", Connected="True")
        check(reply["ErrorNumber"] == 0, "Alpaca connects: %s" % reply)
        state = indi.set_connected(device, True)
        alpaca_pid = alpaca.proc.pid
        holder = "in use by zel-alpaca (PID %d)" % alpaca_pid
        check(state == ("Alert", False), "INDI's connection goes to Alert: %s" % (state,))
        with indi.lock:
            said = [m for m in indi.messages if holder in m]
            kept = device in indi.devices and not indi.deleted
        check(bool(said), "and its message names the holder: %s" % (said[-1] if said else indi.messages[-3:]))
        check(kept, "the INDI device stays defined")

        section("... then Alpaca disconnects")
        reply = alpaca.put(0, "connected", Connected="False")
        check(reply["ErrorNumber"] == 0, "Alpaca disconnects")
        state = indi.set_connected(device, True)
        check(state == ("Ok", True), "INDI connects now: %s" % (state,))

        section("INDI connected, an Alpaca client connects")
        driver_pid = indi.driver_pid()
        held_by_indi = "in use by indi_zel_wheel (PID %d)" % driver_pid
        reply = alpaca.put(0, "connected", Connected="True")
        check(reply["ErrorNumber"] == 0x511 and held_by_indi in reply["ErrorMessage"],
              "Alpaca's connect fails with 0x511 naming the holder: %s %r"
              % (hex(reply["ErrorNumber"]), reply["ErrorMessage"]))
        check(len(alpaca.listed()) == 1, "configureddevices still lists the wheel")

        section("zelwheel beside them")
        listing = subprocess.run([args.zelwheel, "list"], capture_output=True, text=True)
        check(held_by_indi in listing.stdout, "zelwheel list shows it %s: %r" % (held_by_indi, listing.stdout))
        doctor = subprocess.run([args.zelwheel, "doctor"], capture_output=True, text=True)
        check("indi_zel_wheel (PID %d)" % driver_pid in doctor.stdout, "zelwheel doctor names the holder")

        section("INDI connected, zel-alpaca restarted")
        alpaca.stop()
        alpaca = Alpaca(args.alpaca, config)
        said = wait_until(lambda: any("in use by indi_zel_wheel" in e for e in alpaca.errors))
        told = [e for e in alpaca.errors if "in use by" in e]
        check(said is not None and alpaca.listed() == [],
              "the new server says the wheel is in use: %r" % told[-1:])
        state = indi.set_connected(device, False)
        freed = time.monotonic()
        t = wait_until(lambda: len(alpaca.listed()) == 1, step=0.005)
        took = None if t is None else time.monotonic() - freed
        figures["listed by Alpaca after INDI frees it (s)"] = took
        check(took is not None, "INDI disconnects: Alpaca lists the wheel, %.3f s later"
              % (took if took is not None else -1))

        section("at rest")
        pids = [alpaca.proc.pid, driver_pid, indi.proc.pid]

        def woken(seconds):
            before = wakeups(pids)
            time.sleep(seconds)  # the span measured; nothing is waited for
            after = wakeups(pids)
            return {t: after[t] - before.get(t, 0) for t in after if after[t] != before.get(t, 0)}

        # The first span still takes in the end of the last exchanges (the
        # HTTP connection of the last listing asked for); the second is rest.
        settling = woken(3)
        rest = woken(5)
        figures["wakeups in the 3 s after the last request"] = sum(settling.values())
        figures["wakeups at rest over the next 5 s (zel-alpaca, indi_zel_wheel, indiserver)"] = sum(rest.values())
        if settling:
            print("   after the last request: %s" % settling, flush=True)
        check(not rest, "neither server's threads woke in 5 s at rest: %s" % (rest or 0))

        section("ten plug-ins while both run, neither connected")
        both = 0
        first, second = [], []
        for i in range(10):
            with indi.lock:
                indi.deleted.clear()
            if wheel.command("unplug") is None:
                check(False, "unplug %d" % i)
                continue
            gone = indi.wait(lambda: not indi.devices) is not None and \
                wait_until(lambda: alpaca.listed() == []) is not None
            plugged = time.monotonic()
            node = wheel.command("plug")
            seen = {}

            def listed_by_both():
                now = time.monotonic() - plugged
                with indi.lock:
                    if indi.devices:
                        seen.setdefault("indi", now)
                if len(alpaca.listed()) == 1:
                    seen.setdefault("alpaca", now)
                return len(seen) == 2

            ok = gone and bool(node) and wait_until(listed_by_both, step=0.005) is not None
            both += 1 if ok else 0
            if ok:
                first.append(min(seen.values()))
                second.append(max(seen.values()))
            print("   plug-in %d: %s, INDI lists it %.3f s after the plug, Alpaca %.3f s"
                  % (i + 1, node, seen.get("indi", -1), seen.get("alpaca", -1)), flush=True)
        figures["plug-ins listed by both"] = "%d/10" % both
        if first:
            figures["first server lists a plug-in after (s, slowest)"] = max(first)
            figures["second server lists a plug-in after (s, slowest)"] = max(second)
        check(both == 10, "both servers list the wheel after every plug-in: %d/10" % both)
    finally:
        print("\nfigures:", flush=True)
        for name, value in figures.items():
            print("  %s: %s" % (name, "%.3f" % value if isinstance(value, float) else value), flush=True)
        for stop in (alpaca.stop, indi.stop, wheel.stop, udevd.terminate):
            try:
                stop()
            except Exception as e:  # noqa: BLE001 - a stop that fails must not hide the result
                print("stop: %s" % e)
    print("\nservers scenario: %d passed, %d failed" % (PASSED, FAILED), flush=True)
    return 0 if FAILED == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
