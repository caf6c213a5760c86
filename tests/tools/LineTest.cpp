// mbline, the line the serial suites run on: characters take their bits' time, requests that break
// the serial-line rules are reported (and those that keep them are not), characters are dropped
// and damaged at the rate asked, and what went on the wire is recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "DriverRig.h"
#include "SimulatedLine.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One end of the line as a program opens it: raw, non-blocking.
class Port {
  public:
    explicit Port(const std::string& path) : m_fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        termios t{};
        if (m_fd >= 0 && ::tcgetattr(m_fd, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(m_fd, TCSANOW, &t);
        }
    }
    ~Port() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Ok() const { return m_fd >= 0; }
    void Send(const std::string& s) { ASSERT_EQ(::write(m_fd, s.data(), s.size()), ssize_t(s.size())); }
    // Reads until n bytes came or waitMs passed without one.
    std::string Take(size_t n, int waitMs = 2000) {
        std::string got;
        char buf[512];
        while (got.size() < n) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, waitMs) <= 0) break;
            const ssize_t k = ::read(m_fd, buf, sizeof buf);
            if (k > 0) got.append(buf, size_t(k));
        }
        return got;
    }

  private:
    int m_fd;
};

// An RTU request and an answer; their CRC does not matter to the line.
const std::string kRead("\x01\x03\x00\x00\x00\x01\x84\x0A", 8);
const std::string kAnswer("\x01\x03\x02\x00\x2A\x38\x5B", 7);
const std::string kBroadcast("\x00\x06\x00\x01\x00\x07\x58\x19", 8);

class Line : public ::testing::Test {
  protected:
    void Start(const LineOptions& o) {
        line = std::make_unique<SimulatedLine>(MBLINE_EXE, dir.path, o);
        ASSERT_TRUE(line->Ready());
        master = std::make_unique<Port>(line->driverEnd);
        slave = std::make_unique<Port>(line->slaveEnd);
        ASSERT_TRUE(master->Ok() && slave->Ok());
    }
    // A request, its answer from the slave as soon as the request is in, and the master's read of it.
    void Exchange(const std::string& request, const std::string& answer) {
        master->Send(request);
        ASSERT_EQ(slave->Take(request.size()), request);
        slave->Send(answer);
        ASSERT_EQ(master->Take(answer.size()), answer);
    }
    SimulatedLine::Report Finish() {
        master.reset();
        slave.reset();
        return line->Finish();
    }

    TempDir dir;
    std::unique_ptr<SimulatedLine> line;
    std::unique_ptr<Port> master, slave;
};

TEST_F(Line, CharactersTakeTheirBitsTime) {
    LineOptions o;
    o.baud = 9600; // 8E1: 11 bits, 1.146 ms a character
    Start(o);
    const std::string block(96, 'x');
    const auto t0 = Clock::now();
    master->Send(block);
    EXPECT_EQ(slave->Take(block.size()), block);
    EXPECT_GE(Clock::now() - t0, milliseconds(110));
    const SimulatedLine::Report r = Finish();
    EXPECT_EQ(r.Count("master_chars"), 96);
    EXPECT_DOUBLE_EQ(r.Number("char_us"), 1145.834);
    EXPECT_DOUBLE_EQ(r.Number("silence_us"), 4010.419);
}

