// CRC-16/MODBUS and LRC, and the CModbusLayer members that append and verify them.
#include "ModbusFramings.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define MODBUS_CRC_FOLDS 1
#include <cpuid.h>
#include <immintrin.h>
#endif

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

// Inlined into each of its callers: the CRC of a short frame costs no second call.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline uint16_t
Crc16Tables(const uint8_t* p, uint32_t n) {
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

#if MODBUS_CRC_FOLDS
// CRC-16 by folds of 16 bytes with carry-less multiplication (PCLMULQDQ), chosen at run time.
//
// The CRC is M(x) * x^16 mod P(x) for the message M, its first 16 bits inverted (the register's
// initial 0xFFFF). A reflected CRC keeps its polynomials bit-reversed: in a 128-bit lane, bit i
// is the coefficient of x^(127 - i), so 16 bytes loaded as they are form one such polynomial with
// the first bit of the message on top, and x^k mod P for k < 64 sits in the lane's top bits. The
// carry-less product of two such 64-bit halves is the product times x, which the constants
// below make up for by one power less.
//
// - Fold: a remainder R = H * x^64 + L followed by 16 more bytes B is R * x^128 + B, and
//   R * x^128 = H * x^192 + L * x^128 is congruent to H * (x^191 mod P) * x + L * (x^127 mod P) * x:
//   two multiplications of 64 bits by 16, whose sum fits the lane again.
// - A last block of t < 16 bytes: R * x^(8t) is R shifted by t bytes, its t top bytes folded once
//   more from x^128 on; the message's last 16 bytes (loaded whole, inside the buffer) bring the t.
// - The end: R * x^16 reduced to 64 bits in two folds (x^79 and x^63), then Barrett's reduction
//   with the quotient mu = floor(x^64 / P), exact for a dividend below x^64: q = floor(floor(T / x^16) *
//   mu / x^48), and the CRC is the low 16 coefficients of T + q * P (those of q * x^16 are zero,
//   so q times P without its x^16 term gives them).
// The constants are worked out here from the polynomial, at compile time.
namespace fold {

constexpr uint32_t kPoly = 0x18005; // x^16 + x^15 + x^2 + 1 (0xA001 reflected)

constexpr uint32_t XPowModPoly(unsigned k) {
    uint32_t r = 1;
    for (unsigned i = 0; i < k; ++i) {
        r <<= 1;
        if (r & 0x10000u) r ^= kPoly;
    }
    return r;
}

// floor(x^64 / P) by long division, one dividend bit at a time from x^64 down.
constexpr uint64_t QuotientOfX64() {
    uint64_t q = 0;
    uint32_t r = 0;
    for (int i = 64; i >= 0; --i) {
        r = r << 1 | (i == 64 ? 1u : 0u);
        if (r & 0x10000u) {
            r ^= kPoly;
            q |= uint64_t(1) << i;
        }
    }
    return q;
}

constexpr uint64_t Reflect64(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 64; ++i)
        if (v >> i & 1) r |= uint64_t(1) << (63 - i);
    return r;
}

constexpr uint64_t kX191 = Reflect64(XPowModPoly(191));
constexpr uint64_t kX127 = Reflect64(XPowModPoly(127));
constexpr uint64_t kX79 = Reflect64(XPowModPoly(79));
constexpr uint64_t kX63 = Reflect64(XPowModPoly(63));
constexpr uint64_t kMu = Reflect64(QuotientOfX64());
constexpr uint64_t kPolyLow = Reflect64(uint64_t(kPoly ^ 0x10000u) << 47);
// The reflected product's degree: the fold constants must stay within the top 16 bits of a half.
static_assert((kX191 | kX127 | kX79 | kX63) << 16 == 0, "x^k mod P has 16 coefficients");

// pshufb controls: from kShift + 16 + t a shift down by t bytes, from kShift + t a shift up by
// 16 - t; from kTail + t the top t bytes of a lane.
alignas(16) constexpr uint8_t kShift[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
alignas(16) constexpr uint8_t kTail[32] = {0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

} // namespace fold

// Windows guarantees a 32-bit caller's stack only 4-byte alignment.
#if defined(__i386__)
#define FOLD_TARGET __attribute__((target("pclmul,ssse3"), force_align_arg_pointer))
#else
#define FOLD_TARGET __attribute__((target("pclmul,ssse3")))
#endif

FOLD_TARGET inline __m128i Load128(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// R * x^128 mod P, within 128 bits (k: x^191 in the low half, x^127 in the high one).
FOLD_TARGET inline __m128i Fold(__m128i r, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(r, k, 0x00), _mm_clmulepi64_si128(r, k, 0x11));
}

inline long long Half(uint64_t v) {
    return static_cast<long long>(v);
}

// n >= 16.
FOLD_TARGET uint16_t Crc16Folded(const uint8_t* p, uint32_t n) {
    const __m128i k128 = _mm_set_epi64x(Half(fold::kX127), Half(fold::kX191));
    __m128i r = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(0xFFFF));
    const uint8_t* q = p + 16;
    const uint8_t* const end = p + n;
    for (const uint8_t* const whole = p + (n & ~15u); q != whole; q += 16)
        r = _mm_xor_si128(Fold(r, k128), Load128(q));
    if (const uint32_t t = n & 15u) {
        const __m128i down = _mm_shuffle_epi8(r, Load128(fold::kShift + 16 + t));
        const __m128i over = _mm_shuffle_epi8(r, Load128(fold::kShift + t));
        const __m128i tail = _mm_and_si128(Load128(end - 16), Load128(fold::kTail + t));
        r = _mm_xor_si128(Fold(over, k128), _mm_or_si128(down, tail));
    }
    // R * x^16: H * x^80 + L * x^16, then its top 16 coefficients folded from x^64 on.
    const __m128i k64 = _mm_set_epi64x(Half(fold::kX63), Half(fold::kX79));
    const __m128i s = _mm_xor_si128(_mm_clmulepi64_si128(r, k64, 0x00),
                                    _mm_srli_si128(_mm_unpackhi_epi64(_mm_setzero_si128(), r), 2));
    const __m128i t64 = _mm_srli_si128(_mm_xor_si128(_mm_clmulepi64_si128(s, k64, 0x10), s), 8);
    // Barrett: the quotient from floor(T / x^16), times x^15 so that it lands in the low half.
    const __m128i kb = _mm_set_epi64x(Half(fold::kPolyLow), Half(fold::kMu));
    const __m128i a = _mm_slli_epi64(_mm_and_si128(t64, _mm_set_epi64x(0, 0x0000FFFFFFFFFFFFLL)), 1);
    const __m128i quotient = _mm_clmulepi64_si128(a, kb, 0x00);
    const __m128i product = _mm_clmulepi64_si128(quotient, kb, 0x10);
    return uint16_t(_mm_extract_epi16(t64, 3) ^ _mm_extract_epi16(product, 4));
}

bool CpuFolds() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & bit_PCLMUL) && (c & bit_SSSE3) && (d & bit_SSE2);
}

// Set while the library loads; a CRC asked for before (another static initialiser) takes the
// tables, which give the same.
const bool g_folds = CpuFolds();
#endif

// Below this the tables are as quick as the fold's fixed cost.
constexpr uint32_t kFoldMin = 16;

} // namespace

uint16_t ModbusCRC16(const uint8_t* p, uint32_t n) {
#if MODBUS_CRC_FOLDS
    if (n >= kFoldMin && g_folds) return Crc16Folded(p, n);
#endif
    return Crc16Tables(p, n);
}

uint16_t ModbusCRC16Tables(const uint8_t* p, uint32_t n) {
    return Crc16Tables(p, n);
}

bool ModbusCRC16CanFold() {
#if MODBUS_CRC_FOLDS
    return CpuFolds();
#else
    return false;
#endif
}

uint16_t ModbusCRC16Folded(const uint8_t* p, uint32_t n) {
#if MODBUS_CRC_FOLDS
    if (n >= kFoldMin && CpuFolds()) return Crc16Folded(p, n);
#endif
    return Crc16Tables(p, n);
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
