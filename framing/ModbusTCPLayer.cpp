// ModbusTCP: unit identifier and PDU behind the 7-byte MBAP header, no checksum. The answer is read
// and checked here against the request it answers, not through the base's byte-by-byte reading.
//
// What an answer must satisfy beyond header, unit and function:
// - its length field covers at least unit, function and one byte, and exactly what the function's
//   answer holds (byte count and data, echo, ...): an answer is never accepted with bytes missing
//   or left over, and nothing is read that the length does not announce;
// - echoes (5, 6, 15, 16, 22, and 21, which echoes the whole request) are compared only against
//   bytes the request has; an echo of another length is refused;
// - the byte count is checked against the request's quantity for 1 to 4 only; 20 checks it against
//   the record length, 7 carries its status in the third byte, 65 xx (61 to 63) must repeat the
//   sub-function and carry a byte count that the length agrees with;
// - data reach the caller only when every check has passed.
// Requests are kept within what the one-byte length can state: the layer keeps every PDU within 253
// bytes, and GetMaxFncDataSize keeps file-record transfers below that size.
#include "ModbusFramings.h"

namespace {

constexpr uint32_t MBAP_HEADER_SIZE = 6; // transaction, protocol, length (unit identifier not counted)
constexpr uint32_t REQUEST_FUNCTION_INDEX = 7;
// Answers of other transactions skipped while waiting for the one asked for.
constexpr int MAX_SKIPPED_ANSWERS = 8;

BOOL FailReception(CModbusLayer& layer) {
    if (layer.bWaitSilenceOnError) layer.WaitSilence();
    return FALSE;
}

// Byte i of a buffer, or -1 past its end: no check may read beyond what was sent or received.
inline int ByteAt(const CBuffer& b, uint32_t i) {
    return i < b.m_dwCount ? b.Data()[i] : -1;
}

BOOL LengthMismatch(CModbusLayer& layer, uint32_t received, uint32_t expected) {
    Log(logDriver, "IOReceiveBuffer error: invalid length field (%u, expected %u)!", received, expected);
    return FailReception(layer);
}

} // namespace

HRESULT CModbusTCPLayer::BuildFrame(CModbusFunction& req, CBuffer& frame, BOOL bWrite, HVALUE hValue,
                                    uint16_t wFirst) {
    const HRESULT hr = BuildRequest(req, bWrite, hValue, wFirst);
    if (FAILED(hr)) return hr;
    // The request keeps its PDU within 253 bytes, so unit identifier and PDU always fit the length
    // byte; the length's high byte is sent as 0.
    const CBuffer& pdu = Request().pdu;
    const uint8_t header[MBAP_HEADER_SIZE] = {
        uint8_t(wTransactionId >> 8), uint8_t(wTransactionId & 0xFF), 0, 0, 0, uint8_t(pdu.m_dwCount)};
    ++wTransactionId; // wraps from 65535 to 0
    frame.AppendUpToCapacity(header, MBAP_HEADER_SIZE);
    frame.Append(pdu.Data(), pdu.m_dwCount);
    return hr;
}

