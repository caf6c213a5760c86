#!/usr/bin/env bash
# The Debian package as a user gets it: built with cpack from this build, unpacked into a temporary
# root with dpkg-deb -x (no installation on this machine), and its mbhost run against its mbsim,
# both started from the unpacked tree: a read, a write and a poll, with no settings file.
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/modbusdrv-package.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls "$work"/out/*.deb)
echo "package: $(basename "$deb")"
dpkg-deb -f "$deb" Depends
dpkg-deb -x "$deb" "$work/root"
root=$work/root/usr
for f in bin/mbhost bin/mbsim lib/libmodbusdrv.so lib/libzelvor.so include/drvapi.h include/zelvor.h \
  share/doc/modbusdrv/README.md; do
  [ -e "$root/$f" ] || { echo "missing in the package: $f" >&2; exit 1; }
done
# Nothing may point back into the build tree.
if readelf -d "$root/bin/mbhost" "$root/lib/libmodbusdrv.so" | grep -F "$build"; then
  echo "a RUNPATH points into the build tree" >&2
  exit 1
fi

"$root/bin/mbsim" --port 0 --id 1 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^mbsim: serving ModbusTCP on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.out")
  [ -n "$port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.err" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "mbsim did not start" >&2; exit 1; }

# The unpacked mbhost must find the unpacked driver by itself: no --driver, no MBHOST_DRIVER.
unset MBHOST_DRIVER MBHOST_ZELVOR MBHOST_SETTINGS
mbhost="$root/bin/mbhost --tcp 127.0.0.1:$port"
$mbhost info | grep -F "driver:       $root/bin/../lib/libmodbusdrv.so"
$mbhost read -t 4 -0 1 -c 2 | tee "$work/read.txt"
grep -qx '\[2\]: 2222' "$work/read.txt"
$mbhost write -t 4 -0 300 4242
$mbhost read -t 4 -0 300 | grep -qx '\[300\]: 4242'
$mbhost poll -t 0 -0 0 -c 4 -n 2 -i 10 | tee "$work/poll.txt"
grep -q '1@0 1 0 1 1$' "$work/poll.txt"
grep -q '0 of 2 reads failed' "$work/poll.txt"
echo "package test passed"
