// Small value classes that convert between a device's register layout and values: 16-, 32- and
// 64-bit numbers, texts packed into registers, and the text buffer of the BCD conversions.
// GetValue and SetData make one of each they need on the stack per call; nothing here allocates.
#pragma once

#include <cstdint>
#include <cstring>

#include "../driverkit/halvex.h"
#include "ByteReader.h"
#include "ModbusFunction.h"

// Numbers. Each class keeps its value in host memory terms (least significant byte first when
// seen through the shifts below) and one flag per exchange level. A flag is TRUE when the
// request's matching order is 0: with every order 0 every level is exchanged, which turns the
// little-endian memory view into the most-significant-first wire layout. So wire byte p is memory
// byte p XOR x, where x has one bit per flag that is TRUE (bit 0 bytes, bit 1 words, bit 2 dwords).
//
// The numbers load from and produce the wire bytes of one value; GetValue reads those bytes from
// the answer through its bounded reader, SetData writes them into the frame.

namespace byteorder {
template <typename U> inline U FromWire(const uint8_t* wire, unsigned x) {
    U v = 0;
    for (unsigned q = 0; q < sizeof(U); ++q)
        v = U(v | U(U(wire[q ^ x]) << (8 * q)));
    return v;
}
template <typename U> inline void ToWire(U v, uint8_t* wire, unsigned x) {
    for (unsigned p = 0; p < sizeof(U); ++p)
        wire[p] = uint8_t(v >> (8 * (p ^ x)));
}
inline unsigned Mask(BOOL bBytes, BOOL bWords = FALSE, BOOL bDWords = FALSE) {
    return (bBytes ? 1u : 0u) | (bWords ? 2u : 0u) | (bDWords ? 4u : 0u);
}
} // namespace byteorder

class CWordValue {
  public:
    CWordValue() = default;
    virtual ~CWordValue() = default;

    void SetOrder(uint32_t byteOrder) { bExchangeBytes = byteOrder == 0; }
    void SetOrder(const CModbusFunction& req) { SetOrder(req.ByteOrder); }

    void LoadWire(const uint8_t* wire) {
        wValue = bExchangeBytes ? FromWire<true>(wire) : FromWire<false>(wire);
    }
    void ToWire(uint8_t* wire) const {
        if (bExchangeBytes)
            ToWire<true>(wValue, wire);
        else
            ToWire<false>(wValue, wire);
    }
    // The same with the exchange fixed at compile time, for the loops over many registers.
    template <bool bExchange> static uint16_t FromWire(const uint8_t* wire) {
        return bExchange ? uint16_t(wire[0] << 8 | wire[1]) : uint16_t(wire[1] << 8 | wire[0]);
    }
    template <bool bExchange> static void ToWire(uint16_t v, uint8_t* wire) {
        wire[0] = uint8_t(bExchange ? v >> 8 : v);
        wire[1] = uint8_t(bExchange ? v : v >> 8);
    }

    uint16_t wValue = 0;
    BOOL bExchangeBytes = FALSE;
};

class CDWordValue {
  public:
    CDWordValue() = default;
    virtual ~CDWordValue() = default;

    void SetOrder(uint32_t byteOrder, uint32_t wordOrder) {
        bExchangeBytes = byteOrder == 0;
        bExchangeWords = wordOrder == 0;
    }
    void SetOrder(const CModbusFunction& req) { SetOrder(req.ByteOrder, req.WordOrder); }

    void LoadWire(const uint8_t* wire) {
        dwValue = byteorder::FromWire<uint32_t>(wire, byteorder::Mask(bExchangeBytes, bExchangeWords));
    }
    void ToWire(uint8_t* wire) const {
        byteorder::ToWire<uint32_t>(dwValue, wire, byteorder::Mask(bExchangeBytes, bExchangeWords));
    }

    // A float travels as its 32-bit pattern.
    float GetFloat() const;
    void SetFloat(float f);

    uint32_t dwValue = 0;
    BOOL bExchangeBytes = FALSE;
    BOOL bExchangeWords = FALSE;
};

class CQWordValue {
  public:
    CQWordValue() = default;
    virtual ~CQWordValue() = default;

    void SetOrder(uint32_t byteOrder, uint32_t wordOrder, uint32_t dwordOrder) {
        bExchangeBytes = byteOrder == 0;
        bExchangeWords = wordOrder == 0;
        bExchangeDWords = dwordOrder == 0;
    }
    void SetOrder(const CModbusFunction& req) { SetOrder(req.ByteOrder, req.WordOrder, req.DWordOrder); }

