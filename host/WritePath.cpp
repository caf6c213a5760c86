// The write path: IOWrite, WriteData (with broadcasts) and the per-slave status write (N2 = 9999).
#include "ModbusDriverHost.h"

namespace {

// The value a write takes its elements from. The host's value must carry every element the tag
// writes: one that is missing would go to the device as 0 while the write reports success. A
// scalar of the tag's kind (a number, or a text for a string tag) stands for a tag of one element
// and is copied into an array of one. (An element of an array that is there but holds no number
// still goes as 0: that is the host's content.)
class CWriteSource {
  public:
    CWriteSource() = default;
    CWriteSource(const CWriteSource&) = delete;
    CWriteSource& operator=(const CWriteSource&) = delete;
    ~CWriteSource() {
        if (m_own) hvRelease(m_own);
    }
    // False, with its line logged, when the value cannot supply the elements.
    bool Prepare(HVALUE hData, const CModbusFunction& rec, uint8_t code) {
        m_h = hData;
        // "65 01" and "65 02" carry no value at all.
        if (rec.wCount == 0 || code == 61 || code == 62) return true;
        if (hvIsArray(hData)) {
            const uint16_t have = hvGetCount(hData);
            if (have >= rec.wCount) return true;
            Log(logDriver, "ERROR: the value holds %u elements, the tag writes %u, request refused!",
                unsigned(have), unsigned(rec.wCount));
            return false;
        }
        int32_t i = 0;
        const char* text = nullptr;
        const bool bInt = hvGetInt(hData, &i) != 0;
        const bool bText = !bInt && hvGetStr(hData, &text) && text;
        if (rec.wCount != 1 || (!bInt && !bText)) {
            Log(logDriver, "ERROR: the value holds no elements, the tag writes %u, request refused!",
                unsigned(rec.wCount));
            return false;
        }
        // A scalar of the other kind would reach the device as 0 or as an empty text.
        if (bText != (rec.byDataType == DT_STRING)) {
            Log(logDriver, bText ? "ERROR: a text value for a tag of numbers, request refused!"
                                 : "ERROR: a number for a text tag, request refused!");
            return false;
        }
        m_own = hvCreate();
        if (!m_own || !hvDim(m_own, HV_TYPE_VARIANT_ARRAY, 1) ||
            !(bInt ? hvSetElemI32(m_own, 0, i) : hvSetElemStr(m_own, 0, text))) {
            Log(logDriver, "ERROR: hvDim failed!");
            return false;
        }
        m_h = m_own;
        return true;
    }
    HVALUE Get() const { return m_h; }

  private:
    HVALUE m_h = 0;
    HVALUE m_own = 0;
};

} // namespace

