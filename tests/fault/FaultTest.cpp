// Every fault of FaultPeer, on reads and writes, in the three framings: the call is bounded, a
// failure is -1 with its log line, a success delivers exactly the slave's values, and the next clean
// request succeeds. Faults that keep a valid CRC / LRC / MBAP and change only register data are not
// injected: no master can tell them from real data.
#include <gtest/gtest.h>

#include <dirent.h>

#include "Harness.h"

namespace fault {
namespace {

struct Case {
    Framing framing;
    Fault fault;
    uint32_t param;
    int retries;
    unsigned baud = 0; // serial: 0 a pty pair, else a line at this baud rate
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << FramingName(c.framing) << " " << FaultName(c.fault) << " param " << c.param << " retries "
        << c.retries;
    if (c.baud) *os << " line " << c.baud;
}

std::string CaseName(const testing::TestParamInfo<Case>& i) {
    std::string n = std::string(FramingName(i.param.framing)) + "_" + FaultName(i.param.fault) + "_" +
                    std::to_string(i.param.param);
    if (i.param.retries) n += "_retries" + std::to_string(i.param.retries);
    if (i.param.baud) n += "_line" + std::to_string(i.param.baud);
    return n;
}

std::vector<Case> AllFaults() {
    std::vector<Case> v;
    for (Framing fr : {Framing::RTU, Framing::ASCII, Framing::TCP})
        for (int f = 0; f < int(Fault::Count_); ++f) {
            if (!Applies(Fault(f), fr)) continue;
            v.push_back({fr, Fault(f), 7, 0});
            // Noise both below and above the 49 characters ASCII skips; 1 to 3 flipped bits.
            if (Fault(f) == Fault::Garbage) {
                v.push_back({fr, Fault(f), 47, 0});  // 48 bytes
                v.push_back({fr, Fault(f), 299, 0}); // 300 bytes
            }
            if (Fault(f) == Fault::BitFlip) {
                v.push_back({fr, Fault(f), 8, 0});
                v.push_back({fr, Fault(f), 9, 0});
            }
        }
    return v;
}

// With retries, a single spoilt answer is repaired by the re-sent request.
std::vector<Case> RetriedFaults() {
    std::vector<Case> v;
    for (Framing fr : {Framing::RTU, Framing::ASCII, Framing::TCP})
        for (Fault f :
             {Fault::Drop, Fault::LateAfter, Fault::Unit, Fault::BitFlip, Fault::Cut, Fault::CountShort})
            v.push_back({fr, f, 11, 2});
    return v;
}

// Every fault of the serial framings again on a line at the baud rate, which also checks that every
// request of the driver kept the line's rules, however the fault before it ended.
std::vector<Case> LineFaults() {
    std::vector<Case> v;
    for (unsigned baud : {115200u, 9600u})
        for (Framing fr : {Framing::RTU, Framing::ASCII})
            for (int f = 0; f < int(Fault::Count_); ++f)
                if (Applies(Fault(f), fr)) v.push_back({fr, Fault(f), 7, 0, baud});
    return v;
}

class FaultTest : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(driver.Ok()) << dlerror();
        lim.retries = GetParam().retries;
        PeerTimes times{lim.timeoutMs};
        times.lineBaud = GetParam().baud;
        peer = std::make_unique<FaultPeer>(GetParam().framing, LIBMODBUS_SLAVE, dir.path, times);
        ASSERT_TRUE(peer->Ok()) << peer->Error();
        session = std::make_unique<Session>(driver, *peer, GetParam().framing, dir.path, lim);
        ASSERT_EQ(session->started, 1);
        ASSERT_TRUE(session->WaitOnline());
    }
    void TearDown() override {
        session.reset();
        if (peer && GetParam().baud) {
            const SimulatedLine::Report r = peer->FinishLine();
            EXPECT_TRUE(r.ok) << "the line wrote no report";
            EXPECT_EQ(r.Count("violations"), 0) << r.Text();
        }
        peer.reset();
    }

