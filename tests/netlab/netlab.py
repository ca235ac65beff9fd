#!/usr/bin/env python3
"""The observatory network: zel-alpaca and the INDI driver across hosts.

Every host is a network namespace this lab makes (run as root), joined by veth
pairs and bridges, with addresses from 10.77.0.0/24 and fd77::/64 on those
links only and no default route anywhere. A guard in every namespace counts
and drops any packet that would go anywhere else; the run fails if it counted
one. The servers run on simulated wheels.

  board   srv : eth0 on bridge A (10.77.0.1, fd77::a:1), eth1 on bridge B (10.77.0.65, fd77::b:1)
  desktop ca  : on A (10.77.0.10, fd77::a:10), with a chained indiserver
  laptop  cb  : on B (10.77.0.70, fd77::b:10)
  stray   cx  : on A's wire, but in a network of its own (10.77.0.130/26, fd77::c:10)
  drops   sN/cN : a board and a desktop on one veth pair each, for the link
                  drops, which run side by side

Waits are for signs (a line, a port, a reply, a state); their limits are
safety nets. The only fixed waits are the link outages themselves.
"""

import argparse
import contextlib
import ctypes
import http.client
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse
import xml.etree.ElementTree as ET

LIBC = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000
ALPACA_PORT = 11111
DISCOVERY_PORT = 32227
INDI_PORT = 7624
QUESTION = b"alpacadiscovery1"
GROUP = "ff12::a1:9aca"
# Names and offsets saved before the servers start, by the demo wheel's serial.
SAVED = {"version": 1, "wheels": {"123456789ABCDEF1": {
    "filter_names": ["L", "R", "G", "B", "Ha", "OIII", "SII"],
    "focus_offsets": [0, 5, 7, 9, -20, -22, -25]}}}
WHEEL = "ZEL DEF1"  # the INDI device of that wheel


def log(*parts):
    print("[%6.1f]" % (time.monotonic() - START), *parts, flush=True)


START = time.monotonic()


def sh(*args, check=True):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and done.returncode != 0:
        raise AssertionError("%s: exit %d: %s" % (" ".join(args), done.returncode, done.stdout.strip()))
    return done.stdout


def until(predicate, limit, what, step=0.05):
    """Waits for a sign; limit is a safety net only."""
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (limit, what))
        time.sleep(step)


