"""zel-alpaca.exe under wine, on the simulator DLL, reached on 127.0.0.1 only:
  - it starts on a port it picks, with a settings file in a folder it makes
    from a Windows path (backslashes, a user name outside ASCII), and answers the management API, a
    filter wheel's position before and after a move, and discovery (one
    datagram to loopback);
  - --location reaches clients as UTF-8 (taken from the wide command line);
  - a request under a foreign Host name is refused;
  - a second server on the same port exits with status 1 and says why;
  - --service and --stop-service, with no service installed, say so;
  - Ctrl-C (SIGINT, which wine hands to the console) stops it cleanly, also
    while another program holds its settings file's lock (lock_holder.exe);
  - on the shipped DLL (wine's HID devices, none a wheel, device news from
    Windows) it serves no wheel, says why, and stops cleanly too.
    alpaca_exe.py WINE path/to/zel-alpaca.exe path/to/lock_holder.exe
"""

import json
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "alpaca"))
import alpaca_harness as h  # noqa: E402

LOCATION = "Sternwarte S\u00fcd"
# Wine under load is slow to start: waits are for a sign, bounded only as a safety net.
BOUND_S = 3 * h.BOUND_S


def windows_path(path):
    # wine maps the Unix root to drive Z:.
    return "Z:" + path.replace("/", "\\")


