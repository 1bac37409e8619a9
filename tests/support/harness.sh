# The shell tests' harness, sourced after `set -uo pipefail`:
#
#   source "$(dirname "$0")/../support/harness.sh"
#   harness_init TAG            # $WORK, a private $PLEXA_PIPE_DIR, clean-up traps
#   start_host NAME APP SERVER [ARGS...]   # needs $HOST_PROGRAM and $CTL
#   wait_for SECONDS COMMAND... # polls COMMAND every 0.2 s
#   fail TEXT / pass TEXT       # counts failures
#   harness_end                 # prints "N failed"; its status is the verdict
#
# What a test starts with start_bg or start_host ends with it: stopped by
# the EXIT trap (also after SIGINT and SIGTERM), and on Linux killed by the
# kernel should the script itself be killed (setpriv --pdeathsig). $WORK
# goes in the trap; a script killed outright (ctest's time-out sends
# SIGKILL) leaves it with a file "$WORK.owner" naming the script, and the
# next test program removes it then (tests/support/test_process.h), as
# harness_init also does.

failures=0
HARNESS_PIDS=()

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# wait_for SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds;
# false when SECONDS passed first.
wait_for() {
  local until=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $until ] || return 1
    sleep 0.2
  done
}

# Removes the directories that tests of ended programs left (their owner
# file names a process that no longer runs).
harness_sweep() {
  local owner pid
  for owner in "${TMPDIR:-/tmp}"/*.owner; do
    [ -f "$owner" ] && [ -O "$owner" ] || continue
    pid=$(sed -n 's/^temporary test directory of process \([0-9]\{1,10\}\)$/\1/p' "$owner")
    [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null || continue
    rm -rf -- "${owner%.owner}" && rm -f -- "$owner"
  done
}

# process_running PID: runs, and is not a zombie (ended, not yet waited for).
process_running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ -n "$stat" ] && [ "${stat:0:1}" != Z ] && [ "${stat:0:1}" != X ]
}

# SIGTERM to every background program; SIGKILL to one still running after
# 30 s (a program that ignores SIGTERM must not hold the test up).
harness_cleanup() {
  local pid until=$((SECONDS + 30))
  for pid in "${HARNESS_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${HARNESS_PIDS[@]}"; do
    while process_running "$pid" && [ $SECONDS -lt $until ]; do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  HARNESS_PIDS=()
  [ -z "${WORK:-}" ] || { rm -rf -- "$WORK"; rm -f -- "$WORK.owner"; }
}

# harness_init TAG: a fresh $WORK (mproxy-TAG-XXXXXX), $PLEXA_PIPE_DIR in it.
harness_init() {
  harness_sweep
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/mproxy-$1-XXXXXX") || { echo "FAIL: no temporary directory"; exit 1; }
  echo "temporary test directory of process $$" >"$WORK.owner"
  export PLEXA_PIPE_DIR=$WORK/pipes
  mkdir -m 0700 "$PLEXA_PIPE_DIR"
  trap harness_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# start_bg COMMAND...: runs COMMAND in the background, stopped at the end;
# its pid in $last_pid. Output goes where the caller redirects it.
start_bg() {
  if command -v setpriv >/dev/null; then
    setpriv --pdeathsig KILL -- "$@" &
  else
    "$@" &
  fi
  last_pid=$!
  HARNESS_PIDS+=("$last_pid")
}

# host_answers APP SERVER: the proxy of that host answers mproxyctl.
host_answers() { "$CTL" --app "$1" --server "$2" status >/dev/null 2>&1; }

# start_host NAME APP SERVER [ARGS...]: plexa-host with those identities
# (log $WORK/NAME.log, output $WORK/NAME.out), waited for until it answers;
# its pid in $last_pid. A host that does not come up ends the test.
start_host() {
  local name=$1 app=$2 server=$3; shift 3
  start_bg "$HOST_PROGRAM" --app "$app" --server "$server" --log "$WORK/$name.log" "$@" >"$WORK/$name.out" 2>&1
  local pid=$last_pid until=$((SECONDS + 60))
  until host_answers "$app" "$server"; do
    kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $until ] ||
      { echo "FAIL: the host $app/$server did not start: $(cat "$WORK/$name.out")"; exit 1; }
    sleep 0.2
  done
  last_pid=$pid
}

harness_end() {
  echo "$failures failed"
  [ "$failures" -eq 0 ]
}