@contextlib.contextmanager
def inside(ns):
    """Runs the calling thread in network namespace ns: sockets made here stay there."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open("/run/netns/" + ns, os.O_RDONLY)
    try:
        if LIBC.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + ns)
        yield
    finally:
        LIBC.setns(own, CLONE_NEWNET)
        os.close(own)
        os.close(target)


# The lab's namespaces -------------------------------------------------------

GUARD = """
table inet zel_guard {
  counter escaped {}
  counter inside {}
  chain out {
    type filter hook postrouting priority 0; policy accept;
    oifname "lo" accept
    ip saddr 10.77.0.0/24 ip daddr { 10.77.0.0/24, 255.255.255.255 } counter name inside accept
    ip6 saddr { fd77::/64, fe80::/10, :: } ip6 daddr { fd77::/64, fe80::/10, ff02::/16, ff12::a1:9aca } counter name inside accept
    counter name escaped drop
  }
}
"""

DROP = """
table inet zel_outage {
  chain in { type filter hook input priority -10; policy accept; iifname "eth0" drop; }
  chain out { type filter hook output priority -10; policy accept; oifname "eth0" drop; }
}
"""


class Lab:
    def __init__(self, prefix):
        self.prefix = prefix
        self.made = []
        self.lock = threading.Lock()
        self.probe = None
        self.root_links = set(self.links_of_root())

    @staticmethod
    def links_of_root():
        return [link["ifname"] for link in json.loads(sh("ip", "-j", "link", "show"))]

    def ns(self, short):
        name = self.prefix + short
        # ip netns add sets up /run/netns on first use: one at a time.
        with self.lock:
            sh("ip", "netns", "add", name)
            self.made.append(name)
            # Addresses are usable at once (no duplicate detection on a lab link).
            for key in ("net.ipv6.conf.default.accept_dad=0", "net.ipv6.conf.all.accept_dad=0"):
                sh("ip", "netns", "exec", name, "sysctl", "-qw", key)
            sh("ip", "-n", name, "link", "set", "lo", "up")
            nft(name, GUARD)
        return name

    def bridge(self, sw, name):
        sh("ip", "-n", sw, "link", "add", name, "type", "bridge", "mcast_snooping", "0")
        sh("ip", "-n", sw, "link", "set", name, "up")

    def plug(self, sw, bridge, host, ifname, addresses):
        """A veth from host's ifname to a port of bridge in the switch namespace."""
        port = (host[len(self.prefix):] + ifname[-1])[:15]
        sh("ip", "-n", sw, "link", "add", port, "type", "veth", "peer", "name", ifname, "netns", host)
        sh("ip", "-n", sw, "link", "set", port, "master", bridge, "up")
        self.address(host, ifname, addresses)

    def pair(self, a, b, address_a, address_b):
        sh("ip", "-n", a, "link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", b)
        self.address(a, "eth0", [address_a])
        self.address(b, "eth0", [address_b])

    @staticmethod
    def address(host, ifname, addresses):
        for a in addresses:
            extra = ["nodad"] if ":" in a else []
            sh("ip", "-n", host, "addr", "add", a, "dev", ifname, *extra)
        sh("ip", "-n", host, "link", "set", ifname, "up")

    def probe_guard(self):
        """The guard is shown to work: a host given a route out of the lab (on a
        veth pair whose two ends it holds itself) sends one datagram per
        family; the guard must drop and count both."""
        probe = self.ns("probe")
        sh("ip", "-n", probe, "link", "add", "out0", "type", "veth", "peer", "name", "out1")
        sh("ip", "-n", probe, "link", "set", "out1", "up")
        self.address(probe, "out0", ["10.77.0.250/32", "fd77::f:1/128"])
        sh("ip", "-n", probe, "route", "add", "192.0.2.0/24", "dev", "out0")
        sh("ip", "-n", probe, "-6", "route", "add", "2001:db8::/64", "dev", "out0")
        for family, to in ((socket.AF_INET, "192.0.2.1"), (socket.AF_INET6, "2001:db8::1")):
            with inside(probe):
                s = socket.socket(family, socket.SOCK_DGRAM)
            try:
                s.sendto(b"x", (to, 9))
                raise AssertionError("the guard let a datagram to %s go" % to)
            except PermissionError:
                pass
            finally:
                s.close()
        self.probe = probe

    def check_contained(self):
        """No namespace has a default route, the machine's own namespace got no
        link, and no guard counted a packet bound outside the lab."""
        for ns in self.made:
            if ns == self.probe:
                continue
            for family in ("-4", "-6"):
                routes = sh("ip", family, "-n", ns, "route", "show", "default").strip()
                assert routes == "", "%s has a default route: %s" % (ns, routes)
        added = set(self.links_of_root()) - self.root_links
        assert not added, "links appeared in the machine's own namespace: %s" % sorted(added)
        seen = {}
        for ns in self.made:
            counters = {}
            for item in json.loads(sh("ip", "netns", "exec", ns, "nft", "-j", "list", "table", "inet",
                                      "zel_guard"))["nftables"]:
                if "counter" in item:
                    counters[item["counter"]["name"]] = item["counter"]["packets"]
            if ns == self.probe:
                assert counters.get("escaped") == 2, "the guard counted %s of the probe's 2" % counters
                continue
            assert counters.get("escaped") == 0, "%s sent %s packet(s) outside the lab" % (ns, counters)
            seen[ns[len(self.prefix):]] = counters.get("inside", 0)
        log("contained: no packet outside 10.77.0.0/24 / fd77::/64 / link-local (the guard dropped and counted "
            "the probe's two); packets inside per host:", seen)
        return seen

    def remove(self):
        for ns in reversed(self.made):
            sh("ip", "netns", "del", ns, check=False)
        self.made = []


def nft(ns, rules):
    subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=rules, text=True, check=True)


# Processes in namespaces ------------------------------------------------------

class Proc:
    """A program in a namespace, its output kept line by line; stopped by its PID."""

    started = []

    def __init__(self, ns, args, env=None, what=None):
        Proc.started.append(self)
        self.what = what or os.path.basename(args[0])
        self.lines = []
        self.cond = threading.Condition()
        # ip netns exec execs the program: the PID is the program's.
        self.p = subprocess.Popen(["ip", "netns", "exec", ns] + list(args), stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, env=env, errors="replace")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def ended_since(self, mark):
        with self.cond:
            return any("good bye" in line for line in self.lines[mark:])

    def wait_line(self, pattern, limit=30, since=0):
        rx = re.compile(pattern)
        deadline = time.monotonic() + limit
        with self.cond:
            seen = since
            while True:
                for line in self.lines[seen:]:
                    found = rx.search(line)
                    if found:
                        return found
                seen = len(self.lines)
                if self.p.poll() is not None and seen == len(self.lines):
                    raise AssertionError("%s ended (%s) before %r:\n%s" % (self.what, self.p.returncode, pattern,
                                                                            "\n".join(self.lines[-20:])))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%s never printed %r:\n%s" % (self.what, pattern,
                                                                     "\n".join(self.lines[-20:])))
                self.cond.wait(min(left, 0.5))

    def stop(self, sig=signal.SIGTERM, limit=20):
        if self.p.poll() is None:
            os.kill(self.p.pid, sig)
        try:
            self.p.wait(limit)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        return self.p.returncode


