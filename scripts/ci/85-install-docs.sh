#!/usr/bin/env bash
# Every install step of README.md and docs/ as a new user runs it: each code
# block marked `<!-- install: ROOT -->` on the line above its fence is taken
# from the guide as it stands (never copied here) and run, in the guides'
# order, with bash -e as root with sudo, in a fresh Debian 12 minbase root:
#
#   source     building from this tree and installing into /usr/local, the
#              Python package into a virtual environment;
#   packages   building the Debian packages, the apt repository, installing
#              from it, binding and enabling the Alpaca service.
#
# Each root is unpacked from the one debootstrap tarball that
# scripts/lib/fresh_root.sh keeps. No udev and no systemd run in a root:
# udevadm and systemctl are stand-ins there that log what they were asked,
# which is checked. After each root, what the steps should have left is
# checked too (the programs built, not skipped; the packages installed).
#
#   ZEL_INSTALL_DOCS_ROOTS="source packages"   the roots to try
#   ZEL_KEEP_ROOT=1                             leave the roots in place
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
host_arch=$(dpkg --print-architecture)
if [ "$host_arch" != amd64 ]; then
  echo "85-install-docs: the fresh root is an amd64 one; this machine is $host_arch: nothing done"
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
. scripts/lib/packages.sh
. scripts/lib/fresh_root.sh
zel_install_packages debootstrap git python3

# The guides of each root, in the order a reader follows them.
declare -A GUIDES=([source]="README.md docs/guides/install.md docs/guides/python.md" [packages]="docs/internals/packaging.md README.md")
WORK="${ZEL_INSTALL_DOCS_BUILD:-build/install-docs}"
WORK=$(mkdir -p "$WORK" && cd "$WORK" && pwd)
JOBS=$(nproc)
[ "$JOBS" -le 4 ] || JOBS=4
stamp() { echo "== [$(date -u +%T)] $*"; }
fail() { echo "85-install-docs: $*" >&2; exit 1; }

