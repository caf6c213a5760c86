// Small helpers shared by the protocol tests: a value handle released at the end of its scope,
// and frames as hex text for readable failure messages.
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
