// Request PDUs byte for byte: reads and writes of every function family, the register arithmetic
// per data type, and the failures with the bytes they leave behind.
#include "LayerTestSupport.h"

namespace {

struct Req {
    uint8_t code;
    uint8_t type;
    uint8_t size;
    uint16_t address;
    uint16_t offset;
    uint16_t count;
    uint16_t n2 = 1;
    uint16_t n3 = 0;
    uint8_t cpu = 1;
    uint32_t frameOrder = 0;
    uint32_t byteOrder = 0;
};

CModbusFunction Make(const Req& r, bool write) {
    CModbusFunction f = {};
    (write ? f.byWriteCode : f.byReadCode) = r.code;
    f.byDataType = r.type;
    f.byDataTypeSize = r.size;
    f.wAddress = r.address;
    f.wOffset = r.offset;
    f.wCount = r.count;
    f.N2 = r.n2;
    f.N3 = r.n3;
    f.byCpu = r.cpu;
    f.FrameOrder = r.frameOrder;
    f.ByteOrder = r.byteOrder;
    f.wFunction = 1;
    return f;
}

struct ReadCase {
    const char* name;
    Req req;
    const char* pdu;
    HRESULT hr;
    const char* log;   // the one line written, or nullptr
    uint8_t typeAfter; // the request's data type when BuildFrame is done
};

const ReadCase kReads[] = {
    {"int32 at 100, offset 2", {3, DT_INT32, 4, 100, 2, 3}, "01 03 00 68 00 06", S_OK, nullptr, DT_INT32},
    {"five bytes from offset 3", {3, DT_BYTE, 1, 10, 3, 5}, "01 03 00 0B 00 03", S_OK, nullptr, DT_BYTE},
    {"char, odd count", {4, DT_CHAR, 1, 0, 0, 1}, "01 04 00 00 00 01", S_OK, nullptr, DT_CHAR},
    {"int8 offset 1 stays in register 0",
     {3, DT_INT8, 1, 0, 1, 2},
     "01 03 00 00 00 01",
     S_OK,
     nullptr,
     DT_INT8},
    // Each string of size 5 takes 3 registers, so the element at offset 1 starts at register 3.
    {"string size 5, offset 1", {3, DT_STRING, 5, 0, 1, 1}, "01 03 00 03 00 03", S_OK, nullptr, DT_STRING},
    {"two strings of size 5", {3, DT_STRING, 5, 0, 0, 2}, "01 03 00 00 00 06", S_OK, nullptr, DT_STRING},
    {"bcd size 4, offset 2", {3, DT_BCD, 4, 0, 2, 3}, "01 03 00 04 00 06", S_OK, nullptr, DT_BCD},
    {"double, offset 1", {3, DT_DOUBLE, 8, 0, 1, 2}, "01 03 00 04 00 08", S_OK, nullptr, DT_DOUBLE},
    {"float", {4, DT_FLOAT, 4, 0x1000, 0, 1}, "01 04 10 00 00 02", S_OK, nullptr, DT_FLOAT},
    {"int16 with offset", {3, DT_INT16, 2, 7, 3, 4}, "01 03 00 0A 00 04", S_OK, nullptr, DT_INT16},
    {"coils", {1, DT_BIT, 1, 0x10, 5, 10}, "01 01 00 15 00 0A", S_OK, nullptr, DT_BIT},
    {"inputs", {2, DT_BIT, 1, 0, 0, 2000}, "01 02 00 00 07 D0", S_OK, nullptr, DT_BIT},
    // Addresses end at 65535: a start or a range past it is refused, never wrapped to address 0.
    {"last register", {3, DT_WORD, 2, 0xFFFF, 0, 1}, "01 03 FF FF 00 01", S_OK, nullptr, DT_WORD},
    {"dword in the last two registers",
     {3, DT_DWORD, 4, 0xFFFE, 0, 1},
     "01 03 FF FE 00 02",
     S_OK,
     nullptr,
     DT_DWORD},
    {"offset past the last register",
     {3, DT_WORD, 2, 0xFFFF, 2, 1},
     "01 03 00 01 00 01",
     E_FAIL,
     "BuildFrame error: invalid address range(65537 to 65537) of function 3, addresses end at 65535!",
     DT_WORD},
    {"dword across the last register",
     {3, DT_DWORD, 4, 0xFFFF, 0, 1},
     "01 03 FF FF 00 02",
     E_FAIL,
     "BuildFrame error: invalid address range(65535 to 65536) of function 3, addresses end at 65535!",
     DT_DWORD},
    {"coils across the last coil",
     {1, DT_BIT, 0, 0xFFF0, 0, 17},
     "01 01 FF F0 00 11",
     E_FAIL,
     "BuildFrame error: invalid address range(65520 to 65536) of function 1, addresses end at 65535!",
     DT_BIT},
    // 0x8001 elements of two registers each: a quantity the field cannot state is refused.
    {"quantity beyond 16 bits",
     {3, DT_DWORD, 4, 0, 0, 0x8001},
     "01 03 00 00 00 02",
     E_FAIL,
     "BuildFrame error: invalid quantity(65538) of function 3, the field holds at most 65535!",
     DT_DWORD},
    {"double offset past the end",
     {3, DT_DOUBLE, 8, 0xFFF0, 0x0005, 1},
     "01 03 00 04 00 04",
     E_FAIL,
     "BuildFrame error: invalid address range(65540 to 65543) of function 3, addresses end at 65535!",
     DT_DOUBLE},
    // Each code's own limits on the quantity.
    {"126 registers",
     {3, DT_WORD, 2, 0, 0, 126},
     "01 03 00 00 00 7E",
     E_FAIL,
     "BuildFrame error: invalid quantity(126) of function 3, it takes 1 to 125!",
     DT_WORD},
    {"2001 inputs",
     {2, DT_BIT, 0, 0, 0, 2001},
     "01 02 00 00 07 D1",
     E_FAIL,
     "BuildFrame error: invalid quantity(2001) of function 2, it takes 1 to 2000!",
     DT_BIT},
    {"no registers",
     {4, DT_WORD, 2, 0, 0, 0},
     "01 04 00 00 00 00",
     E_FAIL,
     "BuildFrame error: invalid quantity(0) of function 4, it takes 1 to 125!",
     DT_WORD},
    {"exception status", {7, DT_WORD, 2, 5, 0, 1}, "01 07", S_OK, nullptr, DT_WORD},
    {"file record reads words",
     {20, DT_FLOAT, 4, 0x10, 2, 4, 1, 0x0102},
     "01 14 07 06 01 02 00 12 00 04",
     S_OK,
     nullptr,
     DT_WORD},
    {"65 03", {63, DT_WORD, 2, 0x20, 1, 3}, "01 41 03 00 21 00 03", S_OK, nullptr, DT_WORD},
    {"61 goes out as it is, quantity only",
     {61, DT_WORD, 2, 0x20, 0, 3},
     "01 3D 00 03",
     S_OK,
     nullptr,
     DT_WORD},
    {"100: quantity only", {100, DT_WORD, 2, 9, 0, 5}, "01 64 00 05", S_OK, nullptr, DT_WORD},
    // No request has the layout of a code without one.
    {"200 marks exception answers",
     {200, DT_WORD, 2, 9, 0, 5},
     "01",
     E_FAIL,
     "BuildFrame error: function code 200 has bit 7 set, which marks exception answers!",
     DT_WORD},
    {"a free entry builds nothing",
     {0, DT_BIT, 0, 0, 0, 1},
     "01",
     E_FAIL,
     "BuildFrame error: function code 0 names no function!",
     DT_BIT},
    {"bits with a register code",
     {3, DT_BIT, 0, 0, 0, 8},
     "01 03",
     E_FAIL,
     "BuildFrame error: invalid data type!",
     DT_BIT},
    {"slave 247", {3, DT_WORD, 2, 0, 0, 1, 1, 0, 247}, "F7 03 00 00 00 01", S_OK, nullptr, DT_WORD},
    {"packed coils cannot be read",
     {15, DT_PACKED_COILS, 1, 0, 0, 1},
     "01 0F",
     E_FAIL,
     "BuildFrame error: invalid data type!",
     DT_PACKED_COILS},
    {"unknown type", {3, 200, 2, 0, 0, 1}, "01 03", E_FAIL, "BuildFrame error: invalid data type!", 200},
    {"bad type after the file record prefix",
     {20, 12, 2, 0, 0, 1, 1, 9},
     "01 14 07 06 00 09",
     E_FAIL,
     "BuildFrame error: invalid data type!",
     12},
    {"code 7 still checks the type",
     {7, 12, 2, 0, 0, 1},
     "01 07",
     E_FAIL,
     "BuildFrame error: invalid data type!",
     12},
    {"65 03 with a bad type",
     {63, 13, 2, 0, 0, 1},
     "01 41 03",
     E_FAIL,
     "BuildFrame error: invalid data type!",
     13},
};

std::vector<std::string> Lines(const char* line) {
    return line ? std::vector<std::string>{line} : std::vector<std::string>{};
}

TEST(BuildFrame, ReadRequests) {
    for (const ReadCase& c : kReads) {
        SCOPED_TRACE(c.name);
        LayerRig rig;
        CModbusFunction req = Make(c.req, false);
        CBuffer frame;
        LogCapture log;
        EXPECT_EQ(rig.layer.BuildFrame(req, frame, FALSE, 0, 0), c.hr);
        EXPECT_EQ(log.Lines(), Lines(c.log));
        EXPECT_EQ(ToHex(frame), ToHex(Hex(c.pdu)));
        EXPECT_EQ(req.byDataType, c.typeAfter);
        EXPECT_EQ(rig.layer.byCpu, c.req.cpu);
    }
}

// Elements of a write's value handle.
struct V {
    enum Kind { U16, TEXT } kind;
    unsigned u;
    const char* s;
};
V U(unsigned v) {
    return {V::U16, v, nullptr};
}
V S(const char* s) {
    return {V::TEXT, 0, s};
}

struct WriteCase {
    const char* name;
    Req req;
    std::vector<V> values; // empty: value handle 0
    uint16_t first;
    const char* pdu;
    HRESULT hr;
    const char* log;
    uint8_t typeAfter;
};

const std::vector<WriteCase>& WriteCases() {
    static const std::vector<WriteCase> cases = {
        {"one word with 6",
         {6, DT_WORD, 2, 5, 0, 1},
         {U(0x1234)},
         0,
         "01 06 00 05 12 34",
         S_OK,
         nullptr,
         DT_WORD},
        {"one word with 6, byte order",
         {6, DT_WORD, 2, 5, 0, 1, 1, 0, 1, 0, 1},
         {U(0x1234)},
         0,
         "01 06 00 05 34 12",
         S_OK,
         nullptr,
         DT_WORD},
        {"two words with 16",
         {16, DT_WORD, 2, 0x100, 1, 2},
         {U(0x0102), U(0xA0B0)},
         0,
         "01 10 01 01 00 02 04 01 02 A0 B0",
         S_OK,
         nullptr,
         DT_WORD},
        {"words from the first index on",
         {16, DT_WORD, 2, 0, 0, 2},
         {U(1), U(2), U(3)},
         1,
         "01 10 00 00 00 02 04 00 02 00 03",
         S_OK,
         nullptr,
         DT_WORD},
        {"ten coils with 15",
         {15, DT_PACKED_COILS, 1, 0x13, 0, 10},
         {U(1), U(0), U(1), U(1), U(0), U(0), U(1), U(1), U(1), U(0)},
         0,
         "01 0F 00 13 00 0A 02 CD 01",
         S_OK,
         nullptr,
         DT_PACKED_COILS},
        {"single coil on", {5, DT_BIT, 1, 0xAC, 0, 1}, {U(2)}, 0, "01 05 00 AC FF 00", S_OK, nullptr, DT_BIT},
        {"single coil off",
         {5, DT_BIT, 1, 0xAC, 1, 1},
         {U(0)},
         0,
         "01 05 00 AD 00 00",
         S_OK,
         nullptr,
         DT_BIT},
        // A register code states no quantity of bits.
        {"bit type with a register write code",
         {16, DT_BIT, 1, 0x20, 0, 1},
         {U(1)},
         0,
         "01 10",
         E_FAIL,
         "CModbusLayer::BuildFrame error: invalid byDataType!",
         DT_BIT},
        {"packed coils with a register write code",
         {16, DT_PACKED_COILS, 1, 0x20, 0, 1},
         {U(1)},
         0,
         "01 10",
         E_FAIL,
         "CModbusLayer::BuildFrame error: invalid byDataType!",
         DT_PACKED_COILS},
        {"four bytes with 16",
         {16, DT_BYTE, 1, 0, 2, 4},
         {U(0x11), U(0x22), U(0x33), U(0x44)},
         0,
         "01 10 00 01 00 02 04 11 22 33 44",
         S_OK,
         nullptr,
         DT_BYTE},
        {"file record as words",
         {21, DT_DWORD, 4, 0x20, 1, 2, 1, 3},
         {U(0xBEEF), U(0x0102)},
         0,
         "01 15 0B 06 00 03 00 21 00 02 BE EF 01 02",
         S_OK,
         nullptr,
         DT_WORD},
        {"65 01 carries no value", {61, DT_WORD, 2, 0, 0, 1}, {}, 0, "01 41 01 01", S_OK, nullptr, DT_WORD},
        {"65 02 carries no value",
         {62, DT_FLOAT, 4, 9, 9, 9},
         {U(7)},
         0,
         "01 41 02 01",
         S_OK,
         nullptr,
         DT_FLOAT},
        {"two-value write",
         {22, DT_WORD, 2, 0x10, 3, 2, 1000},
         {U(0xF2F2), U(0x0025)},
         0,
         "01 16 00 10 F2 F2 00 25",
         S_OK,
         nullptr,
         DT_WORD},
        {"two-value write, unreadable element is 0",
         {22, DT_WORD, 2, 4, 0, 2, 1000},
         {U(0x00FF), S("x")},
         0,
         "01 16 00 04 00 FF 00 00",
         S_OK,
         nullptr,
         DT_WORD},
        // Code 22 has the layout of a mask write whatever the tag's number, and N2 1000 takes it only.
        {"mask write through its own number",
         {22, DT_WORD, 2, 0x14, 0, 2, 40},
         {U(0xF0F0), U(0x0F0F)},
         0,
         "01 16 00 14 F0 F0 0F 0F",
         S_OK,
         nullptr,
         DT_WORD},
        {"mask write of a dword entry",
         {22, DT_DWORD, 4, 0x14, 0, 2, 40},
         {U(0xF0F0), U(0x0F0F)},
         0,
         "01 16 00 14 F0 F0 0F 0F",
         S_OK,
         nullptr,
         DT_DWORD},
        {"two-value write of another code",
         {16, DT_WORD, 2, 0x64, 0, 2, 1000},
         {U(0xF0F0), U(0x0025)},
         0,
         "01 10",
         E_FAIL,
         "BuildFrame error: the two-value write (N2 1000) is a mask write, function code 16 is not 22!",
         DT_WORD},
        {"two-value write with one value",
         {22, DT_WORD, 2, 4, 0, 1, 1000},
         {U(1)},
         0,
         "01 16",
         E_FAIL,
         "BuildFrame error: invalid array wSize(1)!",
         DT_WORD},
        {"two-value write with three values",
         {22, DT_WORD, 2, 4, 0, 3, 1000},
         {U(1), U(2), U(3)},
         0,
         "01 16",
         E_FAIL,
         "BuildFrame error: invalid array wSize(3)!",
         DT_WORD},
        {"other code",
         {100, DT_WORD, 2, 3, 0, 1},
         {U(0x1234)},
         0,
         "01 64 00 03 00 01 02 12 34",
         S_OK,
         nullptr,
         DT_WORD},
        {"no elements: quantity and byte count 0",
         {16, DT_DOUBLE, 8, 0, 0, 0},
         {},
         0,
         "01 10 00 00 00 00 00",
         E_FAIL,
         "BuildFrame error: invalid quantity(0) of function 16, it takes 1 to 123!",
         DT_DOUBLE},
        {"write code 200",
         {200, DT_WORD, 2, 0, 0, 1},
         {U(1)},
         0,
         "01",
         E_FAIL,
         "BuildFrame error: function code 200 has bit 7 set, which marks exception answers!",
         DT_WORD},
        {"registers across the last register",
         {16, DT_WORD, 2, 0xFFFF, 0, 2},
         {U(1), U(2)},
         0,
         "01 10 FF FF 00 02 04 00 01 00 02",
         E_FAIL,
         "BuildFrame error: invalid address range(65535 to 65536) of function 16, addresses end at 65535!",
         DT_WORD},
        {"unknown type",
         {16, 13, 2, 0, 0, 1},
         {U(1)},
         0,
         "01 10",
         E_FAIL,
         "CModbusLayer::BuildFrame error: invalid byDataType!",
         13},
        {"unknown type after the file record prefix",
         {21, 99, 2, 0, 0, 1, 1, 2},
         {U(1)},
         0,
         "01 15 09 06 00 02",
         E_FAIL,
         "CModbusLayer::BuildFrame error: invalid byDataType!",
         99},
        // A data field SetData cannot encode: the request is refused with SetData's line.
        {"bad bcd size: refused after the header",
         {16, DT_BCD, 3, 0, 0, 1},
         {U(12)},
         0,
         "01 10 00 00 00 02 04",
         E_FAIL,
         "CModbusLayer::SetData error: invalid byDataTypeSize in type BCD (3)!",
         DT_BCD},
        // One value per single write: three coils would go out as the first alone.
        {"single coil write of three",
         {5, DT_BIT, 1, 0x10, 0, 3},
         {U(1), U(0), U(1)},
         0,
         "01 05 00 10 FF 00",
         E_FAIL,
         "BuildFrame error: invalid quantity(3) of function 5, it takes 1 to 1!",
         DT_BIT},
        {"broadcast",
         {6, DT_INT16, 2, 1, 0, 1, 1, 0, 0},
         {U(0xFFFF)},
         0,
         "00 06 00 01 FF FF",
         S_OK,
         nullptr,
         DT_INT16},
    };
    return cases;
}

TEST(BuildFrame, WriteRequests) {
    for (const WriteCase& c : WriteCases()) {
        SCOPED_TRACE(c.name);
        OwnedValue value;
        HVALUE h = 0;
        if (!c.values.empty()) {
            h = value.h;
            ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, uint16_t(c.values.size())));
            for (size_t i = 0; i < c.values.size(); ++i) {
                const V& v = c.values[i];
                ASSERT_TRUE(v.kind == V::U16 ? hvSetElemU16(h, uint16_t(i), uint16_t(v.u))
                                             : hvSetElemStr(h, uint16_t(i), v.s));
            }
        }
        LayerRig rig;
        rig.layer.bReverseFrame = TRUE;
        CModbusFunction req = Make(c.req, true);
        CBuffer frame;
        LogCapture log;
        EXPECT_EQ(rig.layer.BuildFrame(req, frame, TRUE, h, c.first), c.hr);
        EXPECT_EQ(log.Lines(), Lines(c.log));
        EXPECT_EQ(ToHex(frame), ToHex(Hex(c.pdu)));
        EXPECT_EQ(req.byDataType, c.typeAfter);
        EXPECT_EQ(rig.layer.byCpu, c.req.cpu);
        EXPECT_TRUE(rig.layer.bReverseFrame) << "a write must leave the read's frame order alone";
    }
}

