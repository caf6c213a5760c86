// One run of the driver inside mbhost: the libraries, the effective settings, the driver's log and
// the tag transactions with the kind of every failure.
#pragma once

#include "Driver.h"
#include "FunctionTable.h"
#include "SettingsFile.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mbhost {

// Exit statuses, documented in --help.
enum Exit : int { kExitOk = 0, kExitUsage = 1, kExitLink = 2, kExitException = 3, kExitPollPartial = 4 };
// The status of several reads: 0 when all succeeded, the shared status when all failed alike, else 4.
int CombinedExit(const std::vector<int>& statuses);

struct GlobalOptions {
    std::string driverPath;
    std::string zelvorPath;
    std::string settingsPath;           // empty: the driver's defaults
    std::vector<std::string> overrides; // KEY=VALUE, applied in order after the connection options
    std::string tcp, serial, mode, parity, functionsFile;
    bool tcpGiven = false, serialGiven = false;                             // given at all, maybe empty
    int baud = -1, dataBits = 0, stopBits = 0, timeoutMs = 0, retries = -1; // -1, 0: not given
    int turnaroundMs = -1;                                                  // -1: not given
    bool noCheck = false; // store settings the tables do not know or refuse
    // Settings of this run only, made by mbhost itself (the quick access's function table).
    Settings runSettings;
    bool startOffline = false;
    bool trace = false, verbose = false, hex = false;
    std::string format = "text";
    int logLines = 8;
};

// Lines appended to a log file since the last look.
class LogTail {
  public:
    void Attach(const std::string& path); // from the file's current end
    std::vector<std::string> NewLines();
    const std::string& Path() const { return m_path; }

  private:
    std::string m_path;
    uint64_t m_offset = 0;
    std::string m_partial;
};

struct Outcome {
    bool ok = false;
    int exitCode = kExitOk; // the kind of failure
    std::string reason;     // one line for the user
    unsigned exception = 0; // Modbus exception code, when exitCode is kExitException
    bool timedOut = false;
    bool damaged = false;         // an answer came but failed its checks
    double ms = 0;                // time of the drvIO call
    std::vector<std::string> log; // the driver's log lines of this transaction
};

struct LinkCounters {
    bool valid = false;
    uint32_t requests = 0, answers = 0, timeouts = 0, errors = 0, reconnects = 0;
};

class Session {
  public:
    explicit Session(const GlobalOptions& o); // loads both libraries; throws std::runtime_error
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const ValueApi& Api() const { return m_api; }
    const DriverApi& Drv() const { return m_drv; }
    const GlobalOptions& Options() const { return m_opt; }

    // The settings as stored (file, or the driver's defaults), then with the command-line options.
    // Throws std::runtime_error on a bad file or option.
    Settings LoadSettings(bool applyOptions);
    // The driver's defaults: drvSetSettingsHandle on an empty value, read back.
    Settings DriverDefaults();
    // A settings value that holds the given settings (one reference, caller releases).
    HVALUE MakeSettingsValue(const Settings& s);
    // Reads a settings value back (false: not a settings array).
    bool ReadSettingsValue(HVALUE h, Settings& out);

    // Hands the settings to the driver (the log redirected to mbhost's own file unless the user set
    // one) and starts it. Returns false with the reason printed.
    bool Start(const Settings& s, bool forceOffline);
    void Stop();
    // Makes these settings the driver's settings handle, as a host does before opening the dialog;
    // a running driver keeps the settings it was started with (and its log).
    void HandSettings(const Settings& s);
    const FunctionMap& Functions() const { return m_functions; }
    const std::string& FunctionError() const { return m_functionError; }
    // Puts a setting after checking it (unless --no-check); throws std::runtime_error with the reason.
    void CheckedPut(Settings& s, const std::string& key, const std::string& value) const;
    HVALUE SettingsHandle() const { return m_hSettings; }
    const Settings& Effective() const { return m_effective; }

    // One tag transaction through drvIO, with the trace and the classification of a failure.
    Outcome Transact(DRV_IO_REQUEST& r, HVALUE data);
    // Special tags and link items, without the classification (no frames are involved).
    bool Special(uint16_t n3, uint16_t n4, uint16_t op, uint16_t size, HVALUE data, HVALUE message = 0);
    LinkCounters Counters();
    // The counters as the last Counters() call read them, without asking the driver (whose drvIO
    // may be waiting for a device): for another thread, at any time.
    LinkCounters LastCounters() const;
    // For a process that ends at once (Ctrl-C): removes what mbhost made for itself (its log file).
    // Any thread, at any time.
    void Abandon();
    std::string LinkText(uint16_t item);
    // The link of the running driver as its failures name it: "TCP 127.0.0.1:1502", "Serial
    // /dev/ttyUSB0 19200 8E1"; empty before a start.
    const std::string& Link() const { return m_link; }
    // Prints a failure with the driver's log lines to standard error.
    void Report(const Outcome& o, const std::string& what) const;
    std::vector<std::string> FlushLog(); // new log lines, traced when asked

  private:
    void PrintTrace(const std::vector<std::string>& lines) const;

    GlobalOptions m_opt;
    Library m_zelvor, m_driver;
    ValueApi m_api{};
    DriverApi m_drv{};
    HVALUE m_hSettings = 0;
    bool m_started = false;
    std::string m_tempLog;
    // Guards m_tempLog and m_lastCounters, which another thread reads while a command runs.
    mutable std::mutex m_shared;
    LinkCounters m_lastCounters;
    LogTail m_tail;
    FunctionMap m_functions;
    std::string m_functionError;
    Settings m_effective;
    std::string m_link;
};

DRV_IO_REQUEST MakeRequest(uint16_t op, uint16_t n1, uint16_t n2, uint16_t n3, uint16_t n4, uint16_t count,
                           uint16_t offset, uint16_t size);

} // namespace mbhost
