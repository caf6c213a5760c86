// Reading one answer PDU from a scripted link: normal answers of every family, exceptions, answers
// from the wrong slave, short answers and answers that do not fit.
#include "LayerTestSupport.h"

namespace {

const char kNoByte[] = "Error: GetMBByte failed!";

struct Case {
    const char* name;
    uint8_t cpu;
    bool reverse;
    const char* answer;
    bool ok;
    const char* data;  // data buffer afterwards
    const char* frame; // frame buffer afterwards
    std::vector<std::string> log;
    size_t unread; // bytes of the answer never read
    int exception; // slave's exception code afterwards; -1: status untouched
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"registers",
         1,
         false,
         "01 03 04 12 34 56 78",
         true,
         "12 34 56 78",
         "01 03 04 12 34 56 78",
         {},
         0,
         0},
        {"byte count 0", 1, false, "01 03 00", true, "", "01 03 00", {}, 0, 0},
        {"coils", 7, false, "07 01 02 CD 01", true, "CD 01", "07 01 02 CD 01", {}, 0, 0},
        {"input registers, slave 255",
         255,
         false,
         "FF 04 02 00 2A",
         true,
         "00 2A",
         "FF 04 02 00 2A",
         {},
         0,
         0},
        {"broadcast address answers too",
         0,
         false,
         "00 03 02 00 01",
         true,
         "00 01",
         "00 03 02 00 01",
         {},
         0,
         0},
        {"single register echo",
         1,
         false,
         "01 06 00 05 12 34",
         true,
         "05 12 34",
         "01 06 00 05 12 34",
         {},
         0,
         0},
        {"single coil echo", 1, false, "01 05 00 AC FF 00", true, "AC FF 00", "01 05 00 AC FF 00", {}, 0, 0},
        {"multiple coils echo",
         1,
         false,
         "01 0F 00 13 00 0A",
         true,
         "13 00 0A",
         "01 0F 00 13 00 0A",
         {},
         0,
         0},
        {"multiple registers echo",
         1,
         false,
         "01 10 00 10 00 02 AA",
         true,
         "10 00 02",
         "01 10 00 10 00 02",
         {},
         1,
         0},
        {"exception status", 1, false, "01 07 6D", true, "6D", "01 07 6D", {}, 0, 0},
        {"exception status cut short", 1, false, "01 07", false, "", "01 07", {kNoByte}, 0, -1},
        // 65 with sub-function 203 reads as code 7: its one data byte follows the sub-function.
        {"65 CB as code 7", 1, false, "01 41 CB 5A 77", true, "5A", "01 41 CB 5A", {}, 1, 0},
        {"file record",
         1,
         false,
         "01 14 06 05 06 00 01 00 02",
         true,
         "00 01 00 02",
         "01 14 06 05 06 00 01 00 02",
         {},
         0,
         0},
        {"file record of no registers", 1, false, "01 14 02 01 06", true, "", "01 14 02 01 06", {}, 0, 0},
        {"file record length 0 is refused",
         1,
         false,
         "01 14 02 00 06 00 01",
         false,
         "",
         "01 14 02 00 06",
         {"IOReceiveBuffer error: invalid file record length 0!"},
         2,
         -1},
        {"mask write echo",
         1,
         false,
         "01 16 00 10 F2 F2 00 25",
         true,
         "",
         "01 16 00 10 F2 F2 00 25",
         {},
         0,
         0},
        {"65 03", 1, false, "01 41 03 02 AB CD", true, "AB CD", "01 41 03 02 AB CD", {}, 0, 0},
        {"65 01", 1, false, "01 41 01 01 07", true, "07", "01 41 01 01 07", {}, 0, 0},
        {"any code without the top bit", 1, false, "01 2B 01 AA", true, "AA", "01 2B 01 AA", {}, 0, 0},
        // An exception answer is whole after its code; the answer check records it once the
        // framing has checked the checksum, so ReceivePDU leaves the status alone.
        {"exception 83 02", 1, false, "01 83 02 FF FF", true, "", "01 83 02", {}, 2, -1},
        {"exception 90 01", 1, false, "01 90 01", true, "", "01 90 01", {}, 0, -1},
        {"answer code 200 is exception-shaped", 1, false, "01 C8 05 00 01", true, "", "01 C8 05", {}, 2, -1},
        {"exception with frame order set", 1, true, "01 84 04", true, "", "01 84 04", {}, 0, -1},
        {"wrong slave",
         1,
         false,
         "02 03 02 00 01",
         false,
         "",
         "",
         {"IOReceiveBuffer error: packet received from wrong byCpu (expected=01h, received=02)!"},
         4,
         -1},
        {"wrong slave in hex",
         0xA0,
         false,
         "0B 03",
         false,
         "",
         "",
         {"IOReceiveBuffer error: packet received from wrong byCpu (expected=A0h, received=0B)!"},
         1,
         -1},
        {"silent line", 1, false, "", false, "", "", {kNoByte}, 0, -1},
        {"only the address", 1, false, "01", false, "", "01", {kNoByte}, 0, -1},
        {"data cut short", 1, false, "01 03 04 12 34", false, "12 34", "01 03 04 12 34", {kNoByte}, 0, -1},
        {"count claims more than comes",
         1,
         false,
         "01 03 FF 01 02 03",
         false,
         "01 02 03",
         "01 03 FF 01 02 03",
         {kNoByte},
         0,
         -1},
        {"echo cut short", 1, false, "01 06 00 05", false, "05", "01 06 00 05", {kNoByte}, 0, -1},
        {"mask write echo cut short",
         1,
         false,
         "01 16 00 10 F2",
         false,
         "",
         "01 16 00 10 F2",
         {kNoByte},
         0,
         -1},
        {"file record header cut short", 1, false, "01 14 06 05", false, "", "01 14 06 05", {kNoByte}, 0, -1},
        {"exception without its code", 1, false, "01 83", false, "", "01 83", {kNoByte}, 0, -1},
        {"frame order reverses the data and adds 0",
         1,
         true,
         "01 03 04 01 02 03 04",
         true,
         "04 03 02 01 00",
         "01 03 04 01 02 03 04",
         {},
         0,
         0},
        {"frame order on an empty answer", 1, true, "01 03 00", true, "", "01 03 00", {}, 0, 0},
        {"frame order on an echo",
         1,
         true,
         "01 06 00 05 12 34",
         true,
         "34 12 05 00",
         "01 06 00 05 12 34",
         {},
         0,
         0},
    };
    return cases;
}

