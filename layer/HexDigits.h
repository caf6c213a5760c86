// Hexadecimal digits, the one decoder and encoder of them: ASCII frames and the BCD conversions.
#pragma once

#include <cstdint>

// Value of a hexadecimal digit ('0'-'9', 'A'-'F', 'a'-'f'), or -1 for any other character.
inline int HexDigitValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The upper-case digit of a nibble (0 to 15).
inline char HexDigitUpper(unsigned nibble) {
    return "0123456789ABCDEF"[nibble & 15u];
}
