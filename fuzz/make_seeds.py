#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/.

The two export fuzzers read their input through FuzzedDataProvider, which
takes numbers from the end of the input and byte runs from the front. The
Seed class below writes values in the order the fuzzer takes them, so each
seed spells out one scripted session (a wheel found, opened, moved, ...)
together with the replies its simulated device gives, in the order the
library asks for them. Run from the repository root after changing the order
in which a fuzzer consumes its input:  python3 fuzz/make_seeds.py
"""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


class Seed:
    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order taken: first byte taken first

    def num(self, lo, hi, value, width=4):
        """ConsumeIntegralInRange<T>(lo, hi) giving value; width = sizeof(T)."""
        assert lo <= value <= hi, (lo, value, hi)
        span, offset, n = hi - lo, 0, 0
        while offset < 8 * width and (span >> offset) > 0:
            n += 1
            offset += 8
        r = value - lo
        self.back += r.to_bytes(n, "big") if n else b""
        return self

    def u8(self, v):
        return self.num(0, 255, v, 1)

    def flag(self, b):
        return self.u8(1 if b else 0)

    def raw(self, data):
        """ConsumeBytes: taken from the front."""
        self.front += bytes(data)
        return self

    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))


def write(fuzzer, name, data):
    d = os.path.join(ROOT, fuzzer)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- fuzz_device_replies ---------------------------------------------------
OP = dict(getnum=0, getid=1, open=2, close=3, prop=4, getpos=5, setpos=6, setdir=7, getdir=8,
          sendcmd=9, repeat=10, calibrate=11, clearerr=12, hwerr=13, fw=14, serial=15, setid=16,
          unplug=17, plug=18, failwrite=19, failread=20, failopen=21, advance=22, order=23)


LENGTH_EDGES = [0, 1, 16, 128, 129]


class Dev(Seed):
    def length(self, n):
        """ReportLength: an edge by its index, any other length as it is."""
        if n in LENGTH_EDGES:
            return self.flag(True).num(0, 4, LENGTH_EDGES.index(n), 8)
        return self.flag(False).num(0, 200, n, 2)

    def plug(self, path=0, kind=0, inlen=16, outlen=16, flags=0):
        return self.num(0, 5, path).num(0, 3, kind).length(inlen).length(outlen).u8(flags)

    def op(self, name, wid=0):
        return self.num(0, 23, OP[name]).num(-1, 6, wid)

    # Replies, in the order the library reads them.
    def fail(self):
        return self.num(0, 7, 0)

    def status(self, state=1, pos=1, slots=7, hw=0, posb=1, slotsb=0, settled=True):
        picks = {0: 0, 1: 1, 2: 2, 6: 3}
        self.num(0, 7, 2).u8(picks[state]).u8(hw).num(0, 13, pos, 1).num(0, 7, posb, 1).flag(settled)
        if not settled:
            self.u8(pos + 1)
        self.num(0, 14, slots, 1)
        if not settled:
            self.u8(posb + 1)
        return self.num(0, 8, slotsb, 1)

    def firmware(self, major=3, minor=1, build=0):
        majors = {0: 0, 2: 1, 3: 2, 15: 3, 16: 4, 255: 5}
        return self.num(0, 7, 5).u8(majors[major]).u8(minor).u8(build)

    def alias(self, text):
        self.num(0, 7, 6).num(0, 8, len(text), 8)
        for c in text:
            self.num(0x20, 0x7E, ord(c), 1)
        return self

    def bytes_reply(self, data, length=16):
        self.num(0, 7, 1).num(0, length, len(data), 8)
        return self.raw(data)


def device_seeds():
    out = {}
    # A whole session on one wheel of firmware 3.1.0 with 7 slots.
    s = Dev().num(1, 4, 1).plug()
    s.op("getnum").op("getid").num(-1, 6, 0)
    s.op("open").firmware(3, 1, 0)
    s.op("prop").alias("AB").status(1, pos=1, slots=7)
    s.op("setpos").num(-1, 20, 3).status(1, pos=1)
    s.op("getpos").status(2, pos=2, settled=False)
    s.op("advance").num(0, 5000, 1000, 8)
    s.op("getpos").status(1, pos=4)
    s.op("serial").bytes_reply([1, 0x7E, 0x5A, 12, 1, 2, 3, 4, 5, 6, 7, 0x89, 0xAB, 0xCD, 0xEF, 0x0F])
    s.op("fw").firmware(3, 1, 0)
    s.op("setid").raw(b"FILTERS1")
    s.op("calibrate")
    s.op("sendcmd").num(-2, 140, 5)
    for b in (3, 0x7E, 0x5A, 2, 1):
        s.u8(b)
    s.flag(True).flag(True).status(1, pos=1)
    s.op("hwerr").flag(True)
    s.op("close")
    out["session"] = s.data()

    # Off-target stops: the position read re-issues the move, then gives up.
    s = Dev().num(1, 4, 1).plug()
    s.op("getnum").op("open").firmware(3, 0, 8).op("prop").status(1, pos=1, slots=8)
    s.op("repeat").num(-1, 4, 1)
    s.op("setpos").num(-1, 20, 5).status(1, pos=1)
    s.op("getpos").status(1, pos=3).status(1, pos=3)
    s.op("getpos").status(1, pos=3)
    s.op("getpos").status(1, pos=6)
    out["off_target"] = s.data()

    # Bidirectional moves on 12 slots: the long one goes in two hops.
    s = Dev().num(1, 4, 1).plug()
    s.op("getnum").op("open").firmware(3, 1, 0).op("prop").alias("").status(1, pos=3, slots=12)
    s.op("setdir").flag(True)
    s.op("setpos").num(-1, 20, 1).status(1, pos=3)
    s.op("getpos").status(1, pos=3)
    s.op("setpos").num(-1, 20, 1).status(1, pos=3)
    s.op("getpos").status(1, pos=9).status(1, pos=9)
    s.op("getpos").status(1, pos=2)
    out["two_hops"] = s.data()

    # Dual-wheel firmware: combined positions and slot count.
    s = Dev().num(1, 4, 1).plug()
    s.op("getnum").op("open").firmware(16, 0, 0).op("prop").alias("DUAL").status(1, pos=1, slots=5, posb=1, slotsb=5)
    s.op("setpos").num(-1, 20, 6).status(1, pos=1, posb=1)
    s.op("getpos").status(1, pos=1, posb=3)
    out["dual"] = s.data()

    # A fault, cleared automatically; then with clearing off.
    s = Dev().num(1, 4, 1).plug()
    s.op("getnum").op("open").firmware(3, 1, 0).op("prop").alias("F").status(1, slots=7)
    s.op("getpos").status(6, hw=12)
    s.op("hwerr").flag(True)
    s.op("clearerr").flag(False)
    s.op("setpos").num(-1, 20, 2).status(6, hw=3)
    s.op("getpos").status(1)
    out["fault"] = s.data()

    # Failed transfers and an unplug under an open wheel, then the sweep.
    s = Dev().num(1, 4, 1).plug()
    s.op("getnum").op("open").firmware(3, 1, 0).op("prop").fail().status(1, slots=7)
    s.op("failwrite").num(0, 0, 0, 8).flag(False).num(1, 3, 1)
    s.op("getpos")
    s.op("failread").num(0, 0, 0, 8).flag(True).num(1, 3, 2)
    s.op("fw")
    s.op("getpos")
    s.op("unplug").num(0, 0, 0, 8)
    s.op("getpos")
    s.op("getnum")
    s.op("open")
    out["unplug"] = s.data()

    # Report lengths the library must refuse (over 128), next to good ones,
    # and two interfaces on one path.
    s = Dev().num(1, 4, 3).plug(0, 0, 129, 16).plug(1, 0, 16, 200).plug(2, 1, 128, 128)
    s.op("getnum").op("open", 0).op("open", 1).op("open", 2).firmware(3, 1, 0)
    s.op("prop", 2).alias("LONG").status(1, slots=7)
    s.op("plug").plug(2, 0, 12, 12)
    s.op("getnum").status(1)
    s.op("getpos", 2).status(1)
    out["lengths"] = s.data()

    # Zero and one byte reports, not a wheel, a failing open.
    s = Dev().num(1, 4, 4).plug(0, 0, 0, 0).plug(1, 0, 1, 1).plug(2, 2, 16, 16).plug(3, 3, 16, 16, 0x10)
    s.op("getnum").op("open", 0).op("prop", 0).op("getpos", 0).op("open", 1).fail()
    s.op("sendcmd", 1).num(-2, 140, 0).flag(True).flag(True).fail()
    # A raw query with a reply wanted on the wheel without input reports: its
    # reply buffer has no byte at all.
    s.op("sendcmd", 0).num(-2, 140, 5)
    for b in (3, 0x7E, 0x5A, 2, 4):
        s.u8(b)
    s.flag(True).flag(True)
    s.op("close", 0).op("close", 1)
    out["tiny"] = s.data()
    return out


# ---- fuzz_host_inputs ------------------------------------------------------
HOP = dict(getnum=0, getid=1, open=2, close=3, prop=4, getpos=5, setpos=6, setdir=7, getdir=8,
           sendcmd=9, repeat=10, calibrate=11, clearerr=12, hwerr=13, fw=14, serial=15, setid=16,
           constants=17, advance=18, unplug=19, move=20)
EDGES = [-2**31, -2**31 + 1, -129, -128, -2, -1, 0, 1, 127, 128, 129, 255, 256, 4096, 2**31 - 2, 2**31 - 1]


class Host(Seed):
    def wheel(self, kind=0, slots=7, ms=150, start=0, answers=True, alias=b"", inlen=0, outlen=0, second=False):
        """inlen, outlen: indices into the fuzzer's table of report lengths (0: 16, 5: 128)."""
        self.u8(kind).num(0, 12, slots).num(0, 300, ms).num(0, 11, start).u8(0 if answers else 7)
        self.num(0, 8, len(alias), 8).raw(alias)
        return self.num(0, 7, inlen, 8).num(0, 7, outlen, 8).flag(second)

    def pick(self, value, lo, hi):
        """PickInt: an edge value, one in range, or any int."""
        if value in EDGES:
            return self.u8(EDGES.index(value))
        if lo <= value <= hi:
            return self.u8(100).num(lo, hi, value)
        return self.u8(250).num(-2**31, 2**31 - 1, value)

    def op(self, name, wid=0):
        return self.num(0, 21, HOP[name]).pick(wid, -1, 4)


