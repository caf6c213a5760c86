// The demotion of slaves that do not answer: its rule on a clock of the test's own, and the host's
// use of it against a link that answers like a slave (or not at all).
#include <gtest/gtest.h>

#include <thread>

#include "HostTestSupport.h"

namespace {

using Outcome = CSlaveDemotion::Outcome;
using Change = CSlaveDemotion::Change;

// One event fed to the rule at a given millisecond, with the change Record has to report and
// whether the slave is refused at that same moment, after the event was counted.
struct Step {
    int64_t atMs;
    uint8_t slave;
    Outcome outcome;
    Change change;
    bool refusedAfter;
};

// The steps run in order on one rule object, so each builds on the state left by those before it.
// A count of 0 for afterTimeouts switches demotion off.
struct RuleCase {
    const char* name;
    uint32_t afterTimeouts, periodMs;
    std::vector<Step> steps;
};

// Three time-outs in a row demote for 1000 ms; an answer (normal or exception) in between starts the
// count again; what tells nothing of the slave neither counts nor resets.
const RuleCase kRules[] = {
    {"three in a row",
     3,
     1000,
     {{0, 5, Outcome::TimedOut, Change::None, false},
      {10, 5, Outcome::TimedOut, Change::None, false},
      {20, 5, Outcome::TimedOut, Change::Demoted, true}}},
    {"an answer starts the count again",
     3,
     1000,
     {{0, 5, Outcome::TimedOut, Change::None, false},
      {10, 5, Outcome::TimedOut, Change::None, false},
      {20, 5, Outcome::Answered, Change::None, false},
      {30, 5, Outcome::TimedOut, Change::None, false},
      {40, 5, Outcome::TimedOut, Change::None, false},
      {50, 5, Outcome::TimedOut, Change::Demoted, true}}},
    {"a refused answer neither counts nor resets",
     2,
     1000,
     {{0, 5, Outcome::TimedOut, Change::None, false},
      {10, 5, Outcome::Other, Change::None, false},
      {20, 5, Outcome::TimedOut, Change::Demoted, true}}},
    {"slaves are counted apart",
     2,
     1000,
     {{0, 5, Outcome::TimedOut, Change::None, false},
      {10, 6, Outcome::TimedOut, Change::None, false},
      {20, 6, Outcome::Answered, Change::None, false},
      {30, 5, Outcome::TimedOut, Change::Demoted, true}}},
    {"after the period: an answer restores",
     1,
     1000,
     {{0, 5, Outcome::TimedOut, Change::Demoted, true},
      {1000, 5, Outcome::Answered, Change::Restored, false},
      {1010, 5, Outcome::TimedOut, Change::Demoted, true}}},
    {"after the period: no answer demotes again for a whole period",
     1,
     1000,
     {{0, 5, Outcome::TimedOut, Change::Demoted, true},
      {1500, 5, Outcome::TimedOut, Change::DemotedAgain, true},
      {2499, 5, Outcome::Other, Change::None, true},
      {2500, 5, Outcome::Answered, Change::Restored, false}}},
    {"after the period: a refusal keeps the next request as the try",
     1,
     1000,
     {{0, 5, Outcome::TimedOut, Change::Demoted, true},
      {1200, 5, Outcome::Other, Change::None, false},
      {1300, 5, Outcome::TimedOut, Change::DemotedAgain, true}}},
    {"broadcasts are never demoted", 1, 1000, {{0, 0, Outcome::TimedOut, Change::None, false}}},
    {"off", 0, 1000, {{0, 5, Outcome::TimedOut, Change::None, false}}},
};

TEST(DemotionRule, Sequences) {
    for (const RuleCase& c : kRules) {
        SCOPED_TRACE(c.name);
        // Every case gets its own object, so no count or demotion carries over from the case
        // before.
        CSlaveDemotion d;
        d.Configure(c.afterTimeouts, c.periodMs);
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.atMs);
            // Record has to come before Refuses, because refusedAfter describes the state the
            // event leaves behind. The other way round, a step that demotes would still find its
            // slave accepted.
            EXPECT_EQ(d.Record(s.slave, s.outcome, s.atMs), s.change);
            int64_t left = 0;
            EXPECT_EQ(d.Refuses(s.slave, s.atMs, left), s.refusedAfter);
            if (s.change == Change::Demoted || s.change == Change::DemotedAgain) {
                EXPECT_EQ(left, c.periodMs);
                // The end of the period is exclusive. Demoted at 1500 for 1000 ms, the slave is
                // refused at 2499 with 1 ms left and accepted at 2500. Asking ahead must leave the
                // state alone: that case goes on with a step at 2499, which still expects a
                // refusal.
                EXPECT_TRUE(d.Refuses(s.slave, s.atMs + c.periodMs - 1, left));
                EXPECT_EQ(left, 1);
                EXPECT_FALSE(d.Refuses(s.slave, s.atMs + c.periodMs, left));
            }
        }
    }
}

