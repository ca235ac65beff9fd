#!/usr/bin/env bash
# Debian's arm64 and armhf packages for cross builds and ARM guests, fetched
# without touching the machine's own dpkg: a private apt state (its own lists,
# cache and sources, architectures arm64 and armhf) and `apt-get download`,
# the packages unpacked with `dpkg -x`, never installed.
#
#   arm-sysroot.sh sysroot ARCH       build (once) the sysroot of ARCH (arm64 or
#                                     armhf) and print its path
#   arm-sysroot.sh sysroot ARCH packages
#                                     the sysroot the Debian packages are built
#                                     over (debian/control's build dependencies),
#                                     with every run-time library package also
#                                     unpacked whole, control files included, below
#                                     .packages/ for dpkg-shlibdeps -S
#   arm-sysroot.sh download ARCH DIR PACKAGE...
#                                     download these packages of ARCH (and no
#                                     dependencies) into DIR
#   arm-sysroot.sh apt-cache ARGS...  apt-cache over the private state
#
# The sysroot holds the libraries and headers the build needs beyond the cross
# compiler's own, and the target's C and C++ run-time libraries, unpacked from
# their Debian packages with every dependency, so it also serves as the root
# of programs run under qemu-user and of the ARM test guests. Everything is kept in $ZEL_ARM_CACHE (default
# ~/.cache/zel_filter/arm); a sysroot is rebuilt only when its package list changes.
set -euo pipefail

CACHE="${ZEL_ARM_CACHE:-}"
[ -n "$CACHE" ] || CACHE="${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/zel_filter/arm"
APT_DIR="$CACHE/apt"

# What the cross builds link against beyond the cross compiler's own C and C++
# libraries (Debian's *-cross packages), and those libraries again as the
# target has them, to run the programs. Their dependencies come along.
SYSROOT_PACKAGES=(libc6 libstdc++6 libudev-dev libgtest-dev libgmock-dev libhidapi-dev
                  nlohmann-json3-dev)

# The Debian packages' build dependencies for the target (debian/control).
PACKAGE_SYSROOT_PACKAGES=(libc6 libstdc++6 libudev-dev libexpat1-dev libindi-dev libboost-dev
                          nlohmann-json3-dev)

log() { echo "arm-sysroot: $*" >&2; }
die() { log "$*"; exit 1; }

check_arch() {
    case "$1" in
        arm64 | armhf) ;;
        *) die "unknown architecture '$1' (arm64 or armhf)" ;;
    esac
}

# The machine's own sources, seen by a private apt that knows only ARM
# architectures and believes nothing is installed.
setup_apt() {
    if [ ! -f "$APT_DIR/apt.conf" ]; then
        mkdir -p "$APT_DIR/state/lists/partial" "$APT_DIR/cache/archives/partial" "$APT_DIR/sources"
        : >"$APT_DIR/state/status"
        local f found=0
        for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
            [ -f "$f" ] || continue
            cp "$f" "$APT_DIR/sources/"
            found=1
        done
        if [ -s /etc/apt/sources.list ]; then
            cp /etc/apt/sources.list "$APT_DIR/sources/00-sources.list"
            found=1
        fi
        [ "$found" -eq 1 ] || die "the machine has no apt sources to copy"
        cat >"$APT_DIR/apt.conf.tmp" <<EOF
Dir::State "$APT_DIR/state";
Dir::State::status "$APT_DIR/state/status";
Dir::Cache "$APT_DIR/cache";
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$APT_DIR/sources";
APT::Architecture "arm64";
APT::Architectures "arm64,armhf";
APT::Sandbox::User "root";
Acquire::Languages "none";
EOF
        mv "$APT_DIR/apt.conf.tmp" "$APT_DIR/apt.conf"
    fi
    export APT_CONFIG="$APT_DIR/apt.conf"
    [ -f "$APT_DIR/state/updated" ] || update_lists
}

update_lists() {
    log "reading the package lists for arm64 and armhf (kept in $APT_DIR)"
    apt-get update -q -o DPkg::Lock::Timeout=900 >&2 || die "apt-get update (private state) failed"
    touch "$APT_DIR/state/updated"
}

# Every package of the list with the dependencies apt would install on an
# empty ARCH system, as name:arch=version.
resolve() {
    local arch="$1"
    shift
    local names=() p
    for p in "$@"; do names+=("$p:$arch"); done
    apt-get -s -q install --no-install-recommends "${names[@]}" 2>&1 |
        awk -v arch="$arch" '
            $1 == "Inst" {
                # Inst NAME [OLD] (VERSION ORIGIN... [ARCH]) [...]
                v = ""; a = ""
                for (i = 3; i <= NF; i++) {
                    if (v == "" && substr($i, 1, 1) == "(") v = substr($i, 2)
                    if (a == "" && $i ~ /^\[[a-z0-9]+\]\)$/) a = substr($i, 2, length($i) - 3)
                }
                n = $2; sub(/:.*/, "", n)
                print (a == "all" ? n : n ":" a) "=" v
            }
            /^E:/ { print > "/dev/stderr"; failed = 1 }
            END { exit failed }'
}

