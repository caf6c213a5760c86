// Rules shared by the read and write paths: addressing checks, function selection, the slave
// actually addressed, the swap-address pause and the cutting of a transfer into requests.
#include "ModbusDriverHost.h"

#include <algorithm>
#include <chrono>

#include "../platform/mfc/afx.h"

HRESULT CModbusDriverHost::CheckAddressing(const DRV_IO_REQUEST* req) {
    uint32_t maxN1 = 255;
    if (m_pModbusLayer->bOlderAddr) {
        if (req->N4 == 0) {
            Log(logDriver, "ERROR: invalid n4 - minimum address when using older address must be 1!");
            return E_INVALIDARG;
        }
        maxN1 = 256;
    }
    if (req->N1 > maxN1 && !(req->N1 == 1000 && m_pModbusLayer->bUseDefaultSlaveAddress)) {
        Log(logDriver, "ERROR: invalid n1(0-%u)!", maxN1);
        return E_INVALIDARG;
    }
    return S_OK;
}

bool CModbusDriverHost::SelectFunction(uint16_t n2, CModbusFunction& rec) {
    const unsigned fn =
        fnmodel::EntryOfTag(n2, [](unsigned id) { return FunctionTable[id - 1].wFunction == id; });
    // Function number 0 would index the entry before the table: such a tag names no function at
    // all, so it is refused instead of being sent with whatever happens to be there.
    if (fn == 0) {
        Log(logDriver, "ERROR: invalid n2(%u) - function number 0 does not exist, use 1-255!", unsigned(n2));
        return false;
    }
    rec = FunctionTable[fn - 1];
    return true;
}

uint8_t CModbusDriverHost::SlaveFor(uint16_t n1) const {
    if (n1 == 1000 || m_pModbusLayer->bUseDefaultSlaveAddress) return m_pModbusLayer->byDefaultSlaveAddress;
    return uint8_t(n1 & 0xFF);
}

void CModbusDriverHost::FillRequest(const DRV_IO_REQUEST* req, uint8_t slave, uint8_t code,
                                    CModbusFunction& rec) const {
    rec.N1 = req->N1;
    rec.N2 = req->N2;
    rec.N3 = req->N3;
    rec.byCpu = slave;
    rec.wAddress = m_pModbusLayer->bOlderAddr ? uint16_t(req->N4 - 1) : req->N4;
    rec.wCount = req->wCount;
    rec.wOffset = req->wOffset;
    const unsigned low = code & 0xFF;
    if (low == 1 || low == 2 || low == 5)
        rec.byDataType = DT_BIT;
    else if (low == 15)
        rec.byDataType = DT_PACKED_COILS;
}

HRESULT CModbusDriverHost::CheckEightBitPairs(const CModbusFunction& rec, const fnmodel::Verdict& v) const {
    // Pairs share a register; the one status byte of function 7 is no register.
    if (v.shape != fnmodel::Shape::Pairs) return S_OK;
    if (rec.wCount & 1) {
        Log(logDriver,
            "ERROR: trying to access a 8 bit data type with %u elements -> 8 bit data must be accessed in "
            "pairs (see note in the driver manual)!",
            unsigned(rec.wCount));
        return E_INVALIDARG;
    }
    // A pair shares one register, first element in the high byte: a transfer starting at an odd
    // offset would start in the middle of a register, read its first element one byte early
    // and write over the element before it.
    if (rec.wOffset & 1) {
        Log(logDriver,
            "ERROR: trying to access a 8 bit data type at offset %u -> 8 bit data must be accessed in "
            "pairs (see note in the driver manual)!",
            unsigned(rec.wOffset));
        return E_INVALIDARG;
    }
    return S_OK;
}

const fnmodel::Verdict* CModbusDriverHost::FunctionServes(const CModbusFunction& rec, bool bWrite) const {
    const fnmodel::Verdict& v = m_pModbusLayer->Judged(rec, bWrite);
    if (v.Ok()) return &v;
    // A free entry (code 0) names no function: nothing worth sending.
    if (v.fault == fnmodel::Fault::NoCode)
        Log(logDriver, "ERROR: function %u is not defined (function code 0), request refused!",
            EntryNumber(rec));
    else
        Log(logDriver, "ERROR: function %u cannot be %s: %s, request refused!", unsigned(EntryNumber(rec)),
            bWrite ? "written" : "read", v.Reason().c_str());
    return nullptr;
}

