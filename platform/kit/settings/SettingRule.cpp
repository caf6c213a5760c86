#include "SettingRule.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace halvex_settings {

namespace {

const uint32_t kBaudrates[] = {50,      75,      110,     134,     150,     200,    300,     600,
                               1200,    1800,    2400,    4800,    9600,    19200,  38400,   57600,
                               115200,  230400,  460800,  500000,  576000,  921600, 1000000, 1152000,
                               1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

const char* const kTypes[] = {"Serial", "Ethernet", nullptr};
const char* const kParities[] = {"none", "odd", "even", "mark", "space", nullptr};
const char* const kStopBits[] = {"one", "one-and-a-half", "two", nullptr};

constexpr SettingKind N = SettingKind::Number, F = SettingKind::Flag, T = SettingKind::Text,
                      C = SettingKind::Choice;

// Defaults are the values the link uses for a missing or empty key (the stored defaults of a new
// configuration are IOLoadStandardSettings' business); a save refuses an empty number all the same,
// since nobody types one to mean the default.
const SettingRule kIO[] = {
    {"IO.Type", C, 0, 0, 0, kTypes, nullptr, nullptr, false},
    {"IO.TimeoutMs", N, 1000, 1, 600000, nullptr, nullptr, nullptr, false},
    {"IO.TransferTimeoutMs", N, 5000, 1, 3600000, nullptr, nullptr, nullptr, false},
    {"IO.StartOffline", F, 0, 0, 1, nullptr, nullptr, nullptr, false},
    {"IO.RecoverPeriodSec", N, 10, 0, 86400, nullptr, nullptr, nullptr, false},
    {"IO.InactivityPeriodSec", N, 0, 0, 86400, nullptr, nullptr, nullptr, false},
    {"IO.Retries", N, 0, 0, 100, nullptr, nullptr, nullptr, false},
    // The lowest port is 1 while IO.Serial.Device is empty (the link's own rule).
    {"IO.Serial.Port", N, 1, 0, 256, nullptr, nullptr, nullptr, false},
    {"IO.Serial.Device", T, 0, 0, 0, nullptr, nullptr, nullptr, false},
    {"IO.Serial.Baudrate", N, 9600, 1, 4000000, nullptr, IsSupportedBaudrate, "a supported baud rate", false},
    {"IO.Serial.DataBits", N, 8, 5, 8, nullptr, nullptr, nullptr, false},
    {"IO.Serial.Parity", N, 0, 0, 4, kParities, nullptr, nullptr, false},
    {"IO.Serial.StopBits", N, 0, 0, 2, kStopBits, nullptr, nullptr, false},
    {"IO.Serial.DelayBeforeMs", N, 0, 0, 10000, nullptr, nullptr, nullptr, false},
    {"IO.Serial.DelayAfterMs", N, 0, 0, 10000, nullptr, nullptr, nullptr, false},
    {"IO.Serial.CTSTimeoutMs", N, 0, 0, 60000, nullptr, nullptr, nullptr, false},
    {"IO.Ethernet.MainIP", T, 0, 0, 0, nullptr, nullptr, nullptr, false},
    {"IO.Ethernet.MainPort", N, 502, 1, 65535, nullptr, nullptr, nullptr, false},
    {"IO.Ethernet.BackupIP", T, 0, 0, 0, nullptr, nullptr, nullptr, false},
    {"IO.Ethernet.BackupPort", N, 0, 0, 65535, nullptr, nullptr, nullptr, false},
    // 0 stands for the link's own connect time-out.
    {"IO.Ethernet.PingTimeoutMs", N, 0, 0, 600000, nullptr, nullptr, nullptr, false},
    {"IO.Log.Enable", F, 0, 0, 1, nullptr, nullptr, nullptr, false},
    {"IO.Log.Filename", T, 0, 0, 0, nullptr, nullptr, nullptr, false},
    // Stored by older configurations (renamed at load); no link of this kit reads it.
    {"IO.RAS.CommandTimeoutSec", T, 0, 0, 0, nullptr, nullptr, nullptr, false},
};

} // namespace

SettingTable IOSettings() {
    return {kIO, sizeof kIO / sizeof kIO[0]};
}

const SettingRule& IOSetting(const char* key) {
    const SettingRule* s = FindSetting(IOSettings(), key);
    if (!s) std::abort(); // a programming error: every caller names a key of the table
    return *s;
}

bool IsSupportedBaudrate(uint32_t baud) {
    return std::find(std::begin(kBaudrates), std::end(kBaudrates), baud) != std::end(kBaudrates);
}

const SettingRule* FindSetting(SettingTable table, const std::string& key) {
    for (const SettingRule& s : table)
        if (strcasecmp(s.key, key.c_str()) == 0) return &s;
    return nullptr;
}

std::string TrimBlanks(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

bool ParseDecimal(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 10) return false;
    for (char ch : text)
        if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

std::string CheckNumber(const char* key, const std::string& text, uint32_t lo, uint32_t hi, uint32_t& value) {
    uint64_t v = 0;
    if (!ParseDecimal(text, v) || v < lo || v > hi)
        return std::string(key) + " = '" + text + "' is not a number from " + std::to_string(lo) + " to " +
               std::to_string(hi);
    value = static_cast<uint32_t>(v);
    return std::string();
}

int CodeOfName(const SettingRule& rule, const std::string& name) {
    if (rule.kind != SettingKind::Number || !rule.choices) return -1;
    const std::string text = TrimBlanks(name);
    for (uint32_t i = 0; rule.choices[i]; ++i)
        if (strcasecmp(rule.choices[i], text.c_str()) == 0) return int(rule.lo + i);
    return -1;
}

const char* CodeNameByInitial(const SettingRule& rule, char initial) {
    if (rule.kind != SettingKind::Number || !rule.choices) return nullptr;
    for (const char* const* c = rule.choices; *c; ++c)
        if (std::toupper(static_cast<unsigned char>(**c)) ==
            std::toupper(static_cast<unsigned char>(initial)))
            return *c;
    return nullptr;
}

std::string CodeNames(const SettingRule& rule) {
    std::string list;
    if (rule.kind != SettingKind::Number || !rule.choices) return list;
    for (uint32_t i = 0; rule.choices[i]; ++i)
        list += (list.empty() ? "" : ", ") + std::to_string(rule.lo + i) + " " + rule.choices[i];
    return list;
}

std::string StoredValue(const SettingRule& rule, const std::string& value) {
    const int code = CodeOfName(rule, value);
    return code < 0 ? value : std::to_string(code);
}

std::string CheckSetting(const SettingRule& rule, const std::string& raw) {
    const std::string text = TrimBlanks(raw);
    const std::string names = CodeNames(rule);
    if (text.empty()) {
        if (rule.emptyIsDefault || rule.kind == SettingKind::Text) return std::string();
        std::string why = std::string(rule.key) + " is empty";
        if (rule.kind == SettingKind::Number)
            why += ": give a number from " + std::to_string(rule.lo) + " to " + std::to_string(rule.hi) +
                   (names.empty() ? "" : " (" + names + ")");
        else if (rule.kind == SettingKind::Flag)
            why += ": give 0 (off) or 1 (on)";
        return why;
    }
    switch (rule.kind) {
    case SettingKind::Text:
    case SettingKind::FunctionText:
        return std::string();
    case SettingKind::Flag:
        if (text == "0" || text == "1") return std::string();
        return std::string(rule.key) + " = '" + text + "' is neither 0 (off) nor 1 (on)";
    case SettingKind::Choice: {
        std::string list;
        for (const char* const* c = rule.choices; c && *c; ++c) {
            if (strcasecmp(*c, text.c_str()) == 0) return std::string();
            list += std::string(list.empty() ? "'" : " nor '") + *c + "'";
        }
        return std::string(rule.key) + " = '" + text + "' is neither " + list;
    }
    case SettingKind::Number: {
        if (CodeOfName(rule, text) >= 0) return std::string();
        uint32_t v = 0;
        std::string why = CheckNumber(rule.key, text, rule.lo, rule.hi, v);
        if (!why.empty() && !names.empty()) why += " nor one of its names (" + names + ")";
        if (why.empty() && rule.accept && !rule.accept(v))
            why = std::string(rule.key) + " = " + text + " is not " + rule.acceptWhat;
        return why;
    }
    }
    return std::string();
}

size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

} // namespace halvex_settings
