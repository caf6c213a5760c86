// The read and write paths against a link that answers like a slave: splitting, refusals,
// broadcasts, the status tag, the default slave and the swap-address pause.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "HostTestSupport.h"

namespace {

// Reads two bytes, high byte first, as Modbus sends addresses and registers: 0x01 0xF4 gives 500.
// The casts keep a byte of 0x80 or more from being sign-extended into the upper bits.
unsigned W(const std::string& p, size_t i) {
    return (uint8_t(p[i]) << 8) | uint8_t(p[i + 1]);
}

const std::vector<FnDef> kFunctions = {
    {1, 3, 16, 6, 2},
    {2, 3, 16, 7, 4},
    {3, 1, 15, 0, 1},
    {4, 3, 6, 6, 2},
    {5, 1, 5, 0, 1},
    {6, 7, 16, 2, 1},
    {7, 3, 16, 10, 200},
    {8, 3, 16, 2, 1},
    {9, 3, 21, 6, 2},
    {10, 3, 16, 13, 2},
    {11, 3, 16, 7, 4, 0, 1, 0, 1},
    {12, 3, 16, 10, 5},
    {13, 3, 61, 6, 2},
    {14, 100, 100, 6, 2},
    {15, 3, 16, 8, 2},  // a float of 2 bytes
    {16, 3, 16, 11, 3}, // a bcd of 3 bytes
    {17, 7, 16, 6, 2},  // the exception status as a word
    {18, 3, 22, 6, 2},  // a mask write through its own number
    {300, 4, 16, 6, 2}, // a number above the low byte
    {232, 3, 22, 6, 2}, // N2 1000: the mask write
};

// An initialized host with the functions above and a link that answers. The same mode goes into
// the settings and into the link, because the link unwraps requests and wraps answers in that
// framing; if the two differed, neither side could read the other.
struct Fixture {
    explicit Fixture(int mode, Settings extra = {}) {
        Settings s = {{"Varnel.ModbusMode", std::to_string(mode)},
                      {"Varnel.ConfigFile", FunctionText(kFunctions)}};
        // A case's own settings go after the two basic ones, so Initialize sees them all at once.
        s.insert(s.end(), extra.begin(), extra.end());
        HVALUE h = MakeSettings(s);
        host = std::make_unique<TestHost>(h, mode);
        hvRelease(h);
        // EXPECT is used because gtest's ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_EQ(host->Initialize(), S_OK);
    }
    // Start address and quantity of every request sent.
    std::vector<std::pair<unsigned, unsigned>> Requests() const {
        // Rebuilt from the recorded PDUs, where byte 0 is the slave, byte 1 the code, bytes 2 and
        // 3 the start and bytes 4 and 5 the quantity.
        std::vector<std::pair<unsigned, unsigned>> r;
        for (const std::string& p : host->io.pdus) {
            const uint8_t code = uint8_t(p[1]);
            // Codes 5 and 6 carry the value itself in bytes 4 and 5, so their quantity is given as
            // 1. A code with neither a start nor a quantity, such as 7, must not be passed through
            // here.
            r.emplace_back(W(p, 2), (code == 5 || code == 6) ? 1 : W(p, 4));
        }
        return r;
    }
    // Held by pointer because the settings value has to be built in the constructor body before
    // the host can be made from it.
    std::unique_ptr<TestHost> host;
};

// Keeps the captured lines unfiltered. Callers build their Fixture before the capture starts, so
// the trace lines from loading the function table do not get in.
template <class F> std::vector<std::string> LinesOf(F&& f) {
    LogCaptureBegin();
    f();
    return LogCaptureEnd();
}

// A tag, and the start and quantity of each request it should be split into. Quantities count
// registers or coils, not tag elements: 63 double words make 126 registers.
struct SplitCase {
    const char* name;
    int mode;
    bool write;
    uint16_t n2, n4, count, offset;
    std::vector<std::pair<unsigned, unsigned>> requests;
};
void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

// Checks the cut itself and then the data, so that a request with the right range but the wrong
// elements, or answers joined in the wrong order, would fail too.
TEST_P(SplitTest, RequestsAndValues) {
    const SplitCase& c = GetParam();
    Fixture f(c.mode);
    DRV_IO_REQUEST r = Request(c.write ? 10 : 9, 1, c.n2, 0, c.n4, c.count, c.offset);
    Value v;
    // The table counts from 0 and function numbers from 1. It is looked up after the fixture has
    // loaded its definitions.
    const CModbusFunction& def = FunctionTable[c.n2 - 1];
    const bool bits = def.byDataType == DT_BIT;
    if (c.write) {
        hvDim(v.h, HV_TYPE_VARIANT_ARRAY, c.count);
        // Every word element gets a value of its own, 1000 plus its index, so the data in a
        // request tells which element it came from. Coils alternate between off and on.
        for (uint16_t i = 0; i < c.count; ++i)
            hvSetElemU16(v.h, i, bits ? (i & 1) : uint16_t(1000 + i));
        ASSERT_EQ(f.host->IOWrite(&r, v.h), S_OK);
    } else {
        ASSERT_EQ(f.host->IORead(&r, v.h), S_OK);
    }
    EXPECT_EQ(f.Requests(), c.requests);
    if (c.write) {
        // The first data element of every request is the tag element at that request's distance.
        for (const std::string& p : f.host->io.pdus) {
            // A slave address and code precede the start, so it sits at byte 2 of the recorded
            // PDU.
            const unsigned s = W(p, 2), code = uint8_t(p[1]);
            // Distance from the tag's first register or coil. The offset counts elements, so it is
            // doubled for double words. In TcpWriteOffset the second request starts at 57, and 57
            // - 0 - 7 gives element 50, whose value is 1050.
            const unsigned rel = s - c.n4 - (def.byDataType == DT_DWORD ? 2 * c.offset : c.offset);
            // Two registers make one double word: the second request of AsciiWriteDwords starts at
            // 58 and so begins with element 29.
            const unsigned index = def.byDataType == DT_DWORD ? rel / 2 : rel;
            if (code == 16) {
                // Data of code 16 starts at byte 7, after the byte count. A double word is sent
                // here with its high word first, which is 0 for values this small, so the number
                // itself is at byte 9.
                EXPECT_EQ(W(p, def.byDataType == DT_DWORD ? 9 : 7), 1000 + index) << "request at " << s;
            }
            if (code == 6) {
                EXPECT_EQ(W(p, 4), 1000 + index);
            }
            if (code == 5) {
                // A single coil is switched on with 0xFF00 and off with 0.
                EXPECT_EQ(W(p, 4), (index & 1) ? 0xFF00u : 0u);
            }
            if (code == 15) {
                // Coils are packed from the lowest bit up, so the first coil of a request is bit 0
                // of its first data byte.
                EXPECT_EQ(uint8_t(p[7]) & 1, int(index & 1));
            }
        }
        return;
    }
    // The count must be exact even where the answer has bits to spare: 2001 coils end with a
    // request for one coil, which is answered with a whole byte.
    ASSERT_EQ(hvGetCount(v.h), c.count);
    for (uint16_t i = 0; i < c.count; ++i) {
        // The link answers register a with a + 1 and has the odd coils on, so the expected value
        // follows from the address. In RtuOffsetSplitKeepsAll element 0 lies at 10 + 5 = 15 and
        // reads 16. This holds for elements of one register or coil; for double words and strings
        // the count and the requests are checked, not the values.
        const unsigned addr = c.n4 + c.offset + i;
        if (bits) {
            double d = -1;
            ASSERT_TRUE(hvGetElemDouble(v.h, i, &d)) << i;
            EXPECT_EQ(d, double(addr & 1)) << i;
        } else if (def.byDataType == DT_WORD) {
            uint16_t w = 0;
            ASSERT_TRUE(hvGetElemU16(v.h, i, &w)) << i;
            EXPECT_EQ(w, (addr + 1) & 0xFFFF) << i;
        }
    }
}

// A request holds whole elements only. RTU reads 125 words at once, but for double words it stops
// at 124 registers, since the 125th would cut an element in half. The limit depends on framing and
// code: ASCII reads 61 registers, and code 16 writes 123 registers in RTU, 50 in TCP and 58 for
// double words in ASCII. Codes 5 and 6 send one request per element.
INSTANTIATE_TEST_SUITE_P(
    Framings, SplitTest,
    ::testing::Values(
        SplitCase{"RtuWords200", 0, false, 1, 0, 200, 0, {{0, 125}, {125, 75}}},
        SplitCase{"RtuDwords63", 0, false, 2, 0, 63, 0, {{0, 124}, {124, 2}}},
        SplitCase{"RtuBits2001Trimmed", 0, false, 3, 0, 2001, 0, {{0, 2000}, {2000, 1}}},
        SplitCase{"AsciiWords100", 1, false, 1, 0, 100, 0, {{0, 61}, {61, 39}}},
        SplitCase{"TcpWords125Whole", 2, false, 1, 0, 125, 0, {{0, 125}}},
        SplitCase{"RtuOffsetSplitKeepsAll", 0, false, 1, 10, 130, 5, {{15, 125}, {140, 5}}},
        SplitCase{"RtuWrite16Of200", 0, true, 1, 0, 200, 0, {{0, 123}, {123, 77}}},
        SplitCase{"TcpWrite16Of200", 2, true, 1, 0, 200, 0, {{0, 50}, {50, 50}, {100, 50}, {150, 50}}},
        SplitCase{"TcpWriteOffset", 2, true, 1, 0, 60, 7, {{7, 50}, {57, 10}}},
        SplitCase{"AsciiWriteDwords", 1, true, 2, 0, 40, 0, {{0, 58}, {58, 22}}},
        SplitCase{"Write6Of3", 0, true, 4, 0, 3, 0, {{0, 1}, {1, 1}, {2, 1}}},
        SplitCase{"SingleCoilsOneEach", 0, true, 5, 4, 3, 0, {{4, 1}, {5, 1}, {6, 1}}},
        SplitCase{"RtuCoils2001Trimmed", 0, true, 3, 0, 2001, 0, {{0, 1968}, {1968, 33}}},
        // A string of 5 bytes takes 3 registers: 41 of them fill one request, never 50 (150
        // registers, more than a device accepts).
        SplitCase{"RtuOddSizeStrings50", 0, false, 12, 0, 50, 0, {{0, 123}, {123, 27}}},
        SplitCase{"RtuOddSizeStringsOffset", 0, false, 12, 0, 2, 1, {{3, 6}}}),
    [](const auto& p) { return std::string(p.param.name); });

// A tag the host must turn down, with the result and the last log line expected. offset comes last
// and has a default, so rows that leave it out start at element 0.
struct RefusalCase {
    const char* name;
    Settings extra;
    int mode;
    bool write;
    uint16_t n1, n2, n4, count;
    bool connected;
    HRESULT result;
    std::string lastLine;
    uint16_t offset = 0;
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Checks that a refusal comes before anything reaches the link and that the final line gives its
// reason. Earlier lines, such as the one that announces the call, are not compared.
TEST_P(RefusalTest, RefusedWithoutTraffic) {
    const RefusalCase& c = GetParam();
    Fixture f(c.mode, c.extra);
    // Set after the fixture has initialized the host, so an unplugged row tests the transfer and
    // not the start-up.
    f.host->io.connected = c.connected;
    DRV_IO_REQUEST r = Request(c.write ? 6 : 5, c.n1, c.n2, 0, c.n4, c.count, c.offset);
    Value v;
    // The array has as many elements as the tag writes, so a write row cannot be refused for
    // missing elements instead of for the reason it is about.
    hvDim(v.h, HV_TYPE_VARIANT_ARRAY, c.count);
    HRESULT hr = S_OK;
    auto lines = LinesOf([&] { hr = c.write ? f.host->IOWrite(&r, v.h) : f.host->IORead(&r, v.h); });
    EXPECT_EQ(hr, c.result);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.lastLine);
    // Looks at the raw bytes sent rather than at the decoded PDUs, so even a partial frame would
    // show.
    EXPECT_TRUE(f.host->io.sent.empty());
}

// With this setting n1 may go up to 256 and addresses count from 1, which changes both the limits
// and the texts of the refusals.
const Settings kOlder = {{"Varnel.Olderaddr", "1"}};
const char* k8bit =
    "ERROR: trying to access a 8 bit data type with 3 elements -> 8 bit data must be accessed in pairs "
    "(see note in the driver manual)!";
// Needs an even count to be reached by its rows: they use 2 elements, so the pair rule for the
// count is met and the offset alone is wrong.
const char* k8bitOffset =
    "ERROR: trying to access a 8 bit data type at offset 1 -> 8 bit data must be accessed in "
    "pairs (see note in the driver manual)!";

INSTANTIATE_TEST_SUITE_P(
    Paths, RefusalTest,
    ::testing::Values(
        RefusalCase{"ReadFunctionZero",
                    {},
                    0,
                    false,
                    1,
                    256,
                    0,
                    1,
                    true,
                    E_INVALIDARG,
                    "ERROR: invalid n2(256) - function number 0 does not exist, use 1-255!"},
        RefusalCase{"WriteFunctionZero",
                    {},
                    0,
                    true,
                    1,
                    0,
                    0,
                    1,
                    true,
                    E_INVALIDARG,
                    "ERROR: invalid n2(0) - function number 0 does not exist, use 1-255!"},
        RefusalCase{
            "N1Above255", {}, 0, false, 256, 1, 0, 1, true, E_INVALIDARG, "ERROR: invalid n1(0-255)!"},
        RefusalCase{"N1Above256Older", kOlder, 0, true, 257, 1, 1, 1, true, E_INVALIDARG,
                    "ERROR: invalid n1(0-256)!"},
        RefusalCase{
            "N1DefaultOff", {}, 0, false, 1000, 1, 0, 1, true, E_INVALIDARG, "ERROR: invalid n1(0-255)!"},
        RefusalCase{"N4ZeroOlder", kOlder, 0, false, 1, 1, 0, 1, true, E_INVALIDARG,
                    "ERROR: invalid n4 - minimum address when using older address must be 1!"},
        RefusalCase{"N1Is256OlderRead", kOlder, 0, false, 256, 1, 1, 1, true, E_FAIL,
                    "Error: invalid slave address (broadcast is not supported in read commands)!"},
        RefusalCase{"N1Is256OlderWriteIsNoBroadcast", kOlder, 0, true, 256, 1, 1, 1, true, E_INVALIDARG,
                    "ERROR: invalid n1(256) - slave address 0 is broadcast, write it as n1=0!"},
        RefusalCase{"ReadBroadcast",
                    {},
                    0,
                    false,
                    0,
                    1,
                    0,
                    1,
                    true,
                    E_FAIL,
                    "Error: invalid slave address (broadcast is not supported in read commands)!"},
        RefusalCase{"ReadUnplugged",
                    {},
                    0,
                    false,
                    1,
                    1,
                    0,
                    1,
                    false,
                    E_FAIL,
                    "-> Failed, physical layer not connected!"},
        RefusalCase{"WriteUnplugged",
                    {},
                    0,
                    true,
                    1,
                    1,
                    0,
                    1,
                    false,
                    E_FAIL,
                    "Failed, physical layer not connected!"},
        RefusalCase{"Read8BitOdd", {}, 0, false, 1, 8, 0, 3, true, E_INVALIDARG, k8bit},
        RefusalCase{"Write8BitOdd", {}, 0, true, 1, 8, 0, 3, true, E_INVALIDARG, k8bit},
        RefusalCase{"Read8BitOddOffset", {}, 0, false, 1, 8, 0, 2, true, E_INVALIDARG, k8bitOffset, 1},
        RefusalCase{"Write8BitOddOffset", {}, 0, true, 1, 8, 0, 2, true, E_INVALIDARG, k8bitOffset, 1},
        RefusalCase{"ReadOfAFreeEntry",
                    {},
                    0,
                    false,
                    1,
                    20,
                    0,
                    1,
                    true,
                    E_INVALIDARG,
                    "ERROR: function 20 is not defined (function code 0), request refused!"},
        RefusalCase{
            "ElementLargerThanRequest",
            {},
            1,
            false,
            1,
            7,
            0,
            2,
            true,
            E_INVALIDARG,
            "ERROR: one element of 200 bytes does not fit into one request of function 3 (at most 122 "
            "bytes), request refused!"},
        RefusalCase{"BroadcastFileWrite", {}, 0, true, 0, 9, 0, 1, true, E_FAIL, "Error: WriteData failed!"},
        // Entries whose code, type and size cannot agree fail before sending, naming the reason.
        RefusalCase{
            "TypeWithoutName",
            {},
            0,
            false,
            1,
            10,
            0,
            1,
            true,
            E_INVALIDARG,
            "ERROR: function 10 cannot be read: data type 13 has no name (the types are 0 bit to 11 bcd), "
            "request refused!"},
        RefusalCase{"FloatOfTwoBytes",
                    {},
                    0,
                    false,
                    1,
                    15,
                    0,
                    120,
                    true,
                    E_INVALIDARG,
                    "ERROR: function 15 cannot be read: type float takes 4 bytes, not 2, request refused!"},
        RefusalCase{
            "BcdOfThreeBytes",
            {},
            2,
            true,
            1,
            16,
            0,
            1,
            true,
            E_INVALIDARG,
            "ERROR: function 16 cannot be written: type bcd writes 2 or 4 bytes, not 3, request refused!"},
        RefusalCase{"ExceptionStatusAsWord",
                    {},
                    1,
                    false,
                    1,
                    17,
                    0,
                    1,
                    true,
                    E_INVALIDARG,
                    "ERROR: function 17 cannot be read: function code 7 answers one byte, type word takes 2, "
                    "request refused!"},
        RefusalCase{
            "ExceptionStatusOfTwoBytes",
            {},
            0,
            false,
            1,
            6,
            0,
            2,
            true,
            E_INVALIDARG,
            "ERROR: function 6 takes at most 1 element in one request (function code 7), request refused!"},
        // A split runs to the last address and no further: nothing wraps to address 0.
        RefusalCase{"PastTheLastAddress",
                    {},
                    0,
                    false,
                    1,
                    1,
                    65500,
                    100,
                    true,
                    E_INVALIDARG,
                    "ERROR: function 1: addresses 65500 to 65599 run past 65535, request refused!"},
        RefusalCase{"OffsetPastTheLastAddress",
                    {},
                    2,
                    true,
                    1,
                    1,
                    65535,
                    1,
                    true,
                    E_INVALIDARG,
                    "ERROR: function 1: addresses 65536 to 65536 run past 65535, request refused!",
                    1}),
    [](const auto& p) { return std::string(p.param.name); });

// Codes the framings give no request size for are sent whole, as one request, in every mode.
struct WholeCase {
    const char* name;
    bool write;
    uint16_t n2, count;
    // Elements to write, one 16-bit value each; left empty for reads.
    std::vector<uint16_t> values;
    std::string pdu;     // slave address first
    unsigned firstValue; // element 0 after a read
};
void PrintTo(const WholeCase& c, std::ostream* os) {
    *os << c.name;
}

class WholeTest : public ::testing::TestWithParam<std::tuple<int, WholeCase>> {};

// The start 0x20 is nonzero, so a PDU shows at once whether its code carries a start address: the
// mask write has 0x00 0x20 after the code, while the other three leave it out.
TEST_P(WholeTest, GoesOutAsOneRequest) {
    const int mode = std::get<0>(GetParam());
    const WholeCase& c = std::get<1>(GetParam());
    Fixture f(mode);
    DRV_IO_REQUEST r = Request(c.write ? 10 : 9, 1, c.n2, 0, 0x20, c.count);
    Value v;
    if (c.write) {
        // Sized by the row's values. For the mask write these are the two masks, which follow the
        // address in the PDU.
        hvDim(v.h, HV_TYPE_VARIANT_ARRAY, uint16_t(c.values.size()));
        for (size_t i = 0; i < c.values.size(); ++i)
            hvSetElemU16(v.h, uint16_t(i), c.values[i]);
    }
    const HRESULT hr = c.write ? f.host->IOWrite(&r, v.h) : f.host->IORead(&r, v.h);
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(f.host->io.pdus.size(), 1u);
    // The link records the PDU with the framing removed, so one expected string serves all three
    // modes.
    EXPECT_EQ(f.host->io.pdus[0], c.pdu);
    if (!c.write) {
        uint16_t got = 0;
        ASSERT_TRUE(hvGetElemU16(v.h, 0, &got));
        EXPECT_EQ(got, c.firstValue);
    }
}

const WholeCase kWholeCases[] = {
    // The exception status byte as the one byte it is; a read of another code carries only its
    // quantity.
    {"ExceptionStatus", false, 6, 1, {}, std::string("\x01\x07", 2), 0x5A},
    {"MaskWrite", true, 1000, 2, {0xF2F2, 0x0025}, std::string("\x01\x16\x00\x20\xF2\xF2\x00\x25", 8), 0},
    {"SubFunctionWrite", true, 13, 1, {7}, std::string("\x01\x41\x01\x01", 4), 0},
    {"CodeOfTheUsersOwn", false, 14, 1, {}, std::string("\x01\x64\x00\x01", 4), 0x3344},
    // Code 22 is a mask write, whatever number the tag reaches it by.
    {"MaskWriteOwnNumber",
     true,
     18,
     2,
     {0xF0F0, 0x0F0F},
     std::string("\x01\x16\x00\x20\xF0\xF0\x0F\x0F", 8),
     0},
    // N2 selects its own entry when the table has one; otherwise its low byte does.
    {"NumberAboveTheLowByte", false, 300, 1, {}, std::string("\x01\x04\x00\x20\x00\x01", 6), 0x21},
    {"LowByteWhereNoEntry", false, 257, 1, {}, std::string("\x01\x03\x00\x20\x00\x01", 6), 0x21},
};

// gtest needs a unique name for each combination, so the mode is put before the row's name, as in
// "AsciiMaskWrite". The mode number indexes the array, so its order must stay 0, 1, 2.
std::string WholeName(const ::testing::TestParamInfo<std::tuple<int, WholeCase>>& info) {
    static const char* const modes[] = {"Rtu", "Ascii", "Tcp"};
    return std::string(modes[std::get<0>(info.param)]) + std::get<1>(info.param).name;
}

// Three modes times four rows give twelve tests.
INSTANTIATE_TEST_SUITE_P(Modes, WholeTest,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::ValuesIn(kWholeCases)),
                         WholeName);

