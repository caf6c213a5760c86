#!/usr/bin/env bash
# The main job: builds what is missing, starts the mbsim slave on loopback, writes a demo settings
# file, reads and writes tags through the driver with mbhost, prints the results as a table, and
# stops mbsim by its process id.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${MODBUSDRV_BUILD_DIR:-$root/build}

# The test suite runs this script on a build of its own, with the packages already there.
[ "${MODBUSDRV_SKIP_DEPS:-0}" = 1 ] || scripts/deps.sh
if [ ! -f "$build/build.ninja" ]; then
  echo "== configuring $build"
  mkdir -p "$build"
  cmake -S "$root" -B "$build" -G Ninja >"$build/demo-configure.log" 2>&1 || { tail -n 30 "$build/demo-configure.log" >&2; exit 1; }
fi
echo "== building the driver, mbhost and mbsim"
if ! cmake --build "$build" --target modbusdrv zelvor mbhost mbsim >"$build/demo-build.log" 2>&1; then
  tail -n 30 "$build/demo-build.log" >&2
  exit 1
fi
mbhost=$build/bin/mbhost
mbsim=$build/bin/mbsim

work=$(mktemp -d "${TMPDIR:-/tmp}/modbus-demo.XXXXXX")
sim_pid=""
ascii_pid=""
cleanup() {
  for pid in "$sim_pid" "$ascii_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid"
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# What a started mbsim says it serves (its PREFIX.out filtered by a sed expression), once it has
# said it; "" when it has not within ten seconds. Fails, with its standard error, when it ended.
served() { # PREFIX pid sed-expression
  local found=""
  for _ in $(seq 1 100); do
    found=$(sed -n "$3" "$1.out")
    [ -n "$found" ] && break
    kill -0 "$2" 2>/dev/null || { cat "$1.err" >&2; return 1; }
    sleep 0.1
  done
  echo "$found"
}

echo "== starting mbsim on 127.0.0.1 (a free port), slave 1, address 500 answers exception 2"
"$mbsim" --port 0 --id 1 --animate --exception hr:500:2 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
port=$(served "$work/sim" "$sim_pid" 's/^mbsim: serving ModbusTCP on 127\.0\.0\.1:\([0-9]*\)$/\1/p') || exit 1
[ -n "$port" ] || { echo "mbsim did not start" >&2; exit 1; }
echo "   mbsim (pid $sim_pid) serves ModbusTCP on 127.0.0.1:$port"

# The function table: which Modbus function codes, data type and byte order each N2 uses.
cat >"$work/demo.ini" <<'TABLE'
[Functions]
Function: 1  Read: 3  Write: 16  Type: 6   Size: 2   FrameOrder: 0  ByteOrder: 0  WordOrder: 0  DWordOrder: 0
Function: 2  Read: 3  Write: 16  Type: 5   Size: 4   FrameOrder: 0  ByteOrder: 1  WordOrder: 0  DWordOrder: 0
Function: 3  Read: 3  Write: 16  Type: 8   Size: 4   FrameOrder: 0  ByteOrder: 0  WordOrder: 0  DWordOrder: 0
Function: 4  Read: 3  Write: 16  Type: 10  Size: 16  FrameOrder: 0  ByteOrder: 0  WordOrder: 0  DWordOrder: 0
Function: 5  Read: 3  Write: 16  Type: 11  Size: 2   FrameOrder: 0  ByteOrder: 0  WordOrder: 0  DWordOrder: 0
Function: 6  Read: 1  Write: 15  Type: 0   Size: 1   FrameOrder: 0  ByteOrder: 0  WordOrder: 0  DWordOrder: 0
[End]
TABLE
settings=$work/demo.settings
"$mbhost" -s "$settings" --tcp "127.0.0.1:$port" --functions "$work/demo.ini" -o Varnel.Olderaddr=0 \
  settings init >/dev/null
echo "== settings file $settings (function table):"
"$mbhost" -s "$settings" settings functions | sed 's/^/   /'

# Values of one tag as one cell: mbhost's CSV output, last column of every row.
values() {
  "$mbhost" -s "$settings" --format csv read "$@" | tail -n +2 | awk -F, '{ v = v (NR > 1 ? " " : "") $NF } END { print v }'
}
row() { # label, N1 N2 N3 N4 [options]
  local label=$1
  shift
  printf '%-34s %-14s %s\n' "$label" "$1 $2 $3 $4" "$(values "$@")"
}

echo
echo "== reading through the driver"
printf '%-34s %-14s %s\n' "TAG" "N1 N2 N3 N4" "VALUES"
row "words (holding 0-4)" 1 1 0 0 -c 5
row "int32, bytes swapped (12-13)" 1 2 0 12
row "float (20-21)" 1 3 0 20
row "string of 16 bytes (30-37)" 1 4 0 30
row "BCD (40-41)" 1 5 0 40 -c 2
row "coils 0-9" 1 6 0 0 -c 10

echo
echo "== writing through the driver, then reading back"
"$mbhost" -s "$settings" write 1 1 0 200 4242 17 >/dev/null
"$mbhost" -s "$settings" write 1 2 0 210 -- -123456 >/dev/null
"$mbhost" -s "$settings" write 1 3 0 220 2.5 >/dev/null
"$mbhost" -s "$settings" write 1 4 0 230 "WRITTEN BY DEMO" >/dev/null
"$mbhost" -s "$settings" write 1 5 0 240 2024 >/dev/null
"$mbhost" -s "$settings" write 1 6 0 100 1 1 0 1 >/dev/null
printf '%-34s %-14s %s\n' "TAG" "N1 N2 N3 N4" "VALUES"
row "words (200-201)" 1 1 0 200 -c 2
row "int32, bytes swapped (210-211)" 1 2 0 210
row "float (220-221)" 1 3 0 220
row "string (230-237)" 1 4 0 230
row "BCD (240)" 1 5 0 240
row "coils 100-103" 1 6 0 100 -c 4

echo
echo "== a read the slave refuses (address 500): the reason and exit status 3"
set +e
"$mbhost" -s "$settings" --log-lines 3 read 1 1 0 500 2>&1 | sed 's/^/   /'
echo "   exit status ${PIPESTATUS[0]}"
set -e

echo
echo "== polling two tags three times (the counter at 0 and the float at 22 change)"
printf 'counter 1 1 0 0\ntemperature 1 3 0 22\n' >"$work/tags.txt"
"$mbhost" -s "$settings" poll -f "$work/tags.txt" -n 3 -i 1000

echo
echo "== Modbus ASCII: mbsim on a pty of its own, one read without a settings file or function table"
"$mbsim" --pty --ascii --id 1 >"$work/ascii.out" 2>"$work/ascii.err" &
ascii_pid=$!
dev=$(served "$work/ascii" "$ascii_pid" 's/^mbsim: serving Modbus ASCII on \(.*\)$/\1/p') || exit 1
[ -n "$dev" ] || { echo "mbsim --ascii did not start" >&2; exit 1; }
echo "   \$ mbhost --serial $dev --mode ascii --trace read -t 4 -0 1 -c 3"
"$mbhost" --serial "$dev" --mode ascii --trace read -t 4 -0 1 -c 3 2>&1 | sed 's/^/   /'
kill "$ascii_pid"
wait "$ascii_pid" 2>/dev/null || true
ascii_pid=""

echo
echo "== stopping mbsim (pid $sim_pid)"
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
tail -n 1 "$work/sim.out"
