#!/bin/bash
# The shell harness keeps its promise that nothing a shell test starts or
# makes outlives it: a script killed outright (SIGKILL, as ctest's time-out
# sends) takes its background programs with it, and its $WORK goes at the
# next harness_init; a script that ends on its own stops them in its trap.
#
# usage: harness_test.sh            (harness_test.sh --inner ENDING: the
#                                    script under test)
set -uo pipefail
# shellcheck source=harness.sh
source "$(dirname "$0")/harness.sh"

if [ "${1:-}" = --inner ]; then
  harness_init harness-inner
  start_bg sleep 300
  echo "child $last_pid"
  echo "work $WORK"
  echo ready
  [ "$2" = exit ] && exit 1
  sleep 300
  exit 0
fi


harness_init harness
for ending in kill exit; do
  rm -f "$WORK/said"
  bash "$0" --inner "$ending" >"$WORK/said" 2>&1 &
  inner=$!
  said_ready() { grep -q '^ready$' "$WORK/said"; }
  wait_for 30 said_ready || { fail "$ending: the inner script did not start: $(cat "$WORK/said")"; continue; }
  child=$(sed -n 's/^child //p' "$WORK/said")
  inner_work=$(sed -n 's/^work //p' "$WORK/said")
  [ "$ending" = exit ] || process_running "$child" || fail "$ending: its background program never ran"
  [ "$ending" = kill ] && kill -KILL "$inner"
  wait "$inner" 2>/dev/null
  child_gone() { ! process_running "$child"; }
  wait_for 30 child_gone && pass "$ending: the background program ended with the script" ||
    fail "$ending: the background program $child outlived the script"
  harness_sweep
  [ ! -e "$inner_work" ] && [ ! -e "$inner_work.owner" ] && pass "$ending: its directory is gone" ||
    fail "$ending: $inner_work is left"
done
harness_end
