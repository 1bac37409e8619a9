#!/bin/bash
# Installs what a fresh Debian 12 machine lacks to build and test mproxy:
# the native and MinGW-w64 toolchains, Wine, CMake/Ninja, GoogleTest,
# Google Benchmark, CLI11, nlohmann-json, clang's libFuzzer runtime, cpp-httplib
# (serve-metrics) and Prometheus (promtool and the server the metrics test
# starts itself), the NATS broker and its C client for the remote
# channel across machines, and what checks the packages: lintian for the
# Debian ones, NSIS (makensis) to build the Windows installer; dygraphs
# (the console's plots, built into mproxyctl) and the headless Chromium,
# its driver and Selenium that the console's browser tests drive.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
packages=(
  build-essential cmake ninja-build git pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine64 util-linux procps iproute2 nftables
  libcpp-httplib-dev prometheus
  nats-server libnats-dev nlohmann-json3-dev openssl libcrypt-dev
  lintian nsis
  chromium chromium-driver python3-selenium libjs-dygraphs
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
# Installing prometheus would start its system service where services can
# start; nothing here needs it (the tests start their own server on a free
# port), so service starts are refused for the time of the install unless a
# policy already decides.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
fi
installed=0
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
  installed=$?
[ $own_policy -eq 0 ] || $SUDO rm -f "$policy"
[ $installed -eq 0 ] || exit $installed
echo "install-deps: done"
