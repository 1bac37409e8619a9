#!/bin/bash
# Runs a Windows program under Wine (CTest's cross-compiling emulator).
#
# Wine's background services inherit the descriptors of the first Wine
# process of a prefix; were that a test, CTest's output pipes would stay open
# and runs would hang. So, once per prefix and under a lock, start a
# persistent wineserver and one trivial Wine process with every descriptor
# detached, and only then run the program. `wine-run.sh --shutdown` stops
# that prefix's server (never by process name).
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

(
  flock 9
  if [ ! -e "$marker" ]; then
    (
      for fd in /proc/self/fd/*; do
        n=${fd##*/}; [ "$n" -gt 2 ] 2>/dev/null && eval "exec $n>&-"
      done
      "$WINESERVER" -p </dev/null >/dev/null 2>&1
      "$WINE64" cmd /c exit </dev/null >/dev/null 2>&1
    )
    touch "$marker"
  fi
) 9>"$WINEPREFIX/.mproxy-lock"
exec "$WINE64" "$@"