def host_seeds():
    out = {}
    s = Host().num(1, 3, 1).wheel(alias=b"HOST").u8(0)
    s.op("prop").op("setpos").pick(3, -1, 13).op("advance").num(0, 3000, 1000, 8).op("getpos")
    s.op("fw").op("serial").op("setid").raw(b"ABCDEFGH").op("calibrate").op("move").pick(5, -1, 13)
    s.op("sendcmd").pick(5, -2, 140)
    for b in (3, 0x7E, 0x5A, 2, 4):
        s.u8(b)
    s.flag(False).flag(True).flag(True)
    s.op("hwerr").flag(True).op("hwerr").flag(False).op("constants").op("close")
    out["session"] = s.data()

    # Edge values everywhere.
    s = Host().num(1, 3, 2).wheel(kind=1, slots=12).wheel(kind=2, slots=5, inlen=5, outlen=5).u8(0)
    for wid in (-2**31, -1, 128, 2**31 - 1, 0, 1):
        s.op("getpos", wid).op("setpos", wid).pick(2**31 - 1, -1, 13)
    s.op("setpos").pick(-2**31, -1, 13).op("setpos").pick(12, -1, 13)
    s.op("repeat").pick(-2**31, -1, 5).op("move").pick(4, -1, 13)
    s.op("repeat").pick(2**31 - 1, -1, 5).op("move").pick(1, -1, 13)
    for length in (-2**31, -1, 0, 1, 4096, 2**31 - 1):
        s.op("sendcmd").pick(length, -2, 140)
        n = length if 0 < length <= 4096 else (16 if length > 4096 else 0)
        for i in range(n):
            s.u8(i & 0xFF)
        if length <= 0:
            s.flag(True)
        s.flag(True).flag(length != 1)
    s.op("getid", 0).pick(-2**31, -1, 4).op("getid", 0).pick(2**31 - 1, -1, 4).op("getid", 0).pick(1, -1, 4)
    s.op("open", 1).op("prop", 1).op("serial", 1).op("setid", 1).raw(b"\x00" * 8).op("unplug").num(0, 1, 0, 8)
    s.op("getnum").op("prop", 0).op("close", 1)
    out["edges"] = s.data()
    return out


