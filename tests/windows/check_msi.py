"""The Windows installers under wine, in a prefix of their own made for the run:
  - both packages (per machine and per user) open as databases: msiinfo lists
    their tables and exports every one of them, and the tables the
    installer depends on are there; their sizes are printed;
  - an older version (built here from the same tree) installs per machine with
    msiexec /i /qn, told by MSI properties to serve two simulated wheels on
    127.0.0.1 and a free port: the service starts at boot as LocalService,
    the server answers, a filter name is set through the setup page;
  - this version installs over it (an upgrade: no properties given): the
    options, the name and one set of firewall rules are kept; the PATH entry,
    the Start-menu entries and the Apps & features entry are there;
  - msiexec /x /qn: the server stops; no file, registry key, service, PATH
    entry or firewall rule is left but the settings folder; installed again
    and removed with REMOVESETTINGS=1, not even that;
  - the per-user package installs without the service, with the Run entry
    that starts the server at logon (wineboot's logon runs it, and it
    answers); removed while the server runs, it stops it and leaves nothing
    behind either.
wine's netsh is a stub, so a stand-in (fake_netsh.c) keeps the rules the
installer's netsh commands add and delete.
    check_msi.py BITS PACKAGE_DIR MSI_CONFIG_DIR MAKE_MSI FAKE_NETSH32 [FAKE_NETSH64]
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

BOUND = 300  # seconds: a safety net for wine on a loaded machine, never a wait
OLD_VERSION = "1.6.90"
NAME = "H\u03b1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class Prefix:
    def __init__(self, bits, work, netsh):
        self.bits = bits
        self.work = work
        self.path = os.path.join(work, "prefix")
        self.rules = os.path.join(work, "firewall-rules.txt")
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEARCH="win%d" % bits, WINEDEBUG="-all",
                        # (wine's menu builder would copy Start-menu entries to this machine's desktop menus)
                        WINEDLLOVERRIDES="netsh.exe=n;winemenubuilder.exe=d", ZEL_FAKE_NETSH_RULES=windows_path(self.rules))
        self.drive = os.path.join(self.path, "drive_c")
        self.run(["wineboot", "-i"])
        # The stand-in netsh in each system folder the installer may name.
        folders = [("system32", netsh[-1])] + ([("syswow64", netsh[0])] if bits == 64 else [])
        for folder, exe in folders:
            shutil.copyfile(exe, os.path.join(self.drive, "windows", folder, "netsh.exe"))
        open(self.rules, "w").close()

    def run(self, args, check=True):
        # Output to a file, not a pipe: the wineserver and services a command
        # starts keep what it was given open long after it ends.
        with tempfile.TemporaryFile(dir=self.work) as output:
            done = subprocess.run(args, env=self.env, stdin=subprocess.DEVNULL, stdout=output,
                                  stderr=subprocess.STDOUT, timeout=BOUND)
            output.seek(0)
            out = output.read().decode("utf-8", "replace").replace("\r", "")
        if check and done.returncode != 0:
            raise AssertionError("%s: status %d\n%s" % (" ".join(args), done.returncode, out))
        return done.returncode, out

    def msiexec(self, action, package, *properties, log="msiexec"):
        """msiexec through a batch file: cmd hands msiexec the line as written,
        with the quotes of a property value that holds spaces."""
        batch = os.path.join(self.work, "msiexec.cmd")
        logfile = os.path.join(self.work, log + ".log")
        with open(batch, "w") as f:
            f.write("@msiexec %s %s /qn /l*v %s %s\r\n@exit /b %%errorlevel%%\r\n"
                    % (action, windows_path(package), windows_path(logfile), " ".join(properties)))
        status, out = self.run(["wine", "cmd", "/c", windows_path(batch)], check=False)
        if status != 0:
            tail = open(logfile, "rb").read().decode("utf-8", "replace")[-3000:] if os.path.exists(logfile) else ""
            raise AssertionError("msiexec %s %s: status %d\n%s\n%s" % (action, package, status, out, tail))

    def stop(self):
        """Ends the prefix's wineserver, which writes the registry to disk."""
        self.run(["wineserver", "-k"], check=False)
        self.run(["wineserver", "-w"], check=False)

    def snapshot(self):
        """Every file but the temporary ones, every registry key, and every
        registry line naming the product."""
        self.stop()
        files = set()
        for root, dirs, names in os.walk(self.drive):
            rel = os.path.relpath(root, self.drive).replace(os.sep, "/")
            if re.match(r"(windows/temp|users/[^/]+/(AppData/Local/)?Temp)(/|$)", rel, re.I):
                continue
            for n in names:
                files.add((rel + "/" + n).lower())
        keys, mentions = set(), []
        for hive in ("system.reg", "user.reg"):
            with open(os.path.join(self.path, hive), encoding="utf-8", errors="replace") as f:
                key = ""
                for line in f:
                    if line.startswith("["):
                        key = hive + ":" + re.sub(r"\] \d+$", "]", line.strip()).lower()
                        keys.add(key)
                    if re.search(r"zel_filter|zel-alpaca", line, re.I):
                        mentions.append(key + " " + line.strip())
        return files, keys, mentions

    def reg(self, key, value=None):
        args = ["wine", "reg", "query", key] + (["/v", value] if value else [])
        status, out = self.run(args, check=False)
        return out if status == 0 else None

    def sections(self, hive, pattern):
        """The registry file's keys (header and values) whose name matches."""
        with open(os.path.join(self.path, hive), encoding="utf-8", errors="replace") as f:
            blocks = f.read().split("\n\n")
        return [b for b in blocks if b.startswith("[") and re.search(pattern, b.split("\n", 1)[0])]

    def rules_now(self):
        with open(self.rules) as f:
            return sorted(line.strip() for line in f if line.strip())


