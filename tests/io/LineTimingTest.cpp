// The line's timing rules as arithmetic: character times of every frame format, RTU's silences
// below and above 19200 baud, and the earliest start of the next request after what was sent and
// heard.
#include <gtest/gtest.h>

#include "platform/kit/io/LineTiming.h"

using halvex_io::CLineTiming;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

struct FrameCase {
    const char* name;
    uint32_t baud, dataBits, parity, stopBits;
    int64_t charNs, frameGapNs, charGapNs;
};

class LineFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(LineFrames, CharacterAndSilences) {
    const FrameCase& c = GetParam();
    const CLineTiming::Duration ch = CLineTiming::CharTime(c.baud, c.dataBits, c.parity, c.stopBits);
    EXPECT_EQ(ch.count(), c.charNs);
    EXPECT_EQ(CLineTiming::FrameGap(c.baud, ch).count(), c.frameGapNs);
    EXPECT_EQ(CLineTiming::CharGap(c.baud, ch).count(), c.charGapNs);
}

// Rounded up to the nanosecond; 3.5 and 1.5 characters up to 19200 baud, 1.75 and 0.75 ms above.
INSTANTIATE_TEST_SUITE_P(Formats, LineFrames,
                         ::testing::Values(FrameCase{"b9600_8E1", 9600, 8, 2, 0, 1145834, 4010419, 1718751},
                                           FrameCase{"b9600_8N1", 9600, 8, 0, 0, 1041667, 3645835, 1562501},
                                           FrameCase{"b9600_8N2", 9600, 8, 0, 2, 1145834, 4010419, 1718751},
                                           FrameCase{"b9600_5O15", 9600, 5, 1, 1, 885417, 3098960, 1328126},
                                           FrameCase{"b19200_8E1", 19200, 8, 2, 0, 572917, 2005210, 859376},
                                           FrameCase{"b19200_7E1", 19200, 7, 2, 0, 520834, 1822919, 781251},
                                           FrameCase{"b38400_8E1", 38400, 8, 2, 0, 286459, 1750000, 750000},
                                           FrameCase{"b115200_8N1", 115200, 8, 0, 0, 86806, 1750000, 750000}),
                         [](const ::testing::TestParamInfo<FrameCase>& i) {
                             return std::string(i.param.name);
                         });

// A line at 9600 8E1 (4.01 ms of silence) for the cases below; t0 is any moment.
class LineRules : public ::testing::Test {
  protected:
    void SetUp() override {
        ch = CLineTiming::CharTime(9600, 8, 2, 0);
        gap = CLineTiming::FrameGap(9600, ch);
        line.SetLine(ch, gap);
    }
    CLineTiming line;
    CLineTiming::Duration ch{}, gap{};
    const CLineTiming::Clock::time_point t0 = CLineTiming::Clock::now();
};

TEST_F(LineRules, RtuWaitsTheSilenceAfterTheLastByteSentOrHeard) {
    line.SetRules(true, 100);
    EXPECT_TRUE(line.KeepsSilence());
    line.Sent(t0, 8, false);
    const auto sentEnd = t0 + 8 * ch + CLineTiming::kPortLatency;
    EXPECT_EQ(line.ClearAt(), sentEnd + gap); // no answer came: the silence after the request
    line.Heard(t0 + milliseconds(30));
    EXPECT_EQ(line.ClearAt(), t0 + milliseconds(30) + gap);
    line.Heard(t0 + milliseconds(10)); // an earlier moment changes nothing
    EXPECT_EQ(line.ClearAt(), t0 + milliseconds(30) + gap);
    EXPECT_EQ(line.WireTime(3), 3 * ch);
    // A whole answer heard before the request's bytes would have left a line (a device on a pty):
    // the request is out, the silence counts from the answer.
    line.Sent(t0 + milliseconds(40), 8, false);
    line.Heard(t0 + milliseconds(41), true);
    EXPECT_EQ(line.ClearAt(), t0 + milliseconds(41) + gap);
}

TEST_F(LineRules, BroadcastTurnaroundCountsFromItsLastByte) {
    struct Case {
        const char* name;
        bool gap;
        uint32_t turnaroundMs;
    } cases[] = {{"RTU", true, 100}, {"ASCII", false, 150}, {"RTU without turnaround", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLineTiming l;
        l.SetLine(ch, gap);
        l.SetRules(c.gap, c.turnaroundMs);
        l.Sent(t0, 10, true);
        const auto last = t0 + 10 * ch + CLineTiming::kPortLatency;
        EXPECT_EQ(l.ClearAt(),
                  std::max(last + (c.gap ? gap : nanoseconds(0)), last + milliseconds(c.turnaroundMs)));
        // What is heard during the turnaround does not shorten it; after it, RTU's silence counts.
        l.Heard(last + milliseconds(20));
        EXPECT_EQ(l.ClearAt(), std::max(last + milliseconds(20) + (c.gap ? gap : nanoseconds(0)),
                                        last + milliseconds(c.turnaroundMs)));
        // A request after it is held by its own bytes alone.
        const auto next = last + milliseconds(500);
        l.Sent(next, 8, false);
        EXPECT_EQ(l.ClearAt(), next + 8 * ch + CLineTiming::kPortLatency + (c.gap ? gap : nanoseconds(0)));
    }
}

TEST_F(LineRules, AsciiKeepsNoSilence) {
    line.SetRules(false, 100);
    EXPECT_FALSE(line.KeepsSilence());
    line.Heard(t0);
    EXPECT_EQ(line.ClearAt(), t0);
}

// A TCP link has no line of its own: no silence even for RTU framing (the gateway keeps its line's),
// the bytes are gone with the write, and a broadcast's turnaround counts from it.
TEST(LineWithoutWire, GatewayKeepsOnlyTheTurnaround) {
    CLineTiming l;
    l.SetLine(CLineTiming::Duration(0), CLineTiming::FrameGap(9600, CLineTiming::Duration(0)));
    l.SetRules(true, 200);
    EXPECT_FALSE(l.KeepsSilence());
    EXPECT_EQ(l.WireTime(100).count(), 0);
    const auto t0 = CLineTiming::Clock::now();
    l.Heard(t0);
    EXPECT_EQ(l.ClearAt(), t0);
    l.Sent(t0 + microseconds(5), 8, true);
    EXPECT_EQ(l.ClearAt(), t0 + microseconds(5) + milliseconds(200));
}

} // namespace
