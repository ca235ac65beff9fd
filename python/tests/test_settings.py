"""The settings file, shared with the other front ends: same format, same
locking, nothing lost, nothing half-written."""

import json
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import time

import pytest

import zel_filter
from zel_filter import SettingsError, SettingsStore, WheelSettings
from test_alias import _unescape

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "cfg" / "wheels.json")


@pytest.fixture(scope="session")
def peer(tmp_path_factory):
    """The C++ settings store of the other front ends, as a small program."""
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the other front ends' settings store")
    program = tmp_path_factory.mktemp("peer") / "settings_peer"
    subprocess.run(
        [compiler, "-std=c++17", "-O0", "-I", str(ROOT / "tools" / "common"),
         str(pathlib.Path(__file__).with_name("settings_peer.cpp")),
         str(ROOT / "tools" / "common" / "settings_store.cpp"),
         str(ROOT / "tools" / "common" / "text_rules.cpp"),
         str(ROOT / "tools" / "common" / "platform_posix.cpp"),
         str(ROOT / "tools" / "common" / "diagnosis_names.cpp"), "-o", str(program), "-ldl"],
        check=True,
    )
    return str(program)


def test_missing_file_reads_empty_and_an_update_creates_it(path):
    store = SettingsStore(path)
    assert store.get("00000000000000A1") == WheelSettings()
    saved = store.update("00000000000000A1", lambda s: (s.filter_names.extend(["L", "R"]), s.focus_offsets.append(-7)))
    assert saved == WheelSettings(["L", "R"], [-7], {})
    again = SettingsStore(path).get("00000000000000A1")
    assert (again.filter_name(1), again.filter_name(2), again.focus_offset(0), again.focus_offset(5)) == (
        "R", "Filter 3", -7, 0)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700
    # Only the file and its lock: no temporary file left behind.
    assert sorted(os.listdir(os.path.dirname(path))) == ["wheels.json", "wheels.json.lock"]


def test_unknown_keys_survive_an_update(path):
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as f:
        f.write('{"version":1,"comment":"mine","wheels":{"AA":{"filter_names":["Ha"],"focus_offsets":[5],'
                '"extra":{"alpaca.device_number":"0"},"colour":"red"},"BB":{"filter_names":["L"]}}}')
    SettingsStore(path).update("AA", lambda s: s.filter_names.__setitem__(0, "OIII"))
    doc = json.load(open(path))
    assert doc["comment"] == "mine" and doc["wheels"]["AA"]["colour"] == "red"
    assert doc["wheels"]["AA"]["filter_names"] == ["OIII"] and doc["wheels"]["AA"]["focus_offsets"] == [5]
    assert doc["wheels"]["AA"]["extra"] == {"alpaca.device_number": "0"}
    assert doc["wheels"]["BB"] == {"filter_names": ["L"]}  # untouched wheels stay as they were


@pytest.mark.parametrize("bad", ["{not json", "[1,2]", '{"wheels":[]}', "\xff"])
def test_a_bad_file_is_reported_and_left_alone(path, bad):
    os.makedirs(os.path.dirname(path))
    with open(path, "w", encoding="latin-1") as f:
        f.write(bad)
    with pytest.raises(SettingsError, match=path):
        SettingsStore(path).get("AA")
    with pytest.raises(SettingsError):
        SettingsStore(path).update("AA", lambda s: s.filter_names.append("x"))
    assert open(path, encoding="latin-1").read() == bad


def test_wrong_types_read_as_defaults(path):
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as f:
        f.write('{"wheels":{"AA":{"filter_names":["L",3,null],"focus_offsets":["x",4,true],"extra":{"k":1,"j":"v"}}}}')
    s = SettingsStore(path).get("AA")
    assert s == WheelSettings(["L", "", ""], [0, 4, 0], {"j": "v"})
    assert s.filter_name(1) == "Filter 2"


