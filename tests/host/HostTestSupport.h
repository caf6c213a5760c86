// Test support for the driver host: settings values, a host with a scripted link, and a link
// that answers like a small slave in each framing.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "TagRequest.h"
#include "ScopedValue.h"
#include "ScriptedLink.h"
#include "framing/ModbusFramings.h"
#include "host/ModbusDriverHost.h"

using Settings = std::vector<std::pair<std::string, std::string>>;

// A settings value (type-138 array of "Name=Value"); released by the owner.
inline HVALUE MakeSettings(const Settings& s) {
    HVALUE h = hvCreate();
    hvDim(h, HV_TYPE_VARIANT_ARRAY, uint16_t(s.size()));
    for (size_t i = 0; i < s.size(); ++i)
        hvSetElemStr(h, uint16_t(i), (s[i].first + "=" + s[i].second).c_str());
    return h;
}

// One function definition in the "[Functions]" text.
struct FnDef {
    int id, read, write, type, size;
    int frame = 0, byte = 0, word = 0, dword = 0;
};

inline std::string FunctionText(const std::vector<FnDef>& defs) {
    std::string t = "[Functions]\r\n";
    for (const FnDef& d : defs) {
        auto code = [](int c) {
            return c >= 61 && c <= 63 ? "65 " + std::to_string(c - 60) : std::to_string(c);
        };
        t += "Function: " + std::to_string(d.id) + "\r\nRead: " + code(d.read) +
             "\r\nWrite: " + code(d.write) + "\r\nType: " + std::to_string(d.type) +
             "\r\nSize: " + std::to_string(d.size) + "\r\nFrameOrder: " + std::to_string(d.frame) +
             "\r\nByteOrder: " + std::to_string(d.byte) + "\r\nWordOrder: " + std::to_string(d.word) +
             "\r\nDWordOrder: " + std::to_string(d.dword) + "\r\n";
    }
    return t + "[End]\r\n";
}

// A link that answers every request like a slave whose holding register a holds a + 1 and
// whose coil c is on when c is odd; writes are echoed. Requests are recorded as PDUs.
class SlaveIO : public ScriptedIO {
  public:
    SlaveIO(IIOHost* host, int mode) : ScriptedIO(host), m_mode(mode), m_inFlight(*this, host) {}

    HRESULT Transfer(CBuffer* request, CBuffer* answer, uint32_t* ctx) override {
        if (request) {
            std::string frame(reinterpret_cast<const char*>(request->Data()), request->m_dwCount);
            std::string pdu = Unwrap(frame);
            pdus.push_back(pdu);
            if (answer && answering) Feed(Wrap(Answer(pdu), frame));
        }
        return ScriptedIO::Transfer(request, answer, ctx);
    }

    std::vector<std::string> pdus; // slave address first
    bool answering = true;
    void SetMode(int mode) { m_mode = mode; }

    // Offered as a link that keeps several requests in flight: it answers them last first (writes
    // in their order), each once the host's matcher has taken it by its header, as the kit's link
    // does.
    bool offersInFlight = false;
    int exchanges = 0;
    HRESULT QueryInterface(const IID& iid, void** ppv) override {
        if (iid == IID_IInFlightLink && offersInFlight && ppv) {
            *ppv = static_cast<IInFlightLink*>(&m_inFlight);
            return S_OK;
        }
        return ScriptedIO::QueryInterface(iid, ppv);
    }

  private:
    static unsigned W(const std::string& p, size_t i) { return (uint8_t(p[i]) << 8) | uint8_t(p[i + 1]); }
    static int Hex(char c) { return c <= '9' ? c - '0' : (c & 0xDF) - 'A' + 10; }

