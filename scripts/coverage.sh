#!/bin/bash
# Source coverage of the fuzz targets over the committed seed corpus
# (fuzz/corpus/<target>/, or DIR/<target>/ with CORPUS=DIR), measured with
# clang's source-based coverage. Builds build/coverage (the fuzz targets
# with -fprofile-instr-generate -fcoverage-mapping), runs every input once,
# and prints per target the line and branch coverage of the product files
# it reaches (fuzzer and test code left out). Per-file reports and an HTML
# view land in build/coverage/report/<target>/.
#
#   bash scripts/coverage.sh                      # every target
#   bash scripts/coverage.sh fuzz_pipe_frames     # some
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/coverage
CORPUS=${CORPUS:-$ROOT/fuzz/corpus}
PROFDATA=$(command -v llvm-profdata || true)
COV=$(command -v llvm-cov || true)
if [ -z "$PROFDATA" ] || [ -z "$COV" ]; then
  echo "coverage: needs llvm-profdata and llvm-cov (Debian package llvm)" >&2
  exit 1
fi

flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" \
  -DMPROXY_BUILD_FUZZ=ON -DMPROXY_BUILD_TESTS=OFF -DMPROXY_BUILD_BENCH=OFF \
  -DMPROXY_BUILD_TOOLS=OFF >/dev/null
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in "$CORPUS"/*/; do targets+=("$(basename "$dir")"); done
fi

# Only the product's own files count; each target is measured on the
# files it is there for (its door), and on everything it reaches.
ignore='(/fuzz/|/tests/|/usr/)'
focus() {
  case $1 in
    fuzz_parse_message) echo framework/reference/message.cc ;;
    fuzz_unpacker) echo framework/reference/pack.cc ;;
    fuzz_local_request) echo mproxy/local/local_thread.cc mproxy/manage/functions.cc ;;
    fuzz_remote_request) echo mproxy/remote/intake.cc mproxy/remote/remote_request.cc mproxy/manage/functions.cc ;;
    fuzz_pipe_frames) echo os/posix/pipe_posix.cc ;;
    fuzz_pipe_thread) echo mproxy/local/receive_thread.cc mproxy/local/local_thread.cc ;;
    fuzz_config_text) echo framework/reference/services.cc mproxy/plugin/mproxy_ioc.cc mproxy/plugin/mproxy.cc ;;
    fuzz_ctl_answer) echo tools/mproxyctl/lib/answer_parse.cc tools/mproxyctl/lib/output.cc ;;
    fuzz_ctl_output) echo tools/mproxyctl/lib/output.cc ;;
    fuzz_ctl_pipe_names) echo tools/mproxyctl/lib/pipe_names.cc os/posix/pipe_posix.cc ;;
  esac
}
printf '%-22s %6s  %-26s %s\n' target inputs "door: lines, branches" "all it reaches: lines"
for t in "${targets[@]}"; do
  bin=$BUILD/fuzz/$t
  out=$BUILD/report/$t
  if [ ! -x "$bin" ] || [ ! -d "$CORPUS/$t" ]; then
    echo "coverage: no target or corpus for $t" >&2
    exit 1
  fi
  rm -rf "$out"
  mkdir -p "$out"
  inputs=$(find "$CORPUS/$t" -type f | wc -l)
  LLVM_PROFILE_FILE="$out/%p.profraw" "$bin" -runs=0 "$CORPUS/$t" >"$out/run.log" 2>&1 || {
    echo "coverage: $t failed over its corpus (log $out/run.log)" >&2
    exit 1
  }
  "$PROFDATA" merge -sparse "$out"/*.profraw -o "$out/$t.profdata"
  rm -f "$out"/*.profraw
  "$COV" report "$bin" -instr-profile="$out/$t.profdata" -ignore-filename-regex="$ignore" \
    >"$out/files.txt"
  "$COV" show "$bin" -instr-profile="$out/$t.profdata" -ignore-filename-regex="$ignore" \
    -format=html -output-dir="$out/html" >/dev/null
  files=()
  for f in $(focus "$t"); do files+=("$ROOT/$f"); done
  "$COV" report "$bin" -instr-profile="$out/$t.profdata" "${files[@]}" >"$out/door.txt"
  # TOTAL: regions, missed, %, functions, missed, %, lines, missed, %, branches, missed, %
  read -r -a door < <(grep '^TOTAL' "$out/door.txt")
  read -r -a total < <(grep '^TOTAL' "$out/files.txt")
  printf '%-22s %6s  %-26s %s\n' "$t" "$inputs" "${door[9]} of ${door[7]}, ${door[12]}" \
    "${total[9]} of ${total[7]}"
done
echo "coverage: per-file tables in $BUILD/report/<target>/{door,files}.txt, HTML in .../html/"
