// Modbus ASCII: every byte as two hex characters between ':' and CR LF, protected by an LRC. The
// request is built in binary and encoded once; an answer's characters are decoded once each as
// they are read, and a character that is no hex digit is refused.
#include <algorithm>

#include "../layer/HexDigits.h"
#include "ModbusFramings.h"

namespace {

// A search for ':' gives up after this many characters (so at most 49 of noise are skipped).
constexpr int PREFIX_SEARCH_LIMIT = 50;

// The two end characters, CR LF, as the byte the two digits of a pair would make where a
// character that is no hex digit contributes its own code: the value the warning below names.
constexpr uint8_t TERMINATION_BYTE = 0xDA;

uint8_t TerminationValue(uint8_t c1, uint8_t c2) {
    const auto digit = [](uint8_t c) {
        const int d = HexDigitValue(c);
        return d < 0 ? c : uint8_t(d);
    };
    return uint8_t(digit(c1) << 4 | digit(c2));
}

// n bytes from 2n characters; false, with a line, at the first character that is no hex digit.
// decoded counts the bytes stored before it.
bool DecodeHex(const uint8_t* chars, uint32_t n, uint8_t* out, uint32_t& decoded) {
    for (decoded = 0; decoded < n; ++decoded) {
        const int hi = HexDigitValue(chars[2 * decoded]);
        const int lo = HexDigitValue(chars[2 * decoded + 1]);
        if (hi < 0 || lo < 0) {
            Log(logDriver, "IOReceiveBuffer error: invalid character (%02Xh) in the answer, not a hex digit!",
                unsigned(chars[2 * decoded + (hi < 0 ? 0 : 1)]));
            return false;
        }
        out[decoded] = uint8_t(hi << 4 | lo);
    }
    return true;
}

void AppendHex(CBuffer& frame, const uint8_t* p, uint32_t n) {
    uint8_t chars[2 * CBuffer::CAPACITY];
    const uint32_t take = std::min<uint32_t>(n, CBuffer::CAPACITY);
    for (uint32_t i = 0; i < take; ++i) {
        chars[2 * i] = uint8_t(HexDigitUpper(p[i] >> 4));
        chars[2 * i + 1] = uint8_t(HexDigitUpper(p[i]));
    }
    frame.AppendUpToCapacity(chars, 2 * take);
}

} // namespace

BOOL CModbusASCIILayer::GetMBByte(uint8_t& b) {
    uint32_t got = 0;
    return GetMBBytes(&b, 1, got);
}

BOOL CModbusASCIILayer::GetMBBytes(uint8_t* dst, uint32_t n, uint32_t& got) {
    got = 0;
    if (n == 0) return TRUE;
    if (!pHost || !dst) return FALSE;
    // Two characters per byte, read in pieces of a stack buffer; a character pair cut short by the
    // end of the answer gives no byte. A character that does not arrive fails without a line.
    uint8_t chars[512];
    while (got < n) {
        const uint32_t bytes = std::min<uint32_t>(n - got, sizeof chars / 2);
        int32_t read = 0;
        const HRESULT hr = ReadAnswerUpTo(chars, int32_t(2 * bytes), read);
        uint32_t decoded = 0;
        const bool ok = DecodeHex(chars, uint32_t(read) / 2, dst + got, decoded);
        got += decoded;
        if (!ok || FAILED(hr)) return FALSE;
    }
    return TRUE;
}

HRESULT CModbusASCIILayer::BuildFrame(CModbusFunction& req, CBuffer& frame, BOOL bWrite, HVALUE hValue,
                                      uint16_t wFirst) {
    frame.Append(':');
    const HRESULT hr = BuildRequest(req, bWrite, hValue, wFirst);
    const CBuffer& pdu = Request().pdu;
    AppendHex(frame, pdu.Data(), pdu.m_dwCount);
    if (FAILED(hr)) return hr;
    if (bChecksum) {
        const uint8_t lrc = ModbusLRC(pdu.Data(), pdu.m_dwCount);
        AppendHex(frame, &lrc, 1);
    }
    frame.Append('\r');
    frame.Append('\n');
    return hr;
}

BOOL CModbusASCIILayer::IOReceiveBuffer(CBuffer& data, CBuffer& request) {
    if (!pHost) return FALSE;
    // A refused answer delivers nothing.
    const uint32_t before = data.m_dwCount;
    bool bStart = false;
    CBuffer scratch;
    for (int i = 0; i < PREFIX_SEARCH_LIMIT && !bStart; ++i) {
        scratch.Clear();
        if (FAILED(ReadAnswer(scratch, 1)) || scratch.m_dwCount != 1) return FailReception(data, before);
        bStart = scratch.Data()[0] == ':';
    }
    if (!bStart) {
        T("IOReceiveBuffer error: failed to read prefix!");
        return FailReception(data, before);
    }

    // The answer is read by its content (ReceivePDU), every decoded byte kept for the checksum; an
    // exception answer too, with its LRC and end characters, so that none of it is left.
    CBuffer raw;
    if (!ReceivePDU(data, raw, request)) return FailReception(data, before);
    const uint32_t pduBytes = raw.m_dwCount;
    if (bChecksum) {
        // LRC and the two end characters in one read.
        uint8_t tail[4];
        int32_t read = 0;
        if (FAILED(ReadAnswerUpTo(tail, 4, read))) return FailReception(data, before);
        uint8_t lrc = 0;
        uint32_t decoded = 0;
        if (!DecodeHex(tail, 1, &lrc, decoded)) return FailReception(data, before);
        raw.Append(lrc);
        // A device that ends its lines differently is still understood when its LRC is right.
        const uint8_t end = TerminationValue(tail[2], tail[3]);
        if (end != TERMINATION_BYTE) Log(logDriver, "Warning: invalid termination (%02Xh)!", unsigned(end));
        if (bCheckChecksum && !CheckLRC(raw, 0)) {
            Log(logDriver, "IOReceiveBuffer error: checksum error!");
            return FailReception(data, before);
        }
    }
    return EndSerialAnswer(ByteReader(raw.Data(), pduBytes), data, before);
}

int CModbusASCIILayer::GetMaxFncDataSize(uint8_t byFunction) {
    switch (byFunction) {
    case 1:
    case 2:
    case 3:
    case 4:
        return 122;
    case 5:
    case 6:
        return 2;
    case 15:
    case 16:
        return 118;
    case 20:
    case 21:
        return 117;
    default:
        Log(logDriver, "GetMaxFncDataSize ERROR: function %u not implemented.", unsigned(byFunction));
        return 0;
    }
}
