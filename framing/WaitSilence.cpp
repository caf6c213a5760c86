// How a failed answer ends, shared by the three framings: draining the line, or not.
#include "ModbusFramings.h"

namespace {
// A line that is still sending after this many bytes is not going to fall silent by itself. The
// figure is fixed: the log line below names it, and hosts and their users know it from there.
constexpr int WAIT_SILENCE_LIMIT = 502;

void LogSilenceLimit() {
    Log(logDriver, "WaitSilence: limit of %i bytes reached without finding silence!", WAIT_SILENCE_LIMIT);
}
} // namespace

// The serial framings' road after a time-out or a garbled answer (and ModbusTCP's after a header
// that is no header). A serial answer has no transaction id: whatever the slave still sends (the
// rest of the answer, or the whole answer late) would be taken for the answer to the next request.
// So the line is drained until it falls silent, which costs one more receive time-out; a serial
// failure is not made cheaper than that, on purpose.
BOOL CModbusLayer::FailReception() {
    if (bWaitSilenceOnError) WaitSilence();
    return FALSE;
}

BOOL CModbusLayer::FailReception(CBuffer& data, uint32_t before) {
    data.Truncate(before);
    return FailReception();
}

BOOL CModbusLayer::EndSerialAnswer(ByteReader pdu, CBuffer& data, uint32_t before) {
    const AnswerVerdict verdict = CheckAnswer(pdu, AnswerSource::Serial, data);
    if (verdict == AnswerVerdict::Accepted) return TRUE;
    data.Truncate(before);
    // An exception answer was read to its last byte and its checksum is right: no more of it comes.
    return verdict == AnswerVerdict::Exception ? FALSE : FailReception();
}

BOOL CModbusLayer::FailReceptionDrained() {
    if (bWaitSilenceOnError && pHost && pHost->DrainArrived(WAIT_SILENCE_LIMIT) >= WAIT_SILENCE_LIMIT)
        LogSilenceLimit();
    return FALSE;
}

void CModbusLayer::WaitSilence() {
    if (!pHost) return;
    CBuffer scratch;
    for (int i = 0; i < WAIT_SILENCE_LIMIT; ++i) {
        scratch.Clear();
        // The first read that fails (nothing within the receive time-out) means silence.
        if (FAILED(pHost->sgets(scratch, 1))) return;
    }
    LogSilenceLimit();
}
