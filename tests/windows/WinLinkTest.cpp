// The Windows parts of the kit's links that need no device: port names, refusals, and the connect to
// the addresses of a name (peers on loopback, made here).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "TcpConnect_win32.h"

namespace {

using namespace halvex_io;

struct PortCase {
    const char* port;
    const char* device; // IO.Serial.Device, "" for none
    const char* expected;
};

class SerialName : public ::testing::TestWithParam<PortCase> {};

TEST_P(SerialName, PortNumberGivesTheWindowsDevice) {
    const PortCase& c = GetParam();
    CConfigData config;
    config.PutStr("IO.Type", "Serial");
    config.PutStr("IO.Serial.Port", c.port);
    if (*c.device) config.PutStr("IO.Serial.Device", c.device);
    LinkSettings s;
    std::string error;
    ASSERT_TRUE(ParseLinkSettings(config, s, error)) << error;
    EXPECT_EQ(s.device, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Ports, SerialName,
                         ::testing::Values(PortCase{"1", "", "COM1"}, PortCase{"9", "", "COM9"},
                                           PortCase{"10", "", "COM10"}, PortCase{"255", "", "COM255"},
                                           PortCase{"3", "\\\\.\\CNCA0", "\\\\.\\CNCA0"}));

// Named as the user wrote it; opened through the device namespace whatever the number.
TEST(WinSerial, MissingPortIsRefusedWithItsName) {
    for (const char* name : {"COM233", "com7", "\\\\.\\COM234"}) {
        LinkSettings s;
        s.device = name;
        std::string error;
        EXPECT_EQ(OpenSerialChannel(s, error), nullptr);
        EXPECT_EQ(error.rfind(std::string("cannot open ") + name + ": ", 0), 0u) << error;
    }
}

TEST(WinTcp, UnresolvableHostIsRefusedWithItsName) {
    TcpEndpoint ep;
    ep.host = "no-such-host.invalid";
    ep.port = 502;
    std::string error;
    EXPECT_EQ(OpenTcpChannel(ep, Clock::now() + std::chrono::seconds(3), nullptr, error), nullptr);
    EXPECT_NE(error.find("no-such-host.invalid"), std::string::npos) << error;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The connect to the addresses of one name. The addresses are handed over directly: no name
// server here gives a name whose first address does not answer.

namespace {

using namespace std::chrono;

// Winsock for the test's own sockets.
struct Winsock {
    Winsock() {
        WSADATA d;
        ok = WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }
    ~Winsock() {
        if (ok) WSACleanup();
    }
    bool ok = false;
};

void Close(SOCKET& s) {
    if (s != INVALID_SOCKET) closesocket(s);
    s = INVALID_SOCKET;
}

// A loopback address of the family, with the port.
sockaddr_storage Loopback(int family, uint16_t port) {
    sockaddr_storage a{};
    if (family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        a6->sin6_port = htons(port);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a4->sin_port = htons(port);
    }
    return a;
}

int Length(int family) {
    return family == AF_INET6 ? int(sizeof(sockaddr_in6)) : int(sizeof(sockaddr_in));
}

// What a peer at one address does with a connect.
enum class Peer { Accepts, Unanswered, Refuses };

// A peer on a loopback address of its own. Unanswered: a listener whose queue is full, which
// drops every further SYN (as a host behind a filter does); Refuses: a port that nobody holds.
class CPeer {
  public:
    CPeer(int family, Peer kind) : m_family(family) {
        m_listener = socket(family, SOCK_STREAM, IPPROTO_TCP);
        if (m_listener == INVALID_SOCKET) return;
        sockaddr_storage a = Loopback(family, 0);
        int len = Length(family);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            listen(m_listener, kind == Peer::Unanswered ? 0 : 8) != 0) {
            Close(m_listener);
            return;
        }
        m_port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port); // the same place in both families
        if (kind == Peer::Refuses) Close(m_listener);
        if (kind == Peer::Unanswered)
            m_ok = Fill();
        else
            m_ok = true;
    }
    ~CPeer() {
        for (SOCKET& s : m_fill)
            Close(s);
        Close(m_listener);
    }
    CPeer(const CPeer&) = delete;
    CPeer& operator=(const CPeer&) = delete;

    bool Ok() const { return m_ok; }
    sockaddr_storage Address() const { return Loopback(m_family, m_port); }
    int Family() const { return m_family; }
    // True when a connection came in (and takes it).
    bool Accepted() {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(m_listener, &set);
        timeval tv{1, 0};
        if (m_listener == INVALID_SOCKET || select(0, &set, nullptr, nullptr, &tv) <= 0) return false;
        SOCKET c = accept(m_listener, nullptr, nullptr);
        const bool got = c != INVALID_SOCKET;
        Close(c);
        return got;
    }

  private:
    // Connections until one is left hanging: the queue is full from there on.
    bool Fill() {
        for (int i = 0; i < 8; ++i) {
            SOCKET c = socket(m_family, SOCK_STREAM, IPPROTO_TCP);
            u_long nb = 1;
            ioctlsocket(c, long(FIONBIO), &nb);
            const sockaddr_storage a = Address();
            connect(c, reinterpret_cast<const sockaddr*>(&a), Length(m_family));
            fd_set w, x;
            FD_ZERO(&w);
            FD_ZERO(&x);
            FD_SET(c, &w);
            FD_SET(c, &x);
            timeval tv{0, 300000};
            const bool done = select(0, nullptr, &w, &x, &tv) > 0;
            m_fill.push_back(c);
            if (!done) return true;
        }
        return false;
    }

    int m_family;
    SOCKET m_listener = INVALID_SOCKET;
    uint16_t m_port = 0;
    bool m_ok = false;
    std::vector<SOCKET> m_fill;
};

// The address list as a resolver gives it, in the peers' order.
class CAddressList {
  public:
    explicit CAddressList(const std::vector<CPeer*>& peers) : m_addr(peers.size()), m_ai(peers.size()) {
        for (size_t i = 0; i < peers.size(); ++i) {
            m_addr[i] = peers[i]->Address();
            addrinfo& ai = m_ai[i];
            ai.ai_family = peers[i]->Family();
            ai.ai_socktype = SOCK_STREAM;
            ai.ai_protocol = IPPROTO_TCP;
            ai.ai_addrlen = size_t(Length(ai.ai_family));
            ai.ai_addr = reinterpret_cast<sockaddr*>(&m_addr[i]);
            ai.ai_next = i + 1 < peers.size() ? &m_ai[i + 1] : nullptr;
        }
    }
    const addrinfo* Get() const { return m_ai.empty() ? nullptr : m_ai.data(); }

  private:
    std::vector<sockaddr_storage> m_addr;
    std::vector<addrinfo> m_ai;
};

bool HaveIpv6Loopback() {
    SOCKET s = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_storage a = Loopback(AF_INET6, 0);
    const bool ok = s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&a), Length(AF_INET6)) == 0;
    Close(s);
    return ok;
}

