#!/bin/bash
# `cpack` of a finished Windows build: the NSIS installer and the ZIP hold
# mproxy.dll, plexa-host.exe, mproxyctl.exe and the docs; the installer,
# run silently under Wine, installs them under C:\Program Files\mproxy; the
# installed host and tool work from there (ps, status, call); and the
# uninstaller, run silently, leaves no file and no registry key behind.
#
# usage: windows_installer_test.sh BUILD_DIR WINE_RUN
set -uo pipefail
BUILD=$1
WINE_RUN=$2
# The prefix the tests run in (the emulator's default when none is set).
export WINEPREFIX=${WINEPREFIX:-${HOME:-/root}/.cache/mproxy-wine}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/mproxy-nsis-XXXXXX")
PROGRAM_DIR="$WINEPREFIX/drive_c/Program Files/mproxy"
WIN_BIN='C:\Program Files\mproxy\bin'
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\mproxy'
VENDOR_KEY='HKLM\Software\plexa\mproxy'
APP="nsis#$$"
SERVER="pkg#1"
host_pid=""
cleanup() {
  if [ -n "$host_pid" ]; then
    "$WINE_RUN" "$WIN_BIN\\plexa-host.exe" --stop --app "$APP" --server "$SERVER" >/dev/null 2>&1
    wait "$host_pid" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Waits up to 60 s for a command to succeed (Wine's first starts are slow).
wait_for() { local until=$((SECONDS + 60)); until "$@"; do [ $SECONDS -lt $until ] || return 1; sleep 0.2; done; }
ctl() { "$WINE_RUN" "$WIN_BIN\\mproxyctl.exe" --app "$APP" --server "$SERVER" "$@"; }
# Everything a user's install could leave: programs, start menu, app data.
snapshot() {
  (cd "$WINEPREFIX/drive_c" && find "Program Files" "ProgramData" users/*/AppData users/*/"Start Menu" \
     -path '*/Temp' -prune -o -path '*/AppData/Local/plexa' -prune -o -print 2>/dev/null | sort)
}

if ! cpack --config "$BUILD/CPackConfig.cmake" -G "NSIS;ZIP" -B "$WORK/out" >"$WORK/cpack.log" 2>&1; then
  cat "$WORK/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
setup=$(ls "$WORK"/out/mproxy-*.exe 2>/dev/null | head -1)
zip=$(ls "$WORK"/out/mproxy-*.zip 2>/dev/null | head -1)
[ -n "$setup" ] && [ -n "$zip" ] || { cat "$WORK/cpack.log"; echo "FAIL: no installer or no ZIP made"; exit 1; }
echo "packages: $(basename "$setup") $(basename "$zip")"
# A 32-bit installer would exit 0 and install nothing under a 64-bit Wine.
file "$setup" | grep -q 'PE32+' || fail "the installer is not a 64-bit program: $(file "$setup")"
cmake -E tar tf "$zip" | tee "$WORK/zip_contents"
for part in bin/mproxy.dll bin/plexa-host.exe bin/mproxyctl.exe doc/README.md doc/mproxyctl.md \
            doc/plexa-host.1 doc/mproxyctl.1; do
  grep -q "/$part\$" "$WORK/zip_contents" || fail "the ZIP lacks $part"
done
grep -E 'gtest|gmock|_tests|bench' "$WORK/zip_contents" && fail "test or benchmark files in the ZIP"

# An install left by an interrupted run would hide what this one does.
rm -rf "$PROGRAM_DIR"
"$WINE_RUN" cmd /c exit  # a prefix made now has its folders before the snapshot
snapshot >"$WORK/before"
"$WINE_RUN" "$setup" /S
echo "installer exit code $?"
[ -f "$PROGRAM_DIR/bin/plexa-host.exe" ] || fail "nothing installed at $PROGRAM_DIR"
for part in bin/mproxy.dll bin/mproxyctl.exe bin/Uninstall.exe doc/README.md; do
  [ -f "$PROGRAM_DIR/$part" ] || [ -f "$PROGRAM_DIR/${part#bin/}" ] || fail "the install lacks $part"
done
"$WINE_RUN" reg query "$UNINSTALL_KEY" >/dev/null 2>&1 || fail "no uninstall entry in the registry"

# The installed programs from their installed place; the host's default log
# must not land there (the uninstaller would leave it behind).
"$WINE_RUN" "$WIN_BIN\\plexa-host.exe" --app "$APP" --server "$SERVER" >"$WORK/host.out" 2>&1 &
host_pid=$!
wait_for ctl status >"$WORK/status" 2>&1 || fail "status never answered: $(cat "$WORK/host.out" "$WORK/status")"
grep -q 'local_req_count' "$WORK/status" || fail "status: $(cat "$WORK/status")"
grep -q "loaded C:.Program Files.mproxy.bin.mproxy.dll" "$WORK/host.out" ||
  fail "the host did not load the installed module: $(head -3 "$WORK/host.out")"
# Wine cannot list \\.\pipe\ (real Windows can): there ps says so instead.
ctl ps >"$WORK/ps" 2>&1
grep -q "$APP" "$WORK/ps" || grep -q "cannot list named pipes" "$WORK/ps" ||
  fail "ps neither lists the host nor says why it cannot: $(cat "$WORK/ps")"
ctl call echo 0 colour=blue >"$WORK/call" 2>&1 || fail "call failed: $(cat "$WORK/call")"
grep -q blue "$WORK/call" || fail "call echo: $(cat "$WORK/call")"
"$WINE_RUN" "$WIN_BIN\\plexa-host.exe" --stop --app "$APP" --server "$SERVER" >/dev/null 2>&1
wait "$host_pid"
host_status=$?
host_pid=""
[ $host_status -eq 0 ] || fail "the host exited $host_status: $(tail -5 "$WORK/host.out")"
# Its status log is the user's, in %LOCALAPPDATA%\plexa.
log=$(ls "$WINEPREFIX"/drive_c/users/*/AppData/Local/plexa/"plexa-host-$APP-$SERVER.log" 2>/dev/null | head -1)
[ -n "$log" ] && grep -q "loaded " "$log" || fail "no status log in %LOCALAPPDATA%\\plexa: $(head -3 "$WORK/host.out")"
[ -n "$log" ] && rm -f "$log"

# The uninstaller copies itself away and returns at once: wait for its work.
"$WINE_RUN" "$PROGRAM_DIR/Uninstall.exe" /S || "$WINE_RUN" "$PROGRAM_DIR/bin/Uninstall.exe" /S
wait_for test ! -e "$PROGRAM_DIR" || fail "the uninstaller left $(cd "$PROGRAM_DIR" && find . | head)"
for key in "$UNINSTALL_KEY" "$VENDOR_KEY"; do
  wait_for sh -c "! '$WINE_RUN' reg query '$key' >/dev/null 2>&1" || fail "$key is still in the registry"
done
snapshot >"$WORK/after"
diff "$WORK/before" "$WORK/after" >"$WORK/left" || fail "left behind: $(cat "$WORK/left")"

echo "$failures failed"
[ $failures -eq 0 ]
