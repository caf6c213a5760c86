// The order converters, the text exchanges, the BCD conversions, the hex parsers and the float
// check, on their own.
#include <climits>

#include "ValuesSupport.h"

namespace {

using Bytes8 = std::vector<uint8_t>;

// One value layout: the orders to set and the bytes expected on the wire, the first byte sent at
// index 0. The number tests share it, so wire holds 8, 4 or 2 bytes depending on the width under
// test.
struct NumberCase {
    // Byte, word and dword order, in that sequence. A nonzero byte order swaps the bytes of each
    // pair, a word order the pairs within four bytes, a dword order the two halves. With {1, 0, 1}
    // the bytes 1 to 8 become 2 1 4 3 6 5 8 7 and then 6 5 8 7 2 1 4 3.
    Orders orders;
    Bytes8 wire;
};

// The 64-bit value 01 02 ... 08 (most significant first) under every order combination; the
// 32-bit and 16-bit cases below use leading parts of the same pattern.
const std::vector<NumberCase> kQWordCases = {
    {{0, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8}}, {{1, 0, 0}, {2, 1, 4, 3, 6, 5, 8, 7}},
    {{0, 1, 0}, {3, 4, 1, 2, 7, 8, 5, 6}}, {{1, 1, 0}, {4, 3, 2, 1, 8, 7, 6, 5}},
    {{0, 0, 1}, {5, 6, 7, 8, 1, 2, 3, 4}}, {{1, 0, 1}, {6, 5, 8, 7, 2, 1, 4, 3}},
    {{0, 1, 1}, {7, 8, 5, 6, 3, 4, 1, 2}}, {{1, 1, 1}, {8, 7, 6, 5, 4, 3, 2, 1}},
};

// Each layout is checked when writing and when reading, since a mistake made alike in both
// directions would cancel out in a plain round trip.
TEST(NumberOrder, QWordBothDirections) {
    for (const NumberCase& c : kQWordCases) {
        SCOPED_TRACE(::testing::Message() << c.orders);
        CQWordValue v;
        v.SetOrder(c.orders.byteOrder, c.orders.wordOrder, c.orders.dwordOrder);
        v.qwValue = 0x0102030405060708ull;
        uint8_t wire[8];
        v.ToWire(wire);
        EXPECT_EQ(Bytes8(wire, wire + 8), c.wire);

        // A fresh object, so that the value still held by v cannot make the reading half pass.
        CQWordValue back;
        back.SetOrder(c.orders.byteOrder, c.orders.wordOrder, c.orders.dwordOrder);
        back.LoadWire(c.wire.data());
        EXPECT_EQ(back.qwValue, 0x0102030405060708ull);
    }
}

// Four bytes have no dword halves to swap, so {0, 0, 1} must give the same wire as {0, 0, 0}. Byte
// and word order together reverse the value: 11 22 33 44 becomes 22 11 44 33, then 44 33 22 11.
TEST(NumberOrder, DWordBothDirectionsIgnoresDWordOrder) {
    const std::vector<NumberCase> cases = {
        {{0, 0, 0}, {0x11, 0x22, 0x33, 0x44}},
        {{1, 0, 0}, {0x22, 0x11, 0x44, 0x33}},
        {{0, 1, 0}, {0x33, 0x44, 0x11, 0x22}},
        {{1, 1, 0}, {0x44, 0x33, 0x22, 0x11}},
        {{0, 0, 1}, {0x11, 0x22, 0x33, 0x44}},
        {{1, 1, 1}, {0x44, 0x33, 0x22, 0x11}},
        // Any nonzero order counts, not only 1.
        {{7, 255, 0}, {0x44, 0x33, 0x22, 0x11}},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.orders);
        // The orders travel inside a request here, which covers the SetOrder overload that picks
        // them out of a CModbusFunction.
        CModbusFunction req = Request(DT_DWORD, 4, 1, c.orders);
        CDWordValue v;
        v.SetOrder(req);
        v.dwValue = 0x11223344u;
        uint8_t wire[4];
        v.ToWire(wire);
        EXPECT_EQ(Bytes8(wire, wire + 4), c.wire);

        CDWordValue back;
        back.SetOrder(req);
        back.LoadWire(c.wire.data());
        EXPECT_EQ(back.dwValue, 0x11223344u);
    }
}

