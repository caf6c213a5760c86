#!/usr/bin/python3
"""A Modbus slave on pymodbus with known contents, for the driver's integration tests.

Usage: pymodbus_slave.py tcp [PORT]              -> ModbusTCP on 127.0.0.1, PORT or a free one
       pymodbus_slave.py tcp-rtu|tcp-ascii [PORT] -> RTU or ASCII frames over TCP (a gateway)
       pymodbus_slave.py rtu|ascii DEV            -> serves the serial device DEV (a pty)
Prints "READY <port>" (0 for serial) once it serves. Units 1 and 2 exist; every other unit id
is ignored (no answer); unit 0 is a broadcast. Stops on SIGTERM.
"""
import asyncio
import signal
import struct
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer, ModbusSocketFramer

SIZE = 3000


def words(fmt, value):
    raw = struct.pack(">" + fmt, value)
    return [int.from_bytes(raw[i:i + 2], "big") for i in range(0, len(raw), 2)]


def holding_registers(base):
    regs = [(base + i * 7 + 3) & 0xFFFF for i in range(SIZE)]
    fixed = {
        100: words("h", -2),
        102: words("i", -123456),
        104: [0x1122, 0x3344],
        106: words("f", 1.5),
        108: [0x4009, 0x21FB, 0x5444, 0x2D18],
        112: [0x4845, 0x4C4C, 0x4F00],  # "HELLO"
        116: [0x1234],
        117: [0x1234, 0x5678],
        120: [0x1234, 0xFE7F],
    }
    for addr, values in fixed.items():
        regs[addr:addr + len(values)] = values
    return regs


def unit(base):
    return ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [1 if i % 5 == 0 else 0 for i in range(SIZE)]),
        co=ModbusSequentialDataBlock(0, [1 if i % 3 == 0 else 0 for i in range(SIZE)]),
        hr=ModbusSequentialDataBlock(0, holding_registers(base)),
        ir=ModbusSequentialDataBlock(0, [(1000 + base + i) & 0xFFFF for i in range(SIZE)]),
        zero_mode=True,
    )


async def main():
    mode = sys.argv[1]
    context = ModbusServerContext(slaves={1: unit(0), 2: unit(20000)}, single=False)
    options = dict(ignore_missing_slaves=True, broadcast_enable=True)
    tcp_framers = {"tcp": ModbusSocketFramer, "tcp-rtu": ModbusRtuFramer, "tcp-ascii": ModbusAsciiFramer}
    if mode in tcp_framers:
        port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
        server = ModbusTcpServer(context, tcp_framers[mode], None, ("127.0.0.1", port), **options)
        task = asyncio.ensure_future(server.serve_forever())
        await asyncio.wait_for(server.serving, 10)
        port = server.server.sockets[0].getsockname()[1]
    else:
        framer = ModbusRtuFramer if mode == "rtu" else ModbusAsciiFramer
        server = ModbusSerialServer(context, framer, port=sys.argv[2], baudrate=9600, timeout=0.01, **options)
        await server.start()
        task = asyncio.ensure_future(server.serve_forever())
        port = 0
    print(f"READY {port}", flush=True)
    stop = asyncio.Event()
    asyncio.get_event_loop().add_signal_handler(signal.SIGTERM, stop.set)
    await stop.wait()
    task.cancel()


if __name__ == "__main__":
    asyncio.run(main())
