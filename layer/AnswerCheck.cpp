// The one check of an answer against the request it follows, for every framing: the framings
// remove their envelope (CRC; ':', hex digits, LRC and CR LF; MBAP header) and hand the PDU here,
// slave address (unit identifier) first. The request is the one of the transaction (Request()):
// the function code, sub-function and quantity its descriptor made of it, and its PDU as built.
//
// An answer is accepted only when it is the answer of the function asked for: the same function
// code (and sub-function), the byte count the quantity calls for, the echo of what a write sent,
// a file record answer with every record asked for. A well-formed answer that is none of these
// would otherwise be taken as a success, and a short one padded with zeros.
//
// What differs between the sources (AnswerSource):
// - ModbusTCP states the length of the answer in its header: it must agree with the content (an
//   answer is never accepted with bytes missing or left over). A serial answer is as long as its
//   content says.
// - A ModbusTCP echo names a wrong address before it compares the rest, and a wrong sub-function
//   in a line of its own; the serial framings name both as a wrong data field or function.
// - The data of a ModbusTCP answer reach the caller here, once every check has passed; a serial
//   framing delivers them itself, from where its reading of the content found them.
#include "ModbusLayer.h"

void CModbusLayer::LogWrongCpu(uint8_t byUnit) const {
    Log(logDriver, "IOReceiveBuffer error: packet received from wrong cpu (expected=%02Xh, received=%02X)!",
        unsigned(byCpu), unsigned(byUnit));
}

BOOL CModbusLayer::WrongFunction(unsigned expected, unsigned received) {
    Log(logDriver, "IOReceiveBuffer error: wrong function (expected=%02Xh, received=%02X)!", expected,
        received);
    return FALSE;
}

namespace {

AnswerVerdict InvalidDataField() {
    Log(logDriver, "IOReceiveBuffer error: invalid data field!");
    return AnswerVerdict::Refused;
}

AnswerVerdict InvalidByteCount(uint32_t expected, uint32_t received) {
    Log(logDriver, "IOReceiveBuffer error: invalid byte count (%u/%u)!", expected, received);
    return AnswerVerdict::Refused;
}

AnswerVerdict LengthMismatch(uint32_t received, uint32_t expected) {
    Log(logDriver, "IOReceiveBuffer error: invalid length field (%u, expected %u)!", received, expected);
    return AnswerVerdict::Refused;
}

} // namespace

