// Shared helpers of the framing tests: a layer of each framing on a scripted link, request
// descriptors and value handles.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedLink.h"
#include "TestSupport.h"
#include "framing/ModbusFramings.h"

enum class Framing { RTU, ASCII, TCP };

inline const char* FramingName(Framing f) {
    return f == Framing::RTU ? "RTU" : f == Framing::ASCII ? "ASCII" : "TCP";
}

inline std::string Str(const CBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.Data()), b.m_dwCount);
}

// A value handle that is released on every path.
class Value {
  public:
    explicit Value(const std::vector<uint16_t>& elements) : m_h(hvCreate()) {
        hvDim(m_h, 138, uint16_t(elements.size()));
        for (size_t i = 0; i < elements.size(); ++i)
            hvSetElemU16(m_h, uint16_t(i), elements[i]);
    }
    ~Value() { hvRelease(m_h); }
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    HVALUE get() const { return m_h; }

  private:
    HVALUE m_h;
};

// A request descriptor as the host fills it in.
struct Request {
    bool write = false;
    uint8_t code = 3;
    uint8_t type = DT_WORD;
    uint16_t address = 0;
    uint16_t count = 1;
    uint16_t n2 = 1;
    uint16_t n3 = 0;
    uint8_t cpu = 1;
    std::vector<uint16_t> values;

    CModbusFunction Function() const {
        CModbusFunction f{};
        f.N1 = cpu;
        f.N2 = n2;
        f.N3 = n3;
        f.wCount = count;
        f.wAddress = address;
        f.wFunction = 1;
        f.byCpu = cpu;
        f.byDataType = type;
        f.byDataTypeSize = 2;
        (write ? f.byWriteCode : f.byReadCode) = code;
        return f;
    }
};

inline Request Read(uint8_t code, uint8_t type, uint16_t address, uint16_t count) {
    Request r;
    r.code = code;
    r.type = type;
    r.address = address;
    r.count = count;
    return r;
}

inline Request Write(uint8_t code, uint8_t type, uint16_t address, std::vector<uint16_t> values) {
    Request r;
    r.write = true;
    r.code = code;
    r.type = type;
    r.address = address;
    r.count = uint16_t(values.size());
    r.values = std::move(values);
    return r;
}

// One layer of the chosen framing on a scripted link.
class Rig {
  public:
    explicit Rig(Framing f) {
        switch (f) {
        case Framing::RTU:
            layer = std::make_unique<CModbusRTULayer>(FALSE, &host);
            break;
        case Framing::ASCII:
            layer = std::make_unique<CModbusASCIILayer>(FALSE, &host);
            break;
        case Framing::TCP:
            layer = std::make_unique<CModbusTCPLayer>(FALSE, &host);
            break;
        }
        host.layer = layer.get();
    }

    // Builds the request into `request`; the result of BuildFrame.
    HRESULT Build(const Request& r) {
        request.Clear();
        fn = r.Function();
        Value v(r.values);
        return layer->BuildFrame(fn, request, r.write ? TRUE : FALSE, v.get(), 0);
    }

    // Serves `script` and reads one answer to the last request built.
    BOOL Receive(const std::string& script) {
        host.io.Feed(script);
        data.Clear();
        return layer->IOReceiveBuffer(data, request);
    }

    ScriptHost host;
    std::unique_ptr<CModbusLayer> layer;
    CModbusFunction fn{};
    CBuffer request;
    CBuffer data;
};

// Collects the log and trace lines written while it lives.
class LogLines {
  public:
    LogLines() { LogCaptureBegin(); }
    ~LogLines() {
        if (!m_done) LogCaptureEnd();
    }
    const std::vector<std::string>& Stop() {
        if (!m_done) m_lines = LogCaptureEnd();
        m_done = true;
        return m_lines;
    }

  private:
    bool m_done = false;
    std::vector<std::string> m_lines;
};

inline bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}
