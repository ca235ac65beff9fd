"""Starting zel-alpaca on the simulator build for the tests, and talking to it.

The server listens on 127.0.0.1 on a port it picks itself (it prints it), and
is stopped by its PID. Only loopback traffic is sent.
"""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse

NOT_IMPLEMENTED = 0x400
INVALID_VALUE = 0x401
NOT_CONNECTED = 0x407
INVALID_OPERATION = 0x40B
LIBRARY_BASE = 0x500
REPLY_KEYS = {"ClientTransactionID", "ServerTransactionID", "ErrorNumber", "ErrorMessage"}


# Waits are for a sign (a line, an answer, a value); their bound is a safety
# net only: sanitizers and two loaded cores are slow.
BOUND_S = float(os.environ.get("ZEL_TEST_BOUND_S", "120"))


class Server:
    """One zel-alpaca process with its own settings file."""

    def __init__(self, binary, wheels=2, config=None, extra=(), discovery=True, host="127.0.0.1", wait=True):
        self.tmp = None
        if config is None:
            self.tmp = tempfile.TemporaryDirectory(prefix="zel-alpaca-test-")
            config = os.path.join(self.tmp.name, "wheels.json")
        self.config = config
        self.host = host
        args = [binary, "--simulate", str(wheels), "--port", "0", "--bind", host,
                "--rescan-ms", "200", "--config", config]
        args += ["--discovery-port", "0"] if discovery else ["--no-discovery"]
        args += list(extra)
        env = dict(os.environ)
        env.pop("ZEL_FILTER_CONFIG", None)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        line = self.proc.stdout.readline()
        shown = "[%s]" % host if ":" in host else host
        match = re.search(r"http://%s:(\d+)/" % re.escape(shown), line)
        if not match:
            self.proc.kill()
            raise RuntimeError("zel-alpaca did not start: %r %s" % (line, self.proc.stderr.read()))
        self.port = int(match.group(1))
        found = re.search(r"discovery on UDP port (\d+)", line)
        self.discovery_port = int(found.group(1)) if found else None
        self.banner = line
        # Requests that depend on the wheels wait until they have been read;
        # the tests wait for them all the same, but for the tests of that.
        if wheels > 0 and wait:
            self.wait_until(lambda: len(self.devices()) >= wheels, limit=BOUND_S, what="%d wheels to be read" % wheels)

    def stop(self, sig=signal.SIGTERM):
        """Stops the server by its PID; returns (exit code, rest of its output)."""
        if self.proc.poll() is None:
            os.kill(self.proc.pid, sig)
        try:
            out, err = self.proc.communicate(timeout=BOUND_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        if self.tmp is not None:
            self.tmp.cleanup()
        return self.proc.returncode, out + err

    # HTTP ---------------------------------------------------------------

    def request(self, method, path, body=None, headers=None, timeout=10):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            hdrs = dict(headers or {})
            if body is not None:
                if isinstance(body, dict):
                    body = urllib.parse.urlencode(body)
                if isinstance(body, str):
                    body = body.encode("utf-8", "surrogateescape")
                hdrs.setdefault("Content-Type", "application/x-www-form-urlencoded")
            elif method in ("PUT", "POST"):
                body = b""
            conn.request(method, path, body=body, headers=hdrs)
            res = conn.getresponse()
            data = res.read()
            return res.status, res.getheader("Content-Type", ""), data
        finally:
            conn.close()

    def get(self, path, query=None):
        """A device/management GET; returns (status, parsed JSON or text)."""
        if query is not None:
            path += "?" + (query if isinstance(query, str) else urllib.parse.urlencode(query))
        status, ctype, data = self.request("GET", path)
        return status, (json.loads(data) if ctype.startswith("application/json") else data.decode("utf-8", "replace"))

    def put(self, path, form=None):
        status, ctype, data = self.request("PUT", path, body=form if form is not None else "")
        return status, (json.loads(data) if ctype.startswith("application/json") else data.decode("utf-8", "replace"))

    def api(self, number, member):
        return "/api/v1/filterwheel/%d/%s" % (number, member)

    def value(self, number, member, query=None):
        """The Value of a device GET that must succeed."""
        status, reply = self.get(self.api(number, member), query)
        assert status == 200 and reply["ErrorNumber"] == 0, (member, status, reply)
        return reply["Value"]

    def ok_put(self, number, member, form=None):
        status, reply = self.put(self.api(number, member), form)
        assert status == 200 and reply["ErrorNumber"] == 0, (member, status, reply)
        return reply

    def connect(self, number):
        self.ok_put(number, "connected", {"Connected": "true"})

    def wait_position(self, number, target, limit=BOUND_S):
        """Polls position until it reads target; returns the readings."""
        readings = []
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            readings.append(self.value(number, "position"))
            if readings[-1] == target:
                return readings
            time.sleep(0.03)
        raise AssertionError("wheel %d never reached %d: %r" % (number, target, readings[-10:]))

    def sim(self, wheel, action, form=None):
        status, _, data = self.request("PUT", "/simulator/v1/wheel/%d/%s" % (wheel, action), body=form or "")
        assert status == 200, (action, status, data)

    def devices(self):
        status, reply = self.get("/management/v1/configureddevices")
        assert status == 200, reply
        return {d["DeviceNumber"]: d for d in reply["Value"]}

    def wait_until(self, predicate, limit=BOUND_S, what="condition"):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.05)
        raise AssertionError("timed out waiting for " + what)


