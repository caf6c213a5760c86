#!/bin/sh
# Runs a command with a pymodbus slave beside it:
#   with-slave.sh <pymodbus_slave.py> tcp <command...>
#   with-slave.sh <pymodbus_slave.py> rtu|ascii <default wine prefix> <COM number> <command...>
# tcp: a ModbusTCP slave on loopback; its port is given to the command in
# MODBUSDRV_TEST_SLAVE_PORT. rtu, ascii: a serial slave on one end of a socat pty pair; the other
# end becomes COM<n> of the Wine prefix (a link in its dosdevices folder), and the command gets
# MODBUSDRV_TEST_SERIAL=<mode> and MODBUSDRV_TEST_COM=<n>.
# The serial port can also be pulled out and put back, as a USB adapter: the command gets a folder
# in MODBUSDRV_TEST_PORT_CONTROL (as Wine names it), makes a file "unplug" there and waits for
# "unplugged" (the pair, its slave and the COM link are gone), then "replug" and waits for
# "replugged" (a new pair with its slave behind the same COM name).
# Everything started here is stopped by its process id when the command ends; the link is removed.
set -u
script=$1
mode=$2
shift 2
com=""
link=""
case $mode in
tcp) ;;
rtu | ascii)
  prefix=${WINEPREFIX:-$1} # the prefix wine-run.sh will use
  com=$2
  shift 2
  mkdir -p "$prefix/dosdevices" || exit 1
  link="$prefix/dosdevices/com$com"
  ;;
*)
  echo "with-slave.sh: unknown mode '$mode' (tcp, rtu or ascii)" >&2
  exit 2
  ;;
esac

dir=$(mktemp -d "${TMPDIR:-/tmp}/with-slave.XXXXXX") || exit 1
pids="" # the slave and the pty pair, if running
cmd=""
# Stops what runs by its process id, and waits for it.
stop_pids() {
  for p in $pids; do kill "$p" 2>/dev/null; done
  for p in $pids; do
    i=0
    while kill -0 "$p" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    kill -9 "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  pids=""
}
stop() {
  [ -n "$cmd" ] && kill "$cmd" 2>/dev/null
  stop_pids
  [ -n "$link" ] && rm -f "$link"
  rm -rf "$dir"
}
trap stop EXIT INT TERM

# Starts the slave (behind a new pty pair and COM link for a serial mode); port is its TCP port.
port=""
start_slave() {
  rm -f "$dir/out" "$dir/err" "$dir/drv" "$dir/slv"
  if [ -n "$com" ]; then
    /usr/bin/socat "pty,raw,echo=0,link=$dir/drv" "pty,raw,echo=0,link=$dir/slv" 2>"$dir/socat" &
    pids="$!"
    i=0
    while [ $i -lt 100 ] && ! { [ -e "$dir/drv" ] && [ -e "$dir/slv" ]; }; do # bounded: 10 s
      sleep 0.1
      i=$((i + 1))
    done
    if ! [ -e "$dir/drv" ] || ! [ -e "$dir/slv" ]; then
      echo "with-slave.sh: socat made no pty pair:" >&2
      cat "$dir/socat" >&2
      return 1
    fi
    # Wine opens the device the link names; point it at the pty itself, not at socat's link.
    ln -sfn "$(readlink -f "$dir/drv")" "$link" || return 1
    /usr/bin/python3 "$script" "$mode" "$dir/slv" >"$dir/out" 2>"$dir/err" &
  else
    /usr/bin/python3 "$script" tcp >"$dir/out" 2>"$dir/err" &
  fi
  pid=$!
  pids="$pid $pids"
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
    return 1
  fi
}

start_slave || exit 1
# The command's status lands in a file: the loop below looks for it while it serves the control.
if [ -n "$com" ]; then
  control="$dir/control"
  mkdir "$control" || exit 1
  (
    MODBUSDRV_TEST_SERIAL=$mode MODBUSDRV_TEST_COM=$com MODBUSDRV_TEST_PORT_CONTROL="Z:$control" "$@"
    echo $? >"$dir/status"
  ) &
else
  (
    MODBUSDRV_TEST_SLAVE_PORT=$port "$@"
    echo $? >"$dir/status"
  ) &
fi
cmd=$!
while ! [ -e "$dir/status" ]; do
  if [ -n "$com" ] && [ -e "$control/unplug" ]; then
    rm -f "$control/unplug"
    stop_pids
    rm -f "$link"
    touch "$control/unplugged"
  fi
  if [ -n "$com" ] && [ -e "$control/replug" ]; then
    rm -f "$control/replug"
    start_slave && touch "$control/replugged"
  fi
  sleep 0.1
done
wait "$cmd"
cmd=""
exit "$(cat "$dir/status")"
