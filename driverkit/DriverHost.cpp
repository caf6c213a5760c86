// The driver-host base: reference counting, the I/O interface, byte transfers, the event queue.
#include "DriverHost.h"

#include "SettingRule.h"

#include <algorithm>
#include <cstdarg>
#include <mutex>

namespace {

HVALUE EventAt(void* p) {
    return static_cast<HVALUE>(reinterpret_cast<uintptr_t>(p));
}
void* EventEntry(HVALUE h) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(h));
}

// The log is the process's, and the host that applied its settings last owns it. A stopped host can
// outlive the start of the next one (a call that waited on it still holds a reference); its
// destructor must not close the log that the new host has opened.
std::mutex g_logOwnerLock;
const CDriverHost* g_pLogOwner = nullptr;

} // namespace

void LogStoppedBeforeSent() {
    Log(logDriver, "drvIO: the driver was stopped before the request was sent!");
}

CDriverHost::CDriverHost(HVALUE hSettings)
    : m_cRef(1), m_pIOInterface(nullptr), m_Config(hSettings), m_IOContext{}, m_EventList(10) {
    ApplyLogSettings();
}

CDriverHost::~CDriverHost() {
    // Normally StopIO has released the link already. One that is still here would keep calling
    // back into freed memory from its own thread, so it is closed rather than leaked.
    if (m_pIOInterface) {
        m_pIOInterface->Close();
        m_pIOInterface->Release();
        m_pIOInterface = nullptr;
    }
    {
        std::lock_guard<std::mutex> owner(g_logOwnerLock);
        if (g_pLogOwner == this) {
            LogClose();
            g_pLogOwner = nullptr;
        }
    }
    std::lock_guard<CCriticalSection> guard(m_Lock);
    while (!m_EventList.IsEmpty())
        hvRelease(EventAt(m_EventList.RemoveHead()));
}

