#include "Session.h"

#include "SettingsCheck.h"
#include "SettingRule.h"

#include <algorithm>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mbhost {

namespace {

// Link items of the kit (counters, last error), read through the special tags N1 65535, N2 0, N3 = item.
constexpr uint16_t kItemDescription = 2;
constexpr uint16_t kItemCounters = 4;
constexpr uint16_t kItemLastError = 5;

std::string DirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool Contains(const std::string& s, const char* part) {
    return s.find(part) != std::string::npos;
}

bool IsFrameLine(const std::string& line) {
    for (const char* d : {"TX", "RX"}) {
        size_t p = line.find(d);
        while (p != std::string::npos) {
            const bool before = p == 0 || !std::isalnum(static_cast<unsigned char>(line[p - 1]));
            const bool after = p + 2 >= line.size() || !std::isalnum(static_cast<unsigned char>(line[p + 2]));
            if (before && after) return true;
            p = line.find(d, p + 1);
        }
    }
    return false;
}

unsigned ParseUnsigned(const std::string& text, unsigned max, const char* what) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10 ||
        std::stoull(text) > max)
        throw std::runtime_error(std::string("bad ") + what + " '" + text + "'");
    return static_cast<unsigned>(std::stoul(text));
}

} // namespace

int CombinedExit(const std::vector<int>& statuses) {
    int shared = -1;
    bool anyOk = false;
    for (int st : statuses) {
        if (st == kExitOk) {
            anyOk = true;
            continue;
        }
        shared = shared == -1 || shared == st ? st : kExitPollPartial;
    }
    if (shared == -1) return kExitOk;
    return anyOk ? kExitPollPartial : shared;
}

// A log line without its "YYYY-MM-DD HH:MM:SS.mmm " time stamp.
static std::string LogText(const std::string& line) {
    if (line.size() > 24 && line[4] == '-' && line[10] == ' ' && line[19] == '.' && line[23] == ' ')
        return line.substr(24);
    return line;
}

static bool StartsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The line of the driver's log that says why a start failed: the last one logged during the start,
// leaving out the lines the driver adds on every failed start after the reason (the chain of
// "... failed" lines of the layers above, and the stop).
static std::string StartFailureReason(const std::vector<std::string>& lines) {
    static const char* const kChain[] = {"drvStopComm(", "CModbusDriverHost::Create() FAILED",
                                         "Error: error creating ModbusLayer!", "ReadConfigFile failed!"};
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string text = LogText(*it);
        bool chain = text.empty();
        for (const char* c : kChain)
            if (StartsWith(text, c)) chain = true;
        if (!chain) return text;
    }
    return std::string();
}

// The driver's reason for a request it refused: the first error line of the transaction, without
// the "ERROR: " before it and the "!" after it. The lines the layers above add to every failure
// ("IORead error: SendReceive failed!" and the like) only repeat that something failed.
static std::string RefusalReason(const std::vector<std::string>& lines) {
    static const char* const kChain[] = {"CModbusDriverHost::IORead error: ReadData failed!",
                                         "IORead error: SendReceive failed!",
                                         "ReadData error: BuildFrame failed, request not sent!",
                                         "WriteData error: BuildFrame failed, request not sent!",
                                         "WriteData error: SendReceive failed!",
                                         "WriteData error: Send failed!",
                                         "Error: WriteData failed!"};
    for (const std::string& line : lines) {
        std::string text = LogText(line);
        bool chain = false;
        for (const char* c : kChain)
            if (text == c) chain = true;
        const bool error = StartsWith(text, "ERROR: ") || StartsWith(text, "Error: ") ||
                           Contains(text, " error: ") || StartsWith(text, "-> Failed, ") ||
                           StartsWith(text, "Failed, ") || StartsWith(text, "drvIO: ");
        if (chain || !error) continue;
        for (const char* prefix : {"ERROR: ", "Error: ", "-> Failed, ", "Failed, "})
            if (StartsWith(text, prefix)) text.erase(0, std::strlen(prefix));
        while (!text.empty() && (text.back() == '!' || text.back() == '\n'))
            text.pop_back();
        return text;
    }
    return std::string();
}

