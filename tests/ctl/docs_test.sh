#!/bin/bash
# The man pages and docs/mproxyctl.md say the same as the programs: every
# command and option the programs' own help lists is described in both.
#
# usage: docs_test.sh SOURCE_DIR PLEXA_HOST MPROXYCTL
set -uo pipefail
SRC=$1
HOST_PROGRAM=$2
CTL=$3
failures=0
# The man page source without roff's escaped hyphens.
man_text() { sed 's/\\-/-/g' "$SRC/docs/man/$1.1"; }
DOC="$SRC/docs/mproxyctl.md"
check() {  # WHAT NEEDLE: NEEDLE in the man page $page and in the docs
  grep -qF -- "$2" <<<"${man[$page]}" || { echo "FAIL: docs/man/$page.1 does not describe $1 $2"; failures=$((failures + 1)); }
  grep -qF -- "$2" "$DOC" || { echo "FAIL: docs/mproxyctl.md does not describe $1 $2"; failures=$((failures + 1)); }
}
declare -A man=([mproxyctl]="$(man_text mproxyctl)" [plexa-host]="$(man_text plexa-host)")
# A command has its own paragraph in the man page and its row in the docs.
check_command() {
  grep -qE -- "^\.B[RI]? $1( |\$)" <<<"${man[$page]}" || { echo "FAIL: docs/man/$page.1 has no paragraph for $1"; failures=$((failures + 1)); }
  grep -qF -- "| \`$1" "$DOC" || { echo "FAIL: docs/mproxyctl.md has no row for $1"; failures=$((failures + 1)); }
}
options() { grep -oE -- '^ +(-h,)?--[a-z][a-z-]*' | sed -E 's/^ +(-h,)?//' | sort -u; }

page=mproxyctl
commands=$("$CTL" --help | sed -n '/^Subcommands:/,$p' | grep -oE '^  [a-z][a-z-]*' | tr -d ' ')
[ -n "$commands" ] || { echo "FAIL: no commands in mproxyctl --help"; exit 1; }
for c in $commands; do
  check_command "$c"
  for o in $("$CTL" help "$c" | options); do check "option of $c" "$o"; done
done
for o in $("$CTL" --help | options); do check "global option" "$o"; done

page=plexa-host
for o in $("$HOST_PROGRAM" --help | options); do check "plexa-host option" "$o"; done

echo "$failures failed"
[ $failures -eq 0 ]