def windows_pid(token):
    """wine runs a program under start.exe, which waits for it: the process
    that gets the signal is the one whose command line holds token."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if args and args[0].lower().endswith(b"zel-alpaca.exe") and token.encode() in b" ".join(args):
            return int(entry)
    return None


def interrupt_and_collect(proc, token, out_path, err_path):
    """Ctrl-C to the zel-alpaca.exe whose command line holds token, then its
    exit and its output: (pid found, stdout, stderr)."""
    pid = windows_pid(token)
    if pid is not None:
        os.kill(pid, signal.SIGINT)
    try:
        proc.wait(timeout=BOUND_S)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    with open(out_path, encoding="utf-8", errors="replace") as f:
        out = f.read()
    with open(err_path, encoding="utf-8", errors="replace") as f:
        err = f.read()
    return pid is not None, out, err


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stops_while_the_lock_is_held(wine, launcher, holder_exe, work, check):
    """Another program holds the settings lock and never lets go: the server
    still answers, and Ctrl-C stops it at once, not after the lock's bound."""
    settings = os.path.join(work, "held", "wheels.json")
    os.makedirs(os.path.dirname(settings))
    holder = subprocess.Popen([wine, holder_exe, windows_path(settings + ".lock")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        line = holder.stdout.readline()
        check(line.strip() == "held", "lock_holder: %r" % line)
        port = free_port()
        out_path, err_path = os.path.join(work, "held.out"), os.path.join(work, "held.err")
        with open(out_path, "w") as out, open(err_path, "w") as err:
            server = subprocess.Popen([launcher, "--simulate", "1", "--bind", "127.0.0.1", "--port", str(port),
                                       "--no-discovery", "--config", windows_path(settings)],
                                      stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        # It answers while its wheel waits for the settings lock.
        deadline = time.monotonic() + BOUND_S
        status = None
        while status is None and server.poll() is None and time.monotonic() < deadline:
            try:
                status, _ = h.request_at("127.0.0.1", port, "GET", "/management/apiversions", timeout=5)
            except OSError:
                time.sleep(0.05)
        check(status == 200, "with the settings lock held: apiversions %r" % (status,))
        # The device list waits for the wheel's arrival, which waits on the
        # lock for its device number: once it answers (after its own bound,
        # 5 s), the wait on the lock (10 s) is under way.
        status, body = h.request_at("127.0.0.1", port, "GET", "/management/v1/configureddevices", timeout=BOUND_S)
        check(status == 200, "with the settings lock held: configureddevices %r %r" % (status, body))
        found, out, err = interrupt_and_collect(server, windows_path(settings), out_path, err_path)
        check(found, "no zel-alpaca.exe process found (lock held)")
        # The lock was still held: only the stop can have ended the wait.
        check(holder.poll() is None, "lock_holder ended before the server stopped")
        check(server.returncode == 0 and "zel-alpaca: stopped" in out,
              "Ctrl-C with the lock held: %d %r %r" % (server.returncode, out, err))
        check("for over 10 s" not in err, "the server waited out the lock's bound: %r" % err)
    finally:
        holder.stdin.close()
        try:
            holder.wait(timeout=BOUND_S)
        except subprocess.TimeoutExpired:
            holder.kill()
            holder.wait()


def main():
    wine, exe, holder_exe = sys.argv[1], sys.argv[2], sys.argv[3]
    work = tempfile.TemporaryDirectory(prefix="zel-alpaca-exe-")
    # The harness starts one program: this one runs the server under wine.
    launcher = os.path.join(work.name, "zel-alpaca")
    with open(launcher, "w") as f:
        f.write('#!/bin/sh\nexec "%s" "%s" "$@"\n' % (wine, exe))
    os.chmod(launcher, stat.S_IRWXU)
    # A user folder outside ASCII (Polish and Japanese): the settings land
    # there, not in an ANSI look-alike.
    settings = os.path.join(work.name, "\u0141ukasz\u65e5\u672c", "not yet", "wheels.json")
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
            print("FAILED: " + what)

    server = h.Server(launcher, wheels=2, config=windows_path(settings), extra=("--location", LOCATION))
    try:
        status, reply = server.get("/management/apiversions")
        check(status == 200 and reply["Value"] == [1], "apiversions: %s %r" % (status, reply))
        devices = server.devices()
        check(sorted(devices) == [0, 1] and all(d["DeviceType"] == "FilterWheel" for d in devices.values()),
              "configured devices: %r" % devices)
        status, reply = server.get("/management/v1/description")
        check(status == 200 and reply["Value"].get("Location") == LOCATION, "description: %r" % (reply,))

        server.connect(0)
        check(server.value(0, "position") == 0, "wheel 0 does not start at position 0")
        server.ok_put(0, "position", {"Position": "3"})
        server.wait_position(0, 3)
        check(len(server.value(0, "names")) == 7, "wheel 0 has not seven names")

        answer = h.discover(server.discovery_port)
        check(answer is not None and json.loads(answer) == {"AlpacaPort": server.port},
              "discovery answered %r" % (answer,))

        status, _ = h.request_at("127.0.0.1", server.port, "PUT", server.api(0, "position"), b"Position=1",
                                 {"Host": "rebind.example:%d" % server.port})
        check(status == 403, "a foreign Host got %d" % status)

        # The device numbers were saved in the folder the server made.
        try:
            with open(settings, encoding="utf-8") as f:
                saved = json.load(f)
            check(len(saved.get("wheels", {})) == 2, "settings file: %r" % saved)
        except OSError as e:
            check(False, "no settings file: %s" % e)

        second = subprocess.run([launcher, "--simulate", "0", "--bind", "127.0.0.1", "--port", str(server.port),
                                 "--no-discovery", "--config", windows_path(settings)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=BOUND_S)
        check(second.returncode == 1 and "port %d is in use" % server.port in second.stdout,
              "a second server on the port: %d %r" % (second.returncode, second.stdout))

        # The installed service's entry points, from a console where there is no such service.
        for arg, status, said in [("--service", 2, "--service is for the service manager"),
                                  ("--stop-service", 1, "cannot reach the service")]:
            run = subprocess.run([launcher, arg], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 timeout=60)
            check(run.returncode == status and said in run.stdout, "%s: %d %r" % (arg, run.returncode, run.stdout))
    finally:
        pid = windows_pid(windows_path(settings))
        check(pid is not None, "no zel-alpaca.exe process found")
        if pid is not None:
            os.kill(pid, signal.SIGINT)
            try:
                server.proc.wait(timeout=BOUND_S)
            except subprocess.TimeoutExpired:
                pass
        code, output = server.stop()
    check(code == 0 and "zel-alpaca: stopped" in output, "Ctrl-C: exit %d, %r" % (code, output))

    stops_while_the_lock_is_held(wine, launcher, holder_exe, work.name, check)

    # On the shipped DLL the server opens a window for the device news, and
    # wine starts its desktop process for it, which inherits the server's
    # output and outlives it while other wine programs run: the output goes
    # to files, and the test waits for the server's exit, not for the end of
    # its output.
    real_settings = os.path.join(work.name, "real.json")
    out_path, err_path = os.path.join(work.name, "real.out"), os.path.join(work.name, "real.err")
    with open(out_path, "w") as out, open(err_path, "w") as err:
        real = subprocess.Popen([launcher, "--bind", "127.0.0.1", "--port", "0", "--no-discovery",
                                 "--config", windows_path(real_settings)],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    banner = ""
    deadline = time.monotonic() + BOUND_S
    while "\n" not in banner and real.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
        with open(out_path, encoding="utf-8", errors="replace") as f:
            banner = f.read()
    match = re.search(r"^zel-alpaca: 0 filter wheel\(s\) on http://127\.0\.0\.1:(\d+)/", banner)
    check(match is not None, "on the shipped DLL: %r" % banner)
    if match:
        status, body = h.request_at("127.0.0.1", int(match.group(1)), "GET", "/management/v1/configureddevices")
        check(status == 200 and json.loads(body)["Value"] == [], "on the shipped DLL: %d %r" % (status, body))
    _, out, err = interrupt_and_collect(real, windows_path(real_settings), out_path, err_path)
    check(real.returncode == 0 and "zel-alpaca: stopped" in out, "shipped DLL, Ctrl-C: %d %r" % (real.returncode, out))
    check("no filter wheel found yet" in err, "no reason given for no wheel: %r" % err)
    work.cleanup()
    if failures:
        return 1
    print("zel-alpaca.exe: management, position, move, discovery, Host check, one port owner, Ctrl-C; no wheel on the shipped DLL")
    return 0


if __name__ == "__main__":
    sys.exit(main())