# The marked blocks of one root, in the guides' order, as "FILE:LINE" headers
# and the lines themselves.
extract() {
  python3 - "$1" "${GUIDES[$1]}" README.md docs/*/*.md <<'PY'
import re, sys
# The guides of this root in the reader's order; every other guide is read
# too, so that a block marked for this root there is not left out unseen.
want, own, others = sys.argv[1], sys.argv[2].split(), sys.argv[3:]
mark = re.compile(r"^<!-- install: (\w+) -->\s*$")
found = 0
for guide in own + [g for g in others if g not in own]:
    lines = open(guide, encoding="utf-8").read().split("\n")
    for i, line in enumerate(lines):
        m = mark.match(line)
        if not m:
            continue
        if i + 1 >= len(lines) or not lines[i + 1].startswith("```"):
            sys.exit("%s:%d: an install mark must sit right above a code fence" % (guide, i + 1))
        if m.group(1) not in ("source", "packages"):
            sys.exit("%s:%d: no root named %s" % (guide, i + 1, m.group(1)))
        if m.group(1) != want:
            continue
        if guide not in own:
            sys.exit("%s:%d: marked for the %s root, which does not read this guide" % (guide, i + 1, want))
        end = i + 2
        while end < len(lines) and not lines[end].startswith("```"):
            end += 1
        print("echo '### %s:%d'" % (guide, i + 3))
        print("\n".join(lines[i + 2:end]))
        found += 1
if not found:
    sys.exit("no block is marked install: " + want)
PY
}

root=""
leave_root() {
  [ -n "$root" ] || return 0
  zel_leave_root "$root"
  root=""
}
trap leave_root EXIT
in_root() { $SUDO chroot "$root" env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }

# A fresh root with the tree in /src/ZEL_filter (as git sees it), sudo, and
# the stand-ins for udevadm and systemctl.
enter_root() {
  leave_root
  root="$WORK/root-$1"
  zel_enter_root "$root"
  in_root apt-get -q -y -o DPkg::Lock::Timeout=300 update >"$WORK/$1-apt-update.log" 2>&1 ||
    { cat "$WORK/$1-apt-update.log"; fail "apt-get update in the $1 root"; }
  in_root apt-get -q -y install --no-install-recommends sudo >"$WORK/$1-sudo.log" 2>&1 ||
    { tail -20 "$WORK/$1-sudo.log"; fail "apt-get install sudo in the $1 root"; }
  # apt's "Do you want to continue?" answered yes, as the user would.
  echo 'APT::Get::Assume-Yes "true";' | $SUDO tee "$root/etc/apt/apt.conf.d/90answer-yes" >/dev/null
  local tool
  for tool in udevadm systemctl; do
    printf '#!/bin/sh\n# No %s runs in this root: the call is logged for the suite.\necho "%s $*" >>/var/log/stand-ins.log\n' \
      "$tool" "$tool" | $SUDO tee "$root/usr/local/sbin/$tool" >/dev/null
    $SUDO chmod 755 "$root/usr/local/sbin/$tool"
  done
  $SUDO mkdir -p "$root/src/ZEL_filter"
  git ls-files -co --exclude-standard -z | tar --null -T - -cf - | $SUDO tar -C "$root/src/ZEL_filter" -xf -
}

run_steps() {  # ROOT: the marked blocks of that root, from the top of the tree
  local steps="$WORK/$1-steps.sh"
  extract "$1" >"$steps" || fail "the guides' blocks for the $1 root"
  grep -v "^echo '###" "$steps" | sed 's/^/    /'
  $SUDO cp "$steps" "$root/src/steps.sh"
  in_root env CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" DEB_BUILD_OPTIONS="parallel=$JOBS nocheck" \
    bash -c 'cd /src/ZEL_filter && bash -e -o pipefail /src/steps.sh' >"$WORK/$1.log" 2>&1 ||
    { tail -40 "$WORK/$1.log"; fail "the $1 steps of the guides failed on a fresh root (log: $WORK/$1.log)"; }
}

roots=${ZEL_INSTALL_DOCS_ROOTS:-source packages}
for which in $roots; do
  stamp "$which: the guides' steps on a fresh Debian 12 root"
  enter_root "$which"
  run_steps "$which"
  case $which in
    source)
      # Every front end built and installed, none skipped for a missing library.
      for f in /usr/local/bin/zelwheel /usr/local/bin/indi_zel_wheel /usr/local/bin/zel-alpaca \
          /usr/local/include/ZEL_filter.h /usr/local/lib/libZEL_filter.so.1; do
        [ -e "$root$f" ] || fail "the source steps installed no $f"
      done
      # Nor does configure speak of the tests', benchmarks' or fuzzers' needs.
      if grep -E "skipped[:,]|not built|hidapi|Benchmark|clang" "$WORK/source.log" | grep -- "^-- "; then
        fail "configure skipped a part, or spoke of what only the tests need"
      fi
      in_root ldconfig -p | grep -q 'libZEL_filter.so.1 ' || fail "the loader does not know libZEL_filter.so.1"
      in_root zelwheel --simulate 2 list | tee "$WORK/source-list.txt"
      grep -q 'ZEL(NB)' "$WORK/source-list.txt" || fail "zelwheel listed no simulated wheels"
      in_root /root/zel-venv/bin/python -c '
import zel_filter
zel_filter.simulate(wheels=1)
with zel_filter.open(zel_filter.wheels()[0].id) as wheel:
    print("python: at position", wheel.move(3))
' || fail "the venv's zel_filter does not move a simulated wheel"
      grep -qx "udevadm control --reload-rules" "$root/var/log/stand-ins.log" || fail "the udev rules were not reloaded"
      ;;
    packages)
      for p in zelwheel indi-zel-wheel zel-alpaca python3-zel-filter; do
        in_root dpkg-query -W -f='${Status}\n' "$p" | grep -q "install ok installed" || fail "$p is not installed"
      done
      in_root zelwheel --simulate 1 list
      [ -s "$root/srv/zel-repo/Release" ] || fail "scripts/apt-repo.sh made no Release"
      conf="$root/etc/systemd/system/zel-alpaca.service.d/bind.conf"
      [ -f "$conf" ] || fail "the README's steps made no drop-in for zel-alpaca"
      exec_line=$(grep '^ExecStart=.' "$conf" | tail -1)
      [ "$exec_line" = "ExecStart=/usr/bin/zel-alpaca --port 11111 --bind 192.168.1.20" ] ||
        fail "the drop-in starts '$exec_line'"
      grep -qx "systemctl enable --now zel-alpaca" "$root/var/log/stand-ins.log" || fail "zel-alpaca was not enabled"
      in_root zel-alpaca --help | grep -q -- "--bind" || fail "the installed zel-alpaca takes no --bind"
      ;;
  esac
  echo "$which: every marked step ran as written"
done
stamp "install-docs done"
