// The byte-order value classes: floats and doubles as their bit patterns, texts and their group
// exchanges, the BCD conversions and their hex-digit parsers, the check of a received float.
#include "ByteOrderValues.h"

#include "HexDigits.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Leading decimal digits of a text, as the BCD reading wants them.
inline int64_t LeadingDecimal(const char* s) {
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s)
        v = v * 10 + (*s - '0');
    return v;
}

// Digit value for the BCD writing, where a character that is not a digit counts as 0.
inline unsigned HexDigitOrZero(char c) {
    const int d = HexDigitValue(uint8_t(c));
    return d < 0 ? 0u : unsigned(d);
}

} // namespace

// ---------------------------------------------------------------------------------------------

float CDWordValue::GetFloat() const {
    float f;
    std::memcpy(&f, &dwValue, sizeof f);
    return f;
}
void CDWordValue::SetFloat(float f) {
    std::memcpy(&dwValue, &f, sizeof f);
}

double CQWordValue::GetDouble() const {
    double d;
    std::memcpy(&d, &qwValue, sizeof d);
    return d;
}
void CQWordValue::SetDouble(double d) {
    std::memcpy(&qwValue, &d, sizeof d);
}

// ---------------------------------------------------------------------------------------------

CStringValue::CStringValue() {
    std::memset(szText, 0, sizeof szText);
}

void CStringValue::Load(const CBuffer& data, uint32_t offset) {
    std::memset(szText, 0, sizeof szText);
    ByteReader r = ByteReader(data).From(offset);
    const uint32_t n = r.Remaining() < uint32_t(BUFFER_SIZE) ? r.Remaining() : uint32_t(BUFFER_SIZE);
    if (n) std::memcpy(szText, r.Bytes(n), n);
    Exchange(n);
}

void CStringValue::SetText(const char* text, uint32_t maxChars) {
    std::memset(szText, 0, sizeof szText);
    if (maxChars > BUFFER_SIZE - 1) maxChars = BUFFER_SIZE - 1;
    size_t n = 0;
    if (text) {
        // The work buffer holds 255 characters and the terminator; a text longer than its field
        // keeps its beginning, cut before the exchanges so that no cut-off character is moved in.
        n = strnlen(text, maxChars);
        std::memcpy(szText, text, n);
    }
    Exchange(uint32_t(n));
}

// The groups cover the span fixed before the first level: the characters written, or every byte
// read. Measuring the text anew at each level (up to its first zero) would drop the characters a
// byte exchange moves behind a zero: "ABC" with swapped bytes is B A 0 C on the wire, and must
// read back as "ABC", not "AB".
void CStringValue::Exchange(uint32_t span) {
    const BOOL levels[3] = {bExchangeBytes, bExchangeWords, bExchangeDWords};
    for (unsigned level = 0; level < 3; ++level) {
        if (!levels[level]) continue;
        const uint32_t g = 2u << level; // group size 2, 4, 8
        const uint32_t half = g / 2;
        // BUFFER_SIZE is a multiple of every g, so a group that starts below the span ends inside
        // the buffer.
        for (uint32_t start = 0; start < span; start += g) {
            char tmp[4];
            std::memcpy(tmp, szText + start, half);
            std::memmove(szText + start, szText + start + half, half);
            std::memcpy(szText + start + half, tmp, half);
        }
    }
    szText[BUFFER_SIZE] = 0;
}

// ---------------------------------------------------------------------------------------------

uint32_t CBcdText::Read16(uint16_t raw) {
    std::snprintf(szText, sizeof szText, "%02X", unsigned(raw));
    return uint32_t(int32_t(LeadingDecimal(szText)));
}

uint32_t CBcdText::Read32(uint32_t raw) {
    std::snprintf(szText, sizeof szText, "%04X", unsigned(raw));
    return uint32_t(int32_t(LeadingDecimal(szText)));
}

int64_t CBcdText::Read64(uint64_t raw) {
    std::snprintf(szText, sizeof szText, "%" PRIX64, raw);
    return LeadingDecimal(szText);
}

uint16_t CBcdText::Write16(uint16_t value) {
    std::snprintf(szText, sizeof szText, "%04d", int(value));
    return HexWord(szText);
}

uint32_t CBcdText::Write32(int32_t value) {
    std::snprintf(szText, sizeof szText, "%08d", int(value));
    return HexDWord(szText);
}

uint16_t HexWord(const char* text) {
    const size_t n = text ? std::strlen(text) : 0;
    if (n > 4) {
        Log(logDriver, "HexWord error: invalid size(%d)!", int(n));
        return 0;
    }
    uint16_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = uint16_t((unsigned(v) << 4) + HexDigitOrZero(text[i]));
    return v;
}

uint32_t HexDWord(const char* text) {
    const size_t n = text ? std::strlen(text) : 0;
    if (n > 8) {
        Log(logDriver, "HexDWord error: invalid size(%d)!", int(n));
        return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 4) + HexDigitOrZero(text[i]);
    return v;
}

bool CheckReceivedFloat(uint32_t bits) {
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    if (exponent == 0xFFu) {
        Log(logDriver, "Error: received invalid FLOAT (overflow)\n");
        return false;
    }
    if (exponent == 0) {
        Log(logDriver, "Error: received invalid FLOAT (underflow)\n");
        return false;
    }
    return true;
}
