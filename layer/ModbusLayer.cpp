// The protocol layer's own state, its byte primitives and the recording of exception answers.
#include <algorithm>
#include <cstring>

#include "ModbusLayer.h"

CModbusLayer::CModbusLayer(BOOL bOlderAddr_, CDriverHost* pHost_)
    : byDefaultSlaveAddress(0), bChecksum(TRUE), bCheckChecksum(TRUE), pHost(pHost_), byCpu(0),
      bUseDefaultSlaveAddress(FALSE), bOlderAddr(bOlderAddr_), bReverseFrame(FALSE),
      bWaitSilenceOnError(TRUE) {
    std::memset(aSlaveStatus, 0, sizeof(aSlaveStatus));
}

CModbusLayer::~CModbusLayer() = default;

BOOL CModbusLayer::GetMBByte(uint8_t& b) {
    // One byte at a time: the answer's own counts decide how many follow. A stack buffer, so
    // nothing is allocated per byte.
    CBuffer one;
    if (!pHost || FAILED(ReadAnswer(one, 1)) || one.m_dwCount != 1) {
        Log(logDriver, "Error: GetMBByte failed!");
        return FALSE;
    }
    b = one.Data()[0];
    return TRUE;
}

BOOL CModbusLayer::GetMBBytes(uint8_t* dst, uint32_t n, uint32_t& got) {
    got = 0;
    if (n == 0) return TRUE;
    if (!pHost || !dst) {
        Log(logDriver, "Error: GetMBByte failed!");
        return FALSE;
    }
    // In pieces the link's count can state; an answer never comes near that.
    while (got < n) {
        const uint32_t piece = std::min<uint32_t>(n - got, 0x7FFFFFFF);
        int32_t read = 0;
        const HRESULT hr = ReadAnswerUpTo(dst + got, int32_t(piece), read);
        got += uint32_t(read);
        if (FAILED(hr)) {
            Log(logDriver, "Error: GetMBByte failed!");
            return FALSE;
        }
    }
    return TRUE;
}

HRESULT CModbusLayer::ReadAnswer(CBuffer& buffer, int32_t n) {
    const HRESULT hr = pHost->sgets(buffer, n);
    if (FAILED(hr)) m_bReadFailed = true;
    return hr;
}

HRESULT CModbusLayer::ReadAnswerUpTo(uint8_t* dst, int32_t n, int32_t& got) {
    const HRESULT hr = pHost->sgetsUpTo(dst, n, got);
    if (FAILED(hr)) m_bReadFailed = true;
    return hr;
}

BOOL CModbusLayer::Receive(CBuffer& data, CBuffer& request) {
    m_bReadFailed = false;
    m_bExceptionAnswer = false;
    const BOOL ok = IOReceiveBuffer(data, request);
    // A failed read ends a reception at once: nothing was checked after it.
    if (ok)
        m_reception = Reception::Answered;
    else if (m_bExceptionAnswer)
        m_reception = Reception::Exception;
    else if (m_bReadFailed)
        m_reception = Reception::NoAnswer;
    else
        m_reception = Reception::Refused;
    return ok;
}

void CModbusLayer::Judge(uint32_t key, bool bWrite, uint8_t code, const CModbusFunction& f) {
    m_verdict = fnmodel::Judge(bWrite, code, f.byDataType, f.byDataTypeSize);
    m_verdictKey = key;
    // Only a function that is cut into requests has a size in the framings (others would log).
    const int max = m_verdict.Ok() && m_verdict.fn.split ? GetMaxFncDataSize(m_verdict.fn.wireCode) : 0;
    m_framingBytes = max > 0 ? uint32_t(max) : 0;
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
    Log(logDriver, "MODBUS exception response - type %d (%s)!", int(byCode), ExceptionName(byCode));
}