TEST(NumberOrder, WordBothDirectionsIgnoresWiderOrders) {
    const std::vector<NumberCase> cases = {{{0, 0, 0}, {0x12, 0x34}},
                                           {{1, 0, 0}, {0x34, 0x12}},
                                           {{0, 1, 1}, {0x12, 0x34}},
                                           {{1, 1, 1}, {0x34, 0x12}}};
    // With two bytes the byte order alone decides: {0, 1, 1} still gives 12 34, and {1, 1, 1}
    // gives the same 34 12 as {1, 0, 0}.
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.orders);
        CWordValue v;
        // Writing takes its order from a request and reading takes it as a plain number, so the
        // two overloads also have to agree with each other.
        v.SetOrder(Request(DT_WORD, 2, 1, c.orders));
        v.wValue = 0x1234;
        uint8_t wire[2];
        v.ToWire(wire);
        EXPECT_EQ(Bytes8(wire, wire + 2), c.wire);
        CWordValue back;
        back.SetOrder(c.orders.byteOrder);
        back.LoadWire(c.wire.data());
        EXPECT_EQ(back.wValue, 0x1234);
    }
}

// For numbers a flag is the inverse of its order: order 0 means most significant byte first on the
// wire, which a little-endian host reaches by exchanging at every level. CStringValue uses the
// opposite sense.
TEST(NumberOrder, FlagsAreSetWhenTheOrderIsZeroAndStartCleared) {
    CWordValue w;
    CDWordValue d;
    CQWordValue q;
    // A new object has its flags cleared, which is the state that nonzero orders give, not order
    // 0. SetOrder therefore has to come before LoadWire or ToWire even when the orders are all
    // zero.
    EXPECT_FALSE(w.bExchangeBytes);
    EXPECT_FALSE(d.bExchangeBytes || d.bExchangeWords);
    EXPECT_FALSE(q.bExchangeBytes || q.bExchangeWords || q.bExchangeDWords);
    // The 3 stands for any nonzero order: it leaves the word flag false, while the two zeros set
    // their flags.
    q.SetOrder(0, 3, 0);
    EXPECT_TRUE(q.bExchangeBytes);
    EXPECT_FALSE(q.bExchangeWords);
    EXPECT_TRUE(q.bExchangeDWords);
}

// A number's bytes at an offset of a buffer, read through the bounded reader as GetValue reads them.
void LoadAt(CWordValue& v, const CBuffer& data, uint32_t offset) {
    // The scratch bytes must outlive the LoadWire call, because the pointer from BytesPadded may
    // lead into them when the content comes short.
    uint8_t s[2];
    v.LoadWire(ByteReader(data).From(offset).BytesPadded(2, s));
}
void LoadAt(CDWordValue& v, const CBuffer& data, uint32_t offset) {
    uint8_t s[4];
    v.LoadWire(ByteReader(data).From(offset).BytesPadded(4, s));
}
void LoadAt(CQWordValue& v, const CBuffer& data, uint32_t offset) {
    uint8_t s[8];
    v.LoadWire(ByteReader(data).From(offset).BytesPadded(8, s));
}

// The bytes AA BB before the field and CC behind it would show up in the value if the offset or
// the width were off by one.
TEST(NumberOrder, LoadTakesTheBytesAtTheOffset) {
    CBuffer data;
    Fill(data, {0xAA, 0xBB, 0x3F, 0x80, 0x00, 0x00, 0xCC});
    CDWordValue d;
    d.SetOrder(0, 0);
    LoadAt(d, data, 2);
    EXPECT_EQ(d.dwValue, 0x3F800000u);
    // GetFloat reinterprets the bits: 0x3F800000 is the IEEE 754 pattern of 1.0, whereas a numeric
    // conversion would give 1065353216.
    EXPECT_EQ(d.GetFloat(), 1.0f);
}

