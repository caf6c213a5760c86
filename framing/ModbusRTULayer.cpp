// Modbus RTU: slave address, PDU and CRC-16 as raw bytes.
#include "ModbusFramings.h"

HRESULT CModbusRTULayer::BuildFrame(CModbusFunction& req, CBuffer& frame, BOOL bWrite, HVALUE hValue,
                                    uint16_t wFirst) {
    const HRESULT hr = BuildRequest(req, bWrite, hValue, wFirst);
    const CBuffer& pdu = Request().pdu;
    const uint32_t before = frame.m_dwCount;
    frame.AppendUpToCapacity(pdu.Data(), pdu.m_dwCount); // what was built before a failure stays
    if (FAILED(hr) || !bChecksum) return hr;
    // The CRC covers the frame from its start: in a frame that held nothing before, the bytes of the
    // request just built, read where they were built.
    if (before != 0 || frame.m_bOverflow) {
        AppendCRC(frame, 0);
        return hr;
    }
    const uint16_t crc = ModbusCRC16(pdu.Data(), pdu.m_dwCount);
    const uint8_t tail[2] = {uint8_t(crc & 0xFF), uint8_t(crc >> 8)};
    frame.AppendUpToCapacity(tail, 2);
    return hr;
}

KIT_FLATTEN AnswerStep CModbusRTULayer::DecodeFrame(const CBuffer& /*request*/, const AnswerBytes& in,
                                                    CBuffer& data) {
    // The CRC covers the PDU from its slave address on; run over the received CRC as well, it
    // leaves zero for an intact answer.
    const auto crcIntact = [](const uint8_t* bytes, uint32_t pduBytes) {
        return ModbusCRC16(bytes, pduBytes + 2) == 0;
    };
    if (!bChecksum) return DecodeRawSerial(in, data, 0, nullptr);
    return DecodeRawSerial(in, data, 2, bCheckChecksum ? +crcIntact : nullptr);
}

int CModbusRTULayer::GetMaxFncDataSize(uint8_t byFunction) {
    switch (byFunction) {
    case 1:
    case 2:
    case 3:
    case 4:
        return 250;
    case 5:
    case 6:
        return 2;
    case 15:
    case 16:
    case 20:
    case 21:
        return 246;
    default:
        Log(logDriver, "GetMaxFncDataSize ERROR: function %u not implemented.", unsigned(byFunction));
        return 0;
    }
}
