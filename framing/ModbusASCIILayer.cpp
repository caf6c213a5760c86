// Modbus ASCII: every byte as two hex characters between ':' and CR LF, protected by an LRC. The
// request is built in binary and encoded once; an answer's characters are decoded as the scan of
// its content asks for them, and a character that is no hex digit is refused.
#include <algorithm>

#include <cstring>

#include "../layer/HexDigits.h"
#include "../layer/SerialPdu.h"
#include "ModbusFramings.h"

namespace {

// A search for ':' gives up after this many characters (so at most 49 of noise are skipped).
constexpr uint32_t PREFIX_SEARCH_LIMIT = 50;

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

// A character that is no hex digit, named as the answer's refusal.
void LogNotHex(uint8_t c) {
    Log(logDriver, "IOReceiveBuffer error: invalid character (%02Xh) in the answer, not a hex digit!",
        unsigned(c));
}

// One protocol byte from two characters; false, with the line, when one is no hex digit.
bool DecodePair(const uint8_t* chars, uint8_t& out) {
    const int hi = HexDigitValue(chars[0]);
    const int lo = HexDigitValue(chars[1]);
    if (hi < 0 || lo < 0) {
        LogNotHex(chars[hi < 0 ? 0 : 1]);
        return false;
    }
    out = uint8_t(hi << 4 | lo);
    return true;
}

// The protocol bytes of an answer after its ':', two characters each, decoded as a read takes
// them. A read that ends short still decodes the pairs that came, and a character that is no hex
// digit among them refuses the answer as it always has.
struct HexChars {
    // bytes stays unset: Take writes every byte before it is read, and the decoder runs once per
    // read of an answer.
    HexChars(const uint8_t* c, uint32_t count, bool end) : chars(c), n(count), ended(end) {}

    const uint8_t* chars;
    uint32_t n;
    bool ended;
    uint8_t bytes[CBuffer::CAPACITY / 2];

    TakeResult Take(uint32_t pos, uint32_t k, uint8_t* out, uint32_t& need) {
        const uint32_t at = 2 * pos;
        const uint32_t have = n - at;
        if (pos + k > sizeof bytes) return TakeResult::Bad; // no answer of any function is so long
        const bool whole = have >= 2 * k;
        if (!whole && !ended) {
            need = 2 * k - have;
            return TakeResult::Short;
        }
        const uint32_t pairs = whole ? k : have / 2;
        for (uint32_t i = 0; i < pairs; ++i)
            if (!DecodePair(chars + at + 2 * i, bytes[pos + i])) return TakeResult::Bad;
        if (!whole) {
            need = 2 * k - have;
            return TakeResult::Short;
        }
        if (out) std::memcpy(out, bytes + pos, k);
        return TakeResult::Ok;
    }
};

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

KIT_FLATTEN AnswerStep CModbusASCIILayer::DecodeFrame(const CBuffer& /*request*/, const AnswerBytes& in,
                                                      CBuffer& data) {
    // The ':' among the first characters, each read by itself; noise before it is passed over.
    uint32_t colon = 0;
    while (colon < in.count && colon < PREFIX_SEARCH_LIMIT && in.data[colon] != ':')
        ++colon;
    if (colon == PREFIX_SEARCH_LIMIT) {
        T("IOReceiveBuffer error: failed to read prefix!");
        return FailWaitingForSilence(Reception::Refused, colon);
    }
    if (colon == in.count) {
        if (!in.ended) return AnswerStep::NeedMore(1);
        return FailWaitingForSilence(Reception::NoAnswer, in.count);
    }

    // The answer by its content, every decoded byte kept for the LRC; an exception answer too,
    // with its LRC and end characters, so that none of it is left.
    const uint32_t start = colon + 1;
    HexChars hex(in.data + start, in.count - start, in.ended);
    const PduScan s = ScanSerialPdu(hex, byCpu, false, 0);
    switch (s.result) {
    case PduScan::Whole:
        break;
    case PduScan::Need:
        if (!in.ended) return AnswerStep::NeedMore(s.need);
        return FailWaitingForSilence(Reception::NoAnswer, in.count);
    default:
        return FailWaitingForSilence(Reception::Refused, start + 2 * s.used);
    }
    uint32_t used = start + 2 * s.used;
    if (bChecksum) {
        // LRC and the two end characters in one read.
        if (in.count - used < 4) {
            if (!in.ended) return AnswerStep::NeedMore(4 - (in.count - used));
            return FailWaitingForSilence(Reception::NoAnswer, in.count);
        }
        const uint8_t* tail = in.data + used;
        used += 4;
        uint8_t lrc = 0;
        if (!DecodePair(tail, lrc)) return FailWaitingForSilence(Reception::Refused, used);
        // A device that ends its lines differently is still understood when its LRC is right.
        const uint8_t end = TerminationValue(tail[2], tail[3]);
        if (end != TERMINATION_BYTE) Log(logDriver, "Warning: invalid termination (%02Xh)!", unsigned(end));
        if (bCheckChecksum && !CheckLRC(hex.bytes, s.pduBytes, lrc)) {
            Log(logDriver, "IOReceiveBuffer error: checksum error!");
            return FailWaitingForSilence(Reception::Refused, used);
        }
    }
    return EndSerialAnswer(ByteReader(hex.bytes, s.pduBytes), s.dataStart, s.dataBytes, used, data);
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
