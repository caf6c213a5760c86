// Every numeric type under every combination of ByteOrder, WordOrder and DWordOrder, in both
// directions: SetData puts the value's bytes on the wire in the expected permutation, and
// GetValue reads that wire layout back into the value.
#include <cstring>

#include "ValuesSupport.h"

namespace {

// Wire position p carries the value's byte perm[p] (value bytes numbered most significant
// first), per width and per orders in the sequence of AllOrders(): 000, B, W, BW, D, BD, WD, BWD.
const std::vector<std::vector<int>> kPerm2 = {{0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}};
const std::vector<std::vector<int>> kPerm4 = {{0, 1, 2, 3}, {1, 0, 3, 2}, {2, 3, 0, 1}, {3, 2, 1, 0},
                                              {0, 1, 2, 3}, {1, 0, 3, 2}, {2, 3, 0, 1}, {3, 2, 1, 0}};
const std::vector<std::vector<int>> kPerm8 = {
    {0, 1, 2, 3, 4, 5, 6, 7}, {1, 0, 3, 2, 5, 4, 7, 6}, {2, 3, 0, 1, 6, 7, 4, 5}, {3, 2, 1, 0, 7, 6, 5, 4},
    {4, 5, 6, 7, 0, 1, 2, 3}, {5, 4, 7, 6, 1, 0, 3, 2}, {6, 7, 4, 5, 2, 3, 0, 1}, {7, 6, 5, 4, 3, 2, 1, 0},
};

float FloatOf(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
double DoubleOf(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

struct TypeCase {
    const char* name;
    uint8_t type, size;
    Elem value;
    std::vector<uint8_t> bigEndian; // the value's bytes, most significant first
};

TEST_F(ValuesTest, EveryNumericTypeUnderEveryOrderBothDirections) {
    const std::vector<TypeCase> cases = {
        {"word", DT_WORD, 2, U16(0xA1B2), {0xA1, 0xB2}},
        {"int16", DT_INT16, 2, I16(-12345), {0xCF, 0xC7}},
        {"bcd 2", DT_BCD, 2, U16(1234), {0x12, 0x34}},
        {"dword", DT_DWORD, 4, U32(0x11223344), {0x11, 0x22, 0x33, 0x44}},
        {"int32", DT_INT32, 4, I32(-0x12345678), {0xED, 0xCB, 0xA9, 0x88}},
        {"float", DT_FLOAT, 4, F32(FloatOf(0x3FA1B2C3)), {0x3F, 0xA1, 0xB2, 0xC3}},
        {"bcd 4", DT_BCD, 4, U32(12345678), {0x12, 0x34, 0x56, 0x78}},
        {"double",
         DT_DOUBLE,
         8,
         F64(DoubleOf(0x4011223344556677ull)),
         {0x40, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
    };
    for (const TypeCase& c : cases) {
        const std::vector<std::vector<int>>& perms =
            c.bigEndian.size() == 2 ? kPerm2 : (c.bigEndian.size() == 4 ? kPerm4 : kPerm8);
        for (size_t o = 0; o < AllOrders().size(); ++o) {
            SCOPED_TRACE(::testing::Message() << c.name << ' ' << AllOrders()[o]);
            std::vector<uint8_t> wire;
            for (int pos : perms[o])
                wire.push_back(c.bigEndian[size_t(pos)]);
            const CModbusFunction req = Request(c.type, c.size, 1, AllOrders()[o]);

            OwnedValue out;
            ASSERT_TRUE(hvDim(out.h, HV_TYPE_VARIANT_ARRAY, 1));
            SetElem(out.h, 0, c.value);
            frame.Clear();
            layer.SetData(req, out.h, frame, 0);
            EXPECT_EQ(Content(frame), wire);

            OwnedValue in;
            ASSERT_TRUE(hvDim(in.h, HV_TYPE_VARIANT_ARRAY, 1));
            CBuffer data;
            Fill(data, wire);
            layer.GetValue(req, data, in.h, 0);
            EXPECT_EQ(GetElem(in.h, 0), c.value);
        }
    }
}

} // namespace
