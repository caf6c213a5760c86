// The protocol layer's own state, how its receptions end and the recording of exception answers.
#include <algorithm>
#include <cstring>

#include "ModbusLayer.h"
#include "SerialPdu.h"

CModbusLayer::CModbusLayer(BOOL bOlderAddr_, CDriverHost* pHost_)
    : byDefaultSlaveAddress(0), bChecksum(TRUE), bCheckChecksum(TRUE), pHost(pHost_), byCpu(0),
      bUseDefaultSlaveAddress(FALSE), bOlderAddr(bOlderAddr_), bReverseFrame(FALSE),
      bWaitSilenceOnError(TRUE) {
    std::memset(aSlaveStatus, 0, sizeof(aSlaveStatus));
}

CModbusLayer::~CModbusLayer() = default;

void CModbusLayer::Judge(uint32_t key, bool bWrite, uint8_t code, const CModbusFunction& f) {
    m_verdict = fnmodel::Judge(bWrite, code, f.byDataType, f.byDataTypeSize);
    m_verdictKey = key;
    // Only a function that is cut into requests has a size in the framings (others would log).
    const int max = m_verdict.Ok() && m_verdict.fn.split ? GetMaxFncDataSize(m_verdict.fn.wireCode) : 0;
    m_framingBytes = max > 0 ? uint32_t(max) : 0;
    // Worked out once with the verdict: a poll plans the same requests again and again.
    m_perRequest =
        std::min(fnmodel::MaxElements(m_verdict), fnmodel::ElementsInBytes(m_verdict, m_framingBytes & ~1u));
}

namespace {

// The reads of the host's link, for a link that calls back for its answers: each read takes what
// it asks for or fails, and a failed one ends the reception (the wait for silence reads on).
class CHostReads final : public IAnswerSource {
  public:
    explicit CHostReads(CDriverHost* host) : m_host(host) {}
    long Read(uint8_t* dst, uint32_t cap, uint32_t want, bool& ended) override {
        if (!m_host) return -1;
        int32_t got = 0;
        const uint32_t n = want < cap ? want : cap;
        const HRESULT hr = m_host->sgetsUpTo(dst, int32_t(n), got);
        ended = FAILED(hr);
        return got;
    }
    long ReadArrived(uint8_t*, uint32_t cap) override {
        return m_host ? long(m_host->DrainArrived(cap)) : -1;
    }

  private:
    CDriverHost* m_host;
};

} // namespace

BOOL CModbusLayer::IOReceiveBuffer(CBuffer& data, CBuffer& request) {
    CHostReads reads(pHost);
    return ReceiveAnswer(reads, *this, request, data).hr == S_OK ? TRUE : FALSE;
}

BOOL CModbusLayer::Receive(CBuffer& data, CBuffer& request) {
    return IOReceiveBuffer(data, request);
}

// The serial framings' road after a time-out or a garbled answer (and ModbusTCP's after a header
// that is no header). A serial answer has no transaction id: whatever the slave still sends (the
// rest of the answer, or the whole answer late) would be taken for the answer to the next request.
// So the line is drained until it falls silent, which costs one more receive time-out; a serial
// failure is not made cheaper than that, on purpose.
AnswerStep CModbusLayer::FailWaitingForSilence(Reception how, uint32_t used) {
    AnswerStep step = Finish(how, used);
    if (bWaitSilenceOnError) step.after = AnswerStep::WaitSilence;
    return step;
}

AnswerStep CModbusLayer::FailDrained(Reception how, uint32_t used) {
    AnswerStep step = Finish(how, used);
    if (bWaitSilenceOnError) step.after = AnswerStep::Drain;
    return step;
}

