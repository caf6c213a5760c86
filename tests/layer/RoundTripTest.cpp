// Encode then decode: SetData's frame bytes, read back by GetValue with the same request, give the
// values back for every numeric type under every order combination.
#include <cfloat>
#include <climits>

#include "ValuesSupport.h"

namespace {

struct RoundTripCase {
    const char* name;
    uint8_t type;
    uint8_t size;
    std::vector<Elem> values; // written, and expected back
};

const std::vector<RoundTripCase> kRoundTrips = {
    {"char", DT_CHAR, 1, {I8(-128), I8(-1), I8(0), I8(127)}},
    {"int8", DT_INT8, 1, {I8(-7), I8(7)}},
    {"byte", DT_BYTE, 1, {U8(0), U8(0x7F), U8(0x80), U8(0xFF)}},
    {"int16", DT_INT16, 2, {I16(-32768), I16(-1), I16(0), I16(12345)}},
    {"word", DT_WORD, 2, {U16(0), U16(1), U16(0x8000), U16(0xFFFF), U16(0x1234)}},
    {"int32", DT_INT32, 4, {I32(INT32_MIN), I32(-1), I32(0), I32(0x12345678)}},
    {"dword", DT_DWORD, 4, {U32(0), U32(0xFFFFFFFFu), U32(0x80000001u), U32(0x11223344u)}},
    {"float", DT_FLOAT, 4, {F32(1.0f), F32(-2.5f), F32(FLT_MAX), F32(FLT_MIN), F32(-123.456f)}},
    {"double", DT_DOUBLE, 8, {F64(0.0), F64(-1.5), F64(1e300), F64(5e-324), F64(3.141592653589793)}},
    {"bcd 2", DT_BCD, 2, {U16(0), U16(9), U16(1234), U16(9999), U16(5070)}},
    {"bcd 4", DT_BCD, 4, {U32(0), U32(12345678), U32(99999999), U32(10000001)}},
    // A text that fills its field without a zero comes back whole under every order. (Texts in a
    // row do not: each one runs on into the characters of the next.)
    {"string", DT_STRING, 8, {Str("ABCDEFGH")}},
    {"string of 16", DT_STRING, 16, {Str("0123456789abcdef")}},
};

TEST_F(ValuesTest, EncodeThenDecodeEveryTypeAndOrder) {
    for (const RoundTripCase& c : kRoundTrips) {
        for (const Orders& o : AllOrders()) {
            SCOPED_TRACE(::testing::Message() << c.name << ' ' << o);
            const uint16_t n = uint16_t(c.values.size());
            OwnedValue out;
            ASSERT_TRUE(hvDim(out.h, HV_TYPE_VARIANT_ARRAY, n));
            for (uint16_t i = 0; i < n; ++i)
                SetElem(out.h, i, c.values[i]);

            frame.Clear();
            const CModbusFunction req = Request(c.type, c.size, n, o);
            layer.SetData(req, out.h, frame, 0);

            OwnedValue in;
            ASSERT_TRUE(hvDim(in.h, HV_TYPE_VARIANT_ARRAY, n));
            LogLines log;
            layer.GetValue(req, frame, in.h, 0);
            EXPECT_EQ(log.Take(), std::vector<std::string>{});
            for (uint16_t i = 0; i < n; ++i)
                EXPECT_EQ(GetElem(in.h, i), c.values[i]) << "element " << i;
        }
    }
}

// Strings of an odd size take whole registers: the padding byte after each element keeps the
// next one on its own register, and with swapped bytes the last character travels behind the
// padding. Both directions must agree, for full and short texts, one or several in a row.
TEST_F(ValuesTest, OddSizeStringsRoundTrip) {
    struct Case {
        unsigned size;
        Orders orders;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {3, {0, 0, 0}, {"ABC"}},
        {3, {1, 0, 0}, {"ABC"}},
        {3, {1, 0, 0}, {"AB"}},
        {5, {1, 0, 0}, {"ABCDE", "FGHIJ"}},
        {5, {0, 0, 0}, {"ABCDE", "FG", "HIJKL"}},
        {7, {1, 0, 0}, {"ABCDEFG", "X"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "size " << c.size << ' ' << c.orders << ' ' << c.texts[0]);
        const uint16_t n = uint16_t(c.texts.size());
        OwnedValue out;
        ASSERT_TRUE(hvDim(out.h, HV_TYPE_VARIANT_ARRAY, n));
        for (uint16_t i = 0; i < n; ++i)
            ASSERT_TRUE(hvSetElemStr(out.h, i, c.texts[i].c_str()));
        frame.Clear();
        const CModbusFunction req = Request(DT_STRING, uint8_t(c.size), n, c.orders);
        layer.SetData(req, out.h, frame, 0);
        EXPECT_EQ(frame.m_dwCount, (c.size + 1) / 2 * 2 * n);

        OwnedValue in;
        ASSERT_TRUE(hvDim(in.h, HV_TYPE_VARIANT_ARRAY, n));
        layer.GetValue(req, frame, in.h, 0);
        // Each text ends at its own padding byte only when it is shorter than its field, so
        // compare each with what the device holds from its start on, up to the first zero.
        for (uint16_t i = 0; i < n; ++i) {
            const char* got = nullptr;
            ASSERT_TRUE(hvGetElemStr(in.h, i, &got));
            EXPECT_EQ(std::string(got), c.texts[i]) << "element " << i;
        }
    }
}

// Packed coils of a multiple-coil write read back as the bits of a coil read.
TEST_F(ValuesTest, PackedCoilsReadBackAsBits) {
    const std::vector<std::vector<int>> patterns = {
        {1},
        {0},
        {1, 0, 1, 1, 0, 0, 1, 1, 1, 0},
        {1, 1, 1, 1, 1, 1, 1, 1},
        {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 1},
    };
    for (const std::vector<int>& p : patterns) {
        SCOPED_TRACE(p.size());
        const uint16_t n = uint16_t(p.size());
        OwnedValue out;
        ASSERT_TRUE(hvDim(out.h, HV_TYPE_VARIANT_ARRAY, n));
        for (uint16_t i = 0; i < n; ++i)
            ASSERT_TRUE(hvSetElemU16(out.h, i, uint16_t(p[i])));
        frame.Clear();
        layer.SetData(Request(DT_PACKED_COILS, 0, n), out.h, frame, 0);
        EXPECT_EQ(frame.m_dwCount, (n + 7u) / 8u);

        OwnedValue in;
        ASSERT_TRUE(hvDim(in.h, HV_TYPE_VARIANT_ARRAY, n));
        layer.GetValue(Request(DT_BIT, 0, n), frame, in.h, 0);
        for (uint16_t i = 0; i < n; ++i)
            EXPECT_EQ(GetElem(in.h, i), F64(p[i])) << "coil " << i;
    }
}

} // namespace
