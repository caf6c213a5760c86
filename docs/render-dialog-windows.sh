#!/usr/bin/env bash
# Renders both pages of the settings dialog as the Windows build shows them (the system's own
# controls, under Wine's null graphics driver: no display needed), on the demo's settings and
# function table, into docs/dialog-communication-windows.png and docs/dialog-modbus-windows.png.
# Usage: docs/render-dialog-windows.sh [BUILD]   (default: build-win32, as scripts/test-windows.sh
# makes it; the pictures come from its windialoghost.exe and modbusdrv.dll)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build-win32}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/dialog-render-windows.XXXXXX")
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k >/dev/null 2>&1; rm -rf "$work"' EXIT

# The function table of scripts/demo.sh.
sed -n '/^\[Functions\]$/,/^\[End\]$/p' scripts/demo.sh >"$work/demo.ini"
scripts/wine-prefix.sh
for page in 0 1; do
  name=communication
  [ $page = 1 ] && name=modbus
  timeout 60 wine "$build/bin/windialoghost.exe" --render $page "$(winepath -w "$PWD/docs/dialog-$name-windows.png")" \
    "$(winepath -w "$work/demo.ini")" IO.Type=Ethernet IO.Ethernet.MainIP=127.0.0.1 IO.Ethernet.MainPort=1502 \
    Varnel.ModbusMode=2 Varnel.Olderaddr=0
done
# The DLL stores its pictures uncompressed; the copies kept here are deflated.
python3 docs/png-squeeze.py docs/dialog-communication-windows.png docs/dialog-modbus-windows.png