    std::string Unwrap(const std::string& f) const {
        if (m_mode == 0) return f.substr(0, f.size() - 2);
        if (m_mode == 2) return f.substr(6);
        std::string b;
        for (size_t i = 1; i + 5 < f.size(); i += 2)
            b += char(Hex(f[i]) * 16 + Hex(f[i + 1]));
        return b;
    }
    std::string Wrap(const std::string& pdu, const std::string& req) const {
        if (m_mode == 0) {
            uint16_t crc = ModbusCRC16(reinterpret_cast<const uint8_t*>(pdu.data()), uint32_t(pdu.size()));
            return pdu + char(crc & 0xFF) + char(crc >> 8);
        }
        if (m_mode == 2) return req.substr(0, 5) + char(pdu.size()) + pdu;
        static const char* digits = "0123456789ABCDEF";
        std::string t = ":";
        std::string all =
            pdu + char(ModbusLRC(reinterpret_cast<const uint8_t*>(pdu.data()), uint32_t(pdu.size())));
        for (char c : all) {
            t += digits[uint8_t(c) >> 4];
            t += digits[uint8_t(c) & 15];
        }
        return t + "\r\n";
    }
    static std::string Answer(const std::string& p) {
        const uint8_t code = uint8_t(p[1]);
        std::string a = p.substr(0, 2);
        if (code == 3 || code == 4) {
            const unsigned s = W(p, 2), q = W(p, 4);
            a += char(2 * q);
            for (unsigned i = 0; i < q; ++i) {
                const unsigned v = (s + i + 1) & 0xFFFF;
                a += char(v >> 8);
                a += char(v & 0xFF);
            }
        } else if (code == 1 || code == 2) {
            const unsigned s = W(p, 2), q = W(p, 4);
            std::string bits((q + 7) / 8, '\0');
            for (unsigned i = 0; i < q; ++i)
                if ((s + i) & 1) bits[i / 8] = char(bits[i / 8] | (1 << (i % 8)));
            a += char(bits.size());
            a += bits;
        } else if (code == 7) {
            a += char(0x5A); // exception status
        } else if (code == 22) {
            a = p.substr(0, 8); // mask write echo
        } else if (code == 65) {
            a = p.substr(0, 3) + char(0); // sub-function, no data
        } else if (code == 100) {
            a += char(2) + std::string("\x33\x44", 2); // a register of a code of the user's own
        } else {
            a = p.substr(0, 6); // write echo
        }
        return a;
    }
    int m_mode;

    class InFlight final : public IInFlightLink {
      public:
        InFlight(SlaveIO& io, IIOHost* host) : m_io(io), m_host(host) {}
        HRESULT TransferInFlight(InFlightItem* items, uint32_t count, const InFlightRules& rules) override {
            ++m_io.exchanges;
            void* p = nullptr;
            if (FAILED(m_host->QueryInterface(IID_IAnswerMatcher, &p)) || !p) return E_NOINTERFACE;
            IAnswerMatcher* matcher = static_cast<IAnswerMatcher*>(p);
            HRESULT first = S_OK;
            for (uint32_t k = 0; k < count; ++k) {
                InFlightItem& item = items[rules.inOrder ? k : count - 1 - k];
                const CBuffer* inFlight[] = {item.request};
                AnswerBytes header;
                header.data = item.request->Data();
                header.count = 6;
                uint32_t which = 1;
                const AnswerStep step = matcher->Match(inFlight, 1, header, which);
                item.sent = true;
                item.result = step.kind == AnswerStep::Done && SUCCEEDED(step.result) && which == 0
                                  ? m_io.Transfer(item.request, item.answer, nullptr)
                                  : E_FAIL;
                item.replied = item.answered = SUCCEEDED(item.result);
            }
            for (uint32_t k = 0; k < count && SUCCEEDED(first); ++k)
                first = items[k].result;
            return first;
        }

      private:
        SlaveIO& m_io;
        IIOHost* m_host;
    } m_inFlight;
};

// The Modbus host under test, with the answering link attached.
class TestHost : public CModbusDriverHost {
  public:
    TestHost(HVALUE h, int mode) : CModbusDriverHost(h), io(this, mode) { m_pIOInterface = &io; }
    ~TestHost() override { m_pIOInterface = nullptr; }
    void Unplug() { m_pIOInterface = nullptr; }
    void Plug() { m_pIOInterface = &io; }
    uint8_t LastSlave() const { return m_byLastSlave; }
    int32_t SwapOn() const { return m_bUseSwapAddressDelay; }
    int32_t SwapMs() const { return m_nSwapAddressDelay; }
    void SetLogEnable(int32_t v) { m_bLogEnable = v; }
    SlaveIO io;
};

inline DRV_IO_REQUEST Request(uint16_t op, uint16_t n1, uint16_t n2, uint16_t n3, uint16_t n4, uint16_t count,
                              uint16_t offset = 0) {
    return TagRequest(op, n1, n2, n3, n4, count, offset);
}
