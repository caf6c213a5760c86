#include "SettingsFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mbhost {

namespace {

void AppendHex(std::string& out, unsigned char c) {
    static const char digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 15];
}

std::string Escape(const std::string& s, bool isName) {
    std::string out;
    out.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const bool last = i + 1 == s.size();
        if (c == '\\')
            out += "\\\\";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t' && !(last && !isName))
            out += "\\t";
        else if (c < 0x20 || c == 0x7F || (isName && i == 0 && c == '#') ||
                 (!isName && last && (c == ' ' || c == '\t')))
            AppendHex(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string EscapeName(const std::string& name) {
    return Escape(name, true);
}
std::string EscapeValue(const std::string& value) {
    return Escape(value, false);
}

std::string Unescape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 >= text.size())
            throw std::runtime_error("a lone '\\' at the end (write \\\\ for a backslash)");
        const char e = text[++i];
        switch (e) {
        case '\\':
            out += '\\';
            break;
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'x': {
            const int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) throw std::runtime_error("\\x needs two hexadecimal digits");
            if (hi == 0 && lo == 0) throw std::runtime_error("\\x00 cannot be stored in a setting");
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        default:
            throw std::runtime_error(std::string("unknown escape '\\") + e + "'");
        }
    }
    return out;
}

std::string FormatSettingsFile(const Settings& settings) {
    std::string out = "# Settings of the Modbus driver, kept by mbhost: one Name=Value per line, in order.\n"
                      "# Escapes: \\\\ backslash, \\r CR, \\n LF, \\t tab, \\xHH any other byte. Lines "
                      "starting with # are comments.\n";
    for (const auto& kv : settings) {
        out += EscapeName(kv.first);
        out += '=';
        out += EscapeValue(kv.second);
        out += '\n';
    }
    return out;
}

Settings ParseSettingsFile(const std::string& text) {
    Settings result;
    size_t pos = 0;
    int lineNo = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        // The writer never leaves a raw CR, so one at the end comes from an editor's CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line.find('\0') != std::string::npos)
            throw std::runtime_error("line " + std::to_string(lineNo) + ": a NUL byte");
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            throw std::runtime_error("line " + std::to_string(lineNo) + ": no '=' (expected Name=Value)");
        try {
            std::string name = Unescape(line.substr(0, eq));
            if (name.find('=') != std::string::npos) throw std::runtime_error("a name cannot hold '='");
            result.emplace_back(std::move(name), Unescape(line.substr(eq + 1)));
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("line " + std::to_string(lineNo) + ": " + e.what());
        }
    }
    return result;
}

std::string ReadWholeFile(const std::string& path) {
    // A directory opens as a stream of nothing on Linux: it would pass for an empty file.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw std::runtime_error(path + " is a directory, not a file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return ss.str();
}

Settings ReadSettingsFile(const std::string& path) {
    const std::string text = ReadWholeFile(path);
    try {
        return ParseSettingsFile(text);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

void WriteSettingsFile(const std::string& path, const Settings& settings) {
    // Written beside the target and renamed over it: an interrupted write never leaves half a file.
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + tmp + ": " + std::strerror(errno));
        out << FormatSettingsFile(settings);
        out.flush();
        if (!out) {
            std::remove(tmp.c_str());
            throw std::runtime_error("cannot write " + tmp);
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        std::remove(tmp.c_str());
        throw std::runtime_error("cannot replace " + path + ": " + std::strerror(err));
    }
}

const std::string* FindSetting(const Settings& s, const std::string& name) {
    for (const auto& kv : s)
        if (strcasecmp(kv.first.c_str(), name.c_str()) == 0) return &kv.second;
    return nullptr;
}

void PutSetting(Settings& s, const std::string& name, const std::string& value) {
    for (auto& kv : s)
        if (strcasecmp(kv.first.c_str(), name.c_str()) == 0) {
            kv.second = value;
            return;
        }
    s.emplace_back(name, value);
}

} // namespace mbhost
