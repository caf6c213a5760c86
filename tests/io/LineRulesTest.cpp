// The link keeps the line's rules that the framing gives it, seen with the device's own clock on a
// pty (and a TCP peer for a gateway): RTU's silence after the last byte heard, also
// when input goes on while the request waits; the turnaround after a broadcast, which returns at
// once, does not eat the next transfer's deadline and ends when the link is closed.
#include <gtest/gtest.h>

#include <future>

#include "LinkTestSupport.h"
#include "platform/kit/io/LineTiming.h"

using namespace linktest;
using halvex_io::CLineTiming;

namespace {

using KV = std::vector<std::pair<const char*, std::string>>;

// 9600 baud, 8E1: a character is 1.146 ms, RTU's silence 4.01 ms.
const CLineTiming::Duration kChar = CLineTiming::CharTime(9600, 8, 2, 0);
const CLineTiming::Duration kGap = CLineTiming::FrameGap(9600, kChar);

const std::string kRequest("\x01\x03\x00\x00\x00\x01\x84\x0A", 8);
const std::string kAnswer("\x01\x03\x02\x12\x34\xB5\x33", 7);
const std::string kBroadcast("\x00\x06\x00\x01\x00\x07\x58\x19", 8);

IO_LINE_RULES Rules(bool gap, uint32_t turnaroundMs) {
    IO_LINE_RULES r{};
    r.bFrameGap = gap ? 1 : 0;
    r.dwTurnaroundMs = turnaroundMs;
    return r;
}

class LineRulesLink : public ::testing::Test {
  protected:
    void SetUp() override {
        device = std::make_unique<PtyDevice>();
        ASSERT_TRUE(device->Ok());
    }
    void Create(const IO_LINE_RULES& rules, KV extra = {}) {
        KV kv = {{"IO.Type", "Serial"},          {"IO.Serial.Device", device->Device()},
                 {"IO.Serial.Baudrate", "9600"}, {"IO.Serial.Parity", "2"},
                 {"IO.TimeoutMs", "300"},        {"IO.RecoverPeriodSec", "1"}};
        kv.insert(kv.end(), extra.begin(), extra.end());
        CConfigData c = Settings(kv);
        ASSERT_EQ(IOCreateIOInterface2(c, &host, &link.p), S_OK);
        host.io = link.p;
        ASSERT_EQ(link->SetLineRules(rules), S_OK);
    }
    HRESULT Read() {
        CBuffer req, ans;
        Fill(req, kRequest);
        host.answerLength = kAnswer.size();
        return link->Transfer(&req, &ans, nullptr);
    }
    HRESULT Broadcast() {
        CBuffer req;
        Fill(req, kBroadcast);
        return link->Transfer(&req, nullptr, nullptr);
    }

    std::unique_ptr<PtyDevice> device;
    TestHost host;
    LinkRef link; // declared last: closed before the peer and the pty go away
};

TEST_F(LineRulesLink, RtuRequestsFollowTheSilenceAfterEachAnswer) {
    device->SetScript({{kAnswer}});
    Create(Rules(true, 0));
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(Read(), S_OK) << i;
    const auto seen = device->Arrivals();
    ASSERT_EQ(seen.size(), 6u);
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_GE(seen[i].quietBefore, kGap) << "request " << i;
}

// Bytes that keep coming after the answer (noise, a second copy) start the silence again: the
// request waits until the line has been quiet for the whole gap.
TEST_F(LineRulesLink, InputWhileWaitingStartsTheSilenceAgain) {
    device->SetScript({{kAnswer}});
    Create(Rules(true, 0));
    ASSERT_EQ(Read(), S_OK);
    // Three characters 3 ms apart while the next request waits: each comes before the 4 ms of
    // silence are over.
    std::thread noise([this] {
        for (int i = 0; i < 3; ++i) {
            device->Send("x");
            std::this_thread::sleep_for(milliseconds(3));
        }
    });
    const HRESULT hr = Read();
    noise.join();
    ASSERT_EQ(hr, S_OK);
    const auto seen = device->Arrivals();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[1].quietBefore, kGap);
}

TEST_F(LineRulesLink, BroadcastReturnsAtOnceAndTheNextRequestWaitsTheTurnaround) {
    device->SetScript({{""}, {kAnswer}});
    Create(Rules(true, 400));
    const auto t0 = Clock::now();
    ASSERT_EQ(Broadcast(), S_OK);
    EXPECT_LT(Clock::now() - t0, milliseconds(300)) << "the broadcast waited for its turnaround";
    ASSERT_EQ(Read(), S_OK);
    // From before the broadcast was written: the device may see it late, never early.
    const auto seen = device->Arrivals();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[1].at - t0, milliseconds(400) + 8 * kChar);
}

// The turnaround is a pause before the request, like the swap-address pause: it is not taken from
// the transfer's own deadline, so a turnaround longer than that deadline still lets the answer in.
TEST_F(LineRulesLink, TurnaroundDoesNotEatTheTransferDeadline) {
    device->SetScript({{""}, {kAnswer}});
    Create(Rules(true, 700), {{"IO.TransferTimeoutMs", "250"}});
    ASSERT_EQ(Broadcast(), S_OK);
    EXPECT_EQ(Read(), S_OK);
}

TEST_F(LineRulesLink, ClosingTheLinkEndsAWaitingTurnaround) {
    device->SetScript({{""}, {kAnswer}});
    Create(Rules(true, 10000));
    ASSERT_EQ(Broadcast(), S_OK);
    auto waiting = std::async(std::launch::async, [this] { return Read(); });
    std::this_thread::sleep_for(milliseconds(200));
    const auto t0 = Clock::now();
    link->Close();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(waiting.get(), E_FAIL);
    EXPECT_EQ(device->Requests(), 1) << "the request went out after all";
}

// Over TCP to a gateway the turnaround is kept the same way (the gateway paces its own line).
TEST(LineRulesGateway, TurnaroundAfterABroadcastOverTcp) {
    TcpPeer peer;
    ASSERT_GT(peer.Port(), 0);
    peer.SetScript({{""}, {kAnswer}});
    TestHost host;
    LinkRef link;
    CConfigData c = TcpSettings(peer.Port(), {{"IO.TimeoutMs", "300"}});
    ASSERT_EQ(IOCreateIOInterface2(c, &host, &link.p), S_OK);
    host.io = link.p;
    ASSERT_EQ(link->SetLineRules(Rules(true, 300)), S_OK);
    CBuffer b, req, ans;
    Fill(b, kBroadcast);
    const auto t0 = Clock::now();
    ASSERT_EQ(link->Transfer(&b, nullptr, nullptr), S_OK);
    Fill(req, kRequest);
    host.answerLength = kAnswer.size();
    ASSERT_EQ(link->Transfer(&req, &ans, nullptr), S_OK);
    const auto seen = peer.Arrivals();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[1].at - t0, milliseconds(300));
}

} // namespace
