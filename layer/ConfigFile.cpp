// The "[Functions]" text: reading it into a function table and writing the table back.
#include <cstdio>
#include <cstring>
#include <string>

#include "ModbusFunction.h"
#include "halvex.h"

namespace {

inline bool IsWhite(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Reads white-space separated tokens in place. When the text has ended, a read yields the previous
// token again and marks the text as exhausted: a text that stops right after a keyword still gives
// that keyword a (zero) value, and the caller decides whether the end came at a good place.
class CTokenReader {
  public:
    explicit CTokenReader(const char* text) : m_p(text ? text : "") {}

    const std::string& Next() {
        while (*m_p && IsWhite(*m_p))
            ++m_p;
        if (!*m_p) {
            m_bExhausted = true;
            return m_token;
        }
        const char* start = m_p;
        while (*m_p && !IsWhite(*m_p))
            ++m_p;
        m_token.assign(start, size_t(m_p - start));
        return m_token;
    }
    bool Exhausted() const { return m_bExhausted; }

  private:
    const char* m_p;
    std::string m_token;
    bool m_bExhausted = false;
};

// The leading decimal number of a token (optional sign, digits; 0 without one). The value is kept
// modulo 2^32, which is all the 8-bit fields need; bHuge tells when its magnitude does not fit 31
// bits, so that a huge id can never wrap into the valid range.
struct TokenValue {
    uint32_t dwValue = 0;
    bool bHuge = false;
    int32_t AsInt() const { return int32_t(dwValue); }
};

TokenValue ValueOf(const std::string& token) {
    TokenValue v;
    size_t i = 0;
    bool bNegative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) bNegative = token[i++] == '-';
    uint64_t magnitude = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        v.dwValue = v.dwValue * 10u + uint32_t(token[i] - '0');
        if (magnitude <= 0x7FFFFFFFu) magnitude = magnitude * 10u + uint64_t(token[i] - '0');
    }
    v.bHuge = magnitude > 0x7FFFFFFFu;
    if (bNegative) v.dwValue = 0u - v.dwValue;
    return v;
}

// A read or write code: a plain code, or "65" followed by the sub-function, stored as 60 + sub.
uint8_t ReadCode(CTokenReader& tokens) {
    const std::string& token = tokens.Next();
    if (token == "65") return uint8_t(ValueOf(tokens.Next()).dwValue + 60u);
    return uint8_t(ValueOf(token).dwValue);
}

bool Expect(CTokenReader& tokens, const char* keyword) {
    return tokens.Next() == keyword;
}

void ClearTable(CModbusFunction* table) {
    std::memset(table, 0, sizeof(CModbusFunction) * FUNCTION_TABLE_SIZE);
}

// Parses into dest; returns the error message, or nullptr on success.
const char* ParseFunctions(const char* text, CModbusFunction* dest) {
    CTokenReader tokens(text);
    if (tokens.Next() != "[Functions]") return "[Functions] not found!";
    ClearTable(dest);

    for (;;) {
        if (tokens.Exhausted()) return nullptr;
        const std::string& start = tokens.Next();
        if (start == "[End]") return nullptr;
        if (start != "Function:") return "'Function:' expected!";

        const std::string idToken = tokens.Next();
        const TokenValue id = ValueOf(idToken);
        CModbusFunction def = {};
        def.wFunction = uint16_t(id.dwValue);

        if (!Expect(tokens, "Read:")) return "'Read:' expected!";
        def.byReadCode = ReadCode(tokens);
        if (!Expect(tokens, "Write:")) return "'Write:' expected!";
        def.byWriteCode = ReadCode(tokens);
        if (!Expect(tokens, "Type:")) return "'Type:' expected!";
        def.byDataType = uint8_t(ValueOf(tokens.Next()).dwValue);
        if (!Expect(tokens, "Size:")) return "'Size:' expected!";
        def.byDataTypeSize = uint8_t(ValueOf(tokens.Next()).dwValue);
        if (!Expect(tokens, "FrameOrder:")) return "'FrameOrder:' expected!";
        def.FrameOrder = ValueOf(tokens.Next()).dwValue & 255u;
        if (!Expect(tokens, "ByteOrder:")) return "'ByteOrder:' expected!";
        def.ByteOrder = ValueOf(tokens.Next()).dwValue & 255u;
        if (!Expect(tokens, "WordOrder:")) return "'WordOrder:' expected!";
        def.WordOrder = ValueOf(tokens.Next()).dwValue & 255u;
        if (!Expect(tokens, "DWordOrder:")) return "'DWordOrder:' expected!";
        def.DWordOrder = ValueOf(tokens.Next()).dwValue & 255u;

        // An id outside 1 to 500 names no entry. Its definition is read to its end, so that the
        // rest of the text stays in step, and then dropped: one bad id should not cost the user
        // every other function of the table.
        if (id.bHuge || id.AsInt() < 1 || id.AsInt() > FUNCTION_TABLE_SIZE) {
            T("ReadConfigFile warning: function id %.32s outside 1 to %d, definition skipped!\n",
              idToken.c_str(), int(FUNCTION_TABLE_SIZE));
            continue;
        }
        dest[id.AsInt() - 1] = def;
    }
}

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

int ReadConfigText(const char* text, CModbusFunction* dest) {
    const char* error = ParseFunctions(text, dest);
    if (error) {
        T("ReadConfigFile error: %s!\n", error);
        return FALSE;
    }
    return TRUE;
}

int ReadConfigFile(const char* text, CModbusFunction* dest) {
    // No destination of its own: the process table is both.
    if (!dest) dest = FunctionTable;
    if (!ReadConfigText(text, dest)) {
        ClearTable(FunctionTable);
        return FALSE;
    }
    if (dest != FunctionTable)
        std::memcpy(FunctionTable, dest, sizeof(CModbusFunction) * FUNCTION_TABLE_SIZE);
    return TRUE;
}

CString WriteConfigFile() {
    return WriteConfigText(FunctionTable);
}

CString WriteConfigText(const CModbusFunction* table) {
    std::string out = "[Functions]\r\n";
    for (int i = 0; i < FUNCTION_TABLE_SIZE; ++i) {
        const CModbusFunction& f = table[i];
        if (f.wFunction == 0) continue;
        AppendLine(out, "Function:", f.wFunction);
        AppendCode(out, "Read:", f.byReadCode);
        AppendCode(out, "Write:", f.byWriteCode);
        AppendLine(out, "Type:", f.byDataType);
        AppendLine(out, "Size:", f.byDataTypeSize);
        AppendLine(out, "FrameOrder:", f.FrameOrder & 0xFFFFu);
        AppendLine(out, "ByteOrder:", f.ByteOrder & 0xFFFFu);
        AppendLine(out, "WordOrder:", f.WordOrder & 0xFFFFu);
        AppendLine(out, "DWordOrder:", f.DWordOrder & 0xFFFFu);
    }
    out += "[End]\r\n";
    return CString(out);
}
