#!/bin/bash
# `cpack -G DEB` of a finished build: the package holds the programs, the
# module, the framework headers, the man pages and the bash completion in
# the GNU layout, depends on the run-time libraries, and what it installs
# works: the unpacked plexa-host finds the unpacked module by its place and
# the unpacked mproxyctl talks to it.
#
# usage: deb_package_test.sh BUILD_DIR
set -uo pipefail
BUILD=$1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/mproxy-deb-XXXXXX")
host_pid=""
cleanup() {
  [ -z "$host_pid" ] || { kill "$host_pid" 2>/dev/null; wait "$host_pid" 2>/dev/null; }
  rm -rf "$WORK"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1; then
  cat "$WORK/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
deb=$(ls "$WORK"/out/*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { cat "$WORK/cpack.log"; echo "FAIL: no .deb made"; exit 1; }
echo "package: $(basename "$deb")"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | tee "$WORK/contents"
for path in /usr/bin/plexa-host /usr/bin/mproxyctl /usr/lib/mproxy/mproxy.so \
            /usr/include/plexa/framework/plugin.h /usr/include/plexa/framework/services.h \
            /usr/include/plexa/framework/iknown.h /usr/include/plexa/os/p_os.h \
            /usr/share/man/man1/plexa-host.1 /usr/share/man/man1/mproxyctl.1 \
            /usr/share/bash-completion/completions/mproxyctl; do
  grep -qx "$path" "$WORK/contents" || fail "the package lacks $path"
done
# Nothing of the tests, the benchmarks or googletest.
grep -E 'gtest|gmock|_tests|bench' "$WORK/contents" && fail "test or benchmark files in the package"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
[[ $depends == *libcpp-httplib* && $depends == *libstdc++* ]] || fail "Depends lacks the run-time libraries: $depends"
grep -q '^\.TH MPROXYCTL 1 .*mproxy [0-9]' <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/mproxyctl.1) ||
  fail "the man page carries no version"

# The unpacked programs work where they were put.
dpkg-deb -x "$deb" "$WORK/root"
export PLEXA_PIPE_DIR=$WORK/pipes
mkdir -m 0700 "$PLEXA_PIPE_DIR"
"$WORK/root/usr/bin/plexa-host" --app "deb#$$" --server "pkg#1" --log "$WORK/host.log" >"$WORK/host.out" 2>&1 &
host_pid=$!
until "$WORK/root/usr/bin/mproxyctl" --app "deb#$$" --server "pkg#1" status >"$WORK/status" 2>&1; do
  kill -0 "$host_pid" 2>/dev/null || break
  [ $SECONDS -lt 60 ] || break
  sleep 0.2
done
grep -q 'local_req_count' "$WORK/status" || fail "the unpacked programs do not work: $(cat "$WORK/host.out" "$WORK/status")"
grep -q "loaded $WORK/root/usr/bin/../lib/mproxy/mproxy.so" "$WORK/host.out" ||
  fail "the host did not load the packaged module: $(head -3 "$WORK/host.out")"

echo "$failures failed"
[ $failures -eq 0 ]
