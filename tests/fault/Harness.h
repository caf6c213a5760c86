// The driver library, loaded through its nine exports as a host loads it, talking to a FaultPeer;
// one transaction with every invariant checked against the slave's registers.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DriverRig.h"
#include "Events.h"
#include "FaultPeer.h"
#include "TagRequest.h"
#include "drvapi.h"

namespace fault {

using ::TempDir;
using ::Value;

// The driver under test, loaded as hosts load it (DriverRig.h).
struct Driver : ::Driver {
    Driver() : ::Driver(MODBUSDRV_SO) {}
};

struct Limits {
    int timeoutMs = 400;
    int transferTimeoutMs = 1500;
    int retries = 0;
    std::vector<std::pair<std::string, std::string>> extra; // further settings
};

// Function 1: holding registers, read 3 / write 16, one word each.
inline const char* kFunctions = "[Functions]\r\nFunction: 1\r\nRead: 3\r\nWrite: 16\r\nType: 6\r\nSize: 2\r\n"
                                "FrameOrder: 0\r\nByteOrder: 0\r\nWordOrder: 0\r\nDWordOrder: 0\r\n[End]\r\n";

class Session {
  public:
    Session(Driver& d, FaultPeer& peer, Framing framing, const std::string& dir, Limits lim)
        : m_d(d), m_peer(peer), m_lim(lim), m_log(dir + "/driver.log") {
        const bool tcp = framing == Framing::TCP;
        std::vector<std::pair<std::string, std::string>> s = {
            {"IO.Type", tcp ? "Ethernet" : "Serial"},
            {"IO.Ethernet.MainIP", "127.0.0.1"},
            {"IO.Ethernet.MainPort", std::to_string(peer.Port())},
            {"IO.Ethernet.PingTimeoutMs", "1000"},
            {"IO.Serial.Device", peer.Device()},
            {"IO.Serial.Baudrate", "115200"},
            {"IO.TimeoutMs", std::to_string(lim.timeoutMs)},
            {"IO.TransferTimeoutMs", std::to_string(lim.transferTimeoutMs)},
            {"IO.Retries", std::to_string(lim.retries)},
            {"IO.RecoverPeriodSec", "1"},
            {"IO.Log.Enable", "1"},
            {"IO.Log.Filename", m_log},
            {"Varnel.ModbusMode", std::to_string(int(framing))},
            {"Varnel.ConfigFile", kFunctions},
            {"Varnel.WaitSilenceOnError", "1"},
        };
        const auto line = peer.LineDriverSettings();
        s.insert(s.end(), line.begin(), line.end());
        s.insert(s.end(), lim.extra.begin(), lim.extra.end());
        hvDim(m_settings.h, HV_TYPE_VARIANT_ARRAY, uint16_t(s.size()));
        for (size_t i = 0; i < s.size(); ++i)
            hvSetElemStr(m_settings.h, uint16_t(i), (s[i].first + "=" + s[i].second).c_str());
        m_d.setSettings(m_settings.h);
        started = m_d.start(0, 0, 0, 0);
    }
    ~Session() { Stop(); }
    void Stop() { m_d.stop(0, 0, 0, 0); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    static DRV_IO_REQUEST Req(uint16_t op, uint16_t n1, uint16_t n2, uint16_t n3, uint16_t n4,
                              uint16_t count) {
        return TagRequest(op, n1, n2, n3, n4, count);
    }

    // The longest a transaction may take: the transfer's own deadline (retries and drain included),
    // plus a generous margin for a loaded machine.
    int BoundMs() const { return m_lim.transferTimeoutMs + 2000; }

    struct Outcome {
        int16_t rc = 0;
        long long ms = 0;
        bool failureLogged = false;
        bool valuesOk = true; // on success: every delivered value equals the slave's
        std::string detail;
    };

    // Reads count registers at addr (write: writes them) and checks what came back.
    Outcome Transact(bool write, uint16_t addr, uint16_t count, uint32_t seed) {
        Outcome o;
        Value v;
        std::vector<uint16_t> written;
        if (write) {
            std::mt19937 rng(seed);
            hvDim(v.h, HV_TYPE_VARIANT_ARRAY, count);
            for (uint16_t i = 0; i < count; ++i) {
                written.push_back(uint16_t(rng()));
                hvSetElemU16(v.h, i, written.back());
            }
        }
        DRV_IO_REQUEST r = Req(write ? 10 : 9, 1, 1, 0, addr, count);
        const size_t logBefore = LogSize();
        const auto t0 = std::chrono::steady_clock::now();
        o.rc = m_d.io(&r, v.h);
        o.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                   .count();
        const std::string lines = LogSince(logBefore);
        o.failureLogged = lines.find(write ? "WriteData failed!" : "ReadData failed!") != std::string::npos &&
                          lines.find("SendReceive failed!") != std::string::npos;
        if (o.rc != 1) {
            o.detail = lines.substr(lines.size() > 1500 ? lines.size() - 1500 : 0);
            return o;
        }
        std::vector<uint16_t> truth;
        if (!m_peer.Truth(addr, count, truth)) {
            o.valuesOk = false;
            o.detail = "ground truth not readable";
            return o;
        }
        if (write) {
            o.valuesOk = truth == written;
            if (!o.valuesOk) o.detail = "slave does not hold the values written";
            return o;
        }
        if (hvGetCount(v.h) != count) {
            o.valuesOk = false;
            o.detail = "value has " + std::to_string(hvGetCount(v.h)) + " elements";
            return o;
        }
        for (uint16_t i = 0; i < count; ++i) {
            uint16_t got = 0;
            if (!hvGetElemU16(v.h, i, &got) || got != truth[i]) {
                o.valuesOk = false;
                o.detail = "element " + std::to_string(i) + ": " + std::to_string(got) + " instead of " +
                           std::to_string(truth[i]);
                break;
            }
        }
        return o;
    }

    // Link state through the interface item (N3 3); waits (bounded) until it is connected.
    bool WaitOnline(int ms = 6000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            Value v;
            DRV_IO_REQUEST r = Req(5, 65535, 0, 3, 0, 1);
            int32_t state = 0;
            if (m_d.io(&r, v.h) == 1 && hvGetInt(v.h, &state) && state == 2) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Drops (0) or reopens (1) the link through the interface item.
    int16_t SetLink(int on) {
        Value v;
        hvSetInt(v.h, on);
        DRV_IO_REQUEST r = Req(6, 65535, 0, 3, 0, 1);
        return m_d.io(&r, v.h);
    }

    // One read of count registers of a slave at addr; the log lines it wrote come in lines.
    int16_t ReadOf(uint16_t n1, uint16_t addr, uint16_t count, std::string* lines = nullptr) {
        Value v;
        DRV_IO_REQUEST r = Req(9, n1, 1, 0, addr, count);
        const size_t before = LogSize();
        const int16_t rc = m_d.io(&r, v.h);
        if (lines) *lines = LogSince(before);
        return rc;
    }
    // The slave's last exception code (status tag, N2 9999); -1 when the tag fails.
    int LastException(uint16_t n1) {
        Value v;
        DRV_IO_REQUEST r = Req(9, n1, 9999, 0, 0, 4);
        uint8_t code = 0;
        if (m_d.io(&r, v.h) != 1 || !hvGetElemU8(v.h, 0, &code)) return -1;
        return code;
    }
    // The link's counters (interface item 4): requests, answers, time-outs, errors, reconnects.
    std::vector<uint32_t> Counters() {
        Value v;
        DRV_IO_REQUEST r = Req(5, 65535, 0, 4, 0, 1);
        std::vector<uint32_t> c(5, 0);
        if (m_d.io(&r, v.h) != 1) return {};
        for (uint16_t i = 0; i < 5; ++i)
            hvGetElemU32(v.h, i, &c[i]);
        return c;
    }
    // Takes the queued events (events tag).
    std::vector<KitEvent> Events() {
        Value v;
        DRV_IO_REQUEST r = Req(9, 65535, 0, 0, 1, 4);
        if (m_d.io(&r, v.h) != 1) return {};
        return EventsOf(v.h);
    }

    int16_t started = -1;

  private:
    size_t LogSize() const {
        std::ifstream f(m_log, std::ios::binary | std::ios::ate);
        return f ? size_t(f.tellg()) : 0;
    }
    std::string LogSince(size_t off) const {
        std::ifstream f(m_log, std::ios::binary);
        if (!f) return {};
        f.seekg(std::streamoff(off));
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    Driver& m_d;
    FaultPeer& m_peer;
    Limits m_lim;
    std::string m_log;
    Value m_settings;
};

// What a correct master must make of an answer with this fault.
enum class Expect { Succeed, Fail, Either };

inline Expect Expected(Fault f, Framing fr, uint32_t param) {
    switch (f) {
    case Fault::None:
    case Fault::LateInside:
    case Fault::Twice:
    case Fault::TwiceLate:
        return Expect::Succeed;
    case Fault::Garbage:
        // ASCII skips up to 49 characters of noise before the ':'.
        if (fr == Framing::ASCII) return (1 + param % 300) < 50 ? Expect::Succeed : Expect::Fail;
        return Expect::Fail;
    case Fault::BitFlip:
        // A flipped CR or LF, or a change of case of a hex digit, leaves the answer intact.
        return fr == Framing::ASCII ? Expect::Either : Expect::Fail;
    case Fault::DripAnswer:
        return Expect::Either;
    default:
        return Expect::Fail;
    }
}

// Faults after which the link has to be reopened before the next request.
inline bool KillsLink(Fault f) {
    return f == Fault::Reset || f == Fault::CloseMid;
}

} // namespace fault
