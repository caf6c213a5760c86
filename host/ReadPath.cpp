// The read path: IORead, ReadData and the per-slave status read (N2 = 9999).
#include "ModbusDriverHost.h"

KIT_FLATTEN HRESULT CModbusDriverHost::IORead(DRV_IO_REQUEST* req, HVALUE hData) {
    Log(logDriver, "IORead(%u,%u,%u,%u; size: %u)", unsigned(req->N1), unsigned(req->N2), unsigned(req->N3),
        unsigned(req->N4), unsigned(req->wSize));
    if (!m_pModbusLayer) {
        Log(logDriver, "Error: null Modbus Layer!");
        return E_FAIL;
    }
    const bool bStatus = req->N2 == DRV_N2_SLAVE_STATUS;
    if (!bStatus) {
        HRESULT hr = CheckAddressing(req);
        if (FAILED(hr)) return hr;
    }
    if (bStatus) return SlaveStatusRead(req, hData);

    CModbusFunction rec{};
    if (!SelectFunction(req->N2, rec)) return E_INVALIDARG;

    if (!IsConnected()) {
        Log(logDriver, "-> Failed, physical layer not connected!");
        return E_FAIL;
    }
    const uint8_t slave = SlaveFor(req->N1);
    // Unit 0 is the broadcast of a serial line, which nobody answers. Over ModbusTCP a read of it
    // can only mean the device itself: many devices answer only unit 0 (or 255).
    if (slave == 0 && !m_pModbusLayer->HasTransactionIds()) {
        Log(logDriver, "Error: invalid slave address (broadcast is not supported in read commands)!");
        return E_FAIL;
    }
    if (!SlaveAdmitted(slave)) return E_FAIL;
    const uint8_t code = rec.byReadCode;
    FillRequest(req, slave, code, rec);
    const fnmodel::Verdict* verdict = FunctionServes(rec, false);
    if (!verdict) return E_INVALIDARG;

    if (!SwapAddressPause(req->N1)) return E_FAIL;

    if (FAILED(CheckEightBitPairs(rec, *verdict))) return E_INVALIDARG;
    if (!hvDim(hData, HV_TYPE_VARIANT_ARRAY, rec.wCount)) {
        Log(logDriver, "ERROR: hvDim failed!");
        return E_FAIL;
    }
    RememberRequest(req);

    RequestPlan plan;
    HRESULT hr = PlanRequests(rec, *verdict, plan);
    if (FAILED(hr)) return hr;

    if (rec.wCount <= plan.perRequest) {
        hr = ReadData(rec, hData, 0);
        if (FAILED(hr)) {
            Log(logDriver, "CModbusDriverHost::IORead error: ReadData failed!");
            return hr;
        }
        return S_OK;
    }
    return RunRequests(rec, hData, false, plan);
}

// One request whole: a call of its own, which the requests of a split tag share.
KIT_FLATTEN KIT_NOINLINE HRESULT CModbusDriverHost::ReadData(CModbusFunction& rec, HVALUE hData,
                                                             uint16_t wIndex) {
    if (!m_pModbusLayer) return E_FAIL;
    CBuffer frame;
    CBuffer answer;
    HRESULT hr = m_pModbusLayer->BuildFrame(rec, frame, FALSE, hData, 0);
    // A frame that could not be built is incomplete: sending it would only provoke an answer
    // to a request nobody made.
    if (FAILED(hr)) {
        Log(logDriver, "ReadData error: BuildFrame failed, request not sent!");
        return hr;
    }
    hr = Transact(rec.byCpu, frame, answer);
    if (FAILED(hr)) {
        Log(logDriver, "IORead error: SendReceive failed!");
        return hr;
    }
    // GetValue decodes a short answer as if it were padded with zeros.
    m_pModbusLayer->GetValue(rec, answer, hData, wIndex);
    return hr;
}

KIT_NOINLINE HRESULT CModbusDriverHost::SlaveStatusRead(const DRV_IO_REQUEST* req, HVALUE hData) {
    if (!hvDim(hData, HV_TYPE_VARIANT_ARRAY, req->wSize)) {
        Log(logDriver, "Error: hvDim failed!");
        return E_FAIL;
    }
    const SlaveStatus& status = m_pModbusLayer->aSlaveStatus[req->N1 & 0xFF];
    hvSetElemU8(hData, 0, status.byException);
    const uint16_t count = hvGetCount(hData);
    for (uint16_t i = 1; i < 4; ++i)
        if (count > i) hvSetElemU16(hData, i, status.awValue[i - 1]);
    hvSetTime(hData, status.dTime);
    Log(logDriver, "Last Exception=%u!", unsigned(status.byException));
    if (m_bLogEnable) {
        Log(logDriver, "-> Timestamp: ");
        const double t = hvGetTime(hData);
        HVTIME when{};
        // Out-of-range times would make the conversion undefined: they show as 0.
        if (t >= 0.0 && t < 4294967296.0) {
            when.dwSeconds = uint32_t(t);
            when.wMilliseconds = uint16_t((t - double(when.dwSeconds)) * 1000.0);
            if (when.wMilliseconds > 999) when.wMilliseconds = 999;
        }
        HVTIMEFIELDS f{};
        hvTimeToFields(&when, &f);
        Log(logDriver, "%04u/%02u/%02u %02u:%02u:%02u.%03u", unsigned(f.wYear), unsigned(f.byMonth),
            unsigned(f.byDay), unsigned(f.byHour), unsigned(f.byMinute), unsigned(f.bySecond),
            unsigned(f.wMilliseconds));
    }
    return S_OK;
}