// A short buffer delivers zeros for the missing bytes; no read goes beyond its content, not even
// at the end of a full buffer.
TEST(NumberOrder, LoadBeyondTheContentGivesZeros) {
    struct Case {
        std::vector<uint8_t> data;
        uint32_t offset;
        // The value as eight bytes, most significant first, with zeros where the content ended.
        // Bytes 01 02 03 read from offset 2 leave just the 03, in the top byte.
        uint64_t expected;
    };
    const std::vector<Case> cases = {
        {{0x01, 0x02, 0x03}, 0, 0x0102030000000000ull},
        {{0x01, 0x02, 0x03}, 2, 0x0300000000000000ull},
        {{0x01, 0x02, 0x03}, 3, 0},
        {{}, 0, 0},
        {{0x01}, 0xFFFFFFFCu, 0}, // offset + width wraps 32 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " of " << c.data.size());
        CBuffer data;
        Fill(data, c.data);
        CQWordValue q;
        q.SetOrder(0, 0, 0);
        LoadAt(q, data, c.offset);
        EXPECT_EQ(q.qwValue, c.expected);
        CWordValue w;
        w.SetOrder(0);
        LoadAt(w, data, c.offset);
        // The same case serves the 16-bit read: with the most significant byte first, the first
        // two bytes are the top 16 bits, so 0x0102030000000000 gives 0x0102.
        EXPECT_EQ(w.wValue, uint16_t(c.expected >> 48));
    }

    CBuffer forged;
    Fill(forged, std::vector<uint8_t>(CBuffer::CAPACITY, 0x12));
    CDWordValue d;
    d.SetOrder(0, 0);
    // Two bytes of content remain at this offset, so the lower half of the value is padding.
    LoadAt(d, forged, uint32_t(CBuffer::CAPACITY) - 2);
    EXPECT_EQ(d.dwValue, 0x12120000u);
    LoadAt(d, forged, 5000);
    EXPECT_EQ(d.dwValue, 0u);
    CStringValue s;
    s.Load(forged, uint32_t(CBuffer::CAPACITY) - 1);
    EXPECT_EQ(std::string(s.Text()), "\x12");
}

// ---------------------------------------------------------------------------------------------

struct TextCase {
    std::string text;
    Orders orders;
    std::string buffer; // the first bytes of the buffer after the exchanges
    // What Text() returns, which ends at the first zero. An exchange can move characters behind
    // it: "ABC" with swapped bytes is stored as B A 0 C and delivered as "BA".
    std::string delivered;
};

const std::vector<TextCase> kTextCases = {
    {"ABCD", {0, 0, 0}, std::string("ABCD\0", 5), "ABCD"},
    {"ABCD", {1, 0, 0}, std::string("BADC\0", 5), "BADC"},
    {"ABCD", {0, 1, 0}, std::string("CDAB\0", 5), "CDAB"},
    {"ABCD", {0, 0, 1}, std::string("\0\0\0\0ABCD", 8), ""},
    {"ABC", {1, 0, 0}, std::string("BA\0C", 4), "BA"},
    {"ABCDEFGH", {1, 1, 0}, "DCBAHGFE", "DCBAHGFE"},
    {"ABCDEFGH", {0, 0, 1}, "EFGHABCD", "EFGHABCD"},
    {"ABCDEFGH", {1, 1, 1}, "HGFEDCBA", "HGFEDCBA"},
    {"ABCDEFGHIJ", {0, 1, 0}, std::string("CDABGHEF\0\0IJ", 12), "CDABGHEF"},
    // The word level works over the three characters written, the C moved behind the zero too.
    {"ABC", {1, 1, 0}, std::string("\0CBA", 4), ""},
    {"", {1, 1, 1}, std::string("\0\0\0\0", 4), ""},
};

