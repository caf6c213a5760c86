// Each framing's answer reading against scripted byte streams: normal and exception answers,
// wrong slave or transaction, broken checksums, noise, odd line ends, endless and cut streams.
#include <chrono>

#include "FramingRig.h"

namespace {

constexpr const char* kWaitLimit = "WaitSilence: limit of 502 bytes reached without finding silence!";

struct StreamCase {
    const char* name;
    Framing framing;
    std::string script;
    bool waitSilence;
    bool ok;
    const char* line;  // a line that must be logged, or nullptr
    const char* line2; // a second one, or nullptr
    bool quiet;        // nothing at all may be logged
    long remaining;    // bytes the stream still holds afterwards; -1 when it does not matter
    const char* data;  // delivered data of a success
};

std::string Repeat(char c, size_t n) {
    return std::string(n, c);
}

// One register read from slave 1 is the request for every case below.
const StreamCase kStreams[] = {
    // RTU
    {"rtu normal", Framing::RTU, Hex("01 03 02 12 34 B5 33"), true, true, nullptr, nullptr, true, 0, "12 34"},
    // An exception answer is read whole, its CRC checked, whether or not failures drain the line.
    {"rtu exception read whole", Framing::RTU, Hex("01 83 02 C0 F1"), false, false,
     "MODBUS exception response - type 2 (ILLEGAL DATA ADDRESS)!", nullptr, false, 0, nullptr},
    {"rtu exception read whole, drain on", Framing::RTU, Hex("01 83 02 C0 F1"), true, false,
     "MODBUS exception response - type 2 (ILLEGAL DATA ADDRESS)!", nullptr, false, 0, nullptr},
    {"rtu exception with a bad crc", Framing::RTU, Hex("01 83 02 C0 F2"), true, false,
     "IOReceiveBuffer error: checksum error!", nullptr, false, 0, nullptr},
    {"rtu wrong slave", Framing::RTU, Hex("02 03 02 12 34 F1 33"), false, false,
     "IOReceiveBuffer error: packet received from wrong byCpu (expected=01h, received=02)!", nullptr, false,
     6, nullptr},
    {"rtu bad crc", Framing::RTU, Hex("01 03 02 12 34 B5 34"), false, false,
     "IOReceiveBuffer error: checksum error!", nullptr, false, 0, nullptr},
    {"rtu stops mid-frame", Framing::RTU, Hex("01 03 02 12"), true, false, "Error: GetMBByte failed!",
     nullptr, false, 0, nullptr},
    {"rtu stops before the crc", Framing::RTU, Hex("01 03 02 12 34 B5"), true, false,
     "Error: GetMBByte failed!", nullptr, false, 0, nullptr},
    {"rtu silent line", Framing::RTU, "", true, false, "Error: GetMBByte failed!", nullptr, false, 0,
     nullptr},
    {"rtu never stops", Framing::RTU, Hex("02") + Repeat('\x55', 5000), true, false,
     "IOReceiveBuffer error: packet received from wrong byCpu (expected=01h, received=02)!", kWaitLimit,
     false, 5000 - 502, nullptr},
    // ASCII
    {"ascii normal", Framing::ASCII, ":0103021234B4\r\n", true, true, nullptr, nullptr, true, 0, "12 34"},
    {"ascii lower case", Framing::ASCII, ":0103021234b4\r\n", true, true, nullptr, nullptr, true, 0, "12 34"},
    {"ascii exception", Framing::ASCII, ":0183027A\r\n", false, false,
     "MODBUS exception response - type 2 (ILLEGAL DATA ADDRESS)!", nullptr, false, 0, nullptr},
    {"ascii exception with a bad lrc", Framing::ASCII, ":0183027B\r\n", true, false,
     "CheckLRC error: 122<>123!", "IOReceiveBuffer error: checksum error!", false, 0, nullptr},
    {"ascii wrong slave", Framing::ASCII, ":0203021234B3\r\n", false, false,
     "IOReceiveBuffer error: packet received from wrong byCpu (expected=01h, received=02)!", nullptr, false,
     12, nullptr},
    {"ascii bad lrc", Framing::ASCII, ":0103021234B5\r\n", false, false, "CheckLRC error: 180<>181!",
     "IOReceiveBuffer error: checksum error!", false, 0, nullptr},
    {"ascii 49 noise characters", Framing::ASCII, Repeat('x', 49) + ":0103021234B4\r\n", true, true, nullptr,
     nullptr, true, 0, "12 34"},
    {"ascii 50 noise characters", Framing::ASCII, Repeat('x', 50) + ":0103021234B4\r\n", false, false,
     "IOReceiveBuffer error: failed to read prefix!", nullptr, false, 15, nullptr},
    {"ascii CR CR termination", Framing::ASCII, ":0103021234B4\r\r", true, true,
     "Warning: invalid termination (DDh)!", nullptr, false, 0, "12 34"},
    // A character that is no hex digit is refused, in the data and in the LRC alike.
    {"ascii no hex digit in the data", Framing::ASCII, ":01030212G4B4\r\n", false, false,
     "IOReceiveBuffer error: invalid character (47h) in the answer, not a hex digit!", nullptr, false, -1,
     nullptr},
    {"ascii no hex digit in the lrc", Framing::ASCII, ":0103021234B \r\n", false, false,
     "IOReceiveBuffer error: invalid character (20h) in the answer, not a hex digit!", nullptr, false, 0,
     nullptr},
    {"ascii stops mid-frame", Framing::ASCII, ":01030212", true, false, nullptr, nullptr, true, 0, nullptr},
    {"ascii stops inside a character pair", Framing::ASCII, ":0103021", true, false, nullptr, nullptr, true,
     0, nullptr},
    {"ascii never stops", Framing::ASCII, Repeat('0', 5000), true, false,
     "IOReceiveBuffer error: failed to read prefix!", kWaitLimit, false, 5000 - 50 - 502, nullptr},
    // ModbusTCP
    {"tcp normal", Framing::TCP, Hex("00 00 00 00 00 05 01 03 02 12 34"), true, true, nullptr, nullptr, true,
     0, "12 34"},
    {"tcp exception", Framing::TCP, Hex("00 00 00 00 00 03 01 83 02"), true, false,
     "MODBUS exception response - type 2 (ILLEGAL DATA ADDRESS)!", nullptr, false, 0, nullptr},
    // Refused for its unit or function, an answer whose length is known is still read to its end:
    // its rest would otherwise be taken for the next answer's header.
    {"tcp wrong unit", Framing::TCP, Hex("00 00 00 00 00 05 02 03 02 12 34"), false, false,
     "IOReceiveBuffer error: packet received from wrong cpu (expected=01h, received=02)!", nullptr, false, 0,
     nullptr},
    // An answer of another transaction is skipped whole; no answer of this one follows.
    {"tcp wrong transaction", Framing::TCP, Hex("00 07 00 00 00 05 01 03 02 12 34"), true, false,
     "IOReceiveBuffer: answer of transaction 7 dropped (expected 0)!", nullptr, false, 0, nullptr},
    {"tcp protocol identifier not zero", Framing::TCP, Hex("00 00 00 01 00 05 01 03 02 12 34"), false, false,
     "IOReceiveBuffer error: inconsistent Header or wrong transaction!", nullptr, false, 5, nullptr},
    {"tcp wrong function", Framing::TCP, Hex("00 00 00 00 00 05 01 04 02 12 34"), false, false,
     "IOReceiveBuffer error: wrong function (expected=03h, received=04)!", nullptr, false, 0, nullptr},
    {"tcp stops mid-frame", Framing::TCP, Hex("00 00 00 00 00 05 01 03 02 12"), true, false, nullptr, nullptr,
     true, 0, nullptr},
    {"tcp stops inside the header", Framing::TCP, Hex("00 00 00"), true, false, nullptr, nullptr, true, 0,
     nullptr},
    {"tcp never stops", Framing::TCP, Hex("00 09") + Repeat('\x01', 5000), true, false,
     "IOReceiveBuffer error: inconsistent Header or wrong transaction!", kWaitLimit, false, 5002 - 6 - 502,
     nullptr},
};

class ScriptedReceive : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ScriptedReceive, EndsWithTheRightResultAndLine) {
    const StreamCase& c = GetParam();
    Rig rig(c.framing);
    rig.layer->bWaitSilenceOnError = c.waitSilence ? TRUE : FALSE;
    ASSERT_EQ(rig.Build(Read(3, DT_WORD, 0, 1)), S_OK);

