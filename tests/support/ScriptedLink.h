// Test support: a driver host whose I/O interface serves bytes from a script, so the protocol
// layer and the framings can be driven without sockets or serial ports.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "DriverHost.h"
#include "layer/ModbusLayer.h"

class ScriptedIO : public IIOInterface {
  public:
    explicit ScriptedIO(IIOHost* host) : m_host(host) {}

    HRESULT QueryInterface(const IID&, void** ppv) override {
        if (ppv) *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT Close() override { return S_OK; }
    HRESULT Transfer(CBuffer* request, CBuffer* answer, uint32_t*) override {
        CBuffer empty;
        if (request) sent.emplace_back(reinterpret_cast<const char*>(request->Data()), request->m_dwCount);
        if (!answer) return S_OK;
        return m_host->IOReceiveBuffer(*answer, request ? *request : empty);
    }
    HRESULT ReadByte(uint8_t* b) override { return ReadBytes(b, 1); }
    HRESULT ReadBytes(uint8_t* dst, int32_t count) override {
        ++reads;
        if (count <= 0) return E_INVALIDARG;
        if (script.size() - pos < size_t(count)) {
            pos = script.size(); // what was there is consumed, the read still fails
            ++failedReads;
            return E_FAIL;
        }
        std::memcpy(dst, script.data() + pos, size_t(count));
        pos += size_t(count);
        return S_OK;
    }
    // The whole script has arrived: a drain takes what is left of it, as far as it may.
    HRESULT ReadArrived(uint8_t* dst, int32_t count, int32_t* pGot) override {
        ++drains;
        if (!pGot) return E_POINTER;
        *pGot = 0;
        if (!dst || count <= 0) return E_INVALIDARG;
        const size_t n = std::min(script.size() - pos, size_t(count));
        std::memcpy(dst, script.data() + pos, n);
        pos += n;
        *pGot = int32_t(n);
        return S_OK;
    }
    HRESULT ReadItem(uint16_t, uint16_t, DRV_IO_REQUEST*, HVALUE) override { return E_NOTIMPL; }
    HRESULT WriteItem(uint16_t, uint16_t, DRV_IO_REQUEST*, HVALUE) override { return E_NOTIMPL; }
    HRESULT GetState(int32_t* state) override {
        if (!state) return E_POINTER;
        *state = connected ? IO_STATE_CONNECTED : 0;
        return S_OK;
    }
    HRESULT SetLineRules(const IO_LINE_RULES& rules) override {
        lineRules.push_back(rules);
        return S_OK;
    }

    // Bytes still to be delivered; Feed appends raw bytes.
    void Feed(const std::string& bytes) { script += bytes; }
    void Feed(std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes)
            script += char(b);
    }
    size_t Remaining() const { return script.size() - pos; }

    std::string script;
    size_t pos = 0;
    std::vector<std::string> sent;
    int reads = 0;       // ReadBytes calls
    int failedReads = 0; // of them, the ones that ran out of script: a time-out (a wait for silence ends so)
    int drains = 0;      // ReadArrived calls
    bool connected = true;
    std::vector<IO_LINE_RULES> lineRules; // every SetLineRules, in order

  private:
    IIOHost* m_host;
};

// A host with a scripted link; the answer callback forwards to the attached layer.
class ScriptHost : public CDriverHost {
  public:
    ScriptHost() : CDriverHost(0), io(this) { m_pIOInterface = &io; }
    ~ScriptHost() override { m_pIOInterface = nullptr; }
    HRESULT IOReceiveBuffer(CBuffer& answer, CBuffer& request) override {
        return (layer && layer->IOReceiveBuffer(answer, request)) ? S_OK : E_FAIL;
    }
    void Disconnect() { m_pIOInterface = nullptr; }

    ScriptedIO io;
    CModbusLayer* layer = nullptr;
};

inline std::string Bytes(std::initializer_list<uint8_t> b) {
    std::string s;
    for (uint8_t x : b)
        s += char(x);
    return s;
}
