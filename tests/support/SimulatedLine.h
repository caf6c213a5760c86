// Test support: a serial line between the driver and a slave, made by mbline (tools/mbline): two
// ptys, the characters at the baud rate on one wire, every request checked against the serial-line
// rules, characters dropped or damaged when asked. Started here and stopped by its process id.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ChildProcess.h"

struct LineOptions {
    unsigned baud = 115200;
    const char* frame = "8E1";
    bool ascii = false;          // ASCII's rules (turnaround only) instead of RTU's
    unsigned turnaroundMs = 100; // what a request after a broadcast must keep
    double drop = 0, damage = 0; // shares of characters lost or with a bit flipped
    unsigned seed = 1;
    std::string record; // a file for every character: times, end, byte, fate
};

// The driver's serial settings for the line (the frame 8E1 of LineOptions' default).
inline std::vector<std::pair<std::string, std::string>> LineSettings(const LineOptions& o) {
    return {{"IO.Serial.Baudrate", std::to_string(o.baud)},
            {"IO.Serial.DataBits", std::string(1, o.frame[0])},
            {"IO.Serial.Parity", o.frame[1] == 'E'   ? "2"
                                 : o.frame[1] == 'O' ? "1"
                                                     : "0"},
            {"IO.Serial.StopBits", o.frame[2] == '2' ? "2" : "0"}};
}

class SimulatedLine {
  public:
    // What the line saw: its summary values, and one text per rule a request broke.
    struct Report {
        std::map<std::string, std::string> values;
        std::vector<std::string> violations;
        bool ok = false; // the report was written
        long Count(const std::string& key) const {
            const auto it = values.find(key);
            return it == values.end() ? -1 : std::atol(it->second.c_str());
        }
        double Number(const std::string& key) const {
            const auto it = values.find(key);
            return it == values.end() ? -1 : std::atof(it->second.c_str());
        }
        std::string Text() const {
            std::string t;
            for (const auto& kv : values)
                t += kv.first + "=" + kv.second + "\n";
            for (size_t i = 0; i < violations.size() && i < 20; ++i)
                t += "violation: " + violations[i] + "\n";
            return t;
        }
    };

    SimulatedLine(const std::string& mbline, const std::string& dir, const LineOptions& o)
        : driverEnd(dir + "/line-master"), slaveEnd(dir + "/line-slave"), m_report(dir + "/line-report"),
          m_line(Args(mbline, o)) {
        m_ready = m_line.WaitReady() == 0;
    }
    bool Ready() const { return m_ready; }
    // Stops the line and reads its report.
    Report Finish() {
        m_line.Stop();
        Report r;
        std::ifstream f(m_report);
        for (std::string l; std::getline(f, l);) {
            r.ok = true;
            if (l.rfind("violation: ", 0) == 0) {
                r.violations.push_back(l.substr(11));
            } else if (const size_t eq = l.find('='); eq != std::string::npos) {
                r.values[l.substr(0, eq)] = l.substr(eq + 1);
            }
        }
        return r;
    }

    std::string driverEnd, slaveEnd;

  private:
    std::vector<std::string> Args(const std::string& mbline, const LineOptions& o) const {
        std::vector<std::string> a = {mbline,
                                      "--master",
                                      driverEnd,
                                      "--slave",
                                      slaveEnd,
                                      "--baud",
                                      std::to_string(o.baud),
                                      "--frame",
                                      o.frame,
                                      "--mode",
                                      o.ascii ? "ascii" : "rtu",
                                      "--turnaround",
                                      std::to_string(o.turnaroundMs),
                                      "--report",
                                      m_report,
                                      "--seed",
                                      std::to_string(o.seed)};
        if (o.drop > 0) a.insert(a.end(), {"--drop", std::to_string(o.drop)});
        if (o.damage > 0) a.insert(a.end(), {"--damage", std::to_string(o.damage)});
        if (!o.record.empty()) a.insert(a.end(), {"--record", o.record});
        return a;
    }

    std::string m_report;
    ChildProcess m_line;
    bool m_ready = false;
};