    LogLines log;
    const auto start = std::chrono::steady_clock::now();
    const BOOL ok = rig.Receive(c.script);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::vector<std::string>& lines = log.Stop();

    EXPECT_LT(elapsed, std::chrono::seconds(5)); // bounded, not a performance figure
    EXPECT_EQ(ok, c.ok ? TRUE : FALSE);
    if (c.line) {
        EXPECT_TRUE(Contains(lines, c.line)) << c.line;
    }
    if (c.line2) {
        EXPECT_TRUE(Contains(lines, c.line2)) << c.line2;
    }
    if (c.quiet) {
        EXPECT_TRUE(lines.empty()) << lines.front();
    }
    if (c.remaining >= 0) {
        EXPECT_EQ(rig.host.io.Remaining(), size_t(c.remaining));
    }
    if (c.ok) {
        EXPECT_EQ(ToHex(Str(rig.data)), ToHex(Hex(c.data)));
    }
    if (c.line && std::string(c.line).rfind("MODBUS exception", 0) == 0) {
        EXPECT_EQ(rig.layer->aSlaveStatus[1].byException, 2);
        EXPECT_GT(rig.layer->aSlaveStatus[1].dTime, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ScriptedReceive, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase>& p) {
                             std::string n = p.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// An exception answer with a right checksum is the slave's answer: recorded for it, read to its
// last byte and not followed by a wait for silence (no read runs out of time after it), so the next
// answer is read as it comes, drain on or off. A wrong checksum makes it a garbled answer: not
// recorded, and the line is drained until silent, as after any garbled answer.
struct ExceptionCase {
    const char* name;
    Framing framing;
    uint8_t code; // of the request
    std::string answer;
    bool whole;       // checksum right
    int exception;    // recorded code
    const char* line; // logged
};

const ExceptionCase kExceptions[] = {
    {"rtu", Framing::RTU, 3, Hex("01 83 02 C0 F1"), true, 2,
     "MODBUS exception response - type 2 (ILLEGAL DATA ADDRESS)!"},
    {"rtu unknown code", Framing::RTU, 4, Hex("01 84 0B 02 C7"), true, 11,
     "MODBUS exception response - type 11 (Unknown exception code)!"},
    {"rtu bad crc", Framing::RTU, 3, Hex("01 83 02 C0 F2"), false, 0,
     "IOReceiveBuffer error: checksum error!"},
    {"ascii", Framing::ASCII, 3, ":0183027A\r\n", true, 2,
     "MODBUS exception response - type 2 (ILLEGAL DATA ADDRESS)!"},
    {"ascii bad lrc", Framing::ASCII, 3, ":0183027B\r\n", false, 0, "IOReceiveBuffer error: checksum error!"},
    // The byte after the code of an exception to "65 03" is the exception code, not a sub-function.
    {"rtu to a user function", Framing::RTU, 63, Hex("01 C1 01 B0 50"), true, 1,
     "MODBUS exception response - type 1 (ILLEGAL FUNCTION)!"},
    {"ascii to a user function", Framing::ASCII, 63, ":01C1013D\r\n", true, 1,
     "MODBUS exception response - type 1 (ILLEGAL FUNCTION)!"},
    {"tcp", Framing::TCP, 3, Hex("00 00 00 00 00 03 01 83 02"), true, 2,
     "MODBUS exception response - type 2 (ILLEGAL DATA ADDRESS)!"},
    {"tcp to a user function", Framing::TCP, 63, Hex("00 00 00 00 00 03 01 C1 01"), true, 1,
     "MODBUS exception response - type 1 (ILLEGAL FUNCTION)!"},
};

TEST(ExceptionAnswers, WholeAndCheckedWithoutAWaitForSilence) {
    for (const ExceptionCase& c : kExceptions) {
        for (const bool drain : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (drain ? ", drain on" : ", drain off"));
            Rig rig(c.framing);
            rig.layer->bWaitSilenceOnError = drain ? TRUE : FALSE;
            ASSERT_EQ(rig.Build(Read(c.code, DT_WORD, 0, 1)), S_OK);
            rig.layer->aSlaveStatus[1].byException = 0;
            LogLines log;
            rig.host.io.Feed(c.answer);
            EXPECT_FALSE(rig.layer->Receive(rig.data, rig.request));
            EXPECT_TRUE(Contains(log.Stop(), c.line)) << c.line;
            EXPECT_EQ(rig.layer->aSlaveStatus[1].byException, c.exception);
            EXPECT_EQ(rig.layer->LastReception(), c.whole ? Reception::Exception : Reception::Refused);
            EXPECT_EQ(rig.data.m_dwCount, 0u);
            EXPECT_EQ(rig.host.io.Remaining(), 0u);
            // A wait for silence ends with a read that runs out of time; a garbled serial answer
            // is followed by one when the settings ask for it.
            EXPECT_EQ(rig.host.io.failedReads, !c.whole && drain ? 1 : 0);
            // The next answer is read as it comes.
            if (c.code == 3) {
                rig.host.io.Feed(c.framing == Framing::RTU     ? Hex("01 03 02 12 34 B5 33")
                                 : c.framing == Framing::ASCII ? std::string(":0103021234B4\r\n")
                                                               : Hex("00 00 00 00 00 05 01 03 02 12 34"));
                rig.data.Clear();
                EXPECT_TRUE(rig.layer->Receive(rig.data, rig.request));
                EXPECT_EQ(ToHex(Str(rig.data)), "12 34");
            }
        }
    }
}

// The slave's status is the answer check's to record, once the answer is accepted: a garbled
// answer (a wrong checksum, a wrong byte count) is no answer of the slave and leaves the last
// exception and its time for N2 9999 as they were, in every framing; a good one clears them.
TEST(SlaveStatus, RecordedOnlyForAnAcceptedAnswer) {
    const struct {
        Framing framing;
        std::string garbled, good;
    } cases[] = {
        {Framing::RTU, Hex("01 03 02 12 34 00 00"), Hex("01 03 02 12 34 B5 33")},
        {Framing::RTU, Hex("01 03 04 12 34 56 78") + Hex("00 00"), Hex("01 03 02 12 34 B5 33")},
        {Framing::ASCII, ":010302123400\r\n", ":0103021234B4\r\n"},
        {Framing::TCP, Hex("00 00 00 00 00 05 01 03 04 12 34"), Hex("00 00 00 00 00 05 01 03 02 12 34")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(FramingName(c.framing));
        Rig rig(c.framing);
        rig.layer->bWaitSilenceOnError = FALSE;
        ASSERT_EQ(rig.Build(Read(3, DT_WORD, 0, 1)), S_OK);
        rig.layer->aSlaveStatus[1].byException = 2;
        rig.layer->aSlaveStatus[1].dTime = 1.5;
        rig.host.io.Feed(c.garbled);
        EXPECT_FALSE(rig.layer->Receive(rig.data, rig.request));
        EXPECT_EQ(rig.layer->aSlaveStatus[1].byException, 2);
        EXPECT_EQ(rig.layer->aSlaveStatus[1].dTime, 1.5);
        rig.host.io.Feed(c.good);
        rig.data.Clear();
        EXPECT_TRUE(rig.layer->Receive(rig.data, rig.request));
        EXPECT_EQ(rig.layer->aSlaveStatus[1].byException, 0);
        EXPECT_GT(rig.layer->aSlaveStatus[1].dTime, 1.5);
    }
}

// ModbusTCP answers carry their length and transaction id: after a time-out, or an answer refused
// once its length was known, only what has already arrived is dropped (a drain), and no read waits
// for silence. Only a header that is no header (its length means nothing) still waits for silence.
// The settings' drain switch is on in every case.
struct TcpFailureCase {
    const char* name;
    std::string script;
    Reception reception;
    int failedReads; // reads that ran out of time: the time-out itself, or the end of a wait for silence
    bool drained;
};

const TcpFailureCase kTcpFailures[] = {
    {"silent", "", Reception::NoAnswer, 1, true},
    {"stops inside the header", Hex("00 00 00"), Reception::NoAnswer, 1, true},
    {"stops mid-frame", Hex("00 00 00 00 00 05 01 03 02 12"), Reception::NoAnswer, 1, true},
    {"another transaction, then nothing", Hex("00 07 00 00 00 05 01 03 02 12 34"), Reception::NoAnswer, 1,
     true},
    {"wrong unit", Hex("00 00 00 00 00 05 02 03 02 12 34"), Reception::Refused, 0, true},
    {"wrong function", Hex("00 00 00 00 00 05 01 04 02 12 34"), Reception::Refused, 0, true},
    {"wrong byte count", Hex("00 00 00 00 00 05 01 03 04 12 34"), Reception::Refused, 0, true},
    {"length field too small", Hex("00 00 00 00 00 02 01 03"), Reception::Refused, 0, true},
    {"protocol identifier not zero", Hex("00 00 00 01 00 05 01 03 02 12 34"), Reception::Refused, 1, false},
};

TEST(TcpFailures, NoWaitForSilenceOnceTheLengthIsKnown) {
    for (const TcpFailureCase& c : kTcpFailures) {
        SCOPED_TRACE(c.name);
        Rig rig(Framing::TCP);
        rig.layer->bWaitSilenceOnError = TRUE;
        ASSERT_EQ(rig.Build(Read(3, DT_WORD, 0, 1)), S_OK);
        rig.host.io.Feed(c.script);
        EXPECT_FALSE(rig.layer->Receive(rig.data, rig.request));
        EXPECT_EQ(rig.layer->LastReception(), c.reception);
        EXPECT_EQ(rig.host.io.failedReads, c.failedReads);
        EXPECT_EQ(rig.host.io.drains > 0, c.drained);
        EXPECT_EQ(rig.host.io.Remaining(), 0u);
    }
}

// A serial answer has no transaction id: after a time-out the line is still waited on until it is
// silent, so a late answer is not taken for the next request's. The wait shows as a second read
// that runs out of time.
TEST(SerialTimeOut, StillWaitsForSilence) {
    for (Framing f : {Framing::RTU, Framing::ASCII}) {
        for (const std::string& script :
             {std::string(), std::string(f == Framing::RTU ? "\x01\x03" : ":0103")}) {
            SCOPED_TRACE(std::string(FramingName(f)) + ", " + std::to_string(script.size()) + " bytes");
            Rig rig(f);
            rig.layer->bWaitSilenceOnError = TRUE;
            ASSERT_EQ(rig.Build(Read(3, DT_WORD, 0, 1)), S_OK);
            rig.host.io.Feed(script);
            EXPECT_FALSE(rig.layer->Receive(rig.data, rig.request));
            EXPECT_EQ(rig.layer->LastReception(), Reception::NoAnswer);
            EXPECT_EQ(rig.host.io.failedReads, 2);
            EXPECT_EQ(rig.host.io.drains, 0);
        }
    }
}

// A whole transfer through the host and its link reaches the layer and gives the answer back.
TEST(ScriptedReceiveSequence, SendReceiveThroughTheHost) {
    Rig rig(Framing::RTU);
    ASSERT_EQ(rig.Build(Read(3, DT_WORD, 0, 1)), S_OK);
    rig.host.io.Feed(Hex("01 03 02 12 34 B5 33"));
    CBuffer answer;
    EXPECT_EQ(rig.host.SendReceive(rig.request, answer), S_OK);
    EXPECT_EQ(ToHex(Str(answer)), "12 34");
    ASSERT_EQ(rig.host.io.sent.size(), 1u);
    EXPECT_EQ(ToHex(rig.host.io.sent[0]), "01 03 00 00 00 01 84 0A");
}

TEST(ScriptedReceiveSequence, NoChecksumModeStopsAfterThePdu) {
    struct Row {
        Framing f;
        std::string script;
        size_t left;
    } rows[] = {{Framing::RTU, Hex("01 03 02 12 34 FF FF"), 2}, {Framing::ASCII, ":0103021234ZZ\r\n", 4}};
    for (const Row& row : rows) {
        SCOPED_TRACE(FramingName(row.f));
        Rig rig(row.f);
        rig.layer->bChecksum = FALSE;
        ASSERT_EQ(rig.Build(Read(3, DT_WORD, 0, 1)), S_OK);
        EXPECT_TRUE(rig.Receive(row.script));
        EXPECT_EQ(rig.host.io.Remaining(), row.left);
    }
}

TEST(ScriptedReceiveSequence, UncheckedChecksumIsReadButNotVerified) {
    struct Row {
        Framing f;
        std::string script;
    } rows[] = {{Framing::RTU, Hex("01 03 02 12 34 FF FF")}, {Framing::ASCII, ":010302123400\r\n"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(FramingName(row.f));
        Rig rig(row.f);
        rig.layer->bCheckChecksum = FALSE;
        ASSERT_EQ(rig.Build(Read(3, DT_WORD, 0, 1)), S_OK);
        EXPECT_TRUE(rig.Receive(row.script));
        EXPECT_EQ(rig.host.io.Remaining(), 0u);
    }
}

// The wait for silence after a refused serial answer (here one of another slave) reads what is
// there and logs nothing more once the line goes quiet.
TEST(WaitSilence, StopsAtTheFirstFailedReadWithoutALine) {
    const char kWrongSlave[] =
        "IOReceiveBuffer error: packet received from wrong byCpu (expected=01h, received=09)!";
    const size_t sizes[] = {0, 1, 501};
    for (size_t n : sizes) {
        Rig rig(Framing::RTU);
        ASSERT_EQ(rig.Build(Read(3, DT_WORD, 0, 1)), S_OK);
        rig.host.io.Feed(Hex("09") + Repeat('\x11', n));
        LogLines log;
        EXPECT_FALSE(rig.layer->Receive(rig.data, rig.request));
        EXPECT_EQ(log.Stop(), std::vector<std::string>{kWrongSlave}) << n;
        EXPECT_EQ(rig.host.io.Remaining(), 0u);
    }
}

TEST(WaitSilence, GivesUpAfter502Bytes) {
    Rig rig(Framing::RTU);
    ASSERT_EQ(rig.Build(Read(3, DT_WORD, 0, 1)), S_OK);
    rig.host.io.Feed(Hex("09") + Repeat('\x11', 503));
    LogLines log;
    EXPECT_FALSE(rig.layer->Receive(rig.data, rig.request));
    EXPECT_TRUE(Contains(log.Stop(), kWaitLimit));
    EXPECT_EQ(rig.host.io.Remaining(), 1u);
}

TEST(WaitSilence, WithoutALinkReturnsAtOnce) {
    Rig rig(Framing::ASCII);
    ASSERT_EQ(rig.Build(Read(3, DT_WORD, 0, 1)), S_OK);
    rig.host.Disconnect();
    LogLines log;
    EXPECT_FALSE(rig.layer->Receive(rig.data, rig.request));
    EXPECT_TRUE(Contains(log.Stop(), "sgets failed, I/O interface is not connected!"));
}

} // namespace
