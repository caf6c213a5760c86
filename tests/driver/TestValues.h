// Test helpers on the value library only: settings values as ordered Name=Value lists, request
// records, temporary directories and log files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "drvapi.h"
#include "zelvor.h"

// One reference to a value, released at scope end.
class Value {
  public:
    Value() : m_h(hvCreate()) {}
    explicit Value(HVALUE h) : m_h(h) {}
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value() {
        if (m_h) hvRelease(m_h);
    }
    HVALUE get() const { return m_h; }
    operator HVALUE() const { return m_h; }

  private:
    HVALUE m_h;
};

using Settings = std::vector<std::pair<std::string, std::string>>;

inline bool WriteSettings(HVALUE h, const Settings& s) {
    if (!hvDim(h, HV_TYPE_VARIANT_ARRAY, uint16_t(s.size()))) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (!hvSetElemStr(h, uint16_t(i), (s[i].first + "=" + s[i].second).c_str())) return false;
    return true;
}

inline Settings ReadSettings(HVALUE h) {
    Settings s;
    if (!hvIsArray(h)) return s;
    for (uint16_t i = 0, n = hvGetCount(h); i < n; ++i) {
        const char* text = nullptr;
        if (!hvGetElemStr(h, i, &text) || !text) {
            s.emplace_back("<not text>", "");
            continue;
        }
        std::string t(text);
        const size_t eq = t.find('=');
        if (eq == std::string::npos)
            s.emplace_back(t, "<no =>");
        else
            s.emplace_back(t.substr(0, eq), t.substr(eq + 1));
    }
    return s;
}

inline const std::string* Find(const Settings& s, const std::string& key) {
    for (const auto& kv : s)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

inline void Set(Settings& s, const std::string& key, const std::string& value) {
    for (auto& kv : s)
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    s.emplace_back(key, value);
}

inline int IndexOf(const Settings& s, const std::string& key) {
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i].first == key) return int(i);
    return -1;
}

inline DRV_IO_REQUEST Request(uint16_t op, uint16_t count, uint16_t offset, uint16_t size, uint16_t n1,
                              uint16_t n2, uint16_t n3, uint16_t n4, HVALUE hValue = 0, HVALUE hMessage = 0) {
    DRV_IO_REQUEST r{};
    r.wVersion = DRV_IO_REQUEST_VERSION;
    r.wOperation = op;
    r.wCount = count;
    r.wOffset = offset;
    r.wSize = size;
    r.N1 = n1;
    r.N2 = n2;
    r.N3 = n3;
    r.N4 = n4;
    r.hValue = hValue;
    r.hMessage = hMessage;
    return r;
}

// A special tag of the frame (N1 65535, N2 0, N3 0) in its single-read or single-write form.
inline DRV_IO_REQUEST KitTag(uint16_t n4, uint16_t op, HVALUE hValue, HVALUE hMessage = 0) {
    return Request(op, 1, 0, 1, DRV_SPECIAL_N1, 0, 0, n4, hValue, hMessage);
}

inline std::string Text(HVALUE h) {
    const char* s = nullptr;
    return hvGetStr(h, &s) && s ? std::string(s) : std::string("<no text>");
}

// A directory of its own under TMPDIR, removed with everything in it at scope end.
class TempDir {
  public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/drvtest.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) m_path = buf.data();
    }
    ~TempDir() {
        if (!m_path.empty()) std::system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

inline std::vector<std::string> ReadLines(const std::string& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

inline bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Index of the first line at or after 'from' that ends with the message; -1 when there is none.
inline int FindLine(const std::vector<std::string>& lines, const std::string& message, int from = 0) {
    for (size_t i = size_t(from < 0 ? 0 : from); i < lines.size(); ++i)
        if (EndsWith(lines[i], message)) return int(i);
    return -1;
}

// A loopback TCP port that nobody listens on: bound to find a free one, then closed again.
inline int ClosedLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}
