#!/bin/bash
# The main demo: builds the host program, the management tool and the proxy
# module, starts a host with the proxy loaded (feeding it remote requests),
# and shows what an operator sees with mproxyctl: ps, funcs, status,
# threads, a few calls, a watch, a few seconds of the process's output; then
# stops the host. Ends by itself; exits 0 when every step worked.
#
#   bash scripts/demo.sh             the Linux build (preset linux)
#   bash scripts/demo.sh --windows   the Windows build, run under Wine
#
# Assumes scripts/install-deps.sh has run. DEMO_BUILD_DIR overrides the
# build directory (default build/<preset>), JOBS the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

preset=linux
case "${1:-}" in
  "") ;;
  --windows) preset=windows ;;
  -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
  *) echo "usage: bash scripts/demo.sh [--windows]" >&2; exit 1 ;;
esac

BUILD=${DEMO_BUILD_DIR:-build/$preset}
BIN=$BUILD/tools
RUN=()
EXE=""
if [ "$preset" = windows ]; then
  export WINEPREFIX="$ROOT/$BUILD/wineprefix"
  RUN=(cmake/wine-run.sh)
  EXE=.exe
fi
APP="demo#1"
SERVER="host#1"
OUT="$BUILD/demo-host.out"

# Bold headings on a terminal only: a log or a pipe gets plain text.
if [ -t 1 ]; then
  say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  say() { printf '\n== %s\n' "$*"; }
fi
ctl() {
  printf '\n$ mproxyctl %s\n' "$*"
  "${RUN[@]}" "$BIN/mproxyctl$EXE" "$@"
}

say "building the $preset preset: plexa-host, mproxyctl, mproxy"
mkdir -p "$BUILD"
cmake --preset "$preset" -B "$BUILD" >"$BUILD/demo-configure.log" 2>&1 ||
  { tail -20 "$BUILD/demo-configure.log"; exit 1; }
cmake --build "$BUILD" --target plexa-host mproxyctl mproxy -j "${JOBS:-6}"

say "starting plexa-host in the background ($APP / $SERVER, 20 remote requests a second)"
"${RUN[@]}" "$BIN/plexa-host$EXE" --app "$APP" --server "$SERVER" --workers 2 --feed 20 \
  --log "$BIN/plexa-host.log" >"$OUT" 2>&1 &
HOST_PID=$!
stop_host() {
  if [ "$preset" = windows ]; then
    "${RUN[@]}" "$BIN/plexa-host$EXE" --stop --app "$APP" --server "$SERVER"
  else
    kill -TERM "$HOST_PID"
  fi
}
# Under Wine, the prefix's server and its services (services.exe,
# winedevice.exe, plugplay.exe, svchost.exe, rpcss.exe) outlive the programs
# that started them: the demo shuts them down as the test run does.
shutdown_wine() { if [ "$preset" = windows ]; then cmake/wine-run.sh --shutdown; fi; }
# Whatever happens below, neither the host nor Wine outlives the demo.
trap 'if kill -0 "$HOST_PID" 2>/dev/null; then stop_host >/dev/null 2>&1 || kill "$HOST_PID"; wait "$HOST_PID" || true; fi; shutdown_wine' EXIT

for _ in $(seq 1 600); do
  grep -q "plexa-host: serving:" "$OUT" 2>/dev/null && break
  kill -0 "$HOST_PID" 2>/dev/null || { cat "$OUT"; echo "demo: the host did not start" >&2; exit 1; }
  sleep 0.1
done
grep -q "plexa-host: serving:" "$OUT" || { cat "$OUT"; echo "demo: the host did not come up in time" >&2; exit 1; }
cat "$OUT"

ID=(--app "$APP" --server "$SERVER")
say "the proxies on this machine"
ctl ps
say "the proxy's own functions, counters and workers"
ctl "${ID[@]}" funcs
ctl "${ID[@]}" status
ctl "${ID[@]}" threads
say "management functions of the host's plug-ins"
ctl "${ID[@]}" call echo 0 greeting=hello answer=42
ctl "${ID[@]}" call clock 0
ctl "${ID[@]}" call work 0 ms=250
ctl "${ID[@]}" --json call clock 0
say "a failing call: exit code 4 and what the answer carries"
rc=0
ctl "${ID[@]}" call echo 7 || rc=$?
echo "(exit code $rc)"
[ "$rc" -eq 4 ]
say "three refreshes of the counters with their rates"
ctl "${ID[@]}" watch status --count 3
say "three seconds of the process's standard output and error"
if [ "$preset" = windows ]; then
  ctl "${ID[@]}" output --duration 3
else
  # As an operator ends it: Ctrl-C (SIGINT) after three seconds.
  printf '\n$ timeout -s INT 3 mproxyctl %s output\n' "${ID[*]}"
  # Ended by the Ctrl-C, the tool says so: 130, as a shell reports it.
  rc=0
  timeout -s INT --preserve-status 3 "$BIN/mproxyctl" "${ID[@]}" output || rc=$?
  echo "(exit code $rc)"
  [ "$rc" -eq 130 ]
fi

say "stopping the host"
stop_host
rc=0
wait "$HOST_PID" || rc=$?
trap - EXIT
echo "plexa-host exited with $rc; the end of its log ($BIN/plexa-host.log):"
tail -n 4 "$BIN/plexa-host.log"
[ "$rc" -eq 0 ]
if [ "$preset" = windows ]; then
  shutdown_wine
  for _ in $(seq 1 50); do cmake/wine-run.sh --running || break; sleep 0.1; done
  if cmake/wine-run.sh --running; then echo "demo: Wine's server is still running" >&2; exit 1; fi
  echo "Wine's server and services of $WINEPREFIX are shut down"
fi
say "demo done"
PRE=""
[ "$preset" != windows ] || PRE="WINEPREFIX=$WINEPREFIX cmake/wine-run.sh "
cat <<NEXT

What to try next (a host serves until Ctrl-C; the tool finds the only one by itself,
or name it with --app NAME#ID --server NAME#ID or --pid N, as "mproxyctl ps" shows them):
  $PRE$BIN/plexa-host$EXE --feed 20 &
  $PRE$BIN/mproxyctl$EXE watch threads
  $PRE$BIN/mproxyctl$EXE call work 0 ms=3000
  $PRE$BIN/mproxyctl$EXE --json status
  $PRE$BIN/mproxyctl$EXE help
The manual: docs/mproxyctl.md; every test: bash scripts/test-all.sh
NEXT
