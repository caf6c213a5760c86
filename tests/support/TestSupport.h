// Small helpers shared by the protocol tests: a value handle released at the end of its scope,
// and frames as hex text both ways (readable fixtures and failure messages).
#pragma once

#include <string>

#include "halvex.h"
#include "zelvor.h"

class OwnedValue {
  public:
    OwnedValue() : h(hvCreate()) {}
    ~OwnedValue() {
        if (h) hvRelease(h);
    }
    OwnedValue(const OwnedValue&) = delete;
    OwnedValue& operator=(const OwnedValue&) = delete;
    HVALUE h;
};

// "01 0A ff" -> the bytes 01 0A FF; anything but hex digits (spaces, ':') is skipped.
inline std::string Hex(const std::string& text) {
    std::string out;
    unsigned v = 0;
    int digits = 0;
    for (const char c : text) {
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        if (d < 0) continue;
        v = (v << 4) | unsigned(d);
        if (++digits == 2) {
            out += char(v);
            v = 0;
            digits = 0;
        }
    }
    return out;
}

// "01 03 0A" for the bytes 01 03 0A.
inline std::string ToHex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
inline std::string ToHex(const CBuffer& buffer) {
    return ToHex(std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.m_dwCount));
}
