// The settings bag: an ordered list of Name=Value settings read from and written to a settings
// value (a type-138 array of text elements).
//
// Decisions of this bag:
// - Reading a value skips elements that are not texts, that hold no '=' or whose name is empty:
//   they are not settings, and skipping them keeps every well-formed setting usable. A name seen
//   again (ignoring case) keeps its first position and takes the later value.
// - Names must be non-empty and free of '=', or they would not read back from a settings value.
// - GetInt / GetUInt accept an optional sign (GetInt only) and decimal digits, with blanks around
//   them, and nothing else; out-of-range numbers, like any other text, give the default.
// - Names are compared without regard to the case of ASCII letters (whatever the process's locale),
//   through an index of the names: every look-up costs the same, however many settings there are.
#include "halvex.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

char FoldCase(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool ValidName(const char* key) {
    return key && *key && !std::strchr(key, '=');
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The text without surrounding blanks, when what remains is [sign] digits.
bool DecimalCore(const std::string& text, bool allowMinus, std::string& core) {
    size_t b = 0, e = text.size();
    while (b < e && IsBlank(text[b]))
        ++b;
    while (e > b && IsBlank(text[e - 1]))
        --e;
    size_t p = b;
    if (p < e && (text[p] == '+' || (allowMinus && text[p] == '-'))) ++p;
    if (p == e) return false;
    for (size_t i = p; i < e; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    core.assign(text, b, e - b);
    return true;
}

// Splits "Name=Value" at the first '='; false for a text that is no setting.
bool SplitSetting(const char* text, std::string& name, std::string& value) {
    const char* eq = std::strchr(text, '=');
    if (!eq || eq == text) return false;
    name.assign(text, size_t(eq - text));
    value.assign(eq + 1);
    return true;
}

} // namespace

size_t CConfigData::NameHash::operator()(const std::string& s) const {
    // FNV-1a over the folded bytes (its 64-bit constants, cut to the width of size_t).
    size_t h = static_cast<size_t>(14695981039346656037ull);
    const size_t prime = static_cast<size_t>(1099511628211ull);
    for (char c : s)
        h = (h ^ size_t(static_cast<unsigned char>(FoldCase(c)))) * prime;
    return h;
}

bool CConfigData::NameEqual::operator()(const std::string& a, const std::string& b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    return true;
}

CConfigData::CConfigData(HVALUE hSettings) {
    if (!hvIsArray(hSettings)) return;
    const uint16_t n = hvGetCount(hSettings);
    m_entries.reserve(n);
    m_index.reserve(n);
    std::string name, value;
    for (uint16_t i = 0; i < n; ++i) {
        const char* text = nullptr;
        if (!hvGetElemStr(hSettings, i, &text) || !text) continue;
        if (!SplitSetting(text, name, value)) continue;
        Put(name.c_str(), value);
    }
}

void CConfigData::Reindex() {
    m_index.clear();
    for (size_t i = 0; i < m_entries.size(); ++i)
        m_index.emplace(m_entries[i].name, i);
}

const CConfigData::Entry* CConfigData::Find(const char* key) const {
    if (!key) return nullptr;
    const auto it = m_index.find(key);
    return it == m_index.end() ? nullptr : &m_entries[it->second];
}

CConfigData::Entry* CConfigData::Find(const char* key) {
    return const_cast<Entry*>(static_cast<const CConfigData*>(this)->Find(key));
}

CConfigData::Entry* CConfigData::Put(const char* key, const std::string& value) {
    if (!ValidName(key)) return nullptr;
    if (Entry* e = Find(key)) {
        e->value = value; // the stored spelling of the name stays
        return e;
    }
    m_entries.push_back(Entry{key, value});
    m_index.emplace(m_entries.back().name, m_entries.size() - 1);
    return &m_entries.back();
}

bool CConfigData::PropertyExists(const char* key) const {
    return Find(key) != nullptr;
}

bool CConfigData::RenameProperty(const char* oldKey, const char* newKey) {
    Entry* e = Find(oldKey);
    if (!e || !ValidName(newKey)) return false;
    // Renaming onto another existing setting would leave two settings of one name.
    const Entry* other = Find(newKey);
    if (other && other != e) return false;
    const size_t at = size_t(e - m_entries.data());
    m_index.erase(e->name);
    e->name = newKey;
    m_index.emplace(e->name, at);
    return true;
}

bool CConfigData::Remove(const char* key) {
    const Entry* e = Find(key);
    if (!e) return false;
    m_entries.erase(m_entries.begin() + (e - m_entries.data()));
    Reindex(); // the positions after it have moved
    return true;
}

bool CConfigData::CopyToHVALUE(HVALUE h) const {
    if (m_entries.size() > 0xFFFF) return false;
    if (!hvDim(h, HV_TYPE_VARIANT_ARRAY, uint16_t(m_entries.size()))) return false;
    std::string text;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        text = m_entries[i].name;
        text += '=';
        text += m_entries[i].value;
        if (!hvSetElemStr(h, uint16_t(i), text.c_str())) return false;
    }
    return true;
}

int32_t CConfigData::GetInt(const char* key, int32_t def) const {
    const Entry* e = Find(key);
    std::string core;
    if (!e || !DecimalCore(e->value, true, core)) return def;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(core.c_str(), &end, 10);
    if (errno == ERANGE || *end || v < INT32_MIN || v > INT32_MAX) return def;
    return int32_t(v);
}

uint32_t CConfigData::GetUInt(const char* key, uint32_t def) const {
    const Entry* e = Find(key);
    std::string core;
    if (!e || !DecimalCore(e->value, false, core)) return def;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(core.c_str(), &end, 10);
    if (errno == ERANGE || *end || v > UINT32_MAX) return def;
    return uint32_t(v);
}

void CConfigData::GetStr(const char* key, CString& out, const char* def) const {
    const Entry* e = Find(key);
    out = e ? CString(e->value) : CString(def);
}

bool CConfigData::PutInt(const char* key, int32_t v) {
    return Put(key, std::to_string(v)) != nullptr;
}

bool CConfigData::PutUInt(const char* key, uint32_t v) {
    return Put(key, std::to_string(v)) != nullptr;
}

bool CConfigData::PutStr(const char* key, const char* v) {
    if (!v) return false;
    return Put(key, v) != nullptr;
}

bool CConfigData::PutBulk(HVALUE hSettings, CString& message, CStringArray& names) {
    names.RemoveAll();
    if (!hvIsArray(hSettings)) {
        message = "Settings value is not an array of Name=Value texts";
        return false;
    }
    const uint16_t n = hvGetCount(hSettings);
    std::vector<Entry> incoming;
    incoming.reserve(n);
    for (uint16_t i = 0; i < n; ++i) {
        const char* text = nullptr;
        if (!hvGetElemStr(hSettings, i, &text) || !text) {
            message.Format("Setting %u is not a text", unsigned(i));
            return false;
        }
        Entry e;
        if (!SplitSetting(text, e.name, e.value)) {
            message.Format("Setting %u ('%.60s') is not of the form Name=Value", unsigned(i), text);
            return false;
        }
        incoming.push_back(std::move(e));
    }

    // Everything is valid: apply to a copy, so nothing is half stored if memory runs out.
    CConfigData result(*this);
    std::vector<size_t> touched;                         // positions in result, first occurrence order
    std::vector<bool> seen(m_entries.size() + n, false); // by position in result
    for (const Entry& e : incoming) {
        const Entry* stored = result.Put(e.name.c_str(), e.value);
        if (!stored) return false;
        const size_t at = size_t(stored - result.m_entries.data());
        if (!seen[at]) {
            seen[at] = true;
            touched.push_back(at);
        }
    }
    for (size_t at : touched) {
        const Entry& after = result.m_entries[at];
        const Entry* before = Find(after.name.c_str());
        if (!before || before->value != after.value) names.Add(CString(after.name));
    }
    m_entries.swap(result.m_entries);
    m_index.swap(result.m_index);
    return true;
}
