#!/bin/bash
# The man pages and docs/mproxyctl.md say the same as the programs: every
# command and option the programs' own help lists is described in both, and
# every exit code the help lists has the same meaning in the man page's EXIT
# STATUS (and, for mproxyctl, in the docs' table of exit codes).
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

# "  CODE  MEANING (DETAIL)" lines after "Exit codes:" in the help, as
# "CODE<TAB>MEANING".
exit_codes() {
  sed -n '/^Exit codes:/,$p' | grep -E '^  [0-9]+  ' | sed -E 's/^  ([0-9]+)  ([^(]*[^ (]).*/\1\t\2/'
}
# The man page's EXIT STATUS: ".B CODE" and the meaning on the next line.
man_exit_meaning() {
  sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' <<<"${man[$page]}" | awk -v code="$1" 'found { print; exit } $0 == ".B " code { found = 1 }'
}
check_exit_codes() {  # PROGRAM [DOC]: the help's exit codes in the man page (and DOC's table)
  local listed
  listed=$("$1" --help | exit_codes)
  [ -n "$listed" ] || { echo "FAIL: no exit codes in $page --help"; failures=$((failures + 1)); return; }
  while IFS=$'\t' read -r code meaning; do
    case $(man_exit_meaning "$code") in
      "$meaning"*) ;;
      *) echo "FAIL: docs/man/$page.1 does not give exit code $code as: $meaning"; failures=$((failures + 1)) ;;
    esac
    # From a here-string, not a pipe: grep -q stops at the first match, and
    # under pipefail the writer's SIGPIPE would fail the pipeline.
    if [ -n "${2:-}" ] && ! grep -qF -- "| $code | $meaning" <<<"$(tr -d '`' <"$2")"; then
      echo "FAIL: $2 does not give exit code $code as: $meaning"; failures=$((failures + 1))
    fi
  done <<<"$listed"
  # Nothing the help leaves out.
  local documented
  documented=$(sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' <<<"${man[$page]}" | grep -oE '^\.B [0-9]+$' | cut -d' ' -f2 | tr '\n' ' ')
  [ "$documented" = "$(cut -f1 <<<"$listed" | tr '\n' ' ')" ] ||
    { echo "FAIL: docs/man/$page.1 lists exit codes $documented, $page --help lists $(cut -f1 <<<"$listed" | tr '\n' ' ')"; failures=$((failures + 1)); }
}
page=mproxyctl
check_exit_codes "$CTL" "$DOC"
page=plexa-host
check_exit_codes "$HOST_PROGRAM"

echo "$failures failed"
[ $failures -eq 0 ]