// What the host's value must hold for a write: every element the tag writes, or a scalar for a
// tag of one element. A missing element is refused instead of going to the device as 0.
TEST(HostWrite, ValueShapes) {
    enum Shape { ARRAY, INT, TEXT, EMPTY };
    // The expected PDUs follow from the values: 1500 is 0x05DC, and an array starts with 7. "OK"
    // for a string of 5 bytes takes 3 registers, so the byte count is 6 and four zero bytes follow
    // the text. Extra array elements are ignored, while text and number tags do not accept each
    // other's scalars.
    const struct {
        const char* what;
        Shape shape;
        // elements sizes an ARRAY value; the other shapes leave it at 0.
        uint16_t elements, n2, count;
        HRESULT result;
        std::string pdu;     // on success
        std::string message; // on refusal, the last line
    } cases[] = {
        {"array of the tag's count", ARRAY, 2, 4, 2, S_OK, std::string("\x01\x06\x00\x20\x00\x07", 6), ""},
        {"longer array", ARRAY, 5, 4, 1, S_OK, std::string("\x01\x06\x00\x20\x00\x07", 6), ""},
        {"integer scalar", INT, 0, 4, 1, S_OK, std::string("\x01\x06\x00\x20\x05\xDC", 6), ""},
        {"text scalar", TEXT, 0, 12, 1, S_OK, std::string("\x01\x10\x00\x20\x00\x03\x06OK\0\0\0\0", 13), ""},
        {"short array", ARRAY, 2, 4, 3, E_INVALIDARG, "",
         "ERROR: the value holds 2 elements, the tag writes 3, request refused!"},
        {"scalar for two elements", INT, 0, 4, 2, E_INVALIDARG, "",
         "ERROR: the value holds no elements, the tag writes 2, request refused!"},
        {"empty value", EMPTY, 0, 4, 1, E_INVALIDARG, "",
         "ERROR: the value holds no elements, the tag writes 1, request refused!"},
        {"text scalar for a number", TEXT, 0, 4, 1, E_INVALIDARG, "",
         "ERROR: a text value for a tag of numbers, request refused!"},
        {"integer scalar for a text", INT, 0, 12, 1, E_INVALIDARG, "",
         "ERROR: a number for a text tag, request refused!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new host for each row, so the recorded PDUs start empty and a refusal can be
        // recognized by there being none.
        Fixture f(2);
        DRV_IO_REQUEST r = Request(10, 1, c.n2, 0, 0x20, c.count);
        Value v;
        // EMPTY has no branch here: the value is passed on just as it was constructed.
        if (c.shape == ARRAY) {
            hvDim(v.h, HV_TYPE_VARIANT_ARRAY, c.elements);
            for (uint16_t i = 0; i < c.elements; ++i)
                hvSetElemU16(v.h, i, uint16_t(7 + i));
        } else if (c.shape == INT) {
            hvSetInt(v.h, 1500);
        } else if (c.shape == TEXT) {
            hvSetStr(v.h, "OK");
        }
        // Starts as a failure, so a row that expects S_OK cannot pass on the initial value.
        HRESULT hr = E_FAIL;
        const auto lines = LinesOf([&] { hr = f.host->IOWrite(&r, v.h); });
        EXPECT_EQ(hr, c.result);
        if (SUCCEEDED(c.result)) {
            ASSERT_FALSE(f.host->io.pdus.empty());
            // Function 4 writes one register per request, so the array of two elements sends a
            // second PDU; the first one is enough to check where the data starts.
            EXPECT_EQ(f.host->io.pdus[0], c.pdu);
        } else {
            EXPECT_TRUE(f.host->io.pdus.empty());
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), c.message);
        }
    }
}

