// Value encoding: what SetData appends to the frame for each data type, size and order.
#include "ValuesSupport.h"

namespace {

struct EncodeCase {
    const char* name;
    uint8_t type;
    uint8_t size;
    Orders orders;
    std::vector<Elem> values; // the value handle's elements, from index 0
    uint16_t first;
    uint16_t count;
    std::vector<uint8_t> expected;
    std::vector<std::string> log;
};

const char* const kBadType = "CModbusLayer::SetData error: invalid byDataType!";

const std::vector<EncodeCase> kEncodeCases = {
    {"word", DT_WORD, 2, {0, 0, 0}, {U16(0x1234)}, 0, 1, {0x12, 0x34}, {}},
    {"word byte order", DT_WORD, 2, {1, 0, 0}, {U16(0x1234)}, 0, 1, {0x34, 0x12}, {}},
    {"word wider orders", DT_WORD, 2, {0, 1, 1}, {U16(0x1234)}, 0, 1, {0x12, 0x34}, {}},
    {"int16 negative", DT_INT16, 2, {0, 0, 0}, {I16(-2)}, 0, 1, {0xFF, 0xFE}, {}},
    {"int16 from a double", DT_INT16, 2, {1, 0, 0}, {F64(300)}, 0, 1, {0x2C, 0x01}, {}},
    {"dword", DT_DWORD, 4, {0, 0, 0}, {U32(0x11223344)}, 0, 1, {0x11, 0x22, 0x33, 0x44}, {}},
    {"dword word order", DT_DWORD, 4, {0, 1, 0}, {U32(0x11223344)}, 0, 1, {0x33, 0x44, 0x11, 0x22}, {}},
    {"dword byte order", DT_DWORD, 4, {1, 0, 0}, {U32(0x11223344)}, 0, 1, {0x22, 0x11, 0x44, 0x33}, {}},
    {"dword both", DT_DWORD, 4, {1, 1, 0}, {U32(0x11223344)}, 0, 1, {0x44, 0x33, 0x22, 0x11}, {}},
    {"dword dword order", DT_DWORD, 4, {0, 0, 1}, {U32(0x11223344)}, 0, 1, {0x11, 0x22, 0x33, 0x44}, {}},
    {"int32 negative", DT_INT32, 4, {0, 1, 0}, {I32(-2)}, 0, 1, {0xFF, 0xFE, 0xFF, 0xFF}, {}},
    {"float", DT_FLOAT, 4, {0, 0, 0}, {F32(1.0f)}, 0, 1, {0x3F, 0x80, 0x00, 0x00}, {}},
    {"float both", DT_FLOAT, 4, {1, 1, 0}, {F32(-2.5f)}, 0, 1, {0x00, 0x00, 0x20, 0xC0}, {}},
    {"float word order", DT_FLOAT, 4, {0, 1, 0}, {F32(-2.5f)}, 0, 1, {0x00, 0x00, 0xC0, 0x20}, {}},
    {"float is not checked", DT_FLOAT, 4, {0, 0, 0}, {F32(0.0f)}, 0, 1, {0, 0, 0, 0}, {}},
    {"double", DT_DOUBLE, 8, {0, 0, 0}, {F64(1.0)}, 0, 1, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, {}},
    {"double dword order", DT_DOUBLE, 8, {0, 0, 1}, {F64(1.0)}, 0, 1, {0, 0, 0, 0, 0x3F, 0xF0, 0, 0}, {}},
    {"double all orders", DT_DOUBLE, 8, {1, 1, 1}, {F64(1.0)}, 0, 1, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, {}},
    {"double byte order", DT_DOUBLE, 8, {1, 0, 0}, {F64(-2.0)}, 0, 1, {0x00, 0xC0, 0, 0, 0, 0, 0, 0}, {}},
    {"8-bit types", DT_BYTE, 1, {1, 1, 1}, {U8(0x41), I8(-1)}, 0, 2, {0x41, 0xFF}, {}},
    {"char", DT_CHAR, 1, {0, 0, 0}, {I8(-128), U8(7)}, 0, 2, {0x80, 0x07}, {}},
    {"int8", DT_INT8, 1, {0, 0, 0}, {I8(5), I8(-5)}, 0, 2, {0x05, 0xFB}, {}},
    {"coils",
     DT_PACKED_COILS,
     0,
     {0, 0, 0},
     {U16(1), U16(0), U16(1), U16(1), U16(0), U16(0), U16(1), U16(1), U16(1), U16(0)},
     0,
     10,
     {0xCD, 0x01},
     {}},
    {"eight coils",
     DT_PACKED_COILS,
     0,
     {0, 0, 0},
     {U16(1), U16(2), U16(3), U16(4), U16(5), U16(6), U16(7), U16(0xFFFF)},
     0,
     8,
     {0xFF},
     {}},
    {"nine coils",
     DT_PACKED_COILS,
     0,
     {0, 0, 0},
     {U16(0), U16(0), U16(0), U16(0), U16(0), U16(0), U16(0), U16(1), U16(1)},
     0,
     9,
     {0x80, 0x01},
     {}},
    {"coils from an offset",
     DT_PACKED_COILS,
     0,
     {1, 1, 1},
     {U16(1), U16(1), U16(0), U16(1)},
     1,
     3,
     {0x05},
     {}},
    {"single coil on", DT_BIT, 0, {0, 0, 0}, {U16(2)}, 0, 1, {0xFF, 0x00}, {}},
    {"single coil off", DT_BIT, 0, {1, 1, 1}, {U16(0)}, 0, 1, {0x00, 0x00}, {}},
    {"only the first bit counts", DT_BIT, 0, {0, 0, 0}, {U16(0), U16(1), U16(1)}, 0, 3, {0x00, 0x00}, {}},
    {"bit from its own index", DT_BIT, 0, {0, 0, 0}, {U16(0), F64(1.0)}, 1, 1, {0xFF, 0x00}, {}},
    {"string cut", DT_STRING, 5, {0, 0, 0}, {Str("ABCDEFG")}, 0, 1, {0x41, 0x42, 0x43, 0x44, 0x45, 0x00}, {}},
    {"string padded", DT_STRING, 5, {0, 0, 0}, {Str("AB")}, 0, 1, {0x41, 0x42, 0, 0, 0, 0}, {}},
    {"string even size", DT_STRING, 4, {0, 0, 0}, {Str("ABCD")}, 0, 1, {0x41, 0x42, 0x43, 0x44}, {}},
    {"string byte order", DT_STRING, 4, {1, 0, 0}, {Str("ABCD")}, 0, 1, {0x42, 0x41, 0x44, 0x43}, {}},
    {"string word order", DT_STRING, 4, {0, 1, 0}, {Str("ABCD")}, 0, 1, {0x43, 0x44, 0x41, 0x42}, {}},
    {"string dword order",
     DT_STRING,
     8,
     {0, 0, 1},
     {Str("ABCDEFGH")},
     0,
     1,
     {0x45, 0x46, 0x47, 0x48, 0x41, 0x42, 0x43, 0x44},
     {}},
    // The byte exchange moves the last character of an odd text behind the zero: only the text
    // before the first zero is sent.
    // The C that the byte exchange moves behind the zero is sent: the device holds "ABC".
    {"odd string byte order", DT_STRING, 4, {1, 0, 0}, {Str("ABC")}, 0, 1, {0x42, 0x41, 0, 0x43}, {}},
    {"short text dword order",
     DT_STRING,
     8,
     {0, 0, 1},
     {Str("ABCD")},
     0,
     1,
     {0, 0, 0, 0, 'A', 'B', 'C', 'D'},
     {}},
    {"strings in a row",
     DT_STRING,
     3,
     {0, 0, 0},
     {Str("XYZW"), Str("Q")},
     0,
     2,
     {0x58, 0x59, 0x5A, 0x00, 0x51, 0x00, 0x00, 0x00},
     {}},
    {"string size 0", DT_STRING, 0, {0, 0, 0}, {Str("ABC")}, 0, 1, {}, {}},
    {"string of 255",
     DT_STRING,
     255,
     {0, 0, 0},
     {Str(std::string(300, 'z'))},
     0,
     1,
     [] {
         std::vector<uint8_t> v(255, 'z');
         v.push_back(0);
         return v;
     }(),
     {}},
    {"bcd 2", DT_BCD, 2, {0, 0, 0}, {U16(1234)}, 0, 1, {0x12, 0x34}, {}},
    {"bcd 2 byte order", DT_BCD, 2, {1, 0, 0}, {U16(1234)}, 0, 1, {0x34, 0x12}, {}},
    {"bcd 4", DT_BCD, 4, {0, 0, 0}, {U32(12345678)}, 0, 1, {0x12, 0x34, 0x56, 0x78}, {}},
    {"bcd 4 word order", DT_BCD, 4, {0, 1, 0}, {U32(12345678)}, 0, 1, {0x56, 0x78, 0x12, 0x34}, {}},
    {"bcd 4 negative", DT_BCD, 4, {0, 0, 0}, {I32(-5)}, 0, 1, {0x00, 0x00, 0x00, 0x05}, {}},
    {"bcd 2 five digits",
     DT_BCD,
     2,
     {0, 0, 0},
     {U16(12345)},
     0,
     1,
     {0x00, 0x00},
     {"HexWord error: invalid size(5)!"}},
    {"bcd 4 nine digits",
     DT_BCD,
     4,
     {0, 0, 0},
     {U32(123456789)},
     0,
     1,
     {0, 0, 0, 0},
     {"HexDWord error: invalid size(9)!"}},
    {"bcd size 8 is read-only",
     DT_BCD,
     8,
     {0, 0, 0},
     {U16(1)},
     0,
     1,
     {},
     {"CModbusLayer::SetData error: invalid byDataTypeSize in type BCD (8)!"}},
    {"bcd size 3",
     DT_BCD,
     3,
     {0, 0, 0},
     {U16(1), U16(2)},
     0,
     2,
     {},
     {"CModbusLayer::SetData error: invalid byDataTypeSize in type BCD (3)!"}},
    {"type 13", 13, 2, {0, 0, 0}, {U16(1), U16(2)}, 0, 2, {}, {kBadType}},
    {"type 255", 255, 2, {0, 0, 0}, {U16(1)}, 0, 1, {}, {kBadType}},
    {"elements from the first index",
     DT_WORD,
     2,
     {0, 0, 0},
     {U16(1), U16(2), U16(3), U16(4)},
     2,
     2,
     {0x00, 0x03, 0x00, 0x04},
     {}},
    // Unreadable elements send 0, 0.0 or the empty text.
    {"text read as a number", DT_WORD, 2, {0, 0, 0}, {Str("12"), U16(5)}, 0, 2, {0, 0, 0, 5}, {}},
    {"unset element", DT_DWORD, 4, {0, 0, 0}, {U32(1), Unset()}, 0, 2, {0, 0, 0, 1, 0, 0, 0, 0}, {}},
    {"beyond the handle", DT_FLOAT, 4, {0, 0, 0}, {F32(1.0f)}, 0, 2, {0x3F, 0x80, 0, 0, 0, 0, 0, 0}, {}},
    {"number read as text", DT_STRING, 2, {0, 0, 0}, {U16(0x4142)}, 0, 1, {0, 0}, {}},
    {"unset coil", DT_PACKED_COILS, 0, {0, 0, 0}, {Str("1"), U16(1)}, 0, 2, {0x02}, {}},
    {"no element", DT_WORD, 2, {0, 0, 0}, {U16(1)}, 0, 0, {}, {}},
};

TEST_F(ValuesTest, SetDataEncodesEveryTypeAndOrder) {
    for (const EncodeCase& c : kEncodeCases) {
        SCOPED_TRACE(c.name);
        OwnedValue v;
        ASSERT_TRUE(hvDim(v.h, HV_TYPE_VARIANT_ARRAY, uint16_t(c.values.size())));
        for (size_t i = 0; i < c.values.size(); ++i)
            SetElem(v.h, uint16_t(i), c.values[i]);
        frame.Clear();
        LogLines log;
        const BOOL ok = layer.SetData(Request(c.type, c.size, c.count, c.orders), v.h, frame, c.first);
        EXPECT_EQ(Content(frame), c.expected);
        const std::vector<std::string> lines = log.Take();
        EXPECT_EQ(lines, c.log);
        // Only a data field that cannot be encoded fails the call, with its line.
        const bool refused = !lines.empty() && lines[0].rfind("CModbusLayer::SetData error", 0) == 0;
        EXPECT_EQ(ok, refused ? FALSE : TRUE);
    }
}

// SetData writes nothing but data, after whatever the frame already holds.
TEST_F(ValuesTest, SetDataAppendsToTheHeader) {
    OwnedValue v;
    ASSERT_TRUE(hvDim(v.h, HV_TYPE_VARIANT_ARRAY, 1));
    ASSERT_TRUE(hvSetElemU16(v.h, 0, 0xBEEF));
    Fill(frame, {0x01, 0x10, 0x00, 0x05, 0x00, 0x01, 0x02});
    layer.SetData(Request(DT_WORD, 2, 1), v.h, frame, 0);
    EXPECT_EQ(Content(frame), (std::vector<uint8_t>{0x01, 0x10, 0x00, 0x05, 0x00, 0x01, 0x02, 0xBE, 0xEF}));
}

// The end index is 16-bit: a run that would pass 65535 encodes nothing, and so does one that ends
// exactly at 65536.
TEST_F(ValuesTest, SetDataEndIndexWraps) {
    struct Case {
        uint16_t first, count;
        size_t bytes;
    };
    const std::vector<Case> cases = {
        {65000, 1000, 0}, {65535, 1, 0}, {65534, 1, 2}, {1, 65535, 0}, {0, 3, 6}};
    OwnedValue v;
    ASSERT_TRUE(hvDim(v.h, HV_TYPE_VARIANT_ARRAY, 3));
    for (uint16_t i = 0; i < 3; ++i)
        ASSERT_TRUE(hvSetElemU16(v.h, i, uint16_t(i + 1)));
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.first << " + " << c.count);
        frame.Clear();
        layer.SetData(Request(DT_WORD, 2, c.count), v.h, frame, c.first);
        EXPECT_EQ(frame.m_dwCount, c.bytes);
    }
}

