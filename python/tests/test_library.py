"""Finding the library and its exports, on every platform's naming."""

import os
import pathlib
import subprocess
import sys

import pytest

import zel_filter
from zel_filter import _library

TESTS = pathlib.Path(__file__).resolve().parents[2] / "tests"


def test_itanium_names_are_the_exported_ones():
    exported = set((TESTS / "expected_exports.txt").read_text().split())
    for name in _library._FUNCTIONS:
        for bits in (32, 64):
            assert _library.decorated_names(name, windows=False, bits=bits)[0] in exported


@pytest.mark.parametrize("bits,arch", [(32, "x86"), (64, "x64")])
def test_msvc_names_match_the_dll_aliases(bits, arch):
    # Each line: MSVC name, then the Itanium name it stands for.
    for line in (TESTS / "windows" / f"msvc_aliases_{arch}.txt").read_text().splitlines():
        msvc, itanium = line.split()
        plain = next(n for n in _library._FUNCTIONS if n in itanium)
        assert _library.decorated_names(plain, windows=True, bits=bits) == [msvc, itanium]


def test_64_bit_msvc_names_carry_the_pointer_qualifier():
    names = _library.decorated_names("ZELSendCMD", windows=True, bits=64)
    assert names[0] == "?ZELSendCMD@@YA?AW4_ZEL_ERROR_CODE@@HPEAEH_N0@Z"
    # No pointers, no difference.
    assert _library.decorated_names("ZELSetClearErr", windows=True, bits=64) == _library.decorated_names(
        "ZELSetClearErr", windows=True, bits=32
    )


@pytest.mark.parametrize(
    "platform,bits,expected",
    [
        ("linux", 64, ["/pkg/libZEL_filter.so.1", "libZEL_filter.so.1"]),
        ("win32", 32, [os.path.join("/pkg", "x86", "ZEL_filter.dll"), os.path.join("/pkg", "ZEL_filter.dll"), "ZEL_filter.dll"]),
        ("win32", 64, [os.path.join("/pkg", "x64", "ZEL_filter.dll"), os.path.join("/pkg", "ZEL_filter.dll"), "ZEL_filter.dll"]),
        ("darwin", 64, ["/pkg/libZEL_filter.1.dylib", "libZEL_filter.1.dylib"]),
    ],
)
def test_search_order(platform, bits, expected):
    found = _library.candidates(False, {}, platform=platform, bits=bits, package_dir="/pkg")
    assert [path for _, path in found] == expected


def test_the_environment_overrides_and_is_the_only_candidate():
    env = {"ZEL_FILTER_LIBRARY": "/opt/x/libZEL_filter.so.1", "ZEL_FILTER_SIM_LIBRARY": "/opt/s.so"}
    assert _library.candidates(False, env, package_dir="/pkg") == [("$ZEL_FILTER_LIBRARY", "/opt/x/libZEL_filter.so.1")]
    assert _library.candidates(True, env, package_dir="/pkg") == [("$ZEL_FILTER_SIM_LIBRARY", "/opt/s.so")]


def _python(code, **env):
    full = dict(os.environ, **env)
    return subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True, timeout=60)


def test_import_works_without_a_library_and_first_use_says_where_it_looked():
    run = _python(
        "import zel_filter\n"
        "try:\n"
        "    zel_filter.wheels()\n"
        "except zel_filter.LibraryNotFoundError as e:\n"
        "    print(e)\n",
        ZEL_FILTER_LIBRARY="/nonexistent/libZEL_filter.so.1",
    )
    assert run.returncode == 0, run.stderr
    assert "cannot find the ZEL_filter library; looked at:" in run.stdout
    assert "/nonexistent/libZEL_filter.so.1 ($ZEL_FILTER_LIBRARY)" in run.stdout
    assert "set ZEL_FILTER_LIBRARY to its path" in run.stdout


def test_the_search_lists_every_place_tried(monkeypatch):
    monkeypatch.delenv("ZEL_FILTER_LIBRARY")
    monkeypatch.setattr(_library, "_PACKAGE_DIR", "/nonexistent/pkg")
    monkeypatch.setattr(
        _library, "candidates", lambda s, e, **kw: [("package folder", "/nonexistent/pkg/libZEL_filter.so.1"),
                                                     ("system library search", "libZEL_filter_nowhere.so.1")]
    )
    with pytest.raises(zel_filter.LibraryNotFoundError) as caught:
        _library.load(simulated=False)
    text = str(caught.value)
    assert "/nonexistent/pkg/libZEL_filter.so.1 (package folder): no such file" in text
    assert "libZEL_filter_nowhere.so.1 (system library search): " in text


def test_a_library_without_the_exports_is_refused(tmp_path):
    # Any shared object that lacks them: the C library itself.
    import ctypes.util

    libc = ctypes.util.find_library("c")
    with pytest.raises(zel_filter.LibraryNotFoundError, match="it lacks ZELGetNum"):
        _library.Library(_library._open(libc), libc)


def test_a_bundled_library_in_the_package_folder_is_found(tmp_path):
    shipped = os.environ["ZEL_FILTER_SHIPPED_LIBRARY"]
    package = tmp_path / "zel_filter"
    package.mkdir()
    source = pathlib.Path(zel_filter.__file__).parent
    for module in source.glob("*.py"):
        (package / module.name).write_text(module.read_text())
    (package / "libZEL_filter.so.1").symlink_to(shipped)
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    del env["ZEL_FILTER_LIBRARY"]
    run = subprocess.run(
        [sys.executable, "-c", "import zel_filter, zel_filter._library as l; zel_filter.sdk_version(); print(l.active().path)"],
        env=env, capture_output=True, text=True, timeout=60, cwd=str(tmp_path),
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == str(package / "libZEL_filter.so.1")


def test_the_system_search_finds_an_installed_library():
    # LD_LIBRARY_PATH stands in for the system's library folders.
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(os.environ["ZEL_FILTER_SHIPPED_LIBRARY"]))
    del env["ZEL_FILTER_LIBRARY"]
    code = "import zel_filter, zel_filter._library as l; print(zel_filter.sdk_version(), l.active().path)"
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["1,", "7", "libZEL_filter.so.1"]


def test_the_real_backend_with_no_wheel_present():
    run = _python(
        "import zel_filter\n"
        "assert not zel_filter._library.active().simulated\n"
        "print(zel_filter.wheels())\n"
        "print(zel_filter.sdk_version(), zel_filter.product_ids())\n"
        "try:\n"
        "    zel_filter.open(0)\n"
        "except zel_filter.BadIdError as e:\n"
        "    print(e.name, e)\n"
        "try:\n"
        "    zel_filter.simulate(1)\n"
        "except zel_filter.LibraryNotFoundError as e:\n"
        "    print('no simulator:', e)\n",
        ZEL_FILTER_LIBRARY=os.environ["ZEL_FILTER_SHIPPED_LIBRARY"],
        ZEL_FILTER_SIM_LIBRARY="/nonexistent/libZEL_filter_sim.so.1",
    )
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "[]"
    assert lines[1] == "1, 7 (%d, %d)" % (0x5A01, 0x5A02)
    assert lines[2] == "ZEL_ERR_BAD_ID cannot open wheel 0: the wheel is no longer known (ZEL_ERR_BAD_ID)"
    assert lines[3].startswith("no simulator: cannot find the simulator build")