// What was wrong with an answer the driver received but refused, from the line its check wrote
// ("IOReceiveBuffer error: checksum error!"); empty when no answer was refused.
static std::string DamageOf(const std::vector<std::string>& lines) {
    static const char kLine[] = "IOReceiveBuffer error: ";
    for (const std::string& line : lines) {
        const size_t p = line.find(kLine);
        std::string what;
        if (p != std::string::npos)
            what = line.substr(p + sizeof kLine - 1);
        else if (Contains(line, "WaitSilence: limit of "))
            what = "the line never fell silent (noise)";
        else
            continue;
        if (!what.empty() && what.back() == '!') what.pop_back();
        // "invalid byte count (6/5)": what the request asked for, then what the answer said.
        unsigned expected = 0, received = 0;
        if (std::sscanf(what.c_str(), "invalid byte count (%u/%u)", &expected, &received) == 2)
            what = "wrong byte count (" + std::to_string(received) + " bytes where the request asked for " +
                   std::to_string(expected) + ")";
        return what;
    }
    return std::string();
}

DRV_IO_REQUEST MakeRequest(uint16_t op, uint16_t n1, uint16_t n2, uint16_t n3, uint16_t n4, uint16_t count,
                           uint16_t offset, uint16_t size) {
    DRV_IO_REQUEST r;
    std::memset(&r, 0, sizeof r);
    r.wVersion = DRV_IO_REQUEST_VERSION;
    r.wOperation = op;
    r.wCount = count;
    r.wOffset = offset;
    r.wSize = size;
    r.N1 = n1;
    r.N2 = n2;
    r.N3 = n3;
    r.N4 = n4;
    return r;
}