TEST(DemotionRule, ConfiguringStartsEverySlaveAnew) {
    CSlaveDemotion d;
    d.Configure(1, 1000);
    ASSERT_EQ(d.Record(5, Outcome::TimedOut, 0), Change::Demoted);
    // The values are the same as before, so it is the call itself that has to clear the demotion.
    // Without that, slave 5 would be refused at 10, well inside its 1000 ms.
    d.Configure(1, 1000);
    int64_t left = 0;
    EXPECT_FALSE(d.Refuses(5, 10, left));
}

// The host against the answering link: slave 5 does not answer while the link does not.
struct DemotionHost {
    // The base settings demote after two time-outs and for an hour, so a demotion cannot run out
    // in the middle of a test that does not shorten the period.
    explicit DemotionHost(Settings extra) {
        Settings s = {{"Varnel.ModbusMode", "2"},
                      {"Varnel.ConfigFile", FunctionText({{1, 3, 16, 6, 2}})},
                      {"Varnel.DemoteAfterTimeouts", "2"},
                      {"Varnel.DemotePeriodMs", "3600000"}};
        // The extra settings go last, and a repeated key has to win over the one above: the test
        // of the restored slave relies on its 100 ms replacing the hour.
        s.insert(s.end(), extra.begin(), extra.end());
        HVALUE h = MakeSettings(s);
        host = std::make_unique<TestHost>(h, 2);
        hvRelease(h);
        // A constructor cannot use ASSERT_EQ, which returns from the function on failure, so a
        // failed Initialize is reported and the test runs on.
        EXPECT_EQ(host->Initialize(), S_OK);
    }
    // n1 selects the slave. The HRESULT is passed on as it is, since the tests tell a time-out
    // (any negative value) from a refusal (E_FAIL).
    HRESULT Read(uint16_t n1) {
        DRV_IO_REQUEST r = Request(9, n1, 1, 0, 0, 1);
        Value v;
        return host->IORead(&r, v.h);
    }
    HRESULT Write(uint16_t n1) {
        DRV_IO_REQUEST r = Request(10, n1, 1, 0, 0, 1);
        Value v;
        hvDim(v.h, HV_TYPE_VARIANT_ARRAY, 1);
        hvSetElemU16(v.h, 0, 7);
        return host->IOWrite(&r, v.h);
    }
    std::unique_ptr<TestHost> host;
};

// The capture ends only after f returns, so f must not throw. Expectations inside f still count
// for the calling test.
template <class F> std::vector<std::string> LinesOf(F&& f) {
    LogCaptureBegin();
    f();
    return LogCaptureEnd();
}

// rfind with position 0 can match only at the start of the line, so the tail may vary, as the
// remaining time does in "next try in ".
bool HasLine(const std::vector<std::string>& lines, const std::string& start) {
    for (const std::string& l : lines)
        if (l.rfind(start, 0) == 0) return true;
    return false;
}

TEST(HostDemotion, RequestsOfADemotedSlaveFailAtOnceAndOthersGoOn) {
    DemotionHost d(Settings{});
    d.host->io.answering = false;
    // The first time-out only counts; the second, below, reaches the limit of 2 and raises the
    // single event.
    EXPECT_LT(d.Read(5), 0);
    EXPECT_EQ(d.host->EventCount(), 0);
    auto lines = LinesOf([&] { EXPECT_LT(d.Read(5), 0); });
    EXPECT_TRUE(HasLine(lines, "Slave 5 demoted after 2 time-outs in a row: its requests fail at once for "
                               "3600000 ms!"));
    EXPECT_EQ(d.host->EventCount(), 1);
    EXPECT_EQ(d.host->io.pdus.size(), 2u);

    // The link answers again from here on, so a failure of slave 5 can only come from its
    // demotion.
    d.host->io.answering = true;
    for (bool write : {false, true}) {
        lines = LinesOf([&] { EXPECT_EQ(write ? d.Write(5) : d.Read(5), E_FAIL); });
        EXPECT_TRUE(HasLine(lines, "-> Failed, slave 5 is demoted (no answer), next try in ")) << write;
        EXPECT_EQ(d.host->io.pdus.size(), 2u) << "nothing went on the line";
    }
    // Other slaves, broadcasts and the status tag are not held up.
    EXPECT_EQ(d.Read(6), S_OK);
    EXPECT_EQ(d.Write(0), S_OK);
    EXPECT_EQ(d.host->io.pdus.size(), 4u);
    // The status request names the demoted slave 5 itself and must still succeed. The event count
    // of 1 afterwards shows that the refusals raised no further events.
    DRV_IO_REQUEST status = Request(9, 5, 9999, 0, 0, 4);
    Value v;
    EXPECT_EQ(d.host->IORead(&status, v.h), S_OK);
    EXPECT_EQ(d.host->EventCount(), 1);
}

