#!/usr/bin/python3
"""pymodbus's synchronous ModbusTCP client as a peer of the end-to-end benchmark: one request after
the other, as pymodbus sends them.

    pymodbus_client.py PORT read|write REGISTERS PER_REQUEST COUNT

Connects to 127.0.0.1:PORT, does the operation (holding registers of slave 1 from address 0) once to
warm up, then COUNT times, and prints "OK" and the milliseconds of each, or "FAILED" and why."""
import sys
import time

from pymodbus.client import ModbusTcpClient


def main():
    port, what, registers, per, count = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:6])
    client = ModbusTcpClient("127.0.0.1", port=int(port), timeout=5, retries=0)
    if not client.connect():
        print("FAILED cannot connect")
        return 2
    values = [(i * 7) & 0xFFFF for i in range(registers)]
    times = []
    for rnd in range(count + 1):
        start = time.perf_counter()
        for first in range(0, registers, per):
            n = min(per, registers - first)
            if what == "write":
                r = client.write_registers(first, values[first:first + n], slave=1)
            else:
                r = client.read_holding_registers(first, n, slave=1)
            if r.isError():
                print("FAILED", r)
                return 2
        if rnd:
            times.append((time.perf_counter() - start) * 1000.0)
    client.close()
    print("OK " + " ".join("%.3f" % t for t in times))
    return 0


if __name__ == "__main__":
    sys.exit(main())