    // One faulty transaction and the clean one after it, with every invariant.
    void Check(bool write, uint16_t addr, uint16_t count, Expect expect) {
        const Case& c = GetParam();
        const char* what = write ? "write" : "read";
        peer->InjectNext(c.fault, c.param);
        const Session::Outcome o = session->Transact(write, addr, count, c.param);
        EXPECT_TRUE(peer->Settle()) << "peer did not settle";
        EXPECT_LE(o.ms, session->BoundMs()) << what << " took " << o.ms << " ms";
        ASSERT_TRUE(o.rc == 1 || o.rc == -1) << what << " returned " << o.rc;
        if (o.rc == 1) {
            EXPECT_TRUE(o.valuesOk) << what << ": " << o.detail;
            EXPECT_NE(expect, Expect::Fail) << what << " reported success for an answer a master must refuse";
        } else {
            EXPECT_TRUE(o.failureLogged) << what << " failed without its log line:\n" << o.detail;
            EXPECT_NE(expect, Expect::Succeed) << what << " failed:\n" << o.detail;
        }
        if (KillsLink(c.fault)) {
            ASSERT_TRUE(session->WaitOnline()) << "link not reopened";
        }
        const Session::Outcome next = session->Transact(false, uint16_t(addr + 50), uint16_t(count + 1), 0);
        EXPECT_EQ(next.rc, 1) << "the clean read after the faulty " << what << " failed:\n" << next.detail;
        EXPECT_TRUE(next.valuesOk) << next.detail;
        EXPECT_LE(next.ms, session->BoundMs());
    }

    Driver driver;
    TempDir dir;
    Limits lim;
    std::unique_ptr<FaultPeer> peer;
    std::unique_ptr<Session> session;
};

TEST_P(FaultTest, ReadAndWriteKeepTheInvariants) {
    const Case& c = GetParam();
    const Expect e = c.retries ? Expect::Succeed : Expected(c.fault, c.framing, c.param);
    Check(false, 20, 10, e);
    Check(true, 300, 6, e);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, testing::ValuesIn(AllFaults()), CaseName);
INSTANTIATE_TEST_SUITE_P(Retried, FaultTest, testing::ValuesIn(RetriedFaults()), CaseName);
INSTANTIATE_TEST_SUITE_P(OnALine, FaultTest, testing::ValuesIn(LineFaults()), CaseName);

int OpenFds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

long RssKb() {
    std::ifstream f("/proc/self/status");
    for (std::string l; std::getline(f, l);)
        if (l.rfind("VmRSS:", 0) == 0) return std::atol(l.c_str() + 6);
    return 0;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasureMemory = false; // the sanitizer's quarantine grows by design; it reports leaks itself
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif
#else
constexpr bool kMeasureMemory = true;
#endif

// 1000 reconnects: TCP drops and reopens its connection through the link item; serial stops and
// starts the driver (the port is closed and reopened). Neither descriptors nor memory may grow.
class ReconnectTest : public testing::TestWithParam<Framing> {};

TEST_P(ReconnectTest, ThousandCyclesLeakNothing) {
    Driver driver;
    ASSERT_TRUE(driver.Ok()) << dlerror();
    TempDir dir;
    Limits lim;
    FaultPeer peer(GetParam(), LIBMODBUS_SLAVE, dir.path, PeerTimes{lim.timeoutMs});
    ASSERT_TRUE(peer.Ok()) << peer.Error();
    const bool tcp = GetParam() == Framing::TCP;
    auto session = std::make_unique<Session>(driver, peer, GetParam(), dir.path, lim);
    ASSERT_EQ(session->started, 1);
    auto cycle = [&](int i) {
        if (tcp) {
            ASSERT_EQ(session->SetLink(0), 1) << i;
            ASSERT_EQ(session->SetLink(1), 1) << i;
        } else {
            session.reset();
            session = std::make_unique<Session>(driver, peer, GetParam(), dir.path, lim);
            ASSERT_EQ(session->started, 1) << i;
        }
        const Session::Outcome o = session->Transact(i % 2 == 1, uint16_t(400 + i % 50), 2, uint32_t(i));
        ASSERT_EQ(o.rc, 1) << "cycle " << i << ":\n" << o.detail;
        ASSERT_TRUE(o.valuesOk) << o.detail;
    };
    for (int i = 0; i < 50; ++i) // warm-up: buffers, log file, allocator pools
        ASSERT_NO_FATAL_FAILURE(cycle(i));
    const int fds = OpenFds();
    const long rss = RssKb();
    for (int i = 0; i < 1000; ++i)
        ASSERT_NO_FATAL_FAILURE(cycle(i));
    EXPECT_EQ(OpenFds(), fds) << "file descriptors grew over 1000 reconnects";
    if (kMeasureMemory) {
        EXPECT_LT(RssKb() - rss, 8 * 1024) << "resident memory grew by more than 8 MB";
    }
}

INSTANTIATE_TEST_SUITE_P(Links, ReconnectTest, testing::Values(Framing::RTU, Framing::TCP),
                         [](const testing::TestParamInfo<Framing>& i) {
                             return std::string(FramingName(i.param));
                         });

} // namespace
} // namespace fault