// Slave 0 addresses every device and none of them replies, so the host must report success once
// the request is out.
TEST(HostWrite, BroadcastSendsWithoutWaiting) {
    Fixture f(0);
    DRV_IO_REQUEST r = Request(6, 0, 4, 0, 3, 1);
    Value v;
    hvSetInt(v.h, 77);
    // The link stays silent as a real broadcast would, so success cannot come from an echo.
    f.host->io.answering = false;
    std::vector<std::string> lines;
    HRESULT hr = E_FAIL;
    lines = LinesOf([&] { hr = f.host->IOWrite(&r, v.h); });
    EXPECT_EQ(hr, S_OK);
    ASSERT_EQ(f.host->io.pdus.size(), 1u);
    EXPECT_EQ(uint8_t(f.host->io.pdus[0][0]), 0);
    // No read of the link may be tried at all; waiting for a time-out would also end without an
    // answer, but it would be counted here.
    EXPECT_EQ(f.host->io.reads, 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"IOWrite(0,4,0,3,count=1,wOffset=0)",
                                               "Send WriteData in Broadcast mode!"}));
}

// Function 11 sets the byte order and the dword order but neither the frame nor the word order.
// Two flag lines are therefore expected, byte before dword, and none for the flags that are off.
TEST(HostWrite, OrderFlagsLoggedInOrder) {
    Fixture f(0);
    DRV_IO_REQUEST r = Request(6, 1, 11, 0, 0, 1);
    Value v;
    hvDim(v.h, HV_TYPE_VARIANT_ARRAY, 1);
    hvSetElemU32(v.h, 0, 0x11223344);
    auto lines = LinesOf([&] { EXPECT_EQ(f.host->IOWrite(&r, v.h), S_OK); });
    EXPECT_EQ(lines, (std::vector<std::string>{"IOWrite(1,11,0,0,count=1,wOffset=0)", "Swap Byte: TRUE",
                                               "Swap DWord: TRUE"}));
}