TEST(TextOrder, ExchangesLevelByLevel) {
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" " << c.orders);
        CStringValue v;
        v.SetOrder(c.orders.byteOrder, c.orders.wordOrder, c.orders.dwordOrder);
        // SetText carries out the exchanges while storing, so the orders must be set first.
        v.SetText(c.text.c_str());
        // Compared by length and not as a C string, so that the characters behind a zero are
        // checked too.
        EXPECT_EQ(std::string(v.szText, c.buffer.size()), c.buffer);
        EXPECT_EQ(std::string(v.Text()), c.delivered);

        // Loading the same text from a data buffer applies the same exchanges.
        CBuffer data;
        Fill(data, std::vector<uint8_t>(c.text.begin(), c.text.end()));
        CStringValue loaded;
        loaded.SetOrder(Request(DT_STRING, 8, 1, c.orders));
        loaded.Load(data, 0);
        EXPECT_EQ(std::string(loaded.szText, c.buffer.size()), c.buffer);
    }
}

// Text counts as being in wire order already, so order 0 needs no exchange and leaves the flag
// false, unlike the number classes.
TEST(TextOrder, FlagsAreSetWhenTheOrderIsNonzero) {
    CStringValue v;
    EXPECT_FALSE(v.bExchangeBytes || v.bExchangeWords || v.bExchangeDWords);
    v.SetOrder(0, 2, 0);
    EXPECT_FALSE(v.bExchangeBytes);
    EXPECT_TRUE(v.bExchangeWords);
    EXPECT_FALSE(v.bExchangeDWords);
    for (unsigned j = 0; j < CStringValue::BUFFER_SIZE; ++j)
        ASSERT_EQ(v.szText[j], 0) << j;
}

// With 300 bytes of content, offset 10 leaves 290 and the load stops at 256, offset 290 leaves 10,
// and offsets 300 and 5000 leave nothing and give an empty text.
TEST(TextOrder, LoadTakesAtMost256BytesAndStaysTerminated) {
    CBuffer data;
    Fill(data, std::vector<uint8_t>(300, 'x'));
    CStringValue v;
    v.Load(data, 10);
    EXPECT_EQ(std::string(v.Text()), std::string(256, 'x'));
    v.Load(data, 290);
    EXPECT_EQ(std::string(v.Text()), std::string(10, 'x'));
    v.Load(data, 300);
    EXPECT_EQ(std::string(v.Text()), "");
    v.Load(data, 5000);
    EXPECT_EQ(std::string(v.Text()), "");
}

TEST(TextOrder, LoadClearsTheLeftoversOfTheLastText) {
    CBuffer data;
    Fill(data, {'A', 'B', 'C', 'D', 'E', 'F'});
    CStringValue v;
    v.Load(data, 0);
    // The second load brings two characters. Without clearing, the C and D of the first would
    // still follow them.
    v.Load(data, 4);
    EXPECT_EQ(std::string(v.szText, 4), std::string("EF\0\0", 4));
}

TEST(TextOrder, SetTextCutsALongTextTo255Characters) {
    const std::string longText(400, 'q');
    CStringValue v;
    v.SetText(longText.c_str());
    EXPECT_EQ(std::string(v.Text()), std::string(255, 'q'));
    // A null text is accepted and empties the value, including the 255 characters stored just
    // before.
    v.SetText(nullptr);
    EXPECT_EQ(std::string(v.Text()), "");
}

// ---------------------------------------------------------------------------------------------

TEST(Bcd, Reading) {
    // raw holds one decimal digit per four bits. Reading stops at the first group above 9 and
    // returns the digits before it: 0x1A00 gives 1, 0x1234B678 gives 1234, and 0xF123, which
    // starts with such a group, gives 0.
    struct Case {
        int width;
        uint64_t raw;
        int64_t expected;
    };
    const std::vector<Case> cases = {
        {16, 0x1234, 1234},
        {16, 0x0009, 9},
        {16, 0x1A00, 1},
        {16, 0x0000, 0},
        {16, 0xF123, 0},
        {16, 0x9999, 9999},
        {32, 0x12345678, 12345678},
        {32, 0x00000042, 42},
        {32, 0x99999999, 99999999},
        {32, 0x1234B678, 1234},
        {64, 0x1234567890123456ull, 1234567890123456ll},
        {64, 0x9999999999999999ull, 9999999999999999ll},
        {64, 0x12ull, 12},
        {64, 0x00000001A0000000ull, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "-bit 0x" << std::hex << c.raw);
        CBcdText bcd;
        int64_t got = 0;
        if (c.width == 16) got = bcd.Read16(uint16_t(c.raw));
        if (c.width == 32) got = bcd.Read32(uint32_t(c.raw));
        if (c.width == 64) got = bcd.Read64(c.raw);
        EXPECT_EQ(got, c.expected);
    }
}

