// A name server that takes every query and answers none: the link gives up on the lookup at its
// connect time-out, where the system resolver alone would wait for ten seconds and more.
//
// Before anything else runs, the process takes a mount namespace of its own and lays a resolv.conf
// over the system's there. It names a UDP socket on loopback that reads nothing. That needs root;
// elsewhere the tests are skipped, with the reason.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "LinkTestSupport.h"

using namespace linktest;

namespace {

const char* const kNameServer = "127.0.0.77";
std::string g_setupError; // why the resolver could not be replaced, empty when it was
int g_silentServer = -1;  // kept open for the whole run, never read

std::string ReplaceResolver() {
    if (::geteuid() != 0) return "needs root for a mount namespace";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    // Private, so that the mount below stays in this process's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);
    char path[] = "/tmp/resolv-silent.XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return std::string("mkstemp: ") + std::strerror(errno);
    ::close(fd);
    {
        std::ofstream f(path);
        f << "nameserver " << kNameServer << "\noptions timeout:5 attempts:2\n";
    }
    const int m = ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
    const int e = errno;
    ::unlink(path); // the mount keeps the file alive
    if (m != 0) return std::string("bind mount on /etc/resolv.conf: ") + std::strerror(e);

    // Every process of this test program binds the same port: whoever gets a query, nobody answers.
    g_silentServer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(g_silentServer, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, kNameServer, &a.sin_addr);
    if (::bind(g_silentServer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return std::string("bind to ") + kNameServer + ":53: " + std::strerror(errno);
    return "";
}

// Whether a plain lookup really waits: on a system whose resolver does not read resolv.conf (a
// name service of its own), the premise of these tests does not hold. Asked once per process.
std::string PremiseError() {
    static const std::string error = [] {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread([done] {
            addrinfo* list = nullptr;
            if (::getaddrinfo("premise.unanswered.example", "502", nullptr, &list) == 0) ::freeaddrinfo(list);
            *done = true;
        }).detach(); // left waiting for the resolver, which gives up long after the test
        std::this_thread::sleep_for(milliseconds(1000));
        return *done ? std::string("the system resolver answered without asking it") : std::string();
    }();
    return error;
}

class SilentNameServer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_setupError.empty()) GTEST_SKIP() << "no silent name server: " << g_setupError;
        if (!PremiseError().empty()) GTEST_SKIP() << PremiseError();
    }
    HRESULT Create(const char* host, const char* pingTimeoutMs, uint16_t port = 502) {
        CConfigData c = Settings({{"IO.Type", "Ethernet"},
                                  {"IO.Ethernet.MainIP", host},
                                  {"IO.Ethernet.MainPort", std::to_string(port)},
                                  {"IO.Ethernet.PingTimeoutMs", pingTimeoutMs},
                                  {"IO.RecoverPeriodSec", "1"}});
        const HRESULT hr = IOCreateIOInterface2(c, &host_, &link.p);
        host_.io = link.p;
        return hr;
    }
    TestHost host_;
    LinkRef link;
};

TEST_F(SilentNameServer, LookupEndsAtTheConnectTimeOutAndSaysSo) {
    LogCaptureBegin();
    const auto t0 = Clock::now();
    ASSERT_EQ(Create("plc.unanswered.example", "300"), S_OK);
    EXPECT_LT(SecondsSince(t0), 3.0) << "the connect time-out bounds the lookup";
    const std::vector<std::string> lines = LogCaptureEnd();
    EXPECT_EQ(link.State(), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(
        lines.back().find("cannot resolve plc.unanswered.example: no answer within the connect time-out"),
        std::string::npos)
        << lines.back();
    EXPECT_TRUE(host_.HasEvent(2)) << "open failed event";
}

// The worker keeps trying in the background, one lookup given up on after another; none of that
// may hold up Close.
TEST_F(SilentNameServer, CloseDoesNotWaitForALookup) {
    ASSERT_EQ(Create("plc.unanswered.example", "2000"), S_OK);
    std::this_thread::sleep_for(milliseconds(1500)); // the worker is inside a new lookup by now
    const auto t0 = Clock::now();
    link->Close();
    EXPECT_LT(SecondsSince(t0), 1.0);
}

// Addresses in figures never reach the name server.
TEST_F(SilentNameServer, NumericAddressIsNotLookedUp) {
    const auto t0 = Clock::now();
    ASSERT_EQ(Create("127.0.0.1", "2000", ClosedPort()), S_OK);
    EXPECT_LT(SecondsSince(t0), 1.0);
    EXPECT_EQ(link.State(), 0) << "nobody listens on that port";
}

} // namespace

int main(int argc, char** argv) {
    // Before gtest or any test makes a thread: unshare wants a single-threaded process.
    g_setupError = ReplaceResolver();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