def alpaca_server(ns, binary, config, extra=()):
    s = Proc(ns, [binary, "--simulate", "2", "--port", str(ALPACA_PORT), "--config", config] + list(extra),
             what="zel-alpaca")
    s.wait_line(r"filter wheel\(s\) on http://")
    return s


def indi_server(ns, driver_or_remote, home, config):
    env = dict(os.environ, HOME=home, ZEL_SIMULATION="1", ZEL_FILTER_CONFIG=config)
    s = Proc(ns, ["indiserver", "-v", "-p", str(INDI_PORT), driver_or_remote], env=env, what="indiserver")
    s.wait_line(r"listening to port %d" % INDI_PORT)
    return s


# Alpaca clients ----------------------------------------------------------------

class AlpacaClient:
    """One keep-alive HTTP connection, as Alpaca clients hold it; made again
    (once per request) when the server has closed it."""

    def __init__(self, ns, host, port=ALPACA_PORT, timeout=10):
        self.ns, self.host, self.port, self.timeout = ns, host, port, timeout
        self.conn = None
        self.reconnects = 0
        self.dropped = []  # what the held connection gave instead of an answer

    def _open(self):
        with inside(self.ns):
            self.conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
            self.conn.connect()

    def request(self, method, path, form=None):
        body = urllib.parse.urlencode(form).encode() if form is not None else (b"" if method == "PUT" else None)
        headers = {"Content-Type": "application/x-www-form-urlencoded"} if body is not None else {}
        for attempt in (0, 1):
            if self.conn is None:
                self._open()
                if attempt:
                    self.reconnects += 1
            try:
                self.conn.request(method, path, body=body, headers=headers)
                res = self.conn.getresponse()
                data = res.read()
                ctype = res.getheader("Content-Type", "")
                if res.getheader("Connection", "").lower() == "close":
                    self.close()
                return res.status, (json.loads(data) if ctype.startswith("application/json") else data)
            except (ConnectionError, http.client.RemoteDisconnected, http.client.BadStatusLine, BrokenPipeError) as e:
                self.dropped.append(type(e).__name__)
                self.close()
                if attempt:
                    raise
        raise AssertionError("unreachable")

    def value(self, number, member):
        status, reply = self.request("GET", "/api/v1/filterwheel/%d/%s" % (number, member))
        assert status == 200 and reply["ErrorNumber"] == 0, (member, status, reply)
        return reply["Value"]

    def put(self, number, member, form):
        status, reply = self.request("PUT", "/api/v1/filterwheel/%d/%s" % (number, member), form)
        assert status == 200 and reply["ErrorNumber"] == 0, (member, status, reply)

    def wait_devices(self, count=2, limit=30):
        def ready():
            status, reply = self.request("GET", "/management/v1/configureddevices")
            return status == 200 and len(reply["Value"]) >= count
        until(ready, limit, "%d wheels on %s" % (count, self.host))

    def wait_position(self, number, target, limit=20):
        until(lambda: self.value(number, "position") == target, limit, "position %d" % target, step=0.03)

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def refused(ns, host, port=ALPACA_PORT):
    """True when the host answers a connection to port with a refusal."""
    with inside(ns):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
    try:
        s.settimeout(10)
        s.connect((host, port))
        return False
    except ConnectionRefusedError:
        return True
    finally:
        s.close()


# Alpaca discovery ----------------------------------------------------------------

class Asker:
    """A discovery socket on one interface of a client host."""

    def __init__(self, ns, ifname, family, source=None):
        self.ns, self.ifname, self.family = ns, ifname, family
        with inside(ns):
            self.s = socket.socket(family, socket.SOCK_DGRAM)
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
            if family == socket.AF_INET:
                self.s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            else:
                index = socket.if_nametoindex(ifname)
                self.s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
            self.s.bind((source or ("0.0.0.0" if family == socket.AF_INET else "::"), 0))
        self.s.setblocking(False)

    def ask(self, to):
        self.s.sendto(QUESTION, (to, DISCOVERY_PORT))

    def replies(self):
        got = []
        while True:
            try:
                data, sender = self.s.recvfrom(1500)
            except BlockingIOError:
                return got
            got.append((sender, json.loads(data)))

    def wait(self, limit=10):
        until(lambda: select.select([self.s], [], [], 0.2)[0], limit, "a discovery reply on %s" % self.ns)
        return self.replies()

    def close(self):
        self.s.close()


def link_local(ns, ifname):
    for a in json.loads(sh("ip", "-j", "-n", ns, "-6", "addr", "show", "dev", ifname))[0]["addr_info"]:
        if a.get("scope") == "link":
            return a["local"]
    raise AssertionError("no link-local address on %s %s" % (ns, ifname))