// Writing takes the decimal text of the value and parses it as hex, so 1234 becomes 0x1234. The
// size limit counts characters, sign included: INT32_MIN has 11 and is refused with 0, while -5
// fits and its sign adds a zero digit.
TEST(Bcd, Writing) {
    struct Case {
        int width;
        int64_t value;
        uint32_t expected;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {16, 1234, 0x1234, {}},
        {16, 0, 0, {}},
        {16, 9999, 0x9999, {}},
        {16, 7, 0x0007, {}},
        {16, 12345, 0, {"HexWord error: invalid size(5)!"}},
        {16, 65535, 0, {"HexWord error: invalid size(5)!"}},
        {32, 12345678, 0x12345678, {}},
        {32, 99999999, 0x99999999, {}},
        {32, 42, 0x42, {}},
        {32, -5, 0x00000005, {}},
        {32, 100000000, 0, {"HexDWord error: invalid size(9)!"}},
        {32, INT32_MIN, 0, {"HexDWord error: invalid size(11)!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "-bit " << c.value);
        LogLines log;
        CBcdText bcd;
        const uint32_t got = c.width == 16 ? bcd.Write16(uint16_t(c.value)) : bcd.Write32(int32_t(c.value));
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(log.Take(), c.log);
    }
}

// A character that is no hex digit still takes up its place as a zero: "12G4" gives 0x1204, not
// 0x124. A text of more than 4 or 8 characters gives 0 and a message, an empty one gives 0
// silently.
TEST(HexParsers, DigitsSizesAndMessages) {
    struct Case {
        bool dword;
        const char* text;
        uint32_t expected;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {false, "12G4", 0x1204, {}}, {false, "12345", 0, {"HexWord error: invalid size(5)!"}},
        {false, "abCD", 0xABCD, {}}, {false, "", 0, {}},
        {false, "-7", 0x07, {}},     {true, "DEADbeef", 0xDEADBEEF, {}},
        {true, "0000000F", 0xF, {}}, {true, "123456789", 0, {"HexDWord error: invalid size(9)!"}},
        {true, "xyz", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogLines log;
        EXPECT_EQ(c.dword ? HexDWord(c.text) : uint32_t(HexWord(c.text)), c.expected);
        EXPECT_EQ(log.Take(), c.log);
    }
}

// An exponent of all ones covers the infinities and NaN, an exponent of all zeros covers the
// denormals and also plain 0.0 and -0.0, which are refused as underflow. The accepted limits are
// 0x00800000, the smallest normal number, and 0x7F7FFFFF, the largest finite one.
TEST(FloatCheck, RefusesAllOnesAndAllZeroExponents) {
    const std::string over = "Error: received invalid FLOAT (overflow)";
    const std::string under = "Error: received invalid FLOAT (underflow)";
    struct Case {
        uint32_t bits;
        bool ok;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {0x3F800000u, true, {}},       {0xC0200000u, true, {}},       {0x00800000u, true, {}},
        {0x7F7FFFFFu, true, {}},       {0x7F800000u, false, {over}},  {0xFF800000u, false, {over}},
        {0x7FC00000u, false, {over}},  {0x00000000u, false, {under}}, {0x80000000u, false, {under}},
        {0x00000001u, false, {under}}, {0x007FFFFFu, false, {under}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.bits);
        LogLines log;
        EXPECT_EQ(CheckReceivedFloat(c.bits), c.ok);
        EXPECT_EQ(log.Take(), c.log);
    }
}

} // namespace
