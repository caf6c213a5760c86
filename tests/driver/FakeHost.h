// A fake physical link and a driver host that records what reaches its virtual operations.
#pragma once

#include <string>
#include <vector>

#include "DriverHost.h"
#include "TestValues.h"

// Stands in for the physical link and for a concrete driver, so that a test can steer what the
// host sees and check what it passes on. A test sets the data and result fields of FakeIO, plugs
// it into a TestHost with Attach and lets the host call it; the counters and last-seen pointers
// then show what arrived. TestHost in turn copies the requests that reach its read and write
// operations into routed. FakeIO can live on the stack because its Release only counts and deletes
// nothing.
class FakeIO : public IIOInterface {
  public:
    HRESULT QueryInterface(const IID&, void** ppv) override {
        if (ppv) *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ULONG(++refs); }
    ULONG Release() override {
        ++releases;
        return ULONG(--refs);
    }
    HRESULT Close() override {
        ++closes;
        return S_OK;
    }
    HRESULT Transfer(CBuffer* request, CBuffer* answer, uint32_t* context) override {
        ++transfers;
        lastRequest = request;
        lastAnswer = answer;
        lastContext = context;
        if (answer) {
            for (uint8_t b : answerBytes)
                answer->Append(b);
            // Appends zeros until one is refused, so the answer is past its limit and not just
            // full. This happens whatever transferResult says, so a test can combine a failure
            // with an overflow.
            if (overflowAnswer)
                while (SUCCEEDED(answer->Append(0))) {
                }
        }
        return transferResult;
    }
    HRESULT ReadByte(uint8_t* b) override { return ReadBytes(b, 1); }
    HRESULT ReadBytes(uint8_t* dst, int32_t count) override {
        ++reads;
        // A short read uses up the script: with "xyzw" and a count of 5, pos jumps to 4, dst stays
        // untouched and later reads fail too.
        if (count <= 0 || script.size() - pos < size_t(count)) {
            pos = script.size();
            return E_FAIL;
        }
        for (int32_t i = 0; i < count; ++i)
            dst[i] = uint8_t(script[pos++]);
        return S_OK;
    }
    HRESULT ReadItem(uint16_t n3, uint16_t n4, DRV_IO_REQUEST*, HVALUE h) override {
        items.push_back("read " + std::to_string(n3) + " " + std::to_string(n4));
        itemValue = h;
        return itemResult;
    }
    HRESULT WriteItem(uint16_t n3, uint16_t n4, DRV_IO_REQUEST*, HVALUE h) override {
        items.push_back("write " + std::to_string(n3) + " " + std::to_string(n4));
        itemValue = h;
        return itemResult;
    }
    HRESULT GetState(int32_t* s) override {
        // On a failing stateResult the caller's variable is left unwritten.
        if (stateResult >= 0) *s = state;
        return stateResult;
    }

    int refs = 1, releases = 0, closes = 0, transfers = 0, reads = 0;
    CBuffer* lastRequest = nullptr;
    CBuffer* lastAnswer = nullptr;
    uint32_t* lastContext = nullptr;
    std::vector<uint8_t> answerBytes;
    bool overflowAnswer = false;
    HRESULT transferResult = S_OK;
    std::string script;
    size_t pos = 0;
    std::vector<std::string> items;
    HVALUE itemValue = 0;
    HRESULT itemResult = S_OK;
    int32_t state = IO_STATE_CONNECTED;
    HRESULT stateResult = S_OK;
};

// What one call of IORead / IOWrite / IOWriteEx received.
struct Routed {
    std::string entry;
    // A copy taken during the call, so later changes to the caller's request do not show here.
    DRV_IO_REQUEST request;
    // The caller's own pointer, for comparing identity; the request behind it may be gone once the
    // call has returned.
    const DRV_IO_REQUEST* address;
    HVALUE hData;
};

class TestHost : public CDriverHost {
  public:
    explicit TestHost(HVALUE hSettings = 0, bool* destroyed = nullptr)
        : CDriverHost(hSettings), m_destroyed(destroyed) {}
    ~TestHost() override {
        if (m_destroyed) *m_destroyed = true;
    }

    HRESULT IOReceiveBuffer(CBuffer&, CBuffer&) override { return S_OK; }
    HRESULT IORead(DRV_IO_REQUEST* req, HVALUE hData) override { return Record("IORead", req, hData); }
    HRESULT IOWrite(DRV_IO_REQUEST* req, HVALUE hData) override { return Record("IOWrite", req, hData); }
    HRESULT IOWriteEx(DRV_IO_REQUEST* req, HVALUE hData) override {
        writeEx.push_back(req->wOperation);
        return CDriverHost::IOWriteEx(req, hData);
    }
    HRESULT OnIOStopped() override {
        ++stopped;
        return S_OK;
    }
    HRESULT IOOnParameterModified(CString& name) override {
        modified.push_back(name.str());
        return S_OK;
    }

    // Takes no reference, so a host that later releases the link brings refs from 1 to 0.
    void Attach(IIOInterface* io) { m_pIOInterface = io; }
    void Detach() { m_pIOInterface = nullptr; }
    // The queued event handles, oldest first.
    std::vector<HVALUE> QueuedEvents() {
        // The handles are borrowed: a caller that needs one after the host drops it must call
        // hvAddRef first.
        std::vector<HVALUE> v;
        for (void* p : m_EventList)
            v.push_back(HVALUE(reinterpret_cast<uintptr_t>(p)));
        return v;
    }
    const uint32_t* Context() const { return m_IOContext; }

    std::vector<Routed> routed;
    std::vector<uint16_t> writeEx;
    std::vector<std::string> modified;
    int stopped = 0;
    HRESULT result = S_OK;
    // Filled in while IORead / IOWrite run: whether the message value was alive then.
    bool messageAlive = false;

  private:
    HRESULT Record(const char* entry, DRV_IO_REQUEST* req, HVALUE hData) {
        routed.push_back({entry, *req, req, hData});
        // Probes by overwriting the message text, and reflects the latest call only; a zero
        // hMessage gives false.
        messageAlive = req->hMessage && hvSetStr(req->hMessage, "probe");
        return result;
    }
    bool* m_destroyed;
};

// A value that was released for the last time fails every operation.
inline bool IsAlive(HVALUE h) {
    // The probe replaces the value's content with a time, so use it only when the content no
    // longer matters.
    return hvSetTime(h, 1.0) != 0;
}
