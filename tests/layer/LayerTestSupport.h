// Shared pieces of the protocol layer tests: the PDU-only layer on a scripted link, value handles
// that release themselves and log capture.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "PduLayer.h"
#include "ScriptedLink.h"
#include "TestSupport.h"
#include "layer/ModbusLayer.h"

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
