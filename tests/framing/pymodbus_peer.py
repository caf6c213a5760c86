"""Independent peer for the framing tests, on pymodbus's framers.

decode FRAMING  reads one frame per line (hex of the frame's bytes) from standard input, decodes
                each as a request and prints "OK <unit> <transaction> <function> <pdu after the
                function code, re-encoded by pymodbus>" or "NONE" when nothing could be decoded.
build FRAMING   prints "<name> <hex of the frame>" for a fixed set of answers.
"""
import sys

from pymodbus.bit_read_message import ReadCoilsResponse, ReadDiscreteInputsResponse
from pymodbus.bit_write_message import WriteMultipleCoilsResponse, WriteSingleCoilResponse
from pymodbus.factory import ServerDecoder
from pymodbus.file_message import FileRecord, WriteFileRecordResponse
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.other_message import ReadExceptionStatusResponse
from pymodbus.pdu import ExceptionResponse
from pymodbus.register_read_message import ReadHoldingRegistersResponse, ReadInputRegistersResponse
from pymodbus.register_write_message import (
    MaskWriteRegisterResponse,
    WriteMultipleRegistersResponse,
    WriteSingleRegisterResponse,
)

FRAMERS = {"rtu": ModbusRtuFramer, "ascii": ModbusAsciiFramer, "tcp": ModbusSocketFramer}


def answers():
    bits = [True, False, True, True, False, False, True, True, True, False]
    return [
        ("read_coils", ReadCoilsResponse(bits)),
        ("read_discrete_inputs", ReadDiscreteInputsResponse(bits)),
        ("read_holding_registers", ReadHoldingRegistersResponse([0x1234, 0x0001])),
        ("read_input_registers", ReadInputRegistersResponse([10])),
        ("read_exception_status", ReadExceptionStatusResponse(0x6D)),
        ("write_single_coil", WriteSingleCoilResponse(0xAC, True)),
        ("write_single_register", WriteSingleRegisterResponse(1, 3)),
        ("write_multiple_coils", WriteMultipleCoilsResponse(0x13, 10)),
        ("write_multiple_registers", WriteMultipleRegistersResponse(1, 2)),
        ("write_file_record", WriteFileRecordResponse(
            [FileRecord(file_number=4, record_number=7, record_data=bytes.fromhex("06AF04BE"))])),
        ("mask_write_register", MaskWriteRegisterResponse(4, 0x00F2, 0x0025)),
        ("exception", ExceptionResponse(0x03, 2)),
    ]


def main():
    mode, framing = sys.argv[1], sys.argv[2]
    framer_class = FRAMERS[framing]
    if mode == "decode":
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            framer = framer_class(ServerDecoder())
            got = []
            try:
                framer.processIncomingPacket(bytes.fromhex(line), got.append, unit=0, single=True)
            except Exception as err:  # pylint: disable=broad-except
                print("NONE", type(err).__name__)
                continue
            if not got:
                print("NONE")
                continue
            msg = got[0]
            print("OK", msg.unit_id, msg.transaction_id, msg.function_code, msg.encode().hex().upper())
    elif mode == "build":
        for name, msg in answers():
            msg.unit_id = 1
            msg.transaction_id = 0
            print(name, framer_class(ServerDecoder()).buildPacket(msg).hex().upper())
    sys.stdout.flush()


if __name__ == "__main__":
    main()