BOOL CModbusTCPLayer::IOReceiveBuffer(CBuffer& data, CBuffer& request) {
    if (!pHost) return FALSE;
    const CBuffer& req = request;

    CBuffer header;
    // A well-formed answer to another transaction (a device that answered an earlier request late, or
    // twice) is skipped whole: taking its bytes for this answer would fail this request, and leaving
    // it would fail the next. Bounded, and every read waits at most the link's time-outs.
    for (int skipped = 0;; ++skipped) {
        header.Clear();
        if (FAILED(pHost->sgets(header, int32_t(MBAP_HEADER_SIZE)))) return FailReception(*this);
        const uint8_t* h = header.Data();
        const bool wellFormed = h[2] == 0 && h[3] == 0 && h[4] == 0 && h[5] != 0 && ByteAt(req, 2) == 0 &&
                                ByteAt(req, 3) == 0 && ByteAt(req, 4) == 0;
        const bool otherTransaction = ByteAt(req, 0) != h[0] || ByteAt(req, 1) != h[1];
        if (wellFormed && otherTransaction && skipped < MAX_SKIPPED_ANSWERS) {
            Log(logDriver, "IOReceiveBuffer: answer of transaction %u dropped (expected %u)!",
                unsigned(h[0] << 8 | h[1]), unsigned(ByteAt(req, 0) << 8 | ByteAt(req, 1)));
            CBuffer stale;
            if (FAILED(pHost->sgets(stale, h[5]))) return FailReception(*this);
            continue;
        }
        break;
    }
    for (uint32_t i = 0; i < 5; ++i) {
        if (ByteAt(req, i) != header.Data()[i]) {
            Log(logDriver, "IOReceiveBuffer error: inconsistent Header or wrong transaction!");
            return FailReception(*this);
        }
    }
    const uint32_t L = header.Data()[5];
    // Unit identifier, function code and one more byte are in every answer; a header that claims
    // less describes no answer, and reading on would take bytes that the header does not cover.
    if (L < 3) {
        Log(logDriver, "IOReceiveBuffer error: invalid length field (%u)!", L);
        return FailReception(*this);
    }

    CBuffer head;
    if (FAILED(pHost->sgets(head, 3))) return FailReception(*this);
    const uint8_t byUnit = head.Data()[0];
    const uint8_t byFunction = head.Data()[1];
    const uint8_t byThird = head.Data()[2];
    if (byUnit != byCpu) {
        Log(logDriver,
            "IOReceiveBuffer error: packet received from wrong cpu (expected=%02Xh, received=%02X)!",
            unsigned(byCpu), unsigned(byUnit));
        return FailReception(*this);
    }
    const int reqFunction = ByteAt(req, REQUEST_FUNCTION_INDEX);
    if (int(byFunction & 0x7F) != reqFunction) {
        Log(logDriver, "IOReceiveBuffer error: wrong function (expected=%02Xh, received=%02X)!",
            unsigned(reqFunction < 0 ? 0 : reqFunction), unsigned(byFunction));
        return FailReception(*this);
    }

    // The rest of the answer; it reaches the caller's data only once every check has passed.
    CBuffer body;
    if (L > 3 && FAILED(pHost->sgets(body, int32_t(L - 3)))) return FailReception(*this);
    const uint8_t* pBody = body.Data();
    const uint32_t nBody = body.m_dwCount;

    if (byFunction & 0x80) {
        OnException(byUnit, byThird);
        return FailReception(*this);
    }

    // Where the delivered data start within the body, and how many bytes follow from there.
    uint32_t dataStart = 0;
    switch (reqFunction) {
    case 5:
    case 6:
    case 15:
    case 16:
    case 22:
    case 21: {
        // Echoes: the answer repeats the request from its byte 8 on (address and value or quantity;
        // 22 address and both masks; 21 the whole request). Nothing past the request is compared.
        const uint32_t echoLen = reqFunction == 21   ? (req.m_dwCount > 8 ? req.m_dwCount - 8 : 0)
                                 : reqFunction == 22 ? 6
                                                     : 4;
        if (reqFunction != 21 && (ByteAt(req, 8) != byThird || ByteAt(req, 9) != ByteAt(body, 0))) {
            Log(logDriver, "IOReceiveBuffer error: wrong address received!");
            return FailReception(*this);
        }
        if (L != echoLen + 2) return LengthMismatch(*this, L, echoLen + 2);
        bool bSame = ByteAt(req, 8) == byThird;
        for (uint32_t j = 0; bSame && j < nBody; ++j)
            bSame = ByteAt(req, 9 + j) == pBody[j];
        if (!bSame) {
            Log(logDriver, "IOReceiveBuffer error: invalid data field!");
            return FailReception(*this);
        }
        // Like the serial framings, a mask write delivers none of its echo.
        if (reqFunction == 22) dataStart = nBody;
        break;
    }
    case 1:
    case 2:
    case 3:
    case 4: {
        const int qHi = ByteAt(req, 10), qLo = ByteAt(req, 11);
        const uint32_t quantity = qHi < 0 || qLo < 0 ? 0 : uint32_t(qHi << 8 | qLo);
        const uint32_t expected = IsBitFunction(unsigned(reqFunction)) ? (quantity + 7) / 8 : quantity * 2;
        if (expected != byThird) {
            Log(logDriver, "IOReceiveBuffer error: invalid byte count (%u/%u)!", expected, unsigned(byThird));
            return FailReception(*this);
        }
        if (L != 3u + byThird) return LengthMismatch(*this, L, 3u + byThird);
        break;
    }
    case 7:
        // The third byte is the exception status itself; it is the answer's only data byte.
        if (L != 3) return LengthMismatch(*this, L, 3);
        break;
    case 20: {
        // One sub-request: the answer holds its length, the reference type 6 and the records.
        const int nHi = ByteAt(req, 14), nLo = ByteAt(req, 15);
        const uint32_t records = nHi < 0 || nLo < 0 ? 0 : uint32_t(nHi << 8 | nLo);
        const uint32_t expected = 2 + 2 * records;
        if (expected != byThird) {
            Log(logDriver, "IOReceiveBuffer error: invalid byte count (%u/%u)!", expected, unsigned(byThird));
            return FailReception(*this);
        }
        if (L != 3u + byThird) return LengthMismatch(*this, L, 3u + byThird);
        if (pBody[0] != expected - 1 || pBody[1] != 6) {
            Log(logDriver, "IOReceiveBuffer error: invalid data field!");
            return FailReception(*this);
        }
        dataStart = 2;
        break;
    }
    case 65: {
        // User-defined codes: sub-function, then a byte count and that many bytes.
        const int sub = ByteAt(req, 8);
        if (sub != byThird) {
            Log(logDriver, "IOReceiveBuffer error: wrong sub-function (expected=%02Xh, received=%02X)!",
                unsigned(sub < 0 ? 0 : sub), unsigned(byThird));
            return FailReception(*this);
        }
        if (nBody < 1 || L != 4u + pBody[0]) return LengthMismatch(*this, L, 4u + (nBody ? pBody[0] : 0));
        dataStart = 1;
        break;
    }
    default:
        // Any other code answers with a byte count and that many bytes.
        if (L != 3u + byThird) return LengthMismatch(*this, L, 3u + byThird);
        break;
    }

    if (reqFunction == 7) {
        data.Append(byThird);
    } else {
        data.Append(pBody + dataStart, nBody - dataStart);
    }
    aSlaveStatus[byUnit].byException = 0;
    aSlaveStatus[byUnit].dTime = hvNow();
    return TRUE;
}

int CModbusTCPLayer::GetMaxFncDataSize(uint8_t byFunction) {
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
        return 100;
    case 20:
        // 121 records: the largest answer data length (245) one sub-response may have.
        return 242;
    case 21:
        // 122 records: with unit identifier and the 9 bytes before the records, the request's
        // length stays within the 255 that the header's length byte can state.
        return 244;
    default:
        Log(logDriver, "GetMaxFncDataSize ERROR: function %u not implemented.", unsigned(byFunction));
        return 0;
    }
}
