// The serial link on a socat pty pair: line settings, RS-485 delays on a port without modem lines,
// silence, noise, a port that goes away and comes back, and other programs on the port.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "LinkTestSupport.h"

using namespace linktest;

namespace {

using KV = std::vector<std::pair<const char*, std::string>>;

class SerialLink : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.Path().empty());
        pair = std::make_unique<SocatPair>(dir.Path());
        if (!pair->Running()) GTEST_SKIP() << "socat did not start";
        device = std::make_unique<SerialPeer>(pair->B());
        ASSERT_TRUE(device->Ok());
    }
    HRESULT Create(KV extra = {}) {
        KV kv = {{"IO.Type", "Serial"},
                 {"IO.Serial.Device", pair->A()},
                 {"IO.TimeoutMs", "300"},
                 {"IO.RecoverPeriodSec", "1"}};
        kv.insert(kv.end(), extra.begin(), extra.end());
        CConfigData c = Settings(kv);
        const HRESULT hr = IOCreateIOInterface2(c, &host, &link.p);
        host.io = link.p;
        return hr;
    }
    HRESULT Exchange(const std::string& request, size_t answerLength, std::string* got = nullptr) {
        CBuffer req, ans;
        Fill(req, request);
        host.answerLength = answerLength;
        const HRESULT hr = link->Transfer(&req, &ans, nullptr);
        if (got) *got = TestHost::Answer(ans);
        return hr;
    }

    TempDir dir;
    std::unique_ptr<SocatPair> pair;
    std::unique_ptr<SerialPeer> device;
    TestHost host;
    LinkRef link; // declared last: closed before the peer and the pty go away
};

struct LineCase {
    const char* name;
    KV settings;
};

class SerialLine : public SerialLink, public ::testing::WithParamInterface<LineCase> {};

