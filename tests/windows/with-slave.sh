#!/bin/sh
# Runs a command with a pymodbus ModbusTCP slave on loopback beside it:
#   with-slave.sh <pymodbus_slave.py> <command...>
# The slave's port is given to the command in MODBUSDRV_TEST_SLAVE_PORT; the slave is stopped by
# its process id when the command ends.
set -u
script=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/with-slave.XXXXXX") || exit 1
/usr/bin/python3 "$script" tcp >"$dir/out" 2>"$dir/err" &
pid=$!
stop() {
  kill "$pid" 2>/dev/null
  i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap stop EXIT INT TERM
port=""
i=0
while [ $i -lt 150 ]; do # bounded: 15 s
  port=$(sed -n 's/^READY \([0-9][0-9]*\)$/\1/p' "$dir/out")
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
  i=$((i + 1))
done
if [ -z "$port" ]; then
  echo "with-slave.sh: the slave did not start:" >&2
  cat "$dir/err" >&2
  exit 1
fi
MODBUSDRV_TEST_SLAVE_PORT=$port "$@"