// With a default slave switched on, both n1 = 3 and n1 = 1000 go out to slave 7, so it replaces an
// ordinary address as well. With older addressing the address on the wire is one lower than n4: 1
// becomes 0 and 101 becomes 100.
TEST(HostAddressing, DefaultSlaveAndOlderAddressing) {
    struct Case {
        Settings extra;
        uint16_t n1, n4;
        uint8_t slave;
        unsigned start;
    };
    const Case cases[] = {
        {{{"Varnel.UseDefaultSlaveAddress", "1"}, {"Varnel.DefaultSlaveAddress", "7"}}, 3, 5, 7, 5},
        {{{"Varnel.UseDefaultSlaveAddress", "1"}, {"Varnel.DefaultSlaveAddress", "7"}}, 1000, 5, 7, 5},
        {{{"Varnel.Olderaddr", "1"}}, 4, 1, 4, 0},
        {{{"Varnel.Olderaddr", "1"}}, 4, 101, 4, 100},
    };
    for (const Case& c : cases) {
        Fixture f(2, c.extra);
        DRV_IO_REQUEST r = Request(5, c.n1, 1, 0, c.n4, 1);
        Value v;
        ASSERT_EQ(f.host->IORead(&r, v.h), S_OK);
        ASSERT_EQ(f.host->io.pdus.size(), 1u);
        EXPECT_EQ(uint8_t(f.host->io.pdus[0][0]), c.slave);
        EXPECT_EQ(W(f.host->io.pdus[0], 2), c.start);
    }
}

