#!/bin/bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each for
# FUZZ_SECONDS over a copy of its committed seed corpus, FUZZ_JOBS targets
# at a time (default: the number of cores, at most 4). A crash fails the
# run; its reproducer is kept in build/fuzz/crashes/<target>/. Prints one
# line per target: executions, executions per second, coverage reached.
#
#   FUZZ_SECONDS=300 bash scripts/fuzz.sh fuzz_pipe_frames   # one target, longer
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
cores=$(nproc)
FUZZ_JOBS=${FUZZ_JOBS:-$((cores < 4 ? cores : 4))}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${JOBS:-$cores}" >/dev/null

# target and the longest input it is given: room for the boundary seeds
# (raw blocks past 64 KiB, a request of the read size and one byte over).
targets=(
  fuzz_parse_message:80000
  fuzz_unpacker:80000
  fuzz_local_request:10400
  fuzz_remote_request:80000
  fuzz_pipe_frames:8192
  fuzz_pipe_thread:12000
  fuzz_config_text:4096
  fuzz_ctl_answer:16384
  fuzz_ctl_output:8192
  fuzz_ctl_pipe_names:1024
  fuzz_nats_intake:80000
  fuzz_nats_host_answer:4096
  fuzz_metrics_request:8192
)
if [ $# -gt 0 ]; then
  wanted=" $* "
  picked=()
  for entry in "${targets[@]}"; do
    [[ $wanted == *" ${entry%%:*} "* ]] && picked+=("$entry")
  done
  targets=("${picked[@]}")
fi

run_one() {
  local t=$1 max_len=$2
  local work=build/fuzz/corpus/$t crashes=build/fuzz/crashes/$t log=build/fuzz/logs/$t.log
  mkdir -p "$work" "$crashes" build/fuzz/logs
  "build/fuzz/fuzz/$t" -max_total_time="$FUZZ_SECONDS" -max_len="$max_len" \
    -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$crashes/" \
    "$work" "fuzz/corpus/$t" >"$log" 2>&1 || true
}

running=0
present=()
for entry in "${targets[@]}"; do
  t=${entry%%:*}
  if [ ! -x "build/fuzz/fuzz/$t" ]; then
    echo "fuzz: $t is not built"
    exit 1
  fi
  present+=("$t")
  echo "fuzz: $t for ${FUZZ_SECONDS}s (max_len ${entry##*:})"
  run_one "$t" "${entry##*:}" &
  running=$((running + 1))
  if [ "$running" -ge "$FUZZ_JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
for t in "${present[@]}"; do
  log=build/fuzz/logs/$t.log
  grep -E "^==[0-9]+==ERROR|^SUMMARY" "$log" || true
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -E "^#[0-9]+[[:space:]]+DONE" "$log" | sed -E 's/.* cov: ([0-9]+) ft: ([0-9]+).*/\1 edges, \2 features/')
  echo "fuzz: $t: ${execs:-?} runs, ${rate:-?}/s, ${cov:-?}"
  if ls "build/fuzz/crashes/$t"/* >/dev/null 2>&1; then
    echo "fuzz: $t found a crash: $(ls "build/fuzz/crashes/$t")"
    failed=1
  elif [ -z "$execs" ]; then
    echo "fuzz: $t did not finish (log $log)"
    tail -5 "$log"
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "fuzz: ${#present[@]} targets ran for ${FUZZ_SECONDS}s each, no crash"