KIT_FLATTEN HRESULT CModbusDriverHost::IOWrite(DRV_IO_REQUEST* req, HVALUE hData) {
    Log(logDriver, "IOWrite(%u,%u,%u,%u,count=%u,wOffset=%u)", unsigned(req->N1), unsigned(req->N2),
        unsigned(req->N3), unsigned(req->N4), unsigned(req->wCount), unsigned(req->wOffset));
    if (!m_pModbusLayer) {
        Log(logDriver, "Error: null Modbus Layer!");
        return E_FAIL;
    }
    const bool bStatus = req->N2 == DRV_N2_SLAVE_STATUS;
    if (!bStatus) {
        HRESULT hr = CheckAddressing(req);
        if (FAILED(hr)) return hr;
    }
    if (bStatus) return SlaveStatusWrite(req, hData);

    CModbusFunction rec{};
    if (!SelectFunction(req->N2, rec)) return E_INVALIDARG;

    if (!IsConnected()) {
        Log(logDriver, "Failed, physical layer not connected!");
        return E_FAIL;
    }
    const uint8_t slave = SlaveFor(req->N1);
    // Only N1 = 0 (or a default slave 0) asks for a broadcast. N1 = 256, which older addressing
    // lets through, would otherwise reach every slave on the line as a write nobody asked for.
    if (slave == 0 && req->N1 != 0 && req->N1 != 1000 && !m_pModbusLayer->bUseDefaultSlaveAddress) {
        Log(logDriver, "ERROR: invalid n1(%u) - slave address 0 is broadcast, write it as n1=0!",
            unsigned(req->N1));
        return E_INVALIDARG;
    }
    if (!SlaveAdmitted(slave)) return E_FAIL;
    const uint8_t code = rec.byWriteCode;
    FillRequest(req, slave, code, rec);
    const fnmodel::Verdict* verdict = FunctionServes(rec, true);
    if (!verdict) return E_INVALIDARG;

    if (rec.FrameOrder) Log(logDriver, "Rev. Frame: TRUE");
    if (rec.ByteOrder) Log(logDriver, "Swap Byte: TRUE");
    if (rec.WordOrder) Log(logDriver, "Swap Word: TRUE");
    if (rec.DWordOrder) Log(logDriver, "Swap DWord: TRUE");

    if (!SwapAddressPause(req->N1)) return E_FAIL;

    if (FAILED(CheckEightBitPairs(rec, *verdict))) return E_INVALIDARG;
    RememberRequest(req);

    CWriteSource source;
    if (!source.Prepare(hData, rec, code)) return E_INVALIDARG;
    hData = source.Get();

    RequestPlan plan;
    HRESULT hr = PlanRequests(rec, *verdict, plan);
    if (FAILED(hr)) return hr;

    // A single-coil write carries one coil: a block of coils written with it goes out as one
    // request per coil (the plan's one element per request), instead of writing the first and
    // silently dropping the rest.
    if (rec.wCount <= plan.perRequest) {
        hr = WriteData(rec, hData, 0);
        if (FAILED(hr)) {
            Log(logDriver, "Error: WriteData failed!");
            return hr;
        }
        return S_OK;
    }
    return RunRequests(rec, hData, true, plan);
}

// One request whole: a call of its own, which the requests of a split tag share.
KIT_FLATTEN KIT_NOINLINE HRESULT CModbusDriverHost::WriteData(CModbusFunction& rec, HVALUE hData,
                                                              uint16_t wIndex) {
    if (!m_pModbusLayer) return E_FAIL;
    CBuffer frame;
    HRESULT hr = m_pModbusLayer->BuildFrame(rec, frame, TRUE, hData, wIndex);
    // An incomplete frame is never put on the line: a device could act on a truncated write.
    if (FAILED(hr)) {
        Log(logDriver, "WriteData error: BuildFrame failed, request not sent!");
        return hr;
    }
    if (rec.byCpu != 0) {
        CBuffer answer;
        hr = Transact(rec.byCpu, frame, answer);
        if (FAILED(hr)) Log(logDriver, "WriteData error: SendReceive failed!");
        return hr;
    }
    if (rec.byWriteCode == 21) {
        Log(logDriver, "Error: broadcast is not supported to write function %u!", 21u);
        return E_FAIL;
    }
    hr = Send(frame);
    if (FAILED(hr))
        Log(logDriver, "WriteData error: Send failed!");
    else
        Log(logDriver, "Send WriteData in Broadcast mode!");
    return hr;
}

KIT_NOINLINE HRESULT CModbusDriverHost::SlaveStatusWrite(const DRV_IO_REQUEST* req, HVALUE hData) {
    hvAddRef(hData);
    int32_t code = 0;
    hvGetLong(hData, &code);
    const uint8_t byException = uint8_t(code & 0xFF);
    Log(logDriver, "-> Setting last exception to %u...", unsigned(byException));
    uint16_t values[3] = {0, 0, 0};
    if (hvIsArray(hData)) {
        const uint16_t count = hvGetCount(hData);
        for (uint16_t i = 1; i < 4; ++i) {
            if (count <= i) break;
            uint16_t v = 0;
            if (!hvGetElemU16(hData, i, &v)) v = 0;
            values[i - 1] = v;
        }
    }
    SlaveStatus& status = m_pModbusLayer->aSlaveStatus[req->N1 & 0xFF];
    status.byException = byException;
    for (int i = 0; i < 3; ++i)
        status.awValue[i] = values[i];
    status.dTime = hvNow();
    hvRelease(hData);
    return S_OK;
}
