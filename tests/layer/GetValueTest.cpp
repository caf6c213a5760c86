// Value decoding: what GetValue stores in the value handle for each data type, size and order.
#include <cstring>

#include "ValuesSupport.h"

namespace {

// Decodes raw answer bytes with GetValue and reads the value handle back element by element. A
// table row holds the request, the bytes, the expected elements and the expected log, and one test
// loops over the rows. Separate tests cover a reversed answer, a count far beyond the data, and
// the handle's reference count after normal and failing calls. The requests are built in code, so
// no link or host answer takes part.
struct DecodeCase {
    const char* name;
    uint8_t type;
    // Bytes from one element to the next. For strings it is the step between starts and not a
    // limit on the length: with size 2 the bytes ABCDE give "ABCDE", "CDE" and "E". Bit rows carry
    // 0, since eight bits share a byte.
    uint8_t size;
    // ByteOrder, WordOrder and DWordOrder, in this sequence. An order wider than the type has no
    // effect: the word row with {0, 1, 1} still gives 0x1234 and 0xABCD.
    Orders orders;
    std::vector<uint8_t> data;
    // Index in the handle that receives the first decoded value; the data is still read from its
    // first byte. With first 2, the bytes 00 07 go to element 2, while elements 0 and 1 stay
    // unset.
    uint16_t first;
    // Independent of both the data length and the size of the handle. Missing bytes count as zero,
    // so three words from 12 34 56 give 0x1234, 0x5600 and 0.
    uint16_t count;
    uint16_t dim;             // elements of the value handle
    std::vector<Elem> stored; // elements 0 .. dim - 1 afterwards
    // Expected lines in order. An empty list means that the decoding has to stay silent. An
    // invalid type or BCD size is reported once per element, so a count of 2 gives two lines.
    std::vector<std::string> log;
};

// Zero and denormal floats give this line, infinity and NaN the next one. In both cases the
// element is stored as 0 and decoding goes on: a NaN between 1 and 2 leaves 1, 0, 2. Doubles are
// not checked this way.
const std::string kUnder = "Error: received invalid FLOAT (underflow)";
const std::string kOver = "Error: received invalid FLOAT (overflow)";

// Bits are taken from the lowest upwards: 0xCD is 11001101 and gives 1 0 1 1 0 0 1 1. Numbers are
// most significant byte first unless an order is set: FF FE is -2 as int16, and with ByteOrder it
// becomes FE FF, which is -257. BCD reads two digits per byte and stops at a letter, so 1A 00
// gives 1. The element index is 16 bits wide: starting at 65535, the second value lands in element
// 0, and the first has no element in a handle of two.
const std::vector<DecodeCase> kDecodeCases = {
    {"coils",
     DT_BIT,
     0,
     {0, 0, 0},
     {0xCD, 0x01},
     0,
     10,
     10,
     {F64(1), F64(0), F64(1), F64(1), F64(0), F64(0), F64(1), F64(1), F64(1), F64(0)},
     {}},
    {"bits ignore orders", DT_BIT, 0, {1, 1, 1}, {0x02}, 0, 2, 2, {F64(0), F64(1)}, {}},
    {"char", DT_CHAR, 1, {0, 0, 0}, {0xFF, 0x41}, 0, 2, 2, {I8(-1), I8(0x41)}, {}},
    {"int8", DT_INT8, 1, {1, 1, 1}, {0x80, 0x7F}, 0, 2, 2, {I8(-128), I8(127)}, {}},
    {"byte", DT_BYTE, 1, {0, 0, 0}, {0xFF, 0x00, 0x10}, 0, 3, 3, {U8(255), U8(0), U8(16)}, {}},
    {"int16", DT_INT16, 2, {0, 0, 0}, {0xFF, 0xFE}, 0, 1, 1, {I16(-2)}, {}},
    {"int16 byte order", DT_INT16, 2, {1, 0, 0}, {0xFF, 0xFE}, 0, 1, 1, {I16(-257)}, {}},
    {"word", DT_WORD, 2, {0, 1, 1}, {0x12, 0x34, 0xAB, 0xCD}, 0, 2, 2, {U16(0x1234), U16(0xABCD)}, {}},
    {"word byte order", DT_WORD, 2, {1, 0, 0}, {0x12, 0x34}, 0, 1, 1, {U16(0x3412)}, {}},
    {"dword", DT_DWORD, 4, {0, 0, 0}, {0x11, 0x22, 0x33, 0x44}, 0, 1, 1, {U32(0x11223344)}, {}},
    {"dword byte order", DT_DWORD, 4, {1, 0, 0}, {0x22, 0x11, 0x44, 0x33}, 0, 1, 1, {U32(0x11223344)}, {}},
    {"dword word order", DT_DWORD, 4, {0, 1, 0}, {0x33, 0x44, 0x11, 0x22}, 0, 1, 1, {U32(0x11223344)}, {}},
    {"dword both", DT_DWORD, 4, {1, 1, 1}, {0x44, 0x33, 0x22, 0x11}, 0, 1, 1, {U32(0x11223344)}, {}},
    {"int32",
     DT_INT32,
     4,
     {0, 0, 0},
     {0xFF, 0xFF, 0xFF, 0xFE, 0x80, 0, 0, 0},
     0,
     2,
     2,
     {I32(-2), I32(INT32_MIN)},
     {}},
    {"int32 word order", DT_INT32, 4, {0, 1, 0}, {0xFF, 0xFE, 0xFF, 0xFF}, 0, 1, 1, {I32(-2)}, {}},
    {"float", DT_FLOAT, 4, {0, 0, 0}, {0x3F, 0x80, 0x00, 0x00}, 0, 1, 1, {F32(1.0f)}, {}},
    {"float word order", DT_FLOAT, 4, {0, 1, 0}, {0x00, 0x00, 0x3F, 0x80}, 0, 1, 1, {F32(1.0f)}, {}},
    {"float both", DT_FLOAT, 4, {1, 1, 0}, {0x00, 0x00, 0x20, 0xC0}, 0, 1, 1, {F32(-2.5f)}, {}},
    {"float zero", DT_FLOAT, 4, {0, 0, 0}, {0, 0, 0, 0}, 0, 1, 1, {F32(0)}, {kUnder}},
    {"float denormal", DT_FLOAT, 4, {0, 0, 0}, {0x00, 0x00, 0x00, 0x01}, 0, 1, 1, {F32(0)}, {kUnder}},
    {"float infinity", DT_FLOAT, 4, {0, 0, 0}, {0x7F, 0x80, 0x00, 0x00}, 0, 1, 1, {F32(0)}, {kOver}},
    {"float NaN between good ones",
     DT_FLOAT,
     4,
     {0, 0, 0},
     {0x3F, 0x80, 0, 0, 0xFF, 0xC0, 0, 0, 0x40, 0x00, 0, 0},
     0,
     3,
     3,
     {F32(1), F32(0), F32(2)},
     {kOver}},
    {"double", DT_DOUBLE, 8, {0, 0, 0}, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, 0, 1, 1, {F64(1.0)}, {}},
    {"double dword order", DT_DOUBLE, 8, {0, 0, 1}, {0, 0, 0, 0, 0x3F, 0xF0, 0, 0}, 0, 1, 1, {F64(1.0)}, {}},
    {"double all orders", DT_DOUBLE, 8, {1, 1, 1}, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, 0, 1, 1, {F64(1.0)}, {}},
    {"double is not checked", DT_DOUBLE, 8, {0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 1, 1, {F64(0)}, {}},
    {"strings",
     DT_STRING,
     4,
     {0, 0, 0},
     {0x41, 0x42, 0x00, 0x00, 0x43, 0x44, 0x45, 0x46},
     0,
     2,
     2,
     {Str("AB"), Str("CDEF")},
     {}},
    {"string runs on",
     DT_STRING,
     2,
     {0, 0, 0},
     {'A', 'B', 'C', 'D', 'E'},
     0,
     3,
     3,
     {Str("ABCDE"), Str("CDE"), Str("E")},
     {}},
    {"string byte order", DT_STRING, 4, {1, 0, 0}, {'B', 'A', 'D', 'C'}, 0, 1, 1, {Str("ABCD")}, {}},
    {"string word order", DT_STRING, 4, {0, 1, 0}, {'C', 'D', 'A', 'B'}, 0, 1, 1, {Str("ABCD")}, {}},
    {"string dword order",
     DT_STRING,
     8,
     {0, 0, 1},
     {'E', 'F', 'G', 'H', 'A', 'B', 'C', 'D', 0},
     0,
     1,
     1,
     {Str("ABCDEFGH")},
     {}},
    // The exchanges cover every byte read, also those behind a zero: the byte level gives
    // B A 0 C F E H G, the dword level then puts FEHG in front.
    {"string levels over all bytes",
     DT_STRING,
     8,
     {1, 0, 1},
     {'A', 'B', 'C', 0, 'E', 'F', 'G', 'H'},
     0,
     1,
     1,
     {Str("FEHGBA")},
     {}},
    {"odd string byte order", DT_STRING, 4, {1, 0, 0}, {'A', 'B', 'C', 0}, 0, 1, 1, {Str("BA")}, {}},
    {"string past the data", DT_STRING, 4, {0, 0, 0}, {'A', 'B'}, 0, 2, 2, {Str("AB"), Str("")}, {}},
    {"bcd 2", DT_BCD, 2, {0, 0, 0}, {0x12, 0x34}, 0, 1, 1, {U16(1234)}, {}},
    {"bcd 2 small", DT_BCD, 2, {0, 0, 0}, {0x00, 0x09}, 0, 1, 1, {U16(9)}, {}},
    {"bcd 2 stops at a letter", DT_BCD, 2, {0, 0, 0}, {0x1A, 0x00}, 0, 1, 1, {U16(1)}, {}},
    {"bcd 2 byte order", DT_BCD, 2, {1, 0, 0}, {0x34, 0x12}, 0, 1, 1, {U16(1234)}, {}},
    {"bcd 4 pair",
     DT_BCD,
     4,
     {0, 0, 0},
     {0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0x42},
     0,
     2,
     2,
     {U32(12345678), U32(42)},
     {}},
    {"bcd 4 word order", DT_BCD, 4, {0, 1, 0}, {0x56, 0x78, 0x12, 0x34}, 0, 1, 1, {U32(12345678)}, {}},
    {"bcd 8",
     DT_BCD,
     8,
     {0, 0, 0},
     {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56},
     0,
     1,
     1,
     {F64(1234567890123456.0)},
     {}},
    {"bcd 8 dword order", DT_BCD, 8, {0, 0, 1}, {0, 0, 0, 0x99, 0, 0, 0, 0}, 0, 1, 1, {F64(99.0)}, {}},
    {"bcd 8 wide", DT_BCD, 8, {0, 0, 0}, {0, 0, 0, 0x99, 0, 0, 0, 0}, 0, 1, 1, {F64(9900000000.0)}, {}},
    {"bcd size 3",
     DT_BCD,
     3,
     {0, 0, 0},
     {0x12, 0x34, 0x56},
     0,
     2,
     2,
     {Unset(), Unset()},
     {"CModbusLayer::GetValue error: invalid data type size for BCD (3)!",
      "CModbusLayer::GetValue error: invalid data type size for BCD (3)!"}},
    {"type 12",
     DT_PACKED_COILS,
     0,
     {0, 0, 0},
     {0xFF},
     0,
     2,
     2,
     {Unset(), Unset()},
     {"CModbusLayer::GetValue error: invalid data type(12)!",
      "CModbusLayer::GetValue error: invalid data type(12)!"}},
    {"type 200",
     200,
     2,
     {0, 0, 0},
     {0xFF, 0xFF},
     0,
     1,
     1,
     {Unset()},
     {"CModbusLayer::GetValue error: invalid data type(200)!"}},
    {"from the first index",
     DT_WORD,
     2,
     {0, 0, 0},
     {0x00, 0x07, 0x00, 0x08},
     2,
     2,
     4,
     {Unset(), Unset(), U16(7), U16(8)},
     {}},
    {"index wraps at 65536",
     DT_WORD,
     2,
     {0, 0, 0},
     {0x00, 0x07, 0x00, 0x08},
     65535,
     2,
     2,
     {U16(8), Unset()},
     {}},
    {"no element", DT_WORD, 2, {0, 0, 0}, {0x00, 0x07}, 0, 0, 1, {Unset()}, {}},
    // Short answers decode as if padded with zeros.
    {"short words",
     DT_WORD,
     2,
     {0, 0, 0},
     {0x12, 0x34, 0x56},
     0,
     3,
     3,
     {U16(0x1234), U16(0x5600), U16(0)},
     {}},
    {"short word byte order",
     DT_WORD,
     2,
     {1, 0, 0},
     {0x12, 0x34, 0x56},
     0,
     2,
     2,
     {U16(0x3412), U16(0x0056)},
     {}},
    {"short float", DT_FLOAT, 4, {0, 0, 0}, {0x3F, 0x80}, 0, 2, 2, {F32(1.0f), F32(0)}, {kUnder}},
    {"short bits",
     DT_BIT,
     0,
     {0, 0, 0},
     {0xFF},
     0,
     10,
     10,
     {F64(1), F64(1), F64(1), F64(1), F64(1), F64(1), F64(1), F64(1), F64(0), F64(0)},
     {}},
    {"no data", DT_DOUBLE, 8, {0, 0, 0}, {}, 0, 1, 1, {F64(0)}, {}},
};

TEST_F(ValuesTest, GetValueDecodesEveryTypeAndOrder) {
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        OwnedValue v;
        // A variant array, because the stored element type changes with the data type: bits arrive
        // as doubles, words as U16, strings as text. Elements that GetValue leaves alone keep
        // their unset state, which the table can then expect.
        ASSERT_TRUE(hvDim(v.h, HV_TYPE_VARIANT_ARRAY, c.dim));
        CBuffer data;
        Fill(data, c.data);
        LogLines log;
        layer.GetValue(Request(c.type, c.size, c.count, c.orders), data, v.h, c.first);
        EXPECT_EQ(log.Take(), c.log);
        // Guards the indexing of c.stored below; a row with too few expected elements ends the
        // test here.
        ASSERT_EQ(c.stored.size(), c.dim);
        // Goes over the whole handle and not just count elements, so a write outside the requested
        // range shows up too.
        for (uint16_t i = 0; i < c.dim; ++i)
            EXPECT_EQ(GetElem(v.h, i), c.stored[i]) << "element " << i;
    }
}

// With FrameOrder set the answer arrives reversed, followed by one zero (the receive side does
// that): the last register's bytes decode as the first element.
TEST_F(ValuesTest, GetValueOfAReversedAnswer) {
    OwnedValue v;
    ASSERT_TRUE(hvDim(v.h, HV_TYPE_VARIANT_ARRAY, 2));
    CBuffer data;
    // This is what 01 02 03 04 looks like after the reversal. Two words use four bytes, so the
    // closing zero is not read.
    Fill(data, {0x04, 0x03, 0x02, 0x01, 0x00});
    CModbusFunction req = Request(DT_WORD, 2, 2);
    // GetValue must not reverse a second time: the first two bytes 04 03 are read as they stand
    // and give 0x0403.
    req.FrameOrder = 1;
    layer.GetValue(req, data, v.h, 0);
    EXPECT_EQ(GetElem(v.h, 0), U16(0x0403));
    EXPECT_EQ(GetElem(v.h, 1), U16(0x0201));
}

// A count far beyond the data never reads outside the buffer, not even beyond a full one.
TEST_F(ValuesTest, GetValueStaysInsideTheBuffer) {
    // The same filler byte 0x31 seen as a float and, below, as a double. Copying the bits yields
    // the exact value that the decoder should build from four or eight such bytes.
    uint32_t bits = 0x31313131u;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    uint64_t bits64 = 0x3131313131313131ull;
    double d;
    std::memcpy(&d, &bits64, sizeof d);
    struct Case {
        uint8_t type, size;
        Elem first, last;
    };
    // The first element lies wholly inside the data and the last one wholly behind it, so the last
    // must come out as zero or as an empty text. 0x31 has its lowest bit set, hence 1 for the bit
    // type, and is the digit pair 31 in BCD. The string is expected to end at 256 characters
    // although the bytes behind it are still 0x31.
    const std::vector<Case> cases = {
        {DT_BIT, 0, F64(1), F64(0)},
        {DT_BYTE, 1, U8(0x31), U8(0)},
        {DT_WORD, 2, U16(0x3131), U16(0)},
        {DT_FLOAT, 4, F32(f), F32(0)},
        {DT_DOUBLE, 8, F64(d), F64(0)},
        {DT_STRING, 255, Str(std::string(256, '1')), Str("")},
        {DT_BCD, 8, F64(3131313131313131.0), F64(0)},
    };
    OwnedValue v;
    // The largest size that a 16-bit count can ask for. With 8-byte elements the last one would
    // start at byte 65534 * 8 = 524272, so the offset needs more than 16 bits.
    ASSERT_TRUE(hvDim(v.h, HV_TYPE_VARIANT_ARRAY, 65535));
    CBuffer data;
    // Filling up to the capacity leaves no spare bytes behind the data, and no zero that could end
    // a string by chance.
    Fill(data, std::vector<uint8_t>(CBuffer::CAPACITY, 0x31));
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        LogLines log;
        layer.GetValue(Request(c.type, c.size, 65535), data, v.h, 0);
        // The lines are taken and dropped: the float case reports an underflow for elements made
        // of padding zeros, and their number is not the point here.
        log.Take();
        EXPECT_EQ(GetElem(v.h, 0), c.first);
        EXPECT_EQ(GetElem(v.h, 65534), c.last);
    }
}