def usable(ns, sender, reply):
    """The client can reach the HTTP port a reply names, at the address it came from."""
    host = sender[0]
    if ":" in host and host.startswith("fe80"):
        host = host.split("%")[0] + "%" + str(sender[3])  # the scope as the client's interface index
    c = AlpacaClient(ns, host, reply["AlpacaPort"])
    try:
        status, answer = c.request("GET", "/management/apiversions")
        return status == 200 and answer["Value"] == [1]
    finally:
        c.close()


def discovery_table(lab, rows, control):
    """Each row: (client ns, interface, family, destination, source or None,
    the senders expected). A host that must get nothing asks first; the
    control asker's reply, which the server sends after, is the sign that the
    server has dealt with the question."""
    failures = []
    for ns, ifname, family, to, source, expected in rows:
        a = Asker(ns, ifname, family, source)
        c_ns, c_if, c_family, c_to = control[family]
        c = Asker(c_ns, c_if, c_family)
        try:
            a.ask(to)
            c.ask(c_to)
            if expected:
                got = a.wait()
            else:
                c.wait()
                got = a.replies()
            c.replies()
            senders = {g[0][0].split("%")[0] for g in got}
            short = ns[len(lab.prefix):]
            ok = senders == set(expected) and all(r["AlpacaPort"] == ALPACA_PORT for _, r in got) and \
                all(usable(ns, s, r) for s, r in got)
            log("  discovery %-3s %-4s to %-16s%s -> %s %s" % (
                short, ifname, to, " from " + source if source else "", sorted(senders) or "nothing",
                "ok" if ok else "FAILED (expected %s)" % sorted(expected)))
            if not ok:
                failures.append((short, to, sorted(senders), sorted(expected)))
        finally:
            a.close()
            c.close()
    assert not failures, failures


# INDI clients ----------------------------------------------------------------

class IndiClient:
    """A raw INDI client: every property's last state and values."""

    def __init__(self, ns, host, port=INDI_PORT):
        with inside(ns):
            self.sock = socket.create_connection((host, port), timeout=10)
        self.sock.settimeout(0.2)
        self.parser = ET.XMLPullParser(events=("start", "end"))
        self.parser.feed(b"<stream>")
        self.depth = 0
        self.props = {}
        self.send('<getProperties version="1.7"/>')

    def send(self, text):
        self.sock.sendall(text.encode())

    def pump(self):
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return
        if not data:
            raise ConnectionError("the INDI server closed the connection")
        self.parser.feed(data)
        for event, elem in self.parser.read_events():
            if event == "start":
                self.depth += 1
                continue
            self.depth -= 1
            if self.depth == 1:
                self.take(elem)
                elem.clear()

    def take(self, e):
        key = (e.get("device"), e.get("name"))
        if e.tag.startswith("def") and e.tag.endswith("Vector"):
            self.props[key] = {"state": e.get("state"), "values": {c.get("name"): (c.text or "").strip() for c in e}}
        elif e.tag.startswith("set") and e.tag.endswith("Vector") and key in self.props:
            p = self.props[key]
            p["state"] = e.get("state") or p["state"]
            p["values"].update({c.get("name"): (c.text or "").strip() for c in e})
        elif e.tag == "delProperty":
            for k in [k for k in self.props if k[0] == key[0] and (key[1] is None or k[1] == key[1])]:
                del self.props[k]

    def wait(self, predicate, limit, what):
        deadline = time.monotonic() + limit
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError("timed out after %.0f s waiting for %s" % (limit, what))
            self.pump()

    def prop(self, name, device=WHEEL):
        return self.props.get((device, name))

    def slot(self, device=WHEEL):
        p = self.prop("FILTER_SLOT", device)
        return (p["state"], int(float(p["values"]["FILTER_SLOT_VALUE"]))) if p else (None, None)

    def names(self, device=WHEEL):
        p = self.prop("FILTER_NAME", device)
        return [p["values"][k] for k in sorted(p["values"], key=lambda k: int(k.rsplit("_", 1)[1]))] if p else None

    def connected(self, device=WHEEL):
        p = self.prop("CONNECTION", device)
        return bool(p) and p["values"].get("CONNECT") == "On" and p["state"] == "Ok"

    def connect(self, device=WHEEL, limit=30):
        self.wait(lambda: self.prop("CONNECTION", device), limit, "device %s" % device)
        if not self.connected(device):
            self.send('<newSwitchVector device="%s" name="CONNECTION"><oneSwitch name="CONNECT">On</oneSwitch>'
                      '</newSwitchVector>' % device)
        self.wait(lambda: self.connected(device) and self.prop("FILTER_SLOT", device), limit, "%s connected" % device)

    def move(self, slot, device=WHEEL):
        self.send('<newNumberVector device="%s" name="FILTER_SLOT"><oneNumber name="FILTER_SLOT_VALUE">%d'
                  '</oneNumber></newNumberVector>' % (device, slot))

    def wait_slot(self, slot, limit=20, device=WHEEL):
        self.wait(lambda: self.slot(device) == ("Ok", slot), limit, "%s at slot %d" % (device, slot))

    def close(self):
        self.sock.close()


