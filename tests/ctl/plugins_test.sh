#!/bin/bash
# `mproxyctl plugins` against a real plexa-host: the plug-ins it carries,
# their functions, and the failures, as a table of cases.
#
# usage: plugins_test.sh PLEXA_HOST MPROXYCTL
set -uo pipefail
HOST_PROGRAM=$1
CTL=$2
# shellcheck source=../support/harness.sh
source "$(dirname "$0")/../support/harness.sh"
harness_init plugins
APP="plugins#$$"
SERVER="srv#1"
start_host host "$APP" "$SERVER"

# case EXIT "ARGS" PATTERN...: runs mproxyctl ARGS; checks the exit code and
# that standard output and error together match every extended regex.
case_() {
  local want=$1 args=$2; shift 2
  # shellcheck disable=SC2086
  "$CTL" --app "$APP" --server "$SERVER" $args >"$WORK/out" 2>&1
  local rc=$? p
  [ $rc -eq "$want" ] || { fail "mproxyctl $args exited $rc, not $want: $(cat "$WORK/out")"; return; }
  for p in "$@"; do
    grep -Eq -- "$p" "$WORK/out" || fail "mproxyctl $args: no /$p/ in: $(cat "$WORK/out")"
  done
  pass "mproxyctl $args"
}

case_ 0 "plugins" "^plugin_id +functions +description" "^clock +1 " "^echo +1 " "^host +3 " "^mproxy +5 " "^work +1 "
case_ 0 "plugins mproxy" "^mproxy +0 +GetFuncList" "^mproxy +2 +mf_GetThreadStaus" "^mproxy +101 +mf_DisconnectPipe"
case_ 0 "plugins work" "^work +0 +Work +works for field ms"
case_ 0 "plugins --functions" "^echo +0 +Echo" "^host +2 +ListFunctions" "^mproxy +100 +mf_ConnectPipe"
case_ 0 "--json plugins" '"columns":\["plugin_id","functions","description"\]' '\{"plugin_id":"work","functions":"1",'
case_ 0 "--json --json-rows=array plugins" '"columns":\["plugin_id","functions","description"\]' '\["work","1",'
case_ 4 "plugins nope" "the host carries no plug-in nope \(it carries clock, echo, host, mproxy, work\)"

harness_end