def http(port, path, form=None):
    data = urllib.parse.urlencode(form).encode() if form is not None else None
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data)
    with urllib.request.urlopen(req, timeout=20) as res:
        body = res.read()
        return json.loads(body) if res.headers.get_content_type() == "application/json" else body


def wait_answering(port, what):
    deadline = time.monotonic() + BOUND
    while True:
        try:
            return http(port, "/management/v1/configureddevices")
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError("%s: nothing answers on 127.0.0.1:%d" % (what, port))
            time.sleep(0.2)


def wait_closed(port, what):
    deadline = time.monotonic() + BOUND
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5):
                pass
        except OSError:
            return
        if time.monotonic() > deadline:
            raise AssertionError("%s: 127.0.0.1:%d still answers" % (what, port))
        time.sleep(0.2)


def names(port, number=0):
    reply = http(port, "/api/v1/filterwheel/%d/names" % number)
    assert reply["ErrorNumber"] == 0, reply
    return reply["Value"]


def connect(port, number=0):
    req = urllib.request.Request("http://127.0.0.1:%d/api/v1/filterwheel/%d/connected" % (port, number),
                                 data=b"Connected=true", method="PUT")
    with urllib.request.urlopen(req, timeout=20) as res:
        assert json.loads(res.read())["ErrorNumber"] == 0