def established(ns, port, peer):
    """TCP connections to our port from peer, as the host's kernel holds them."""
    out = sh("ip", "netns", "exec", ns, "ss", "-Htn", "state", "established", "( sport = :%d )" % port)
    return [line for line in out.splitlines() if peer in line]


# The cases -----------------------------------------------------------------------

class Board:
    """The servers of one board host, with their settings."""

    def __init__(self, ns, args, work):
        self.ns, self.args = ns, args
        self.dir = tempfile.mkdtemp(prefix="board-", dir=work)
        self.alpaca_config = os.path.join(self.dir, "alpaca.json")
        self.indi_config = os.path.join(self.dir, "indi.json")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)
        for path in (self.alpaca_config, self.indi_config):
            with open(path, "w") as f:
                json.dump(SAVED, f)
        self.alpaca = None
        self.indi = None
        self.others = []  # chained servers of the desktops

    def start_alpaca(self, extra=()):
        self.alpaca = alpaca_server(self.ns, self.args.alpaca, self.alpaca_config, extra)

    def start_indi(self):
        self.indi = indi_server(self.ns, self.args.indi_driver, self.home, self.indi_config)

    def stop(self):
        for p in self.others + [self.alpaca, self.indi]:
            if p is not None:
                p.stop()


def link_drop(lab, args, work, number, seconds, retries, results):
    """A move under way when the desktop's link drops for `seconds`. With
    retries, the board's kernel gives up on unacknowledged data after that
    many retransmissions (net.ipv4.tcp_retries2) instead of its default."""
    name = "%d s" % seconds + (", board's tcp_retries2=%d" % retries if retries else "")
    board = lab.ns("s%d" % number)
    desk = lab.ns("c%d" % number)
    server, client = "10.77.0.%d" % (192 + 16 * number + 1), "10.77.0.%d" % (192 + 16 * number + 2)
    lab.pair(board, desk, server + "/28", client + "/28")
    if retries:
        sh("ip", "netns", "exec", board, "sysctl", "-qw", "net.ipv4.tcp_retries2=%d" % retries)
    b = Board(board, args, work)
    chained = None
    clients = []
    try:
        b.start_alpaca()
        b.start_indi()
        chained = indi_server(desk, "@%s:%d" % (server, INDI_PORT), os.path.join(b.dir, "home"), b.indi_config)
        remote = AlpacaClient(desk, server)
        local = AlpacaClient(board, "127.0.0.1")
        ekos = IndiClient(desk, "127.0.0.1")
        watcher = IndiClient(board, "127.0.0.1")
        clients += [remote, local, ekos, watcher]
        remote.wait_devices()
        remote.put(0, "connected", {"Connected": "true"})
        ekos.connect()
        watcher.connect()
        # Both moves accepted, as the desktop sees them, then the link drops
        # (a move across the wheel takes about a second).
        ekos.move(7)
        remote.put(0, "position", {"Position": "6"})
        ekos.wait(lambda: ekos.slot()[0] == "Busy", 10, "FILTER_SLOT Busy")
        nft(desk, DROP)
        dropped = time.monotonic()
        # On the board the wheels finish their moves and the servers serve.
        moving = local.value(0, "position")
        assert moving == -1, "the link dropped after the move (the board reads %d)" % moving
        local.wait_position(0, 6)
        watcher.wait_slot(7)
        finished = time.monotonic() - dropped
        assert finished < seconds, "the moves finished %.1f s into the outage" % finished
        assert local.value(0, "connected") is True
        # What the board lets go of while the desktop is unreachable: its idle
        # keep-alive connection, by the server's idle limit (30 s), in a long
        # outage; with retries, the chained server's connection, once TCP
        # gives up on the move's updates.
        watched = {}
        if seconds > 40:
            watched[ALPACA_PORT] = None
        if retries:
            watched[INDI_PORT] = None

        def all_gone():
            for port in watched:
                if watched[port] is None and not established(board, port, client):
                    watched[port] = time.monotonic() - dropped
            return all(v is not None for v in watched.values())
        until(all_gone, seconds - 1, "the board to let go of %s" % sorted(watched), step=0.2)
        abandoned, let_go = watched.get(ALPACA_PORT), watched.get(INDI_PORT)
        if abandoned is not None:
            assert abandoned < 32, "abandoned connection held %.0f s" % abandoned
        if let_go is not None:
            assert let_go < 45, "the chained server's connection held %.0f s" % let_go
        indi_held = bool(established(board, INDI_PORT, client))
        mark = chained.mark()
        time.sleep(max(0.0, seconds - (time.monotonic() - dropped)))  # the outage itself
        subprocess.run(["ip", "netns", "exec", desk, "nft", "delete", "table", "inet", "zel_outage"], check=True)
        back = time.monotonic()
        # The desktop reads the true position; Connected is still the server's state.
        assert remote.value(0, "position") == 6
        assert remote.value(0, "connected") is True
        alpaca_back = time.monotonic() - back
        remote.put(0, "position", {"Position": "2"})
        remote.wait_position(0, 2)
        # The desktop's client asks again; the chained server passes it on.
        ekos.send('<getProperties version="1.7"/>')
        ekos.wait(lambda: ekos.slot() == ("Ok", 7) or ekos.prop("FILTER_SLOT") is None, 150,
                  "slot 7, or the devices withdrawn")
        lost = ekos.prop("FILTER_SLOT") is None
        assert lost == bool(retries), "the chained server %s its remote" % ("lost" if lost else "kept")
        if lost:
            # The chained server found its remote gone, withdrew its devices
            # and connected again: its client asks anew, as INDI clients do.
            chained.wait_line(r"restart #", since=mark)
            chained.wait_line(r"socket=\d+", since=mark)
            ekos.send('<getProperties version="1.7"/>')
            ekos.wait_slot(7, limit=30)
        indi_back = time.monotonic() - back
        fresh = IndiClient(desk, "127.0.0.1")
        clients.append(fresh)
        fresh.wait(lambda: fresh.slot() == ("Ok", 7) and fresh.connected(), 60, "a new client to read slot 7")
        ekos.move(3)
        ekos.wait_slot(3)
        watcher.wait_slot(3)
        results.append((name, "ok", "move under way at the drop (board read %d), finished %.1f s into it; "
                        "Alpaca answered %.1f s after (held connection %s, reconnects %d)%s; INDI through the "
                        "chained server at slot 7 %.1f s after (board still held the chained connection "
                        "at the end of the outage: %s%s)" % (
                            moving, finished, alpaca_back, "kept" if not remote.reconnects else "gone",
                            remote.reconnects,
                            "; the abandoned keep-alive connection was let go %.1f s into the outage" % abandoned
                            if abandoned else "", indi_back, "yes" if indi_held else "no",
                            "; it let go %.1f s into the outage, and the chained server, finding its remote "
                            "lost, withdrew the devices and connected again" % let_go if let_go else "")))
    except Exception:
        said = "\n".join(chained.lines[-15:]) if chained is not None else ""
        results.append((name, "FAILED", traceback.format_exc() + "the chained server's last lines:\n" + said))
    finally:
        for c in clients:
            c.close()
        if chained is not None:
            chained.stop()
        b.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--alpaca", required=True)
    parser.add_argument("--indi-driver", required=True)
    parser.add_argument("--prefix", default="zelnl%d-" % os.getpid())
    parser.add_argument("--drops", default="5,60,60:6",
                        help="outages run side by side: SECONDS or SECONDS:RETRIES (the board's tcp_retries2)")
    args = parser.parse_args()
    args.alpaca = os.path.abspath(args.alpaca)
    args.indi_driver = os.path.abspath(args.indi_driver)
    lab = Lab(args.prefix)
    work = tempfile.mkdtemp(prefix="zel-netlab-")
    failures = []
    drops, results = [], []
    try:
        # The link drops run beside the other cases.
        for number, drop in enumerate(d for d in args.drops.split(",") if d):
            seconds, _, retries = drop.partition(":")
            t = threading.Thread(target=link_drop, daemon=True,
                                 args=(lab, args, work, number, int(seconds), int(retries or 0), results))
            t.start()
            drops.append(t)
        lab.probe_guard()
        sw = lab.ns("sw")
        srv, ca, cb, cx = (lab.ns(n) for n in ("srv", "ca", "cb", "cx"))
        lab.bridge(sw, "brA")
        lab.bridge(sw, "brB")
        lab.plug(sw, "brA", srv, "eth0", ["10.77.0.1/26", "fd77::a:1/112"])
        lab.plug(sw, "brB", srv, "eth1", ["10.77.0.65/26", "fd77::b:1/112"])
        lab.plug(sw, "brA", ca, "eth0", ["10.77.0.10/26", "fd77::a:10/112"])
        lab.plug(sw, "brB", cb, "eth0", ["10.77.0.70/26", "fd77::b:10/112"])
        lab.plug(sw, "brA", cx, "eth0", ["10.77.0.130/26", "fd77::c:10/112"])
        board = Board(srv, args, work)
        for case in (lambda: discovery_case(lab, board, srv, ca, cb, cx),
                     lambda: second_client_case(board, srv, ca, cb),
                     lambda: restart_case(board, srv, ca),
                     lambda: bind_case(lab, board, srv, ca, cb)):
            try:
                case()
            except Exception:
                failures.append(traceback.format_exc())
                log("FAILED:\n" + failures[-1])
        board.stop()
        for t in drops:
            t.join(300)
        log("link drops:")
        for name, verdict, detail in results:
            log("  %-5s %s: %s" % (name, verdict, detail))
            if verdict != "ok":
                failures.append(detail)
        if len(results) != len(drops):
            failures.append("a link-drop case did not end")
        lab.check_contained()
        # A sanitizer build of the servers reports here.
        for p in Proc.started:
            bad = [line for line in p.lines if "Sanitizer" in line or "runtime error:" in line]
            if bad:
                failures.append("%s: %s" % (p.what, "\n".join(bad[:20])))
    except Exception:
        failures.append(traceback.format_exc())
        log("FAILED:\n" + failures[-1])
    finally:
        lab.remove()
        subprocess.run(["rm", "-rf", work])
    log("network lab: %s" % ("FAILED" if failures else "ok"))
    return 1 if failures else 0


