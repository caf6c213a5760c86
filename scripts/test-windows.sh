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
rm -rf "$WINEPREFIX"
echo "=== wine prefix $WINEPREFIX"
timeout 180 wineboot -i >"$build/wineboot.log" 2>&1 || { echo "wineboot failed, see $build/wineboot.log"; exit 1; }
# The dialog tests need windows without an X server: Wine's null graphics driver; a crash must end
# the program instead of waiting for a click; the dialog's fonts (Debian's Wine does not find the
# ones of fonts-wine by itself). The server is stopped so that the next start takes the driver.
cat >"$build/prefix.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Drivers]
"Graphics"="null"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"
REG
timeout 60 wine regedit /S "$(winepath -w "$build/prefix.reg")" >>"$build/wineboot.log" 2>&1 &&
  timeout 60 wineserver -w || { echo "the prefix's registry could not be set, see $build/wineboot.log"; exit 1; }
for f in tahoma.ttf tahomabd.ttf marlett.ttf ms_sans_serif.ttf sserife.fon; do
  cp "/usr/share/wine/fonts/$f" "$WINEPREFIX/drive_c/windows/Fonts/" || exit 1
done
wineserver -k
# One wine server for the whole run (test discovery and every test), ended with it.
wineserver -p
trap 'wineserver -k >/dev/null 2>&1' EXIT

echo "=== build $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMODBUSDRV_TESTS=ON -DMODBUSDRV_WERROR=ON >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
timeout 900 cmake --build "$build" -j"$jobs" || exit 1

echo "=== tests under wine"
cd "$build" && timeout 600 ctest --output-on-failure --timeout 120 -j"$jobs"
