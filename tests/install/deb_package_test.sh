#!/bin/bash
# `cpack -G DEB` of a finished build: mproxy holds the programs, the
# module, the gzipped man pages and the bash completion in the GNU layout,
# depends on the run-time libraries; mproxy-dev holds the framework headers;
# each has its copyright and changelog; lintian finds no error in either;
# and what mproxy installs works: the unpacked plexa-host finds the unpacked
# module by its place and the unpacked mproxyctl talks to it.
#
# usage: deb_package_test.sh BUILD_DIR
set -uo pipefail
BUILD=$1
# shellcheck source=../support/harness.sh
source "$(dirname "$0")/../support/harness.sh"
harness_init deb

if ! cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1; then
  cat "$WORK/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
deb=$(ls "$WORK"/out/mproxy_*.deb 2>/dev/null | head -1)
dev_deb=$(ls "$WORK"/out/mproxy-dev_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] && [ -n "$dev_deb" ] || { cat "$WORK/cpack.log"; ls "$WORK/out"; echo "FAIL: mproxy and mproxy-dev not both made"; exit 1; }
echo "packages: $(basename "$deb") $(basename "$dev_deb")"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | tee "$WORK/contents"
dpkg-deb -c "$dev_deb" | awk '{print $6}' | sed 's|^\./|/|' | tee "$WORK/dev_contents"
for path in /usr/bin/plexa-host /usr/bin/mproxyctl /usr/lib/mproxy/mproxy.so \
            /usr/share/man/man1/plexa-host.1.gz /usr/share/man/man1/mproxyctl.1.gz \
            /usr/share/bash-completion/completions/mproxyctl \
            /usr/share/doc/mproxy/copyright /usr/share/doc/mproxy/changelog.gz \
            /lib/systemd/system/plexa-host@.service; do
  grep -qx "$path" "$WORK/contents" || fail "mproxy lacks $path"
done
for path in /usr/include/plexa/framework/plugin.h /usr/include/plexa/framework/services.h \
            /usr/include/plexa/framework/iknown.h /usr/include/plexa/os/p_os.h \
            /usr/share/doc/mproxy-dev/copyright /usr/share/doc/mproxy-dev/changelog.gz; do
  grep -qx "$path" "$WORK/dev_contents" || fail "mproxy-dev lacks $path"
done
grep -E '^/usr/include/.' "$WORK/contents" && fail "headers in the runtime package"
grep -E '\.1$' "$WORK/contents" && fail "man pages not gzipped"
# Nothing of the tests, the benchmarks or googletest.
grep -E 'gtest|gmock|_tests|bench' "$WORK/contents" "$WORK/dev_contents" && fail "test or benchmark files in a package"
# The description's continuation lines are text, not a CMake list.
description=$(dpkg-deb -f "$deb" Description)
echo "Description: $description"
[[ $description == *framework* && $description != *";"* ]] || fail "the description is not text: $description"
[ "$(dpkg-deb -f "$dev_deb" Architecture)" = all ] || fail "mproxy-dev is not architecture-independent"
# lintian, where the machine has it: no error (warnings are listed).
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" "$dev_deb" >"$WORK/lintian" 2>&1
  cat "$WORK/lintian"
  grep -q '^E: ' "$WORK/lintian" && fail "lintian finds errors"
  grep -q '^W: .*\(manpage\|description\|copyright\|changelog\)' "$WORK/lintian" &&
    fail "lintian warns about the man pages, the description, copyright or changelog"
else
  echo "SKIPPED: lintian is not installed: the packages are not checked by it"
fi
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
[[ $depends == *libcpp-httplib* && $depends == *libstdc++* ]] || fail "Depends lacks the run-time libraries: $depends"
grep -q '^\.TH MPROXYCTL 1 .*mproxy [0-9]' <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/mproxyctl.1.gz | gzip -dc) ||
  fail "the man page carries no version"

# The unpacked programs work where they were put.
dpkg-deb -x "$deb" "$WORK/root"

# The systemd unit: host and tool meet in /run/plexa, the logs go to
# /var/log/plexa; systemd-analyze verifies it (against the unpacked
# programs and man pages) where the machine has it.
unit="$WORK/root/lib/systemd/system/plexa-host@.service"
for line in 'RuntimeDirectory=plexa' 'RuntimeDirectoryPreserve=yes' 'Environment=PLEXA_PIPE_DIR=/run/plexa' \
            'LogsDirectory=plexa' 'ExecStart=/usr/bin/plexa-host --config /etc/plexa/%i.conf --log /var/log/plexa/%i.log'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
if command -v systemd-analyze >/dev/null; then
  sed "s|/usr/bin/|$WORK/root/usr/bin/|" "$unit" >"$WORK/plexa-host@deb.service"
  # Warnings (an unknown key, a bad value) leave the exit code 0: any word fails.
  MANPATH=$WORK/root/usr/share/man systemd-analyze verify "$WORK/plexa-host@deb.service" >"$WORK/verify" 2>&1 && [ ! -s "$WORK/verify" ] ||
    fail "systemd-analyze verify: $(cat "$WORK/verify")"
  echo "systemd-analyze verify: the unit is sound"
else
  echo "no systemd-analyze here: the unit is not verified"
fi
[ -d /run/systemd/system ] || echo "no running systemd here: the unit is not started"
# Without --log the status log goes to the user's state directory, never
# beside the installed program.
start_bg env HOME="$WORK/home" XDG_STATE_HOME= "$WORK/root/usr/bin/plexa-host" --app "deb#$$" --server "pkg#1" \
  >"$WORK/host.out" 2>&1
host_pid=$last_pid
until "$WORK/root/usr/bin/mproxyctl" --app "deb#$$" --server "pkg#1" status >"$WORK/status" 2>&1; do
  kill -0 "$host_pid" 2>/dev/null || break
  [ $SECONDS -lt 60 ] || break
  sleep 0.2
done
grep -q 'local_req_count' "$WORK/status" || fail "the unpacked programs do not work: $(cat "$WORK/host.out" "$WORK/status")"
grep -q "loaded $WORK/root/usr/bin/../lib/mproxy/mproxy.so" "$WORK/host.out" ||
  fail "the host did not load the packaged module: $(head -3 "$WORK/host.out")"
log="$WORK/home/.local/state/plexa/plexa-host-deb#$$-pkg#1.log"
grep -q "loaded " "$log" || fail "no status log at $log: $(head -3 "$WORK/host.out")"
[ -z "$(ls "$WORK/root/usr/bin" | grep -v -x -e plexa-host -e mproxyctl)" ] ||
  fail "the host wrote beside the program: $(ls "$WORK/root/usr/bin")"

harness_end
