// The kit's TCP link read directly, outside a transfer: a piece of an answer in one call, with the
// count of what arrived also when it is cut short, and the link state afterwards. Peer on
// loopback, bounded waits.
#include <gtest/gtest.h>

#include "LinkTestSupport.h"

using namespace linktest;

namespace {

struct Case {
    const char* name;
    Reply reply;
    uint32_t want;
    bool ok;
    const char* answer; // the bytes counted as arrived
};

class LinkReadUpTo : public ::testing::TestWithParam<Case> {
  protected:
    HRESULT Create() {
        CConfigData c = Settings({{"IO.Type", "Ethernet"},
                                  {"IO.Ethernet.MainIP", "127.0.0.1"},
                                  {"IO.Ethernet.MainPort", std::to_string(peer.Port())},
                                  {"IO.Ethernet.PingTimeoutMs", "1000"},
                                  {"IO.TimeoutMs", "300"},
                                  {"IO.TransferTimeoutMs", "800"},
                                  {"IO.RecoverPeriodSec", "1"}});
        const HRESULT hr = IOCreateIOInterface2(c, &host, &link.p);
        host.io = link.p;
        return hr;
    }
    // The request sent alone, its answer read with one ReadBytesUpTo of want bytes.
    HRESULT ReadUpTo(uint32_t want, std::string& answer) {
        CBuffer req;
        Fill(req, "REQ");
        if (FAILED(link->Transfer(&req, nullptr, context))) return E_FAIL;
        std::string buf(want, '\0');
        got = -1;
        const HRESULT hr = link->ReadBytesUpTo(reinterpret_cast<uint8_t*>(&buf[0]), int32_t(want), &got);
        answer = buf.substr(0, size_t(got < 0 ? 0 : got));
        return hr;
    }
    // A transfer, its answer of want bytes decoded by the host.
    HRESULT Exchange(uint32_t want, std::string& answer) {
        CBuffer req, ans;
        Fill(req, "REQ");
        host.answerLength = want;
        const HRESULT hr = link->Transfer(&req, &ans, context);
        answer = TestHost::Answer(ans);
        return hr;
    }
    uint32_t context[5] = {};
    TcpPeer peer;
    TestHost host;
    LinkRef link;
    int32_t got = -1;
};

TEST_P(LinkReadUpTo, CountsWhatArrived) {
    const Case& c = GetParam();
    peer.SetScript({c.reply, {"OK"}});
    ASSERT_EQ(Create(), S_OK);
    ASSERT_EQ(link.State(), IO_STATE_CONNECTED);
    std::string answer;
    const HRESULT hr = ReadUpTo(c.want, answer);
    EXPECT_EQ(SUCCEEDED(hr), c.ok);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(got, int32_t(answer.size()));
    // A short or silent answer leaves the link usable, and nothing of this one for the next.
    EXPECT_EQ(link.State(), IO_STATE_CONNECTED);
    ASSERT_EQ(Exchange(2, answer), S_OK);
    EXPECT_EQ(answer, "OK");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LinkReadUpTo,
    ::testing::Values(Case{"whole", Reply{"0123456789"}, 10, true, "0123456789"},
                      Case{"more_than_asked", Reply{"0123456789AB"}, 10, true, "0123456789"},
                      Case{"short", Reply{"01234"}, 10, false, "01234"},
                      Case{"in_pieces", Reply{"0123456789", 0, 20}, 10, true, "0123456789"},
                      Case{"silent", Reply{""}, 10, false, ""}),
    [](const auto& i) { return std::string(i.param.name); });

// What has already arrived, without waiting for more: after the first byte of an answer sent at
// once, the rest is there and comes in pieces as large as asked for; then nothing is left, and a
// silent peer gives nothing (the read returns, it does not wait).
TEST(LinkReadArrived, TakesWhatIsThereWithoutWaiting) {
    TcpPeer peer;
    peer.SetScript({Reply{"0123456789"}, Reply{""}});
    TestHost host;
    LinkRef link;
    CConfigData c = TcpSettings(peer.Port(), {{"IO.TimeoutMs", "3000"}});
    ASSERT_EQ(IOCreateIOInterface2(c, &host, &link.p), S_OK);
    host.io = link.p;
    uint32_t context[5] = {};
    CBuffer req;
    Fill(req, "REQ");
    const auto pieces = [&](bool waitFirst, std::vector<int32_t> caps) {
        std::vector<std::string> out;
        uint8_t first = 0;
        if (waitFirst && FAILED(link->ReadBytes(&first, 1))) return out;
        for (int32_t cap : caps) {
            uint8_t buf[64];
            int32_t got = -1;
            if (FAILED(link->ReadArrived(buf, cap, &got)) || got < 0 || got > cap) break;
            out.emplace_back(reinterpret_cast<const char*>(buf), size_t(got));
        }
        return out;
    };
    ASSERT_EQ(link->Transfer(&req, nullptr, context), S_OK);
    EXPECT_EQ(pieces(true, {3, 64, 64}), (std::vector<std::string>{"123", "456789", ""}));
    // The silent peer: nothing has arrived, and nothing is waited for.
    ASSERT_EQ(link->Transfer(&req, nullptr, context), S_OK);
    EXPECT_EQ(pieces(false, {64}), (std::vector<std::string>{""}));
    EXPECT_EQ(link.State(), IO_STATE_CONNECTED);
    int32_t got = -1;
    uint8_t b[4];
    EXPECT_EQ(link->ReadArrived(b, 0, &got), E_INVALIDARG);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(link->ReadArrived(nullptr, 4, &got), E_POINTER);
}

TEST(LinkReadUpToArguments, RefusedWithoutReading) {
    TcpPeer peer;
    TestHost host;
    LinkRef link;
    CConfigData c = TcpSettings(peer.Port(), {{"IO.TimeoutMs", "300"}});
    ASSERT_EQ(IOCreateIOInterface2(c, &host, &link.p), S_OK);
    uint8_t b[4];
    int32_t got = -1;
    EXPECT_EQ(link->ReadBytesUpTo(b, 4, nullptr), E_POINTER);
    EXPECT_EQ(link->ReadBytesUpTo(nullptr, 4, &got), E_POINTER);
    EXPECT_EQ(got, 0);
    got = -1;
    EXPECT_EQ(link->ReadBytesUpTo(b, 0, &got), E_INVALIDARG);
    EXPECT_EQ(got, 0);
}

} // namespace