TEST_P(SerialLine, ExchangesFramesInRawMode) {
    // Bytes a cooked terminal would eat or translate: CR, LF, XON/XOFF, ^C, 0xFF, NUL.
    const std::string request("\x01\x03\r\n\x11\x13\x03\xff\x00\x7f", 10);
    const std::string answer("\x01\x83\n\r\x13\x11\x00\x04\xff\x1a", 10);
    device->SetScript({{answer}});
    ASSERT_EQ(Create(GetParam().settings), S_OK);
    ASSERT_EQ(link.State(), IO_STATE_CONNECTED);
    for (bool byteByByte : {false, true}) {
        host.byteByByte = byteByByte;
        std::string got;
        ASSERT_EQ(Exchange(request, answer.size(), &got), S_OK);
        EXPECT_EQ(got, answer);
        EXPECT_EQ(device->LastRequest(), request);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SerialLine,
    ::testing::Values(
        LineCase{"defaults_9600_8N1", {}},
        LineCase{"19200_7E1",
                 {{"IO.Serial.Baudrate", "19200"}, {"IO.Serial.DataBits", "7"}, {"IO.Serial.Parity", "2"}}},
        LineCase{"115200_8O2",
                 {{"IO.Serial.Baudrate", "115200"}, {"IO.Serial.Parity", "1"}, {"IO.Serial.StopBits", "2"}}},
        LineCase{"38400_mark", {{"IO.Serial.Baudrate", "38400"}, {"IO.Serial.Parity", "3"}}},
        LineCase{"4800_space", {{"IO.Serial.Baudrate", "4800"}, {"IO.Serial.Parity", "4"}}},
        LineCase{"1200_5_bits_one_and_half",
                 {{"IO.Serial.Baudrate", "1200"}, {"IO.Serial.DataBits", "5"}, {"IO.Serial.StopBits", "1"}}},
        // A pty has no modem lines: direction control and the CTS wait are skipped, not fatal.
        LineCase{"rs485_delays_and_cts",
                 {{"IO.Serial.DelayBeforeMs", "3"},
                  {"IO.Serial.DelayAfterMs", "3"},
                  {"IO.Serial.CTSTimeoutMs", "50"}}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(SerialLink, SilentDeviceCostsTheTimeOutOnly) {
    device->SetScript({{""}});
    ASSERT_EQ(Create({{"IO.Retries", "2"}, {"IO.TransferTimeoutMs", "2000"}}), S_OK);
    host.byteByByte = true;
    const auto t0 = Clock::now();
    EXPECT_LT(Exchange("Q", 8), 0);
    EXPECT_LT(SecondsSince(t0), 5.0);
    EXPECT_EQ(link.State(), IO_STATE_CONNECTED);
}

TEST_F(SerialLink, NoiseBeforeTheRequestIsDropped) {
    device->SetScript({{"GOOD"}});
    ASSERT_EQ(Create(), S_OK);
    host.expect = "GOOD";
    std::string got;
    ASSERT_EQ(Exchange("A", 4, &got), S_OK);
    device->Send("NOISE");
    std::this_thread::sleep_for(milliseconds(200)); // let it reach our side of the pty
    EXPECT_EQ(Exchange("B", 4, &got), S_OK);
    EXPECT_EQ(got, "GOOD");
}

TEST_F(SerialLink, PortGoesAwayAndComesBack) {
    device->SetScript({{"OK"}});
    ASSERT_EQ(Create(), S_OK);
    ASSERT_EQ(Exchange("A", 2), S_OK);

    device.reset();
    pair->Kill();
    Exchange("B", 2);
    ASSERT_TRUE(WaitFor([&] { return link.State() != IO_STATE_CONNECTED; }, 5000));
    EXPECT_TRUE(host.HasEvent(3));

    pair->Start();
    ASSERT_TRUE(pair->Running());
    device = std::make_unique<SerialPeer>(pair->B());
    device->SetScript({{"OK"}});
    ASSERT_TRUE(WaitFor([&] { return link.State() == IO_STATE_CONNECTED; }));
    std::string got;
    EXPECT_EQ(Exchange("C", 2, &got), S_OK);
    EXPECT_EQ(got, "OK");
    EXPECT_TRUE(host.HasEvent(5));
}

TEST_F(SerialLink, MissingDeviceIsRecoveredWhenItAppears) {
    const std::string path = dir.Path() + "/late";
    CConfigData c =
        Settings({{"IO.Type", "Serial"}, {"IO.Serial.Device", path}, {"IO.RecoverPeriodSec", "1"}});
    ASSERT_EQ(IOCreateIOInterface2(c, &host, &link.p), S_OK);
    host.io = link.p;
    EXPECT_NE(link.State(), IO_STATE_CONNECTED);
    EXPECT_TRUE(host.HasEvent(2));
    ASSERT_EQ(::symlink(pair->A().c_str(), path.c_str()), 0);
    device->SetScript({{"HI"}});
    ASSERT_TRUE(WaitFor([&] { return link.State() == IO_STATE_CONNECTED; }));
    EXPECT_EQ(Exchange("X", 2), S_OK);
}

TEST_F(SerialLink, APortThatHangsUpDuringAReadFailsAtOnceWithTheReason) {
    device->SetScript({{""}});
    ASSERT_EQ(Create({{"IO.TimeoutMs", "3000"}}), S_OK);
    std::thread away([&] {
        std::this_thread::sleep_for(milliseconds(200));
        device.reset();
        pair->Kill();
    });
    LogCaptureBegin();
    const auto t0 = Clock::now();
    const HRESULT hr = Exchange("Q", 4);
    const double seconds = SecondsSince(t0);
    away.join();
    const std::vector<std::string> lines = LogCaptureEnd();
    EXPECT_LT(hr, 0);
    EXPECT_LT(seconds, 2.0); // the hang-up ends the wait, not the 3 s time-out
    const std::string line =
        "I/O link " + pair->A() + " lost: hang-up (the device is gone, or the other end closed the port)";
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << ::testing::PrintToString(lines);
}

// ---------------------------------------------------------------------------------------------
// Other programs on the port. They hold a descriptor of it from before the link opened it (the
// link keeps later ones off); whatever they do, no call outlives its time-out.
class SharedPort : public SerialLink {
  protected:
    void SetUp() override {
        SerialLink::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        other = ::open(pair->A().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(other, 0);
    }
    void TearDown() override {
        link.reset();
        if (other >= 0) ::close(other);
    }

    // An exchange on a thread of its own, given limitMs: one that would block for good fails the
    // test and is then set free by taking the port away.
    HRESULT BoundedExchange(const std::string& request, size_t answerLength, double& seconds,
                            int limitMs = 10000) {
        const auto t0 = Clock::now();
        auto call = std::async(std::launch::async, [&] { return Exchange(request, answerLength); });
        if (call.wait_for(milliseconds(limitMs)) != std::future_status::ready) {
            ADD_FAILURE() << "the exchange still waits after " << limitMs << " ms";
            pair->Kill();
        }
        const HRESULT hr = call.get();
        seconds = SecondsSince(t0);
        return hr;
    }

    // The port's settings as the link's wait depends on them.
    static bool SameLine(const termios& a, const termios& b) {
        return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
               a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
    }
    termios Line() const {
        termios t{};
        ::tcgetattr(other, &t);
        return t;
    }
    std::string ChangedLine(const std::string& change) const {
        return "I/O link " + pair->A() + ": line settings of " + pair->A() + " changed by another program (" +
               change + "), restored";
    }

    int other = -1; // the other program's descriptor of the port
};

struct LineChangeCase {
    const char* name;
    std::vector<std::string> stty; // what the other program changes
    const char* change;            // as the line names it
};

void PrintTo(const LineChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class LineChangedDuringARead : public SharedPort, public ::testing::WithParamInterface<LineChangeCase> {};

// The change comes while a read waits for a unit that does not answer (a modem manager probing the
// port, a user's stty). That call ends at its time-out and names the change, the port gets its
// settings back, and the next call is an ordinary time-out again (with VMIN 1 it blocked for good).
TEST_P(LineChangedDuringARead, EndsAtTheTimeOutNamesTheChangeAndUndoesIt) {
    device->SetScript({{""}});
    ASSERT_EQ(Create({{"IO.TimeoutMs", "1000"}}), S_OK);
    const termios before = Line();
    std::vector<std::string> argv = {"/usr/bin/stty"};
    argv.insert(argv.end(), GetParam().stty.begin(), GetParam().stty.end());
    PortProcess stty(other, argv, 100);
    ASSERT_TRUE(stty.Started());

    LogCaptureBegin();
    double seconds = 0;
    EXPECT_LT(BoundedExchange("Q", 4, seconds), 0);
    std::vector<std::string> lines = LogCaptureEnd();
    EXPECT_LT(seconds, 3.0);
    EXPECT_TRUE(stty.Finished());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ChangedLine(GetParam().change)), 1)
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(SameLine(Line(), before));

    LogCaptureBegin();
    EXPECT_LT(BoundedExchange("R", 4, seconds), 0);
    lines = LogCaptureEnd();
    EXPECT_LT(seconds, 3.0);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("I/O", 0) == 0; }),
              0)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(link.State(), IO_STATE_CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(Changes, LineChangedDuringARead,
                         ::testing::Values(LineChangeCase{"vmin_1", {"min", "1", "time", "0"}, "VMIN 0 -> 1"},
                                           LineChangeCase{"vmin_and_vtime",
                                                          {"min", "5", "time", "20"},
                                                          "VMIN 0 -> 5, VTIME 0 -> 20"},
                                           LineChangeCase{"canonical", {"icanon"}, "local modes"},
                                           LineChangeCase{"speed", {"19200"}, "speed 9600 -> 19200"},
                                           LineChangeCase{"flow_control", {"crtscts"}, "flow control"}),
                         [](const auto& i) { return std::string(i.param.name); });

// VMIN 100 without VTIME keeps poll from telling of a short answer at all: every answer would end
// in a time-out. The first one does, names the change and undoes it; the next answer is read.
TEST_F(SharedPort, AnswersHeldBackByAnotherProgramsSettingsArriveAgainAfterOneTimeOut) {
    device->SetScript({{"GOOD"}});
    ASSERT_EQ(Create({{"IO.TimeoutMs", "500"}}), S_OK);
    host.expect = "GOOD";
    PortProcess stty(other, {"/usr/bin/stty", "min", "100", "time", "0"});
    ASSERT_TRUE(stty.Finished());

    LogCaptureBegin();
    double seconds = 0;
    EXPECT_LT(BoundedExchange("A", 4, seconds), 0);
    const std::vector<std::string> lines = LogCaptureEnd();
    EXPECT_LT(seconds, 3.0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ChangedLine("VMIN 0 -> 100")), 1)
        << ::testing::PrintToString(lines);

    std::string got;
    EXPECT_EQ(BoundedExchange("B", 4, seconds), S_OK);
}

// A second program that reads from the port takes answers away, in whole or in part: each call
// ends within its time-out, the link stays up, and once the other reader is gone answers arrive.
TEST_F(SharedPort, ASecondReaderCostsTimeOutsNeverAHang) {
    device->SetScript({{"GOOD"}});
    ASSERT_EQ(Create(), S_OK);
    host.expect = "GOOD";
    double seconds = 0;
    {
        PortProcess reader(other);
        ASSERT_TRUE(reader.Started());
        for (int i = 0; i < 3; ++i) {
            BoundedExchange("Q", 4, seconds);
            EXPECT_LT(seconds, 3.0); // IO.TimeoutMs 300
        }
        EXPECT_EQ(link.State(), IO_STATE_CONNECTED);
    }
    EXPECT_EQ(BoundedExchange("R", 4, seconds), S_OK);
}

} // namespace
