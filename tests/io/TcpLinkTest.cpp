// The TCP link against a loopback server that answers, stays silent, trickles, closes mid-answer,
// goes away and comes back.
#include <gtest/gtest.h>

#include "LinkTestSupport.h"

using namespace linktest;

namespace {

std::string Bytes(size_t n, char first = 'A') {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(first + i % 26);
    return s;
}

class TcpLink : public ::testing::Test {
  protected:
    HRESULT Create(std::vector<std::pair<const char*, std::string>> extra = {},
                   const char* host = "127.0.0.1", uint16_t port = 0) {
        std::vector<std::pair<const char*, std::string>> kv = {
            {"IO.Type", "Ethernet"},
            {"IO.Ethernet.MainIP", host},
            {"IO.Ethernet.MainPort", std::to_string(port ? port : peer->Port())},
            {"IO.Ethernet.PingTimeoutMs", "1000"},
            {"IO.TimeoutMs", "300"},
            {"IO.RecoverPeriodSec", "1"},
        };
        kv.insert(kv.end(), extra.begin(), extra.end());
        CConfigData c = Settings(kv);
        const HRESULT hr = IOCreateIOInterface2(c, &host_, &link.p);
        host_.io = link.p;
        return hr;
    }
    // Sends request and reads an answer of answerLength bytes.
    HRESULT Exchange(const std::string& request, size_t answerLength, std::string* got = nullptr) {
        CBuffer req, ans;
        Fill(req, request);
        host_.answerLength = answerLength;
        const HRESULT hr = link->Transfer(&req, &ans, context);
        if (got) *got = TestHost::Answer(ans);
        return hr;
    }
    uint32_t context[5] = {};
    std::unique_ptr<TcpPeer> peer = std::make_unique<TcpPeer>();
    TestHost host_;
    LinkRef link;
};

// ---------------------------------------------------------------------------------------------
struct AddressCase {
    const char* name;
    bool ipv6;
    const char* host;
};

class TcpAddress : public TcpLink, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(TcpAddress, AnswerReadWholeAndByteByByte) {
    const AddressCase& c = GetParam();
    if (c.ipv6) {
        peer = std::make_unique<TcpPeer>(true);
        if (peer->Port() == 0) GTEST_SKIP() << "no IPv6 loopback";
    }
    const std::string answer = Bytes(255);
    peer->SetScript({{answer}});
    ASSERT_EQ(Create({}, c.host), S_OK);
    ASSERT_EQ(link.State(), IO_STATE_CONNECTED);
    for (bool byteByByte : {false, true}) {
        host_.byteByByte = byteByByte;
        std::string got;
        ASSERT_EQ(Exchange(std::string("\x01\x03\x00\x00", 4), answer.size(), &got), S_OK)
            << "byte by byte " << byteByByte;
        EXPECT_EQ(got, answer);
        EXPECT_EQ(peer->LastRequest(), std::string("\x01\x03\x00\x00", 4));
        EXPECT_EQ(host_.lastRequest, std::string("\x01\x03\x00\x00", 4));
    }
    EXPECT_TRUE(host_.HasEvent(1, 0)) << "connected event";
}

INSTANTIATE_TEST_SUITE_P(Addresses, TcpAddress,
                         ::testing::Values(AddressCase{"ipv4", false, "127.0.0.1"},
                                           AddressCase{"name", false, "localhost"},
                                           AddressCase{"ipv6", true, "::1"},
                                           AddressCase{"ipv6_brackets", true, "[::1]"}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Answers that must fail, each within a bound far below what the peer would make us wait.
struct FailureCase {
    const char* name;
    Reply reply;
    size_t answerLength;
    bool byteByByte;
    bool linkLost;
};

class TcpFailure : public TcpLink, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TcpFailure, FailsBoundedAndLinkStateFollows) {
    const FailureCase& c = GetParam();
    peer->SetScript({c.reply});
    ASSERT_EQ(Create({{"IO.TransferTimeoutMs", "800"}}), S_OK);
    host_.byteByByte = c.byteByByte;
    const auto t0 = Clock::now();
    EXPECT_LT(Exchange("REQ", c.answerLength), 0);
    EXPECT_LT(SecondsSince(t0), 3.0) << "the transfer deadline bounds the wait";
    if (c.linkLost) {
        EXPECT_NE(link.State(), IO_STATE_CONNECTED);
        EXPECT_TRUE(host_.HasEvent(3)) << "lost event";
        // Recovered in the background: the server still accepts.
        peer->SetScript({{"OK"}});
        ASSERT_TRUE(WaitFor([&] { return link.State() == IO_STATE_CONNECTED; }));
        EXPECT_EQ(Exchange("REQ", 2), S_OK);
        EXPECT_TRUE(host_.HasEvent(5)) << "recovered event";
    } else {
        EXPECT_EQ(link.State(), IO_STATE_CONNECTED);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TcpFailure,
    ::testing::Values(FailureCase{"silent", Reply{""}, 8, false, false},
                      FailureCase{"short", Reply{"12345"}, 10, false, false},
                      FailureCase{"short_bytewise", Reply{"12345"}, 10, true, false},
                      // Every byte just inside IO.TimeoutMs: 100 bytes would take 15 s.
                      FailureCase{"trickle", Reply{Bytes(100), 0, 150}, 100, true, false},
                      FailureCase{"trickle_bulk", Reply{Bytes(100), 0, 150}, 100, false, false},
                      FailureCase{"closed_mid_answer", Reply{"1234", 0, 0, true}, 10, false, true},
                      FailureCase{"closed_without_answer", Reply{"", 0, 0, true}, 10, true, true}),
    [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
struct RetryCase {
    const char* name;
    int retries;
    bool ok;
};

class TcpRetry : public TcpLink, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(TcpRetry, BadAnswerIsRetriedWithTheSameFrame) {
    const RetryCase& c = GetParam();
    peer->SetScript({{"BAD!"}, {"GOOD"}});
    ASSERT_EQ(Create({{"IO.Retries", std::to_string(c.retries)}}), S_OK);
    host_.expect = "GOOD";
    std::string got;
    EXPECT_EQ(SUCCEEDED(Exchange("FRAME", 4, &got)), c.ok);
    if (c.ok) {
        EXPECT_EQ(got, "GOOD") << "the answer holds the retry's bytes only";
        EXPECT_EQ(peer->LastRequest(), "FRAME");
    }
}

INSTANTIATE_TEST_SUITE_P(Retries, TcpRetry,
                         ::testing::Values(RetryCase{"none", 0, false}, RetryCase{"one", 1, true},
                                           RetryCase{"three", 3, true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(TcpLink, TransferDeadlineCutsRetriesShort) {
    peer->SetScript({{""}});
    ASSERT_EQ(Create({{"IO.Retries", "50"}, {"IO.TransferTimeoutMs", "700"}}), S_OK);
    const auto t0 = Clock::now();
    EXPECT_LT(Exchange("REQ", 4), 0);
    EXPECT_LT(SecondsSince(t0), 3.0);
    EXPECT_LT(peer->Requests(), 50);
}

TEST_F(TcpLink, LateAnswerOfAnEarlierRequestIsDropped) {
    peer->SetScript({{"LATE", 500}, {"GOOD"}});
    ASSERT_EQ(Create({{"IO.TimeoutMs", "150"}}), S_OK);
    EXPECT_LT(Exchange("ONE", 4), 0);
    // Let the late answer arrive before the next request.
    std::this_thread::sleep_for(milliseconds(700));
    std::string got;
    EXPECT_EQ(Exchange("TWO", 4, &got), S_OK);
    EXPECT_EQ(got, "GOOD");
}

TEST_F(TcpLink, SendOnlyAndEmptyRequest) {
    peer->SetScript({{""}});
    ASSERT_EQ(Create(), S_OK);
    CBuffer req;
    Fill(req, "BROADCAST");
    EXPECT_EQ(link->Transfer(&req, nullptr, context), S_OK);
    ASSERT_TRUE(WaitFor([&] { return peer->Requests() == 1; }));
    EXPECT_EQ(peer->LastRequest(), "BROADCAST");
    EXPECT_EQ(host_.receives.load(), 0);

    // Receive only: the host gets an empty request buffer.
    peer->SetScript({{"X"}});
    Fill(req, "PROVOKE");
    EXPECT_EQ(link->Transfer(&req, nullptr, context), S_OK);
    CBuffer ans;
    host_.answerLength = 1;
    EXPECT_EQ(link->Transfer(nullptr, &ans, context), S_OK);
    EXPECT_EQ(TestHost::Answer(ans), "X");
    EXPECT_EQ(host_.lastRequest, "");
}

// A receive that comes well after a send-only transfer waits its whole IO.TimeoutMs (300 ms here)
// from its own start: only an answer read right after its request counts from the clock reading
// taken for that request.
TEST_F(TcpLink, AReceiveAfterASendOnlyWaitsItsWholeTime) {
    // Its bytes 400 and 550 ms after the request: the second is due within the receive's own wait
    // (it starts at 350 ms), long after a wait that counted from the request would have ended.
    peer->SetScript({{"OK"}, {"XY", 400, 150}});
    ASSERT_EQ(Create(), S_OK);
    ASSERT_EQ(Exchange("FIRST", 2), S_OK); // the link's first request drains; the next do not
    CBuffer req, ans;
    Fill(req, "PROVOKE");
    EXPECT_EQ(link->Transfer(&req, nullptr, context), S_OK);
    std::this_thread::sleep_for(milliseconds(350));
    host_.answerLength = 2;
    EXPECT_EQ(link->Transfer(nullptr, &ans, context), S_OK);
    EXPECT_EQ(TestHost::Answer(ans), "XY");
}

TEST_F(TcpLink, OverflowedRequestIsRefused) {
    ASSERT_EQ(Create(), S_OK);
    CBuffer req, ans;
    for (int i = 0; i <= CBuffer::CAPACITY; ++i)
        req.Append(uint8_t(i));
    ASSERT_TRUE(req.m_bOverflow);
    EXPECT_EQ(link->Transfer(&req, &ans, context), E_OUTOFMEMORY);
    EXPECT_EQ(peer->Requests(), 0);
}

// ---------------------------------------------------------------------------------------------
TEST_F(TcpLink, PeerGoesAwayAndComesBack) {
    peer->SetScript({{"OK"}});
    ASSERT_EQ(Create(), S_OK);
    ASSERT_EQ(Exchange("A", 2), S_OK);
    const uint16_t port = peer->Port();
    peer->Stop();
    // Noticed by the worker, or at the latest by the next transfer.
    Exchange("B", 2);
    ASSERT_TRUE(WaitFor([&] { return link.State() != IO_STATE_CONNECTED; }, 5000));
    EXPECT_TRUE(host_.HasEvent(3));

    // Down: fails at once, the host is not asked to read.
    const int receives = host_.receives;
    const auto t0 = Clock::now();
    EXPECT_LT(Exchange("C", 2), 0);
    EXPECT_LT(SecondsSince(t0), 1.0);
    EXPECT_EQ(host_.receives.load(), receives);

    peer = std::make_unique<TcpPeer>(false, port);
    ASSERT_EQ(peer->Port(), port);
    peer->SetScript({{"OK"}});
    ASSERT_TRUE(WaitFor([&] { return link.State() == IO_STATE_CONNECTED; }));
    std::string got;
    EXPECT_EQ(Exchange("D", 2, &got), S_OK);
    EXPECT_EQ(got, "OK");
    EXPECT_TRUE(host_.HasEvent(5));
}

TEST_F(TcpLink, UnreachableAtStartIsCreatedAndRecovers) {
    const uint16_t port = ClosedPort();
    LogCaptureBegin();
    ASSERT_EQ(Create({}, "127.0.0.1", port), S_OK);
    const std::vector<std::string> lines = LogCaptureEnd();
    EXPECT_EQ(link.State(), 0);
    EXPECT_TRUE(host_.HasEvent(2)) << "open failed event";
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(std::to_string(port)), std::string::npos) << lines.back();
    EXPECT_LT(Exchange("X", 1), 0);

    peer = std::make_unique<TcpPeer>(false, port);
    ASSERT_EQ(peer->Port(), port);
    peer->SetScript({{"Y"}});
    ASSERT_TRUE(WaitFor([&] { return link.State() == IO_STATE_CONNECTED; }));
    EXPECT_EQ(Exchange("X", 1), S_OK);
}

TEST_F(TcpLink, FailsOverToBackup) {
    peer->SetScript({{"BK"}});
    ASSERT_EQ(Create({{"IO.Ethernet.BackupIP", "127.0.0.1"},
                      {"IO.Ethernet.BackupPort", std::to_string(peer->Port())}},
                     "127.0.0.1", ClosedPort()),
              S_OK);
    EXPECT_EQ(link.State(), IO_STATE_CONNECTED);
    EXPECT_TRUE(host_.HasEvent(4, 1)) << "failover event";
    std::string got;
    EXPECT_EQ(Exchange("Q", 2, &got), S_OK);
    EXPECT_EQ(got, "BK");
}

TEST_F(TcpLink, IdleLinkIsClosedAndReopenedOnDemand) {
    peer->SetScript({{"OK"}});
    ASSERT_EQ(Create({{"IO.InactivityPeriodSec", "1"}}), S_OK);
    ASSERT_EQ(Exchange("A", 2), S_OK);
    ASSERT_TRUE(WaitFor([&] { return host_.HasEvent(6) && peer->Disconnects() >= 1; }, 5000));
    EXPECT_EQ(link.State(), IO_STATE_CONNECTED) << "an idle link stays usable";
    std::string got;
    EXPECT_EQ(Exchange("B", 2, &got), S_OK);
    EXPECT_EQ(got, "OK");
    EXPECT_EQ(peer->Connections(), 2);
}

// Links of their own, without the fixture's scripted peer.
namespace {
struct Listener {
    Listener(int backlog) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, backlog) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        addr = a;
    }
    ~Listener() { ::close(fd); }
    int fd = -1;
    bool ok = false;
    uint16_t port = 0;
    sockaddr_in addr{};
};

// A link to a listener of the test's own, with the settings given on top of address and port.
void OpenLink(TestHost& host, LinkRef& link, const Listener& l,
              std::vector<std::pair<const char*, std::string>> settings) {
    settings.insert(settings.begin(), {{"IO.Type", "Ethernet"},
                                       {"IO.Ethernet.MainIP", "127.0.0.1"},
                                       {"IO.Ethernet.MainPort", std::to_string(l.port)}});
    CConfigData c = Settings(settings);
    ASSERT_EQ(IOCreateIOInterface2(c, &host, &link.p), S_OK);
    host.io = link.p;
}
} // namespace

// A device that stops reading: once a request could go out only in part, the connection is
// dropped, so the next request can never be read as the rest of the cut one.
TEST(TcpLinkStream, RequestSentInPartDropsTheConnection) {
    Listener l(4);
    ASSERT_TRUE(l.ok);
    TestHost host;
    LinkRef link;
    ASSERT_NO_FATAL_FAILURE(OpenLink(host, link, l, {{"IO.TimeoutMs", "20"}, {"IO.RecoverPeriodSec", "60"}}));
    const int dev = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(dev, 0);
    const size_t kFrame = 2000;
    CBuffer req;
    HRESULT hr = S_OK;
    for (int sent = 0; sent < 100000 && SUCCEEDED(hr); ++sent) {
        Fill(req, std::string(kFrame, 'A'));
        hr = link->Transfer(&req, nullptr, nullptr);
    }
    ASSERT_TRUE(FAILED(hr));
    EXPECT_NE(link.State(), IO_STATE_CONNECTED);
    // The device reads what came: whole requests, one cut, then the end of the connection.
    size_t total = 0;
    char buf[65536];
    for (;;) {
        pollfd p{dev, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        const ssize_t n = ::read(dev, buf, sizeof buf);
        if (n <= 0) break;
        total += size_t(n);
    }
    EXPECT_NE(total % kFrame, 0u) << "the cut request";
    Fill(req, "BBBBBBBBBB");
    EXPECT_TRUE(FAILED(link->Transfer(&req, nullptr, nullptr))) << "nothing more on that connection";
    ::close(dev);
}

// A recovery attempt of the worker that fails while the host reopens the link on demand must
// not mark the reopened link as down. The device drops connection attempts (its accept queue is
// full) until the host's reopen.
TEST(TcpLinkStream, RecoveryAttemptLeavesALinkReopenedMeanwhile) {
    Listener l(0);
    ASSERT_TRUE(l.ok);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<const sockaddr*>(&l.addr), sizeof l.addr);
        fillers.push_back(f);
    }
    std::this_thread::sleep_for(milliseconds(100));
    ::fcntl(l.fd, F_SETFL, O_NONBLOCK);
    TestHost host;
    LinkRef link;
    ASSERT_NO_FATAL_FAILURE(OpenLink(
        host, link, l,
        {{"IO.Ethernet.PingTimeoutMs", "700"}, {"IO.TimeoutMs", "300"}, {"IO.RecoverPeriodSec", "1"}}));
    ASSERT_NE(link.State(), IO_STATE_CONNECTED);
    // The worker's attempt starts one recovery period after the failed first one; its connect
    // stalls (the SYN is dropped) for its whole time-out. Meanwhile the device gets room again
    // and the host reopens the link.
    std::this_thread::sleep_for(milliseconds(1300)); // the worker looks every 200 ms
    std::vector<int> accepted;
    for (int i = 0; i < 3; ++i) {
        const int s = ::accept(l.fd, nullptr, nullptr);
        if (s >= 0) accepted.push_back(s);
    }
    const HVALUE one = hvCreate();
    hvSetInt(one, 1);
    const HRESULT reopened = link->WriteItem(3, 0, nullptr, one);
    hvRelease(one);
    ASSERT_EQ(reopened, S_OK);
    ASSERT_EQ(link.State(), IO_STATE_CONNECTED);
    const auto t0 = Clock::now();
    int state = IO_STATE_CONNECTED;
    while (SecondsSince(t0) < 1.5 && state == IO_STATE_CONNECTED) {
        std::this_thread::sleep_for(milliseconds(10));
        state = link.State();
    }
    EXPECT_EQ(state, IO_STATE_CONNECTED);
    CBuffer req;
    Fill(req, "x");
    EXPECT_EQ(link->Transfer(&req, nullptr, nullptr), S_OK);
    link.reset();
    for (int f : fillers)
        ::close(f);
    for (int f : accepted)
        ::close(f);
}

TEST_F(TcpLink, CloseEndsEverythingAndIsRepeatable) {
    ASSERT_EQ(Create({}, "127.0.0.1", ClosedPort()), S_OK);
    const auto t0 = Clock::now();
    EXPECT_EQ(link->Close(), S_OK);
    EXPECT_EQ(link->Close(), S_OK);
    EXPECT_LT(SecondsSince(t0), 2.0);
    EXPECT_LT(Exchange("X", 1), 0);
    EXPECT_NE(link.State(), IO_STATE_CONNECTED);
}

TEST_F(TcpLink, FramesAreLoggedOncePerTransfer) {
    peer->SetScript({{"ANSWER"}});
    ASSERT_EQ(Create(), S_OK);
    host_.byteByByte = true;
    const int mode = LogGetMode();
    LogMode(1);
    LogCaptureBegin();
    EXPECT_EQ(Exchange("REQUEST", 6), S_OK);
    const std::vector<std::string> lines = LogCaptureEnd();
    LogMode(mode);
    int tx = 0, rx = 0;
    for (const std::string& l : lines) {
        tx += l.find("TX") != std::string::npos;
        rx += l.find("RX") != std::string::npos;
    }
    EXPECT_EQ(tx, 1);
    EXPECT_EQ(rx, 1) << "the answer read byte by byte is one RX frame";
}

// ---------------------------------------------------------------------------------------------
class TcpItems : public TcpLink {
  protected:
    void SetUp() override { h = hvCreate(); }
    void TearDown() override { hvRelease(h); }
    std::string Text() {
        const char* s = nullptr;
        return hvGetStr(h, &s) && s ? s : "<no text>";
    }
    std::vector<uint32_t> Counters() {
        std::vector<uint32_t> v(5, 99);
        EXPECT_EQ(link->ReadItem(4, 0, nullptr, h), S_OK);
        for (uint16_t i = 0; i < 5; ++i)
            hvGetElemU32(h, i, &v[i]);
        return v;
    }
    HVALUE h = 0;
};

TEST_F(TcpItems, DescriptionStateCountersAndLastError) {
    peer->SetScript({{"OK"}, {""}});
    ASSERT_EQ(Create(), S_OK);
    const std::string addr = "127.0.0.1:" + std::to_string(peer->Port());
    for (uint16_t n3 : {0, 2}) {
        ASSERT_EQ(link->ReadItem(n3, 2, nullptr, h), S_OK);
        EXPECT_NE(Text().find(addr), std::string::npos) << Text();
    }
    ASSERT_EQ(link->ReadItem(3, 0, nullptr, h), S_OK);
    int32_t state = -1;
    hvGetInt(h, &state);
    EXPECT_EQ(state, IO_STATE_CONNECTED);

    EXPECT_EQ(Exchange("A", 2), S_OK);
    EXPECT_LT(Exchange("B", 2), 0);
    EXPECT_EQ(Counters(), (std::vector<uint32_t>{2, 1, 1, 0, 0}));

    hvSetInt(h, 7);
    EXPECT_EQ(link->WriteItem(4, 0, nullptr, h), E_INVALIDARG);
    hvSetInt(h, 0);
    EXPECT_EQ(link->WriteItem(4, 0, nullptr, h), S_OK);
    EXPECT_EQ(Counters(), (std::vector<uint32_t>(5, 0)));
    // From an array, as a block write gives it, the first element counts.
    ASSERT_TRUE(hvIsArray(h));
    hvSetElemU32(h, 0, 7);
    EXPECT_EQ(link->WriteItem(4, 0, nullptr, h), E_INVALIDARG);
    hvSetElemU32(h, 0, 0);
    EXPECT_EQ(link->WriteItem(4, 0, nullptr, h), S_OK);

    // Dropping the link by a state write, then reopening it at once.
    hvSetInt(h, 0);
    EXPECT_EQ(link->WriteItem(3, 0, nullptr, h), S_OK);
    EXPECT_NE(link.State(), IO_STATE_CONNECTED);
    hvSetInt(h, 1);
    EXPECT_EQ(link->WriteItem(3, 0, nullptr, h), S_OK);
    EXPECT_EQ(link.State(), IO_STATE_CONNECTED);
    EXPECT_EQ(Counters()[4], 1u) << "one reconnect";

    for (uint16_t n3 : {1, 6, 100})
        EXPECT_EQ(link->ReadItem(n3, 0, nullptr, h), E_NOTIMPL) << n3;
    EXPECT_EQ(link->ReadItem(0, 1, nullptr, h), E_NOTIMPL);
    for (uint16_t n3 : {2, 5})
        EXPECT_EQ(link->WriteItem(n3, 0, nullptr, h), E_NOTIMPL) << n3;
    EXPECT_EQ(link->ReadItem(2, 0, nullptr, 0), E_POINTER);
}

TEST_F(TcpItems, LastErrorNamesTheFailure) {
    ASSERT_EQ(Create({}, "127.0.0.1", ClosedPort()), S_OK);
    ASSERT_EQ(link->ReadItem(5, 0, nullptr, h), S_OK);
    EXPECT_NE(Text().find("refused"), std::string::npos) << Text();
    ASSERT_EQ(link->ReadItem(2, 0, nullptr, h), S_OK);
    EXPECT_NE(Text().find("down"), std::string::npos) << Text();
}

} // namespace
