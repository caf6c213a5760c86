// The ModbusTCP answer checks against the request each answer belongs to: echoes, byte counts,
// length fields, and the codes whose answers carry no quantity.
#include "FramingRig.h"

namespace {

struct TcpCase {
    const char* name;
    Request request;
    const char* answer; // after the transaction identifier 00 00 and protocol identifier 00 00
    bool ok;
    const char* line; // expected line of a refusal
    const char* data; // delivered data of a success
};

Request FileRead(uint16_t record, uint16_t count) {
    Request r = Read(20, DT_WORD, record, count);
    r.n3 = 4;
    return r;
}

Request FileWrite(uint16_t record, std::vector<uint16_t> values) {
    Request r = Write(21, DT_WORD, record, std::move(values));
    r.n3 = 4;
    return r;
}

Request MaskWrite() {
    Request r = Write(22, DT_WORD, 4, {0x00F2, 0x0025});
    r.n2 = 1000;
    return r;
}

const std::vector<uint16_t> kTen = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

const TcpCase kCases[] = {
    // Write echoes.
    {"write 16 quantity 10 echoed", Write(16, DT_WORD, 0, kTen), "00 06 01 10 00 00 00 0A", true, nullptr,
     "00 00 0A"},
    {"write 16 quantity echoed as 9", Write(16, DT_WORD, 0, kTen), "00 06 01 10 00 00 00 09", false,
     "IOReceiveBuffer error: invalid data field!", nullptr},
    {"write 16 other address", Write(16, DT_WORD, 0, kTen), "00 06 01 10 00 01 00 0A", false,
     "IOReceiveBuffer error: wrong address received!", nullptr},
    {"write 16 other address high byte", Write(16, DT_WORD, 0, kTen), "00 06 01 10 01 00 00 0A", false,
     "IOReceiveBuffer error: wrong address received!", nullptr},
    // An echo longer than the request it repeats is refused, never compared past the request's end.
    {"write 6 echo too long", Write(6, DT_WORD, 1, {3}), "00 08 01 06 00 01 00 03 00 00", false,
     "IOReceiveBuffer error: invalid length field (8, expected 6)!", nullptr},
    {"write 6 echo too short", Write(6, DT_WORD, 1, {3}), "00 05 01 06 00 01 00", false,
     "IOReceiveBuffer error: invalid length field (5, expected 6)!", nullptr},
    {"write 5 echo without address", Write(5, DT_BIT, 0xAC, {1}), "00 03 01 05 00", false,
     "IOReceiveBuffer error: wrong address received!", nullptr},
    {"write 15 coil count changed", Write(15, DT_PACKED_COILS, 0x13, {1, 0, 1, 1, 0, 0, 1, 1, 1, 0}),
     "00 06 01 0F 00 13 00 0B", false, "IOReceiveBuffer error: invalid data field!", nullptr},
    // Byte counts of the reads.
    {"read 17 coils expects 3 bytes", Read(1, DT_BIT, 0, 17), "00 06 01 01 03 FF FF 01", true, nullptr,
     "FF FF 01"},
    {"read 17 coils answered with 2 bytes", Read(1, DT_BIT, 0, 17), "00 05 01 01 02 FF FF", false,
     "IOReceiveBuffer error: invalid byte count (3/2)!", nullptr},
    {"read 16 inputs expects 2 bytes", Read(2, DT_BIT, 0, 16), "00 05 01 02 02 0F F0", true, nullptr,
     "0F F0"},
    {"read 10 registers expects 20 bytes", Read(3, DT_WORD, 0, 10), "00 05 01 03 02 00 01", false,
     "IOReceiveBuffer error: invalid byte count (20/2)!", nullptr},
    {"read 1 input register", Read(4, DT_WORD, 0, 1), "00 05 01 04 02 AB CD", true, nullptr, "AB CD"},
    // The length field must agree with the byte count: more bytes than counted, or fewer.
    {"read count right but length longer", Read(3, DT_WORD, 0, 1), "00 06 01 03 02 12 34 56", false,
     "IOReceiveBuffer error: invalid length field (6, expected 5)!", nullptr},
    {"read count right but length shorter", Read(3, DT_WORD, 0, 2), "00 05 01 03 04 12 34", false,
     "IOReceiveBuffer error: invalid length field (5, expected 7)!", nullptr},
    {"length below the three bytes always read", Read(3, DT_WORD, 0, 1), "00 02 01 03", false,
     "IOReceiveBuffer error: invalid length field (2)!", nullptr},
    {"length zero", Read(3, DT_WORD, 0, 1), "00 00", false,
     "IOReceiveBuffer error: invalid length field (0)!", nullptr},
    {"length high byte set", Read(3, DT_WORD, 0, 1), "01 05 01 03 02 12 34", false,
     "IOReceiveBuffer error: inconsistent Header or wrong transaction!", nullptr},
    // Exceptions are recognised by the function code with bit 7 set.
    {"exception to a read", Read(3, DT_WORD, 0, 1), "00 03 01 83 02", false,
     "MODBUS exception response - type 2 (ILLEGAL DATA ADDRESS)!", nullptr},
    {"exception with unknown code", Read(4, DT_WORD, 0, 1), "00 03 01 84 0B", false,
     "MODBUS exception response - type 11 (Unknown exception code)!", nullptr},
    {"exception to a user function", Read(63, DT_WORD, 0, 1), "00 03 01 C1 01", false,
     "MODBUS exception response - type 1 (ILLEGAL FUNCTION)!", nullptr},
    // Code 7: the exception status is the third byte and the only data.
    {"read exception status", Read(7, DT_BYTE, 0, 1), "00 03 01 07 6D", true, nullptr, "6D"},
    {"read exception status too long", Read(7, DT_BYTE, 0, 1), "00 04 01 07 6D 00", false,
     "IOReceiveBuffer error: invalid length field (4, expected 3)!", nullptr},
    // Code 20: response length from the record count, sub-response length and reference type.
    {"read file record", FileRead(1, 2), "00 09 01 14 06 05 06 0D FE 00 20", true, nullptr, "0D FE 00 20"},
    {"read file record wrong response length", FileRead(1, 2), "00 07 01 14 04 03 06 0D FE", false,
     "IOReceiveBuffer error: invalid byte count (6/4)!", nullptr},
    {"read file record wrong sub-response length", FileRead(1, 2), "00 09 01 14 06 04 06 0D FE 00 20", false,
     "IOReceiveBuffer error: invalid data field!", nullptr},
    {"read file record wrong reference type", FileRead(1, 2), "00 09 01 14 06 05 07 0D FE 00 20", false,
     "IOReceiveBuffer error: invalid data field!", nullptr},
    // Code 21 echoes the whole request.
    {"write file record echoed", FileWrite(7, {0x06AF, 0x04BE}),
     "00 0E 01 15 0B 06 00 04 00 07 00 02 06 AF 04 BE", true, nullptr, "06 00 04 00 07 00 02 06 AF 04 BE"},
    {"write file record echo changed", FileWrite(7, {0x06AF, 0x04BE}),
     "00 0E 01 15 0B 06 00 04 00 07 00 02 06 AF 04 BF", false, "IOReceiveBuffer error: invalid data field!",
     nullptr},
    {"write file record echo cut", FileWrite(7, {0x06AF, 0x04BE}),
     "00 0C 01 15 0B 06 00 04 00 07 00 02 06 AF", false,
     "IOReceiveBuffer error: invalid length field (12, expected 14)!", nullptr},
    {"write file record echo longer than the request", FileWrite(7, {0x06AF, 0x04BE}),
     "00 10 01 15 0B 06 00 04 00 07 00 02 06 AF 04 BE 00 00", false,
     "IOReceiveBuffer error: invalid length field (16, expected 14)!", nullptr},
    // Code 22 echoes address and both masks.
    {"mask write echoed", MaskWrite(), "00 08 01 16 00 04 00 F2 00 25", true, nullptr, ""},
    {"mask write other mask", MaskWrite(), "00 08 01 16 00 04 00 F2 00 26", false,
     "IOReceiveBuffer error: invalid data field!", nullptr},
    {"mask write other address", MaskWrite(), "00 08 01 16 00 05 00 F2 00 25", false,
     "IOReceiveBuffer error: wrong address received!", nullptr},
    // User-defined codes: sub-function, count, data.
    {"user read 65 03", Read(63, DT_WORD, 0x10, 2), "00 08 01 41 03 04 11 22 33 44", true, nullptr,
     "11 22 33 44"},
    {"user read 65 03 answered as 65 02", Read(63, DT_WORD, 0x10, 2), "00 08 01 41 02 04 11 22 33 44", false,
     "IOReceiveBuffer error: wrong sub-function (expected=03h, received=02)!", nullptr},
    {"user read 65 03 count disagrees", Read(63, DT_WORD, 0x10, 2), "00 08 01 41 03 05 11 22 33 44", false,
     "IOReceiveBuffer error: invalid length field (8, expected 9)!", nullptr},
    {"user write 65 01 without count", Write(61, DT_WORD, 0, {7}), "00 03 01 41 01", false,
     "IOReceiveBuffer error: invalid length field (3, expected 4)!", nullptr},
    {"user write 65 01", Write(61, DT_WORD, 0, {7}), "00 05 01 41 01 01 05", true, nullptr, "05"},
    // Any other code: byte count and that many bytes.
    {"other read code", Read(17, DT_WORD, 0, 1), "00 06 01 11 03 AA BB CC", true, nullptr, "AA BB CC"},
    {"other read code short", Read(17, DT_WORD, 0, 1), "00 05 01 11 03 AA BB", false,
     "IOReceiveBuffer error: invalid length field (5, expected 6)!", nullptr},
    // Answers of codes of the user's own must hold the elements asked for.
    {"other read code without the element", Read(17, DT_WORD, 0, 1), "00 04 01 11 01 AA", false,
     "IOReceiveBuffer error: invalid byte count (2/1)!", nullptr},
    {"user read 65 03 without the elements", Read(63, DT_WORD, 0x10, 2), "00 06 01 41 03 02 11 22", false,
     "IOReceiveBuffer error: invalid byte count (4/2)!", nullptr},
};

class TcpAnswerChecks : public ::testing::TestWithParam<TcpCase> {};

TEST_P(TcpAnswerChecks, AcceptOnlyAnswersThatFitTheRequest) {
    const TcpCase& c = GetParam();
    Rig rig(Framing::TCP);
    rig.layer->bWaitSilenceOnError = FALSE;
    ASSERT_EQ(rig.Build(c.request), S_OK);
    LogLines log;
    const BOOL ok = rig.Receive(Hex("00 00 00 00") + Hex(c.answer));
    const std::vector<std::string>& lines = log.Stop();
    EXPECT_EQ(ok, c.ok ? TRUE : FALSE);
    if (c.ok) {
        EXPECT_TRUE(lines.empty()) << lines.front();
        EXPECT_EQ(ToHex(Str(rig.data)), ToHex(Hex(c.data)));
        EXPECT_GT(rig.layer->aSlaveStatus[1].dTime, 0.0);
    } else {
        EXPECT_TRUE(Contains(lines, c.line)) << c.line << (lines.empty() ? "" : " / got: " + lines.front());
        EXPECT_EQ(rig.data.m_dwCount, 0u); // a refused answer delivers nothing
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, TcpAnswerChecks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TcpCase>& p) {
                             std::string n = p.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(TcpAnswerChecks, ExceptionIsRecordedForTheUnit) {
    Rig rig(Framing::TCP);
    ASSERT_EQ(rig.Build(Read(3, DT_WORD, 0, 1)), S_OK);
    rig.layer->aSlaveStatus[1].byException = 0;
    EXPECT_FALSE(rig.Receive(Hex("00 00 00 00 00 03 01 83 04")));
    EXPECT_EQ(rig.layer->aSlaveStatus[1].byException, 4);
    EXPECT_GT(rig.layer->aSlaveStatus[1].dTime, 0.0);
    EXPECT_EQ(rig.host.io.Remaining(), 0u);

    // The next normal answer clears it.
    ASSERT_EQ(rig.Build(Read(3, DT_WORD, 0, 1)), S_OK);
    EXPECT_TRUE(rig.Receive(Hex("00 01 00 00 00 05 01 03 02 00 00")));
    EXPECT_EQ(rig.layer->aSlaveStatus[1].byException, 0);
}

// Requests whose data would need more than the header's length byte can state are not sent: the
// layer keeps every PDU within 253 bytes, so the length byte always states unit and PDU.
TEST(TcpRequestSize, LargestFileRecordWriteFitsTheLengthField) {
    Rig rig(Framing::TCP);
    const int maxBytes = rig.layer->GetMaxFncDataSize(21);
    Request r = FileWrite(0, std::vector<uint16_t>(size_t(maxBytes / 2), 0x1234));
    ASSERT_EQ(rig.Build(r), S_OK);
    EXPECT_EQ(rig.request.m_dwCount, 6u + rig.request[5]);
    EXPECT_EQ(rig.request[4], 0);
    // The file record read's largest answer also stays within it.
    const int maxRead = rig.layer->GetMaxFncDataSize(20);
    EXPECT_LE(5 + maxRead, 255);
}

TEST(TcpRequestSize, OversizedRequestsAreRefusedWithoutUsingAnIdentifier) {
    struct Row {
        const char* name;
        Request request;
        const char* line;
    } rows[] = {
        {"file record of 123 records", FileWrite(0, std::vector<uint16_t>(123, 1)),
         "BuildFrame error: invalid PDU size(255) of function 21, at most 253 bytes!"},
        {"130 registers", Write(16, DT_WORD, 0, std::vector<uint16_t>(130, 1)),
         "BuildFrame error: invalid byte count(260) of function 16, the field holds at most 255!"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig(Framing::TCP);
        LogLines log;
        EXPECT_EQ(rig.Build(row.request), E_FAIL);
        EXPECT_TRUE(Contains(log.Stop(), row.line));
        EXPECT_EQ(rig.request.m_dwCount, 0u);
        EXPECT_EQ(static_cast<CModbusTCPLayer&>(*rig.layer).wTransactionId, 0);
    }
}

struct MaxSize {
    Framing framing;
    int code;
    int bytes;
};

const MaxSize kMaxSizes[] = {
    {Framing::RTU, 1, 250},    {Framing::RTU, 4, 250},    {Framing::RTU, 5, 2},
    {Framing::RTU, 6, 2},      {Framing::RTU, 15, 246},   {Framing::RTU, 16, 246},
    {Framing::RTU, 20, 246},   {Framing::RTU, 21, 246},   {Framing::ASCII, 2, 122},
    {Framing::ASCII, 3, 122},  {Framing::ASCII, 6, 2},    {Framing::ASCII, 15, 118},
    {Framing::ASCII, 16, 118}, {Framing::ASCII, 20, 117}, {Framing::ASCII, 21, 117},
    {Framing::TCP, 3, 250},    {Framing::TCP, 5, 2},      {Framing::TCP, 15, 100},
    {Framing::TCP, 16, 100},   {Framing::TCP, 20, 242},   {Framing::TCP, 21, 244},
};

TEST(GetMaxFncDataSize, KnownCodes) {
    for (const MaxSize& m : kMaxSizes) {
        Rig rig(m.framing);
        LogLines log;
        EXPECT_EQ(rig.layer->GetMaxFncDataSize(uint8_t(m.code)), m.bytes)
            << FramingName(m.framing) << " " << m.code;
        EXPECT_TRUE(log.Stop().empty());
    }
}

TEST(GetMaxFncDataSize, UnknownCodesGiveZeroAndALine) {
    for (Framing f : {Framing::RTU, Framing::ASCII, Framing::TCP}) {
        for (int code : {0, 7, 22, 61, 62, 63, 65, 200}) {
            Rig rig(f);
            LogLines log;
            EXPECT_EQ(rig.layer->GetMaxFncDataSize(uint8_t(code)), 0);
            EXPECT_TRUE(Contains(log.Stop(), "GetMaxFncDataSize ERROR: function " + std::to_string(code) +
                                                 " not implemented."))
                << FramingName(f) << " " << code;
        }
    }
}

// Every framing names the head of its answers (the MBAP header; the slave address; the ':' one
// character at a time), and its decoder asks for exactly that before any byte came, with and
// without a checksum: the link asks for it without the decoder's look at no bytes.
TEST(AnswerHead, IsWhatTheDecoderAsksForBeforeAnyByte) {
    for (Framing f : {Framing::RTU, Framing::ASCII, Framing::TCP}) {
        for (BOOL checksum : {TRUE, FALSE}) {
            Rig rig(f);
            rig.layer->bChecksum = checksum;
            ASSERT_EQ(rig.Build(Read(3, DT_WORD, 0, 1)), S_OK);
            const uint32_t head = rig.layer->HeadBytes();
            EXPECT_EQ(head, f == Framing::TCP ? 6u : 1u) << FramingName(f);
            AnswerBytes none;
            CBuffer data;
            const AnswerStep step = rig.layer->Decode(rig.request, none, data);
            EXPECT_EQ(step.kind, AnswerStep::Need) << FramingName(f) << " " << checksum;
            EXPECT_EQ(step.count, head) << FramingName(f) << " " << checksum;
        }
    }
}

TEST(FramingNames, EachFramingNamesItself) {
    EXPECT_STREQ(Rig(Framing::RTU).layer->GetName(), "Modbus RTU");
    EXPECT_STREQ(Rig(Framing::ASCII).layer->GetName(), "Modbus ASCII");
    EXPECT_STREQ(Rig(Framing::TCP).layer->GetName(), "ModbusTCP");
}

} // namespace
