#!/usr/bin/env bash
# The Debian packages as a user gets them: built from debian/ with
# dpkg-buildpackage, checked by lintian (no error, no warning), their public
# ABI compared with the baseline kept in tools/packaging/abi, put into an apt
# repository, and installed with apt from that repository into a fresh
# Debian 12 root, where they are used as a user in plugdev, checked, and
# purged again without a trace.
#
#   ZEL_PKG_BUILD_ROOT=build   the work goes to <root>/packages
#   ZEL_KEEP_ROOT=1            leave the fresh root in place (for a look)
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
host_arch=$(dpkg --print-architecture)
if [ "$host_arch" != amd64 ]; then
  echo "80-packages: the fresh root is an amd64 one; this machine is $host_arch: nothing done"
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# What debian/control builds with, and the tools around it.
PACKAGES=(build-essential debhelper dh-python python3-all python3-setuptools pybuild-plugin-pyproject
          cmake ninja-build pkgconf libudev-dev libexpat1-dev libindi-dev libboost-dev
          nlohmann-json3-dev lintian apt-utils debootstrap abigail-tools git doxygen)
. scripts/lib/packages.sh
. scripts/lib/fresh_root.sh
. scripts/lib/debs.sh
zel_install_packages "${PACKAGES[@]}"

stamp() { echo "== [$(date -u +%T)] $*"; }
fail() { echo "80-packages: $*" >&2; exit 1; }

