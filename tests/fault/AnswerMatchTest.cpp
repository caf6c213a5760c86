// Serial answers that are well formed (right slave, valid CRC / LRC) but do not answer the request
// they follow: another function, a byte count other than asked for, the echo of another address,
// a file record answer without every record asked for.
// Each must be refused; the matching answer is accepted.
#include <gtest/gtest.h>

#include <memory>

#include "ScriptedLink.h"
#include "framing/ModbusFramings.h"

namespace {

struct Case {
    const char* name;
    bool write;      // request: write 2 registers at 0x10 (code 16), else read 2 registers (code 3)
    std::string pdu; // answer PDU after the slave address
    bool accepted;
    uint8_t code = 0; // another function code for the request (file 3 for 20 and 21, N2 1000 for 22)
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::string RtuFrame(const std::string& pdu) {
    std::string f = std::string(1, '\x01') + pdu;
    const uint16_t crc = ModbusCRC16(reinterpret_cast<const uint8_t*>(f.data()), uint32_t(f.size()));
    return f + char(crc & 0xFF) + char(crc >> 8);
}

std::string AsciiFrame(const std::string& pdu) {
    std::string b = std::string(1, '\x01') + pdu;
    b += char(ModbusLRC(reinterpret_cast<const uint8_t*>(b.data()), uint32_t(b.size())));
    static const char hex[] = "0123456789ABCDEF";
    std::string f = ":";
    for (unsigned char c : b) {
        f += hex[c >> 4];
        f += hex[c & 15];
    }
    return f + "\r\n";
}

class AnswerMatch : public testing::TestWithParam<std::tuple<int, Case>> {};

TEST_P(AnswerMatch, OnlyTheAnswerToTheRequestIsAccepted) {
    const bool ascii = std::get<0>(GetParam()) == 1;
    const Case& c = std::get<1>(GetParam());
    ScriptHost host;
    std::unique_ptr<CModbusLayer> layer;
    if (ascii)
        layer = std::make_unique<CModbusASCIILayer>(FALSE, &host);
    else
        layer = std::make_unique<CModbusRTULayer>(FALSE, &host);
    host.layer = layer.get();
    CModbusFunction fn{};
    fn.wFunction = 1;
    fn.N2 = 1;
    fn.byCpu = 1;
    fn.wAddress = 0x10;
    fn.wCount = 2;
    fn.byDataType = DT_WORD;
    fn.byDataTypeSize = 2;
    fn.byReadCode = c.write || !c.code ? 3 : c.code;
    fn.byWriteCode = !c.write || !c.code ? 16 : c.code;
    fn.N3 = 3;
    if (c.code == 22) fn.N2 = 1000;
    const HVALUE v = hvCreate();
    hvDim(v, HV_TYPE_VARIANT_ARRAY, 2);
    hvSetElemU16(v, 0, 1);
    hvSetElemU16(v, 1, 2);
    CBuffer request, answer;
    ASSERT_EQ(layer->BuildFrame(fn, request, c.write ? TRUE : FALSE, v, 0), S_OK);
    hvRelease(v);
    host.io.Feed(ascii ? AsciiFrame(c.pdu) : RtuFrame(c.pdu));
    EXPECT_EQ(layer->IOReceiveBuffer(answer, request) ? true : false, c.accepted) << c.name;
}

const Case kCases[] = {
    {"read answered", false, Bytes({3, 4, 0, 1, 0, 2}), true},
    {"read answered by code 4", false, Bytes({4, 4, 0, 1, 0, 2}), false},
    {"read answered with one register", false, Bytes({3, 2, 0, 1}), false},
    {"read answered with no data", false, Bytes({3, 0}), false},
    {"read answered with three registers", false, Bytes({3, 6, 0, 1, 0, 2, 0, 3}), false},
    {"write echoed", true, Bytes({16, 0, 0x10, 0, 2}), true},
    {"write echoed by code 15", true, Bytes({15, 0, 0x10, 0, 2}), false},
    {"write echo of another address", true, Bytes({16, 1, 0x10, 0, 2}), false},
    {"write echo of another quantity", true, Bytes({16, 0, 0x10, 0, 3}), false},
    // File records (file 3, record 0x10, two registers) and the mask write.
    {"file record read answered", false, Bytes({20, 6, 5, 6, 0, 1, 0, 2}), true, 20},
    {"file record read answered with one record", false, Bytes({20, 4, 3, 6, 0, 1}), false, 20},
    {"file record read with a wrong sub-response length", false, Bytes({20, 6, 4, 6, 0, 1, 0, 2}), false, 20},
    {"file record read of another reference type", false, Bytes({20, 6, 5, 5, 0, 1, 0, 2}), false, 20},
    {"file record write echoed", true, Bytes({21, 11, 6, 0, 3, 0, 0x10, 0, 2, 0, 1, 0, 2}), true, 21},
    {"file record write echo of other data", true, Bytes({21, 11, 6, 0, 3, 0, 0x10, 0, 2, 0, 1, 0, 9}), false,
     21},
    {"file record write echo cut short", true, Bytes({21, 7, 6, 0, 3, 0, 0x10, 0, 2}), false, 21},
    {"mask write echoed", true, Bytes({22, 0, 0x10, 0, 1, 0, 2}), true, 22},
    {"mask write echo of another mask", true, Bytes({22, 0, 0x10, 0, 1, 0, 3}), false, 22},
};

INSTANTIATE_TEST_SUITE_P(Serial, AnswerMatch,
                         testing::Combine(testing::Values(0, 1), testing::ValuesIn(kCases)),
                         [](const testing::TestParamInfo<std::tuple<int, Case>>& i) {
                             std::string n = std::string(std::get<0>(i.param) ? "ASCII_" : "RTU_") +
                                             std::get<1>(i.param).name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

} // namespace
