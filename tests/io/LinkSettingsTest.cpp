// Creation of a link from the IO.* settings: refusals name the bad setting in one log line; valid
// settings give an interface even when the device is not there.
#include <gtest/gtest.h>

#include "LinkTestSupport.h"

using namespace linktest;

namespace {

using KV = std::vector<std::pair<const char*, std::string>>;

// One refusal: the settings handed to creation and the setting name its log line has to contain.
struct BadCase {
    // Becomes the test's name suffix through the lambda at the end of the suite, so it has to be
    // unique there and hold only letters, digits and underscores, as GoogleTest requires.
    const char* name;
    KV settings;
    const char* key; // named in the log line
};

class BadSettings : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadSettings, CreationFailsWithOneLineNamingTheSetting) {
    const BadCase& c = GetParam();
    CConfigData config = Settings(c.settings);
    TestHost host;
    IIOInterface* io = reinterpret_cast<IIOInterface*>(&host); // must be overwritten
    // The capture encloses the creation call alone, so the line count below covers nothing logged
    // by the setup.
    LogCaptureBegin();
    const HRESULT hr = IOCreateIOInterface2(config, &host, &io);
    const std::vector<std::string> lines = LogCaptureEnd();
    // Failure HRESULTs are negative; the test accepts any of them and leaves the exact reason to
    // the log line.
    EXPECT_LT(hr, 0);
    EXPECT_EQ(io, nullptr);
    // An assertion rather than an expectation, because the next check indexes lines[0] and must
    // not run on an empty list.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.key), std::string::npos) << lines[0];
    // A refused creation must not have reported anything to the host either.
    EXPECT_TRUE(host.Events().empty());
}

// Valid bases that a case extends by the setting under test. kTcp names no port, and the
// backup_port case still expects only the backup port to be reported, so a missing main port is no
// error.
const KV kTcp = {{"IO.Type", "Ethernet"}, {"IO.Ethernet.MainIP", "127.0.0.1"}};
const KV kSerial = {{"IO.Type", "Serial"}, {"IO.Serial.Device", "/nonexistent/tty"}};

