// Shared pieces of the protocol layer tests: the PDU-only layer on a scripted link, hex
// notation for byte strings, value handles that release themselves and log capture.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "PduLayer.h"
#include "ScriptedLink.h"
#include "TestSupport.h"
#include "layer/ModbusLayer.h"

// "01 03 0A" -> the three bytes.
inline std::string Hex(const char* text) {
    std::string out;
    unsigned v = 0;
    int digits = 0;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        if (d < 0) continue;
        v = (v << 4) | unsigned(d);
        if (++digits == 2) {
            out += char(v);
            v = 0;
            digits = 0;
        }
    }
    return out;
}

// Captures log and trace lines for the life of the object; Lines() ends the capture once.
class LogCapture {
  public:
    LogCapture() { LogCaptureBegin(); }
    ~LogCapture() {
        if (!m_done) LogCaptureEnd();
    }
    std::vector<std::string> Lines() {
        if (!m_done) {
            m_lines = LogCaptureEnd();
            m_done = true;
            // A trace format's own line feed is not part of the message.
            for (std::string& l : m_lines)
                while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                    l.pop_back();
        }
        return m_lines;
    }

  private:
    bool m_done = false;
    std::vector<std::string> m_lines;
};

// A layer on a scripted host, attached both ways.
struct LayerRig {
    LayerRig() : layer(&host) { host.layer = &layer; }
    ScriptHost host;
    PduLayer layer;
};
