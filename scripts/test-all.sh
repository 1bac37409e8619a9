#!/bin/bash
# Builds every preset and runs every test suite: native, ASan+UBSan, TSan,
# clang with the lock annotations checked (-Werror=thread-safety), the
# Windows build under Wine, and each fuzzer for a bounded time.
# Exits nonzero when anything fails; prints a summary at the end.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
PRESETS=${PRESETS:-"linux linux-asan linux-tsan linux-clang-tsa windows"}
declare -a summary
status=0
total_passed=0
total_failed=0

note() { summary+=("$1"); echo "== $1"; }
# Progress on the terminal only (not in the summary): what starts, with the
# time since the run began.
progress() { echo "-- [$(clock $SECONDS)] $1"; }
clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

# "name: reason" for each skipped test of the last ctest run in BUILD_DIR,
# from ctest's full log: googletest's skip message (the line after
# "...: Skipped"), else a script's "SKIPPED: reason".
skipped_with_reasons() {
  local last=$1/Testing/Temporary/LastTest.log
  [ -f "$last" ] || return 0
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $3; reason = ""; after_skip = 0; next }
    after_skip { after_skip = 0; if (reason == "" && $0 != "") reason = $0; next }
    /: Skipped$/ { after_skip = 1; next }
    /^SKIPPED: / && reason == "" { reason = $0 }
    /^Skip regular expression found in output/ {
      sub(/^SKIPPED: */, "", reason)
      print "  " name ": " (reason == "" ? "(no reason given)" : reason)
    }' "$last"
}

run_preset() {
  local preset=$1 start=$SECONDS log="$ROOT/build/$preset.log"
  mkdir -p build
  progress "$preset: configuring and building (log $log)"
  if ! cmake --preset "$preset" >"$log" 2>&1 || ! cmake --build --preset "$preset" -j "$JOBS" >>"$log" 2>&1; then
    tail -40 "$log"
    note "$preset: BUILD FAILED ($((SECONDS - start)) s, log $log)"
    total_failed=$((total_failed + 1))
    status=1
    return
  fi
  local ctest_args=(--preset "$preset" -j "$JOBS" --no-tests=error)
  if [ "$preset" = windows ]; then
    export WINEPREFIX="$ROOT/build/windows/wineprefix"
  fi
  progress "$preset: built in $((SECONDS - start)) s; testing"
  ctest "${ctest_args[@]}" >>"$log" 2>&1
  local ctest_status=$?
  # ctest's own closing line: "N% tests passed, F tests failed out of T".
  local closing failed=0 total=0
  closing=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$closing" ]; then
    echo "$closing"
    failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$closing")
    total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$closing")
  fi
  total_passed=$((total_passed + total - failed))
  total_failed=$((total_failed + failed))
  # Skipped tests are named with their reasons, so that a run that could
  # not try something says so and why (ctest lists them as "(Skipped)").
  local skipped
  skipped=$(grep -E '\(Skipped\)$' "$log" | sed -E 's/^[[:space:]]*[0-9]+ - //; s/ \(Skipped\)$//' | sort -u)
  if [ -n "$skipped" ]; then
    note "$preset: $(wc -l <<<"$skipped") tests skipped:"$'\n'"$(skipped_with_reasons "$ROOT/build/$preset")"
  fi
  if [ $ctest_status -eq 0 ] && [ -n "$closing" ]; then
    note "$preset: $(grep -E 'tests passed' "$log" | tail -1) ($((SECONDS - start)) s)"
  else
    grep -E "Failed|\*\*\*|tests passed|Timeout" "$log" | tail -40
    note "$preset: TESTS FAILED: $(grep -E 'tests passed' "$log" | tail -1) ($((SECONDS - start)) s, log $log)"
    [ "$failed" -gt 0 ] || total_failed=$((total_failed + 1))
    status=1
  fi
  if [ "$preset" = windows ]; then
    cmake/wine-run.sh --shutdown
    unset WINEPREFIX
  fi
}

for preset in $PRESETS; do run_preset "$preset"; done

if [ -x scripts/fuzz.sh ] && [ "${SKIP_FUZZ:-0}" != 1 ]; then
  start=$SECONDS
  progress "fuzz: building and running each target for ${FUZZ_SECONDS} s (log build/fuzz.log)"
  if FUZZ_SECONDS=$FUZZ_SECONDS bash scripts/fuzz.sh >build/fuzz.log 2>&1; then
    # fuzz.sh's lines already begin with "fuzz: ".
    note "fuzz: $(tail -1 build/fuzz.log | sed 's/^fuzz: //') ($((SECONDS - start)) s)"
  else
    tail -40 build/fuzz.log
    note "fuzz: FAILED ($((SECONDS - start)) s, log build/fuzz.log)"
    status=1
  fi
fi

echo
echo "================ summary ================"
printf '%s\n' "${summary[@]}"
if [ $status -eq 0 ]; then echo "ALL PASSED"; else echo "SOME FAILED"; fi
echo "time: $(clock $SECONDS) in all"
echo "tests: $total_passed passed, $total_failed failed"
exit $status