// Takes base by value, so the shared constants stay unchanged. The additions go after the base
// pairs: With(kTcp, one port pair) yields three pairs. A repeated key is not replaced; both pairs
// stay in the list.
KV With(KV base, KV more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// Each case is meant to have one fault. Some depend on a default: one_and_half_with_8 sets only
// StopBits "1", meaning 1.5, which is refused with the default 8 data bits, while the valid suite
// accepts it with 5.
INSTANTIATE_TEST_SUITE_P(
    Settings, BadSettings,
    ::testing::Values(
        BadCase{"unknown_type", {{"IO.Type", "Modem"}}, "IO.Type"},
        BadCase{"no_address", {{"IO.Type", "Ethernet"}}, "IO.Ethernet.MainIP"},
        BadCase{
            "blank_address", {{"IO.Type", "Ethernet"}, {"IO.Ethernet.MainIP", "  "}}, "IO.Ethernet.MainIP"},
        BadCase{"port_zero", With(kTcp, {{"IO.Ethernet.MainPort", "0"}}), "IO.Ethernet.MainPort"},
        BadCase{"port_too_big", With(kTcp, {{"IO.Ethernet.MainPort", "70000"}}), "IO.Ethernet.MainPort"},
        BadCase{"port_text", With(kTcp, {{"IO.Ethernet.MainPort", "50x"}}), "IO.Ethernet.MainPort"},
        BadCase{"backup_port", With(kTcp, {{"IO.Ethernet.BackupPort", "-1"}}), "IO.Ethernet.BackupPort"},
        BadCase{"timeout_zero", With(kTcp, {{"IO.TimeoutMs", "0"}}), "IO.TimeoutMs"},
        BadCase{"transfer_timeout", With(kTcp, {{"IO.TransferTimeoutMs", "0"}}), "IO.TransferTimeoutMs"},
        BadCase{"retries", With(kTcp, {{"IO.Retries", "1000"}}), "IO.Retries"},
        BadCase{"baud_odd", With(kSerial, {{"IO.Serial.Baudrate", "12345"}}), "IO.Serial.Baudrate"},
        BadCase{"baud_zero", With(kSerial, {{"IO.Serial.Baudrate", "0"}}), "IO.Serial.Baudrate"},
        BadCase{"data_bits", With(kSerial, {{"IO.Serial.DataBits", "9"}}), "IO.Serial.DataBits"},
        BadCase{"parity", With(kSerial, {{"IO.Serial.Parity", "5"}}), "IO.Serial.Parity"},
        BadCase{"stop_bits", With(kSerial, {{"IO.Serial.StopBits", "3"}}), "IO.Serial.StopBits"},
        BadCase{"one_and_half_with_8", With(kSerial, {{"IO.Serial.StopBits", "1"}}), "IO.Serial.StopBits"},
        BadCase{"port_zero_no_device", {{"IO.Type", "Serial"}, {"IO.Serial.Port", "0"}}, "IO.Serial.Port"},
        BadCase{"delay", With(kSerial, {{"IO.Serial.DelayAfterMs", "abc"}}), "IO.Serial.DelayAfterMs"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
struct GoodCase {
    const char* name;
    KV settings;
    const char* description; // part of the interface query text
};

class GoodSettings : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodSettings, CreatedEvenWhenTheDeviceIsNotThere) {
    const GoodCase& c = GetParam();
    CConfigData config = Settings(c.settings);
    // Declared before link, so it is destroyed after it; the link was given this host's address.
    TestHost host;
    LinkRef link;
    ASSERT_EQ(IOCreateIOInterface2(config, &host, &link.p), S_OK);
    ASSERT_NE(link.p, nullptr);
    // Success of the creation says only that the settings are valid, not that a connection exists.
    EXPECT_NE(link.State(), IO_STATE_CONNECTED);
    HVALUE h = hvCreate();
    ASSERT_EQ(link->ReadItem(0, 2, nullptr, h), S_OK);
    const char* text = nullptr;
    ASSERT_TRUE(hvGetStr(h, &text));
    // A substring match, so a case spells out only the part of the text it is about. The check
    // comes before h is released because the text was obtained from h.
    EXPECT_NE(std::string(text).find(c.description), std::string::npos) << text;
    hvRelease(h);
    // Down: the transfer fails without waiting for anything.
    CBuffer req, ans;
    Fill(req, "X");
    // The host can get the link only now, since creation needs the host first.
    host.io = link.p;
    host.answerLength = 1;
    EXPECT_LT(link->Transfer(&req, &ans, nullptr), 0);
    // The transfer gave up before the host was asked to receive an answer.
    EXPECT_EQ(host.receives.load(), 0);
}

// The expected texts show how values are mapped: port number 200 becomes /dev/ttyS199, one lower,
// parity "2" reads E, and StopBits "1" reads 1.5 while "2" reads 2. The TCP cases use ports from
// ClosedPort(), so that connecting fails.
INSTANTIATE_TEST_SUITE_P(
    Settings, GoodSettings,
    ::testing::Values(
        GoodCase{"serial_defaults", kSerial, "/nonexistent/tty 9600 8N1"},
        GoodCase{"serial_port_number", {{"IO.Type", "Serial"}, {"IO.Serial.Port", "200"}}, "/dev/ttyS199"},
        GoodCase{"serial_7e2",
                 With(kSerial, {{"IO.Serial.DataBits", "7"},
                                {"IO.Serial.Parity", "2"},
                                {"IO.Serial.StopBits", "2"},
                                {"IO.Serial.Baudrate", "19200"}}),
                 "19200 7E2"},
        GoodCase{"serial_5_one_and_half",
                 With(kSerial, {{"IO.Serial.DataBits", "5"}, {"IO.Serial.StopBits", "1"}}), "5N1.5"},
        GoodCase{"serial_type_lower_case",
                 {{"IO.Type", "serial"}, {"IO.Serial.Device", "/nonexistent/x"}},
                 "Serial"},
        GoodCase{"tcp_closed_port_with_backup",
                 With({{"IO.Type", "Ethernet"}, {"IO.Ethernet.MainIP", "127.0.0.1"}},
                      {{"IO.Ethernet.MainPort", std::to_string(ClosedPort())},
                       {"IO.Ethernet.BackupIP", "::1"},
                       {"IO.Ethernet.BackupPort", std::to_string(ClosedPort())}}),
                 "backup [::1]:"},
        GoodCase{"tcp_backup_without_port",
                 {{"IO.Type", "Ethernet"},
                  {"IO.Ethernet.MainIP", "127.0.0.1"},
                  {"IO.Ethernet.MainPort", std::to_string(ClosedPort())},
                  {"IO.Ethernet.BackupIP", "127.0.0.1"}},
                 "down"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(LinkCreation, NullArgumentsAreRefused) {
    CConfigData config = Settings(kSerial);
    TestHost host;
    IIOInterface* io = nullptr;
    EXPECT_EQ(IOCreateIOInterface2(config, &host, nullptr), E_POINTER);
    EXPECT_EQ(IOCreateIOInterface2(config, nullptr, &io), E_POINTER);
    // The call without a host must not hand out an interface.
    EXPECT_EQ(io, nullptr);
}

// Follows the reference count through its whole life: 1 after creation, still 1 after the failed
// query, 2 after the IUnknown query, then 1 and 0 with the two releases.
TEST(LinkCreation, ReferenceCountingAndInterfaces) {
    CConfigData config = Settings(kSerial);
    TestHost host;
    IIOInterface* io = nullptr;
    ASSERT_EQ(IOCreateIOInterface2(config, &host, &io), S_OK);
    // Starts as a non-null value so that the check after the failed query proves the pointer was
    // cleared.
    void* p = reinterpret_cast<void*>(&host);
    EXPECT_EQ(io->QueryInterface(IID_IIOHost, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(io->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    ASSERT_EQ(io->QueryInterface(IID_IUnknown, &p), S_OK);
    // The IUnknown pointer equals the interface pointer, so releasing through io also gives back
    // the reference taken by the query.
    EXPECT_EQ(p, static_cast<void*>(io));
    EXPECT_EQ(io->Release(), 1u);
    int32_t* none = nullptr;
    EXPECT_EQ(io->GetState(none), E_POINTER);
    uint8_t b = 0;
    // The device does not exist, yet bad arguments are answered with their own codes and not with
    // a link failure.
    EXPECT_EQ(io->ReadBytes(&b, 0), E_INVALIDARG);
    EXPECT_EQ(io->ReadByte(nullptr), E_POINTER);
    // The last Release stops the worker without an explicit Close.
    EXPECT_EQ(io->Release(), 0u);
}

} // namespace