@pytest.mark.parametrize(
    "env,expected",
    [
        ({"ZEL_FILTER_CONFIG": "/etc/zel.json", "XDG_CONFIG_HOME": "/x", "HOME": "/h"}, "/etc/zel.json"),
        ({"XDG_CONFIG_HOME": "/x", "HOME": "/h"}, "/x/zel_filter/wheels.json"),
        ({"XDG_CONFIG_HOME": "relative", "HOME": "/h"}, "/h/.config/zel_filter/wheels.json"),
        ({"HOME": "/h"}, "/h/.config/zel_filter/wheels.json"),
        ({}, None),
    ],
)
def test_default_path(monkeypatch, env, expected):
    for name in ("ZEL_FILTER_CONFIG", "XDG_CONFIG_HOME", "HOME"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert zel_filter.default_settings_path() == expected
    if expected is None:
        with pytest.raises(SettingsError, match="set ZEL_FILTER_CONFIG or HOME"):
            SettingsStore().get("AA")


def test_both_sides_read_each_others_file(path, peer):
    SettingsStore(path).update("AA", lambda s: (s.filter_names.extend(["L", "Ha"]), s.extra.update(py="1")))
    shown = subprocess.run([peer, path, "show", "AA"], capture_output=True, text=True, check=True).stdout
    assert shown.splitlines() == ["name L", "name Ha", "extra py=1"]
    subprocess.run([peer, path, "names", "AA", "R,G"], check=True)
    assert SettingsStore(path).get("AA") == WheelSettings(["R", "G"], [], {"py": "1"})
    # Written the same way byte for byte: an update from either side gives the same text.
    text = open(path).read()
    SettingsStore(path).update("AA", lambda s: s.filter_names.append("B"))
    SettingsStore(path).update("AA", lambda s: s.filter_names.pop())
    assert open(path).read() == text


_PY_WRITER = """
import sys
import time
from zel_filter import SettingsStore
store = SettingsStore(sys.argv[1])
for r in range(int(sys.argv[3])):
    store.update(sys.argv[2], lambda s: s.focus_offsets.append(r))
"""


def test_concurrent_writers_of_both_kinds_lose_no_change(path, peer):
    rounds = 25
    runs = [subprocess.Popen([peer, path, "append", "C%d" % i, str(rounds)]) for i in range(3)]
    runs += [subprocess.Popen([sys.executable, "-c", _PY_WRITER, path, "P%d" % i, str(rounds)]) for i in range(3)]
    assert [run.wait(timeout=60) for run in runs] == [0] * 6
    everything = SettingsStore(path).get_all()
    assert sorted(everything) == ["C0", "C1", "C2", "P0", "P1", "P2"]
    for serial, s in everything.items():
        assert s.focus_offsets == list(range(rounds)), serial


def test_bad_values_are_refused_before_writing(path):
    store = SettingsStore(path)
    with pytest.raises(TypeError):
        store.update("AA", lambda s: s.filter_names.append(3))
    with pytest.raises(SettingsError, match="focus offset"):
        store.update("AA", lambda s: s.focus_offsets.append(2**40))
    assert not os.path.exists(path)


def test_a_wheel_keeps_names_and_offsets_under_its_serial(sim, path):
    store = SettingsStore(path)
    with zel_filter.open(0, settings=store) as wheel:
        assert wheel.filter_names == ["Filter %d" % n for n in range(1, 8)]
        wheel.filter_names = ["L", "R", "G", "B", "", "Ha"]
        wheel.focus_offsets = [0, 10, -5]
        assert wheel.filter_names == ["L", "R", "G", "B", "Filter 5", "Ha", "Filter 7"]
        assert wheel.focus_offsets == [0, 10, -5, 0, 0, 0, 0]
        with pytest.raises(zel_filter.BadValueError):
            wheel.filter_names = ["x"] * 8
        serial = wheel.serial
    assert store.get(serial).filter_names == ["L", "R", "G", "B", "", "Ha"]
    # The same wheel under another ID finds them again.
    zel_filter.simulate(2, [5, 7], ms_per_slot=20)
    with zel_filter.open(1, settings=store) as wheel:
        assert wheel.serial != serial
    zel_filter.simulate(1, 7, ms_per_slot=20)
    with zel_filter.open(0, settings=store) as wheel:
        assert wheel.serial == serial and wheel.filter_names[5] == "Ha"


def test_old_firmware_has_no_serial_for_settings(path):
    zel_filter.simulate(1, 5, firmware=(3, 0, 8), ms_per_slot=20)
    with zel_filter.open(0, settings=SettingsStore(path)) as wheel:
        with pytest.raises(zel_filter.UnsupportedError, match="no serial number to keep its settings under"):
            wheel.filter_names


@pytest.mark.parametrize(
    "name,refused",
    [("wheels.json.lock", True), ("wheels.json", True), ("wheels.json.tmp.%d" % os.getpid(), False),
     ("wheels.json.tmp.abcdefgh", False)],
)
def test_planted_links_never_lead_outside_the_folder(tmp_path, name, refused):
    folder = tmp_path / "sub"
    outside = tmp_path / "outside"
    folder.mkdir()
    outside.mkdir()
    victim = outside / "victim"
    victim.write_text("mine")
    store = SettingsStore(str(folder / "wheels.json"))
    for target in (victim, outside / "absent"):
        link = folder / name
        if link.is_symlink():
            link.unlink()
        link.symlink_to(target)
        if refused:
            with pytest.raises(SettingsError, match="symbolic link"):
                store.update("AA", lambda s: s.filter_names.append("Ha"))
        else:
            store.update("AA", lambda s: s.filter_names.append("Ha%d" % len(s.filter_names)))
            assert not (folder / "wheels.json").is_symlink()
        assert victim.read_text() == "mine"
        assert not (outside / "absent").exists()


@pytest.mark.skipif(sys.platform == "win32", reason="flock")
def test_a_held_lock_ends_in_a_clear_error_within_its_bound(path):
    import fcntl

    SettingsStore(path).update("AA", lambda s: setattr(s, "filter_names", ["L"]))
    before = pathlib.Path(path).read_bytes()
    holder = os.open(path + ".lock", os.O_RDWR)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX)
        with pytest.raises(SettingsError) as error:
            SettingsStore(path, lock_wait=0.2).update("AA", lambda s: setattr(s, "filter_names", ["R"]))
        comm = pathlib.Path("/proc/self/comm").read_text().strip()
        assert "is being changed by %s (PID %d)" % (comm, os.getpid()) in str(error.value)
        assert "for over 0.2 s; nothing was changed" in str(error.value)
        assert pathlib.Path(path).read_bytes() == before
    finally:
        os.close(holder)
    assert SettingsStore(path, lock_wait=0.2).update("AA", lambda s: setattr(s, "filter_names", ["R"])).filter_names == ["R"]