    void LoadWire(const uint8_t* wire) { qwValue = byteorder::FromWire<uint64_t>(wire, Mask()); }
    void ToWire(uint8_t* wire) const { byteorder::ToWire<uint64_t>(qwValue, wire, Mask()); }

    // A double travels as its 64-bit pattern.
    double GetDouble() const;
    void SetDouble(double d);

    uint64_t qwValue = 0;
    BOOL bExchangeBytes = FALSE;
    BOOL bExchangeWords = FALSE;
    BOOL bExchangeDWords = FALSE;

  private:
    unsigned Mask() const { return byteorder::Mask(bExchangeBytes, bExchangeWords, bExchangeDWords); }
};

// Texts. Unlike the numbers, a flag is TRUE when its order is nonzero: a text is in text order on
// the wire unless a device swaps characters. The exchanges run level by level (bytes, words,
// dwords) and swap the halves of every group that starts inside a span fixed before the first
// level: the characters written, or every byte read. So the exchanges of a text round-trip
// exactly, even where a group pulls characters from behind a terminating zero.
class CStringValue {
  public:
    enum { BUFFER_SIZE = 256 };

    CStringValue();
    virtual ~CStringValue() = default;

    void SetOrder(uint32_t byteOrder, uint32_t wordOrder, uint32_t dwordOrder) {
        bExchangeBytes = byteOrder != 0;
        bExchangeWords = wordOrder != 0;
        bExchangeDWords = dwordOrder != 0;
    }
    void SetOrder(const CModbusFunction& req) { SetOrder(req.ByteOrder, req.WordOrder, req.DWordOrder); }

    // Read: the bytes from offset to the end of the data, at most BUFFER_SIZE, then the exchanges
    // over all of them.
    void Load(const CBuffer& data, uint32_t offset);
    // Write: the text cut to maxChars (at most BUFFER_SIZE - 1) characters, then the exchanges over
    // those characters.
    void SetText(const char* text, uint32_t maxChars = BUFFER_SIZE - 1);

    const char* Text() const { return szText; }

    // One byte beyond the 256 stays zero, so a buffer filled with 256 characters still ends in
    // a terminator when it is handed on as a C text.
    char szText[BUFFER_SIZE + 1];
    BOOL bExchangeBytes = FALSE;
    BOOL bExchangeWords = FALSE;
    BOOL bExchangeDWords = FALSE;

  private:
    void Exchange(uint32_t span);
};

// BCD: one decimal digit per nibble. Reading prints the raw value in hex capitals and reads the
// text back as a decimal number (the first nibble above 9 ends it); writing prints the number in
// decimal and parses the text as hex digits.
class CBcdText {
  public:
    enum { BUFFER_SIZE = 256 };

    CBcdText() { szText[0] = 0; }
    virtual ~CBcdText() = default;

    uint32_t Read16(uint16_t raw);
    uint32_t Read32(uint32_t raw);
    int64_t Read64(uint64_t raw);

    // 0 to 9999 give their BCD form; larger values give 0 and the HexWord line.
    uint16_t Write16(uint16_t value);
    // Taken as signed: 0 to 99999999 give their BCD form, larger values 0 and the HexDWord line;
    // a minus sign counts as a zero digit.
    uint32_t Write32(int32_t value);

    char szText[BUFFER_SIZE];
};

// Holds one reference on a value handle for the length of a call, released on every exit.
class CHeldValue {
  public:
    explicit CHeldValue(HVALUE h) : m_h(h) { hvAddRef(m_h); }
    ~CHeldValue() { hvRelease(m_h); }
    CHeldValue(const CHeldValue&) = delete;
    CHeldValue& operator=(const CHeldValue&) = delete;

  private:
    HVALUE m_h;
};

// Hex-digit parsers of the BCD writing: more than 4 (8) characters log a line and give 0; any
// character other than 0-9, A-F, a-f counts as the digit 0 (a minus sign among them).
uint16_t HexWord(const char* text);
uint32_t HexDWord(const char* text);

// Float check of a received 32-bit pattern: an exponent field of all ones (infinities, NaNs) or
// all zeros (zero, denormals) logs a line and gives false; the caller then delivers 0.
bool CheckReceivedFloat(uint32_t bits);
