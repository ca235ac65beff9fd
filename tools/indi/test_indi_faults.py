#!/usr/bin/env python3
"""The driver as a misbehaving client meets it, through its standard input
and output as indiserver would give them: messages that crashed libindi or
leaked inside it, racing CONNECT/DISCONNECT requests, and an end of input
while a wheel moves. Run on the simulator build; under AddressSanitizer and
LeakSanitizer when the driver is built with them.

Usage: test_indi_faults.py <indi_zel_wheel> <libZEL_filter_sim.so>
"""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

DRIVER, SIMLIB = sys.argv[1], sys.argv[2]
# A sanitizer's error report; leaks are counted apart (libindi itself keeps a
# few hundred bytes per device unfreed at exit, the same in every run).
# Waits are for a sign (a definition, a state); their bound is a safety net
# only: sanitizers and two loaded cores are slow.
BOUND_S = float(os.environ.get("ZEL_TEST_BOUND_S", "120"))
SANITIZER = re.compile(rb"(ERROR: AddressSanitizer|UndefinedBehaviorSanitizer|runtime error|ThreadSanitizer)")
LEAKED = re.compile(rb"SUMMARY: AddressSanitizer: (\d+) byte\(s\) leaked")


class Driver:
    def __init__(self, wheels=2, extra_env=None):
        self.home = tempfile.mkdtemp()
        env = dict(os.environ, HOME=self.home, ZEL_SIMULATION="1", ZEL_SIM_WHEELS=str(wheels),
                   ZEL_FILTER_SIM_LIBRARY=SIMLIB, ZEL_FILTER_CONFIG=os.path.join(self.home, "wheels.json"))
        env.update(extra_env or {})
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.out = b""
        self.err = b""
        self.lock = threading.Condition()
        threading.Thread(target=self._pump, args=(self.proc.stdout, "out"), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, "err"), daemon=True).start()

    def _pump(self, stream, name):
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                return
            with self.lock:
                setattr(self, name, getattr(self, name) + chunk)
                self.lock.notify_all()

    def send(self, text):
        data = text.encode() if isinstance(text, str) else text
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def wait(self, predicate, seconds, what):
        deadline = time.monotonic() + seconds
        with self.lock:
            while not predicate(self.out):
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    fail(f"not within {seconds} s: {what}\n--- stderr\n{self.err.decode(errors='replace')[-3000:]}")
                self.lock.wait(min(left, 0.1))

    def devices(self):
        names = re.findall(rb"<defSwitchVector\s+device='([^']*)'\s+name='CONNECTION'", self.out)
        return sorted({n.decode() for n in names if not n.startswith(b"ZEL Filter Wheel")})

    def last_state(self, device, prop):
        pattern = re.compile(rb"<(?:set|def)\w+Vector\s+device='" + re.escape(device.encode()) +
                             rb"'\s+name='" + prop.encode() + rb"'\s+state='(\w+)'(.*?)</(?:set|def)\w+Vector>", re.S)
        found = pattern.findall(self.out)
        return (found[-1][0].decode(), found[-1][1].decode()) if found else (None, "")

    def finish(self, seconds=None):
        """Ends the input as indiserver does when it goes; the driver must leave cleanly."""
        self.proc.stdin.close()
        try:
            self.proc.wait(BOUND_S if seconds is None else seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("the driver did not end after its input closed")
        time.sleep(0.2)
        with self.lock:
            if SANITIZER.search(self.err):
                fail("sanitizer report:\n" + self.err.decode(errors="replace")[-6000:])
            leaked = LEAKED.search(self.err)
        return int(leaked.group(1)) if leaked else 0


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def switch(device, prop, element, state="On"):
    return (f"<newSwitchVector device='{device}' name='{prop}'>"
            f"<oneSwitch name='{element}'>{state}</oneSwitch></newSwitchVector>\n")


def slot(device, value):
    return (f"<newNumberVector device='{device}' name='FILTER_SLOT'>"
            f"<oneNumber name='FILTER_SLOT_VALUE'>{value}</oneNumber></newNumberVector>\n")


def connected(d, device):
    state, body = d.last_state(device, "CONNECTION")
    return state == "Ok" and re.search(r"name='CONNECT'[^>]*>\s*On", body) is not None


def start(wheels=2, extra_env=None):
    d = Driver(wheels, extra_env)
    d.send("<getProperties version='1.7'/>\n")
    d.wait(lambda out: len(d.devices()) == wheels, BOUND_S, f"{wheels} wheel devices")
    return d


def step(text):
    print("-- " + text, flush=True)


step("the driver answers at once; each wheel's device comes as its probe ends")
d = Driver(2)
d.send("<getProperties version='1.7'/>\n")
d.wait(lambda out: b"<def" in out, BOUND_S, "a first definition")
first = time.monotonic() - d.started
d.wait(lambda out: len(d.devices()) == 2, BOUND_S, "two wheel devices")
print(f"figure: first definition after {first * 1000:.0f} ms, both wheels after "
      f"{(time.monotonic() - d.started) * 1000:.0f} ms")

step("a tag name of 200,000 bytes and a stream of malformed XML: dropped, the driver stays up, no leak grows")


def session(d, junk_messages):
    device = d.devices()[0]
    if junk_messages:
        d.send("<" + "A" * 200000 + "/>\n")
    junk = ["<<<>>>", "<a b=\"", "\"></b>", "&&&;", "<?xml version='1.0'?>", "<a></b>", "</>", "<x y='1' y='2'/>",
            "<" + "B" * 3000 + " c='d'/>"]
    for i in range(junk_messages):
        d.send(junk[i % len(junk)] + "\n")
    d.send("<getProperties version='1.7'/>\n")
    d.send(switch(device, "CONNECTION", "CONNECT"))
    d.wait(lambda out: connected(d, device), BOUND_S, "the wheel connects")
    d.send(switch(device, "CONNECTION", "DISCONNECT"))
    d.wait(lambda out: not connected(d, device), BOUND_S, "the wheel disconnects")
    return d.finish()


leaked_junk = session(d, 20000)
if b"dropped a message" not in d.err:
    fail("the bad messages were not logged")
leaked_plain = session(start(2), 0)
print(f"figure: leaked at exit {leaked_junk} bytes after 20,000 bad messages, {leaked_plain} bytes without them")
if leaked_junk > leaked_plain:
    fail(f"bad messages leak: {leaked_junk} bytes at exit against {leaked_plain} without them")

step("CONNECT/DISCONNECT toggles end in the state of the last one, and the wheel moves")
cases = [
    ("connect then disconnect at once", ["CONNECT", "DISCONNECT"], False),
    ("two toggles ending connected", ["CONNECT", "DISCONNECT", "CONNECT"], True),
    ("four toggles ending connected", ["CONNECT", "DISCONNECT", "CONNECT", "DISCONNECT", "CONNECT"], True),
    ("five toggles ending disconnected", ["CONNECT", "DISCONNECT"] * 3, False),
]
for name, toggles, ends_connected in cases:
    step("   " + name)
    d = start(1)
    device = d.devices()[0]
    d.send("".join(switch(device, "CONNECTION", t) for t in toggles))
    if ends_connected:
        d.wait(lambda out: connected(d, device), BOUND_S, "connected")
        d.send(slot(device, 4))
        d.wait(lambda out: d.last_state(device, "FILTER_SLOT")[0] == "Ok" and
               re.search(r">\s*4\s*<", d.last_state(device, "FILTER_SLOT")[1]) is not None, BOUND_S,
               "FILTER_SLOT Ok at slot 4")
    else:
        time.sleep(2.0)  # every request answered by then
        if connected(d, device):
            fail(f"{name}: connected after a last DISCONNECT")
        # Still usable: a connection afterwards works.
        d.send(switch(device, "CONNECTION", "CONNECT"))
        d.wait(lambda out: connected(d, device), BOUND_S, "connected afterwards")
    d.finish()

step("the input ends while both wheels move: wheels closed, workers ended, no use after free")
d = start(2)
for device in d.devices():
    d.send(switch(device, "CONNECTION", "CONNECT"))
for device in d.devices():
    d.wait(lambda out: connected(d, device), BOUND_S, f"{device} connected")
for device in d.devices():
    d.send(slot(device, 5))
time.sleep(0.3)
d.finish()

step("ZEL_SIM_SCRIPT stages a fault script on the simulated wheels; a bad line is told and stages nothing")
scripts = tempfile.mkdtemp()
script = os.path.join(scripts, "faults.txt")
with open(script, "w") as f:
    f.write("speed 0\nwheel 0 fail-read always\n")
# Every reply refused: the wheel is found but cannot be opened, as a wheel that stalls every Get_Report.
d = Driver(1, {"ZEL_SIM_SCRIPT": script, "ZEL_SIM_SPEED": "0"})
d.send("<getProperties version='1.7'/>\n")
d.wait(lambda out: b"cannot be opened: the transfer with the wheel failed" in d.err, 15,
       "the wheel whose replies are refused told as not openable")
d.finish()
with open(script, "w") as f:
    f.write("speed 0\nwheel 0 explode\n")
d = start(1, {"ZEL_SIM_SCRIPT": script})
d.wait(lambda out: b"line 2: no wheel step 'explode'; no fault of it is staged" in d.err, 15, "the bad line told")
d.finish()

print("6 passed, 0 failed")
