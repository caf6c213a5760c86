// What failures cost, through the exports against the real slave behind the fault peer, in every
// framing: an exception answer is read whole and not followed by a wait for silence; one with a
// wrong checksum is a garbled answer; a slave that is gone fails its requests; a slave that does
// not answer Varnel.DemoteAfterTimeouts requests in a row is demoted (its requests fail at once,
// without using the line, with an event) and restored once it answers again.
//
// A wait for silence ends with a read that runs out of time, which the link counts as a time-out
// (interface item 4): so its counters tell whether a failure waited for silence, without timing it.
#include <gtest/gtest.h>

#include "Harness.h"

namespace fault {
namespace {

enum { kRequests = 0, kAnswers = 1, kTimeouts = 2, kErrors = 3 };

// The slave has 600 registers: a read from 700 is answered with exception 2.
constexpr uint16_t kPastTheRegisters = 700;
const char kException2[] = "MODBUS exception response - type 2 (ILLEGAL DATA ADDRESS)!";

bool Has(const std::string& lines, const std::string& text) {
    return lines.find(text) != std::string::npos;
}

struct CostCase {
    Framing framing;
    unsigned baud; // serial: 0 a pty pair, else a line at this baud rate
};

class FailureCost : public testing::TestWithParam<CostCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(driver.Ok()) << dlerror();
        lim.timeoutMs = 150;
        lim.transferTimeoutMs = 1500;
        PeerTimes times{lim.timeoutMs};
        times.lineBaud = GetParam().baud;
        peer = std::make_unique<FaultPeer>(GetParam().framing, LIBMODBUS_SLAVE, dir.path, times);
        ASSERT_TRUE(peer->Ok()) << peer->Error();
    }
    void Start() {
        session = std::make_unique<Session>(driver, *peer, GetParam().framing, dir.path, lim);
        ASSERT_EQ(session->started, 1);
        ASSERT_TRUE(session->WaitOnline());
        ASSERT_EQ(session->ReadOf(1, 0, 2), 1);
        session->Events(); // the link's own, of its start
    }
    // The counters' change over f().
    template <class F> std::vector<int64_t> Delta(F&& f) {
        const std::vector<uint32_t> before = session->Counters();
        f();
        const std::vector<uint32_t> after = session->Counters();
        std::vector<int64_t> d(5, -1);
        if (before.size() == 5 && after.size() == 5)
            for (size_t i = 0; i < 5; ++i)
                d[i] = int64_t(after[i]) - int64_t(before[i]);
        return d;
    }
    void TearDown() override {
        session.reset();
        // On a line, every request kept the line's rules, however the failure before it ended.
        if (peer && GetParam().baud) {
            const SimulatedLine::Report r = peer->FinishLine();
            EXPECT_TRUE(r.ok) << "the line wrote no report";
            EXPECT_EQ(r.Count("violations"), 0) << r.Text();
        }
        peer.reset();
    }

    Driver driver;
    TempDir dir;
    Limits lim;
    std::unique_ptr<FaultPeer> peer;
    std::unique_ptr<Session> session;
};

TEST_P(FailureCost, AnExceptionAnswerIsReadWholeWithoutAWaitForSilence) {
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string lines;
    const std::vector<int64_t> d =
        Delta([&] { EXPECT_EQ(session->ReadOf(1, kPastTheRegisters, 2, &lines), -1); });
    EXPECT_TRUE(Has(lines, kException2)) << lines;
    EXPECT_EQ(session->LastException(1), 2);
    EXPECT_EQ(d[kTimeouts], 0) << "a wait for silence followed the exception";
    EXPECT_EQ(d[kErrors], 1);
    // Nothing of it was left: the next read is answered.
    EXPECT_EQ(session->ReadOf(1, 0, 2, &lines), 1) << lines;
    EXPECT_EQ(session->LastException(1), 0);
}

