// The soak: a long run of reads and writes in one framing with a random fault in 10% of the
// transactions. Reports transactions, failures, false successes, wrong values, crashes and the 99th
// percentile time of clean transactions; SOAK_TRANSACTIONS (default 100000) is shared out over the
// three framings. A crash ends the process, so the figures of a finished run always show 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "Harness.h"

namespace fault {
namespace {

// Drives a single Session and FaultPeer per framing through a seeded random sequence, so whatever
// state one transaction leaves on the link meets the next. Each pass draws a fault and a request,
// arms the peer when the draw is faulty, transacts, and judges the outcome by Expected() and by
// the peer's registers. The tallies go to standard output and to a text file named after the
// framing before the assertions run, so the figures survive a failing run.
long SoakTotal() {
    const char* e = std::getenv("SOAK_TRANSACTIONS");
    // atol gives 0 for text that is no number, so an unset, malformed, zero or negative setting
    // ends in the default.
    const long n = e ? std::atol(e) : 0;
    return n > 0 ? n : 100000;
}

class SoakTest : public testing::TestWithParam<Framing> {};

TEST_P(SoakTest, RandomFaultsAtTenPercent) {
    const Framing fr = GetParam();
    Driver driver;
    ASSERT_TRUE(driver.Ok()) << dlerror();
    TempDir dir;
    Limits lim;
    lim.timeoutMs = 150;
    lim.transferTimeoutMs = 600;
    FaultPeer peer(fr, LIBMODBUS_SLAVE, dir.path, PeerTimes{lim.timeoutMs});
    ASSERT_TRUE(peer.Ok()) << peer.Error();
    Session session(driver, peer, fr, dir.path, lim);
    ASSERT_EQ(session.started, 1);
    ASSERT_TRUE(session.WaitOnline());

    std::vector<Fault> faults;
    for (int f = 1; f < int(Fault::Count_); ++f)
        if (Applies(Fault(f), fr)) faults.push_back(Fault(f));

    // Rounded up so that a small total still runs in each framing: 100000 gives 33334 each, and 1
    // gives one each.
    const long n = (SoakTotal() + 2) / 3;
    // The fixed seed makes a run repeatable. An rng() call added, removed or moved below changes
    // every later transaction.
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
        // Writes touch registers 300 to 518 at most, reads 0 to 588, so reads also meet values
        // written earlier in the run.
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
            // Only the first clean transaction after a faulty one is tested for resynchronisation;
            // failures of faulty ones are merely counted here.
            if (!faulty && afterFault) {
                ++resyncFailures;
                ADD_FAILURE() << "clean transaction #" << i << " after a fault failed:\n" << o.detail;
            }
        }
        if (!faulty) cleanMs.push_back(o.ms);
        // Reconnecting happens outside Transact, so its time does not enter the clean percentile.
        if (faulty && KillsLink(f)) session.WaitOnline();
        afterFault = faulty;
    }
    std::sort(cleanMs.begin(), cleanMs.end());
    // Index into the sorted times: 200 clean transactions give index 198, the second largest.
    const long long p99 =
        cleanMs.empty() ? 0 : cleanMs[std::min(cleanMs.size() - 1, cleanMs.size() * 99 / 100)];
    char line[512];
    std::snprintf(line, sizeof line,
                  "SOAK %s: transactions=%ld injected=%ld failures=%ld false_successes=%ld wrong_values=%ld "
                  "crashes=%ld over_bound=%ld unlogged_failures=%ld resync_failures=%ld p99_clean_ms=%lld",
                  FramingName(fr), n, injected, failures, falseSuccesses, wrongValues, crashes, unbounded,
                  unlogged, resyncFailures, p99);
    std::printf("%s\n", line);
    if (FILE* out = std::fopen((std::string("soak-") + FramingName(fr) + ".txt").c_str(), "w")) {
        std::fprintf(out, "%s\n", line);
        std::fclose(out);
    }
    // The plain failure count is reported but not asserted, because many injected faults must make
    // a transaction fail.
    EXPECT_EQ(falseSuccesses, 0);
    EXPECT_EQ(wrongValues, 0);
    EXPECT_EQ(crashes, 0);
    EXPECT_EQ(unbounded, 0);
    EXPECT_EQ(unlogged, 0);
    EXPECT_EQ(resyncFailures, 0);
}

INSTANTIATE_TEST_SUITE_P(Framings, SoakTest, testing::Values(Framing::RTU, Framing::ASCII, Framing::TCP),
                         [](const testing::TestParamInfo<Framing>& i) {
                             return std::string(FramingName(i.param));
                         });

} // namespace
} // namespace fault
