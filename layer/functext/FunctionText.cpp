#include "FunctionText.h"

#include <cstdio>
#include <cstring>

namespace functext {

namespace {

inline bool IsWhite(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Reads white-space separated tokens in place. When the text has ended, a read yields the previous
// token again and marks the text as exhausted: a text that stops right after a keyword still gives
// that keyword a (zero) value, and the caller decides whether the end came at a good place.
class TokenReader {
  public:
    explicit TokenReader(const char* text) : m_p(text ? text : "") {}

    const std::string& Next() {
        while (*m_p && IsWhite(*m_p))
            if (*m_p++ == '\n') ++m_line;
        if (!*m_p) {
            m_exhausted = true;
            return m_token;
        }
        const char* start = m_p;
        while (*m_p && !IsWhite(*m_p))
            ++m_p;
        m_token.assign(start, size_t(m_p - start));
        m_tokenLine = m_line;
        return m_token;
    }
    bool Exhausted() const { return m_exhausted; }
    // Line of the token last read: at the end of the text, the last line with a token on it.
    unsigned Line() const { return m_tokenLine; }

  private:
    const char* m_p;
    std::string m_token;
    bool m_exhausted = false;
    unsigned m_line = 1, m_tokenLine = 1;
};

// The leading decimal number of a token (optional sign, digits; 0 without one). The value is kept
// modulo 2^32, which is all the 8-bit fields need; huge tells when its magnitude does not fit 31
// bits, so that a huge id can never wrap into the valid range.
struct TokenValue {
    uint32_t value = 0;
    bool huge = false;
    int32_t AsInt() const { return int32_t(value); }
};

TokenValue ValueOf(const std::string& token) {
    TokenValue v;
    size_t i = 0;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    uint64_t magnitude = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        v.value = v.value * 10u + uint32_t(token[i] - '0');
        if (magnitude <= 0x7FFFFFFFu) magnitude = magnitude * 10u + uint64_t(token[i] - '0');
    }
    v.huge = magnitude > 0x7FFFFFFFu;
    if (negative) v.value = 0u - v.value;
    return v;
}

// Whether a value lies within lo to hi; why, when not.
bool Within(const TokenValue& v, uint32_t lo, uint32_t hi) {
    return !v.huge && v.AsInt() >= int32_t(lo) && v.value <= hi;
}

// Largest value of the 8-bit fields of a definition.
constexpr uint32_t kByteField = 255;

void AppendLine(std::string& out, const char* keyword, unsigned value) {
    char line[48];
    std::snprintf(line, sizeof line, "%s\t%u\r\n", keyword, value);
    out += line;
}

void AppendCode(std::string& out, const char* keyword, uint8_t code) {
    if (code >= 61 && code <= 63) {
        char line[48];
        std::snprintf(line, sizeof line, "%s\t65\t%u\r\n", keyword, unsigned(code - 60));
        out += line;
    } else if (code == 65) {
        // The token "65" alone announces a sub-function, so a plain code 65 (which the reader stores
        // for "065", or for "65 5") would come back as a text the reader refuses. "065" reads back
        // as 65.
        out += keyword;
        out += "\t065\r\n";
    } else {
        AppendLine(out, keyword, code);
    }
}

} // namespace

bool ParseCode(const std::string& text, uint8_t& code, std::string& why) {
    std::vector<std::string> tokens;
    for (size_t i = 0; i < text.size();) {
        while (i < text.size() && IsWhite(text[i]))
            ++i;
        const size_t start = i;
        while (i < text.size() && !IsWhite(text[i]))
            ++i;
        if (i > start) tokens.push_back(text.substr(start, i - start));
    }
    if (tokens.empty()) {
        why = "is empty";
        return false;
    }
    if (tokens[0] == "65") {
        const TokenValue sub = tokens.size() == 2 ? ValueOf(tokens[1]) : TokenValue{};
        if (tokens.size() != 2 || !Within(sub, 1, 3)) {
            why = text.substr(0, 32) + " names no sub-function of 65 (1 to 3)";
            return false;
        }
        code = uint8_t(60 + sub.value);
        return true;
    }
    const TokenValue v = ValueOf(tokens[0]);
    if (tokens.size() != 1 || !Within(v, 0, kByteField)) {
        why = text.substr(0, 32) + " does not fit (0 to 255)";
        return false;
    }
    code = uint8_t(v.value);
    return true;
}

std::string ParseResult::DriverReason() const {
    if (ok || !expected) return std::string();
    switch (failure) {
    case Failure::Value:
        return "function " + id.substr(0, 32) + ": " + expected + " " + value;
    case Failure::CutOff:
        return (id.empty() ? std::string() : "function " + id.substr(0, 32) + ": ") +
               "the text ends after '" + expected + "', without its value";
    default:
        break;
    }
    if (std::strcmp(expected, "[Functions]") == 0) return "[Functions] not found!";
    return std::string("'") + expected + "' expected!";
}

std::string ParseResult::Describe() const {
    if (ok || !expected) return std::string();
    if (failure == Failure::Value || failure == Failure::CutOff)
        return "line " + std::to_string(line) + ": " + DriverReason();
    std::string s = "line " + std::to_string(line) + ": '" + expected + "' expected";
    if (!headerFound && found.empty()) return s + " as the first word, but the text is empty";
    s += found.empty() ? ", but the text ends" : ", found '" + found.substr(0, 40) + "'";
    if (found.empty() && std::strcmp(expected, "Function:") == 0) s += " (a table ends with [End])";
    return s;
}

ParseResult Parse(const char* text) {
    ParseResult r;
    TokenReader tokens(text);
    auto fail = [&](const char* keyword, const std::string& token) -> const ParseResult& {
        r.expected = keyword;
        r.found = tokens.Exhausted() ? std::string() : token;
        r.line = tokens.Line();
        r.failure = ParseResult::Failure::Keyword;
        return r;
    };
    {
        const std::string& head = tokens.Next();
        if (head != "[Functions]") return fail("[Functions]", head);
    }
    r.headerFound = true;

    // Each keyword must come next, in this order; the value tokens follow them.
    auto expect = [&](const char* keyword) {
        const std::string& token = tokens.Next();
        if (token == keyword) return true;
        fail(keyword, token);
        return false;
    };
    std::string idToken;
    // The value token after keyword; false (the text refused) when the text ends before it.
    auto valueToken = [&](const char* keyword, std::string& token) {
        token = tokens.Next();
        if (!tokens.Exhausted()) return true;
        r.expected = keyword;
        r.found.clear();
        r.line = tokens.Line();
        r.failure = ParseResult::Failure::CutOff;
        if (&token != &idToken) r.id = idToken; // else the id itself is what is missing
        return false;
    };
    // A value that does not fit its field refuses the text: keeping its low bits would make it
    // another code, type or size than the one written.
    auto refuse = [&](const char* keyword, const std::string& written, const std::string& why) {
        r.expected = keyword;
        r.found = written;
        r.line = tokens.Line();
        r.failure = ParseResult::Failure::Value;
        r.id = idToken;
        r.value = why;
        return false;
    };
    // A field of 0 to 255.
    auto byteValue = [&](const char* keyword, uint32_t& out) {
        std::string token;
        if (!valueToken(keyword, token)) return false;
        const TokenValue v = ValueOf(token);
        if (!Within(v, 0, kByteField))
            return refuse(keyword, token, token.substr(0, 32) + " does not fit (0 to 255)");
        out = v.value;
        return true;
    };
    // A read or write code: a plain code, or "65" followed by the sub-function.
    auto codeValue = [&](const char* keyword, uint8_t& out) {
        std::string token;
        if (!valueToken(keyword, token)) return false;
        if (token == "65") {
            std::string sub;
            if (!valueToken(keyword, sub)) return false;
            token += " " + sub;
        }
        std::string why;
        return ParseCode(token, out, why) || refuse(keyword, token, why);
    };
    static const char* const kOrders[] = {"FrameOrder:", "ByteOrder:", "WordOrder:", "DWordOrder:"};
    for (;;) {
        if (tokens.Exhausted()) break;
        const std::string& start = tokens.Next();
        if (start == "[End]") break;
        if (start != "Function:") return fail("Function:", start);

        Definition def;
        def.line = tokens.Line();
        if (!valueToken("Function:", idToken)) return r;
        const TokenValue id = ValueOf(idToken);
        def.id = uint16_t(id.value);

        uint32_t type = 0, size = 0;
        if (!expect("Read:") || !codeValue("Read:", def.readCode)) return r;
        if (!expect("Write:") || !codeValue("Write:", def.writeCode)) return r;
        if (!expect("Type:") || !byteValue("Type:", type)) return r;
        if (!expect("Size:") || !byteValue("Size:", size)) return r;
        def.type = uint8_t(type);
        def.size = uint8_t(size);
        uint32_t* orders[] = {&def.frameOrder, &def.byteOrder, &def.wordOrder, &def.dwordOrder};
        for (size_t k = 0; k < 4; ++k)
            if (!expect(kOrders[k]) || !byteValue(kOrders[k], *orders[k])) return r;

        if (id.huge || id.AsInt() < 1 || id.AsInt() > int(kMaxFunctionId)) {
            r.skipped.push_back({idToken, def.line});
            continue;
        }
        r.definitions.push_back(def);
    }
    r.ok = true;
    return r;
}

std::vector<std::string> Problems(const ParseResult& r) {
    std::vector<std::string> out;
    for (const SkippedId& s : r.skipped)
        out.push_back("line " + std::to_string(s.line) + ": function id " + s.token.substr(0, 32) +
                      " is outside 1 to " + std::to_string(kMaxFunctionId) + " (no tag can use it)");
    for (const Definition& d : r.definitions) {
        const std::string why = fnmodel::EntryProblem(d.readCode, d.writeCode, d.type, d.size);
        if (!why.empty())
            out.push_back("line " + std::to_string(d.line) + ": function " + std::to_string(d.id) + " " +
                          why);
    }
    return out;
}

Writer::Writer() : m_out("[Functions]\r\n") {}

void Writer::Add(const Definition& d) {
    AppendLine(m_out, "Function:", d.id);
    AppendCode(m_out, "Read:", d.readCode);
    AppendCode(m_out, "Write:", d.writeCode);
    AppendLine(m_out, "Type:", d.type);
    AppendLine(m_out, "Size:", d.size);
    AppendLine(m_out, "FrameOrder:", d.frameOrder & 0xFFFFu);
    AppendLine(m_out, "ByteOrder:", d.byteOrder & 0xFFFFu);
    AppendLine(m_out, "WordOrder:", d.wordOrder & 0xFFFFu);
    AppendLine(m_out, "DWordOrder:", d.dwordOrder & 0xFFFFu);
}

const std::string& Writer::Text() {
    if (!m_closed) m_out += "[End]\r\n";
    m_closed = true;
    return m_out;
}

} // namespace functext
