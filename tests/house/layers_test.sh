#!/bin/bash
# The layer rules of the tree (docs/architecture.md), checked on the sources:
# which folder may include which, where platform conditionals may stand, and
# that build lists are written out. Usage: layers_test.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# includes_outside DIR ALLOWED_REGEX: the project includes of DIR's sources
# whose path does not match ALLOWED_REGEX.
includes_outside() {
  grep -rnE '^#include "' "$1" --include='*.h' --include='*.cc' |
    grep -vE "#include \"($2)\"" || true
}

check() {
  local dir=$1 allowed=$2 why=$3 found
  found=$(includes_outside "$dir" "$allowed")
  [ -z "$found" ] || fail "$dir: $why"$'\n'"$found"
}

check os 'os/[^"]+' "the OS layer includes nothing above it"
check mproxy 'mproxy/[^"]+|framework/[a-z_]+\.h|os/p_os\.h|os/thread_annotations\.h' \
  "the proxy reaches only its own code, the framework's interface headers and the OS layer"
found=$(grep -nE '^#include "' framework/*.h | grep -vE '#include "(framework/[a-z_]+\.h|os/p_os\.h)"' || true)
[ -z "$found" ] || fail "framework/*.h: the interface headers include only each other"$'\n'"$found"
check framework/reference 'framework/[^"]+|os/[^"]+' "the reference framework builds on the interfaces and the OS layer only"
check nats 'nats/[^"]+|framework/[^"]+|os/[^"]+' "NATS builds on the reference framework and the OS layer only"

# Platform differences live in os/ (and are chosen by CMake), never in
# production code above it.
found=$(grep -rnE '^\s*#\s*if.*_WIN32' mproxy framework nats tools --include='*.h' --include='*.cc' || true)
[ -z "$found" ] || fail "platform conditionals outside os/"$'\n'"$found"

# Build lists are written out, file by file.
found=$(grep -rnE 'file\s*\(\s*GLOB|list\s*\(\s*FILTER' --include=CMakeLists.txt --include='*.cmake' . || true)
[ -z "$found" ] || fail "globbed or filtered source lists"$'\n'"$found"

if [ "$failures" -eq 0 ]; then echo "layers: all rules hold"; fi
exit $((failures > 0))