AnswerVerdict CModbusLayer::CheckAnswer(ByteReader pdu, AnswerSource source, CBuffer& data) {
    const bool bTcp = source == AnswerSource::ModbusTCP;
    const ByteReader sent(m_request.pdu);
    const uint8_t code = m_request.byCode;

    // Unit identifier, function code and the byte after them (byte count, high byte of an echoed
    // address, exception code, exception status or sub-function): in every answer.
    const uint8_t* head = pdu.Bytes(3);
    if (!head) {
        // The framings never hand on less; a caller that does gets the refusal all the same.
        Log(logDriver, "IOReceiveBuffer error: answer of %u bytes is too short!", pdu.Size());
        return AnswerVerdict::Refused;
    }
    const uint8_t byUnit = head[0];
    const uint8_t byFunction = head[1];
    const uint8_t byThird = head[2];
    if (!CheckAnswerStart(byUnit, byFunction)) return AnswerVerdict::Refused;
    // An exception answer ends with its code, the byte after the function code (a sub-function
    // only in normal answers of code 65); the framing has read and checked its envelope.
    if (byFunction & 0x80) {
        OnException(byUnit, byThird);
        return AnswerVerdict::Exception;
    }
    if (!bTcp && code == 65 && byThird != m_request.bySub) {
        WrongFunction(code, byFunction);
        return AnswerVerdict::Refused;
    }

    // The rest, and the length the envelope gave the whole (unit identifier included).
    const ByteReader body = pdu.Rest();
    const uint32_t L = pdu.Size();
    // Where the delivered data start within the body.
    uint32_t dataStart = 0;

    using fnmodel::Layout;
    switch (m_request.layout) {
    case Layout::WriteCoil:
    case Layout::WriteRegister:
    case Layout::WriteCoils:
    case Layout::WriteRegisters:
    case Layout::MaskWrite:
    case Layout::FileWrite: {
        // Echoes: the answer repeats the request from its third byte on (address and value or
        // quantity; 22 address and both masks; 21 the whole request). Nothing past the request is
        // compared.
        const uint32_t echoLen = code == 21 ? (sent.Size() > 2 ? sent.Size() - 2 : 0) : code == 22 ? 6 : 4;
        if (bTcp) {
            if (code != 21 && (sent.At(2) != byThird || sent.At(3) != body.At(0))) {
                Log(logDriver, "IOReceiveBuffer error: wrong address received!");
                return AnswerVerdict::Refused;
            }
            if (L != echoLen + 2) return LengthMismatch(L, echoLen + 2);
            bool bSame = sent.At(2) == byThird;
            for (uint32_t j = 0; bSame && j < body.Size(); ++j)
                bSame = sent.At(3 + j) == body.At(j);
            if (!bSame) return InvalidDataField();
        } else {
            // An echo of bytes the request does not have is refused.
            for (uint32_t i = 2; i < 2 + echoLen; ++i)
                if (pdu.At(i) != sent.At(i)) return InvalidDataField();
        }
        // Like a read, a mask write delivers none of its echo.
        if (code == 22) dataStart = body.Size();
        break;
    }
    case Layout::ReadBits:
    case Layout::ReadRegisters: {
        const uint32_t expected = m_request.answer.bytes;
        if (expected != byThird) return InvalidByteCount(expected, byThird);
        if (bTcp && L != 3u + byThird) return LengthMismatch(L, 3u + byThird);
        break;
    }
    case Layout::ExceptionStatus:
        // The third byte is the exception status itself; it is the answer's only data byte.
        if (bTcp && L != 3) return LengthMismatch(L, 3);
        break;
    case Layout::FileRead: {
        // One sub-request: the answer holds its length, the reference type 6 and every record.
        const uint32_t expected = 2 + m_request.answer.bytes;
        if (expected != byThird) return InvalidByteCount(expected, byThird);
        if (bTcp && L != 3u + byThird) return LengthMismatch(L, 3u + byThird);
        if (body.At(0) != int(expected - 1) || body.At(1) != 6) return InvalidDataField();
        dataStart = 2;
        break;
    }
    case Layout::UserRead:
    case Layout::UserCommand: {
        // User-defined codes: sub-function, then a byte count and that many bytes.
        const int count = body.At(0);
        if (bTcp) {
            if (m_request.bySub != byThird) {
                Log(logDriver, "IOReceiveBuffer error: wrong sub-function (expected=%02Xh, received=%02X)!",
                    unsigned(m_request.bySub), unsigned(byThird));
                return AnswerVerdict::Refused;
            }
            if (count < 0 || L != 4u + uint32_t(count))
                return LengthMismatch(L, 4u + uint32_t(count < 0 ? 0 : count));
        }
        // The elements asked for must all be there: none is ever delivered as a zero it did not carry.
        if (uint32_t(count < 0 ? 0 : count) < m_request.answer.bytes)
            return InvalidByteCount(m_request.answer.bytes, uint32_t(count < 0 ? 0 : count));
        dataStart = 1;
        break;
    }
    default:
        // Any other code answers with a byte count and that many bytes, which must hold the
        // elements asked for.
        if (bTcp && L != 3u + byThird) return LengthMismatch(L, 3u + byThird);
        if (byThird < m_request.answer.bytes) return InvalidByteCount(m_request.answer.bytes, byThird);
        break;
    }

    if (bTcp) {
        if (m_request.layout == Layout::ExceptionStatus)
            data.Append(byThird);
        else if (dataStart < body.Size())
            data.Append(body.Begin() + dataStart, body.Size() - dataStart);
    }
    // The slave answered: its status is recorded only now, once the answer is accepted.
    SlaveStatus& st = aSlaveStatus[byUnit];
    st.byException = 0;
    st.dTime = hvNow();
    return AnswerVerdict::Accepted;
}
