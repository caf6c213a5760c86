// ModbusTCP: unit identifier and PDU behind the 7-byte MBAP header, no checksum. This framing
// decodes the header, skips answers of other transactions, and hands the answer's unit identifier
// and PDU to the layer's answer check with the length the header stated (AnswerCheck.cpp).
#include "ModbusFramings.h"

#include <cstring>

namespace {

constexpr uint32_t MBAP_HEADER_SIZE = 6; // transaction, protocol, length (unit identifier not counted)
// Unit identifier, function code and one more byte are in every answer.
constexpr uint32_t ANSWER_HEAD_SIZE = 3;
// Answers of other transactions skipped while waiting for the one asked for.
constexpr uint32_t MAX_SKIPPED_ANSWERS = 8;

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

AnswerStep CModbusTCPLayer::DecodeFrame(const CBuffer& request, const AnswerBytes& in, CBuffer& data) {
    // Every answer states its length and its transaction: after a time-out, or an answer refused
    // once its length was known, nothing more of it is owed, and should this request's answer
    // still come late, the next request skips it by its transaction id. So no failure waits for
    // silence (a drain drops only what has arrived) except one whose header is no header: its
    // length means nothing.
    // The header first, as a whole: the look before any byte came is a test and no more.
    if (in.count < MBAP_HEADER_SIZE && !in.ended) return AnswerStep::NeedMore(MBAP_HEADER_SIZE - in.count);
    return DecodeAnswer(request, in, data);
}

uint32_t CModbusTCPLayer::HeadBytes() {
    return MBAP_HEADER_SIZE;
}

KIT_FLATTEN KIT_NOINLINE AnswerStep CModbusTCPLayer::DecodeAnswer(const CBuffer& request,
                                                                  const AnswerBytes& in, CBuffer& data) {
    const uint8_t* h = in.data;
    const uint32_t n = in.count;
    if (n < MBAP_HEADER_SIZE) return FailDrained(Reception::NoAnswer, n); // the bytes ended
    // The header of the answer to this request repeats the request's transaction, protocol and
    // the length's high byte; anything else is looked at byte by byte.
    if (request.m_dwCount < 5 || std::memcmp(h, request.Data(), 5) != 0) return OtherHeader(request, in);
    const uint32_t L = h[5];
    // A header that claims less than the head of every answer describes no answer, and reading on
    // would take bytes that the header does not cover.
    if (L < ANSWER_HEAD_SIZE) {
        Log(logDriver, "IOReceiveBuffer error: invalid length field (%u)!", L);
        return FailDrained(Reception::Refused, MBAP_HEADER_SIZE);
    }
    const uint32_t whole = MBAP_HEADER_SIZE + L;
    if (n < MBAP_HEADER_SIZE + ANSWER_HEAD_SIZE) {
        if (!in.ended) return AnswerStep::NeedMore(MBAP_HEADER_SIZE + ANSWER_HEAD_SIZE - n);
        return FailDrained(Reception::NoAnswer, n);
    }
    // Unit identifier and function code are checked once the head is there. An answer refused for
    // them is still read to its end, its length being known: a slow rest would otherwise be taken
    // for the next answer's header.
    if (n < whole) {
        if (!in.ended) return AnswerStep::NeedMore(whole - n);
        if (!CheckAnswerStart(h[6], h[7])) return FailDrained(Reception::Refused, n);
        return FailDrained(Reception::NoAnswer, n);
    }
    if (!CheckAnswerStart(h[6], h[7])) return FailDrained(Reception::Refused, whole);

    // The answer's data reach the caller only once every check has passed.
    switch (CheckAnswer(ByteReader(h + MBAP_HEADER_SIZE, L), AnswerSource::ModbusTCP, data)) {
    case AnswerVerdict::Accepted:
        return Finish(Reception::Answered, whole);
    case AnswerVerdict::Exception:
        return Finish(Reception::Exception, whole); // read whole by its length: nothing of it is left
    default:
        return FailDrained(Reception::Refused, whole);
    }
}

AnswerStep CModbusTCPLayer::Match(const CBuffer* const* inFlight, uint32_t n, const AnswerBytes& in,
                                  uint32_t& which) {
    which = 0;
    if (in.count < MBAP_HEADER_SIZE) return AnswerStep::NeedMore(MBAP_HEADER_SIZE - in.count);
    const uint8_t* h = in.data;
    const bool wellFormed = h[2] == 0 && h[3] == 0 && h[4] == 0 && h[5] != 0;
    if (wellFormed) {
        for (uint32_t k = 0; k < n; ++k) {
            const CBuffer& sent = *inFlight[k];
            if (sent.m_dwCount < MBAP_HEADER_SIZE || sent[0] != h[0] || sent[1] != h[1]) continue;
            if (!TakeKeptRequest(uint16_t(h[0] << 8 | h[1]))) break; // sent, but not by this layer
            which = k;
            return AnswerStep::Ended(S_OK, 0, AnswerStep::Nothing);
        }
        // Late, stale or repeated: skipped whole, as while waiting for a single answer.
        if (in.skipped < MAX_SKIPPED_ANSWERS) {
            Log(logDriver, "IOReceiveBuffer: answer of transaction %u dropped (no request of it in flight)!",
                unsigned(h[0] << 8 | h[1]));
            return AnswerStep::SkipFirst(MBAP_HEADER_SIZE + h[5]);
        }
    }
    Log(logDriver, "IOReceiveBuffer error: inconsistent Header or wrong transaction!");
    // A header that is no header says nothing of where the next one starts.
    return wellFormed ? FailDrained(Reception::Refused, MBAP_HEADER_SIZE + h[5])
                      : FailWaitingForSilence(Reception::Refused, MBAP_HEADER_SIZE);
}

// A header that is not the one of the answer to this request: an answer of another transaction,
// which is skipped whole, or a header that refuses the answer.
AnswerStep CModbusTCPLayer::OtherHeader(const CBuffer& request, const AnswerBytes& in) {
    const uint8_t* h = in.data;
    // The request's header as sent: past the end of a request shorter than it (none that this
    // layer builds) -1, which no byte of an answer matches.
    int sent[5];
    {
        const ByteReader req(request);
        for (uint32_t i = 0; i < 5; ++i)
            sent[i] = req.At(i);
    }
    const bool sentLengthKnown = sent[2] == 0 && sent[3] == 0 && sent[4] == 0;
    // A well-formed answer to another transaction (a device that answered an earlier request late,
    // or twice) is skipped whole: taking its bytes for this answer would fail this request, and
    // leaving it would fail the next. Bounded, and every read waits at most the link's time-outs.
    const bool wellFormed = h[2] == 0 && h[3] == 0 && h[4] == 0 && h[5] != 0 && sentLengthKnown;
    const bool otherTransaction = sent[0] != h[0] || sent[1] != h[1];
    if (wellFormed && otherTransaction && in.skipped < MAX_SKIPPED_ANSWERS) {
        Log(logDriver, "IOReceiveBuffer: answer of transaction %u dropped (expected %u)!",
            unsigned(h[0] << 8 | h[1]), unsigned(sent[0] << 8 | sent[1]));
        return AnswerStep::SkipFirst(MBAP_HEADER_SIZE + h[5]);
    }
    const bool lengthKnown = h[2] == 0 && h[3] == 0 && h[4] == 0;
    // The request's header differs from the answer's in at least one byte.
    Log(logDriver, "IOReceiveBuffer error: inconsistent Header or wrong transaction!");
    return lengthKnown ? FailDrained(Reception::Refused, MBAP_HEADER_SIZE)
                       : FailWaitingForSilence(Reception::Refused, MBAP_HEADER_SIZE);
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