HRESULT CDriverHost::QueryInterface(const IID& iid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Kit-internal, no reference taken: the decoder lives as long as the host's layer, which is
    // replaced only between transfers (a mode change runs in the host's turn). Asked first: the link
    // asks for it on every transfer.
    if (iid == IID_IAnswerDecoder) {
        IAnswerDecoder* decoder = AnswerDecoder();
        if (!decoder) return E_NOINTERFACE;
        *ppv = decoder;
        return S_OK;
    }
    if (iid == IID_IAnswerMatcher) {
        IAnswerMatcher* matcher = AnswerMatcher();
        if (!matcher) return E_NOINTERFACE;
        *ppv = matcher;
        return S_OK;
    }
    if (iid == IID_IUnknown || iid == IID_IIOHost) {
        *ppv = static_cast<IIOHost*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

// The link may take and drop references from its own thread, hence atomic counting.
ULONG CDriverHost::AddRef() {
    return ULONG(__atomic_add_fetch(&m_cRef, 1, __ATOMIC_ACQ_REL));
}

ULONG CDriverHost::Release() {
    int32_t n = __atomic_sub_fetch(&m_cRef, 1, __ATOMIC_ACQ_REL);
    if (n == 0) {
        delete this;
        return 0;
    }
    return ULONG(n);
}

// The version of the kit's host interface this host implements (1.09, the kit's own version) and
// the oldest the kit may assume of it (1.06).
constexpr uint32_t IO_HOST_VERSION = 0x109;
constexpr uint32_t IO_HOST_MIN_VERSION = 0x106;

HRESULT CDriverHost::GetVersion(uint32_t* pdwVersion, uint32_t* pdwMinVersion) {
    if (!pdwVersion || !pdwMinVersion) return E_POINTER;
    *pdwVersion = IO_HOST_VERSION;
    *pdwMinVersion = IO_HOST_MIN_VERSION;
    return S_OK;
}

HRESULT CDriverHost::AddEvent(int32_t a, int32_t b, int32_t c, const char* fmt, ...) {
    if (!fmt) return E_POINTER;
    CString text;
    va_list ap;
    va_start(ap, fmt);
    text.FormatV(fmt, ap);
    va_end(ap);

    HVALUE h = hvCreate();
    if (!h) return E_OUTOFMEMORY;
    if (!hvDim(h, HV_TYPE_VARIANT_ARRAY, 4)) {
        hvRelease(h);
        return E_OUTOFMEMORY;
    }
    hvSetElemI32(h, 0, a);
    hvSetElemI32(h, 1, b);
    hvSetElemI32(h, 2, c);
    hvSetElemStr(h, 3, text);

    std::lock_guard<CCriticalSection> guard(m_Lock);
    m_EventList.AddTail(EventEntry(h));
    while (m_EventList.GetCount() > MAX_EVENTS)
        hvRelease(EventAt(m_EventList.RemoveHead()));
    return S_OK;
}

int CDriverHost::EventCount() {
    std::lock_guard<CCriticalSection> guard(m_Lock);
    return m_EventList.GetCount();
}

bool CDriverHost::IsConnected() {
    if (!m_pIOInterface) return false;
    int32_t state = 0;
    if (FAILED(m_pIOInterface->GetState(&state))) return false;
    return state == IO_STATE_CONNECTED;
}

HRESULT CDriverHost::SendReceive(CBuffer& request, CBuffer& answer) {
    answer.Clear();
    if (!m_pIOInterface) return E_FAIL;
    if (request.m_bOverflow) return E_OUTOFMEMORY;
    HRESULT hr = m_pIOInterface->Transfer(&request, &answer, m_IOContext);
    if (answer.m_bOverflow) {
        // An answer cut short by the buffer is never handed on as if it were whole.
        answer.Clear();
        if (SUCCEEDED(hr)) return E_OUTOFMEMORY;
    }
    return hr;
}

HRESULT CDriverHost::Send(CBuffer& request) {
    if (!m_pIOInterface) return E_FAIL;
    if (request.m_bOverflow) return E_OUTOFMEMORY;
    return m_pIOInterface->Transfer(&request, nullptr, m_IOContext);
}

HRESULT CDriverHost::sgets(CBuffer& buffer, int32_t n) {
    if (!m_pIOInterface) {
        Log(logDriver, "sgets failed, I/O interface is not connected!");
        return E_FAIL;
    }
    if (n <= 0) return E_INVALIDARG;
    const uint32_t before = buffer.m_dwCount;
    // Not zeroed first: a read delivers all n bytes or fails, and bytes that did not arrive are not
    // left in the buffer as if they had.
    uint8_t* p = buffer.Extend(uint32_t(n));
    if (!p) return E_OUTOFMEMORY;
    const HRESULT hr = m_pIOInterface->ReadBytes(p, n);
    if (FAILED(hr)) buffer.Truncate(before);
    return hr;
}

HRESULT CDriverHost::sgetsUpTo(uint8_t* dst, int32_t n, int32_t& got) {
    got = 0;
    if (!m_pIOInterface) {
        Log(logDriver, "sgets failed, I/O interface is not connected!");
        return E_FAIL;
    }
    if (!dst) return E_POINTER;
    if (n <= 0) return E_INVALIDARG;
    const HRESULT hr = m_pIOInterface->ReadBytesUpTo(dst, n, &got);
    // A count outside what was asked for is not believed beyond the caller's room, and a success
    // that delivered less than n is none.
    if (got < 0 || got > n) got = got < 0 ? 0 : n;
    if (SUCCEEDED(hr) && got != n) return E_FAIL;
    return hr;
}

uint32_t CDriverHost::DrainArrived(uint32_t limit) {
    if (!m_pIOInterface) return 0;
    uint8_t scratch[256];
    uint32_t drained = 0;
    while (drained < limit) {
        int32_t got = 0;
        const int32_t want = int32_t(std::min<uint32_t>(sizeof scratch, limit - drained));
        const HRESULT hr = m_pIOInterface->ReadArrived(scratch, want, &got);
        if (got <= 0 || got > want) break;
        drained += uint32_t(got);
        if (FAILED(hr)) break;
    }
    return drained;
}

void CDriverHost::ApplyLogSettings() {
    const bool bEnable = m_Config.GetInt("IO.Log.Enable", 0) != 0;
    CString name;
    if (bEnable) m_Config.GetStr("IO.Log.Filename", name);
    std::lock_guard<std::mutex> owner(g_logOwnerLock);
    if (bEnable)
        LogToFile(name);
    else
        LogClose();
    g_pLogOwner = this;
}

bool CDriverHost::PauseUnlessStopped(int32_t ms) {
    if (m_Turn.Pause(ms)) return true;
    LogStoppedBeforeSent();
    return false;
}

void CDriverHost::StoreCodeNumber(CConfigData& candidate, const halvex_settings::SettingRule& rule) {
    CString value;
    candidate.GetStr(rule.key, value);
    const int code = halvex_settings::CodeOfName(rule, halvex_settings::TrimBlanks(value.str()));
    if (code >= 0) candidate.PutUInt(rule.key, uint32_t(code));
}

HRESULT CDriverHost::PrepareConfiguration(CConfigData& candidate, const CStringArray& names,
                                          CString& message) {
    // The kit's keys: each value within the rules the link starts with.
    for (int i = 0; i < names.GetSize(); ++i) {
        const halvex_settings::SettingRule* rule =
            halvex_settings::FindSetting(halvex_settings::IOSettings(), names[i].str());
        if (!rule) continue;
        CString value;
        candidate.GetStr(rule->key, value);
        const std::string why = halvex_settings::CheckSetting(*rule, value.str());
        if (!why.empty()) {
            message = why.c_str();
            return E_INVALIDARG;
        }
        StoreCodeNumber(candidate, *rule);
    }
    return S_OK;
}
