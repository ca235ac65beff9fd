# Sourced by the suites that try the project on a new machine: a Debian 12
# root as `debootstrap --variant=minbase` leaves it, made once and kept as a
# tar file in ~/.cache/zel_filter/debootstrap, unpacked afresh for each use.
#
#   zel_fresh_root DIR    unpacks a fresh root into DIR (made if missing)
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