def discovery_case(lab, board, srv, ca, cb, cx):
    log("== discovery on a board with two networks")
    board.start_alpaca()
    board.start_indi()
    AlpacaClient(ca, "10.77.0.1").wait_devices()
    a_ll, b_ll = link_local(srv, "eth0"), link_local(srv, "eth1")
    v4, v6 = socket.AF_INET, socket.AF_INET6
    control = {v4: (ca, "eth0", v4, "10.77.0.63"), v6: (ca, "eth0", v6, GROUP)}
    discovery_table(lab, [
        (ca, "eth0", v4, "255.255.255.255", None, ["10.77.0.1"]),
        (ca, "eth0", v4, "10.77.0.63", None, ["10.77.0.1"]),
        (ca, "eth0", v4, "10.77.0.1", None, ["10.77.0.1"]),
        (ca, "eth0", v6, GROUP, None, [a_ll]),
        (ca, "eth0", v6, GROUP, "fd77::a:10", ["fd77::a:1"]),
        (ca, "eth0", v6, "fd77::a:1", None, ["fd77::a:1"]),
        (cb, "eth0", v4, "255.255.255.255", None, ["10.77.0.65"]),
        (cb, "eth0", v4, "10.77.0.127", None, ["10.77.0.65"]),
        (cb, "eth0", v6, GROUP, None, [b_ll]),
        (cb, "eth0", v6, GROUP, "fd77::b:10", ["fd77::b:1"]),
        # A host in a network of its own on A's wire: the board has no route
        # to its addresses, only to its link-local one.
        (cx, "eth0", v4, "255.255.255.255", None, []),
        (cx, "eth0", v6, GROUP, "fd77::c:10", []),
        (cx, "eth0", v6, GROUP, None, [a_ll]),
    ], control)


