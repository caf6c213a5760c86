#include "ByteOrderValues.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Bytes of the buffer's content that may be read. The count is a public field; never trust it
// beyond the storage behind it.
inline uint32_t Available(const CBuffer& data) {
    return data.m_dwCount < uint32_t(CBuffer::CAPACITY) ? data.m_dwCount : uint32_t(CBuffer::CAPACITY);
}

// Copies width bytes at offset into out; bytes beyond the content are 0.
inline void CopyPadded(const CBuffer& data, uint32_t offset, uint8_t* out, uint32_t width) {
    const uint32_t avail = Available(data);
    if (offset <= avail && avail - offset >= width) {
        std::memcpy(out, data.Data() + offset, width);
        return;
    }
    for (uint32_t p = 0; p < width; ++p) {
        const uint64_t at = uint64_t(offset) + p;
        out[p] = at < avail ? data.Data()[at] : 0;
    }
}

template <typename U> inline U FromWire(const uint8_t* wire, unsigned x) {
    constexpr unsigned width = sizeof(U);
    U v = 0;
    for (unsigned q = 0; q < width; ++q)
        v = U(v | U(U(wire[q ^ x]) << (8 * q))); // U may be narrower than int
    return v;
}

template <typename U> inline void ToWireBytes(U v, uint8_t* wire, unsigned x) {
    constexpr unsigned width = sizeof(U);
    for (unsigned p = 0; p < width; ++p)
        wire[p] = uint8_t(v >> (8 * (p ^ x)));
}

// Leading decimal digits of a text, as the BCD reading wants them.
inline int64_t LeadingDecimal(const char* s) {
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s)
        v = v * 10 + (*s - '0');
    return v;
}

inline unsigned HexDigit(char c) {
    if (c >= '0' && c <= '9') return unsigned(c - '0');
    if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------

void CWordValue::LoadPadded(const CBuffer& data, uint32_t offset) {
    uint8_t wire[2];
    CopyPadded(data, offset, wire, 2);
    LoadWire(wire);
}
void CWordValue::LoadWire(const uint8_t* wire) {
    wValue = FromWire<uint16_t>(wire, bExchangeBytes ? 1u : 0u);
}

static inline unsigned Mask32(BOOL bBytes, BOOL bWords) {
    return (bBytes ? 1u : 0u) | (bWords ? 2u : 0u);
}

void CDWordValue::Load(const CBuffer& data, uint32_t offset) {
    uint8_t wire[4];
    CopyPadded(data, offset, wire, 4);
    LoadWire(wire);
}
void CDWordValue::LoadWire(const uint8_t* wire) {
    dwValue = FromWire<uint32_t>(wire, Mask32(bExchangeBytes, bExchangeWords));
}
void CDWordValue::ToWire(uint8_t* wire) const {
    ToWireBytes<uint32_t>(dwValue, wire, Mask32(bExchangeBytes, bExchangeWords));
}
float CDWordValue::GetFloat() const {
    float f;
    std::memcpy(&f, &dwValue, sizeof f);
    return f;
}
void CDWordValue::SetFloat(float f) {
    std::memcpy(&dwValue, &f, sizeof f);
}

static inline unsigned Mask64(BOOL bBytes, BOOL bWords, BOOL bDWords) {
    return Mask32(bBytes, bWords) | (bDWords ? 4u : 0u);
}

void CQWordValue::Load(const CBuffer& data, uint32_t offset) {
    uint8_t wire[8];
    CopyPadded(data, offset, wire, 8);
    LoadWire(wire);
}
void CQWordValue::LoadWire(const uint8_t* wire) {
    qwValue = FromWire<uint64_t>(wire, Mask64(bExchangeBytes, bExchangeWords, bExchangeDWords));
}
void CQWordValue::ToWire(uint8_t* wire) const {
    ToWireBytes<uint64_t>(qwValue, wire, Mask64(bExchangeBytes, bExchangeWords, bExchangeDWords));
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

uint32_t CStringValue::Length() const {
    const void* z = std::memchr(szText, 0, BUFFER_SIZE);
    return z ? uint32_t(static_cast<const char*>(z) - szText) : uint32_t(BUFFER_SIZE);
}

void CStringValue::Load(const CBuffer& data, uint32_t offset) {
    std::memset(szText, 0, sizeof szText);
    const uint32_t avail = Available(data);
    uint32_t n = 0;
    if (offset < avail) {
        n = avail - offset;
        if (n > BUFFER_SIZE) n = BUFFER_SIZE;
        std::memcpy(szText, data.Data() + offset, n);
    }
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
        v = uint16_t((unsigned(v) << 4) + HexDigit(text[i]));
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
        v = (v << 4) + HexDigit(text[i]);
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
