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

complete_case "mproxyctl " ps status metrics serve-metrics plugins call watch output help
complete_case "mproxyctl me" metrics "!status"
complete_case "mproxyctl --" --app --server --json --csv --timeout --version
complete_case "mproxyctl metrics --format=pro" prometheus "!openmetrics"
complete_case "mproxyctl status --j" --json
complete_case "mproxyctl metrics --f" --format
complete_case "mproxyctl metrics --format " openmetrics prometheus
complete_case "mproxyctl serve-metrics --l" --listen
complete_case "mproxyctl plugins --" --functions --help
complete_case "mproxyctl --timeout 900 watch " status threads
complete_case "mproxyctl help " metrics plugins

# Identities of the proxy that runs.
start_host host "compl#$$" "srv#4"
complete_case "mproxyctl --app " "compl#$$"
complete_case "mproxyctl --server " "srv#4"
complete_case "mproxyctl plugins " work echo clock mproxy host "!plugin_id"
complete_case "mproxyctl --app=compl#$$ call w" work "!echo"

harness_end