TEST(ReceivePDU, ScriptedAnswers) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        LayerRig rig;
        rig.layer.byCpu = c.cpu;
        rig.layer.bReverseFrame = c.reverse;
        // An exception of before, which reading the answer leaves alone.
        rig.layer.aSlaveStatus[c.cpu].byException = 3;
        rig.host.io.Feed(Hex(c.answer));
        CBuffer data, frame, request;
        request.Append(0x99); // never looked at
        LogCapture log;
        EXPECT_EQ(rig.layer.ReceivePDU(data, frame, request), c.ok ? TRUE : FALSE);
        EXPECT_EQ(log.Lines(), c.log);
        EXPECT_EQ(ToHex(data), ToHex(Hex(c.data)));
        EXPECT_EQ(ToHex(frame), ToHex(Hex(c.frame)));
        EXPECT_FALSE(data.m_bOverflow);
        EXPECT_FALSE(frame.m_bOverflow);
        EXPECT_EQ(rig.host.io.Remaining(), c.unread);
        // Reading the answer records nothing: the answer check does, once the checksum is right.
        const SlaveStatus& st = rig.layer.aSlaveStatus[c.cpu];
        EXPECT_EQ(st.byException, 3);
        EXPECT_EQ(st.dTime, 0.0);
        // No other slave's record changes.
        const SlaveStatus& other = rig.layer.aSlaveStatus[uint8_t(c.cpu + 1)];
        EXPECT_EQ(other.byException, 0);
        EXPECT_EQ(other.dTime, 0.0);
    }
}

