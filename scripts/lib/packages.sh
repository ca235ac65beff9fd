# Sourced by the build and test scripts: installs the Debian packages given
# that are not installed yet. The package lists are refreshed only when the
# install cannot go ahead without it, so a run of several scripts refreshes
# them once at most.
# With ZEL_INSTALL_ONLY=1 the calling script ends right after its install
# (scripts/test.sh installs every suite's packages before running any).
zel_install_packages() {
  zel_install_packages_now "$@"
  if [ "${ZEL_INSTALL_ONLY:-}" = 1 ]; then exit 0; fi
}
zel_install_packages_now() {
  local missing=() p sudo=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  local apt=($sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -q)
  echo "== installing: ${missing[*]}"
  if ! "${apt[@]}" install -y --no-install-recommends "${missing[@]}"; then
    "${apt[@]}" update
    "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
  fi
}
