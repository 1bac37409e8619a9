#!/bin/bash
# Runs a Windows program under Wine (CTest's cross-compiling emulator).
#
# Wine's background services inherit the descriptors of the first Wine
# process of a prefix; were that a test, CTest's output pipes would stay open
# and runs would hang. So, once per prefix and under a lock, start a
# persistent wineserver and one trivial Wine process with every descriptor
# detached, and only then run the program. `wine-run.sh --shutdown` stops
# that prefix's server (never by process name); `--running` tells whether it
# still runs.
#
# WINEDLLOVERRIDES=winedbg.exe=d makes a crashing program exit nonzero
# instead of sometimes 0.
set -u
find_tool() { for c in "$@"; do if command -v "$c" >/dev/null 2>&1; then command -v "$c"; return; fi
  [ -x "$c" ] && { echo "$c"; return; }; done; echo "$1"; }
WINE64=$(find_tool wine64 /usr/lib/wine/wine64)
WINESERVER=$(find_tool wineserver64 /usr/lib/wine/wineserver64 wineserver)
: "${WINEPREFIX:=${HOME:-/root}/.cache/mproxy-wine}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
mkdir -p "$WINEPREFIX"
marker="$WINEPREFIX/.mproxy-server-warm"

if [ "${1:-}" = "--shutdown" ]; then
  "$WINESERVER" -k >/dev/null 2>&1
  rm -f "$marker"
  exit 0
fi

# A marker alone can outlive its server (a killed server, a restarted
# machine with the build tree kept), and a cold start from a test would
# bring the hang back. So the marker records the server's pid and working
# directory (named after the prefix's device and inode), and a run trusts it
# only while that pid still works there (shell built-ins only: it is cheap).
server_id() { printf 'server-%x-%x' $(stat -L -c '%d %i' "$WINEPREFIX"); }
marker_alive() {
  local pid dir
  [ -r "$marker" ] && read -r pid dir <"$marker" 2>/dev/null || return 1
  [ -n "$pid" ] && [ -n "$dir" ] && [ "/proc/$pid/cwd" -ef "$dir" ]
}
find_server() {
  local id d cwd
  id=$(server_id) || return 1
  for d in /proc/[0-9]*; do
    cwd=$(readlink "$d/cwd" 2>/dev/null) || continue
    case "$cwd" in */"$id") echo "${d#/proc/} $cwd"; return 0 ;; esac
  done
  return 1
}

# `wine-run.sh --running`: exit 0 while this prefix's server (and so its
# background services) still runs.
if [ "${1:-}" = "--running" ]; then
  find_server >/dev/null
  exit
fi

(
  flock 9
  if ! marker_alive; then
    rm -f "$marker"
    (
      for fd in /proc/self/fd/*; do
        n=${fd##*/}; [ "$n" -gt 2 ] 2>/dev/null && eval "exec $n>&-"
      done
      "$WINESERVER" -p </dev/null >/dev/null 2>&1
      "$WINE64" cmd /c exit </dev/null >/dev/null 2>&1
    )
    find_server >"$marker" || rm -f "$marker"
  fi
) 9>"$WINEPREFIX/.mproxy-lock"
# A test program prints gtest's "Running main()" before anything else. Under
# load Wine now and then fails to start a process at all (no output, a
# nonzero exit; seen as system error 1359) or loses a process's link to its
# wineserver ("wine client error: ... Bad file descriptor"): such a run is no
# verdict on the test, so it is tried again, at most twice. Otherwise the
# program's exit code is the verdict.
case "${1:-}" in
  *_tests.exe)
    out=$(mktemp "${TMPDIR:-/tmp}/wine-run-XXXXXX") || exec "$WINE64" "$@"
    for attempt in 1 2 3; do
      "$WINE64" "$@" >"$out" 2>&1
      rc=$?
      [ $rc -ne 0 ] && [ $attempt -lt 3 ] || break
      # Its link to the wineserver broke ("wine client error: ... Bad file
      # descriptor"): Wine's failure, not the test's.
      grep -q "^wine client error:" "$out" || ! grep -q "^Running main() from" "$out" || break
      echo "wine-run.sh: $1 did not run under Wine (exit $rc: no output, or Wine's client error); starting it again" >&2
    done
    cat "$out"
    rm -f "$out"
    exit $rc
    ;;
esac
exec "$WINE64" "$@"
