// The serial link on a socat pty pair: line settings, RS-485 delays on a port without modem lines,
// silence, noise, and a port that goes away and comes back.
#include <gtest/gtest.h>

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

} // namespace
