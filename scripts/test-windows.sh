#!/usr/bin/env bash
# Builds the 32-bit Windows DLLs and test programs with MinGW-w64 (build-win32) and runs the tests
# under Wine: the unit suites, the DLL export/import check, the LoadLibrary host against a
# pymodbus slave over ModbusTCP, RTU and ASCII (COM ports on socat pty pairs) and the settings
# dialog worked by a host's robot thread (headless: Wine's null graphics driver). Installs what it
# needs (MODBUSDRV_WINDOWS=1 scripts/deps.sh).
# Ends with ctest's summary line "N% tests passed, N tests failed out of N"; exits non-zero on
# any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
MODBUSDRV_WINDOWS=1 scripts/deps.sh || exit 1

jobs=${JOBS:-$(nproc)}
build=${MODBUSDRV_WIN32_BUILD:-$root/build-win32}
mkdir -p "$build"

# A fresh prefix of this build's own; no debug chatter, no Mono or Gecko installer.
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
scripts/wine-prefix.sh || exit 1
# One wine server for the whole run (test discovery and every test), ended with it.
# Its own output (object dumps when a pty it holds hangs up) goes to a log of its own.
wineserver -p >"$build/wineserver.log" 2>&1
trap 'wineserver -k >/dev/null 2>&1' EXIT
# The server's first program also starts its desktop, which now and then stalls in a fresh prefix:
# that happens here, bounded, and not in the first test.
for try in 1 2; do
  timeout 60 wine cmd /c exit >/dev/null 2>&1 && break
  echo "wine's first start stalled (try $try)"
done

echo "=== build $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMODBUSDRV_TESTS=ON -DMODBUSDRV_UI=ON -DMODBUSDRV_WERROR=ON >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
timeout 900 cmake --build "$build" -j"$jobs" || exit 1

echo "=== tests under wine"
cd "$build" && timeout 600 ctest --output-on-failure --timeout 120 -j"$jobs"