// Tag 9999 is kept inside the host: what is written there is read back without any traffic. A
// scalar fills the first element and the others read 0. The first element keeps its low byte, so
// 0x1FF comes back as 0xFF.
TEST(HostStatus, WriteThenReadBack) {
    Fixture f(0);
    f.host->io.connected = false; // the status tag does not need the link
    struct Case {
        std::vector<uint16_t> written;
        uint16_t readSize;
        std::vector<uint16_t> read;
    };
    const Case cases[] = {
        {{5}, 4, {5, 0, 0, 0}}, {{3, 7, 8, 9}, 4, {3, 7, 8, 9}}, {{0x1FF, 1, 2}, 1, {0xFF}}};
    for (const Case& c : cases) {
        Value w, rv;
        // A row with one number is written as a plain integer, a longer one as an array, so both
        // value shapes are covered.
        if (c.written.size() == 1) {
            hvSetInt(w.h, c.written[0]);
        } else {
            hvDim(w.h, HV_TYPE_VARIANT_ARRAY, uint16_t(c.written.size()));
            for (size_t i = 0; i < c.written.size(); ++i)
                hvSetElemU16(w.h, uint16_t(i), c.written[i]);
        }
        DRV_IO_REQUEST wr = Request(6, 300, 9999, 0, 0, 1);
        // Taken before the write, so the timestamp on the value read back must not be older than
        // this.
        const double before = hvNow();
        ASSERT_EQ(f.host->IOWrite(&wr, w.h), S_OK);
        DRV_IO_REQUEST rd = Request(9, 44, 9999, 0, 0, c.readSize); // 300 and 44 share the low byte
        ASSERT_EQ(f.host->IORead(&rd, rv.h), S_OK);
        ASSERT_EQ(hvGetCount(rv.h), c.readSize);
        for (uint16_t i = 0; i < c.readSize; ++i) {
            // Preset to a value that no row expects, so an element left unset would be noticed.
            uint16_t x = 0xFFFF;
            ASSERT_TRUE(hvGetElemU16(rv.h, i, &x));
            EXPECT_EQ(x, c.read[i]) << i;
        }
        EXPECT_GE(hvGetTime(rv.h), before);
    }
    EXPECT_TRUE(f.host->io.sent.empty());
}

