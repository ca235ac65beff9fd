# Sourced by the suites that make the Debian packages (scripts/ci/80-packages.sh
# for amd64, scripts/ci/15-arm.sh for arm64 and armhf).
#
#   zel_build_debs ARCH DIR   builds the packages of ARCH from debian/ with
#                             dpkg-buildpackage into DIR, checks them with
#                             lintian (no error, no warning) and lists them
#                             with their sizes. A cross build (ARCH other than
#                             this machine's) makes the architecture-dependent
#                             packages over the sysroot of scripts/arm-sysroot.sh.
#   zel_check_abi ARCH DIR    compares the public ABI of both libraries of that
#                             build with the baseline in tools/packaging/abi/ARCH
#                             (abidiff): fails on an incompatible change.
#
# Needs debhelper, lintian, abigail-tools and, for a cross build, the cross compiler.
#
# The callers run these as "zel_build_debs ... || exit 1", which turns off
# set -e inside: every step that can fail says so and returns.

# zel_copy_tree DEST: the source tree (the current directory) copied to DEST:
# in a git checkout, the files git sees (tracked and new, nothing ignored);
# in a tree without git (a release tarball, a git archive), every file but
# the build folders and what else .gitignore names. Fails when the copy
# fails or holds no source tree. The files are written through $SUDO (the
# caller's, when DEST is root's and the caller is not).
zel_copy_tree() {
  local dest="$1" cdup
  if command -v git >/dev/null 2>&1 && cdup=$(git rev-parse --show-cdup 2>/dev/null) && [ -z "$cdup" ]; then
    git ls-files -co --exclude-standard -z | tar --null -T - -cf - | ${SUDO:-} tar -C "$dest" -xf - ||
      { echo "copying the git tree to $dest failed" >&2; return 1; }
  else
    tar --anchored --exclude='./build*' --exclude=./.cache --exclude=./compile_commands.json \
      --exclude=./.git -cf - . | ${SUDO:-} tar -C "$dest" -xf - ||
      { echo "copying the source tree to $dest failed" >&2; return 1; }
  fi
  [ -f "$dest/CMakeLists.txt" ] && [ -f "$dest/debian/changelog" ] ||
    { echo "copying the source tree to $dest copied no source tree (no CMakeLists.txt, debian/changelog)" >&2; return 1; }
}

zel_build_debs() {
  local arch="$1" dir="$2" jobs
  jobs=$(nproc) || return 1
  [ "$jobs" -le 4 ] || jobs=4
  mkdir -p "$dir" || return 1
  dir=$(cd "$dir" && pwd) || return 1
  rm -rf "$dir/src" "$dir"/*.deb "$dir"/*.changes "$dir"/*.buildinfo || return 1
  # dpkg-buildpackage writes its packages beside the source tree, which is
  # copied below DIR for it.
  mkdir -p "$dir/src" || return 1
  zel_copy_tree "$dir/src" || return 1
  # Debian's own tools, not those of a Python or compiler found first on PATH.
  local env=(env PATH=/usr/sbin:/usr/bin:/sbin:/bin DEB_BUILD_OPTIONS=nocheck) how=(-b)
  if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    local sysroot
    sysroot=$(bash scripts/arm-sysroot.sh sysroot "$arch" packages) || return 1
    # The build dependencies are in the sysroot, not installed for ARCH here.
    env+=(ZEL_ARM_SYSROOT="$sysroot")
    how=(-a "$arch" -B -d)
  fi
  echo "-- dpkg-buildpackage ${how[*]} (log: $dir/build.log)"
  if ! (cd "$dir/src" && "${env[@]}" dpkg-buildpackage "${how[@]}" -us -uc -j"$jobs") >"$dir/build.log" 2>&1; then
    tail -60 "$dir/build.log"
    echo "dpkg-buildpackage for $arch failed" >&2
    return 1
  fi
  local changes
  changes=$(ls "$dir"/*_"$arch".changes) || { echo "dpkg-buildpackage for $arch made no .changes" >&2; return 1; }
  local status=0
  lintian --fail-on error,warning "$changes" >"$dir/lintian.log" 2>&1 || status=$?
  grep -v "^running with root privileges" "$dir/lintian.log" || true
  if [ "$status" -ne 0 ] || grep -qE '^[EW]: ' "$dir/lintian.log"; then
    echo "lintian reports errors or warnings on the $arch packages" >&2
    return 1
  fi
  echo "-- lintian $(lintian --version | awk '{print $2}'): no errors, no warnings on the $arch packages"
  local deb
  for deb in "$dir"/*.deb; do
    printf '%-44s %8s bytes  installed %6s KiB\n' "$(basename "$deb")" "$(stat -c %s "$deb")" \
      "$(dpkg-deb -f "$deb" Installed-Size)"
  done
}

zel_check_abi() {
  local arch="$1" dir="$2" version objdir
  version=$(sed -n 's/^project(ZEL_filter VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  [ -n "$version" ] || { echo "no project version in CMakeLists.txt" >&2; return 1; }
  objdir="$dir/src/obj-$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)"
  [ -d "$objdir" ] || { echo "no build directory $objdir" >&2; return 1; }
  # abidiff's exit status is a bit set: 4 an ABI change (additions only:
  # compatible), 8 an incompatible change, 1 and 2 an error of its own.
  local lib so baseline status report
  for lib in src/libZEL_filter tools/sim_lib/libZEL_filter_sim; do
    so="$objdir/$lib.so.$version"
    baseline="tools/packaging/abi/$arch/$(basename "$lib").so.1.abi"
    [ -f "$baseline" ] || { echo "no ABI baseline $baseline (scripts/abi-baseline.sh makes it)" >&2; return 1; }
    status=0
    report=$(abidiff --headers-dir2 include --drop-private-types --exported-interfaces-only \
      "$baseline" "$so") || status=$?
    if [ $((status & 3)) -ne 0 ]; then
      echo "$report"; echo "abidiff could not compare $(basename "$lib") (status $status)" >&2; return 1
    elif [ $((status & 8)) -ne 0 ]; then
      echo "$report"
      echo "$(basename "$lib").so.1 ($arch) changed its ABI incompatibly: keep it, or raise the SONAME (docs/reference/versioning.md)" >&2
      return 1
    elif [ $((status & 4)) -ne 0 ]; then
      echo "$report"
      echo "$(basename "$lib").so.1 ($arch): compatible additions; record them with scripts/abi-baseline.sh"
    else
      echo "$(basename "$lib").so.1 ($arch): the ABI of the baseline, unchanged"
    fi
  done
  # The guard itself: a library with one function fewer than the baseline
  # must read as an incompatible change.
  abidw --headers-dir include --drop-private-types --exported-interfaces-only --no-corpus-path \
    --no-comp-dir-path --no-show-locs --type-id-style hash "$objdir/src/libZEL_filter.so.$version" >"$dir/abi-full.abi" ||
    { echo "abidw failed on libZEL_filter.so.$version" >&2; return 1; }
  grep -v "elf-symbol name='ZELGetPosition'" "$dir/abi-full.abi" >"$dir/abi-fewer.abi" || return 1
  status=0
  abidiff "$dir/abi-full.abi" "$dir/abi-fewer.abi" >"$dir/abi-guard.txt" || status=$?
  if [ $((status & 8)) -eq 0 ]; then
    cat "$dir/abi-guard.txt"; echo "the ABI guard missed a removed function (status $status)" >&2; return 1
  fi
  echo "ABI guard ($arch): a removed function is caught (abidiff status $status)"
}
