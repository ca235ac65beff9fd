#!/usr/bin/env bash
# interrupt_when_ready.sh [--after REGEX] COMMAND...: runs COMMAND and, once
# it has written its first line on stdout (or the first one matching REGEX),
# its sign that it is up and catching Ctrl-C, sends SIGINT to its process
# group, as a terminal's Ctrl-C does. Its stdout passes through; the exit
# status is COMMAND's.
#
# A sanitizer build, an emulator or wine on a loaded machine may take many
# seconds to start, so nothing here waits a fixed time: the bound on that line
# (ZEL_READY_BOUND_S, 300 s) is only a safety net. When it passes, or the
# command ends without the line, this says so on stderr and exits 125.
set -u
pattern=""
if [ "${1:-}" = --after ]; then
  pattern=$2
  shift 2
fi
bound=${ZEL_READY_BOUND_S:-300}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkfifo "$dir/out"
set +m
# A group of its own, which is what Ctrl-C reaches (wine runs the program in
# a process of its own); SIGINT as a terminal leaves it, not ignored as a
# background job's.
setsid env --default-signal=INT "$@" >"$dir/out" &
pid=$!
exec 3<"$dir/out"
deadline=$((SECONDS + bound))
ready=0
while [ "$SECONDS" -lt "$deadline" ] && IFS= read -r -t $((deadline - SECONDS)) -u 3 line; do
  printf '%s\n' "$line"
  if [ -z "$pattern" ] || [[ ${line%$'\r'} =~ $pattern ]]; then
    ready=1
    break
  fi
done
if [ "$ready" -eq 1 ]; then
  kill -INT -- "-$pid" 2>/dev/null || kill -INT "$pid"
  cat <&3
  wait "$pid"
  exit $?
fi
if kill -0 "$pid" 2>/dev/null; then
  echo "interrupt_when_ready: no line${pattern:+ matching '$pattern'} on stdout within ${bound} s from: $*" >&2
  kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid"
else
  printf '%s' "${line:-}"
  echo "interrupt_when_ready: the command ended without a line${pattern:+ matching '$pattern'} on stdout: $*" >&2
fi
cat <&3
wait "$pid"
exit 125