// A slave's exception answer is kept and can be read afterwards through tag 9999, together with
// the tag that caused it.
TEST(HostStatus, ExceptionAnswerAndTimestampLines) {
    Fixture f(0);
    // The link's normal answer is switched off, so the hand-made frame is what the host receives.
    f.host->io.answering = false;
    // An exception answer repeats the code with its top bit set, 0x03 | 0x80 = 0x83, and the byte
    // after it is the exception, here 2.
    f.host->io.Feed({0x01, 0x83, 0x02});
    uint16_t crc = ModbusCRC16(reinterpret_cast<const uint8_t*>("\x01\x83\x02"), 3);
    // RTU sends the CRC with its low byte first.
    f.host->io.Feed({uint8_t(crc & 0xFF), uint8_t(crc >> 8)});
    // 12 and 34 have no effect on the answer; they are distinct numbers to be recognized in
    // elements 2 and 3 of the status.
    DRV_IO_REQUEST r = Request(5, 1, 1, 12, 34, 1);
    Value v, s;
    EXPECT_LT(f.host->IORead(&r, v.h), 0);
    f.host->SetLogEnable(1);
    DRV_IO_REQUEST st = Request(9, 1, 9999, 0, 0, 4);
    // Only the status read is captured, so the lines of the failed read before it are not counted.
    auto lines = LinesOf([&] { EXPECT_EQ(f.host->IORead(&st, s.h), S_OK); });
    uint16_t e[4] = {};
    for (uint16_t i = 0; i < 4; ++i)
        hvGetElemU16(s.h, i, &e[i]);
    EXPECT_EQ(e[0], 2);
    EXPECT_EQ(e[1], 1);
    EXPECT_EQ(e[2], 12);
    EXPECT_EQ(e[3], 34);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "IORead(1,9999,0,0; size: 4)");
    EXPECT_EQ(lines[1], "Last Exception=2!");
    EXPECT_EQ(lines[2], "-> Timestamp: ");
    // year/month/day hour:minute:second.millisecond of the answer's time
    EXPECT_EQ(lines[3].size(), 23u);
    // The digits depend on the clock, so the length and separators are checked instead: 10
    // characters of date, a space and 12 of time make 23, with the first slash at 4, the space at
    // 10 and the point at 19.
    EXPECT_EQ(lines[3][4], '/');
    EXPECT_EQ(lines[3][10], ' ');
    EXPECT_EQ(lines[3][19], '.');
}

