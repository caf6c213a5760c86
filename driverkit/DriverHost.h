// The driver-host base: owns the I/O interface and the settings copy, offers byte transfers to the
// protocol code, queues events, and routes tag requests to the virtual IORead / IOWrite.
//
// Threads: a host may be called from several host threads at once. Every tag request (drvIO) holds
// the host's turn for its whole duration, so the link, the protocol layer and the per-request state
// of the derived host are used by one call at a time. The status properties run beside the turn;
// they and the configuration write guard the settings bag with m_ConfigLock. The link may call
// AddEvent from its own thread; m_Lock guards the event queue.
#pragma once

#include <mutex>

#include "HostTurn.h"
#include "halvex.h"

namespace halvex_settings {
struct SettingRule;
}

class CDriverHost : public IIOHost {
  public:
    explicit CDriverHost(HVALUE hSettings);

    // IIOHost, in slot order
    HRESULT QueryInterface(const IID& iid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetVersion(uint32_t* pdwVersion, uint32_t* pdwMinVersion) override;
    HRESULT IOHostStub1() override { return S_OK; }
    HRESULT IOHostStub2() override { return S_OK; }
    HRESULT IOHostStub3() override { return E_FAIL; }
    HRESULT IOHostStub4(uint32_t) override { return S_OK; }
    HRESULT IOHostStub5(uint32_t) override { return S_OK; }
    HRESULT IOHostStub6(uint32_t) override { return E_FAIL; }
    HRESULT IOReceiveBuffer(CBuffer& answer, CBuffer& request) override = 0;
    HRESULT AddEvent(int32_t a, int32_t b, int32_t c, const char* fmt, ...) override
        __attribute__((format(printf, 5, 6)));
    HRESULT IOHostStub7(uint32_t) override { return S_OK; }

    virtual ~CDriverHost();

    // One per operation code of a tag request (DRV_OP_*); the codes 25, 26, 38 and 58 mean what the
    // host makes of them, so they keep their number.
    virtual HRESULT IOOpRead(DRV_IO_REQUEST* req, HVALUE hData) { return IORead(req, hData); }
    virtual HRESULT IOOpWrite(DRV_IO_REQUEST* req, HVALUE hData) { return IOWrite(req, hData); }
    virtual HRESULT IOOpBlockRead(DRV_IO_REQUEST* req, HVALUE hData) { return IORead(req, hData); }
    virtual HRESULT IOOpBlockWrite(DRV_IO_REQUEST* req, HVALUE hData) { return IOWrite(req, hData); }
    virtual HRESULT IOOpRead25(DRV_IO_REQUEST* req, HVALUE hData) { return IORead(req, hData); }
    virtual HRESULT IOOpWrite26(DRV_IO_REQUEST* req, HVALUE hData) { return IOWrite(req, hData); }
    virtual HRESULT IOOpWriteEx38(DRV_IO_REQUEST* req, HVALUE hData) { return IOWriteEx(req, hData); }
    virtual HRESULT IOOpWriteEx58(DRV_IO_REQUEST* req, HVALUE hData) { return IOWriteEx(req, hData); }
    virtual HRESULT IOWriteEx(DRV_IO_REQUEST* req, HVALUE hData) { return IOWrite(req, hData); }
    virtual HRESULT IORead(DRV_IO_REQUEST*, HVALUE) { return E_NOTIMPL; }
    virtual HRESULT IOWrite(DRV_IO_REQUEST*, HVALUE) { return E_NOTIMPL; }
    virtual HRESULT OnIOStopped() { return S_OK; }
    // The link was just made (m_pIOInterface is set), before any transfer on it.
    virtual HRESULT OnIOStarted() { return S_OK; }
    virtual HRESULT IOOnParameterModified(CString& /*name*/) { return S_OK; }
    // The decoder of this host's answers, which the kit's links read with (QueryInterface answers
    // it for IID_IAnswerDecoder); null for a host that reads its answers through IOReceiveBuffer.
    virtual IAnswerDecoder* AnswerDecoder() { return nullptr; }
    // The matcher that tells which of several requests in flight an answer answers
    // (IID_IAnswerMatcher, answered the same way); null for a host that keeps one in flight.
    virtual IAnswerMatcher* AnswerMatcher() { return nullptr; }

    // Non-virtual operations
    HRESULT StartIO(bool bForce);
    HRESULT StopIO();
    bool IsConnected();
    HRESULT SendReceive(CBuffer& request, CBuffer& answer);
    HRESULT Send(CBuffer& request);
    HRESULT sgets(CBuffer& buffer, int32_t n);
    // n bytes in one read of the link; got tells how many arrived, also when fewer than n did (the
    // result is then a failure). For bulk reads that must keep what came of a short answer.
    HRESULT sgetsUpTo(uint8_t* dst, int32_t n, int32_t& got);
    // Drops what has already arrived on the link, at most limit bytes, without waiting for more;
    // the number of bytes dropped.
    uint32_t DrainArrived(uint32_t limit);
    // Opens or closes the log as m_Config says. The caller holds m_ConfigLock, or is alone with the
    // host (its constructor).
    void ApplyLogSettings();
    // For the holder of the turn: pauses ms milliseconds; false, with its line logged, when the host
    // is stopped meanwhile (the request must then not be sent).
    bool PauseUnlessStopped(int32_t ms);
    CHostTurn& Turn() { return m_Turn; }

    // Tag requests (drvIO) and status properties (drvGetStatus / drvSetStatus)
    HRESULT DispatchRequest(DRV_IO_REQUEST* req, HVALUE hData);
    HRESULT KitOperation(uint16_t n4, DRV_IO_REQUEST* req, HVALUE hData);
    HRESULT GetStatusProperty(const char* name, HVALUE hValue);
    HRESULT SetStatusProperty(const char* name, HVALUE hValue);

    // Read access for tests; unguarded, so only while no other thread uses the host.
    CConfigData& Config() { return m_Config; }
    IIOInterface* IOInterface() const { return m_pIOInterface; }
    int EventCount();

  protected:
    HRESULT WriteConfiguration(DRV_IO_REQUEST* req, CString& message);
    // Checks the settings a configuration write would make (candidate, with the names that change)
    // and builds aside what they need, changing nothing the running host uses; a failure names the
    // key and the reason in message. IOOnParameterModified then puts each change in place.
    virtual HRESULT PrepareConfiguration(CConfigData& candidate, const CStringArray& names, CString& message);
    // A setting of candidate given by one of its code's names (IO.Serial.Parity even) is stored as
    // the number every reader takes.
    static void StoreCodeNumber(CConfigData& candidate, const halvex_settings::SettingRule& rule);
    // After the last IOOnParameterModified of a configuration write: drops what was built aside.
    virtual void EndConfiguration() {}

    int32_t m_cRef;
    IIOInterface* m_pIOInterface;
    CConfigData m_Config;
    uint32_t m_IOContext[5];
    CCriticalSection m_Lock;
    CPtrList m_EventList;    // HVALUEs stored as pointer-sized integers, oldest first, at most 100
    std::mutex m_ConfigLock; // guards m_Config once the host has been handed out
    CHostTurn m_Turn;

  public:
    enum { MAX_EVENTS = 100 };
};

// drvIO for a running host, of which the caller holds a reference: uses a current-layout record as
// it is or converts an older one, supplies a scratch message value when the record has none, waits
// for the host's turn and dispatches; 1 or -1. A call whose host is stopped before its turn comes
// answers -1 with the line of LogStoppedBeforeSent.
int16_t DriverIORequest(CDriverHost* host, DRV_IO_REQUEST* pRequest, HVALUE hData);

// "drvIO: the driver was stopped before the request was sent!"
void LogStoppedBeforeSent();

// Converts an older record (any wVersion but 3) into a zero-filled current-layout record; reads
// no byte beyond what the record's own layout holds. False when its packing cannot be told.
bool ConvertOldIORequest(const DRV_IO_REQUEST* pOld, DRV_IO_REQUEST& out);