def second_client_case(board, srv, ca, cb):
    log("== two hosts on one wheel")
    one, two = AlpacaClient(ca, "10.77.0.1"), AlpacaClient(cb, "10.77.0.65")
    chained = indi_server(ca, "@10.77.0.1:%d" % INDI_PORT, board.home, board.indi_config)
    board.others.append(chained)
    desk = IndiClient(ca, "127.0.0.1")
    laptop = IndiClient(cb, "10.77.0.65")
    try:
        one.put(0, "connected", {"Connected": "true"})
        two.put(0, "connected", {"Connected": "true"})
        one.put(0, "position", {"Position": "4"})
        one.wait_position(0, 4)
        assert two.value(0, "position") == 4
        two.put(0, "position", {"Position": "1"})
        two.wait_position(0, 1)
        assert one.value(0, "position") == 1
        assert one.value(0, "names") == two.value(0, "names") == SAVED["wheels"]["123456789ABCDEF1"]["filter_names"]
        # Connected is the wheel's, on the server: one client's disconnect is everyone's.
        two.put(0, "connected", {"Connected": "false"})
        assert one.value(0, "connected") is False
        one.put(0, "connected", {"Connected": "true"})
        log("  Alpaca: both hosts move and read the one wheel; a disconnect from one shows to the other: ok")
        desk.connect()
        laptop.wait(lambda: laptop.connected(), 20, "the laptop to see the wheel connected")
        desk.move(5)
        desk.wait_slot(5)
        laptop.wait_slot(5)
        laptop.move(2)
        laptop.wait_slot(2)
        desk.wait_slot(2)
        assert desk.names() == laptop.names() == SAVED["wheels"]["123456789ABCDEF1"]["filter_names"], \
            (desk.names(), laptop.names())
        log("  INDI: the desktop through its chained server and the laptop direct see the same slots: ok")
    finally:
        for c in (one, two, desk, laptop):
            c.close()