double SecondsSince(Clock::time_point t0) {
    return duration<double>(Clock::now() - t0).count();
}

class TcpConnect : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(winsock.ok); }
    std::unique_ptr<CChannel> Connect(const std::vector<CPeer*>& peers, milliseconds within,
                                      const std::atomic<bool>* abort = nullptr) {
        for (CPeer* p : peers)
            EXPECT_TRUE(p->Ok());
        const CAddressList list(peers);
        error.clear();
        const auto t0 = Clock::now();
        std::unique_ptr<CChannel> ch = ConnectAddresses(list.Get(), "plc:502", t0 + within, abort, error);
        seconds = SecondsSince(t0);
        return ch;
    }
    Winsock winsock;
    std::string error;
    double seconds = 0;
};

// "localhost" as Windows gives it, ::1 before 127.0.0.1, with a slave on IPv4 only: the first
// address does not answer, and the one deadline still reaches the second. Also within one family.
TEST_F(TcpConnect, AnAddressThatDoesNotAnswerLeavesTheDeadlineToTheNext) {
    std::vector<int> firstFamilies = {AF_INET};
    if (HaveIpv6Loopback()) firstFamilies.push_back(AF_INET6);
    for (int family : firstFamilies) {
        CPeer silent(family, Peer::Unanswered);
        CPeer slave(AF_INET, Peer::Accepts);
        const std::unique_ptr<CChannel> ch = Connect({&silent, &slave}, milliseconds(2000));
        ASSERT_NE(ch, nullptr) << "first family " << family << ": " << error;
        EXPECT_EQ(ch->Describe(), "plc:502");
        EXPECT_TRUE(slave.Accepted());
    }
}

// A refusal is an answer: reported at once, not after the connect time-out; with several
// addresses, each is named with its own.
TEST_F(TcpConnect, RefusalsAreReportedAtOnce) {
    CPeer closed(AF_INET, Peer::Refuses), closedToo(AF_INET, Peer::Refuses);
    EXPECT_EQ(Connect({&closed}, milliseconds(10000)), nullptr);
    EXPECT_LT(seconds, 3.0);
    EXPECT_EQ(error.rfind("connect to plc:502: ", 0), 0u) << error;
    EXPECT_EQ(error.find("127.0.0.1"), std::string::npos) << "one address needs no name: " << error;
    const std::string refused = error.substr(std::string("connect to plc:502: ").size());

    EXPECT_EQ(Connect({&closed, &closedToo}, milliseconds(10000)), nullptr);
    EXPECT_LT(seconds, 3.0);
    const auto text = [&](const CPeer& p) {
        const sockaddr_storage a = p.Address();
        return "127.0.0.1:" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port)) +
               ": " + refused;
    };
    EXPECT_EQ(error, "connect to plc:502: " + text(closed) + "; " + text(closedToo));
}

// Nothing answers: the call ends at its deadline, each address named.
TEST_F(TcpConnect, NoAnswerEndsAtTheDeadline) {
    CPeer silent(AF_INET, Peer::Unanswered), refusing(AF_INET, Peer::Refuses);
    EXPECT_EQ(Connect({&silent}, milliseconds(800)), nullptr);
    EXPECT_GE(seconds, 0.75);
    EXPECT_LT(seconds, 3.0);
    EXPECT_EQ(error, "connect to plc:502: no answer within the connect time-out");

    EXPECT_EQ(Connect({&refusing, &silent}, milliseconds(800)), nullptr);
    EXPECT_NE(error.find("; 127.0.0.1:"), std::string::npos) << error;
    EXPECT_NE(error.find(": no answer within the connect time-out"), std::string::npos) << error;
}

// Closing the link while it connects: the call gives up within a slice, not at the deadline.
TEST_F(TcpConnect, AbortEndsTheAttemptsSoon) {
    CPeer silent(AF_INET, Peer::Unanswered);
    std::atomic<bool> abort{false};
    std::thread closer([&] {
        std::this_thread::sleep_for(milliseconds(300));
        abort = true;
    });
    EXPECT_EQ(Connect({&silent}, milliseconds(20000), &abort), nullptr);
    closer.join();
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(error, "connect to plc:502: interrupted");
}

} // namespace
