#!/bin/bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each for
# FUZZ_SECONDS over a copy of its committed seed corpus. A crash fails the
# run; its reproducer is kept in build/fuzz/crashes/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${JOBS:-$(nproc)}" >/dev/null
targets=(fuzz_parse_message fuzz_unpacker fuzz_local_request fuzz_remote_request)
runs=0
for t in "${targets[@]}"; do
  work=build/fuzz/corpus/$t crashes=build/fuzz/crashes/$t
  mkdir -p "$work" "$crashes"
  echo "fuzz: $t for ${FUZZ_SECONDS}s"
  "build/fuzz/fuzz/$t" -max_total_time="$FUZZ_SECONDS" \
    -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$crashes/" \
    "$work" "fuzz/corpus/$t" 2>&1 | grep -E "^(stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)" || true
  if ls "$crashes"/* >/dev/null 2>&1; then
    echo "fuzz: $t found a crash: $(ls "$crashes")"
    exit 1
  fi
  runs=$((runs + 1))
done
echo "fuzz: $runs targets ran for ${FUZZ_SECONDS}s each, no crash"