TEST(ReceivePDU, LongestAnswerFitsWhole) {
    LayerRig rig;
    rig.layer.byCpu = 1;
    std::string answer = Hex("01 03 FF");
    for (int i = 0; i < 255; ++i)
        answer += char(i);
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse);
        rig.layer.bReverseFrame = reverse;
        rig.host.io.Feed(answer);
        CBuffer data, frame, request;
        ASSERT_TRUE(rig.layer.ReceivePDU(data, frame, request));
        ASSERT_EQ(data.m_dwCount, reverse ? 256u : 255u);
        EXPECT_EQ(frame.m_dwCount, 258u);
        EXPECT_EQ(data[0], reverse ? 254 : 0);
        EXPECT_EQ(data[254], reverse ? 0 : 254);
        if (reverse) {
            EXPECT_EQ(data[255], 0);
        }
    }
}

// Buffers a caller has already filled almost to capacity: an answer that does not fit is refused,
// and nothing is written past the end.
TEST(ReceivePDU, AnswerThatDoesNotFitFailsCleanly) {
    const char kNoRoom[] = "IOReceiveBuffer error: answer does not fit into the receive buffer!";
    struct Room {
        const char* name;
        uint32_t dataFill;
        uint32_t frameFill;
        bool reverse;
        const char* answer;
        bool ok;
    };
    const uint32_t cap = CBuffer::CAPACITY;
    const Room rooms[] = {
        {"data fits exactly", cap - 4, 0, false, "01 03 04 01 02 03 04", true},
        {"data one byte short", cap - 3, 0, false, "01 03 04 01 02 03 04", false},
        {"no room for the closing zero", cap - 4, 0, true, "01 03 04 01 02 03 04", false},
        {"frame fits exactly", 0, cap - 7, false, "01 03 04 01 02 03 04", true},
        {"frame full before the address", 0, cap, false, "01 03 04 01 02 03 04", false},
        {"frame full in the header", 0, cap - 2, false, "01 14 06 05 06 00 01 00 02", false},
        {"frame full in a mask write echo", 0, cap - 5, false, "01 16 00 10 F2 F2 00 25", false},
    };
    for (const Room& r : rooms) {
        SCOPED_TRACE(r.name);
        LayerRig rig;
        rig.layer.byCpu = 1;
        rig.layer.bReverseFrame = r.reverse;
        rig.host.io.Feed(Hex(r.answer));
        CBuffer data, frame, request;
        for (uint32_t i = 0; i < r.dataFill; ++i)
            data.Append(0xEE);
        for (uint32_t i = 0; i < r.frameFill; ++i)
            frame.Append(0xEE);
        LogCapture log;
        EXPECT_EQ(rig.layer.ReceivePDU(data, frame, request), r.ok ? TRUE : FALSE);
        EXPECT_EQ(log.Lines(), r.ok ? std::vector<std::string>{} : std::vector<std::string>{kNoRoom});
        EXPECT_LE(data.m_dwCount, cap);
        EXPECT_LE(frame.m_dwCount, cap);
        EXPECT_EQ(rig.layer.aSlaveStatus[1].dTime, 0.0); // the answer check's to record
    }
}

TEST(GetMBByte, ReadsOneByteOrSaysWhy) {
    LayerRig rig;
    rig.host.io.Feed(Hex("5A"));
    uint8_t b = 0;
    ASSERT_TRUE(rig.layer.GetMBByte(b));
    EXPECT_EQ(b, 0x5A);
    EXPECT_EQ(rig.host.io.reads, 1);
    {
        LogCapture log;
        EXPECT_FALSE(rig.layer.GetMBByte(b));
        EXPECT_EQ(log.Lines(), std::vector<std::string>{kNoByte});
    }
    {
        rig.host.Disconnect();
        LogCapture log;
        EXPECT_FALSE(rig.layer.GetMBByte(b));
        const auto lines = log.Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), kNoByte);
    }
    PduLayer orphan(nullptr);
    LogCapture log;
    EXPECT_FALSE(orphan.GetMBByte(b));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{kNoByte});
}

// The whole road: the host's transfer calls back into the layer, which reads the scripted answer.
TEST(ReceivePDU, ThroughTheHostsTransfer) {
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
