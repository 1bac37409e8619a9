#!/bin/bash
# Root sees every user's proxies: with a host of its own and one that
# another user (nobody) serves from that user's pipe directory, root's
# `mproxyctl ps` lists both, each with its user (table and JSON); and
# `status` for the other user's proxy names that user and how to reach it
# (exit 5). Runs as root only (it starts a host as another uid).
#
# usage: other_users_test.sh PLEXA_HOST MPROXYCTL
set -uo pipefail
HOST_PROGRAM=$1
CTL=$2
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then
  echo "SKIPPED: needs root and setpriv to run a host as another user"
  exit 0
fi
OTHER_UID=$(id -u nobody 2>/dev/null || echo 65534)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/mproxy-users-XXXXXX")
chmod 0755 "$WORK"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Both users find their pipe directories as a login without a runtime
# directory would: <TMPDIR>/plexa-<uid>.
mkdir -m 1777 "$WORK/tmp"
as_machine() { env -u PLEXA_PIPE_DIR -u XDG_RUNTIME_DIR TMPDIR="$WORK/tmp" HOME="$WORK" "$@"; }
OTHER_APP="other#$$"
OWN_APP="own#$$"

# Started as plain commands, not through the function: env and setpriv
# exec the host, so that $! is the host's own pid and the clean-up reaches
# it (a backgrounded function is a subshell whose death leaves its child).
# The parent-death signal also ends the hosts when this script is killed.
env -u PLEXA_PIPE_DIR -u XDG_RUNTIME_DIR TMPDIR="$WORK/tmp" HOME="$WORK" \
  setpriv --pdeathsig KILL --reuid="$OTHER_UID" --regid="$OTHER_UID" --clear-groups \
  "$HOST_PROGRAM" --app "$OTHER_APP" --server "srv#1" --log "$WORK/tmp/other.log" >"$WORK/other.out" 2>&1 &
pids+=($!)
env -u PLEXA_PIPE_DIR -u XDG_RUNTIME_DIR TMPDIR="$WORK/tmp" HOME="$WORK" \
  setpriv --pdeathsig KILL "$HOST_PROGRAM" --app "$OWN_APP" --server "srv#1" --log "$WORK/own.log" >"$WORK/own.out" 2>&1 &
pids+=($!)
until as_machine "$CTL" ps >"$WORK/ps" 2>&1 && grep -q "$OTHER_APP" "$WORK/ps" && grep -q "$OWN_APP" "$WORK/ps"; do
  [ $SECONDS -lt 60 ] || break
  sleep 0.2
done
cat "$WORK/ps"
other_user=$(id -nu "$OTHER_UID" 2>/dev/null || echo "$OTHER_UID")
head -1 "$WORK/ps" | grep -q 'USER' || fail "ps has no USER column: $(cat "$WORK/ps")"
grep -E "^$OTHER_APP .* $other_user\$" "$WORK/ps" >/dev/null || fail "ps does not give $OTHER_APP as $other_user's"
grep -E "^$OWN_APP .* root\$" "$WORK/ps" >/dev/null || fail "ps does not give $OWN_APP as root's"
as_machine "$CTL" --json ps >"$WORK/ps.json" 2>&1
python3 - "$WORK/ps.json" "$OTHER_APP" "$other_user" <<'EOF' || fail "ps --json: $(cat "$WORK/ps.json")"
import json, sys
doc = json.load(open(sys.argv[1]))
users = {p["app"]: p["user"] for p in doc["proxies"]}
assert users.get(sys.argv[2]) == sys.argv[3], users
assert any(u is None for u in users.values()), users
EOF

as_machine "$CTL" --app "$OTHER_APP" --server "srv#1" status >"$WORK/status" 2>&1
code=$?
cat "$WORK/status"
[ $code -eq 5 ] || fail "status of another user's proxy exits $code, not 5"
grep -q "$other_user" "$WORK/status" || fail "status does not name $other_user"
grep -qE "runuser|sudo|PLEXA_PIPE_DIR" "$WORK/status" || fail "status does not say how to reach it"

echo "$failures failed"
[ $failures -eq 0 ]
