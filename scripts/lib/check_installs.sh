#!/usr/bin/env bash
# Every program the scripts and tests call must come from a package that a
# fresh Debian 12 minbase root has (Priority: required, or apt), or from a
# package the project's own scripts install (with what those depend on). A
# machine that happens to have a program installed hides the missing install
# step; this check does not depend on what the machine has beyond dpkg's
# record of where each program came from.
#
# Run after the suites have installed their packages (scripts/test.sh does),
# so that the dependencies of the declared packages are known to dpkg.
set -euo pipefail
cd "$(dirname "$0")/../.."

# Programs that a called program runs in its turn, which no script names.
# Format: caller needed...
IMPLIED=(
  "cpack file dpkg-shlibdeps"
)

# Packages the scripts install: the arrays handed to zel_install_packages and
# the Windows suite's own lists.
declared_packages() {
  local f
  for f in $(find scripts tests tools -name '*.sh' ! -path scripts/lib/check_installs.sh); do
    # Lines from an "X=(" or "X+=(" array up to its closing parenthesis.
    awk '
      /[A-Z_]*PACKAGES\+?=\(|^[[:space:]]*(TOOLS|WINE)=\(/ { on = 1 }
      on { line = $0; sub(/#.*/, "", line); print line }
      on && /\)/ { on = 0 }
    ' "$f"
  done | sed -e 's/^[^(]*(//' -e 's/).*//' | tr ' \t' '\n\n' |
    sed -e 's/:.*//' | grep -E '^[a-z0-9][a-z0-9.+-]+$' | sort -u
}

# Candidate program names at command positions in the shell scripts and the
# CMake scripts' COMMAND clauses. A heuristic: it over-collects words, and only
# those that name an executable outside the tree are checked.
called_programs() {
  local shells
  # (tests/vm/guest_init runs inside the guest, on the guest's busybox.)
  # (No git: a fresh root may have the tree without it.)
  shells=$(find . \( -path ./.git -o -path './build*' -o -path ./scripts/lib/check_installs.sh \) -prune -o -name '*.sh' -print; echo .ci/run)
  # shellcheck disable=SC2086
  sed -e 's/#.*$//' $shells |
    sed -E -e 's/\$\(/\n/g' -e 's/`/\n/g' -e 's/(\|\||&&|[|;(])/\n/g' |
    sed -E -e 's/^[[:space:]]+//' \
      -e 's/^(if|then|else|elif|do|while|until|exec|time|!|\{)[[:space:]]+//' \
      -e 's/^(\$SUDO|sudo|nice( -n [0-9]+)?|env|command|xargs( -0)?|timeout( -[a-z]+ [A-Z0-9]+)* [0-9.]+[sm]?)[[:space:]]+//' \
      -e 's/^([A-Za-z_][A-Za-z0-9_]*=[^[:space:]]*[[:space:]]+)+//' |
    awk '{print $1}'
  find . \( -path ./.git -o -path './build*' \) -prune -o \( -name CMakeLists.txt -o -name '*.cmake' \) -print |
    xargs grep -ho 'COMMAND [a-z][a-z0-9._+-]*' | awk '{print $2}'
}

# Packages of every package's Depends and Pre-Depends, recursively, as dpkg
# has them installed; a virtual package stands for the installed packages
# that provide it.
closure() {
  dpkg-query -W -f='${Package}\t${Depends}, ${Pre-Depends}\t${Provides}\n' 2>/dev/null |
    awk -F'\t' -v roots="$*" '
      {
        deps[$1] = $2
        n = split($3, pr, ",")
        for (i = 1; i <= n; i++) { v = pr[i]; gsub(/\(.*|[[:space:]]/, "", v); if (v != "") prov[v] = prov[v] " " $1 }
      }
      END {
        n = split(roots, queue, " ")
        head = 1
        while (head <= n) {
          p = queue[head++]
          if (p in seen) continue
          seen[p] = 1
          if (p in prov) { m = split(prov[p], q, " "); for (i = 1; i <= m; i++) queue[++n] = q[i] }
          m = split(deps[p], d, /[,|]/)
          for (i = 1; i <= m; i++) { w = d[i]; gsub(/\(.*|:any|[[:space:]]/, "", w); if (w != "" && !(w in seen)) queue[++n] = w }
        }
        for (p in seen) print p
      }'
}

mapfile -t declared < <(declared_packages)
declare -A provided=()
for p in $(closure "${declared[@]}"); do provided[$p]=1; done

mapfile -t names < <(called_programs | grep -E '^[a-z][a-z0-9._+-]*$' | sort -u)
for entry in "${IMPLIED[@]}"; do
  read -r caller needs <<<"$entry"
  printf '%s\n' "${names[@]}" | grep -qx "$caller" && names+=($needs)
done

missing=0
checked=0
for name in $(printf '%s\n' "${names[@]}" | sort -u); do
  # Only where a fresh root has programs: a tool found elsewhere on this
  # machine's PATH (installed by hand) is not one a fresh machine has.
  path=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin type -P "$name" 2>/dev/null) || continue
  real=$(readlink -f "$path")
  owner=$(dpkg-query -S "$path" 2>/dev/null || dpkg-query -S "/${path#/usr/}" 2>/dev/null ||
    dpkg-query -S "$real" 2>/dev/null) || {
    # Not from a package (a tool installed by hand): a fresh machine lacks it.
    echo "check-installs: $name ($path) belongs to no Debian package: install it from the scripts" >&2
    missing=$((missing + 1))
    continue
  }
  checked=$((checked + 1))
  ok=0
  for pkg in $(printf '%s' "${owner%%: /*}" | tr ',' ' '); do
    pkg=${pkg%%:*}
    prio=$(dpkg-query -W -f='${Priority}' "$pkg" 2>/dev/null || true)
    if [ "$prio" = required ] || [ "$pkg" = apt ] || [ -n "${provided[$pkg]:-}" ]; then ok=1; fi
  done
  if [ $ok = 0 ]; then
    echo "check-installs: $name comes from ${owner%%: /*}, which no script installs and a fresh root lacks" >&2
    missing=$((missing + 1))
  fi
done
echo "check-installs: $checked programs called by the scripts, $missing not installed by them"
[ $missing = 0 ]