void LogTail::Attach(const std::string& path) {
    m_path = path;
    m_partial.clear();
    struct stat st {};
    m_offset = stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::vector<std::string> LogTail::NewLines() {
    std::vector<std::string> lines;
    if (m_path.empty()) return lines;
    std::ifstream in(m_path, std::ios::binary);
    if (!in) return lines;
    in.seekg(0, std::ios::end);
    const auto end = static_cast<uint64_t>(in.tellg());
    if (end < m_offset) m_offset = 0; // the file was replaced: read it from its start
    in.seekg(static_cast<std::streamoff>(m_offset));
    std::string chunk(end - m_offset, '\0');
    in.read(&chunk[0], static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<size_t>(in.gcount()));
    m_offset += chunk.size();
    m_partial += chunk;
    size_t start = 0, nl;
    while ((nl = m_partial.find('\n', start)) != std::string::npos) {
        std::string line = m_partial.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = nl + 1;
    }
    m_partial.erase(0, start);
    return lines;
}

Session::Session(const GlobalOptions& o) : m_opt(o) {
    // A driver given by a path that is not there is named as such, not by the value library that
    // would otherwise be missed first.
    if (o.driverPath.find('/') != std::string::npos && access(o.driverPath.c_str(), R_OK) != 0)
        throw std::runtime_error("cannot load the driver " + o.driverPath + ": " + std::strerror(errno));
    std::string zelvor = o.zelvorPath;
    if (zelvor.empty()) {
        // The value library beside the driver (under its SONAME, or the unversioned name of an
        // older build), else the installed one the loader finds by its SONAME.
        zelvor = MBHOST_ZELVOR_SONAME;
        if (o.driverPath.find('/') != std::string::npos)
            for (const char* name : {MBHOST_ZELVOR_SONAME, "libzelvor.so"}) {
                const std::string beside = DirOf(o.driverPath) + "/" + name;
                if (access(beside.c_str(), R_OK) == 0) {
                    zelvor = beside;
                    break;
                }
            }
    }
    // The value library first and global, so that the driver binds to this very copy.
    m_zelvor.Open(zelvor, true);
    m_api.Load(m_zelvor);
    m_driver.Open(o.driverPath, false);
    m_drv.Load(m_driver);
}

Session::~Session() {
    Stop();
    if (m_hSettings) m_api.Release(m_hSettings);
    Abandon();
}

void Session::Abandon() {
    std::lock_guard<std::mutex> g(m_shared);
    if (!m_tempLog.empty()) std::remove(m_tempLog.c_str());
    m_tempLog.clear();
}

LinkCounters Session::LastCounters() const {
    std::lock_guard<std::mutex> g(m_shared);
    return m_lastCounters;
}

HVALUE Session::MakeSettingsValue(const Settings& s) {
    if (s.size() > 65535) throw std::runtime_error("too many settings for one value");
    HVALUE h = m_api.Create();
    if (!h) throw std::runtime_error("the value library could not create a value");
    if (!m_api.Dim(h, HV_TYPE_VARIANT_ARRAY, static_cast<uint16_t>(s.size()))) {
        m_api.Release(h);
        throw std::runtime_error("the value library could not size the settings value");
    }
    for (size_t i = 0; i < s.size(); ++i) {
        const std::string text = s[i].first + "=" + s[i].second;
        if (!m_api.SetElemStr(h, static_cast<uint16_t>(i), text.c_str())) {
            m_api.Release(h);
            throw std::runtime_error("the value library refused setting " + s[i].first);
        }
    }
    return h;
}

bool Session::ReadSettingsValue(HVALUE h, Settings& out) {
    out.clear();
    if (!m_api.IsArray(h)) return true; // not an array: an empty configuration
    const uint16_t n = m_api.GetCount(h);
    for (uint16_t i = 0; i < n; ++i) {
        const char* p = nullptr;
        if (!m_api.GetElemStr(h, i, &p) || !p) return false;
        const char* eq = std::strchr(p, '=');
        if (!eq) return false;
        out.emplace_back(std::string(p, eq), std::string(eq + 1));
    }
    return true;
}

Settings Session::DriverDefaults() {
    HVALUE h = MakeSettingsValue({});
    m_drv.SetSettingsHandle(h);
    Settings s;
    const bool ok = ReadSettingsValue(h, s);
    if (m_hSettings) m_api.Release(m_hSettings);
    m_hSettings = h; // the driver keeps the handle it was given: hold it while the driver lives
    if (!ok) throw std::runtime_error("the driver wrote a settings value that is not Name=Value texts");
    if (s.empty()) throw std::runtime_error("the driver gave no default settings");
    return s;
}

void Session::CheckedPut(Settings& s, const std::string& key, const std::string& value) const {
    if (!m_opt.noCheck) {
        const std::string why = CheckSetting(key, value);
        if (!why.empty()) throw std::runtime_error(why);
    }
    PutSetting(s, key, StoredValue(key, value));
}

Settings Session::LoadSettings(bool applyOptions) {
    Settings s;
    if (!m_opt.settingsPath.empty()) s = ReadSettingsFile(m_opt.settingsPath);
    if (s.empty()) s = DriverDefaults();
    if (!applyOptions) return s;
    StoreCodeNames(s);

    const bool haveMode = !m_opt.mode.empty();
    if (m_opt.tcpGiven && m_opt.serialGiven)
        throw std::runtime_error("--tcp and --serial name two links: give one of them");
    if (m_opt.tcpGiven) {
        // HOST, HOST:PORT, an IPv6 address alone (several colons) or [ADDRESS]:PORT.
        std::string host = m_opt.tcp, port = "502";
        const char* usage = "--tcp needs HOST[:PORT] ([ADDRESS]:PORT for an IPv6 address with a port)";
        if (!host.empty() && host[0] == '[') {
            const size_t close = host.find(']');
            if (close == std::string::npos) throw std::runtime_error(usage);
            const std::string rest = host.substr(close + 1);
            host = host.substr(1, close - 1);
            if (!rest.empty()) {
                if (rest[0] != ':') throw std::runtime_error(usage);
                port = rest.substr(1);
            }
        } else if (std::count(host.begin(), host.end(), ':') == 1) {
            const size_t colon = host.find(':');
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
        if (host.empty()) throw std::runtime_error(usage);
        ParseUnsigned(port, 65535, "TCP port");
        PutSetting(s, "IO.Type", "Ethernet");
        PutSetting(s, "IO.Ethernet.MainIP", host);
        PutSetting(s, "IO.Ethernet.MainPort", port);
        if (!haveMode) PutSetting(s, "Varnel.ModbusMode", "2");
    }
    if (m_opt.serialGiven) {
        if (m_opt.serial.empty()) throw std::runtime_error("--serial needs a DEVICE, e.g. /dev/ttyUSB0");
        PutSetting(s, "IO.Type", "Serial");
        PutSetting(s, "IO.Serial.Device", m_opt.serial);
        if (!haveMode) PutSetting(s, "Varnel.ModbusMode", "0");
    }
    if (haveMode) {
        try {
            CheckedPut(s, "Varnel.ModbusMode", m_opt.mode);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(std::string("--mode: ") + e.what());
        }
    }
    if (m_opt.baud != -1) CheckedPut(s, "IO.Serial.Baudrate", std::to_string(m_opt.baud));
    if (m_opt.dataBits > 0) PutSetting(s, "IO.Serial.DataBits", std::to_string(m_opt.dataBits));
    if (m_opt.stopBits > 0) PutSetting(s, "IO.Serial.StopBits", m_opt.stopBits == 2 ? "2" : "0");
    if (!m_opt.parity.empty()) {
        // mbpoll's letters too: N, E, O, M, S, the first letter of each name.
        std::string parity = m_opt.parity;
        if (parity.size() == 1)
            if (const char* name = halvex_settings::CodeNameByInitial(
                    halvex_settings::IOSetting("IO.Serial.Parity"), parity[0]))
                parity = name;
        try {
            CheckedPut(s, "IO.Serial.Parity", parity);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(std::string("--parity: ") + e.what());
        }
    }
    if (m_opt.timeoutMs > 0) PutSetting(s, "IO.TimeoutMs", std::to_string(m_opt.timeoutMs));
    if (m_opt.retries >= 0) PutSetting(s, "IO.Retries", std::to_string(m_opt.retries));
    if (m_opt.turnaroundMs >= 0) CheckedPut(s, "Varnel.TurnaroundMs", std::to_string(m_opt.turnaroundMs));
    if (!m_opt.functionsFile.empty()) {
        const std::string text = ReadWholeFile(m_opt.functionsFile);
        // Refuses a table the driver would refuse, and ids or types no tag could use.
        ParseFunctionTable(text, m_opt.functionsFile, !m_opt.noCheck);
        PutSetting(s, "Varnel.ConfigFile", text);
    }
    for (const std::string& kv : m_opt.overrides) {
        const size_t eq = kv.find('=');
        if (eq == std::string::npos || eq == 0)
            throw std::runtime_error("--set needs KEY=VALUE, got '" + kv + "'");
        CheckedPut(s, kv.substr(0, eq), kv.substr(eq + 1));
    }
    for (const Setting& kv : m_opt.runSettings)
        PutSetting(s, kv.first, kv.second);
    if (const std::string why = LinkProblem(s); !why.empty() && !m_opt.noCheck) throw std::runtime_error(why);
    return s;
}

bool Session::Start(const Settings& s, bool forceOffline) {
    m_effective = s;
    const std::string* enable = FindSetting(s, "IO.Log.Enable");
    const std::string* file = FindSetting(s, "IO.Log.Filename");
    std::string logPath;
    if (enable && std::atoi(enable->c_str()) != 0 && file && !file->empty()) {
        logPath = *file; // the user's own log
    } else {
        const char* dir = std::getenv("TMPDIR");
        std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/mbhost-XXXXXX.log";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        const int fd = mkstemps(buf.data(), 4);
        if (fd < 0) {
            std::fprintf(stderr, "mbhost: cannot create a log file in %s: %s\n", dir ? dir : "/tmp",
                         std::strerror(errno));
            return false;
        }
        close(fd);
        logPath = buf.data();
        std::lock_guard<std::mutex> g(m_shared);
        m_tempLog = logPath;
        PutSetting(m_effective, "IO.Log.Enable", "1");
        PutSetting(m_effective, "IO.Log.Filename", logPath);
    }
    if (forceOffline || m_opt.startOffline) PutSetting(m_effective, "IO.StartOffline", "1");

    m_functions.clear();
    m_functionError.clear();
    const std::string* table = FindSetting(m_effective, "Varnel.ConfigFile");
    try {
        m_functions = ParseFunctionTable(table ? *table : std::string(), "Varnel.ConfigFile", false);
    } catch (const std::runtime_error& e) {
        m_functionError = std::string("the function table is not valid: ") + e.what();
    }

    HVALUE h = MakeSettingsValue(m_effective);
    if (m_hSettings) m_api.Release(m_hSettings);
    m_hSettings = h;
    m_tail.Attach(logPath);
    m_drv.SetSettingsHandle(m_hSettings);
    const int16_t rc = m_drv.StartComm(0, 0, 0, 0);
    std::vector<std::string> lines = FlushLog();
    if (rc != 1) {
        m_drv.StopComm(0, 0, 0, 0);
        const std::vector<std::string> more = FlushLog();
        lines.insert(lines.end(), more.begin(), more.end());
        const std::string reason = StartFailureReason(lines);
        std::fprintf(stderr, "mbhost: the driver did not start: %s\n",
                     reason.empty() ? "(its log says nothing more)" : reason.c_str());
        if (!m_functionError.empty()) std::fprintf(stderr, "mbhost: %s\n", m_functionError.c_str());
        std::fprintf(stderr, "mbhost: (drvStartComm answered %d)\n", rc);
        Outcome o;
        o.log = lines;
        Report(o, "");
        return false;
    }
    m_started = true;
    // "TCP 127.0.0.1:1502, connected to main": the link as the failures name it, without its state.
    m_link = LinkText(kItemDescription);
    if (const size_t comma = m_link.rfind(", "); comma != std::string::npos) m_link.erase(comma);
    return true;
}

void Session::HandSettings(const Settings& s) {
    HVALUE h = MakeSettingsValue(s);
    m_drv.SetSettingsHandle(h);
    if (m_hSettings) m_api.Release(m_hSettings);
    m_hSettings = h; // the driver keeps the handle it was given: hold it while the driver lives
    FlushLog();
}

void Session::Stop() {
    if (!m_started) return;
    m_drv.StopComm(0, 0, 0, 0);
    m_started = false;
    FlushLog();
}

std::vector<std::string> Session::FlushLog() {
    std::vector<std::string> lines = m_tail.NewLines();
    PrintTrace(lines);
    return lines;
}

void Session::PrintTrace(const std::vector<std::string>& lines) const {
    for (const std::string& l : lines) {
        if (m_opt.verbose)
            std::fprintf(stderr, "log: %s\n", l.c_str());
        else if (m_opt.trace && IsFrameLine(l))
            std::fprintf(stderr, "trace: %s\n", l.c_str());
    }
}

bool Session::Special(uint16_t n3, uint16_t n4, uint16_t op, uint16_t size, HVALUE data, HVALUE message) {
    DRV_IO_REQUEST r = MakeRequest(op, DRV_SPECIAL_N1, 0, n3, n4, size, 0, size);
    r.hValue = data;
    r.hMessage = message;
    const int16_t rc = m_drv.IO(&r, data);
    FlushLog();
    return rc == 1;
}

LinkCounters Session::Counters() {
    LinkCounters c;
    Value v(m_api);
    if (!v || !Special(kItemCounters, 0, DRV_OP_READ, 1, v.get())) return c;
    uint32_t x[5] = {};
    for (uint16_t i = 0; i < 5; ++i)
        if (!m_api.GetElemU32(v.get(), i, &x[i])) return c;
    c.valid = true;
    c.requests = x[0], c.answers = x[1], c.timeouts = x[2], c.errors = x[3], c.reconnects = x[4];
    std::lock_guard<std::mutex> g(m_shared);
    m_lastCounters = c;
    return c;
}

std::string Session::LinkText(uint16_t item) {
    Value v(m_api);
    const char* p = nullptr;
    if (!v || !Special(item, 0, DRV_OP_READ, 1, v.get()) || !m_api.GetStr(v.get(), &p) || !p) return "";
    return p;
}

Outcome Session::Transact(DRV_IO_REQUEST& r, HVALUE data) {
    Outcome o;
    const LinkCounters before = Counters();
    const auto t0 = std::chrono::steady_clock::now();
    const int16_t rc = m_drv.IO(&r, data);
    o.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    o.log = FlushLog();
    // Read after every transaction, so that what a Ctrl-C prints counts the last one too.
    const LinkCounters after = Counters();
    if (rc == 1) {
        o.ok = true;
        return o;
    }
    const std::string slave = "slave " + std::to_string(r.N1);
    const std::string on = m_link.empty() ? std::string() : " on " + m_link;
    for (const std::string& l : o.log) {
        static const char kLine[] = "MODBUS exception response - type ";
        const size_t p = l.find(kLine);
        if (p == std::string::npos) continue;
        o.exitCode = kExitException;
        o.exception = static_cast<unsigned>(std::atoi(l.c_str() + p + sizeof kLine - 1));
        const size_t open = l.find('(', p), close = l.rfind(')');
        const std::string name =
            open != std::string::npos && close > open ? l.substr(open + 1, close - open - 1) : "";
        o.reason = "Modbus exception " + std::to_string(o.exception) +
                   (name.empty() ? "" : " (" + name + ")") + " from " + slave + on;
    }
    if (o.exitCode == kExitException) return o;
    // A demoted slave's request never reached the line: the slave did not answer before.
    for (const std::string& l : o.log) {
        static const char kFailed[] = "-> Failed, ";
        const size_t p = l.find(kFailed);
        if (p == std::string::npos || l.find(" is demoted (no answer)", p) == std::string::npos) continue;
        o.exitCode = kExitLink;
        o.reason = l.substr(p + sizeof kFailed - 1);
        if (!o.reason.empty() && o.reason.back() == '!') o.reason.pop_back();
        return o;
    }
    // An answer came but failed its checks: on a serial line what a wrong baud rate, parity or
    // wiring gives. The wait for silence after it may count as a time-out too; the answer decides.
    const std::string damage = DamageOf(o.log);
    if (!damage.empty()) {
        o.exitCode = kExitLink;
        o.damaged = true;
        o.reason = "damaged answer from " + slave + on + ": " + damage;
        if (StartsWith(m_link, "Serial ")) o.reason += " (check the baud rate, parity and wiring)";
        return o;
    }
    bool notConnected = false, transferFailed = false;
    for (const std::string& l : o.log) {
        if (Contains(l, "not connected") || Contains(l, "the driver is OFFLINE")) notConnected = true;
        if (Contains(l, "SendReceive failed") || Contains(l, "Send failed") ||
            Contains(l, "GetMBByte failed"))
            transferFailed = true;
    }
    if (before.valid && after.valid && after.timeouts > before.timeouts) {
        o.exitCode = kExitLink;
        o.timedOut = true;
        const std::string* t = FindSetting(m_effective, "IO.TimeoutMs");
        o.reason =
            "time-out: no answer from " + slave + on + " (IO.TimeoutMs " + (t ? *t : std::string("?")) + ")";
    } else if (notConnected || transferFailed ||
               (before.valid && after.valid && after.errors > before.errors)) {
        o.exitCode = kExitLink;
        const std::string last = LinkText(kItemLastError);
        o.reason = notConnected ? "the link is not connected" : "the transfer failed";
        if (!m_link.empty()) o.reason += " (" + m_link + ")";
        if (!last.empty()) o.reason += ": " + last;
        if (!notConnected && last.empty()) o.reason += ": answer missing or damaged";
    } else {
        o.exitCode = kExitUsage;
        const std::string why = RefusalReason(o.log);
        o.reason = "the driver refused the request" + (why.empty() ? std::string() : ": " + why);
    }
    return o;
}

void Session::Report(const Outcome& o, const std::string& what) const {
    if (!what.empty()) std::fprintf(stderr, "mbhost: %s failed: %s\n", what.c_str(), o.reason.c_str());
    if (o.log.empty()) return;
    std::fprintf(stderr, "mbhost: the driver's log says:\n");
    const size_t n = o.log.size();
    const size_t keep = m_opt.logLines > 0 ? static_cast<size_t>(m_opt.logLines) : n;
    for (size_t i = n > keep ? n - keep : 0; i < n; ++i)
        std::fprintf(stderr, "  %s\n", o.log[i].c_str());
}

} // namespace mbhost
