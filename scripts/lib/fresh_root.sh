# Sourced by the suites that try the project on a new machine: a Debian 12
# root as `debootstrap --variant=minbase` leaves it, made once and kept as a
# tar file in ~/.cache/zel_filter/debootstrap, unpacked afresh for each use.
#
#   zel_fresh_root DIR    unpacks a fresh root into DIR (made if missing)
#   zel_enter_root DIR    a fresh root in DIR (anything there first removed),
#                         with /proc mounted, this machine's resolv.conf, and
#                         no service started by a package's scripts
#   zel_leave_root DIR    unmounts its /proc and removes it (kept with
#                         ZEL_KEEP_ROOT=1, for a look)
#
# $SUDO (empty for root) runs the commands that need root.
zel_fresh_root() {
  local root="$1"
  local cache="${XDG_CACHE_HOME:-$HOME/.cache}/zel_filter/debootstrap"
  local tarball="$cache/bookworm-minbase-amd64.tar"
  if [ ! -f "$tarball" ]; then
    local mirror="${ZEL_DEBIAN_MIRROR:-http://deb.debian.org/debian}" work
    mkdir -p "$cache"
    work=$(mktemp -d "$cache/.work.XXXXXX")
    echo "fresh root: debootstrap --variant=minbase bookworm from $mirror (once; kept in $tarball)"
    ${SUDO:-} debootstrap --variant=minbase bookworm "$work/root" "$mirror" >"$work/log" 2>&1 ||
      { tail -20 "$work/log"; return 1; }
    ${SUDO:-} tar -C "$work/root" --numeric-owner -cf "$tarball.tmp" .
    mv "$tarball.tmp" "$tarball"
    ${SUDO:-} rm -rf "$work"
  fi
  mkdir -p "$root"
  ${SUDO:-} tar -C "$root" --numeric-owner -xf "$tarball"
}

zel_enter_root() {
  local root="$1"
  ${SUDO:-} rm -rf "$root"
  zel_fresh_root "$root"
  ${SUDO:-} mount -t proc proc "$root/proc"
  ${SUDO:-} cp /etc/resolv.conf "$root/etc/resolv.conf"
  # No service starts inside the root: nothing here runs systemd.
  printf '#!/bin/sh\nexit 101\n' | ${SUDO:-} tee "$root/usr/sbin/policy-rc.d" >/dev/null
  ${SUDO:-} chmod 755 "$root/usr/sbin/policy-rc.d"
}

zel_leave_root() {
  local root="$1"
  if mountpoint -q "$root/proc"; then ${SUDO:-} umount "$root/proc"; fi
  if [ "${ZEL_KEEP_ROOT:-0}" != 1 ]; then ${SUDO:-} rm -rf "$root"; fi
}
