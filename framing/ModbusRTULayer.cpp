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

BOOL CModbusRTULayer::IOReceiveBuffer(CBuffer& data, CBuffer& request) {
    // A refused answer delivers nothing.
    const uint32_t before = data.m_dwCount;
    // The answer is read by its content (ReceivePDU), every byte of it kept for the checksum; an
    // exception answer too, so that none of it is left on the line.
    CBuffer raw;
    // The CRC is read with the data where ReceivePDU can.
    m_trailerWanted = bChecksum ? 2 : 0;
    const BOOL whole = ReceivePDU(data, raw, request);
    m_trailerWanted = 0;
    if (!whole) return FailReception(data, before);
    const uint32_t pduBytes = raw.m_dwCount;
    if (bChecksum) {
        uint8_t crc[2];
        if (m_trailerTaken) {
            if (m_trailerGot < 2) {
                Log(logDriver, "Error: GetMBByte failed!");
                return FailReception(data, before);
            }
            crc[0] = m_trailer[0];
            crc[1] = m_trailer[1];
        } else {
            uint32_t got = 0;
            if (!GetMBBytes(crc, 2, got)) return FailReception(data, before);
        }
        raw.Append(crc, 2);
        if (bCheckChecksum && !CheckCRC(raw, 0)) {
            Log(logDriver, "IOReceiveBuffer error: checksum error!");
            return FailReception(data, before);
        }
    }
    return EndSerialAnswer(ByteReader(raw.Data(), pduBytes), data, before);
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
