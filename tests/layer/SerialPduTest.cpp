// Where a serial answer's PDU ends, found from its content: normal answers of every family,
// exceptions, answers from the wrong slave, answers cut short. The scan reads nothing but the
// bytes; the framings check and deliver what it found (their own suites).
#include "LayerTestSupport.h"
#include "layer/SerialPdu.h"

namespace {

constexpr uint32_t kAll = 0xFFFFFFFFu; // a scan still short: it took what it could

struct Case {
    const char* name;
    uint8_t cpu;
    const char* answer; // every byte there is
    PduScan::Result result;
    const char* pdu;  // Whole: slave address to the end of the PDU
    const char* data; // Whole: the data within it
    uint32_t used;    // the bytes the scan's reads took
    const char* line; // the one line written, or ""
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"registers", 1, "01 03 04 12 34 56 78", PduScan::Whole, "01 03 04 12 34 56 78", "12 34 56 78", 7,
         ""},
        {"byte count 0", 1, "01 03 00", PduScan::Whole, "01 03 00", "", 3, ""},
        {"coils", 7, "07 01 02 CD 01", PduScan::Whole, "07 01 02 CD 01", "CD 01", 5, ""},
        {"input registers, slave 255", 255, "FF 04 02 00 2A", PduScan::Whole, "FF 04 02 00 2A", "00 2A", 5,
         ""},
        {"broadcast address answers too", 0, "00 03 02 00 01", PduScan::Whole, "00 03 02 00 01", "00 01", 5,
         ""},
        {"single register echo", 1, "01 06 00 05 12 34", PduScan::Whole, "01 06 00 05 12 34", "05 12 34", 6,
         ""},
        {"single coil echo", 1, "01 05 00 AC FF 00", PduScan::Whole, "01 05 00 AC FF 00", "AC FF 00", 6, ""},
        {"multiple coils echo", 1, "01 0F 00 13 00 0A", PduScan::Whole, "01 0F 00 13 00 0A", "13 00 0A", 6,
         ""},
        {"multiple registers echo", 1, "01 10 00 10 00 02 AA", PduScan::Whole, "01 10 00 10 00 02",
         "10 00 02", 6, ""},
        {"exception status", 1, "01 07 6D", PduScan::Whole, "01 07 6D", "6D", 3, ""},
        {"exception status cut short", 1, "01 07", PduScan::Need, "", "", kAll, ""},
        {"65 CB as code 7", 1, "01 41 CB 5A 77", PduScan::Whole, "01 41 CB 5A", "5A", 4, ""},
        {"file record", 1, "01 14 06 05 06 00 01 00 02", PduScan::Whole, "01 14 06 05 06 00 01 00 02",
         "00 01 00 02", 9, ""},
        {"file record of no registers", 1, "01 14 02 01 06", PduScan::Whole, "01 14 02 01 06", "", 5, ""},
        {"file record length 0 is refused", 1, "01 14 02 00 06 00 01", PduScan::Refused, "", "", 5,
         "IOReceiveBuffer error: invalid file record length 0!"},
        {"mask write echo", 1, "01 16 00 10 F2 F2 00 25", PduScan::Whole, "01 16 00 10 F2 F2 00 25", "", 8,
         ""},
        {"65 03", 1, "01 41 03 02 AB CD", PduScan::Whole, "01 41 03 02 AB CD", "AB CD", 6, ""},
        {"65 01", 1, "01 41 01 01 07", PduScan::Whole, "01 41 01 01 07", "07", 5, ""},
        {"any code without the top bit", 1, "01 2B 01 AA", PduScan::Whole, "01 2B 01 AA", "AA", 4, ""},
        {"exception 83 02", 1, "01 83 02 FF FF", PduScan::Whole, "01 83 02", "", 3, ""},
        {"exception 90 01", 1, "01 90 01", PduScan::Whole, "01 90 01", "", 3, ""},
        {"answer code 200 is exception-shaped", 1, "01 C8 05 00 01", PduScan::Whole, "01 C8 05", "", 3, ""},
        {"wrong slave", 1, "02 03 02 00 01", PduScan::Refused, "", "", 1,
         "IOReceiveBuffer error: packet received from wrong byCpu (expected=01h, received=02)!"},
        {"wrong slave in hex", 0xA0, "0B 03", PduScan::Refused, "", "", 1,
         "IOReceiveBuffer error: packet received from wrong byCpu (expected=A0h, received=0B)!"},
        {"silent line", 1, "", PduScan::Need, "", "", kAll, ""},
        {"only the address", 1, "01", PduScan::Need, "", "", kAll, ""},
        {"data cut short", 1, "01 03 04 12 34", PduScan::Need, "", "", kAll, ""},
        {"count claims more than comes", 1, "01 03 FF 01 02 03", PduScan::Need, "", "", kAll, ""},
        {"echo cut short", 1, "01 06 00 05", PduScan::Need, "", "", kAll, ""},
        {"mask write echo cut short", 1, "01 16 00 10 F2", PduScan::Need, "", "", kAll, ""},
        {"file record header cut short", 1, "01 14 06 05", PduScan::Need, "", "", kAll, ""},
        {"exception without its code", 1, "01 83", PduScan::Need, "", "", kAll, ""},
    };
    return cases;
}

