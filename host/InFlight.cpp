// The requests of a split read or write with several of them in flight (ModbusTCP): built in
// batches of up to IO_MAX_IN_FLIGHT, each kept by the layer under its transaction id so that its
// answer is checked against it, handed to the link as one exchange, then decoded in their places.
#include "ModbusDriverHost.h"

#include <algorithm>
#include <new>

#include "DriverSettings.h"

bool CModbusDriverHost::ApplyInFlightSetting(CString& error) {
    const char* key = "Varnel.MaxRequestsInFlight";
    if (!SettingInRange(key, error)) return false;
    m_nMaxInFlight = m_Config.GetUInt(key, driver_settings::DriverSetting(key).def);
    return true;
}

// A road of its own, not inlined into the single request's (IORead, IOWrite).
KIT_NOINLINE bool CModbusDriverHost::RunInFlight(CModbusFunction& rec, HVALUE hData, bool bWrite,
                                                 const RequestPlan& plan, HRESULT& result) {
    void* p = nullptr;
    if (!m_pIOInterface || FAILED(m_pIOInterface->QueryInterface(IID_IInFlightLink, &p)) || !p) return false;
    IInFlightLink* link = static_cast<IInFlightLink*>(p);
    if (!m_parts) {
        m_parts.reset(new (std::nothrow) InFlightPart[IO_MAX_IN_FLIGHT]);
        if (!m_parts) return false;
    }
    // As one request after the other: hData holds the tag's elements from index 0 on, each request
    // at its distance from the first one.
    const uint16_t wFirstOffset = rec.wOffset;
    uint32_t remaining = rec.wCount;
    InFlightRules rules;
    rules.window = m_nMaxInFlight;
    rules.inOrder = bWrite;
    while (remaining > 0) {
        InFlightItem items[IO_MAX_IN_FLIGHT];
        uint32_t n = 0;
        HRESULT built = S_OK;
        for (; n < IO_MAX_IN_FLIGHT && remaining > 0; ++n) {
            InFlightPart& part = m_parts[n];
            const uint32_t elements = std::min(remaining, plan.perRequest);
            part.rec = rec;
            part.rec.wCount = uint16_t(elements);
            part.wIndex = uint16_t(rec.wOffset - wFirstOffset);
            part.frame.Clear();
            built = m_pModbusLayer->BuildFrame(part.rec, part.frame, bWrite ? TRUE : FALSE, hData,
                                               bWrite ? part.wIndex : 0);
            if (FAILED(built)) {
                // Never sent: those built before it go out, as they would one at a time.
                Log(logDriver, bWrite ? "WriteData error: BuildFrame failed, request not sent!"
                                      : "ReadData error: BuildFrame failed, request not sent!");
                break;
            }
            m_pModbusLayer->KeepRequest(n, uint16_t(part.frame[0] << 8 | part.frame[1]));
            items[n].request = &part.frame;
            items[n].answer = &part.answer;
            rec.wOffset = uint16_t(rec.wOffset + elements);
            remaining -= elements;
        }
        HRESULT hr = S_OK;
        if (n > 0) {
            if (bWrite) hvAddRef(hData);
            hr = link->TransferInFlight(items, n, rules);
            if (bWrite) hvRelease(hData);
        }
        // The requests in their order, as far as the first that failed: those after it were only
        // collected, and tell nothing more about the slave.
        for (uint32_t k = 0; k < n; ++k) {
            const InFlightItem& item = items[k];
            if (m_demotion.AfterTimeouts() != 0)
                RecordOutcome(rec.byCpu, SUCCEEDED(item.result) || item.answered, item.sent && !item.replied);
            if (FAILED(item.result)) break;
        }
        if (!bWrite)
            for (uint32_t k = 0; k < n; ++k)
                if (SUCCEEDED(items[k].result))
                    m_pModbusLayer->GetValue(m_parts[k].rec, m_parts[k].answer, hData, m_parts[k].wIndex);
        if (FAILED(hr)) {
            if (hr == IO_E_ANSWERED) m_pModbusLayer->RecordLastExceptionAgain();
            Log(logDriver,
                bWrite ? "WriteData error: SendReceive failed!" : "IORead error: SendReceive failed!");
            built = hr;
        }
        if (FAILED(built)) {
            Log(logDriver, bWrite ? "CModbusDriverHost::IOWrite error: WriteData failed!"
                                  : "CModbusDriverHost::IORead error: ReadData failed!");
            result = built;
            return true;
        }
    }
    result = S_OK;
    return true;
}
