#!/usr/bin/env python3
"""End-to-end tests of zel-alpaca over real HTTP on 127.0.0.1, on the simulator build.

usage: test_alpaca.py ZEL_ALPACA_BINARY
"""

import json
import os
import re
import signal
import stat
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from alpaca_harness import (BOUND_S, INVALID_OPERATION, INVALID_VALUE, LIBRARY_BASE, NOT_CONNECTED, number_cases,  # noqa: E402
                            KeepAliveClient, NOT_IMPLEMENTED, REPLY_KEYS, Server, discover, raw_exchange,
                            request_at, rss_kib, statuses, thread_count, timed_in_threads)
import socket  # noqa: E402
import subprocess  # noqa: E402

BINARY = None
ISO_TIME = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$")


class ApiTest(unittest.TestCase):
    """One server with the two demo wheels: ZEL(LRGB) with 7 slots, ZEL(NB) with 5."""

    @classmethod
    def setUpClass(cls):
        cls.s = Server(BINARY, wheels=2)

    @classmethod
    def tearDownClass(cls):
        code, output = cls.s.stop()
        assert code == 0 and "stopped" in output, (code, output)

    def setUp(self):
        # Every test starts with both wheels plugged in and disconnected.
        for n in (0, 1):
            if n not in self.s.devices():
                self.s.sim(n, "plug")
            self.s.ok_put(n, "connected", {"Connected": "false"})

    def check_shape(self, reply, has_value):
        expected = REPLY_KEYS | ({"Value"} if has_value else set())
        self.assertEqual(set(reply), expected, reply)
        self.assertIsInstance(reply["ServerTransactionID"], int)
        self.assertIsInstance(reply["ErrorMessage"], str)
        self.assertEqual(reply["ErrorNumber"] == 0, reply["ErrorMessage"] == "", reply)

    def test_common_members_before_connect(self):
        s = self.s
        cases = [
            ("connected", False),
            ("connecting", False),
            ("interfaceversion", 3),
            ("supportedactions", []),
            ("name", "ZEL(LRGB)"),
            ("driverversion", str),
            ("driverinfo", str),
            ("description", str),
        ]
        for member, expected in cases:
            with self.subTest(member=member):
                status, ctype, data = s.request("GET", s.api(0, member))
                self.assertEqual(status, 200)
                self.assertTrue(ctype.startswith("application/json"), ctype)
                reply = json.loads(data)
                self.check_shape(reply, True)
                self.assertEqual(reply["ErrorNumber"], 0)
                if isinstance(expected, type):
                    self.assertIsInstance(reply["Value"], expected)
                    self.assertTrue(reply["Value"])
                else:
                    self.assertEqual(reply["Value"], expected)
        self.assertIn("7 slots", s.value(0, "description"))
        self.assertEqual(s.value(1, "name"), "ZEL(NB)")

    def test_wheel_members_need_a_connection(self):
        s = self.s
        for method, member, form in [("GET", "names", None), ("GET", "focusoffsets", None),
                                     ("GET", "position", None), ("GET", "devicestate", None),
                                     ("PUT", "position", {"Position": "1"})]:
            with self.subTest(member=member, method=method):
                status, reply = s.get(s.api(0, member)) if method == "GET" else s.put(s.api(0, member), form)
                self.assertEqual(status, 200)
                self.check_shape(reply, False)
                self.assertEqual(reply["ErrorNumber"], NOT_CONNECTED)

    def test_not_implemented_members(self):
        s = self.s
        for member, form in [("action", {"Action": "x", "Parameters": ""}),
                             ("commandblind", {"Command": "x", "Raw": "false"}),
                             ("commandbool", {"Command": "x", "Raw": "true"}),
                             ("commandstring", {"Command": "x", "Raw": "FALSE"})]:
            with self.subTest(member=member):
                status, reply = s.put(s.api(0, member), form)
                self.assertEqual(status, 200)
                self.check_shape(reply, False)
                self.assertEqual(reply["ErrorNumber"], NOT_IMPLEMENTED)
                status, _ = s.put(s.api(0, member), {})
                self.assertEqual(status, 400, member + " without its parameters")

    def test_connected_names_offsets_devicestate(self):
        s = self.s
        s.connect(0)
        self.assertTrue(s.value(0, "connected"))
        self.assertEqual(s.value(0, "names"), ["Filter %d" % i for i in range(1, 8)])
        self.assertEqual(s.value(0, "focusoffsets"), [0] * 7)
        self.assertEqual(len(s.value(1, "name")), len("ZEL(NB)"))
        state = s.value(0, "devicestate")
        self.assertEqual([e["Name"] for e in state], ["Position", "TimeStamp"])
        self.assertIsInstance(state[0]["Value"], int)
        self.assertRegex(state[1]["Value"], ISO_TIME)
        s.ok_put(0, "connected", {"Connected": "FALSE"})
        self.assertFalse(s.value(0, "connected"))

    def test_transaction_ids(self):
        s = self.s
        cases = [
            ("ClientTransactionID=5", 5),
            ("clienttransactionid=6", 6),  # query keys match in any casing
            ("CLIENTTRANSACTIONID=7&ClientID=3", 7),
            ("ClientTransactionID=4294967295", 4294967295),
            ("ClientTransactionID=4294967296", 0),
            ("ClientTransactionID=-1", 0),
            ("ClientTransactionID=abc", 0),
            ("ClientTransactionID=", 0),
            ("ClientTransactionID=1.5", 0),
            ("ClientTransactionID=+5", 0),
            ("ClientTransactionID=0005", 5),
            ("ClientID=9", 0),
            ("", 0),
        ]
        last = 0
        for query, echo in cases:
            with self.subTest(query=query):
                status, reply = s.get(s.api(0, "name"), query)
                self.assertEqual(status, 200)
                self.assertEqual(reply["ClientTransactionID"], echo)
                self.assertGreater(reply["ServerTransactionID"], last)
                last = reply["ServerTransactionID"]
        # In a PUT the form field must be cased as the API defines it.
        _, reply = s.put(s.api(0, "connect"), "ClientTransactionID=11&ClientID=2")
        self.assertEqual(reply["ClientTransactionID"], 11)
        _, reply = s.put(s.api(0, "connect"), "clienttransactionid=12&clientid=2")
        self.assertEqual(reply["ClientTransactionID"], 0)
        self.assertEqual(reply["ErrorNumber"], 0)
        _, reply = s.get("/management/apiversions", "clienttransactionid=13")
        self.assertEqual(reply["ClientTransactionID"], 13)

    def test_http_rules(self):
        s = self.s
        cases = [
            ("GET", "/api/v1/FilterWheel/0/position", 400),
            ("GET", "/api/v1/filterwheel/0/Position", 400),
            ("GET", "/api/v2/filterwheel/0/position", 400),
            ("GET", "/api/v1/camera/0/name", 400),
            ("GET", "/api/v1/filterwheel/7/name", 400),
            ("GET", "/api/v1/filterwheel/abc/name", 400),
            ("GET", "/api/v1/filterwheel/-1/name", 400),
            ("GET", "/api/v1/filterwheel/99999999999/name", 400),
            ("GET", "/api/v1/filterwheel/0/bogus", 400),
            ("GET", "/api/v1/filterwheel/0", 400),
            ("GET", "/api/v1/filterwheel/0/name/extra", 400),
            ("GET", "/api/v1/filterwheel/0/connect", 400),
            ("PUT", "/api/v1/filterwheel/0/name", 400),
            ("POST", "/api/v1/filterwheel/0/position", 405),
            ("DELETE", "/api/v1/filterwheel/0/position", 405),
            ("GET", "/management/v1/ConfiguredDevices", 400),
            ("GET", "/management/v2/configureddevices", 400),
        ]
        for method, path, expected in cases:
            with self.subTest(method=method, path=path):
                status, ctype, data = s.request(method, path, body="" if method in ("PUT", "POST") else None)
                self.assertEqual(status, expected, data)
                self.assertTrue(ctype.startswith("text/plain"), ctype)
                self.assertTrue(data.strip(), "a 4xx reply says why")

    def test_malformed_puts(self):
        s = self.s
        s.connect(0)
        cases = [
            # (member, form body, expected HTTP status, expected ErrorNumber on 200)
            ("connected", "Connected=yes", 400, None),
            ("connected", "Connected=1", 400, None),
            ("connected", "Connected=", 400, None),
            ("connected", "connected=true", 400, None),
            ("connected", "", 400, None),
            ("position", "Position=abc", 400, None),
            ("position", "Position=3.5", 400, None),
            ("position", "Position=", 400, None),
            ("position", "Position= 3", 400, None),
            ("position", "Position=+3", 400, None),
            ("position", "Position=0x3", 400, None),
            ("position", "Position=3e0", 400, None),
            ("position", "Position=99999999999999999999999", 400, None),
            ("position", "Position=2147483648", 400, None),
            ("position", "Position=%FF%FE", 400, None),
            ("position", "Position=\udcff", 400, None),
            ("position", "position=3", 400, None),
            ("position", "POSITION=3", 400, None),
            ("position", "", 400, None),
            ("position", "Position=7", 200, INVALID_VALUE),
            ("position", "Position=-1", 200, INVALID_VALUE),
            ("position", "Position=2147483647", 200, INVALID_VALUE),
            ("position", "Position=-2147483648", 200, INVALID_VALUE),
            ("connected", "Connected=TrUe&Unknown=1&ClientID=abc", 200, 0),
            ("connected", "Connected=true&Connected=nonsense", 200, 0),  # the first value counts
        ]
        for member, body, status_expected, error in cases:
            with self.subTest(member=member, body=body):
                status, reply = s.put(s.api(0, member), body)
                self.assertEqual(status, status_expected, reply)
                if status == 200:
                    self.check_shape(reply, False)
                    self.assertEqual(reply["ErrorNumber"], error, reply)
                else:
                    self.assertIsInstance(reply, str)
        # Huge bodies: refused, and the server keeps serving.
        for size in (100 * 1024, 2 * 1024 * 1024):
            with self.subTest(body_bytes=size):
                status, _, _ = s.request("PUT", s.api(0, "position"), body="Position=1&Pad=" + "x" * size)
                self.assertGreaterEqual(status, 400)
                self.assertLess(status, 500)
        status, _, _ = s.request("GET", s.api(0, "name") + "?" + "x" * 20000)
        self.assertGreaterEqual(status, 400)
        self.assertLess(status, 500)
        self.assertEqual(s.value(0, "name"), "ZEL(LRGB)")
        self.assertTrue(s.value(0, "connected"))

    def test_asynchronous_connect_and_disconnect(self):
        s = self.s
        start = time.monotonic()
        s.ok_put(1, "connect")
        self.assertLess(time.monotonic() - start, 0.15, "connect returns before the wheel is open")
        self.assertTrue(s.value(1, "connecting"))
        s.wait_until(lambda: not s.value(1, "connecting"), what="connect to finish")
        self.assertTrue(s.value(1, "connected"))
        s.ok_put(1, "connect")  # already connected: nothing to do
        self.assertFalse(s.value(1, "connecting"))
        s.ok_put(1, "disconnect")
        s.wait_until(lambda: not s.value(1, "connecting"), what="disconnect to finish")
        self.assertFalse(s.value(1, "connected"))

    def test_move_reads_minus_one_then_target(self):
        s = self.s
        s.connect(0)
        start = s.value(0, "position")
        target = 5 if start != 5 else 2
        t0 = time.monotonic()
        s.ok_put(0, "position", {"Position": str(target)})
        self.assertLess(time.monotonic() - t0, 0.15, "PUT Position returns at once")
        readings = s.wait_position(0, target)
        self.assertEqual(readings[0], -1)
        self.assertEqual(set(readings[:-1]), {-1}, readings)
        self.assertEqual(s.value(0, "position"), target)
        state = s.value(0, "devicestate")
        self.assertEqual(state[0], {"Name": "Position", "Value": target})

    def test_move_while_moving_is_refused(self):
        s = self.s
        s.connect(0)
        here = s.value(0, "position")
        far = (here + 5) % 7
        s.ok_put(0, "position", {"Position": str(far)})
        status, reply = s.put(s.api(0, "position"), {"Position": str(here)})
        self.assertEqual(reply["ErrorNumber"], INVALID_OPERATION, reply)
        s.wait_position(0, far)

    def test_fault_is_reported_with_its_hardware_code(self):
        s = self.s
        s.connect(0)
        s.sim(0, "fault", {"HwError": "7"})
        _, reply = s.get(s.api(0, "position"))
        self.assertEqual(reply["ErrorNumber"], LIBRARY_BASE + 6, reply)
        self.assertIn("ZEL_ERR_FAULT", reply["ErrorMessage"])
        self.assertIn("hardware error code 7", reply["ErrorMessage"])
        # Cleared by that poll: the wheel reads normally again.
        self.assertGreaterEqual(s.value(0, "position"), 0)
        s.sim(0, "fault", {"HwError": "9"})
        _, reply = s.put(s.api(0, "position"), {"Position": "1"})
        self.assertEqual(reply["ErrorNumber"], INVALID_OPERATION, reply)
        self.assertIn("hardware error code 9", reply["ErrorMessage"])
        self.assertGreaterEqual(s.value(0, "position"), 0)
        # A fault that the periodic listing reads (and clears) first is still
        # reported, to a position read or to a move.
        for hw, method in (("5", "GET"), ("11", "PUT")):
            with self.subTest(method=method):
                s.sim(0, "fault", {"HwError": hw})
                time.sleep(1.0)  # several listings (every 200 ms)
                if method == "GET":
                    _, reply = s.get(s.api(0, "position"))
                    self.assertEqual(reply["ErrorNumber"], LIBRARY_BASE + 6, reply)
                else:
                    _, reply = s.put(s.api(0, "position"), {"Position": "1"})
                    self.assertEqual(reply["ErrorNumber"], INVALID_OPERATION, reply)
                self.assertIn("hardware error code " + hw, reply["ErrorMessage"])
                self.assertGreaterEqual(s.value(0, "position"), 0)

    def test_move_that_keeps_stopping_off_target(self):
        s = self.s
        s.connect(1)
        target = (s.value(1, "position") + 2) % 5
        # More misses than the library re-issues in one series.
        s.sim(1, "offtarget", {"Moves": "10"})
        s.ok_put(1, "position", {"Position": str(target)})
        readings = []
        deadline = time.monotonic() + BOUND_S
        while time.monotonic() < deadline:
            _, reply = s.get(s.api(1, "position"))
            readings.append(reply["ErrorNumber"] or reply["Value"])
            if reply["ErrorNumber"] == 0 and reply["Value"] >= 0:
                break
            time.sleep(0.05)
        # The failed series is reported with the library's result name; reading
        # on starts the library's next series, which ends on the target once
        # the misses are used up.
        self.assertIn(LIBRARY_BASE + 6, readings)
        self.assertEqual(readings[-1], target, readings)
        self.assertEqual(set(readings[:-1]) - {-1, LIBRARY_BASE + 6}, set(), readings)

    def test_unplug_while_connected_and_replug(self):
        s = self.s
        before = s.devices()[1]
        s.connect(1)
        s.sim(1, "unplug")
        _, reply = s.get(s.api(1, "position"))
        self.assertEqual(reply["ErrorNumber"], NOT_CONNECTED, reply)
        self.assertFalse(s.value(1, "connected"))
        s.wait_until(lambda: 1 not in s.devices(), what="the unplugged wheel to leave the list")
        # Its device number still answers, with NotConnected, not 400.
        status, reply = s.get(s.api(1, "names"))
        self.assertEqual((status, reply["ErrorNumber"]), (200, NOT_CONNECTED))
        _, reply = s.put(s.api(1, "connected"), {"Connected": "true"})
        self.assertEqual(reply["ErrorNumber"], NOT_CONNECTED, reply)
        s.sim(1, "plug")
        s.wait_until(lambda: 1 in s.devices(), what="the wheel to come back")
        self.assertEqual(s.devices()[1], before)
        self.assertFalse(s.value(1, "connected"))
        s.connect(1)
        self.assertEqual(len(s.value(1, "names")), 5)

    def test_unplug_while_moving(self):
        s = self.s
        s.connect(0)
        here = s.value(0, "position")
        s.ok_put(0, "position", {"Position": str((here + 6) % 7)})
        s.sim(0, "unplug")

        def not_connected():
            status, reply = s.get(s.api(0, "position"))
            return status == 200 and reply["ErrorNumber"] == NOT_CONNECTED

        s.wait_until(not_connected, what="NotConnected after the unplug")
        self.assertFalse(s.value(0, "connected"))
        s.sim(0, "plug")
        s.wait_until(lambda: 0 in s.devices(), what="the wheel to come back")
        s.connect(0)
        self.assertGreaterEqual(s.value(0, "position"), 0)

    def test_two_clients_move_two_wheels_at_once(self):
        s = self.s
        s.connect(0)
        s.connect(1)
        targets = {0: (s.value(0, "position") + 4) % 7, 1: (s.value(1, "position") + 3) % 5}
        results = {}

        def client(n):
            t0 = time.monotonic()
            s.ok_put(n, "position", {"Position": str(targets[n])})
            put_time = time.monotonic() - t0
            s.wait_position(n, targets[n])
            results[n] = (put_time, time.monotonic() - t0)

        total = timed_in_threads(client, (0, 1))
        self.assertEqual(set(results), {0, 1})
        for n, (put_time, _) in results.items():
            self.assertLess(put_time, 0.15, n)
        # Side by side: the pair takes about as long as the longer move alone.
        self.assertLess(total, max(r[1] for r in results.values()) + 0.3)
        self.assertEqual(s.value(0, "position"), targets[0])
        self.assertEqual(s.value(1, "position"), targets[1])

    def test_shared_position_reads_never_answer_from_before_a_move(self):
        # Sixteen clients poll one wheel, so their reads share library calls;
        # a read that began before a move was accepted must not answer a
        # request that came after it: that one reads -1 or the target. On
        # one core the wheel's worker mostly answers before the loop has
        # stored the requests that wait for it; on several, after. A wheel
        # unplugged and plugged in again while they poll leaves no request
        # unanswered.
        s = self.s

        def place(cores):
            # Every thread of the server; a thread made later inherits its maker's.
            for task in os.listdir("/proc/%d/task" % s.proc.pid):
                try:
                    os.sched_setaffinity(int(task), cores)
                except ProcessLookupError:
                    pass  # a thread that just ended

        given = os.sched_getaffinity(s.proc.pid)
        for placement, cores in (("the cores it was given", given), ("one core", {min(given)})):
            with self.subTest(server_on=placement):
                place(cores)
                try:
                    self.poll_through_moves_and_an_unplug()
                finally:
                    place(given)

    def poll_through_moves_and_an_unplug(self):
        s = self.s
        s.connect(0)
        # A lone reader first: its read shares with no one.
        lone = KeepAliveClient(s.port)
        for _ in range(20):
            self.assertGreaterEqual(lone.get_json(s.api(0, "position"))["Value"], 0)
        lone.close()
        stop = threading.Event()
        counts = []
        errors = set()

        def poller(_):
            c = KeepAliveClient(s.port)
            n = 0
            while not stop.is_set():
                errors.add(c.get_json(s.api(0, "position"))["ErrorNumber"])
                n += 1
            c.close()
            counts.append(n)

        threads = [threading.Thread(target=poller, args=(i,)) for i in range(16)]
        for t in threads:
            t.start()
        mover = KeepAliveClient(s.port)
        try:
            for target in (3, 1, 6, 2, 0, 4):
                status, reply = s.put(s.api(0, "position"), {"Position": str(target)})
                self.assertEqual(reply["ErrorNumber"], 0, reply)
                first = mover.get_json(s.api(0, "position"))["Value"]
                self.assertIn(first, (-1, target))
                s.wait_position(0, target)
            s.sim(0, "unplug")
            s.wait_until(lambda: 0 not in s.devices(), what="the unplugged wheel to leave the list")
            s.sim(0, "plug")
            s.wait_until(lambda: 0 in s.devices(), what="the wheel to come back")
            s.connect(0)
            self.assertGreaterEqual(s.value(0, "position"), 0)
        finally:
            stop.set()
            for t in threads:
                t.join()
            mover.close()
        self.assertEqual(len(counts), 16, "a poller did not get its answer")
        self.assertTrue(all(n > 0 for n in counts))
        self.assertLessEqual(errors, {0, NOT_CONNECTED})

    def test_position_answers_at_once_while_another_wheel_moves(self):
        s = self.s
        s.connect(0)
        s.connect(1)
        # One keep-alive connection, as a client polling a wheel holds it.
        client = KeepAliveClient(s.port)
        path = s.api(0, "position")
        # The library's own status poll, as seen through the same server path.
        baseline = []
        for _ in range(30):
            t0 = time.monotonic()
            self.assertEqual(client.get_json(path)["ErrorNumber"], 0)
            baseline.append(time.monotonic() - t0)
        latencies = []
        stop = threading.Event()

        def hammer():
            while not stop.is_set():
                t0 = time.monotonic()
                client.get_json(path)
                latencies.append(time.monotonic() - t0)

        worker = threading.Thread(target=hammer)
        worker.start()
        try:
            here = s.value(1, "position")
            s.ok_put(1, "position", {"Position": str((here + 4) % 5)})
            s.wait_position(1, (here + 4) % 5)
            s.ok_put(1, "connected", {"Connected": "false"})  # closing takes the wheel's own time
            s.ok_put(1, "connect")
            s.wait_until(lambda: s.value(1, "connected"), what="reconnect")
        finally:
            stop.set()
            worker.join()
            client.close()
        self.assertGreater(len(latencies), 20)
        # A reply held back for the client's delayed ACK would cost some 40 ms.
        self.assertLess(sorted(baseline)[len(baseline) // 2], 0.02, sorted(baseline))
        # The other wheel's commands take 200 ms each; none of that shows here:
        # all but the odd scheduling hiccup of this client within 10 ms of the
        # idle poll, and not one reply anywhere near a command's time.
        slowest = max(latencies)
        p99 = sorted(latencies)[int(len(latencies) * 0.99)]
        self.assertLess(p99, max(baseline) + 0.01, (p99, sorted(baseline)[-3:]))
        self.assertLess(slowest, max(baseline) + 0.1, (slowest, sorted(baseline)[-3:]))
        print("\nposition GET during another wheel's move: %d replies, median %.2f ms, max %.2f ms "
              "(idle max %.2f ms)" % (len(latencies), sorted(latencies)[len(latencies) // 2] * 1e3,
                                      slowest * 1e3, max(baseline) * 1e3), file=sys.stderr)

    def test_idle_keep_alive_connections_do_not_hold_up_others(self):
        s = self.s
        idle = [KeepAliveClient(s.port) for _ in range(40)]
        try:
            # Each holds its connection open after its reply; a server with a
            # thread for fewer would leave the later ones waiting seconds.
            t0 = time.monotonic()
            for c in idle:
                c.get_json(s.api(0, "name"))
            self.assertEqual(s.value(1, "name"), "ZEL(NB)")
            self.assertLess(time.monotonic() - t0, 2.0)
        finally:
            for c in idle:
                c.close()

    def test_management(self):
        s = self.s
        self.assertEqual(s.get("/management/apiversions")[1]["Value"], [1])
        status, reply = s.get("/management/v1/description")
        self.assertEqual(status, 200)
        self.assertEqual(set(reply["Value"]), {"ServerName", "Manufacturer", "ManufacturerVersion", "Location"})
        self.assertEqual(reply["Value"]["ServerName"], "zel-alpaca")
        devices = s.devices()
        self.assertEqual(sorted(devices), [0, 1])
        for n, d in devices.items():
            self.assertEqual(set(d), {"DeviceName", "DeviceType", "DeviceNumber", "UniqueID"})
            self.assertEqual(d["DeviceType"], "FilterWheel")
            self.assertEqual(d["DeviceName"], s.value(n, "name"))
            self.assertGreaterEqual(len(re.sub("[^0-9A-F]", "", d["UniqueID"])), 12)  # 48 bits or more
        self.assertNotEqual(devices[0]["UniqueID"], devices[1]["UniqueID"])

    def test_discovery_over_loopback(self):
        s = self.s
        reply = discover(s.discovery_port)
        self.assertEqual(json.loads(reply), {"AlpacaPort": s.port})
        reply = discover(s.discovery_port, b"alpacadiscovery1 and more")
        self.assertEqual(json.loads(reply), {"AlpacaPort": s.port})
        for payload in (b"alpacadiscovery2", b"alpacadiscovery", b"ALPACADISCOVERY1", b"", b"\xff" * 64):
            with self.subTest(payload=payload):
                self.assertIsNone(discover(s.discovery_port, payload, timeout=0.3))
        # A second server shares the discovery port.
        other = Server(BINARY, wheels=0, extra=("--discovery-port", str(s.discovery_port)), discovery=False)
        code, output = other.stop()
        self.assertEqual(code, 0, output)
        self.assertIsNotNone(discover(s.discovery_port))

    def test_setup_form_is_validated_like_the_api(self):
        s = self.s
        path = "/setup/v1/filterwheel/1/setup"
        status, ctype, page = s.request("GET", path)
        self.assertEqual(status, 200)
        self.assertTrue(ctype.startswith("text/html"))
        self.assertIn(b'name="name4"', page)
        self.assertNotIn(b"http://", page.replace(b"http://127.0.0.1", b""), "no outside assets")
        bad = [
            {"name0": "Ha", "offset0": "abc"},
            {"name0": "Ha", "offset0": "1.5"},
            {"name0": "x" * 33},
            {"name0": "bad\x01name"},
            {"name0": "3"},
            {"name0": "Ha", "offset0": "100001"},
            {"alias": "much too long"},
            {"alias": " lead"},
            {"alias": "a/b"},
        ]
        for form in bad:
            with self.subTest(form=form):
                status, _, page = s.request("POST", path, body=form)
                self.assertEqual(status, 400, page)
                self.assertIn(b'class="error"', page)
        self.assertEqual(s.get(s.api(1, "name"))[1]["Value"], "ZEL(NB)", "nothing changed")
        # Filters counted from 1, the position beside them said to be one,
        # and the default names: by the numbering every front end shares.
        self.assertIn(b"Filters count from 1, filter 1 is at position 0", page)
        for position, filter_label, _, default in number_cases():
            if int(position) < 5:
                row = ('<th scope="row">%d<span class="pos">position %s</span></th><td><input type="text" '
                       'name="name%s" id="name%s" aria-label="%s name" maxlength="32" value="%s">'
                       % (int(position) + 1, position, position, position, filter_label.capitalize(), default))
                self.assertIn(row.encode(), page)
        status, _, page = s.request("POST", path, body={"name0": "Hα", "offset0": "-12", "name2": "OIII",
                                                        "offset2": "40", "alias": "NB"})
        self.assertEqual(status, 200, page)
        s.connect(1)
        self.assertEqual(s.value(1, "names"), ["Hα", "Filter 2", "OIII", "Filter 4", "Filter 5"])
        self.assertEqual(s.value(1, "focusoffsets"), [-12, 0, 40, 0, 0])
        # A form posted from another site's page is refused.
        status, _, _ = s.request("POST", path, body={"name0": "evil"}, headers={"Origin": "http://example.org"})
        self.assertEqual(status, 403)
        status, _, _ = s.request("POST", path, body={"name0": "Hα", "offset0": "-12", "name2": "OIII",
                                                     "offset2": "40"},
                                 headers={"Origin": "http://127.0.0.1:%d" % s.port})
        self.assertEqual(status, 200)
        self.assertEqual(s.value(1, "names")[0], "Hα")
        status, _, _ = s.request("GET", "/setup/v1/filterwheel/9/setup")
        self.assertEqual(status, 404)
        status, _, page = s.request("GET", "/setup")
        self.assertEqual(status, 200)
        self.assertIn(b"/setup/v1/filterwheel/0/setup", page)


    def test_setup_form_takes_filter_names_by_the_shared_rule(self):
        s = self.s
        path = "/setup/v1/filterwheel/1/setup"
        for raw, verdict, stored in filter_name_cases():
            if not raw:
                continue  # an empty field gives the slot its default name back
            with self.subTest(name=raw):
                body = "name1=" + urllib.parse.quote_from_bytes(raw)
                status, _, page = s.request("POST", path, body=body)
                if verdict == "ok":
                    self.assertEqual(status, 200, page)
                    saved = json.load(open(s.config, encoding="utf-8"))["wheels"]["123456789ABCDEF2"]
                    self.assertEqual(saved["filter_names"][1], stored.decode("utf-8"))
                else:
                    self.assertEqual(status, 400, page)
                    self.assertIn(b"a filter name has 1 to 32 characters", page)
        # The byte 0xE9 a Latin-1 form sends: stored as UTF-8, served as text.
        status, _, page = s.request("POST", path, body="name0=Caf%E9&offset0=1")
        self.assertEqual(status, 200, page)
        s.connect(1)
        self.assertEqual(s.value(1, "names")[0], "Caf\u00e9")


def filter_name_cases():
    """The rows of the filter-name cases every front end shares: raw bytes,
    verdict, the bytes stored."""
    table = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common", "filter_name_cases.tsv")
    rows = []
    for line in open(table, encoding="utf-8").read().splitlines():
        if not line or line.startswith("#"):
            continue
        cells = line.split("\t")
        raw = cells[0].encode().decode("unicode_escape").encode("latin-1")
        stored = (cells[2] if len(cells) > 2 else cells[0]).encode().decode("unicode_escape").encode("latin-1")
        rows.append((raw, cells[1], stored))
    return rows


class RestartTest(unittest.TestCase):
    """Device numbers, UniqueIDs and settings survive restarts and replugging."""

    def test_first_answers_know_the_wheels(self):
        # A client that held its connection through a restart asks again the
        # moment the server is back: no answer may say its wheel is not there.
        s = Server(BINARY, wheels=2, wait=False)
        try:
            self.assertIn("2 filter wheel(s)", s.banner)
            self.assertEqual(sorted(s.devices()), [0, 1])
            status, reply = s.get(s.api(1, "connected"))
            self.assertEqual((status, reply["ErrorNumber"], reply["Value"]), (200, 0, False))
        finally:
            s.stop()

    def test_saved_numbers_and_settings_survive_a_restart(self):
        import tempfile
        with tempfile.TemporaryDirectory(prefix="zel-alpaca-restart-") as tmp:
            config = os.path.join(tmp, "wheels.json")
            # Saved by an earlier run: the LRGB wheel is device 5, the NB wheel 3,
            # and a key of another front end that must be kept.
            with open(config, "w") as f:
                json.dump({"version": 1, "wheels": {
                    "123456789ABCDEF1": {"filter_names": ["L", "R", "G", "B"], "focus_offsets": [0, 5, 7, 9],
                                         "extra": {"alpaca.device_number": "5", "indi.move_mode": "one-way"}},
                    "123456789ABCDEF2": {"filter_names": [], "focus_offsets": [],
                                         "extra": {"alpaca.device_number": "3"}}}}, f)
            seen = []
            for run in range(2):
                s = Server(BINARY, wheels=2, config=config)
                try:
                    devices = s.devices()
                    self.assertEqual(sorted(devices), [3, 5])
                    self.assertEqual(devices[5]["DeviceName"], "ZEL(LRGB)")
                    seen.append({n: d["UniqueID"] for n, d in devices.items()})
                    s.connect(5)
                    self.assertEqual(s.value(5, "names"), ["L", "R", "G", "B", "Filter 5", "Filter 6", "Filter 7"])
                    self.assertEqual(s.value(5, "focusoffsets"), [0, 5, 7, 9, 0, 0, 0])
                    status, _, _ = s.request("GET", s.api(0, "name"))
                    self.assertEqual(status, 400, "no wheel has number 0")
                    if run == 0:
                        status, _, _ = s.request("POST", "/setup/v1/filterwheel/3/setup",
                                                 body={"name1": "Hb", "offset1": "3"})
                        self.assertEqual(status, 200)
                    s.connect(3)
                    self.assertEqual(s.value(3, "names")[1], "Hb")
                finally:
                    code, output = s.stop(signal.SIGINT if run else signal.SIGTERM)
                self.assertEqual(code, 0, output)
            self.assertEqual(seen[0], seen[1])
            with open(config) as f:
                saved = json.load(f)
            self.assertEqual(saved["wheels"]["123456789ABCDEF1"]["extra"]["indi.move_mode"], "one-way")
            self.assertEqual(stat.S_IMODE(os.stat(config).st_mode), 0o600)
            self.assertEqual(sorted(os.listdir(tmp)), ["wheels.json", "wheels.json.lock"], "no temporary files left")

    def test_new_wheels_get_the_lowest_free_numbers_and_keep_them(self):
        s = Server(BINARY, wheels=3)
        try:
            devices = s.devices()
            self.assertEqual(sorted(devices), [0, 1, 2])
            # The third demo wheel has firmware without a serial number: it is
            # served, but its number and ID hold for this run only.
            self.assertIn("session", devices[2]["UniqueID"])
            with open(s.config) as f:
                saved = json.load(f)["wheels"]
            self.assertEqual({k: v["extra"]["alpaca.device_number"] for k, v in saved.items()},
                             {"123456789ABCDEF1": "0", "123456789ABCDEF2": "1"})
            s.sim(0, "unplug")
            s.wait_until(lambda: 0 not in s.devices(), what="unplug")
            s.sim(0, "plug")
            s.wait_until(lambda: 0 in s.devices(), what="replug")
            self.assertEqual(s.devices()[0]["UniqueID"], devices[0]["UniqueID"])
        finally:
            code, output = s.stop()
        self.assertEqual(code, 0, output)

    def test_replugging_a_wheel_without_serial_keeps_wheels_and_threads_flat(self):
        s = Server(BINARY, wheels=3)
        try:
            threads = None
            for round_ in range(20):
                s.sim(2, "unplug")
                s.wait_until(lambda: 2 not in s.devices(), what="unplug")
                s.sim(2, "plug")
                s.wait_until(lambda: 2 in s.devices(), what="replug")
                # Its number is freed when it leaves and taken again when it comes back.
                self.assertEqual(sorted(s.devices()), [0, 1, 2], round_)
                now = len(os.listdir("/proc/%d/task" % s.proc.pid))
                threads = now if threads is None else threads
                self.assertEqual(now, threads, "threads after replug %d" % round_)
        finally:
            code, output = s.stop()
        self.assertEqual(code, 0, output)

    def test_unreadable_settings_file_is_reported_and_left_alone(self):
        import tempfile
        with tempfile.TemporaryDirectory(prefix="zel-alpaca-broken-") as tmp:
            config = os.path.join(tmp, "wheels.json")
            with open(config, "w") as f:
                f.write("{ not json")
            s = Server(BINARY, wheels=1, config=config)
            try:
                self.assertEqual(sorted(s.devices()), [0])
                s.connect(0)
                _, reply = s.get(s.api(0, "names"))
                self.assertEqual(reply["ErrorNumber"], 0x510, reply)
                self.assertIn("not valid JSON", reply["ErrorMessage"])
            finally:
                code, output = s.stop()
            self.assertEqual(code, 0, output)
            with open(config) as f:
                self.assertEqual(f.read(), "{ not json")



# The HTTP layer's bounds (as the server names them).
MAX_HEAD_BYTES = 16 * 1024
MAX_FIELDS = 100
MAX_BODY = 64 * 1024
HEAD_DEADLINE = 10
IDLE_KEEP_ALIVE = 30
MAX_CONNECTIONS = 256
MAX_PER_PEER = 64
MAX_FIELD_BYTES = 8 * 1024
NAME = "/api/v1/filterwheel/0/name"


def get_bytes(path, fields=(), close=True):
    head = "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % path
    head += "".join("%s: %s\r\n" % kv for kv in fields)
    return (head + ("Connection: close\r\n" if close else "") + "\r\n").encode()


def head_of(size, path=NAME):
    """A GET head (closing) of exactly size bytes through its blank line,
    padded with fields that each stay under the field limit."""
    base = len(get_bytes(path))
    pad, n = [], 0
    while base + sum(len("X-P%d: \r\n" % i) + len(v) for i, (_, v) in enumerate(pad)) < size:
        room = size - base - sum(len("X-P%d: \r\n" % i) + len(v) for i, (_, v) in enumerate(pad))
        overhead = len("X-P%d: \r\n" % n)
        pad.append(("X-P%d" % n, "p" * max(0, min(4000, room - overhead))))
        n += 1
    data = get_bytes(path, pad)
    assert len(data) == size, (len(data), size)
    return data


def chunked_put(path, body, trailer=(), extra=""):
    """A closing PUT with a chunked body and trailer fields."""
    head = ("PUT %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Transfer-Encoding: chunked\r\n%sConnection: close\r\n\r\n" % (path, extra)).encode()
    chunk = b"%x\r\n%s\r\n" % (len(body), body) if body else b""
    return head + chunk + b"0\r\n" + b"".join(b"%s: %s\r\n" % kv for kv in trailer) + b"\r\n"


def raw_head(path, lines, method="GET", version="HTTP/1.1", body=b""):
    """A closing request with exactly the header lines given (Host too)."""
    path = path if isinstance(path, bytes) else path.encode()
    return b"%s %s %s\r\n" % (method.encode(), path, version.encode()) + b"".join(l + b"\r\n" for l in lines) + \
        b"Connection: close\r\n\r\n" + body


def connect_from(source, port, timeout=10):
    """A TCP connection to the server from a loopback address of this host
    (127.0.0.0/8 is all loopback), so that a test can be several clients."""
    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.settimeout(timeout)
    c.bind((source, 0))
    c.connect(("127.0.0.1", port))
    return c


def read_reply(c):
    """One whole reply with a Content-Length from a raw socket; its bytes."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
    while len(body) < length:
        body += c.recv(65536)
    return head + b"\r\n\r\n" + body


def put_bytes(path, body, extra=""):
    return ("PUT %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: %d\r\n%sConnection: close\r\n\r\n" % (path, len(body), extra)).encode() + body


class HttpLayerTest(unittest.TestCase):
    """What one client can make the server hold, and what it answers to."""

    @classmethod
    def setUpClass(cls):
        cls.s = Server(BINARY, wheels=1, discovery=False, extra=("--allow-host", "wheels.lan"))

    @classmethod
    def tearDownClass(cls):
        code, output = cls.s.stop()
        assert code == 0, output

    def probe(self, limit=1.0):
        """A well-behaved client's request on a new connection: its seconds."""
        t0 = time.monotonic()
        status, _ = request_at("127.0.0.1", self.s.port, "GET", NAME, timeout=limit + 1)
        self.assertEqual(status, 200)
        took = time.monotonic() - t0
        self.assertLess(took, limit)
        return took

    def test_oversized_and_malformed_requests_are_refused_and_closed(self):
        s = self.s
        pad = "Position=1&Pad="
        cases = [
            # (case, bytes sent, status expected)
            ("fields up to the limit", get_bytes(NAME, [("X-F%d" % i, "v") for i in range(MAX_FIELDS - 2)]), 200),
            ("one field too many", get_bytes(NAME, [("X-F%d" % i, "v") for i in range(MAX_FIELDS - 1)]), 431),
            ("head of exactly 16 KiB", head_of(MAX_HEAD_BYTES), 200),
            ("head one byte over 16 KiB", head_of(MAX_HEAD_BYTES + 1), 431),
            ("head over 16 KiB", get_bytes(NAME, [("X-Big", "x" * MAX_HEAD_BYTES)]), 431),
            ("one field at 8 KiB", get_bytes(NAME, [("X-Big", "x" * (MAX_FIELD_BYTES - len("X-Big")))]), 200),
            ("one field one byte over 8 KiB",
             get_bytes(NAME, [("X-Big", "x" * (MAX_FIELD_BYTES + 1 - len("X-Big")))]), 431),
            ("Transfer-Encoding chunked", chunked_put("/api/v1/filterwheel/0/connected", b"Connected=false"), 200),
            ("Transfer-Encoding xchunked",
             put_bytes("/api/v1/filterwheel/0/connected", get_bytes(NAME), "Transfer-Encoding: xchunked\r\n"), 400),
            ("Transfer-Encoding identity",
             put_bytes("/api/v1/filterwheel/0/connected", get_bytes(NAME), "Transfer-Encoding: identity\r\n"), 400),
            ("Transfer-Encoding gzip",
             put_bytes("/api/v1/filterwheel/0/connected", get_bytes(NAME), "Transfer-Encoding: gzip\r\n"), 400),
            ("Transfer-Encoding gzip, chunked", chunked_put("/api/v1/filterwheel/0/connected", b"Connected=false")
             .replace(b"Transfer-Encoding: chunked", b"Transfer-Encoding: gzip, chunked"), 400),
            ("two Host fields", raw_head(NAME, [b"Host: 127.0.0.1", b"Host: evil.example"]), 400),
            ("two Host fields, evil first", raw_head(NAME, [b"Host: evil.example", b"Host: 127.0.0.1"]), 400),
            ("Host with port 99999", raw_head(NAME, [b"Host: localhost:99999"]), 400),
            ("Host with port 65536", raw_head(NAME, [b"Host: 127.0.0.1:65536"]), 400),
            ("Host with port 65535", raw_head(NAME, [b"Host: 127.0.0.1:65535"]), 200),
            ("Host with an empty port", raw_head(NAME, [b"Host: 127.0.0.1:"]), 400),
            ("Host with a letter in its port", raw_head(NAME, [b"Host: 1.2.3.4:80x"]), 400),
            ("Host of an unclosed IPv6 literal", raw_head(NAME, [b"Host: [::1"]), 400),
            ("HTTP/1.1 without Host", raw_head(NAME, []), 400),
            ("raw non-UTF-8 bytes in a query value", raw_head(NAME.encode() + b"?ClientID=\xe9t\xe9",
                                                              [b"Host: 127.0.0.1"]), 400),
            ("raw UTF-8 in a query value", raw_head(NAME.encode() + "?ClientID=\u00e9t\u00e9".encode(),
                                                    [b"Host: 127.0.0.1"]), 200),
            ("trailer of 100 fields", chunked_put("/api/v1/filterwheel/0/connected", b"Connected=false",
                                                  [(b"X-T%d" % i, b"v") for i in range(MAX_FIELDS)]), 200),
            ("trailer of 101 fields", chunked_put("/api/v1/filterwheel/0/connected", b"Connected=false",
                                                  [(b"X-T%d" % i, b"v") for i in range(MAX_FIELDS + 1)]), 431),
            ("trailer of 2000 fields", chunked_put("/api/v1/filterwheel/0/connected", b"Connected=false",
                                                   [(b"X-T%d" % i, b"v") for i in range(2000)]), 431),
            ("trailer field over 8 KiB", chunked_put("/api/v1/filterwheel/0/connected", b"Connected=false",
                                                     [(b"X-T", b"v" * MAX_FIELD_BYTES)]), 431),
            ("trailer over 16 KiB", chunked_put("/api/v1/filterwheel/0/connected", b"Connected=false",
                                                [(b"X-T%d" % i, b"v" * 4000) for i in range(8)]), 431),
            ("request line over 16 KiB", get_bytes(NAME + "?" + "x" * 20000), 431),
            ("body at the limit", put_bytes("/api/v1/filterwheel/0/position",
                                            (pad + "x" * (MAX_BODY - len(pad))).encode()), 200),
            ("body past the limit", put_bytes("/api/v1/filterwheel/0/position",
                                              (pad + "x" * (MAX_BODY + 1 - len(pad))).encode()), 413),
            ("2 MiB body announced", b"PUT /api/v1/filterwheel/0/position HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     b"Content-Length: 2097152\r\n\r\nPosition=1", 413),
            ("not HTTP", b"HELLO THERE\r\n\r\n", 400),
            ("header line without a colon", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nno colon\r\n\r\n", 400),
            ("PUT without Content-Length", b"PUT /api/v1/filterwheel/0/connected HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           b"Connection: close\r\n\r\n", 400),
        ]
        for case, data, expected in cases:
            with self.subTest(case=case):
                reply, closed = raw_exchange(s.port, data, timeout=5)
                self.assertEqual(statuses(reply)[:1], [expected], reply[:300])
                # Answered and closed at once: nothing waits for more input.
                self.assertIsNotNone(closed)
                self.assertLess(closed, 1.0)
        self.probe()

    def test_huge_header_floods_leave_memory_flat(self):
        s = self.s
        before = rss_kib(s.proc.pid)
        line = b"X-Flood: " + b"y" * 4000 + b"\r\n"

        def flood(_):
            try:
                with socket.create_connection(("127.0.0.1", s.port), timeout=5) as c:
                    c.sendall(b"GET " + NAME.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                    for _ in range(20000):
                        c.sendall(line)
            except OSError:
                pass  # refused with 431 and closed, as it should be

        timed_in_threads(flood, range(8))
        grown = rss_kib(s.proc.pid) - before
        self.assertLess(grown, 8 * 1024, "RSS grew by %d KiB" % grown)
        self.probe()

    def test_pipelined_requests_are_answered_in_order(self):
        s = self.s
        members = ["name", "position", "interfaceversion", "connected", "devicestate", "description"]
        data = b"".join(get_bytes("/api/v1/filterwheel/0/%s?ClientTransactionID=%d" % (m, i + 1),
                                  close=i == len(members) - 1) for i, m in enumerate(members))
        reply, closed = raw_exchange(s.port, data)
        self.assertEqual(statuses(reply), [200] * len(members))
        ids = [int(x) for x in re.findall(rb'"ClientTransactionID":(\d+)', reply)]
        self.assertEqual(ids, list(range(1, len(members) + 1)))
        self.assertLess(closed, 1.0)

    def test_keep_alive_as_the_client_asks(self):
        s = self.s
        cases = [
            # (request version and Connection header, reply's Connection header, stays open)
            ("HTTP/1.1", "", None, True),
            ("HTTP/1.1", "Connection: close\r\n", "close", False),
            ("HTTP/1.0", "", None, False),
            ("HTTP/1.0", "Connection: keep-alive\r\n", "keep-alive", True),
        ]
        for version, header, answered, stays in cases:
            with self.subTest(version=version, header=header):
                data = ("GET %s %s\r\nHost: 127.0.0.1\r\n%s\r\n" % (NAME, version, header)).encode()
                reply, closed = raw_exchange(s.port, data, timeout=1.0)
                self.assertEqual(statuses(reply), [200])
                found = re.search(rb"\r\nConnection: ([^\r]*)\r\n", reply, re.I)
                self.assertEqual(found.group(1).decode().lower() if found else None, answered)
                self.assertEqual(closed is None, stays)

    def test_slow_and_idle_clients_are_cut_off_and_do_not_stop_others(self):
        s = self.s
        slow = []
        # Several clients, each within its share of the table.
        for i in range(200):
            c = connect_from("127.0.0.%d" % (40 + i % 4), s.port, timeout=1)
            c.sendall(b"GET " + NAME.encode() + b" HTTP/1.1\r\n")
            slow.append(c)
        silent = [connect_from("127.0.0.45", s.port, timeout=None) for _ in range(40)]
        keep = KeepAliveClient(s.port)
        keep.get_json(NAME)
        t0 = time.monotonic()
        closed_at = {}
        probes = []
        try:
            while time.monotonic() - t0 < HEAD_DEADLINE + 2:
                for i, c in enumerate(slow):
                    if i in closed_at:
                        continue
                    try:
                        c.sendall(b"X-Slow: 1\r\n")  # one header line every few seconds
                    except OSError:
                        closed_at[i] = time.monotonic() - t0
                probes.append(self.probe())
                time.sleep(0.5)
            # Closed by the head deadline, whatever they kept sending.
            for i, c in enumerate(slow):
                if i not in closed_at:
                    c.settimeout(1)
                    try:
                        self.assertEqual(c.recv(100), b"")
                    except ConnectionResetError:
                        pass
            for c in silent:
                c.settimeout(1)
                self.assertEqual(c.recv(100), b"", "a silent connection is closed after the head deadline")
            self.assertTrue(all(t >= HEAD_DEADLINE - 1 for t in closed_at.values()), sorted(closed_at.values())[:3])
            # The idle keep-alive client stays until its own limit.
            self.assertEqual(keep.get_json(NAME)["Value"], "ZEL(LRGB)")
            idle_from = time.monotonic()
            keep.conn.sock.settimeout(IDLE_KEEP_ALIVE + 5)
            self.assertEqual(keep.conn.sock.recv(100), b"")
            idle = time.monotonic() - idle_from
            self.assertGreater(idle, IDLE_KEEP_ALIVE - 1)
            self.assertLess(idle, IDLE_KEEP_ALIVE + 2)
        finally:
            for c in slow + silent:
                c.close()
            keep.close()
        print("\nprobe during 200 slow and 40 silent connections: %d requests, max %.1f ms"
              % (len(probes), max(probes) * 1e3), file=sys.stderr)

    def test_a_full_table_makes_room_by_the_longest_idle_connection(self):
        s = self.s
        # (case, connections held as (source address, count), busy: mid-head
        # rather than idle between requests, the newcomer's address, its
        # status, whether the first held connection is closed for it)
        many = [("127.0.0.%d" % (10 + i), MAX_CONNECTIONS // 8) for i in range(8)]
        cases = [
            ("table full of idle keep-alive holders", many, False, "127.0.0.1", 200, True),
            ("table full of requests under way", many, True, "127.0.0.1", 503, False),
            ("one client's share idle, same client again", [("127.0.0.30", MAX_PER_PEER)], False,
             "127.0.0.30", 200, True),
            ("one client's share busy, same client again", [("127.0.0.31", MAX_PER_PEER)], True,
             "127.0.0.31", 503, False),
            ("one client's share busy, another client", [("127.0.0.32", MAX_PER_PEER)], True,
             "127.0.0.1", 200, False),
        ]
        for case, holders, busy, newcomer, expected, evicted in cases:
            with self.subTest(case=case):
                held = []
                try:
                    for source, count in holders:
                        for _ in range(count):
                            c = connect_from(source, s.port)
                            if busy:
                                c.sendall(b"GET " + NAME.encode() + b" HTTP/1.1\r\n")  # the head never ends
                            else:
                                c.sendall(get_bytes(NAME, close=False))
                                self.assertEqual(statuses(read_reply(c)), [200])
                            held.append(c)
                    c = connect_from(newcomer, s.port)
                    c.sendall(get_bytes(NAME))
                    reply = b""
                    while True:
                        chunk = c.recv(65536)
                        if not chunk:
                            break
                        reply += chunk
                    c.close()
                    self.assertEqual(statuses(reply), [expected], reply[:200])
                    # The one that waited longest made room; the others stay.
                    held[0].settimeout(BOUND_S if evicted else 0.2)
                    try:
                        first = held[0].recv(100)
                    except socket.timeout:
                        first = None
                    self.assertEqual(first == b"", evicted)
                    if not busy:
                        held[-1].sendall(get_bytes(NAME, close=False))
                        self.assertEqual(statuses(read_reply(held[-1])), [200])
                finally:
                    for c in held:
                        c.close()
                s.wait_until(lambda: request_at("127.0.0.1", s.port, "GET", NAME)[0] == 200, limit=BOUND_S,
                             what="room again")

    def test_threads_stay_at_wheels_plus_four(self):
        s = self.s
        clients = [KeepAliveClient(s.port) for _ in range(50)]
        try:
            for c in clients:
                c.get_json(NAME)
            self.assertLessEqual(thread_count(s.proc.pid), 1 + 4)
        finally:
            for c in clients:
                c.close()

    def test_host_names_checked_for_changes_and_setup(self):
        s = self.s
        port = s.port
        connected = "/api/v1/filterwheel/0/connected"
        setup = "/setup/v1/filterwheel/0/setup"
        own = "http://127.0.0.1:%d" % port
        cases = [
            # (method, path, Host, Origin, status expected)
            ("PUT", connected, "evil.example", None, 403),
            ("PUT", connected, "evil.example:%d" % port, None, 403),
            ("PUT", connected, "127.0.0.1.evil.example", None, 403),
            ("PUT", connected, "1.2.3.4:80x", None, 400),  # malformed: not a name at all
            ("PUT", connected, "[::1", None, 400),
            ("PUT", connected, "localhost:99999", None, 400),
            ("PUT", connected, "127.0.0.1:%d" % port, None, 200),
            ("PUT", connected, "192.168.1.20", None, 200),
            ("PUT", connected, "[::1]:%d" % port, None, 200),
            ("PUT", connected, "localhost:%d" % port, None, 200),
            ("PUT", connected, "LocalHost.", None, 200),
            ("PUT", connected, "wheels.lan:%d" % port, None, 200),
            ("PUT", connected, "WHEELS.LAN", None, 200),
            ("PUT", connected, socket.gethostname(), None, 200),
            # A rebinding page must not read names and serials either.
            ("GET", NAME, "evil.example", None, 403),
            ("GET", NAME, "evil.example:%d" % port, None, 403),
            ("GET", NAME, "127.0.0.1:%d" % port, "http://evil.example", 403),
            ("GET", NAME, "127.0.0.1:%d" % port, own, 200),
            ("GET", NAME, "127.0.0.1:%d" % port, None, 200),
            ("GET", "/management/v1/configureddevices", "evil.example", None, 403),
            ("GET", "/management/v1/configureddevices", "127.0.0.1", "http://evil.example", 403),
            ("GET", "/management/v1/configureddevices", "localhost:%d" % port, None, 200),
            ("GET", "/management/apiversions", "evil.example", None, 403),
            ("PUT", connected, "127.0.0.1:%d" % port, "http://evil.example", 403),
            ("PUT", connected, "127.0.0.1:%d" % port, own, 200),
            # A wheel no simulator has: 400 once past the checks, so nothing is unplugged either way.
            ("PUT", "/simulator/v1/wheel/60/unplug", "evil.example", None, 403),
            ("PUT", "/simulator/v1/wheel/60/unplug", "127.0.0.1", "http://evil.example", 403),
            ("PUT", "/simulator/v1/wheel/60/unplug", "127.0.0.1", None, 400),
            ("GET", "/setup", "evil.example", None, 403),
            ("GET", setup, "evil.example", None, 403),
            ("GET", setup, "localhost", None, 200),
            ("POST", setup, "evil.example", None, 403),
            ("POST", setup, "127.0.0.1:%d" % port, "http://evil.example", 403),
            ("POST", setup, "127.0.0.1:%d" % port, own, 200),
        ]
        for method, path, host, origin, expected in cases:
            with self.subTest(method=method, path=path, host=host, origin=origin):
                headers = {"Host": host}
                if origin:
                    headers["Origin"] = origin
                body = b"Connected=false" if path == connected else b""
                status, data = request_at("127.0.0.1", port, method, path, body=body, headers=headers)
                self.assertEqual(status, expected, data[:200])
        # No Host at all (HTTP/1.0): no change.
        reply, _ = raw_exchange(port, b"PUT %s HTTP/1.0\r\nContent-Length: 15\r\n\r\nConnected=false" %
                                connected.encode())
        self.assertEqual(statuses(reply), [403])


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class StartTest(unittest.TestCase):
    """Clients that poll from the moment the server is started: every answer
    is already true, although the wheels take a while to be read."""

    def poll_from_exec(self, wheels):
        import tempfile
        port = free_port()
        tmp = tempfile.TemporaryDirectory(prefix="zel-alpaca-start-")
        proc = subprocess.Popen([BINARY, "--simulate", str(wheels), "--port", str(port), "--bind", "127.0.0.1",
                                 "--no-discovery", "--config", os.path.join(tmp.name, "wheels.json")],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        answers = {}

        def client(kind):
            # Connects as soon as the server listens (refused before: not up yet).
            deadline = time.monotonic() + 30
            while True:
                try:
                    c = KeepAliveClient(port)
                    c.conn.connect()
                    break
                except OSError:
                    self.assertLess(time.monotonic(), deadline, "the server never listened")
                    time.sleep(0.001)
            try:
                if kind == "devices":
                    answers[kind] = sorted(d["DeviceNumber"] for d in
                                           c.get_json("/management/v1/configureddevices")["Value"])
                elif kind == "connect":
                    c.conn.request("PUT", "/api/v1/filterwheel/%d/connected" % (wheels - 1), body="Connected=true",
                                   headers={"Content-Type": "application/x-www-form-urlencoded"})
                    res = c.conn.getresponse()
                    answers[kind] = (res.status, json.loads(res.read())["ErrorNumber"])
                elif kind == "name":
                    answers[kind] = c.get_json("/api/v1/filterwheel/0/name")["Value"]
                else:
                    for number, key in ((0, "setup"), (wheels, "no setup")):
                        c.conn.request("GET", "/setup/v1/filterwheel/%d/setup" % number)
                        res = c.conn.getresponse()
                        res.read()
                        answers[key] = res.status
            finally:
                c.close()

        try:
            timed_in_threads(client, ("devices", "connect", "name", "pages"))
        finally:
            proc.terminate()
            out, err = proc.communicate(timeout=20)
            tmp.cleanup()
        return answers, out

    def test_every_first_answer_is_true(self):
        for wheels in (1, 2, 8):
            with self.subTest(wheels=wheels):
                answers, out = self.poll_from_exec(wheels)
                self.assertEqual(answers, {"devices": list(range(wheels)), "connect": (200, 0), "name": "ZEL(LRGB)",
                                           "setup": 200, "no setup": 404})
                lines = out.splitlines()
                self.assertRegex(lines[0], r"^zel-alpaca: %d filter wheel\(s\) on http://" % wheels)
                arrived = [line for line in lines if " arrived: " in line]
                self.assertEqual(len(arrived), wheels, out)
                self.assertIn("zel-alpaca: filter wheel 0 arrived: ZEL(LRGB) (", arrived[0])

    def test_arrivals_and_departures_are_logged_one_line_each(self):
        s = Server(BINARY, wheels=2, discovery=False)
        try:
            s.sim(1, "unplug")
            s.wait_until(lambda: 1 not in s.devices(), what="unplug")
            s.sim(1, "plug")
            s.wait_until(lambda: 1 in s.devices(), what="replug")
        finally:
            code, output = s.stop()
        self.assertEqual(code, 0, output)
        # (The lines of the wheels found at start may have been read with the start line.)
        events = [line for line in output.splitlines() if " arrived: " in line or " left: " in line][-2:]
        self.assertEqual([e.split(":")[1].strip() for e in events],
                         ["filter wheel 1 left", "filter wheel 1 arrived"], output)
        self.assertIn("ZEL(NB)", events[0])
        self.assertIn("serial 123456789ABCDEF2", events[1])


class MoveModeTest(unittest.TestCase):
    """One way or either way, per wheel serial in the settings every front end shares."""

    def test_moves_follow_the_saved_mode(self):
        s = Server(BINARY, wheels=1, discovery=False)
        serial = "123456789ABCDEF1"
        setup = "/setup/v1/filterwheel/0/setup"

        def by_setup_page(mode):
            status, _, _ = s.request("POST", setup, body={"movemode": mode})
            self.assertEqual(status, 200)

        def by_another_front_end(mode):
            with open(s.config) as f:
                saved = json.load(f)
            saved["wheels"][serial]["extra"]["indi.move_mode"] = mode
            with open(s.config, "w") as f:
                json.dump(saved, f)

        def move_time(target):
            t0 = time.monotonic()
            s.ok_put(0, "position", {"Position": str(target)})
            s.wait_position(0, target)
            return time.monotonic() - t0

        try:
            s.connect(0)
            # 0 to 5 of 7 slots: five slots forward, or two back.
            cases = [
                ("nothing saved", None, None, 5),
                ("setup page: either way", by_setup_page, "bidirectional", 2),
                ("setup page: one way", by_setup_page, "one_way", 5),
                ("another front end: either way", by_another_front_end, "bidirectional", 2),
            ]
            times = {}
            for case, how, mode, slots in cases:
                with self.subTest(case=case):
                    if how:
                        how(mode)
                    with open(s.config) as f:
                        extra = json.load(f)["wheels"][serial]["extra"]
                    self.assertEqual(extra.get("indi.move_mode"), mode)
                    s.wait_position(0, 0) if s.value(0, "position") == 0 else move_time(0)
                    times[case] = (move_time(5), slots)
            # The simulated wheel takes the same time per slot turned.
            per_slot = [t / n for t, n in times.values()]
            self.assertLess(max(per_slot), 1.5 * min(per_slot), times)
            status, _, data = s.request("POST", setup, body={"movemode": "sideways"})
            self.assertEqual(status, 400)
            self.assertIn(b"Move mode", data)
        finally:
            code, output = s.stop()
        self.assertEqual(code, 0, output)


class BindingTest(unittest.TestCase):
    def test_second_instance_on_a_port_in_use_exits(self):
        cases = [("127.0.0.1", "127.0.0.1"), ("::", "127.0.0.1"), ("::", "::")]
        if ipv6_loopback():
            cases += [("::", "::1"), ("::1", "::1")]
        for first, second in cases:
            with self.subTest(first=first, second=second):
                s = Server(BINARY, wheels=1, host=first, discovery=False)
                try:
                    done = subprocess.run([BINARY, "--simulate", "1", "--no-discovery", "--bind", second,
                                           "--port", str(s.port), "--config", s.config],
                                          capture_output=True, text=True, timeout=20)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn("port %d is in use" % s.port, done.stderr)
                finally:
                    code, output = s.stop()
                self.assertEqual(code, 0, output)

    def test_discovery_answers_on_the_families_http_listens_on(self):
        v6 = ipv6_loopback()
        cases = [("127.0.0.1", {"127.0.0.1"})]
        if v6:
            cases += [("::", {"127.0.0.1", "::1"}), ("::1", {"::1"})]
        for bind, reachable in cases:
            with self.subTest(bind=bind):
                s = Server(BINARY, wheels=1, host=bind)
                try:
                    for host in ["127.0.0.1"] + (["::1"] if v6 else []):
                        answer = discover(s.discovery_port, host=host, timeout=0.5)
                        if host in reachable:
                            self.assertEqual(json.loads(answer), {"AlpacaPort": s.port})
                            self.assertEqual(request_at(host, s.port, "GET", "/management/apiversions")[0], 200)
                        else:
                            self.assertIsNone(answer)
                            with self.assertRaises(OSError):
                                request_at(host, s.port, "GET", "/management/apiversions", timeout=2)
                finally:
                    code, output = s.stop()
                self.assertEqual(code, 0, output)


def ipv6_loopback():
    import socket
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


class RunningTest(unittest.TestCase):
    @unittest.skipUnless(ipv6_loopback(), "no IPv6 loopback here")
    def test_ipv6_loopback_http_and_discovery(self):
        s = Server(BINARY, wheels=1, host="::1")
        try:
            self.assertEqual(s.value(0, "name"), "ZEL(LRGB)")
            self.assertEqual(json.loads(discover(s.discovery_port, host="::1")), {"AlpacaPort": s.port})
        finally:
            code, output = s.stop()
        self.assertEqual(code, 0, output)

    def test_verbose_logs_one_line_per_request(self):
        s = Server(BINARY, wheels=1, extra=("--verbose",))
        try:
            s.get(s.api(0, "name"), "ClientTransactionID=3")
            s.put(s.api(0, "connected"), {"Connected": "maybe"})
        finally:
            code, output = s.stop()
        self.assertEqual(code, 0, output)
        # Less the harness's own waits for the wheels at start.
        lines = [line for line in output.splitlines() if " -> " in line and "configureddevices" not in line]
        self.assertEqual(len(lines), 2, output)
        self.assertIn("GET /api/v1/filterwheel/0/name?ClientTransactionID=3 -> 200", lines[0])
        self.assertIn("PUT /api/v1/filterwheel/0/connected -> 400", lines[1])

    def test_a_fault_script_stages_its_faults(self):
        import subprocess
        with tempfile.TemporaryDirectory(prefix="zel-alpaca-script-") as folder:
            script = os.path.join(folder, "faults.txt")
            with open(script, "w") as f:
                f.write("# wheel 0 stays busy\nwheel 0 busy 600s\n")
            s = Server(BINARY, wheels=1, extra=["--simulate-script", script, "--simulate-speed", "0"])
            try:
                s.connect(0)
                self.assertEqual(s.value(0, "position"), -1)  # moving, as far as the wheel tells
                _, reply = s.put(s.api(0, "position"), {"Position": "2"})
                self.assertNotEqual(reply["ErrorNumber"], 0, reply)
            finally:
                s.stop()
            with open(script, "w") as f:
                f.write("wheel 0 busy 600s\nwheel 0 explode\n")
            done = subprocess.run([BINARY, "--simulate", "1", "--port", "0", "--no-discovery", "--simulate-script", script],
                                  capture_output=True, text=True, timeout=20)
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertIn("faults.txt: line 2: no wheel step 'explode'", done.stderr)
        done = subprocess.run([BINARY, "--simulate-speed", "0", "--port", "0"], capture_output=True, text=True, timeout=20)
        self.assertEqual(done.returncode, 2)
        self.assertIn("need --simulate", done.stderr)

    def test_bad_command_lines(self):
        import subprocess
        for args in (["--port", "70000"], ["--port", "abc"], ["--simulate"], ["--frobnicate"],
                     ["--rescan-ms", "5"], ["--bind", "not-an-address", "--simulate", "0", "--port", "0"]):
            with self.subTest(args=args):
                done = subprocess.run([BINARY] + args, capture_output=True, text=True, timeout=20)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn("zel-alpaca:", done.stderr)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
