#!/bin/bash
# The bash completion of mproxyctl: commands, options and their values (from
# the program's help), and the identities and plug-ins of the proxy that runs
# (from the program given, against a host started here).
#
# usage: completion_test.sh COMPLETION_FILE PLEXA_HOST MPROXYCTL
set -uo pipefail
COMPLETION=$1
HOST_PROGRAM=$2
CTL=$3
# shellcheck source=../support/harness.sh
source "$(dirname "$0")/../support/harness.sh"
harness_init completion
# shellcheck disable=SC1090
source "$COMPLETION"

# complete "WORDS..." EXPECTED...: completes the last word (may be empty)
# and checks that every EXPECTED is offered ("!X": X is not).
complete_case() {
  local line=$1; shift
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_WORDS[0]=$CTL
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _mproxyctl
  local offered=" ${COMPREPLY[*]} " want
  for want in "$@"; do
    if [[ $want == !* ]]; then
      [[ $offered != *" ${want#!} "* ]] || { echo "FAIL: '$line' offers ${want#!}:$offered"; failures=$((failures + 1)); }
    else
      [[ $offered == *" $want "* ]] || { echo "FAIL: '$line' does not offer $want:$offered"; failures=$((failures + 1)); }
    fi
  done
}

complete_case "mproxyctl " ps status metrics serve-metrics serve plugins call watch output help
complete_case "mproxyctl me" metrics "!status"
complete_case "mproxyctl --" --app --server --json --csv --timeout --version
complete_case "mproxyctl metrics --format=pro" prometheus "!openmetrics"
complete_case "mproxyctl status --j" --json
complete_case "mproxyctl status --a" --all --app
# --all is a flag, though --interval's help names it ("Needs: --all").
complete_case "mproxyctl status --all --i" --interval
# A value follows --interval: the word after it is no argument of status.
complete_case "mproxyctl status --all --interval 500 --c" --csv
complete_case "mproxyctl metrics --f" --format
complete_case "mproxyctl metrics --format " openmetrics prometheus
complete_case "mproxyctl serve-metrics --l" --listen
complete_case "mproxyctl serve --" --listen --public --token-file --tick --gone-after "!--target"
complete_case "mproxyctl serve --listen " 127.0.0.1:9465 "!127.0.0.1:9464"
complete_case "mproxyctl plugins --" --functions --help
complete_case "mproxyctl --timeout 900 watch " status threads
complete_case "mproxyctl help " metrics plugins
complete_case "mproxyctl broker" broker-config
complete_case "mproxyctl broker-config --" --host-user --per-host --read-user --admin-user --other-user

# Identities of the proxy that runs.
start_host host "compl#$$" "srv#4"
complete_case "mproxyctl --app " "compl#$$"
complete_case "mproxyctl --server " "srv#4"
complete_case "mproxyctl plugins " work echo clock mproxy host "!plugin_id"
complete_case "mproxyctl --app=compl#$$ call w" work "!echo"

# With two proxies the plug-ins come from the one that --app, --server or
# --pid on the line names, wherever on the line; with none named, the usual
# plug-ins. Never the headers of the list of proxies.
start_host other "other#$$" "srv#5"
other_pid=$last_pid
headers=("!APPLICATION" "!APP" "!SERVER" "!PID" "!UPTIME" "!PIPE" "!plugin_id")
# The program as completion runs it, each plugins query it makes logged with
# its exit code: the query must go to the proxy named, and be answered.
QUERIES=$WORK/queries
cat >"$WORK/ctl-logged" <<EOF
#!/bin/bash
"$CTL" "\$@"; rc=\$?
[[ " \$* " == *" plugins "* ]] && echo "\$rc \$*" >>"$QUERIES"
exit \$rc
EOF
chmod +x "$WORK/ctl-logged"
# plugins_case "WORDS..." OPTIONS EXPECTED...: complete_case through the
# logged program; its plugins query carried OPTIONS and was answered.
plugins_case() {
  local line=$1 options=$2; shift 2
  : >"$QUERIES"
  CTL=$WORK/ctl-logged complete_case "$line" "$@"
  grep -qxF -- "0 $options --json --json-rows=object plugins" "$QUERIES" ||
    fail "'$line' did not ask the plug-ins with $options: $(cat "$QUERIES")"
}
plugins_case "mproxyctl --app compl#$$ --server srv#4 plugins " "--app=compl#$$ --server=srv#4" \
  work echo clock mproxy host "${headers[@]}"
plugins_case "mproxyctl --server=srv#5 call " "--server=srv#5" work echo clock mproxy host "${headers[@]}"
plugins_case "mproxyctl --pid $other_pid call e" "--pid=$other_pid" echo "!work" "${headers[@]}"
plugins_case "mproxyctl call --app compl#$$ w" "--app=compl#$$" work "!echo" "${headers[@]}"
# Without bash-completion "=" breaks words: --server = srv#5.
plugins_case "mproxyctl --server = srv#5 plugins " "--server=srv#5" work echo clock mproxy host "${headers[@]}"
# No proxy named: none answers, and the usual plug-ins are offered.
complete_case "mproxyctl plugins " work echo clock mproxy host "${headers[@]}"
complete_case "mproxyctl call work " "!work" "!echo"

harness_end