// The call holds the value handle and gives it back on every exit: after it the caller's
// reference is still the only one, so releasing it frees the value.
TEST_F(ValuesTest, SetDataReleasesTheHandleOnEveryExit) {
    struct Case {
        const char* name;
        uint8_t type, size;
        uint16_t first, count;
    };
    const std::vector<Case> cases = {
        {"normal", DT_WORD, 2, 0, 2},          {"invalid type", 40, 2, 0, 2},
        {"invalid bcd size", DT_BCD, 6, 0, 2}, {"no element", DT_WORD, 2, 9, 0},
        {"wrapped end", DT_WORD, 2, 65535, 2}, {"string", DT_STRING, 7, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HVALUE h = hvCreate();
        ASSERT_NE(h, 0u);
        ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, 2));
        frame.Clear();
        layer.SetData(Request(c.type, c.size, c.count), h, frame, c.first);
        EXPECT_TRUE(hvIsArray(h)) << "released too often";
        hvRelease(h);
        EXPECT_FALSE(hvIsArray(h)) << "still referenced";
    }
}

// A frame that overflows keeps its overflow flag and is not written past its capacity.
TEST_F(ValuesTest, SetDataStopsAtAFullFrame) {
    OwnedValue v;
    ASSERT_TRUE(hvDim(v.h, HV_TYPE_VARIANT_ARRAY, 2000));
    for (uint16_t i = 0; i < 2000; ++i)
        ASSERT_TRUE(hvSetElemU16(v.h, i, 0x0102));
    layer.SetData(Request(DT_WORD, 2, 2000), v.h, frame, 0);
    EXPECT_TRUE(frame.m_bOverflow);
    EXPECT_EQ(frame.m_dwCount, uint32_t(CBuffer::CAPACITY));
}