void CModbusDriverHost::RememberRequest(const DRV_IO_REQUEST* req) {
    SlaveStatus& status = m_pModbusLayer->aSlaveStatus[req->N1 & 0xFF];
    status.awValue[0] = req->N2;
    status.awValue[1] = req->N3;
    status.awValue[2] = req->N4;
}

namespace {
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

bool CModbusDriverHost::SlaveAdmitted(uint8_t slave) {
    if (m_demotion.AfterTimeouts() == 0) return true;
    int64_t msLeft = 0;
    if (!m_demotion.Refuses(slave, SteadyMs(), msLeft)) return true;
    Log(logDriver, "-> Failed, slave %u is demoted (no answer), next try in %lld ms!", unsigned(slave),
        static_cast<long long>(msLeft));
    return false;
}

HRESULT CModbusDriverHost::Transact(uint8_t slave, CBuffer& frame, CBuffer& answer) {
    m_pModbusLayer->ResetTally();
    const HRESULT hr = SendReceive(frame, answer);
    if (m_demotion.AfterTimeouts() == 0) return hr;
    // Retries within the transfer count once: it timed out when no attempt brought an answer.
    const ReceptionTally& tally = m_pModbusLayer->Tally();
    RecordOutcome(slave, SUCCEEDED(hr) || tally.answered, tally.receptions > 0 && tally.noneCame);
    return hr;
}

void CModbusDriverHost::RecordOutcome(uint8_t slave, bool answered, bool noneCame) {
    CSlaveDemotion::Outcome outcome = CSlaveDemotion::Outcome::Other;
    if (answered)
        outcome = CSlaveDemotion::Outcome::Answered;
    else if (noneCame && IsConnected())
        outcome = CSlaveDemotion::Outcome::TimedOut;
    switch (m_demotion.Record(slave, outcome, SteadyMs())) {
    case CSlaveDemotion::Change::Demoted:
        Log(logDriver, "Slave %u demoted after %u time-outs in a row: its requests fail at once for %u ms!",
            unsigned(slave), unsigned(m_demotion.AfterTimeouts()), unsigned(m_demotion.PeriodMs()));
        AddEvent(DRV_EVENT_SLAVE, DRV_EVENT_SLAVE_DEMOTED, slave, "Slave %u demoted after %u time-outs",
                 unsigned(slave), unsigned(m_demotion.AfterTimeouts()));
        break;
    case CSlaveDemotion::Change::DemotedAgain:
        Log(logDriver, "Slave %u still does not answer: demoted again for %u ms!", unsigned(slave),
            unsigned(m_demotion.PeriodMs()));
        break;
    case CSlaveDemotion::Change::Restored:
        Log(logDriver, "Slave %u answers again: restored!", unsigned(slave));
        AddEvent(DRV_EVENT_SLAVE, DRV_EVENT_SLAVE_RESTORED, slave, "Slave %u restored", unsigned(slave));
        break;
    case CSlaveDemotion::Change::None:
        break;
    }
}

bool CModbusDriverHost::SwapAddressPause(uint16_t n1) {
    if (!m_bUseSwapAddressDelay) return true;
    const uint8_t slave = uint8_t(n1 & 0xFF);
    bool bGoOn = true;
    if (m_byLastSlave != 0 && m_byLastSlave != slave) {
        // The delay is within its range (Initialize, IOOnParameterModified); a stop cuts it short.
        Log(logDriver, "Swap Delay %ims...", m_nSwapAddressDelay);
        bGoOn = PauseUnlessStopped(m_nSwapAddressDelay);
    }
    m_byLastSlave = slave;
    return bGoOn;
}

HRESULT CModbusDriverHost::PlanRequests(const CModbusFunction& rec, const fnmodel::Verdict& v,
                                        RequestPlan& plan) {
    using fnmodel::Layout;
    // The whole tag's addresses exist: a tag (or the block of it asked for) that runs past 65535
    // is refused before its first request, instead of wrapping to address 0 in a later one.
    const fnmodel::Span all = fnmodel::SpanOf(v, rec.wAddress, rec.wOffset, rec.wCount);
    if (!fnmodel::WithinAddresses(all)) {
        Log(logDriver, "ERROR: function %u: addresses %u to %u run past 65535, request refused!",
            unsigned(EntryNumber(rec)), unsigned(all.start), unsigned(all.start + all.quantity - 1));
        return E_INVALIDARG;
    }
    const uint32_t most = fnmodel::MaxElements(v);
    if (v.fn.layout == Layout::MaskWrite || v.fn.layout == Layout::UserCommand) {
        // A fixed layout: the tag goes out as one request, whatever its count.
        plan.perRequest = rec.wCount ? rec.wCount : 1;
        return S_OK;
    }
    if (!v.fn.split) {
        // Not cut into requests (no address, or a code of the user's own): one request must hold it.
        if (rec.wCount > most) {
            Log(logDriver,
                "ERROR: function %u takes at most %u element%s in one request (function code %s), request "
                "refused!",
                unsigned(EntryNumber(rec)), unsigned(most), most == 1 ? "" : "s",
                fnmodel::CodeText(v.code).c_str());
            return E_INVALIDARG;
        }
        plan.perRequest = rec.wCount;
        return S_OK;
    }
    // What the framing's data field holds, within the function's limit.
    plan.perRequest = m_pModbusLayer->ElementsPerRequest();
    // An element larger than one request can never be sent, only refused: never loop on it.
    if (plan.perRequest == 0) {
        Log(logDriver,
            "ERROR: one element of %u bytes does not fit into one request of function %u (at most %u bytes), "
            "request refused!",
            v.WireBytes(), unsigned(v.code), m_pModbusLayer->FramingDataBytes());
        return E_INVALIDARG;
    }
    return S_OK;
}

namespace {
// Holds a value handle for the duration of one call.
struct ValueRef {
    explicit ValueRef(HVALUE value) : h(value) { hvAddRef(h); }
    ~ValueRef() { hvRelease(h); }
    ValueRef(const ValueRef&) = delete;
    ValueRef& operator=(const ValueRef&) = delete;
    HVALUE h;
};
} // namespace

HRESULT CModbusDriverHost::RunRequests(CModbusFunction& rec, HVALUE hData, bool bWrite,
                                       const RequestPlan& plan) {
    // A broadcast write has no answers to tell apart.
    if (m_nMaxInFlight > 1 && m_pModbusLayer->HasTransactionIds() && (rec.byCpu != 0 || !bWrite)) {
        HRESULT hr = S_OK;
        if (RunInFlight(rec, hData, bWrite, plan, hr)) return hr;
    }
    // hData holds the tag's wCount elements from index 0 on, whatever the tag's wOffset: every
    // request stores (or takes) its elements at its distance from the first one, so a split
    // transfer with a non-zero wOffset neither loses elements nor reaches past the value.
    const uint16_t wFirstOffset = rec.wOffset;
    uint32_t remaining = rec.wCount;
    do {
        const uint32_t elements = std::min(remaining, plan.perRequest);
        rec.wCount = uint16_t(elements);
        const uint16_t wIndex = uint16_t(rec.wOffset - wFirstOffset);
        HRESULT hr;
        if (bWrite) {
            ValueRef hold(hData);
            hr = WriteData(rec, hData, wIndex);
        } else {
            hr = ReadData(rec, hData, wIndex);
        }
        if (FAILED(hr)) {
            Log(logDriver, bWrite ? "CModbusDriverHost::IOWrite error: WriteData failed!"
                                  : "CModbusDriverHost::IORead error: ReadData failed!");
            return hr;
        }
        rec.wOffset = uint16_t(rec.wOffset + elements);
        remaining -= elements;
    } while (remaining > 0);
    return S_OK;
}
