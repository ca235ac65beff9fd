#!/usr/bin/env bash
# An install to /usr/local as the README gives it: `cmake --install`, then
# `ldconfig`. Before ldconfig a program built with pkg-config cannot find the
# library; after it, the program runs with no run path of its own, and the
# installed zelwheel carries none either.
# Runs in a private mount namespace, over an empty /usr/local and a loader
# cache of its own, so that the machine's are left as they were.
#   usr_local.sh BUILD_DIR    (exit 77: no mount namespace can be made here)
set -euo pipefail
build=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
if [ -z "${ZEL_USR_LOCAL_NAMESPACE:-}" ]; then
  args=(--mount --propagation private)
  [ "$(id -u)" -eq 0 ] || args+=(--map-root-user)
  if ! unshare "${args[@]}" true 2>/dev/null; then
    echo "skipped: this machine lets the test make no mount namespace"
    exit 77
  fi
  exec env ZEL_USR_LOCAL_NAMESPACE=1 unshare "${args[@]}" bash "$0" "$@"
fi

mount -t tmpfs tmpfs /usr/local
work=/usr/local/.zel-test  # on the namespace's tmpfs: gone with it
mkdir "$work"
cmake --install "$build" --prefix /usr/local >/dev/null
unset LD_LIBRARY_PATH

if readelf -d /usr/local/bin/zelwheel | grep -Eq 'RUNPATH|RPATH'; then
  echo "zelwheel under /usr/local carries a run path:" >&2
  readelf -d /usr/local/bin/zelwheel | grep -E 'RUNPATH|RPATH' >&2
  exit 1
fi

# pkg-config finds /usr/local on its default path.
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror "$here/consumer.c" $(pkg-config --cflags --libs zel_filter) -o "$work/consumer"
cp /etc/ld.so.cache "$work/ld.so.cache"
mount --bind "$work/ld.so.cache" /etc/ld.so.cache
if "$work/consumer" >/dev/null 2>&1; then
  echo "the consumer ran before ldconfig: the loader cache already knew the library" >&2
  exit 1
fi
# ldconfig rebuilds the cache (here the namespace's copy; -X: the installed
# SONAME links are already in place, and no other directory is touched).
ldconfig -X -C "$work/ld.so.cache.new"
mount --bind "$work/ld.so.cache.new" /etc/ld.so.cache
"$work/consumer" | grep -q "consumer ok"
/usr/local/bin/zelwheel --version | grep -q "^zelwheel "
/usr/local/bin/zelwheel --simulate 1 --json move 0 3 | grep -q '"position":3'
echo "/usr/local install usable after ldconfig"