// A frame with too little room takes the elements as far as they fit, the last one cut where the
// frame ends, and says so with its overflow flag; a frame that is full already takes nothing.
TEST_F(ValuesTest, SetDataFillsTheFrameAsFarAsItHasRoom) {
    struct Case {
        const char* name;
        uint8_t type;
        Orders orders;
        uint16_t dim;   // elements of the value handle
        uint16_t first; // first element written
        uint16_t count;
        uint32_t prefill; // bytes already in the frame
    };
    const Case cases[] = {
        {"words", DT_WORD, {0, 0, 0}, 123, 0, 123, 7},
        {"words byte order", DT_WORD, {1, 0, 0}, 123, 0, 123, 7},
        {"int16 from an offset", DT_INT16, {0, 1, 1}, 200, 77, 123, 0},
        {"int16 byte order", DT_INT16, {1, 1, 1}, 10, 3, 5, 0},
        {"beyond the handle", DT_WORD, {0, 0, 0}, 4, 2, 6, 0},
        {"no element", DT_WORD, {0, 0, 0}, 4, 0, 0, 0},
        {"wrapped end", DT_WORD, {0, 0, 0}, 4, 65535, 2, 0},
        {"exactly full", DT_WORD, {0, 0, 0}, 10, 0, 10, CBuffer::CAPACITY - 20},
        {"one byte short", DT_WORD, {0, 0, 0}, 10, 0, 10, CBuffer::CAPACITY - 19},
        {"odd room", DT_WORD, {1, 0, 0}, 10, 0, 10, CBuffer::CAPACITY - 7},
        {"already full", DT_INT16, {0, 0, 0}, 10, 0, 10, CBuffer::CAPACITY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Numbers of several kinds, a text (no 16-bit value: sent as 0) and elements never set.
        OwnedValue v;
        ASSERT_TRUE(hvDim(v.h, HV_TYPE_VARIANT_ARRAY, c.dim));
        for (uint16_t i = 0; i < c.dim; ++i) {
            bool set = true;
            switch (i % 6) {
            case 0:
                set = hvSetElemU16(v.h, i, uint16_t(0xA500 + i));
                break;
            case 1:
                set = hvSetElemI16(v.h, i, int16_t(-i));
                break;
            case 2:
                set = hvSetElemDouble(v.h, i, 300.75 + i);
                break;
            case 3:
                set = hvSetElemStr(v.h, i, "12");
                break;
            case 4:
                set = hvSetElemU32(v.h, i, 0x12345678u + i);
                break;
            default:
                break; // never set
            }
            ASSERT_TRUE(set) << i;
        }
        // What the elements are on the wire, element by element, cut to the room there is.
        std::vector<uint8_t> wire;
        const uint16_t end = uint16_t(c.first + c.count);
        for (uint16_t k = c.first; k < end; ++k) {
            uint16_t w = 0;
            hvGetElemU16(v.h, k, &w);
            wire.push_back(uint8_t(c.orders.byteOrder ? w : w >> 8));
            wire.push_back(uint8_t(c.orders.byteOrder ? w >> 8 : w));
        }
        const size_t room = CBuffer::CAPACITY - c.prefill;
        const bool overflow = wire.size() > room;
        if (overflow) wire.resize(room);

        frame.Clear();
        for (uint32_t i = 0; i < c.prefill; ++i)
            frame.Append(uint8_t(i * 7));
        EXPECT_TRUE(layer.SetData(Request(c.type, 2, c.count, c.orders), v.h, frame, c.first));
        const std::vector<uint8_t> content = Content(frame);
        EXPECT_EQ(std::vector<uint8_t>(content.begin() + c.prefill, content.end()), wire);
        EXPECT_EQ(bool(frame.m_bOverflow), overflow);
    }
}

} // namespace