// Every field a request states about what follows must fit its field and agree with what
// follows, and the PDU must keep within 253 bytes; otherwise the request is refused before it can
// be sent, with a line naming the field and the numbers.
TEST(BuildFrame, RequestsWhoseFieldsCannotBeRightAreRefused) {
    struct Case {
        const char* name;
        Req req;
        bool write;
        uint16_t values; // elements of the value handle (0: none)
        uint16_t first;
        const char* line; // nullptr: built
    };
    const Case cases[] = {
        {"123 registers", {16, DT_WORD, 2, 0, 0, 123}, true, 123, 0, nullptr},
        {"124 registers: PDU of 254 bytes",
         {16, DT_WORD, 2, 0, 0, 124},
         true,
         124,
         0,
         "BuildFrame error: invalid PDU size(254) of function 16, at most 253 bytes!"},
        {"128 registers: byte count 256",
         {16, DT_WORD, 2, 0, 0, 128},
         true,
         128,
         0,
         "BuildFrame error: invalid byte count(256) of function 16, the field holds at most 255!"},
        {"200 registers of a code without a size limit",
         {100, DT_WORD, 2, 0, 0, 200},
         true,
         200,
         0,
         "BuildFrame error: invalid byte count(400) of function 100, the field holds at most 255!"},
        {"1968 coils", {15, DT_PACKED_COILS, 1, 0, 0, 1968}, true, 1968, 0, nullptr},
        {"2041 coils: byte count 256",
         {15, DT_PACKED_COILS, 1, 0, 0, 2041},
         true,
         2041,
         0,
         "BuildFrame error: invalid byte count(256) of function 15, the field holds at most 255!"},
        {"122 records", {21, DT_WORD, 2, 0, 0, 122}, true, 122, 0, nullptr},
        {"123 records: PDU of 255 bytes",
         {21, DT_WORD, 2, 0, 0, 123},
         true,
         123,
         0,
         "BuildFrame error: invalid PDU size(255) of function 21, at most 253 bytes!"},
        {"125 records: data length 257",
         {21, DT_WORD, 2, 0, 0, 125},
         true,
         125,
         0,
         "BuildFrame error: invalid request data length(257) of function 21, the field holds at most 255!"},
        {"records beyond the value's 16-bit end",
         {21, DT_WORD, 2, 0, 0, 2},
         true,
         2,
         65535,
         "BuildFrame error: invalid request data length(11) of function 21, 0 record data bytes follow!"},
        {"registers beyond the value's 16-bit end",
         {16, DT_WORD, 2, 0, 0, 2},
         true,
         2,
         65535,
         "BuildFrame error: invalid byte count(4) of function 16, 0 data bytes follow!"},
        {"odd count of bytes",
         {16, DT_BYTE, 1, 0, 0, 3},
         true,
         3,
         0,
         "BuildFrame error: invalid byte count(4) of function 16, 3 data bytes follow!"},
        {"single register without a value",
         {6, DT_WORD, 2, 0, 0, 0},
         true,
         0,
         0,
         "BuildFrame error: invalid value of function 6, 0 bytes instead of 2!"},
        {"single register of two words",
         {6, DT_WORD, 2, 0, 0, 2},
         true,
         2,
         0,
         "BuildFrame error: invalid value of function 6, 4 bytes instead of 2!"},
        {"read of 0x8000 doubles",
         {3, DT_DOUBLE, 8, 0, 0, 0x4000},
         false,
         0,
         0,
         "BuildFrame error: invalid quantity(65536) of function 3, the field holds at most 65535!"},
        {"read of 0x3FFF doubles",
         {3, DT_DOUBLE, 8, 0, 0, 0x3FFF},
         false,
         0,
         0,
         "BuildFrame error: invalid quantity(65532) of function 3, it takes 1 to 125!"},
        {"read of 31 doubles", {3, DT_DOUBLE, 8, 0, 0, 31}, false, 0, 0, nullptr},
        {"1969 coils",
         {15, DT_PACKED_COILS, 1, 0, 0, 1969},
         true,
         1969,
         0,
         "BuildFrame error: invalid quantity(1969) of function 15, it takes 1 to 1968!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedValue value;
        if (c.values) {
            ASSERT_TRUE(hvDim(value.h, HV_TYPE_VARIANT_ARRAY, c.values));
        }
        LayerRig rig;
        CModbusFunction req = Make(c.req, c.write);
        CBuffer frame;
        LogCapture log;
        EXPECT_EQ(rig.layer.BuildFrame(req, frame, c.write ? TRUE : FALSE, c.values ? value.h : 0, c.first),
                  c.line ? E_FAIL : S_OK);
        EXPECT_EQ(log.Lines(), Lines(c.line));
    }
}

TEST(BuildFrame, ReadSetsTheFrameOrderOfTheAnswer) {
    LayerRig rig;
    CBuffer frame;
    CModbusFunction reversed = Make({3, DT_WORD, 2, 0, 0, 1, 1, 0, 9, 1}, false);
    ASSERT_EQ(rig.layer.BuildFrame(reversed, frame, FALSE, 0, 0), S_OK);
    EXPECT_TRUE(rig.layer.bReverseFrame);
    EXPECT_EQ(rig.layer.byCpu, 9);
    CModbusFunction plain = Make({3, DT_WORD, 2, 0, 0, 1, 1, 0, 4, 0}, false);
    ASSERT_EQ(rig.layer.BuildFrame(plain, frame, FALSE, 0, 0), S_OK);
    EXPECT_FALSE(rig.layer.bReverseFrame);
    EXPECT_EQ(rig.layer.byCpu, 4);
}

// A full frame loses bytes rather than memory; the buffer says so.
TEST(BuildFrame, FullFrameOverflowsCleanly) {
    LayerRig rig;
    CBuffer frame;
    for (uint32_t i = 0; i < CBuffer::CAPACITY - 3; ++i)
        frame.Append(0xEE);
    CModbusFunction req = Make({3, DT_WORD, 2, 0, 0, 1}, false);
    rig.layer.BuildFrame(req, frame, FALSE, 0, 0);
    EXPECT_EQ(frame.m_dwCount, uint32_t(CBuffer::CAPACITY));
    EXPECT_TRUE(frame.m_bOverflow);
}

} // namespace
