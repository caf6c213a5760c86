// CRC-16/MODBUS and LRC, and the CModbusLayer members that append and verify them.
#include "ModbusFramings.h"

namespace {

// CRC-16/MODBUS by slices of eight bytes: kCrc[0] is the usual table of the reflected polynomial
// 0xA001 (one byte: register = register >> 8 ^ kCrc[0][low byte ^ data]); kCrc[k] advances a byte
// that is followed by k more, so eight bytes cost eight independent lookups instead of a chain of
// eight. Built at compile time from the polynomial.
struct CrcTables {
    uint16_t t[8][256];
};

constexpr CrcTables MakeCrcTables() {
    CrcTables c{};
    for (unsigned n = 0; n < 256; ++n) {
        unsigned r = n;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 1) ? (r >> 1) ^ 0xA001u : r >> 1;
        c.t[0][n] = uint16_t(r);
    }
    for (unsigned k = 1; k < 8; ++k)
        for (unsigned n = 0; n < 256; ++n)
            c.t[k][n] = uint16_t(c.t[k - 1][n] >> 8 ^ c.t[0][c.t[k - 1][n] & 0xFF]);
    return c;
}

constexpr CrcTables kCrc = MakeCrcTables();

// Eight bytes as one little-endian number, whatever the host's byte order (one load on x86).
inline uint64_t Load64LE(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

} // namespace

uint16_t ModbusCRC16(const uint8_t* p, uint32_t n) {
    uint32_t crc = 0xFFFF;
    for (; n >= 8; n -= 8, p += 8) {
        const uint64_t w = Load64LE(p) ^ crc;
        crc = kCrc.t[7][w & 0xFF] ^ kCrc.t[6][(w >> 8) & 0xFF] ^ kCrc.t[5][(w >> 16) & 0xFF] ^
              kCrc.t[4][(w >> 24) & 0xFF] ^ kCrc.t[3][(w >> 32) & 0xFF] ^ kCrc.t[2][(w >> 40) & 0xFF] ^
              kCrc.t[1][(w >> 48) & 0xFF] ^ kCrc.t[0][w >> 56];
    }
    for (; n > 0; --n, ++p)
        crc = crc >> 8 ^ kCrc.t[0][(crc ^ *p) & 0xFF];
    return uint16_t(crc);
}

uint8_t ModbusLRC(const uint8_t* p, uint32_t n) {
    uint8_t sum = 0;
    for (uint32_t k = 0; k < n; ++k)
        sum = uint8_t(sum + p[k]);
    return uint8_t(-sum);
}

void CModbusLayer::AppendCRC(CBuffer& buffer, uint16_t wStart) {
    const uint32_t n = buffer.m_dwCount > wStart ? buffer.m_dwCount - wStart : 0;
    const uint16_t crc = ModbusCRC16(buffer.Data() + (n ? wStart : 0), n);
    buffer.Append(uint8_t(crc & 0xFF));
    buffer.Append(uint8_t(crc >> 8));
}

BOOL CModbusLayer::CheckCRC(const CBuffer& buffer, uint16_t wStart) {
    if (wStart >= buffer.m_dwCount) return FALSE;
    // Running the register over the received CRC as well leaves zero for an intact frame.
    return ModbusCRC16(buffer.Data() + wStart, buffer.m_dwCount - wStart) == 0 ? TRUE : FALSE;
}

BOOL CModbusLayer::CheckLRC(const CBuffer& buffer, uint16_t wStart) {
    // The last byte is the received LRC; without at least that there is nothing to check.
    if (wStart >= buffer.m_dwCount) return FALSE;
    const uint32_t last = buffer.m_dwCount - 1;
    return CheckLRC(buffer.Data() + wStart, last - wStart, buffer.Data()[last]);
}

BOOL CModbusLayer::CheckLRC(const uint8_t* p, uint32_t n, uint8_t received) {
    const uint8_t expected = ModbusLRC(p, n);
    if (expected == received) return TRUE;
    Log(logDriver, "CheckLRC error: %u<>%u!", unsigned(expected), unsigned(received));
    return FALSE;
}
