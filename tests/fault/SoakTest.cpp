// The soak: a long run of reads and writes in one framing with a random fault in 10% of the
// transactions. Reports transactions, failures, false successes, wrong values, crashes and the 99th
// percentile time of clean transactions; SOAK_TRANSACTIONS (default 100000) is shared out over the
// three framings. A crash ends the process, so the figures of a finished run always show 0.
//
// The serial framings also soak on a line at 9600 and 115200 baud (SOAK_LINE_TRANSACTIONS each,
// default 1000), which checks every request against the line's rules and drops characters of its
// own (RTU also damages them: a CRC catches two flipped bits in a frame, ASCII's LRC does not).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "Harness.h"

namespace fault {
namespace {

long EnvCount(const char* name, long def) {
    const char* e = std::getenv(name);
    const long n = e ? std::atol(e) : 0;
    return n > 0 ? n : def;
}

struct SoakCase {
    Framing framing;
    unsigned baud;       // serial: 0 a pty pair, else a line at this baud rate
    double drop, damage; // the line's own faults: shares of characters
};

class SoakTest : public testing::TestWithParam<SoakCase> {};

TEST_P(SoakTest, RandomFaultsAtTenPercent) {
    const Framing fr = GetParam().framing;
    const bool line = GetParam().baud != 0;
    const bool lineFaults = GetParam().drop > 0 || GetParam().damage > 0;
    Driver driver;
    ASSERT_TRUE(driver.Ok()) << dlerror();
    TempDir dir;
    Limits lim;
    lim.timeoutMs = 150;
    lim.transferTimeoutMs = 600;
    PeerTimes times{lim.timeoutMs};
    times.lineBaud = GetParam().baud;
    times.lineDrop = GetParam().drop;
    times.lineDamage = GetParam().damage;
    FaultPeer peer(fr, LIBMODBUS_SLAVE, dir.path, times);
    ASSERT_TRUE(peer.Ok()) << peer.Error();
    Session session(driver, peer, fr, dir.path, lim);
    ASSERT_EQ(session.started, 1);
    ASSERT_TRUE(session.WaitOnline());

    std::vector<Fault> faults;
    for (int f = 1; f < int(Fault::Count_); ++f)
        if (Applies(Fault(f), fr)) faults.push_back(Fault(f));

    const long n =
        line ? EnvCount("SOAK_LINE_TRANSACTIONS", 1000) : (EnvCount("SOAK_TRANSACTIONS", 100000) + 2) / 3;
    std::mt19937 rng(20240611u + unsigned(fr));
    long failures = 0, falseSuccesses = 0, wrongValues = 0, crashes = 0, unbounded = 0, unlogged = 0,
         resyncFailures = 0, injected = 0;
    std::vector<long long> cleanMs;
    bool afterFault = false;
    for (long i = 0; i < n; ++i) {
        const bool faulty = rng() % 10 == 0;
        const Fault f = faulty ? faults[rng() % faults.size()] : Fault::None;
        const uint32_t param = rng();
        const bool write = rng() % 5 == 0;
        const uint16_t count = uint16_t(write ? 1 + rng() % 20 : 1 + rng() % 40);
        const uint16_t addr = uint16_t(write ? 300 + rng() % 200 : rng() % 550);
        if (faulty) {
            peer.InjectNext(f, param);
            ++injected;
        }
        const Session::Outcome o = session.Transact(write, addr, count, param);
        if (faulty) peer.Settle();
        const Expect e = Expected(f, fr, param);
        if (o.rc != 1 && o.rc != -1) ++crashes;
        if (o.ms > session.BoundMs()) ++unbounded;
        if (o.rc == 1) {
            if (!o.valuesOk) {
                ++wrongValues;
                ADD_FAILURE() << FaultName(f) << " #" << i << ": " << o.detail;
            }
            if (e == Expect::Fail) {
                ++falseSuccesses;
                ADD_FAILURE() << FaultName(f) << " param " << param << " #" << i << ": success";
            }
        } else {
            ++failures;
            if (!o.failureLogged) ++unlogged;
            // A clean request after a fault must succeed; the line's own faults may spoil it.
            if (!faulty && afterFault && !lineFaults) {
                ++resyncFailures;
                ADD_FAILURE() << "clean transaction #" << i << " after a fault failed:\n" << o.detail;
            }
        }
        if (!faulty) cleanMs.push_back(o.ms);
        if (faulty && KillsLink(f)) session.WaitOnline();
        afterFault = faulty;
    }
    std::sort(cleanMs.begin(), cleanMs.end());
    const long long p99 =
        cleanMs.empty() ? 0 : cleanMs[std::min(cleanMs.size() - 1, cleanMs.size() * 99 / 100)];
    session.Stop();
    const SimulatedLine::Report report = peer.FinishLine();
    const std::string name =
        std::string(FramingName(fr)) + (line ? "-line" + std::to_string(GetParam().baud) : "");
    char text[640];
    std::snprintf(text, sizeof text,
                  "SOAK %s: transactions=%ld injected=%ld failures=%ld false_successes=%ld wrong_values=%ld "
                  "crashes=%ld over_bound=%ld unlogged_failures=%ld resync_failures=%ld p99_clean_ms=%lld",
                  name.c_str(), n, injected, failures, falseSuccesses, wrongValues, crashes, unbounded,
                  unlogged, resyncFailures, p99);
    std::string summary = text;
    if (line) {
        std::snprintf(text, sizeof text, " line_dropped=%ld line_damaged=%ld line_violations=%ld",
                      report.Count("dropped"), report.Count("damaged"), report.Count("violations"));
        summary += text;
    }
    std::printf("%s\n", summary.c_str());
    if (FILE* out = std::fopen(("soak-" + name + ".txt").c_str(), "w")) {
        std::fprintf(out, "%s\n", summary.c_str());
        std::fclose(out);
    }
    if (line) {
        EXPECT_TRUE(report.ok) << "the line wrote no report";
        EXPECT_EQ(report.Count("violations"), 0) << report.Text();
    }
    EXPECT_EQ(falseSuccesses, 0);
    EXPECT_EQ(wrongValues, 0);
    EXPECT_EQ(crashes, 0);
    EXPECT_EQ(unbounded, 0);
    EXPECT_EQ(unlogged, 0);
    EXPECT_EQ(resyncFailures, 0);
}

std::string SoakName(const testing::TestParamInfo<SoakCase>& i) {
    std::string n = FramingName(i.param.framing);
    if (i.param.baud) n += "_line" + std::to_string(i.param.baud);
    return n;
}

INSTANTIATE_TEST_SUITE_P(Framings, SoakTest,
                         testing::Values(SoakCase{Framing::RTU, 0, 0, 0}, SoakCase{Framing::ASCII, 0, 0, 0},
                                         SoakCase{Framing::TCP, 0, 0, 0}),
                         SoakName);
// A character in 2000 dropped (and in RTU another damaged): about one transaction in 20.
INSTANTIATE_TEST_SUITE_P(OnALine, SoakTest,
                         testing::Values(SoakCase{Framing::RTU, 115200, 0.0005, 0.0005},
                                         SoakCase{Framing::ASCII, 115200, 0.0005, 0},
                                         SoakCase{Framing::RTU, 9600, 0.0005, 0.0005},
                                         SoakCase{Framing::ASCII, 9600, 0.0005, 0}),
                         SoakName);

} // namespace
} // namespace fault