AnswerStep CModbusLayer::DecodeRawSerial(const AnswerBytes& in, CBuffer& data, uint32_t trailer,
                                         TrailerCheck intact) {
    // The answer by its content, its trailer read with its data; an exception answer too, so that
    // none of it is left on the line.
    serialpdu::RawBytes bytes{in.data, in.count};
    const PduScan s = ScanSerialPdu(bytes, byCpu, true, trailer);
    switch (s.result) {
    case PduScan::Whole:
        break;
    case PduScan::Need:
        if (!in.ended) return AnswerStep::NeedMore(s.need);
        Log(logDriver, "Error: GetMBByte failed!"); // the answer stopped before it was whole
        return FailWaitingForSilence(Reception::NoAnswer, in.count);
    default:
        return FailWaitingForSilence(Reception::Refused, s.used);
    }
    if (intact && !intact(in.data, s.pduBytes)) {
        Log(logDriver, "IOReceiveBuffer error: checksum error!");
        return FailWaitingForSilence(Reception::Refused, s.used);
    }
    return EndSerialAnswer(ByteReader(in.data, s.pduBytes), s.dataStart, s.dataBytes, s.used, data);
}

AnswerStep CModbusLayer::EndSerialAnswer(ByteReader pdu, uint32_t dataStart, uint32_t dataBytes,
                                         uint32_t used, CBuffer& data) {
    // The data go to the caller reversed when the request asked for it, followed by one zero byte;
    // an answer that does not fit is refused rather than cut.
    const uint32_t extra = bReverseFrame && dataBytes ? 1 : 0;
    if (data.Room() < dataBytes + extra) {
        Log(logDriver, "IOReceiveBuffer error: answer does not fit into the receive buffer!");
        return FailWaitingForSilence(Reception::Refused, used);
    }
    switch (CheckAnswer(pdu, AnswerSource::Serial, data)) {
    case AnswerVerdict::Accepted:
        break;
    case AnswerVerdict::Exception:
        // Read to its last byte, its checksum right: no more of it comes.
        return Finish(Reception::Exception, used);
    default:
        return FailWaitingForSilence(Reception::Refused, used);
    }
    uint8_t* dst = data.Extend(dataBytes + extra);
    const uint8_t* src = pdu.Begin() + dataStart;
    if (extra) {
        std::reverse_copy(src, src + dataBytes, dst);
        dst[dataBytes] = 0;
    } else if (dataBytes) {
        std::memcpy(dst, src, dataBytes);
    }
    return Finish(Reception::Answered, used);
}

void CModbusLayer::KeepRequest(uint32_t place, uint16_t key) {
    if (place >= IO_MAX_IN_FLIGHT) return;
    if (!m_kept) m_kept.reset(new KeptRequest[IO_MAX_IN_FLIGHT]);
    KeptRequest& k = m_kept[place];
    k.used = true;
    k.key = key;
    k.request.CopyFrom(m_request);
}

bool CModbusLayer::TakeKeptRequest(uint16_t key) {
    if (!m_kept) return false;
    for (uint32_t i = 0; i < IO_MAX_IN_FLIGHT; ++i) {
        const KeptRequest& k = m_kept[i];
        if (!k.used || k.key != key) continue;
        m_request.CopyFrom(k.request);
        byCpu = k.request.pdu[0];
        // The request of the transaction is no longer the read built last.
        m_lastReadValid = false;
        return true;
    }
    return false;
}

void CModbusLayer::RecordLastExceptionAgain() {
    SlaveStatus& st = aSlaveStatus[m_byLastExceptionSlave];
    st.byException = m_lastException.byException;
    st.dTime = m_lastException.dTime;
}

const char* CModbusLayer::GetName() {
    return "Base Layer";
}

const char* CModbusLayer::ExceptionName(uint8_t code) {
    switch (code) {
    case 1:
        return "ILLEGAL FUNCTION";
    case 2:
        return "ILLEGAL DATA ADDRESS";
    case 3:
        return "ILLEGAL DATA VALUE";
    case 4:
        return "SLAVE DEVICE FAILURE";
    case 5:
        return "ACKNOWLEDGE";
    case 6:
        return "SLAVE DEVICE BUSY";
    case 7:
        return "NEGATIVE ACKNOWLEDGE";
    case 8:
        return "MEMORY PARITY ERROR";
    default:
        return "Unknown exception code";
    }
}

void CModbusLayer::OnException(uint8_t bySlave, uint8_t byCode) {
    SlaveStatus& st = aSlaveStatus[bySlave];
    st.byException = byCode;
    st.dTime = hvNow();
    m_byLastExceptionSlave = bySlave;
    m_lastException = st;
    Log(logDriver, "MODBUS exception response - type %d (%s)!", int(byCode), ExceptionName(byCode));
}