// One host runs through all the steps, because the pause depends on the slave served before. The
// very first request has no predecessor and does not pause; going from 1 to 2 and back to 1 pauses
// both times.
TEST(HostSwap, PausesOnlyWhenTheSlaveChanges) {
    Fixture f(2, {{"Varnel.UseSwapAddressDelay", "1"}, {"Varnel.SwapAddressDelay", "1"}});
    const struct {
        uint16_t n1;
        bool pause;
    } steps[] = {{1, false}, {1, false}, {2, true}, {1, true}, {1, false}};
    for (const auto& s : steps) {
        DRV_IO_REQUEST r = Request(5, s.n1, 1, 0, 0, 1);
        Value v;
        auto lines = LinesOf([&] { EXPECT_EQ(f.host->IORead(&r, v.h), S_OK); });
        // The pause is recognized by its log line and not by measured time, so a delay of 1 ms is
        // enough.
        const bool paused = std::find(lines.begin(), lines.end(), "Swap Delay 1ms...") != lines.end();
        EXPECT_EQ(paused, s.pause) << "slave " << s.n1;
        EXPECT_EQ(f.host->LastSlave(), s.n1);
    }
}

// A stop during the pause cuts it short, and the request is then not sent: a read and a write each
// answer a failure with their line, and the link sees nothing.
TEST(HostSwap, AStopDuringThePauseSendsNothing) {
    for (const bool write : {false, true}) {
        // A minute is far longer than the test should take, so if the stop did not cut the pause
        // short, the join below would hang for that long.
        Fixture f(2, {{"Varnel.UseSwapAddressDelay", "1"}, {"Varnel.SwapAddressDelay", "60000"}});
        DRV_IO_REQUEST first = Request(5, 1, 1, 0, 0, 1);
        Value v;
        // Makes slave 1 the last one served, so that the next request, to slave 2, has to pause.
        ASSERT_EQ(f.host->IORead(&first, v.h), S_OK);
        const size_t sent = f.host->io.pdus.size();
        DRV_IO_REQUEST other = Request(write ? 6 : 5, 2, 1, 0, 0, 1);
        // Replaces the result of the first read with a number that the write branch can send;
        // otherwise the write might be refused for its value.
        hvSetInt(v.h, 7);
        HRESULT hr = S_OK;
        // The capture spans the whole life of the thread: it opens before the thread starts and is
        // read after the join, when hr is final as well.
        LogCaptureBegin();
        std::thread caller([&] { hr = write ? f.host->IOWrite(&other, v.h) : f.host->IORead(&other, v.h); });
        f.host->Turn().Stop(); // before or during the pause: either way nothing goes out
        caller.join();
        const auto lines = LogCaptureEnd();
        EXPECT_LT(hr, 0) << (write ? "write" : "read");
        EXPECT_EQ(f.host->io.pdus.size(), sent);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "drvIO: the driver was stopped before the request was sent!");
        // The line is expected wherever the stop falls, so it shows that the request got as far as
        // the pause and was not turned down earlier.
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Swap Delay 60000ms..."), lines.end());
    }
}