def check_database(msi):
    status = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True)
    assert status.returncode == 0, status.stderr
    tables = subprocess.run(["msiinfo", "tables", msi], capture_output=True, text=True, check=True).stdout.split()
    for table in tables:
        if table.startswith("_"):
            continue
        done = subprocess.run(["msiinfo", "export", msi, table], capture_output=True)
        assert done.returncode == 0, (msi, table, done.stderr)
    needed = {"File", "Component", "Feature", "Directory", "Registry", "Environment", "Shortcut", "Upgrade",
              "RemoveFile", "InstallExecuteSequence", "CustomAction", "Property"}
    if "-user" not in os.path.basename(msi):
        needed |= {"ServiceInstall", "ServiceControl"}
    assert needed <= set(tables), (msi, needed - set(tables))
    print("%s: %d tables, %d KiB" % (os.path.basename(msi), len(tables), os.path.getsize(msi) // 1024))


def diff(before, after, allowed=()):
    """What `after` has that `before` had not, and the reverse, but the allowed."""
    problems = []
    for label, b, a in zip(("file", "registry key"), before[:2], after[:2]):
        for item in sorted(a - b):
            if not any(re.search(p, item, re.I) for p in allowed):
                problems.append("left: %s %s" % (label, item))
        for item in sorted(b - a):
            if not any(re.search(p, item, re.I) for p in allowed):
                problems.append("gone: %s %s" % (label, item))
    for line in after[2]:
        if line not in before[2] and not any(re.search(p, line, re.I) for p in allowed):
            problems.append("left in the registry: " + line)
    return problems


# What wine's installer keeps of any package it ran (its own caches and
# bookkeeping, not the product's).
WINE_KEEPS = [r"^system\.reg:\[software\\\\(wow6432node\\\\)?microsoft\\\\windows\\\\currentversion\\\\installer",
              r"^system\.reg:\[software\\\\classes\\\\installer",
              r"^user\.reg:\[software\\\\microsoft\\\\installer",
              r"^system\.reg:\[system\\\\currentcontrolset\\\\services\\\\eventlog",
              r"^user\.reg:\[software\\\\wine",
              r"^system\.reg:\[software\\\\(wow6432node\\\\)?wine",
              r"^system\.reg:\[software\\\\microsoft\\\\windows nt\\\\currentversion\\\\networkcards",
              r"^windows/installer/"]


def main():
    bits = int(sys.argv[1])
    package_dir, config_dir, make_msi = sys.argv[2], sys.argv[3], sys.argv[4]
    netsh = sys.argv[5:]
    version = re.search(r"ZEL_MSI_DEFAULT_VERSION (\S+)\)", open(os.path.join(config_dir, "msi-machine.cmake")).read()).group(1)
    machine = os.path.join(package_dir, "ZEL_filter-%s-win%d.msi" % (version, bits))
    user = os.path.join(package_dir, "ZEL_filter-%s-win%d-user.msi" % (version, bits))
    work = tempfile.mkdtemp(prefix="zel-msi-%d-" % bits)
    old = os.path.join(work, "ZEL_filter-%s-win%d.msi" % (OLD_VERSION, bits))
    subprocess.run(["cmake", "-DZEL_MSI_CONFIG=" + os.path.join(config_dir, "msi-machine.cmake"),
                    "-DZEL_MSI_VERSION=" + OLD_VERSION, "-DZEL_MSI_OUTPUT=" + old, "-P", make_msi],
                   check=True, stdout=subprocess.DEVNULL)
    for msi in (machine, user, old):
        check_database(msi)

    p = Prefix(bits, work, netsh)
    passed = False
    try:
        before = p.snapshot()
        port = free_port()
        options = ["ALPACAPORT=%d" % port, "ALPACABIND=127.0.0.1", 'ALPACAARGS="--simulate 2 --discovery-port 0"']

        # The older version, per machine, with the server's options.
        p.msiexec("/i", old, *options, log="install-old")
        devices = wait_answering(port, "the older version's service")
        assert len(devices["Value"]) == 2, devices
        # wine's sc has no qc: the service's own key says how it starts.
        service = p.reg(r"HKLM\System\CurrentControlSet\Services\zel-alpaca")
        assert service and re.search(r"Start\s+REG_DWORD\s+0x2\b", service), service  # at boot
        assert "NT AUTHORITY\\LocalService" in service and "zel-alpaca.exe --service" in service, service
        page = http(port, "/setup/v1/filterwheel/0/setup", {"name0": NAME, "offset0": "0"})
        assert b"error" not in page.lower() or NAME.encode() in page
        connect(port)
        assert names(port)[0] == NAME, names(port)

        # This version over it, with no options given: they are kept, and so is the name.
        p.msiexec("/i", machine, log="upgrade")
        wait_answering(port, "the upgraded service")
        connect(port)
        assert names(port)[0] == NAME, ("the name set before the upgrade", names(port))
        log = open(os.path.join(p.drive, "ProgramData", "ZEL_filter", "zel-alpaca.log"), encoding="utf-8").read()
        assert log.count("started by the service manager") == 2, log
        rules = p.rules_now()
        program = "program=C:\\Program Files\\ZEL_filter\\bin\\zel-alpaca.exe"
        if bits == 32 and os.path.isdir(os.path.join(p.drive, "Program Files (x86)")):
            program = "program=C:\\Program Files (x86)\\ZEL_filter\\bin\\zel-alpaca.exe"
        assert len(rules) == 2 and all(program in r for r in rules), rules
        assert any("protocol=TCP|localport=%d" % port in r for r in rules), rules
        assert any("protocol=UDP|localport=32227" in r for r in rules), rules
        path = p.reg(r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment", "PATH")
        assert path and "ZEL_filter\\bin" in path, path
        # The Apps & features entry, read from the registry's file once the
        # prefix is down; then a boot: the service starts with it.
        p.stop()
        entries = p.sections("system.reg", r"\\Uninstall\\")
        ours = [e for e in entries if '"DisplayName"="ZEL_filter ' in e]
        assert len(ours) == 1, ours
        assert '"DisplayName"="ZEL_filter %s (%d-bit)"' % (version, bits) in ours[0], ours
        assert '"DisplayVersion"="%s"' % version in ours[0] and '"Publisher"="ZEL_filter maintainers"' in ours[0], ours
        p.run(["wineboot"])
        wait_answering(port, "the service after a boot")
        menu = [os.path.join(r, n) for r, _, ns in os.walk(p.drive) for n in ns if n.endswith(".lnk") and
                "ZEL_filter" in r]
        assert len(menu) == 3, menu
        print("win%d: installed %s, upgraded to %s: the service answers on 127.0.0.1:%d, the name is kept, "
              "rules %s" % (bits, OLD_VERSION, version, port, rules))

        # Removed: only the settings folder stays.
        p.msiexec("/x", machine, log="uninstall")
        wait_closed(port, "after the uninstall")
        assert p.rules_now() == [], p.rules_now()
        status, _ = p.run(["wine", "sc", "query", "zel-alpaca"], check=False)
        assert status != 0, "the service is still there"
        after = p.snapshot()
        settings = r"^programdata/zel_filter/"
        problems = diff(before, after, WINE_KEEPS + [settings])
        assert not problems, "\n".join(problems)
        kept = sorted(f for f in after[0] - before[0] if re.match(settings, f))
        assert "programdata/zel_filter/wheels.json" in kept, kept

        # Installed again and removed with its settings: nothing stays.
        p.msiexec("/i", machine, *options, log="install-again")
        wait_answering(port, "the service installed again")
        connect(port)
        assert names(port)[0] == NAME, "the settings a removal kept are used again"
        p.msiexec("/x", machine, "REMOVESETTINGS=1", log="uninstall-all")
        wait_closed(port, "after the uninstall with REMOVESETTINGS=1")
        problems = diff(before, p.snapshot(), WINE_KEEPS)
        assert not problems, "\n".join(problems)
        print("win%d: uninstalled: no file, key, service, PATH entry or rule left (the settings on request)" % bits)

        # Per user: the Run entry starts the server at logon.
        user_port = free_port()
        p.msiexec("/i", user, "ALPACAPORT=%d" % user_port, "ALPACABIND=127.0.0.1",
                  'ALPACAARGS="--simulate 1 --no-discovery"', log="install-user")
        run = p.reg(r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run", "ZEL_filter zel-alpaca")
        assert run and "--logon" in run, run
        status, _ = p.run(["wine", "sc", "query", "zel-alpaca"], check=False)
        assert status != 0, "the per-user package installed a service"
        p.stop()
        p.run(["wineboot"])  # a logon: wine runs the Run entries
        wait_answering(user_port, "the logon entry")
        # Removed while it serves: the uninstaller stops it first.
        p.msiexec("/x", user, "REMOVESETTINGS=1", log="uninstall-user")
        wait_closed(user_port, "after the per-user uninstall")
        # (The installer removes the Run key with its last value, as wine's
        # does with any key it empties.)
        problems = diff(before, p.snapshot(),
                        WINE_KEEPS + [r"^user\.reg:\[software\\\\microsoft\\\\windows\\\\currentversion\\\\run\]$"])
        assert not problems, "\n".join(problems)
        print("win%d: per-user package: the logon entry starts the server; removed while it runs, without a trace" % bits)
        passed = True
    finally:
        p.stop()
        if passed:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("win%d: the prefix and the installer logs are kept in %s" % (bits, work))


if __name__ == "__main__":
    main()