// An exception is the slave's answer: retries would only get it again, so the request goes out once.
TEST_P(FailureCost, AnExceptionAnswerIsNotRepeatedByRetries) {
    lim.retries = 2;
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string lines;
    const uint64_t before = peer->Requests();
    EXPECT_EQ(session->ReadOf(1, kPastTheRegisters, 2, &lines), -1);
    EXPECT_EQ(peer->Requests(), before + 1) << lines;
    EXPECT_TRUE(Has(lines, kException2)) << lines;
    EXPECT_EQ(session->LastException(1), 2);
    // A garbled answer is still tried again.
    if (GetParam().framing == Framing::TCP) return;
    peer->InjectNext(Fault::BadChecksum, 0);
    EXPECT_EQ(session->ReadOf(1, kPastTheRegisters, 2, &lines), -1);
    EXPECT_TRUE(peer->Settle());
    EXPECT_EQ(peer->Requests(), before + 3) << lines;
}

TEST_P(FailureCost, AnExceptionWithAWrongChecksumIsAGarbledAnswer) {
    if (GetParam().framing == Framing::TCP) GTEST_SKIP() << "ModbusTCP has no checksum";
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string lines;
    peer->InjectNext(Fault::BadChecksum, 0);
    const std::vector<int64_t> d =
        Delta([&] { EXPECT_EQ(session->ReadOf(1, kPastTheRegisters, 2, &lines), -1); });
    EXPECT_TRUE(peer->Settle());
    EXPECT_TRUE(Has(lines, "IOReceiveBuffer error: checksum error!")) << lines;
    EXPECT_FALSE(Has(lines, kException2)) << lines;
    EXPECT_EQ(session->LastException(1), 0) << "a garbled exception was taken for the slave's";
    EXPECT_EQ(d[kTimeouts], 1) << "no wait for silence after a garbled answer";
    EXPECT_EQ(session->ReadOf(1, 0, 2, &lines), 1) << lines;
}

TEST_P(FailureCost, ASlaveThatIsGoneFailsAndIsNotDemotedByDefault) {
    ASSERT_NO_FATAL_FAILURE(Start());
    peer->SetDeaf(true);
    for (int i = 0; i < 3; ++i) {
        std::string lines;
        const uint64_t before = peer->Requests();
        const std::vector<int64_t> d = Delta([&] { EXPECT_EQ(session->ReadOf(1, 0, 2, &lines), -1); });
        EXPECT_EQ(peer->Requests(), before + 1) << "every request goes out";
        EXPECT_EQ(d[kTimeouts], 1);
        EXPECT_TRUE(Has(lines, "IORead error: SendReceive failed!")) << lines;
    }
    EXPECT_TRUE(session->Events().empty());
    peer->SetDeaf(false);
    EXPECT_EQ(session->ReadOf(1, 0, 2), 1);
}

// Two time-outs in a row demote; each transfer has a retry, which counts with it as one time-out.
TEST_P(FailureCost, ASlaveThatDoesNotAnswerIsDemotedAndItsRequestsFailAtOnce) {
    lim.retries = 1;
    lim.extra = {{"Varnel.DemoteAfterTimeouts", "2"}, {"Varnel.DemotePeriodMs", "600000"}};
    ASSERT_NO_FATAL_FAILURE(Start());
    peer->SetDeaf(true);
    std::string lines;
    uint64_t before = peer->Requests();
    EXPECT_EQ(session->ReadOf(1, 0, 2, &lines), -1);
    EXPECT_EQ(peer->Requests(), before + 2) << "the request and its retry";
    EXPECT_FALSE(Has(lines, "demoted")) << lines;
    EXPECT_TRUE(session->Events().empty());
    EXPECT_EQ(session->ReadOf(1, 0, 2, &lines), -1);
    EXPECT_TRUE(
        Has(lines, "Slave 1 demoted after 2 time-outs in a row: its requests fail at once for 600000 ms!"))
        << lines;
    const std::vector<KitEvent> events = session->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].a, 2);
    EXPECT_EQ(events[0].b, 1);
    EXPECT_EQ(events[0].c, 1);
    EXPECT_EQ(events[0].text, "Slave 1 demoted after 2 time-outs");

    // Refused without using the line, reads and writes alike, also once the slave is back: the
    // period is not over.
    peer->SetDeaf(false);
    before = peer->Requests();
    const std::vector<int64_t> d = Delta([&] { EXPECT_EQ(session->ReadOf(1, 0, 2, &lines), -1); });
    EXPECT_TRUE(Has(lines, "-> Failed, slave 1 is demoted (no answer), next try in ")) << lines;
    EXPECT_FALSE(Has(lines, "SendReceive")) << lines;
    EXPECT_EQ(d[kRequests], 0);
    Value v;
    hvDim(v.h, HV_TYPE_VARIANT_ARRAY, 1);
    hvSetElemU16(v.h, 0, 5);
    DRV_IO_REQUEST w = Session::Req(10, 1, 1, 0, 300, 1);
    EXPECT_EQ(driver.io(&w, v.h), -1);
    EXPECT_EQ(peer->Requests(), before);
    // The status tag still answers.
    EXPECT_EQ(session->LastException(1), 0);
    EXPECT_TRUE(session->Events().empty());
}