def test_a_read_only_file_is_kept_as_it_is(path):
    SettingsStore(path).update("AA", lambda s: setattr(s, "filter_names", ["L"]))
    before = pathlib.Path(path).read_bytes()
    os.chmod(path, 0o444)
    with pytest.raises(SettingsError, match="is read-only, so it is kept as it is"):
        SettingsStore(path).update("AA", lambda s: setattr(s, "filter_names", ["R"]))
    # A change that changes nothing is no save.
    SettingsStore(path).update("AA", lambda s: setattr(s, "filter_names", ["L"]))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o444
    assert pathlib.Path(path).read_bytes() == before


def test_an_oversized_file_is_reported_and_left_alone(path):
    os.makedirs(os.path.dirname(path))
    big = '{"wheels":{},"pad":"' + "x" * (1 << 20) + '"}'
    with open(path, "w") as f:
        f.write(big)
    for call in (lambda: SettingsStore(path).get("AA"), lambda: SettingsStore(path).update("AA", lambda s: None)):
        with pytest.raises(SettingsError, match="1 MiB"):
            call()
    with open(path) as f:
        assert f.read() == big


def test_latin1_is_stored_as_utf8_and_new_names_follow_the_rule(path):
    os.makedirs(os.path.dirname(path))
    legacy = "n" * 40
    with open(path, "w") as f:
        f.write('{"wheels":{"AA":{"filter_names":["%s"]}}}' % legacy)
    store = SettingsStore(path)
    # A name as bytes a client sent in Latin-1, kept in a str by surrogateescape.
    store.update("AA", lambda s: s.filter_names.append(b"Caf\xe9".decode("utf-8", "surrogateescape")))
    with open(path, encoding="utf-8") as f:
        assert json.load(f)["wheels"]["AA"]["filter_names"] == [legacy, "Café"]
    before = open(path, "rb").read()
    for change in (
        lambda s: setattr(s, "filter_names", ["x" * 33]),
        lambda s: setattr(s, "filter_names", ["L", "tab\tx"]),
        lambda s: setattr(s, "focus_offsets", [0, 100001]),
    ):
        with pytest.raises(SettingsError, match="wheel BB, filter"):
            store.update("BB", change)
        assert open(path, "rb").read() == before