TEST(SerialPdu, ScannedByContent) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const std::string bytes = Hex(c.answer);
        serialpdu::RawBytes in{reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size())};
        LogCapture log;
        const PduScan s = ScanSerialPdu(in, c.cpu, true, 0);
        EXPECT_EQ(s.result, c.result);
        const std::vector<std::string> lines = log.Lines();
        EXPECT_EQ(lines, *c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
        if (c.used != kAll) {
            EXPECT_EQ(s.used, c.used);
        }
        if (c.result == PduScan::Need) {
            EXPECT_GT(s.need, 0u);
        }
        if (c.result != PduScan::Whole) continue;
        EXPECT_EQ(ToHex(bytes.substr(0, s.pduBytes)), ToHex(Hex(c.pdu)));
        EXPECT_EQ(ToHex(bytes.substr(s.dataStart, s.dataBytes)), ToHex(Hex(c.data)));
    }
}

// The reads a scan asks for, one by one, as the bytes come: the slave address, the function code
// with the byte after it, then the data with the trailer (the RTU checksum) in one piece.
TEST(SerialPdu, AsksForTheReadsItAlwaysMade) {
    const std::string bytes = Hex("01 03 04 12 34 56 78 AA BB");
    const struct {
        uint32_t have;
        uint32_t need;
    } steps[] = {{0, 1}, {1, 2}, {2, 1}, {3, 4 + 2}, {5, 2 + 2}, {8, 1}};
    for (const auto& st : steps) {
        serialpdu::RawBytes in{reinterpret_cast<const uint8_t*>(bytes.data()), st.have};
        const PduScan s = ScanSerialPdu(in, 1, true, 2);
        EXPECT_EQ(s.result, PduScan::Need) << st.have;
        EXPECT_EQ(s.need, st.need) << st.have;
    }
    serialpdu::RawBytes whole{reinterpret_cast<const uint8_t*>(bytes.data()), 9};
    const PduScan s = ScanSerialPdu(whole, 1, true, 2);
    EXPECT_EQ(s.result, PduScan::Whole);
    EXPECT_EQ(s.used, 9u);
    EXPECT_EQ(s.pduBytes, 7u);
}

TEST(SerialPdu, LongestAnswerFitsWhole) {
    std::string answer = Hex("01 03 FF");
    for (int i = 0; i < 255; ++i)
        answer += char(i);
    serialpdu::RawBytes in{reinterpret_cast<const uint8_t*>(answer.data()), uint32_t(answer.size())};
    const PduScan s = ScanSerialPdu(in, 1, true, 0);
    ASSERT_EQ(s.result, PduScan::Whole);
    EXPECT_EQ(s.pduBytes, 258u);
    EXPECT_EQ(s.dataStart, 3u);
    EXPECT_EQ(s.dataBytes, 255u);
}

// The whole road: the host's transfer has the layer decode the scripted answer.
TEST(SerialPdu, ThroughTheHostsTransfer) {
    LayerRig rig;
    CModbusFunction req = {};
    req.byReadCode = 3;
    req.byDataType = DT_WORD;
    req.byDataTypeSize = 2;
    req.wCount = 1;
    req.byCpu = 5;
    CBuffer request, answer;
    ASSERT_EQ(rig.layer.BuildFrame(req, request, FALSE, 0, 0), S_OK);
    rig.host.io.Feed(Hex("05 03 02 BE EF"));
    ASSERT_EQ(rig.host.SendReceive(request, answer), S_OK);
    ASSERT_EQ(rig.host.io.sent.size(), 1u);
    EXPECT_EQ(ToHex(rig.host.io.sent[0]), "05 03 00 00 00 01");
    EXPECT_EQ(ToHex(answer), "BE EF");
}

} // namespace