// Once the period is over the next request goes out: an answer restores the slave (with an event),
// no answer demotes it again (without one).
TEST_P(FailureCost, ADemotedSlaveIsTriedAgainAfterThePeriod) {
    lim.extra = {{"Varnel.DemoteAfterTimeouts", "2"}, {"Varnel.DemotePeriodMs", "300"}};
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto demote = [&] {
        peer->SetDeaf(true);
        EXPECT_EQ(session->ReadOf(1, 0, 2), -1);
        std::string lines;
        EXPECT_EQ(session->ReadOf(1, 0, 2, &lines), -1);
        EXPECT_TRUE(Has(lines, "Slave 1 demoted after 2 time-outs")) << lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(400)); // past the period
    };
    demote();
    std::vector<KitEvent> events = session->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].b, 1);

    // Still silent: the request goes out, fails, and the slave is demoted again.
    std::string lines;
    uint64_t before = peer->Requests();
    EXPECT_EQ(session->ReadOf(1, 0, 2, &lines), -1);
    EXPECT_EQ(peer->Requests(), before + 1);
    EXPECT_TRUE(Has(lines, "Slave 1 still does not answer: demoted again for 300 ms!")) << lines;
    EXPECT_TRUE(session->Events().empty());

    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    peer->SetDeaf(false);
    EXPECT_EQ(session->ReadOf(1, 0, 2, &lines), 1) << lines;
    EXPECT_TRUE(Has(lines, "Slave 1 answers again: restored!")) << lines;
    events = session->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].a, 2);
    EXPECT_EQ(events[0].b, 2);
    EXPECT_EQ(events[0].c, 1);
    EXPECT_EQ(events[0].text, "Slave 1 restored");
    // Restored: one time-out alone does not demote it.
    peer->SetDeaf(true);
    before = peer->Requests();
    EXPECT_EQ(session->ReadOf(1, 0, 2, &lines), -1);
    EXPECT_FALSE(Has(lines, "demoted")) << lines;
    peer->SetDeaf(false);
    EXPECT_EQ(session->ReadOf(1, 0, 2), 1);
}

std::string CostName(const testing::TestParamInfo<CostCase>& i) {
    std::string n = FramingName(i.param.framing);
    if (i.param.baud) n += "_line" + std::to_string(i.param.baud);
    return n;
}

INSTANTIATE_TEST_SUITE_P(Framings, FailureCost,
                         testing::Values(CostCase{Framing::RTU, 0}, CostCase{Framing::ASCII, 0},
                                         CostCase{Framing::TCP, 0}),
                         CostName);
INSTANTIATE_TEST_SUITE_P(OnALine, FailureCost,
                         testing::Values(CostCase{Framing::RTU, 115200}, CostCase{Framing::ASCII, 115200},
                                         CostCase{Framing::RTU, 9600}, CostCase{Framing::ASCII, 9600}),
                         CostName);

} // namespace
} // namespace fault