// Requests right after the answer before them break RTU's silence (each of the three, unless this
// process was held up that long); ones that wait for it do not.
TEST_F(Line, ReportsEveryRequestThatBreaksTheRules) {
    struct Case {
        const char* name;
        bool ascii;
        unsigned baud;
        int pauseMs;       // between an answer and the next request
        long fewest, most; // violations
    } cases[] = {
        {"RTU at once", false, 9600, 0, 1, 3},
        {"RTU after the silence", false, 9600, 8, 0, 0},
        {"RTU at once, 115200", false, 115200, 0, 1, 3},
        {"RTU after 1.75 ms, 115200", false, 115200, 4, 0, 0},
        {"ASCII at once", true, 9600, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineOptions o;
        o.baud = c.baud;
        o.ascii = c.ascii;
        ASSERT_NO_FATAL_FAILURE(Start(o));
        const std::string request = c.ascii ? ":010300000001FB\r\n" : kRead;
        const std::string answer = c.ascii ? ":010302002AD0\r\n" : kAnswer;
        for (int i = 0; i < 4; ++i) {
            ASSERT_NO_FATAL_FAILURE(Exchange(request, answer));
            std::this_thread::sleep_for(milliseconds(c.pauseMs));
        }
        const SimulatedLine::Report r = Finish();
        EXPECT_EQ(r.Count("requests"), 4) << r.Text();
        EXPECT_EQ(r.Count("answers"), 4) << r.Text();
        EXPECT_GE(r.Count("violations"), c.fewest) << r.Text();
        EXPECT_LE(r.Count("violations"), c.most) << r.Text();
    }
}

// After a broadcast the next request must keep the turnaround.
TEST_F(Line, ReportsARequestTooSoonAfterABroadcast) {
    for (bool ascii : {false, true}) {
        SCOPED_TRACE(ascii ? "ASCII" : "RTU");
        LineOptions o;
        o.baud = 115200;
        o.ascii = ascii;
        o.turnaroundMs = 100;
        ASSERT_NO_FATAL_FAILURE(Start(o));
        const std::string broadcast = ascii ? ":000600010007F2\r\n" : kBroadcast;
        const std::string request = ascii ? ":010300000001FB\r\n" : kRead;
        for (int pauseMs : {20, 150}) {
            master->Send(broadcast);
            ASSERT_EQ(slave->Take(broadcast.size()), broadcast);
            std::this_thread::sleep_for(milliseconds(pauseMs));
            master->Send(request);
            ASSERT_EQ(slave->Take(request.size()), request);
            std::this_thread::sleep_for(milliseconds(10)); // no answer: the request's own time-out
        }
        const SimulatedLine::Report r = Finish();
        EXPECT_EQ(r.Count("broadcasts"), 2) << r.Text();
        ASSERT_EQ(r.violations.size(), 1u) << r.Text();
        EXPECT_NE(r.violations[0].find("after a broadcast, 100 ms needed"), std::string::npos) << r.Text();
    }
}

TEST_F(Line, DropsAndDamagesAtTheRateAsked) {
    LineOptions o;
    o.baud = 921600;
    o.drop = 0.05;
    o.damage = 0.05;
    o.seed = 7;
    o.record = dir.path + "/record";
    Start(o);
    std::string sent;
    for (int i = 0; i < 2000; ++i)
        sent += char(i * 37);
    master->Send(sent);
    const std::string got = slave->Take(sent.size(), 500);
    const SimulatedLine::Report r = Finish();
    const long dropped = r.Count("dropped"), damaged = r.Count("damaged");
    EXPECT_GT(dropped, 50);
    EXPECT_LT(dropped, 150);
    EXPECT_GT(damaged, 50);
    EXPECT_LT(damaged, 150);
    // The record has every character sent, its fate and what was delivered: one bit flipped when
    // damaged, nothing when dropped, and that is what the slave got.
    std::ifstream rec(o.record);
    std::string expected, entry;
    long lines = 0, oneBit = 0;
    while (std::getline(rec, entry)) {
        std::istringstream f(entry);
        double start = 0, end = 0;
        std::string who, fate;
        unsigned byte = 0, delivered = 0;
        f >> start >> end >> who >> std::hex >> byte >> fate >> delivered;
        ASSERT_EQ(who, "M") << entry;
        EXPECT_EQ(byte, unsigned(uint8_t(sent[size_t(lines)]))) << entry;
        EXPECT_NEAR(end - start, 11.94, 0.11) << entry; // 11 bits at 921600 baud, times to 0.1 us
        ++lines;
        if (fate == "dropped") continue;
        if (fate == "damaged" && __builtin_popcount(byte ^ delivered) == 1) ++oneBit;
        expected += char(delivered);
    }
    EXPECT_EQ(lines, 2000);
    EXPECT_EQ(oneBit, damaged);
    EXPECT_EQ(got, expected);
}

} // namespace
