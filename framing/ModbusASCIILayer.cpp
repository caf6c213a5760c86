// Modbus ASCII: every byte as two hex characters between ':' and CR LF, protected by an LRC. The
// request is built in binary and encoded once.
#include <algorithm>

#include "../layer/HexDigits.h"
#include "ModbusFramings.h"

namespace {

// A search for ':' gives up after this many characters (so at most 49 of noise are skipped).
constexpr int PREFIX_SEARCH_LIMIT = 50;

// CR LF read as one byte through GetMBByte.
constexpr uint8_t TERMINATION_BYTE = 0xDA;

BOOL FailReception(CModbusLayer& layer) {
    if (layer.bWaitSilenceOnError) layer.WaitSilence();
    return FALSE;
}

// Digit value of an answer character; a character that is no digit contributes its own code,
// which is how CR LF turns into the recognisable byte 0xDA.
inline uint8_t AnswerDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
    return c;
}

// The request's first bytes from its hex text (our own frame: ':' then pairs up to CR).
uint32_t RequestBytes(const CBuffer& request, uint8_t* out, uint32_t cap) {
    uint32_t n = 0;
    const uint8_t* p = request.Data();
    for (uint32_t i = 1; i + 1 < request.m_dwCount && p[i] != '\r' && n < cap; i += 2)
        out[n++] = uint8_t(AnswerDigit(p[i]) << 4 | AnswerDigit(p[i + 1]));
    return n;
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
    if (!pHost) return FALSE;
    CBuffer chars;
    if (FAILED(pHost->sgets(chars, 2)) || chars.m_dwCount != 2) return FALSE;
    uint8_t v = 0;
    for (uint32_t i = 0; i < 2; ++i)
        v = uint8_t((v << 4) | AnswerDigit(chars.Data()[i]));
    b = v;
    return TRUE;
}

BOOL CModbusASCIILayer::GetMBBytes(uint8_t* dst, uint32_t n, uint32_t& got) {
    got = 0;
    if (n == 0) return TRUE;
    if (!pHost || !dst) return FALSE;
    // Two characters per byte, read in pieces of a stack buffer; a character pair cut short by the
    // end of the answer gives no byte, as with GetMBByte.
    uint8_t chars[512];
    while (got < n) {
        const uint32_t bytes = std::min<uint32_t>(n - got, sizeof chars / 2);
        int32_t read = 0;
        const HRESULT hr = pHost->sgetsUpTo(chars, int32_t(2 * bytes), read);
        const uint32_t whole = uint32_t(read) / 2;
        for (uint32_t i = 0; i < whole; ++i)
            dst[got + i] = uint8_t(AnswerDigit(chars[2 * i]) << 4 | AnswerDigit(chars[2 * i + 1]));
        got += whole;
        if (FAILED(hr)) return FALSE;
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
    bool bStart = false;
    CBuffer scratch;
    for (int i = 0; i < PREFIX_SEARCH_LIMIT && !bStart; ++i) {
        scratch.Clear();
        if (FAILED(pHost->sgets(scratch, 1)) || scratch.m_dwCount != 1) return FailReception(*this);
        bStart = scratch.Data()[0] == ':';
    }
    if (!bStart) {
        T("IOReceiveBuffer error: failed to read prefix!");
        return FailReception(*this);
    }

    CBuffer raw;
    if (!ReceivePDU(data, raw, request)) return FailReception(*this);
    // The first ten request bytes serve every check; a file-record write is echoed whole.
    uint8_t req[CBuffer::CAPACITY / 2];
    uint32_t reqLen = RequestBytes(request, req, 10);
    if (reqLen >= 2 && req[1] == 21) reqLen = RequestBytes(request, req, sizeof req);
    if (!bChecksum) return AnswerMatchesRequest(raw, req, reqLen) ? TRUE : FailReception(*this);

    // LRC and the CR LF pair (one byte to GetMBByte) in one read.
    uint8_t tail[2] = {0, 0};
    uint32_t got = 0;
    if (!GetMBBytes(tail, 2, got)) return FailReception(*this);
    const uint8_t lrc = tail[0];
    const uint8_t end = tail[1];
    raw.Append(lrc);
    // A device that ends its lines differently is still understood when its LRC is right.
    if (end != TERMINATION_BYTE) Log(logDriver, "Warning: invalid termination (%02Xh)!", unsigned(end));

    if (bCheckChecksum && !CheckLRC(raw, 0)) {
        Log(logDriver, "IOReceiveBuffer error: checksum error!");
        return FailReception(*this);
    }
    if (!AnswerMatchesRequest(raw, req, reqLen)) return FailReception(*this);
    return TRUE;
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