// Unit 0 is the broadcast of a serial line, which reads refuse; over ModbusTCP it is a unit like
// any other, and a read of it goes out and is answered.
TEST(HostRead, UnitZeroOverModbusTcpIsRead) {
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        Fixture f(mode);
        DRV_IO_REQUEST r = Request(DRV_OP_READ, 0, 1, 0, 0x20, 1);
        Value v;
        if (mode == 2) {
            EXPECT_EQ(f.host->IORead(&r, v.h), S_OK);
            ASSERT_EQ(f.host->io.pdus.size(), 1u);
            EXPECT_EQ(f.host->io.pdus[0], std::string("\x00\x03\x00\x20\x00\x01", 6));
        } else {
            EXPECT_EQ(f.host->IORead(&r, v.h), E_FAIL);
            EXPECT_TRUE(f.host->io.pdus.empty());
        }
    }
}

// Several requests in flight only where answers name their request: ModbusTCP, not RTU or ASCII
// (also over TCP). Answered last first, every part lands in its place, and a write goes in order.
TEST(HostInFlight, OnlyModbusTcpKeepsSeveralInFlight) {
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        Fixture f(mode, {{"Varnel.MaxRequestsInFlight", "16"}});
        f.host->io.offersInFlight = true;
        DRV_IO_REQUEST r = Request(DRV_OP_READ, 1, 1, 0, 100, 1990);
        Value v;
        ASSERT_EQ(f.host->IORead(&r, v.h), S_OK);
        EXPECT_EQ(f.host->io.exchanges, mode == 2 ? 1 : 0);
        for (uint16_t i = 0; i < 1990; ++i) {
            uint16_t x = 0;
            ASSERT_TRUE(hvGetElemU16(v.h, i, &x));
            ASSERT_EQ(x, 101u + i) << "element " << i;
        }
        Value w;
        hvDim(w.h, HV_TYPE_VARIANT_ARRAY, 1000);
        for (uint16_t i = 0; i < 1000; ++i)
            hvSetElemU16(w.h, i, uint16_t(7 * i));
        f.host->io.pdus.clear();
        DRV_IO_REQUEST wr = Request(DRV_OP_WRITE, 1, 1, 0, 100, 1000);
        ASSERT_EQ(f.host->IOWrite(&wr, w.h), S_OK);
        EXPECT_EQ(f.host->io.exchanges, mode == 2 ? 3 : 0); // 20 requests of 50: 16, then 4
        const std::vector<std::pair<unsigned, unsigned>> sent = f.Requests();
        for (size_t k = 1; k < sent.size(); ++k)
            EXPECT_EQ(sent[k].first, sent[k - 1].first + sent[k - 1].second) << "request " << k;
    }
}

} // namespace