// The test holds one reference. GetValue has to return with the count as it found it, whichever
// way it leaves. The handle must therefore survive the call and vanish with the test's own
// release.
TEST_F(ValuesTest, GetValueReleasesTheHandleOnEveryExit) {
    struct Case {
        const char* name;
        uint8_t type, size;
        uint16_t count;
    };
    // The rows take different ways through GetValue: values stored, type refused, BCD size
    // refused, loop not entered, and the float check, which the all-zero data triggers as an
    // underflow.
    const std::vector<Case> cases = {
        {"normal", DT_WORD, 2, 2},     {"invalid type", 77, 2, 2},      {"invalid bcd size", DT_BCD, 5, 2},
        {"no element", DT_WORD, 2, 0}, {"float check", DT_FLOAT, 4, 2},
    };
    CBuffer data;
    Fill(data, {0, 0, 0, 0, 0, 0, 0, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A bare handle instead of OwnedValue, since the test has to release it itself and still
        // ask about it afterwards.
        HVALUE h = hvCreate();
        ASSERT_NE(h, 0u);
        ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, 2));
        LogLines log;
        layer.GetValue(Request(c.type, c.size, c.count), data, h, 0);
        log.Take();
        // One release too many inside GetValue would already have destroyed the array at this
        // point.
        EXPECT_TRUE(hvIsArray(h)) << "released too often";
        hvRelease(h);
        // If GetValue had kept a reference, the array would outlive this release and still be
        // found.
        EXPECT_FALSE(hvIsArray(h)) << "still referenced";
    }
}

} // namespace