WORK="${ZEL_PKG_BUILD_ROOT:-build}/packages"
WORK=$(mkdir -p "$WORK" && cd "$WORK" && pwd)
JOBS=$(nproc)
[ "$JOBS" -le 4 ] || JOBS=4
VERSION=$(sed -n 's/^project(ZEL_filter VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# The version is set once, in CMakeLists.txt; the other places that state it
# must agree.
stamp "version $VERSION"
[ "$(dpkg-parsechangelog -S Version)" = "$VERSION" ] ||
  fail "debian/changelog is at $(dpkg-parsechangelog -S Version), CMakeLists.txt at $VERSION"
grep -qx "version = \"$VERSION\"" python/pyproject.toml || fail "python/pyproject.toml does not say version $VERSION"
grep -q "^## \[$VERSION\]" CHANGELOG.md || fail "CHANGELOG.md has no entry for $VERSION"

stamp "amd64: dpkg-buildpackage, lintian"
zel_build_debs amd64 "$WORK" || fail "the amd64 packages"
changes="$WORK/zel-filter_${VERSION}_amd64.changes"
[ -f "$changes" ] || fail "no $changes"

stamp "the packages"
debs=("$WORK"/*.deb)
want_pkgs=(libzel-filter1 libzel-filter-sim1 libzel-filter-dev libzel-filter-doc zelwheel indi-zel-wheel
           zel-alpaca python3-zel-filter)
for pkg in "${want_pkgs[@]}"; do
  ls "$WORK/${pkg}_${VERSION}_"*.deb >/dev/null 2>&1 || fail "$pkg was not made"
done
for pkg in libzel-filter1 libzel-filter-sim1 zelwheel indi-zel-wheel zel-alpaca; do
  [ -f "$WORK/${pkg}-dbgsym_${VERSION}_amd64.deb" ] || fail "$pkg has no -dbgsym package"
done
# What each package must carry beyond what lintian looks at.
deb_has() {
  local deb="$WORK/$1_${VERSION}_$2.deb"; shift 2
  local contents f
  contents=$(dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's/^\.//')
  for f in "$@"; do
    grep -qxF "$f" <<<"$contents" || fail "$(basename "$deb") lacks $f"
  done
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb_has libzel-filter1 amd64 "/usr/lib/$multiarch/libZEL_filter.so.1" /lib/udev/rules.d/70-zel-filter.rules
deb_has indi-zel-wheel amd64 /usr/bin/indi_zel_wheel /usr/share/indi/indi_zel_wheel.xml
deb_has zel-alpaca amd64 /usr/bin/zel-alpaca /lib/systemd/system/zel-alpaca.service
deb_has python3-zel-filter all /usr/lib/python3/dist-packages/zel_filter/__init__.py
deb_has libzel-filter-doc all /usr/share/doc/libzel-filter-doc/html/index.html \
  /usr/share/doc/libzel-filter-doc/html/jquery.js
deb_has libzel-filter-dev amd64 /usr/share/man/man3/ZELSetPosition.3.gz /usr/share/doc/libzel-filter-dev/examples/basic.c
for pkg in libzel-filter1:amd64 libzel-filter-sim1:amd64 libzel-filter-dev:amd64 zelwheel:amd64 indi-zel-wheel:amd64 \
    zel-alpaca:amd64 python3-zel-filter:all; do
  deb_has "${pkg%:*}" "${pkg#*:}" "/usr/share/doc/${pkg%:*}/README.md.gz"
done
# jQuery is Debian's, not a copy in the reference.
dpkg-deb --contents "$WORK/libzel-filter-doc_${VERSION}_all.deb" |
  grep -qE ' \./usr/share/doc/libzel-filter-doc/html/jquery\.js -> [./]*/?(usr/share/)?javascript/jquery/jquery\.js$' ||
  fail "libzel-filter-doc's jquery.js is not a link to libjs-jquery's"
dpkg-deb -f "$WORK/libzel-filter-doc_${VERSION}_all.deb" Depends | grep -qw libjs-jquery ||
  fail "libzel-filter-doc does not depend on libjs-jquery"
# The pkg-config files say /usr plainly.
for pc in zel_filter zel_filter_sim; do
  dpkg-deb --fsys-tarfile "$WORK/libzel-filter-dev_${VERSION}_amd64.deb" |
    tar -xOf - "./usr/lib/$multiarch/pkgconfig/$pc.pc" | grep -qx 'prefix=/usr' || fail "$pc.pc: prefix is not /usr"
done
dpkg-deb -I "$WORK/libzel-filter1_${VERSION}_amd64.deb" symbols | grep -q '^libZEL_filter.so.1 ' ||
  fail "libzel-filter1 has no symbols file"
# The postinst re-runs udev on wheels already plugged in; the USB IDs it looks
# for are read from the installed rule, with the postinst's own expression.
postinst=$(dpkg-deb -I "$WORK/libzel-filter1_${VERSION}_amd64.deb" postinst)
ids_line=$(grep -m1 '^[[:space:]]*ids=\$(sed ' <<<"$postinst") || fail "the libzel-filter1 postinst reads no USB IDs"
rule="$WORK/src/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)/tools/70-zel-filter.rules"
cache="$WORK/src/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)/CMakeCache.txt"
want_ids=""
for v in ZEL_PRODUCT_ID_1 ZEL_PRODUCT_ID_2; do
  want_ids+=" $(printf '%04x:%04x' "$(sed -n 's/^ZEL_VENDOR_ID:STRING=//p' "$cache")" "$(sed -n "s/^$v:STRING=//p" "$cache")")"
done
ids=""
eval "${ids_line#"${ids_line%%[![:space:]]*}"}"
[ "$(echo $ids)" = "$(echo $want_ids)" ] || fail "the postinst would trigger udev for '$ids', not '$want_ids'"
grep -q 'udevadm trigger --action=change --subsystem-match=hidraw --parent-match=' <<<"$postinst" ||
  fail "the libzel-filter1 postinst triggers no udev change"
echo "libzel-filter1 postinst: re-runs udev on plugged-in wheels with the IDs$want_ids"
dpkg-deb -f "$WORK/python3-zel-filter_${VERSION}_all.deb" Depends | grep -q 'libzel-filter1' ||
  fail "python3-zel-filter does not depend on libzel-filter1"

stamp "ABI against tools/packaging/abi/amd64"
zel_check_abi amd64 "$WORK" || fail "the ABI of the amd64 libraries"

stamp "apt repository"
repo="$WORK/repo"
bash scripts/apt-repo.sh "$WORK" "$repo"

stamp "install from the repository into a fresh Debian root"
# One fresh root at a time, in $root; left again (unmounted, removed) on exit.
root=""
leave_root() {
  [ -n "$root" ] || return 0
  zel_leave_root "$root"
  root=""
}
enter_root() {
  leave_root
  root="$1"
  zel_enter_root "$root"
}
trap leave_root EXIT
enter_root "$WORK/fresh-root"
in_root() { $SUDO chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive "$@"; }
as_user() { in_root runuser -u astro -- env HOME=/home/astro "$@"; }
$SUDO mkdir -p "$root/srv/zel-repo"
$SUDO cp "$repo"/* "$root/srv/zel-repo/"
echo "deb [trusted=yes] file:/srv/zel-repo ./" | $SUDO tee "$root/etc/apt/sources.list.d/zel-filter.list" >/dev/null
apt_q=(apt-get -q -y -o DPkg::Lock::Timeout=300)
in_root "${apt_q[@]}" update >"$WORK/apt-update.log" 2>&1 || { cat "$WORK/apt-update.log"; fail "apt-get update"; }
ours=(zelwheel indi-zel-wheel zel-alpaca python3-zel-filter libzel-filter-doc)
# What the packages need from Debian (and systemd, for systemd-analyze) is
# installed first, so that the file list taken then is what the purge must
# return to.
deps=$(in_root apt-get -s install "${ours[@]}" | awk '/^Inst /{print $2}' |
  grep -vxE 'libzel-filter1|libzel-filter-sim1|zelwheel|indi-zel-wheel|zel-alpaca|python3-zel-filter|libzel-filter-doc' ||
  true)
in_root "${apt_q[@]}" install --no-install-recommends systemd $deps >"$WORK/apt-deps.log" 2>&1 ||
  { tail -30 "$WORK/apt-deps.log"; fail "apt-get install of the dependencies"; }
echo "dependencies from Debian: $(wc -w <<<"$deps") packages"
# The user the front ends are tried as.
in_root useradd --create-home --groups plugdev astro
# /run is the running system's state (systemd-analyze leaves some), and what
# the user's programs wrote into their home (~/.indi) is the user's: neither
# is the packages'.
file_list() {
  in_root find / -xdev \( -path /proc -o -path /run -o -path /home -o -path /var/cache -o -path /var/lib/apt \
    -o -path /var/log -o -path /tmp \) -prune -o -print | sort
}
file_list >"$WORK/files-before"
in_root "${apt_q[@]}" install "${ours[@]}" >"$WORK/apt-install.log" 2>&1 ||
  { tail -40 "$WORK/apt-install.log"; fail "apt-get install"; }
grep -E '^(Get|Setting up).*(zel|indi)' "$WORK/apt-install.log" | sed -n 's/^\(Setting up [^ ]*\).*/\1/p'

stamp "zelwheel --simulate 2 list, as a user in plugdev"
listing=$(as_user zelwheel --simulate 2 list)
echo "$listing"
[ "$(grep -c 'ZEL' <<<"$listing")" -ge 2 ] || fail "zelwheel listed fewer than two simulated wheels"

stamp "python3: import zel_filter, a simulated move"
as_user python3 -c '
import zel_filter
sim = zel_filter.simulate(wheels=1, slots=5, ms_per_slot=10)
info = zel_filter.wheels()[0]
with zel_filter.open(info.id) as wheel:
    wheel.move(4)
    assert wheel.position == 4, wheel.position
print("moved", info.name, "to slot 4; library", zel_filter.sdk_version())
'

stamp "the INDI driver where INDI clients look"
xml="$root/usr/share/indi/indi_zel_wheel.xml"
[ -f "$xml" ] || fail "no /usr/share/indi/indi_zel_wheel.xml"
in_root python3 -c '
import xml.etree.ElementTree as ET, shutil
drivers = [d for g in ET.parse("/usr/share/indi/indi_zel_wheel.xml").getroot() for d in g.iter("driver")]
assert drivers, "no driver entry"
for d in drivers:
    assert shutil.which(d.text.strip()), d.text + " is not on PATH"
    print("INDI entry", d.get("name"), "->", shutil.which(d.text.strip()))
'
# The driver talks INDI on its standard input and output: asked for its
# properties on the simulator, it defines one device per simulated wheel.
# Its input stays open until both devices are defined (a bound of 300 s only
# as a safety net), then ends, which ends the driver.
wheel_devices() {  # FILE: how many wheel devices its definitions name
  # (Beside them the driver's own status device, "ZEL Filter Wheel".)
  tr -s ' \n' ' ' <"$1" | grep -o "<defSwitchVector device='ZEL [^']*' name='CONNECTION'" |
    grep -v "device='ZEL Filter Wheel'" | sort -u | wc -l
}
check_driver() {
  local defs devices out
  out=$(mktemp)
  (
    echo '<getProperties version="1.7"/>'
    end=$((SECONDS + 300))
    until [ "$(wheel_devices "$out")" -ge 2 ] || [ "$SECONDS" -ge "$end" ]; do sleep 0.2; done
  ) | "$@" env ZEL_SIMULATION=1 ZEL_SIM_WHEELS=2 timeout 600 indi_zel_wheel >"$out" 2>/dev/null || true
  defs=$(tr -s ' \n' ' ' <"$out")
  devices=$(wheel_devices "$out")
  rm -f "$out"
  [ "$devices" -eq 2 ] ||
    { echo "$defs" | head -c 2000; fail "indi_zel_wheel defined $devices simulated wheel devices, not 2"; }
  echo "indi_zel_wheel: a device for each of the 2 simulated wheels"
}
check_driver as_user

stamp "zel-alpaca: its user, its units"
in_root id zel-alpaca
in_root id -nG zel-alpaca | grep -qw plugdev || fail "zel-alpaca is not in plugdev"
# Alpaca has no authentication: installing the package starts no server.
if [ -e "$root/etc/systemd/system/multi-user.target.wants/zel-alpaca.service" ]; then
  fail "zel-alpaca.service is enabled at install"
fi
[ -e "$root/usr/share/doc/libzel-filter-doc/html/jquery.js" ] || fail "the reference's jquery.js leads nowhere"
units=(/lib/systemd/system/zel-alpaca.service)
for unit in "$root"/usr/lib/systemd/user/zel-alpaca*.service; do
  [ -f "$unit" ] && units+=("${unit#"$root"}")
done
# A user unit is read with the user manager's runtime directory.
in_root mkdir -p -m 700 /run/user/0
for unit in "${units[@]}"; do
  mode=()
  case $unit in */user/*) mode=(--user) ;; esac
  out=$(in_root env XDG_RUNTIME_DIR=/run/user/0 systemd-analyze "${mode[@]}" verify "$unit" 2>&1) ||
    { echo "$out"; fail "systemd-analyze verify $unit"; }
  # Warnings about the root itself (no /proc/1 systemd, no kernel command
  # line) are not the unit's; anything naming the unit is.
  if grep -F "$(basename "$unit")" <<<"$out"; then fail "systemd-analyze has remarks on $unit"; fi
  echo "systemd-analyze verify $unit: clean"
done

# No systemd runs here to start the unit (nor in a booted container: this
# machine's PID 1 is not systemd). The unit's program is started by hand as
# the unit would: as zel-alpaca, on simulated wheels, kept to 127.0.0.1 on a
# free port, asked for its Alpaca API versions, and stopped by its PID.
stamp "zel-alpaca as its own user, answering on 127.0.0.1"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# The shell writes its PID and becomes the server (exec), so that the server
# is stopped by that PID.
in_root sh -c 'echo $$ >/tmp/zel-alpaca.pid; exec setpriv --reuid=zel-alpaca --regid=zel-alpaca \
  --init-groups env ZEL_FILTER_CONFIG=/tmp/zel-alpaca-test.json zel-alpaca --simulate 1 \
  --bind 127.0.0.1 --port "$1" --no-discovery' sh "$port" >"$WORK/alpaca.log" 2>&1 &
answer=$(python3 - "$port" <<'PY'
import json, sys, time, urllib.request
url = "http://127.0.0.1:%s/management/apiversions" % sys.argv[1]
end = time.monotonic() + 300  # a safety net: the loop ends at the first answer
while time.monotonic() < end:
    try:
        with urllib.request.urlopen(url, timeout=2) as r:
            print(json.load(r)["Value"]); break
    except OSError:
        time.sleep(0.1)
PY
)
alpaca_pid=$(cat "$root/tmp/zel-alpaca.pid" 2>/dev/null || true)
[ -n "$alpaca_pid" ] && $SUDO kill "$alpaca_pid" 2>/dev/null || true
wait 2>/dev/null || true
[ "$answer" = "[1]" ] || { cat "$WORK/alpaca.log"; fail "zel-alpaca did not answer /management/apiversions (got '$answer')"; }
echo "zel-alpaca (user zel-alpaca) answered on 127.0.0.1:$port: API versions $answer"

stamp "zelwheel --simulate without the simulator library"
in_root "${apt_q[@]}" remove libzel-filter-sim1 >"$WORK/apt-remove-sim.log" 2>&1 ||
  { tail -20 "$WORK/apt-remove-sim.log"; fail "apt-get remove libzel-filter-sim1"; }
out=$(as_user zelwheel --simulate 1 list 2>&1) && fail "zelwheel --simulate ran without libzel-filter-sim1: $out"
grep -q "libZEL_filter_sim.so.1.*package libzel-filter-sim1" <<<"$out" || fail "the message names no package: $out"
echo "$out"

stamp "apt-get purge"
in_root "${apt_q[@]}" purge "${ours[@]}" libzel-filter1 libzel-filter-sim1 >"$WORK/apt-purge.log" 2>&1 || { tail -30 "$WORK/apt-purge.log"; fail "apt-get purge"; }
left=$(in_root dpkg -l | awk '$1 != "un" && $2 ~ /zel/' || true)
[ -z "$left" ] || { echo "$left"; fail "packages left after the purge"; }
if in_root getent passwd zel-alpaca; then fail "the user zel-alpaca is left after the purge"; fi
if in_root getent group zel-alpaca; then fail "the group zel-alpaca is left after the purge"; fi
file_list >"$WORK/files-after"
if ! diff -u "$WORK/files-before" "$WORK/files-after" >"$WORK/files.diff"; then
  cat "$WORK/files.diff"; fail "the purge did not bring the root back to its files before the install"
fi
echo "purged: no package, user, group or file left"

# docs/reference/indi.md's install from source, run as written (its first sh block) on
# another fresh root, as root with sudo there as on a user's machine. The
# build is held to $JOBS jobs from outside the lines.
stamp "docs/reference/indi.md's install from source, as written, on a fresh root"
steps=$(awk '/^## Building and installing/{in_section=1} /^## Running/{in_section=0}
  in_section && /^```sh$/{block++; next} in_section && /^```$/{if (block == 1) exit} in_section && block == 1' docs/reference/indi.md)
[ -n "$steps" ] || fail "docs/reference/indi.md has no sh block under 'Building and installing'"
echo "$steps"
enter_root "$WORK/fresh-root-source"
in_root "${apt_q[@]}" update >"$WORK/apt-update-2.log" 2>&1 || { cat "$WORK/apt-update-2.log"; fail "apt-get update"; }
in_root "${apt_q[@]}" install --no-install-recommends sudo >"$WORK/apt-sudo.log" 2>&1 ||
  { tail -20 "$WORK/apt-sudo.log"; fail "apt-get install sudo"; }
# apt's question "Do you want to continue?" answered yes, as the user would.
echo 'APT::Get::Assume-Yes "true";' | $SUDO tee "$root/etc/apt/apt.conf.d/90answer-yes" >/dev/null
$SUDO mkdir -p "$root/src/ZEL_filter"
zel_copy_tree "$root/src/ZEL_filter" || fail "copying the source tree into the fresh root"
printf '%s\n' "$steps" | $SUDO tee "$root/src/steps.sh" >/dev/null
in_root env CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" sh -c 'cd /src/ZEL_filter && bash -e /src/steps.sh' \
  >"$WORK/indi-doc.log" 2>&1 || { tail -40 "$WORK/indi-doc.log"; fail "docs/reference/indi.md's steps failed on a fresh root"; }
for f in /usr/bin/indi_zel_wheel /usr/share/indi/indi_zel_wheel.xml /usr/bin/zelwheel; do
  [ -e "$root$f" ] || fail "docs/reference/indi.md's steps installed no $f"
done
in_root ldconfig -p | grep -q 'libZEL_filter.so.1 ' || fail "the loader does not know libZEL_filter.so.1"
check_driver in_root
echo "docs/reference/indi.md: the steps work as written"
stamp "packages done"