def restart_case(board, srv, ca):
    log("== the board's servers restarted while a client holds its connection")
    saved = SAVED["wheels"]["123456789ABCDEF1"]
    names = ["Lum"] + saved["filter_names"][1:4] + ["H-alpha", "OIII", "SII"]
    offsets = [3, 5, 7, 9, -30, -22, -25]
    held = AlpacaClient(ca, "10.77.0.1")
    held.put(0, "connected", {"Connected": "true"})
    # Names and offsets changed on the setup page before the restarts.
    form = {"name%d" % i: n for i, n in enumerate(names)}
    form.update({"offset%d" % i: str(o) for i, o in enumerate(offsets)})
    status, page = held.request("POST", "/setup/v1/filterwheel/0/setup", form)
    assert status == 200, page
    assert held.value(0, "names") == names
    desk = IndiClient(ca, "127.0.0.1")
    chained = board.others[0]
    try:
        desk.connect()
        # A name changed from the desktop, through the chain.
        desk.send('<newTextVector device="%s" name="FILTER_NAME">%s</newTextVector>' % (WHEEL, "".join(
            '<oneText name="FILTER_SLOT_NAME_%d">%s</oneText>' % (i + 1, n) for i, n in enumerate(names))))
        desk.wait(lambda: desk.names() == names, 20, "the new filter names")
        for how, sig in (("SIGTERM then start", signal.SIGTERM), ("kill -9 then start", signal.SIGKILL)):
            board.alpaca.stop(sig)
            board.start_alpaca()
            before = len(held.dropped)
            t0 = time.monotonic()
            status, reply = held.request("GET", "/api/v1/filterwheel/0/connected")
            took = time.monotonic() - t0
            assert status == 200 and reply["ErrorNumber"] == 0 and reply["Value"] is False, reply
            assert took < 5, "the held connection took %.1f s to give way" % took
            held.wait_devices()
            held.put(0, "connected", {"Connected": "true"})
            assert held.value(0, "names") == names
            assert held.value(0, "focusoffsets") == offsets
            log("  Alpaca %s: the held connection gave %s at once, then a clean answer (Connected false); "
                "names and offsets kept: ok" % (how, held.dropped[before:] or "nothing"))

            mark = chained.mark()
            board.indi.stop(sig)
            board.start_indi()
            # The desktop's chained server has lost its remote: it tries to
            # connect again at once, and ends if nothing answers yet. Its
            # client is told: the connection closes.
            chained.wait_line(r"restart #", since=mark)
            chained.wait_line(r"socket=\d+|good bye", since=mark)
            if chained.p.poll() is None and not chained.ended_since(mark):
                verdict = "connected again"
            else:
                chained.stop()
                try:
                    desk.wait(lambda: False, 10, "the closed connection")
                except ConnectionError:
                    pass
                desk.close()
                # As its unit's Restart= does.
                chained = indi_server(ca, "@10.77.0.1:%d" % INDI_PORT, board.home, board.indi_config)
                board.others[0] = chained
                verdict = "ended, its client saw the connection close; started again"
            desk = IndiClient(ca, "127.0.0.1")
            desk.connect(limit=60)
            desk.wait(lambda: desk.names() == names, 20, "the names kept (now %s)" % desk.names())
            desk.move(4)
            desk.wait_slot(4)
            log("  INDI %s: the chained server %s; the desktop connects, names kept, moves: ok" % (how, verdict))
    finally:
        held.close()
        desk.close()


def bind_case(lab, board, srv, ca, cb):
    log("== --bind on one interface")
    board.alpaca.stop()
    v4, v6 = socket.AF_INET, socket.AF_INET6
    board.start_alpaca(["--bind", "10.77.0.1"])
    AlpacaClient(ca, "10.77.0.1").wait_devices()
    assert refused(cb, "10.77.0.65") and refused(cb, "fd77::b:1"), "an answer on B"
    discovery_table(lab, [
        (ca, "eth0", v4, "255.255.255.255", None, ["10.77.0.1"]),
        (ca, "eth0", v4, "10.77.0.63", None, ["10.77.0.1"]),
        (cb, "eth0", v4, "255.255.255.255", None, []),
        (cb, "eth0", v4, "10.77.0.65", None, []),
        (cb, "eth0", v6, GROUP, None, []),
    ], {v4: (ca, "eth0", v4, "255.255.255.255"), v6: (ca, "eth0", v4, "255.255.255.255")})
    board.alpaca.stop()
    board.start_alpaca(["--bind", "fd77::b:1"])
    AlpacaClient(cb, "fd77::b:1").wait_devices()
    assert refused(ca, "10.77.0.1") and refused(ca, "fd77::a:1"), "an answer on A"
    discovery_table(lab, [
        (cb, "eth0", v6, GROUP, None, ["fd77::b:1"]),
        (ca, "eth0", v6, GROUP, None, []),
        (ca, "eth0", v4, "255.255.255.255", None, []),
    ], {v6: (cb, "eth0", v6, GROUP), v4: (cb, "eth0", v6, GROUP)})
    log("  --bind 10.77.0.1 and --bind fd77::b:1: the other network gets no answer and no discovery reply: ok")


if __name__ == "__main__":
    sys.exit(main())