class KeepAliveClient:
    """One HTTP/1.1 connection kept open for many requests, as Alpaca clients do."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)

    def get_json(self, path):
        self.conn.request("GET", path)
        res = self.conn.getresponse()
        data = res.read()
        assert res.status == 200, (path, res.status, data)
        return json.loads(data)

    def close(self):
        self.conn.close()


def timed_in_threads(function, arguments):
    """Runs function(a) for every a on threads of their own, all at once; the seconds taken."""
    threads = [threading.Thread(target=function, args=(a,)) for a in arguments]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - t0


def discover(port, payload=b"alpacadiscovery1", timeout=1.0, host="127.0.0.1"):
    """One discovery datagram to loopback (never broadcast); the reply or None."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(payload, (host, port))
        try:
            data, _ = s.recvfrom(2048)
            return data
        except socket.timeout:
            return None


def request_at(host, port, method, path, body=b"", headers=None, timeout=10):
    """One request to host:port with the headers given as they are (Host too);
    returns (status, body bytes)."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        hdrs = dict(headers or {})
        if method in ("PUT", "POST"):
            hdrs.setdefault("Content-Type", "application/x-www-form-urlencoded")
        conn.request(method, path, body=body if method in ("PUT", "POST") else None, headers=hdrs)
        res = conn.getresponse()
        return res.status, res.read()
    finally:
        conn.close()


def raw_exchange(port, data, timeout=5.0, host="127.0.0.1"):
    """Sends data as it is, then reads until the server closes or timeout;
    returns (bytes read, seconds until the server closed or None)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect((host, port))
        t0 = time.monotonic()
        if data:
            s.sendall(data)
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return b"".join(chunks), time.monotonic() - t0
                chunks.append(chunk)
        except socket.timeout:
            return b"".join(chunks), None
        except ConnectionResetError:
            return b"".join(chunks), time.monotonic() - t0


def statuses(data):
    """The status codes of the HTTP replies in data, in order."""
    return [int(m) for m in re.findall(rb"HTTP/1\.[01] (\d{3}) ", data)]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def number_cases():
    """The rows of the filter-numbering cases every front end shares: the
    position, the filter as people read it, both, the default name."""
    table = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common", "filter_number_cases.tsv")
    with open(table, encoding="utf-8") as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip() and not line.startswith("#")]
