#!/usr/bin/env bash
# Renders both pages of the settings dialog, on the demo's settings and function table, into
# docs/dialog-communication.png and docs/dialog-modbus.png. Needs no display.
# Usage: docs/render-dialog.sh [MBHOST]   (default: build/bin/mbhost)
set -euo pipefail
cd "$(dirname "$0")/.."
mbhost=${1:-build/bin/mbhost}
work=$(mktemp -d "${TMPDIR:-/tmp}/dialog-render.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The function table of scripts/demo.sh.
sed -n '/^\[Functions\]$/,/^\[End\]$/p' scripts/demo.sh >"$work/demo.ini"
"$mbhost" -s "$work/demo.settings" --tcp 127.0.0.1:1502 --functions "$work/demo.ini" \
  -o Varnel.Olderaddr=0 settings init >/dev/null
export QT_QPA_PLATFORM=offscreen
"$mbhost" -s "$work/demo.settings" config --render docs/dialog-communication.png --page 0
"$mbhost" -s "$work/demo.settings" config --render docs/dialog-modbus.png --page 1