def test_stale_temporary_files_are_removed(path):
    folder = os.path.dirname(path)
    os.makedirs(folder)
    for name in ("wheels.json.tmp.4242", "wheels.json.tmp.a1B2c3", "other.tmp.1"):
        with open(os.path.join(folder, name), "w") as f:
            f.write("{")
    SettingsStore(path).update("AA", lambda s: s.filter_names.append("L"))
    assert sorted(os.listdir(folder)) == ["other.tmp.1", "wheels.json", "wheels.json.lock"]


WRITER = """
import sys
import time
from zel_filter import SettingsStore
store = SettingsStore(sys.argv[1])
while True:
    store.update("K", lambda s: s.focus_offsets.append(1))
    sys.stdout.write("+")
    sys.stdout.flush()
"""


def test_killed_writers_lose_no_acknowledged_change(path):
    os.makedirs(os.path.dirname(path))
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python") + os.pathsep + os.environ.get("PYTHONPATH", ""))
    acknowledged = 0
    for round_ in range(12):
        writer = subprocess.Popen([sys.executable, "-c", WRITER, path], stdout=subprocess.PIPE, env=env)
        # A few changes saved, then a kill at a moment that varies by round.
        for _ in range(1 + round_ % 3):
            assert writer.stdout.read(1) == b"+"
            acknowledged += 1
        time.sleep((round_ * 397) % 1500 / 1e6)
        writer.kill()
        acknowledged += len(writer.stdout.read())
        writer.wait()
        saved = len(SettingsStore(path).get("K").focus_offsets)
        assert acknowledged <= saved <= acknowledged + 1, round_
        acknowledged = saved
    SettingsStore(path).update("L", lambda s: s.filter_names.append("L"))
    assert sorted(os.listdir(os.path.dirname(path))) == ["wheels.json", "wheels.json.lock"]


def _expand(cell):
    """``{{N*TEXT}}`` as TEXT written N times, then the table's escapes."""
    return _unescape(re.sub(r"\{\{(\d+)\*(.*?)\}\}", lambda m: m.group(2) * int(m.group(1)), cell))


def _file_cases():
    table = ROOT / "tools" / "common" / "settings_file_cases.tsv"
    for line in table.read_text(encoding="utf-8").splitlines():
        if line and not line.startswith("#"):
            yield line.split("\t")


@pytest.mark.parametrize("row", list(_file_cases()), ids=lambda r: r[0])
def test_shared_file_cases(path, row):
    """The files every front end's store reads alike (the C++ tests read the
    same table): what a read gives, what is reported, and whether an update
    saves or leaves the file as it was."""
    _, cell, read, reported, update = row
    data = _expand(cell)
    os.makedirs(os.path.dirname(path))
    with open(path, "wb") as f:
        f.write(data)
    store = SettingsStore(path)
    if read == "bad":
        with pytest.raises(SettingsError, match="fix or remove it") as raised:
            store.get("AA")
        assert path in str(raised.value)
    else:
        settings = store.get("AA")
        assert settings.focus_offsets == json.loads(read)
        assert all(p.endswith("; " + zel_filter.text.FOCUS_OFFSET_RULE) for p in settings.problems)
        # "filter 3 (position 2): ...": the position, as the table has it.
        slots = ",".join(p.split("(position ", 1)[1].split(")", 1)[0] for p in settings.problems)
        assert (slots or "-") == reported
    if update == "saved":
        store.update("AA", lambda s: setattr(s, "filter_names", ["L"]))
        again = store.get("AA")
        assert again.filter_name(0) == "L" and again.problems == []
    else:
        with pytest.raises(SettingsError):
            store.update("AA", lambda s: setattr(s, "filter_names", ["L"]))
        assert open(path, "rb").read() == data
        assert sorted(os.listdir(os.path.dirname(path))) == ["wheels.json", "wheels.json.lock"]


def test_never_writes_what_no_front_end_reads(path):
    """A value JSON has no number for is refused, and the file stays as it was."""
    store = SettingsStore(path)
    store.update("AA", lambda s: s.filter_names.append("L"))
    before = open(path, "rb").read()
    with pytest.raises(SettingsError, match="cannot write"):
        SettingsStore._write(path, {"wheels": {}, "x": float("inf")})
    assert open(path, "rb").read() == before
