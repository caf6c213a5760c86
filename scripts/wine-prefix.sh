#!/usr/bin/env bash
# Makes a fresh 32-bit Wine prefix for the Windows tests and pictures: WINEPREFIX=<dir> wine-prefix.sh
# Windows without an X server (Wine's null graphics driver), a crash that ends the program instead
# of waiting for a click, and the dialog's fonts (Debian's Wine does not find the ones of
# fonts-wine by itself). The prefix's server is stopped at the end, so that the next start takes
# the driver. Output goes to $WINEPREFIX.log.
set -uo pipefail
: "${WINEPREFIX:?set WINEPREFIX to the prefix to make}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
log="$WINEPREFIX.log"
rm -rf "$WINEPREFIX"
timeout 180 wineboot -i >"$log" 2>&1 || { echo "wineboot failed, see $log"; exit 1; }
reg="$WINEPREFIX/drive_c/prefix.reg"
cat >"$reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Drivers]
"Graphics"="null"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"
REG
timeout 60 wine regedit /S 'C:\prefix.reg' >>"$log" 2>&1 && timeout 60 wineserver -w ||
  { echo "the prefix's registry could not be set, see $log"; exit 1; }
for f in tahoma.ttf tahomabd.ttf marlett.ttf ms_sans_serif.ttf sserife.fon; do
  cp "/usr/share/wine/fonts/$f" "$WINEPREFIX/drive_c/windows/Fonts/" || exit 1
done
wineserver -k
exit 0