# Downloads the packages given as name:arch[=version] into DIR.
get_debs() {
    local dir="$1"
    shift
    mkdir -p "$dir"
    (cd "$dir" && apt-get download -q "$@" >&2)
}

# A list that has gone stale (the mirror dropped a version) is read anew once.
fetch() {
    get_debs "$@" && return 0
    update_lists
    get_debs "$@" || die "apt-get download failed"
}

# The packages with every dependency, as an empty system of ARCH would get them.
fetch_closure() {
    local arch="$1" dir="$2"
    shift 2
    local specs
    # shellcheck disable=SC2086
    if ! specs=$(resolve "$arch" "$@") || ! get_debs "$dir" $specs; then
        update_lists
        specs=$(resolve "$arch" "$@") || die "cannot resolve $* for $arch"
        # shellcheck disable=SC2086
        get_debs "$dir" $specs || die "apt-get download failed"
    fi
}

# Package files use absolute symlinks (/lib/ld-linux-*.so.* for one); inside
# a sysroot they must point within it.
relative_links() {
    local root="$1" link target rel
    while IFS= read -r -d '' link; do
        target=$(readlink "$link")
        case "$target" in /*) ;; *) continue ;; esac
        rel=$(realpath -m --relative-to="$(dirname "$link")" "$root$target")
        ln -sfn "$rel" "$link"
    done < <(find "$root" -type l -print0)
}

cmd_sysroot() {
    local arch="$1" set="${2:-tests}"
    check_arch "$arch"
    local dest="$CACHE/sysroot-$arch" packages=("${SYSROOT_PACKAGES[@]}")
    case "$set" in
        tests) ;;
        packages) dest="$CACHE/sysroot-packages-$arch"; packages=("${PACKAGE_SYSROOT_PACKAGES[@]}") ;;
        *) die "unknown sysroot '$set' (tests or packages)" ;;
    esac
    local key
    key=$(printf '%s\n' "$arch" "${packages[@]}" | sha256sum | cut -c1-16)
    if [ -f "$dest/.zel-sysroot" ] && [ "$(cat "$dest/.zel-sysroot")" = "$key" ]; then
        echo "$dest"
        return 0
    fi
    need apt-get dpkg-deb realpath
    setup_apt
    log "building the $arch sysroot ($set) in $dest"
    local work
    work=$(mktemp -d "$CACHE/.sysroot-$arch.XXXXXX")
    fetch_closure "$arch" "$work/debs" "${packages[@]}"
    local deb
    for deb in "$work"/debs/*.deb; do
        dpkg-deb -x "$deb" "$work/root"
        # A library package, for dpkg-shlibdeps: its files and DEBIAN/ with its
        # symbols or shlibs file.
        # (Multi-Arch: foreign tools may bring libraries of the other ARM
        # architecture along: only the target's own count.)
        if [ "$set" = packages ] && [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] &&
            dpkg-deb --ctrl-tarfile "$deb" | tar -t 2>/dev/null | grep -E '^\./(symbols|shlibs)$' >/dev/null; then
            mkdir -p "$work/root/.packages"
            dpkg-deb -R "$deb" "$work/root/.packages/$(dpkg-deb -f "$deb" Package)"
        fi
    done
    relative_links "$work/root"
    ls "$work/debs" >"$work/root/.zel-packages"
    echo "$key" >"$work/root/.zel-sysroot"
    rm -rf "$dest"
    mv "$work/root" "$dest"
    rm -rf "$work"
    echo "$dest"
}

need() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || die "$tool not found"
    done
}

[ $# -ge 1 ] || die "usage: arm-sysroot.sh sysroot ARCH | download ARCH DIR PACKAGE... | apt-cache ARGS..."
verb="$1"
shift
mkdir -p "$CACHE"
# One user of the cache at a time: the builds of both targets may start at once.
exec 9>"$CACHE/.lock"
flock 9
case "$verb" in
    sysroot) [ $# -ge 1 ] && [ $# -le 2 ] || die "usage: arm-sysroot.sh sysroot ARCH [tests|packages]"; cmd_sysroot "$@" ;;
    download)
        [ $# -ge 3 ] || die "usage: arm-sysroot.sh download ARCH DIR PACKAGE..."
        check_arch "$1"
        setup_apt
        arch="$1" dir="$2"
        shift 2
        specs=()
        for p in "$@"; do specs+=("$p:$arch"); done
        fetch "$dir" "${specs[@]}"
        ;;
    apt-cache) setup_apt; apt-cache "$@" ;;
    *) die "unknown verb $verb" ;;
esac