# ---- fuzz_report_descriptor ------------------------------------------------
def descriptor_seeds():
    wheel = bytes([0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
                   0x85, 0x01, 0x09, 0x02, 0x95, 0x0F, 0x81, 0x02, 0x85, 0x03, 0x09, 0x03, 0x95, 0x0F,
                   0x91, 0x02, 0xC0])
    no_id = bytes([0x06, 0xA0, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00,
                   0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x09, 0x03, 0x91, 0x02, 0xC0])
    push_pop = bytes([0x75, 0x08, 0x95, 0x04, 0x85, 0x02, 0xA4, 0x85, 0x05, 0x95, 0x20, 0x81, 0x02, 0xB4,
                      0x81, 0x02, 0xB1, 0x02])
    long_item = bytes([0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x75, 0x01, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02])
    truncated = bytes([0x75, 0x08, 0x96, 0x10])
    out = {"wheel": b"\x00" + wheel, "no_id": b"\x00" + no_id, "push_pop": b"\x00" + push_pop,
           "long_item": b"\x00" + long_item, "truncated": b"\x00" + truncated}
    # Built mode: a few fields under two report IDs, a Push/Pop, a long item.
    s = Seed()
    s.num(0, 64, 11)
    program = [
        (0, 1, lambda: s.num(1, 255, 1)),
        (1, 1, lambda: (s.flag(True), s.num(0, 32, 8))),
        (2, 1, lambda: (s.flag(True), s.num(0, 64, 15))),
        (3, 1, lambda: (s.num(0, 2, 0), s.u8(2))),
        (0, 1, lambda: s.num(1, 255, 3)),
        (3, 1, lambda: (s.num(0, 2, 1), s.u8(2))),
        (6, 0, lambda: None),
        (0, 2, lambda: s.num(1, 255, 7)),
        (3, 0, lambda: (s.num(0, 2, 2), s.u8(0))),
        (7, 0, lambda: None),
        (9, 0, lambda: (s.num(0, 8, 2, 8), s.raw(b"\x01\x02"), s.u8(0x33))),
    ]
    for kind, minsize, args in program:
        s.num(0, 4, minsize).num(0, 9, kind)
        args()
    out["built"] = b"\x01" + s.data()
    return out


def main():
    for name, data in device_seeds().items():
        write("fuzz_device_replies", name, data)
    for name, data in host_seeds().items():
        write("fuzz_host_inputs", name, data)
    for name, data in descriptor_seeds().items():
        write("fuzz_report_descriptor", name, data)


if __name__ == "__main__":
    main()
