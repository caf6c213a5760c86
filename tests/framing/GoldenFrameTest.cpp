// Request and answer frames of every function code, byte for byte, in the three framings.
#include "FramingRig.h"

namespace {

struct GoldenCase {
    const char* name;
    Request request;
    const char* rtuRequest;
    const char* asciiRequest;
    const char* tcpRequest;
    const char* rtuAnswer; // nullptr: the code has no normal answer (see the exception tests)
    const char* asciiAnswer;
    const char* tcpAnswer;
    const char* data; // what the answer delivers
};

Request WithN3(Request r, uint16_t n3) {
    r.n3 = n3;
    return r;
}

Request MaskWrite() {
    Request r = Write(22, DT_WORD, 4, {0x00F2, 0x0025});
    r.n2 = 1000;
    return r;
}

const GoldenCase kGolden[] = {
    {"read coils", Read(1, DT_BIT, 0x13, 17), "01 01 00 13 00 11 0D C3", ":010100130011DA\r\n",
     "00 00 00 00 00 06 01 01 00 13 00 11", "01 01 03 CD 6B 05 42 82", ":010103CD6B05BE\r\n",
     "00 00 00 00 00 06 01 01 03 CD 6B 05", "CD 6B 05"},
    {"read discrete inputs", Read(2, DT_BIT, 0xC4, 22), "01 02 00 C4 00 16 B8 39", ":010200C4001623\r\n",
     "00 00 00 00 00 06 01 02 00 C4 00 16", "01 02 03 AC DB 35 22 88", ":010203ACDB353E\r\n",
     "00 00 00 00 00 06 01 02 03 AC DB 35", "AC DB 35"},
    {"read ten holding registers", Read(3, DT_WORD, 0, 10), "01 03 00 00 00 0A C5 CD", ":01030000000AF2\r\n",
     "00 00 00 00 00 06 01 03 00 00 00 0A",
     "01 03 14 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A 8F 16",
     ":010314000100020003000400050006000700080009000AB1\r\n",
     "00 00 00 00 00 17 01 03 14 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A",
     "00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A"},
    {"read one holding register", Read(3, DT_WORD, 0, 1), "01 03 00 00 00 01 84 0A", ":010300000001FB\r\n",
     "00 00 00 00 00 06 01 03 00 00 00 01", "01 03 02 12 34 B5 33", ":0103021234B4\r\n",
     "00 00 00 00 00 05 01 03 02 12 34", "12 34"},
    {"read input register", Read(4, DT_INT16, 8, 1), "01 04 00 08 00 01 B0 08", ":010400080001F2\r\n",
     "00 00 00 00 00 06 01 04 00 08 00 01", "01 04 02 00 0A 39 37", ":010402000AEF\r\n",
     "00 00 00 00 00 05 01 04 02 00 0A", "00 0A"},
    {"read exception status", Read(7, DT_BYTE, 0, 1), "01 07 41 E2", ":0107F8\r\n", "00 00 00 00 00 02 01 07",
     "01 07 6D E3 DD", ":01076D8B\r\n", "00 00 00 00 00 03 01 07 6D", "6D"},
    {"read file record", WithN3(Read(20, DT_WORD, 1, 2), 4), "01 14 07 06 00 04 00 01 00 02 D8 E5",
     ":01140706000400010002D7\r\n", "00 00 00 00 00 0A 01 14 07 06 00 04 00 01 00 02",
     "01 14 06 05 06 0D FE 00 20 8B 4E", ":01140605060DFE0020AF\r\n",
     "00 00 00 00 00 09 01 14 06 05 06 0D FE 00 20", "0D FE 00 20"},
    {"read user function 65 03", Read(63, DT_WORD, 0x10, 2), "01 41 03 00 10 00 02 C0 D5",
     ":01410300100002A9\r\n", "00 00 00 00 00 07 01 41 03 00 10 00 02", "01 41 03 04 11 22 33 44 90 C5",
     ":01410304112233440D\r\n", "00 00 00 00 00 08 01 41 03 04 11 22 33 44", "11 22 33 44"},
    {"read with a code of the user's own", Read(100, DT_WORD, 0, 3), "01 64 00 03 00 06", ":0164000398\r\n",
     "00 00 00 00 00 04 01 64 00 03", "01 64 06 00 01 00 02 00 03 BA BA", ":0164060001000200038F\r\n",
     "00 00 00 00 00 09 01 64 06 00 01 00 02 00 03", "00 01 00 02 00 03"},
    {"write single coil", Write(5, DT_BIT, 0xAC, {1}), "01 05 00 AC FF 00 4C 1B", ":010500ACFF004F\r\n",
     "00 00 00 00 00 06 01 05 00 AC FF 00", "01 05 00 AC FF 00 4C 1B", ":010500ACFF004F\r\n",
     "00 00 00 00 00 06 01 05 00 AC FF 00", "AC FF 00"},
    {"write single register", Write(6, DT_WORD, 1, {3}), "01 06 00 01 00 03 98 0B", ":010600010003F5\r\n",
     "00 00 00 00 00 06 01 06 00 01 00 03", "01 06 00 01 00 03 98 0B", ":010600010003F5\r\n",
     "00 00 00 00 00 06 01 06 00 01 00 03", "01 00 03"},
    {"write multiple coils", Write(15, DT_PACKED_COILS, 0x13, {1, 0, 1, 1, 0, 0, 1, 1, 1, 0}),
     "01 0F 00 13 00 0A 02 CD 01 72 CB", ":010F0013000A02CD0103\r\n",
     "00 00 00 00 00 09 01 0F 00 13 00 0A 02 CD 01", "01 0F 00 13 00 0A 24 09", ":010F0013000AD3\r\n",
     "00 00 00 00 00 06 01 0F 00 13 00 0A", "13 00 0A"},
    {"write multiple registers", Write(16, DT_WORD, 1, {0x000A, 0x0102}),
     "01 10 00 01 00 02 04 00 0A 01 02 92 30", ":01100001000204000A0102DB\r\n",
     "00 00 00 00 00 0B 01 10 00 01 00 02 04 00 0A 01 02", "01 10 00 01 00 02 10 08", ":011000010002EC\r\n",
     "00 00 00 00 00 06 01 10 00 01 00 02", "01 00 02"},
    {"write file record", WithN3(Write(21, DT_WORD, 7, {0x06AF, 0x04BE, 0x100D}), 4),
     "01 15 0D 06 00 04 00 07 00 03 06 AF 04 BE 10 0D D6 0B", ":01150D0600040007000306AF04BE100D35\r\n",
     "00 00 00 00 00 10 01 15 0D 06 00 04 00 07 00 03 06 AF 04 BE 10 0D",
     "01 15 0D 06 00 04 00 07 00 03 06 AF 04 BE 10 0D D6 0B", ":01150D0600040007000306AF04BE100D35\r\n",
     "00 00 00 00 00 10 01 15 0D 06 00 04 00 07 00 03 06 AF 04 BE 10 0D",
     "06 00 04 00 07 00 03 06 AF 04 BE 10 0D"},
    {"write user function 65 01", Write(61, DT_WORD, 0, {7}), "01 41 01 01 91 9C", ":01410101BC\r\n",
     "00 00 00 00 00 04 01 41 01 01", "01 41 01 01 05 9D AF", ":0141010105B7\r\n",
     "00 00 00 00 00 05 01 41 01 01 05", "05"},
    {"write user function 65 02", Write(62, DT_WORD, 0, {7}), "01 41 02 01 91 6C", ":01410201BB\r\n",
     "00 00 00 00 00 04 01 41 02 01", "01 41 02 00 50 AC", ":01410200BC\r\n", "00 00 00 00 00 04 01 41 02 00",
     ""},
    {"mask write register", MaskWrite(), "01 16 00 04 00 F2 00 25 67 EE", ":0116000400F20025CE\r\n",
     "00 00 00 00 00 08 01 16 00 04 00 F2 00 25", "01 16 00 04 00 F2 00 25 67 EE", ":0116000400F20025CE\r\n",
     "00 00 00 00 00 08 01 16 00 04 00 F2 00 25", ""},
};

class GoldenFrames : public ::testing::TestWithParam<std::tuple<GoldenCase, Framing>> {};

TEST_P(GoldenFrames, RequestAndAnswer) {
    const GoldenCase& c = std::get<0>(GetParam());
    const Framing f = std::get<1>(GetParam());
    Rig rig(f);
    rig.layer->bWaitSilenceOnError = FALSE;
    ASSERT_EQ(rig.Build(c.request), S_OK);
    const std::string expected = f == Framing::ASCII ? std::string(c.asciiRequest)
                                 : f == Framing::RTU ? Hex(c.rtuRequest)
                                                     : Hex(c.tcpRequest);
    EXPECT_EQ(f == Framing::ASCII ? Str(rig.request) : ToHex(Str(rig.request)),
              f == Framing::ASCII ? expected : ToHex(expected));
    if (!c.rtuAnswer) return;

    const std::string answer = f == Framing::ASCII ? std::string(c.asciiAnswer)
                               : f == Framing::RTU ? Hex(c.rtuAnswer)
                                                   : Hex(c.tcpAnswer);
    LogLines log;
    ASSERT_TRUE(rig.Receive(answer));
    EXPECT_EQ(ToHex(Str(rig.data)), ToHex(Hex(c.data)));
    EXPECT_EQ(rig.host.io.Remaining(), 0u);
    EXPECT_TRUE(log.Stop().empty());
    EXPECT_EQ(rig.layer->aSlaveStatus[1].byException, 0);
    EXPECT_GT(rig.layer->aSlaveStatus[1].dTime, 0.0);
}

std::string GoldenName(const ::testing::TestParamInfo<std::tuple<GoldenCase, Framing>>& info) {
    std::string n = std::string(FramingName(std::get<1>(info.param))) + "_" + std::get<0>(info.param).name;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(AllCodes, GoldenFrames,
                         ::testing::Combine(::testing::ValuesIn(kGolden),
                                            ::testing::Values(Framing::RTU, Framing::ASCII, Framing::TCP)),
                         GoldenName);

// The ASCII request is the hex text of the request the other framings send in binary: every byte
// of it, data included, whatever the function and the data type, and the LRC of those bytes.
TEST(GoldenFrames, AsciiRequestIsTheHexTextOfTheBinaryRequest) {
    auto withN3 = [](Request r, uint16_t n3) {
        r.n3 = n3;
        return r;
    };
    Request mask = Write(22, DT_WORD, 0x10, {0xABCD, 0x0102});
    mask.n2 = 1000;
    const Request requests[] = {
        Write(16, DT_WORD, 0x10, {0xABCD, 0x0102}),
        withN3(Write(21, DT_WORD, 0x10, {0xABCD}), 5),
        mask,
        Write(62, DT_WORD, 0, {1}),
        withN3(Read(20, DT_WORD, 0x11, 2), 5),
        Read(63, DT_WORD, 0x11, 2),
        Write(16, DT_DWORD, 0, {0x1122, 0x3344}),
        Write(15, DT_PACKED_COILS, 0, {1, 1}),
        Write(5, DT_BIT, 7, {1}),
        Write(16, DT_BYTE, 0, {0xA5, 0x5A}),
    };
    for (const Request& r : requests) {
        SCOPED_TRACE(int(r.code));
        Rig plain(Framing::RTU);
        plain.layer->bChecksum = FALSE;
        ASSERT_EQ(plain.Build(r), S_OK);
        const std::string bytes = Str(plain.request);
        const uint8_t lrc = ModbusLRC(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()));
        std::string text = ":";
        for (char c : bytes + char(lrc)) {
            static const char digits[] = "0123456789ABCDEF";
            text += digits[uint8_t(c) >> 4];
            text += digits[uint8_t(c) & 15];
        }
        Rig ascii(Framing::ASCII);
        ASSERT_EQ(ascii.Build(r), S_OK);
        EXPECT_EQ(Str(ascii.request), text + "\r\n");
    }
}

TEST(GoldenFrames, AsciiAnswerInLowerCaseIsAccepted) {
    Rig rig(Framing::ASCII);
    ASSERT_EQ(rig.Build(Read(3, DT_WORD, 0, 2)), S_OK); // 4 data bytes answer 2 registers
    ASSERT_TRUE(rig.Receive(":010304abcdef0190\r\n"));
    EXPECT_EQ(ToHex(Str(rig.data)), "AB CD EF 01");
}

TEST(GoldenFrames, TcpTransactionIdentifierCountsAndWraps) {
    Rig rig(Framing::TCP);
    auto& tcp = static_cast<CModbusTCPLayer&>(*rig.layer);
    const Request r = Read(3, DT_WORD, 0, 10);
    ASSERT_EQ(rig.Build(r), S_OK);
    EXPECT_EQ(ToHex(Str(rig.request).substr(0, 2)), "00 00");
    ASSERT_EQ(rig.Build(r), S_OK);
    EXPECT_EQ(ToHex(Str(rig.request).substr(0, 2)), "00 01");
    tcp.wTransactionId = 65535;
    ASSERT_EQ(rig.Build(r), S_OK);
    EXPECT_EQ(ToHex(Str(rig.request).substr(0, 2)), "FF FF");
    ASSERT_EQ(rig.Build(r), S_OK);
    EXPECT_EQ(ToHex(Str(rig.request).substr(0, 2)), "00 00");

    // A broadcast write has no answer but still uses an identifier.
    Request broadcast = Write(6, DT_WORD, 1, {3});
    broadcast.cpu = 0;
    ASSERT_EQ(rig.Build(broadcast), S_OK);
    EXPECT_EQ(ToHex(Str(rig.request)), "00 01 00 00 00 06 00 06 00 01 00 03");
    EXPECT_EQ(tcp.wTransactionId, 2);
}

// A request the base refuses leaves the framing's envelope unwritten: no LRC, no CRC, no header,
// and no transaction identifier used up.
TEST(GoldenFrames, RefusedRequestGetsNoEnvelope) {
    const Request bad = Read(3, DT_PACKED_COILS, 0, 1);
    struct Row {
        Framing f;
        const char* frame;
    } rows[] = {{Framing::RTU, "01 03"}, {Framing::ASCII, ":0103"}, {Framing::TCP, ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(FramingName(row.f));
        Rig rig(row.f);
        LogLines log;
        EXPECT_EQ(rig.Build(bad), E_FAIL);
        EXPECT_TRUE(Contains(log.Stop(), "BuildFrame error: invalid data type!"));
        EXPECT_EQ(row.f == Framing::ASCII ? Str(rig.request) : ToHex(Str(rig.request)), row.frame);
        if (row.f == Framing::TCP) {
            EXPECT_EQ(static_cast<CModbusTCPLayer&>(*rig.layer).wTransactionId, 0);
        }
    }
}

} // namespace