TEST(HostDemotion, TheDefaultSlaveIsDemotedAsTheSlaveOnTheLine) {
    DemotionHost d(Settings{{"Varnel.UseDefaultSlaveAddress", "1"}, {"Varnel.DefaultSlaveAddress", "5"}});
    d.host->io.answering = false;
    EXPECT_LT(d.Read(1000), 0);
    // The addresses 1000 and 7 differ, but both go out to slave 5, so their time-outs add up to
    // the limit of 2. Counted by requested address, each would have one and nothing would be
    // demoted.
    EXPECT_LT(d.Read(7), 0); // also slave 5 on the line
    d.host->io.answering = true;
    auto lines = LinesOf([&] { EXPECT_EQ(d.Read(1000), E_FAIL); });
    EXPECT_TRUE(HasLine(lines, "-> Failed, slave 5 is demoted"));
}

TEST(HostDemotion, ALinkThatIsDownDoesNotCount) {
    DemotionHost d(Settings{});
    d.host->io.connected = false;
    // Three failures are more than the limit of 2, so if they counted, an event would have been
    // raised by the end.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(d.Read(5), E_FAIL);
    d.host->io.connected = true;
    d.host->io.answering = false;
    EXPECT_LT(d.Read(5), 0);
    EXPECT_EQ(d.host->EventCount(), 0) << "one time-out only";
}

// A configuration write of either setting starts every slave anew with the new values; a value out
// of range is not applied.
TEST(HostDemotion, SettingsChangedWhileRunning) {
    DemotionHost d(Settings{});
    d.host->io.answering = false;
    EXPECT_LT(d.Read(5), 0);
    EXPECT_LT(d.Read(5), 0);
    d.host->Config().PutStr("Varnel.DemoteAfterTimeouts", "0");
    // Spelled in lower case on purpose of the check: the changed setting has to be recognised
    // whatever the case of its name.
    CString key("Varnel.demoteaftertimeouts");
    EXPECT_EQ(d.host->IOOnParameterModified(key), S_OK);
    // Slave 5 was demoted by the two reads above, so a further request reaches the link only if
    // the new 0 is in force.
    const size_t before = d.host->io.pdus.size();
    EXPECT_LT(d.Read(5), 0);
    EXPECT_EQ(d.host->io.pdus.size(), before + 1) << "demotion off: the request goes out";

    d.host->Config().PutStr("Varnel.DemoteAfterTimeouts", "1");
    d.host->Config().PutStr("Varnel.DemotePeriodMs", "5");
    CString period("Varnel.DemotePeriodMs");
    // The refused value is reported in the log alone; the call still returns S_OK.
    auto lines = LinesOf([&] { EXPECT_EQ(d.host->IOOnParameterModified(period), S_OK); });
    EXPECT_TRUE(HasLine(lines, "Setting not applied: Varnel.DemotePeriodMs = '5' is not a number from 100 to "
                               "3600000"));
    // The 1 stored along with the bad period must not take effect either. If it did, the first of
    // these reads would demote the slave and the second would not go out, leaving before + 2
    // requests instead of before + 3.
    EXPECT_LT(d.Read(5), 0);
    EXPECT_LT(d.Read(5), 0);
    EXPECT_EQ(d.host->io.pdus.size(), before + 3) << "still off";
}

TEST(HostDemotion, AnAnswerAfterThePeriodRestores) {
    DemotionHost d(Settings{{"Varnel.DemotePeriodMs", "100"}});
    d.host->io.answering = false;
    EXPECT_LT(d.Read(5), 0);
    EXPECT_LT(d.Read(5), 0);
    // The host runs on the real clock here. The sleep follows the second time-out, where the
    // period of 100 ms starts, and sleeping longer than asked does no harm.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    d.host->io.answering = true;
    auto lines = LinesOf([&] { EXPECT_EQ(d.Read(5), S_OK); });
    EXPECT_TRUE(HasLine(lines, "Slave 5 answers again: restored!"));
    // One event for the demotion and one for the return.
    EXPECT_EQ(d.host->EventCount(), 2);
}

} // namespace
