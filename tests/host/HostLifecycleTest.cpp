// Creation of the host and its layer, the settings it reads, and settings changed at run time.
#include <gtest/gtest.h>

#include <memory>

#include "HostTestSupport.h"

namespace {

const std::string kOneFunction = FunctionText({{1, 3, 16, 6, 2}});

// Log lines of a call, with the trace lines of the function-table reader left out.
template <class F> std::vector<std::string> LinesOf(F&& f) {
    LogCaptureBegin();
    f();
    std::vector<std::string> all = LogCaptureEnd(), mine;
    for (auto& l : all)
        if (l.rfind("ReadConfigFile error", 0) != 0) mine.push_back(l);
    return mine;
}

struct Destroy {
    void operator()(CDriverHost* h) const { h->Release(); }
};
using HostPtr = std::unique_ptr<CDriverHost, Destroy>;

struct CreateCase {
    const char* name;
    Settings settings;
    bool created;
    const char* layerName;
    int logMode;
    std::vector<std::string> lines;
};
void PrintTo(const CreateCase& c, std::ostream* os) {
    *os << c.name;
}

class CreateTest : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateTest, LayerLogModeAndLines) {
    const CreateCase& c = GetParam();
    HVALUE h = MakeSettings(c.settings);
    HostPtr host;
    LogMode(0);
    auto lines = LinesOf([&] { host.reset(CModbusDriverHost::Create(h, 0, 0, 0, 0)); });
    hvRelease(h);
    EXPECT_EQ(lines, c.lines);
    ASSERT_EQ(host != nullptr, c.created);
    if (!c.created) return;
    auto* mb = static_cast<CModbusDriverHost*>(host.get());
    ASSERT_NE(mb->Layer(), nullptr);
    EXPECT_STREQ(mb->Layer()->GetName(), c.layerName);
    EXPECT_EQ(LogGetMode(), c.logMode);
}

const std::string kBadText = "[Functions]\r\nFunction: 1\r\n";

INSTANTIATE_TEST_SUITE_P(
    Modes, CreateTest,
    ::testing::Values(
        CreateCase{"Rtu",
                   {{"Varnel.ModbusMode", "0"}, {"Varnel.ConfigFile", kOneFunction}},
                   true,
                   "Modbus RTU",
                   1,
                   {"Selected RTU mode!"}},
        CreateCase{"RtuOnEthernet",
                   {{"IO.Type", "Ethernet"}, {"Varnel.ModbusMode", "0"}, {"Varnel.ConfigFile", kOneFunction}},
                   true,
                   "Modbus RTU",
                   1,
                   {"Selected RTU mode!", "Warning: Ethernet layer being used without ModbusTCP protocol!"}},
        CreateCase{"AsciiOnEthernetOlder",
                   {{"IO.Type", "Ethernet"},
                    {"Varnel.ModbusMode", "1"},
                    {"Varnel.Olderaddr", "1"},
                    {"Varnel.ConfigFile", kOneFunction}},
                   true,
                   "Modbus ASCII",
                   2,
                   {"Older addressing mode set!", "Selected ASCII mode!",
                    "Warning: Ethernet layer being used without ModbusTCP protocol!"}},
        CreateCase{"TcpOnEthernet",
                   {{"IO.Type", "Ethernet"}, {"Varnel.ModbusMode", "2"}, {"Varnel.ConfigFile", kOneFunction}},
                   true,
                   "ModbusTCP",
                   1,
                   {"Selected ModbusTCP protocol!"}},
        CreateCase{
            "TcpLowerCaseEthernetWarns",
            {{"IO.Type", "ethernet"}, {"Varnel.ModbusMode", "2"}, {"Varnel.ConfigFile", kOneFunction}},
            true,
            "ModbusTCP",
            1,
            {"Selected ModbusTCP protocol!", "Warning: ModbusTCP protocol used without Ethernet Layer!"}},
        CreateCase{"UnknownMode",
                   {{"Varnel.ModbusMode", "3"}, {"Varnel.ConfigFile", kOneFunction}},
                   false,
                   "",
                   0,
                   {"ModbusLayer creation failed!", "Error: error creating ModbusLayer!",
                    "CModbusDriverHost::Create() FAILED"}},
        CreateCase{"BadFunctionText",
                   {{"Varnel.ModbusMode", "0"}, {"Varnel.ConfigFile", kBadText}},
                   false,
                   "",
                   0,
                   {"Selected RTU mode!", "ReadConfigFile failed!", "Error: error creating ModbusLayer!",
                    "CModbusDriverHost::Create() FAILED"}},
        CreateCase{"SwapDelayLogged",
                   {{"Varnel.UseSwapAddressDelay", "1"},
                    {"Varnel.SwapAddressDelay", "25"},
                    {"Varnel.ConfigFile", kOneFunction}},
                   true,
                   "Modbus RTU",
                   1,
                   {"Swap address delay ON (25 ms)", "Selected RTU mode!"}},
        CreateCase{"ZeroSwapDelaySilent",
                   {{"Varnel.UseSwapAddressDelay", "1"},
                    {"Varnel.SwapAddressDelay", "0"},
                    {"Varnel.ConfigFile", kOneFunction}},
                   true,
                   "Modbus RTU",
                   1,
                   {"Selected RTU mode!"}},
        CreateCase{"SwapDelayAtItsMaximum",
                   {{"Varnel.UseSwapAddressDelay", "1"},
                    {"Varnel.SwapAddressDelay", "60000"},
                    {"Varnel.ConfigFile", kOneFunction}},
                   true,
                   "Modbus RTU",
                   1,
                   {"Swap address delay ON (60000 ms)", "Selected RTU mode!"}},
        // Out of its range the delay is refused, whether the pause is on or not, like the link's keys.
        CreateCase{
            "SwapDelayAboveItsRange",
            {{"Varnel.UseSwapAddressDelay", "1"},
             {"Varnel.SwapAddressDelay", "2147483647"},
             {"Varnel.ConfigFile", kOneFunction}},
            false,
            "",
            0,
            {"Driver host not created: Varnel.SwapAddressDelay = '2147483647' is not a number from 0 to "
             "60000",
             "CModbusDriverHost::Create() FAILED"}},
        CreateCase{"DemotionLogged",
                   {{"Varnel.DemoteAfterTimeouts", "3"},
                    {"Varnel.DemotePeriodMs", "5000"},
                    {"Varnel.ConfigFile", kOneFunction}},
                   true,
                   "Modbus RTU",
                   1,
                   {"Slave demotion ON (after 3 time-outs, for 5000 ms)", "Selected RTU mode!"}},
        CreateCase{"DemotionOffByItsPeriodAlone",
                   {{"Varnel.DemotePeriodMs", "5000"}, {"Varnel.ConfigFile", kOneFunction}},
                   true,
                   "Modbus RTU",
                   1,
                   {"Selected RTU mode!"}},
        CreateCase{
            "DemotionAfterTooManyTimeOuts",
            {{"Varnel.DemoteAfterTimeouts", "101"}, {"Varnel.ConfigFile", kOneFunction}},
            false,
            "",
            0,
            {"Driver host not created: Varnel.DemoteAfterTimeouts = '101' is not a number from 0 to 100",
             "CModbusDriverHost::Create() FAILED"}},
        CreateCase{
            "DemotionPeriodTooShort",
            {{"Varnel.DemoteAfterTimeouts", "2"},
             {"Varnel.DemotePeriodMs", "50"},
             {"Varnel.ConfigFile", kOneFunction}},
            false,
            "",
            0,
            {"Driver host not created: Varnel.DemotePeriodMs = '50' is not a number from 100 to 3600000",
             "CModbusDriverHost::Create() FAILED"}},
        CreateCase{"SeveralInFlightLogged",
                   {{"IO.Type", "Ethernet"},
                    {"Varnel.ModbusMode", "2"},
                    {"Varnel.MaxRequestsInFlight", "8"},
                    {"Varnel.ConfigFile", kOneFunction}},
                   true,
                   "ModbusTCP",
                   1,
                   {"Up to 8 requests in flight over ModbusTCP", "Selected ModbusTCP protocol!"}},
        CreateCase{"TooManyInFlight",
                   {{"Varnel.MaxRequestsInFlight", "17"}, {"Varnel.ConfigFile", kOneFunction}},
                   false,
                   "",
                   0,
                   {"Driver host not created: Varnel.MaxRequestsInFlight = '17' is not a number from 1 to 16",
                    "CModbusDriverHost::Create() FAILED"}},
        CreateCase{"TurnaroundAboveItsRange",
                   {{"Varnel.TurnaroundMs", "10001"}, {"Varnel.ConfigFile", kOneFunction}},
                   false,
                   "",
                   0,
                   {"Driver host not created: Varnel.TurnaroundMs = '10001' is not a number from 0 to 10000",
                    "CModbusDriverHost::Create() FAILED"}},
        CreateCase{"SwapDelayNegativeWithThePauseOff",
                   {{"Varnel.SwapAddressDelay", "-5"}, {"Varnel.ConfigFile", kOneFunction}},
                   false,
                   "",
                   0,
                   {"Driver host not created: Varnel.SwapAddressDelay = '-5' is not a number from 0 to 60000",
                    "CModbusDriverHost::Create() FAILED"}},
        CreateCase{
            "SwapDelayNoNumber",
            {{"Varnel.UseSwapAddressDelay", "1"},
             {"Varnel.SwapAddressDelay", "soon"},
             {"Varnel.ConfigFile", kOneFunction}},
            false,
            "",
            0,
            {"Driver host not created: Varnel.SwapAddressDelay = 'soon' is not a number from 0 to 60000",
             "CModbusDriverHost::Create() FAILED"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(HostSettings, MissingKeysReadTheirMissingValues) {
    HVALUE h = MakeSettings({{"Varnel.ConfigFile", kOneFunction}});
    TestHost host(h, 0);
    hvRelease(h);
    ASSERT_EQ(host.Initialize(), S_OK);
    CModbusLayer* l = host.Layer();
    EXPECT_FALSE(l->bOlderAddr);
    EXPECT_FALSE(l->bWaitSilenceOnError);
    EXPECT_FALSE(l->bUseDefaultSlaveAddress);
    EXPECT_EQ(l->byDefaultSlaveAddress, 0);
}

TEST(HostSettings, DefaultSlaveAddressKeepsLowByte) {
    HVALUE h = MakeSettings({{"Varnel.ConfigFile", kOneFunction},
                             {"Varnel.DefaultSlaveAddress", "300"},
                             {"Varnel.WaitSilenceOnError", "1"}});
    TestHost host(h, 0);
    hvRelease(h);
    ASSERT_EQ(host.Initialize(), S_OK);
    EXPECT_EQ(host.Layer()->byDefaultSlaveAddress, 44);
    EXPECT_TRUE(host.Layer()->bWaitSilenceOnError);
}

struct ModifiedCase {
    const char* name;
    const char* key;     // name passed to IOOnParameterModified
    const char* setting; // key changed in the bag
    const char* value;
    HRESULT result;
    std::vector<std::string> lines;
};
void PrintTo(const ModifiedCase& c, std::ostream* os) {
    *os << c.name;
}

class ModifiedTest : public ::testing::TestWithParam<ModifiedCase> {};

TEST_P(ModifiedTest, AppliesKeyAndLogs) {
    const ModifiedCase& c = GetParam();
    HVALUE h = MakeSettings({{"Varnel.ConfigFile", kOneFunction}, {"Varnel.ModbusMode", "0"}});
    TestHost host(h, 0);
    hvRelease(h);
    ASSERT_EQ(host.Initialize(), S_OK);
    host.Config().PutStr(c.setting, c.value);
    CString name(c.key);
    HRESULT hr = S_OK;
    auto lines = LinesOf([&] { hr = host.IOOnParameterModified(name); });
    EXPECT_EQ(hr, c.result);
    EXPECT_EQ(lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ModifiedTest,
    ::testing::Values(
        ModifiedCase{"ModeLowerCase",
                     "varnel.modbusmode",
                     "Varnel.ModbusMode",
                     "1",
                     S_OK,
                     {"Selected ASCII mode!", "New Modbus Mode set: Modbus ASCII..."}},
        ModifiedCase{
            "ModeInvalid",
            "Varnel.ModbusMode",
            "Varnel.ModbusMode",
            "7",
            E_OUTOFMEMORY,
            {"ModbusLayer creation failed!", "IOOnParameterModified Error: error creating ModbusLayer!"}},
        ModifiedCase{
            "OlderOn", "Varnel.Olderaddr", "Varnel.Olderaddr", "1", S_OK, {"Older Address Enabled..."}},
        ModifiedCase{"DefaultSlaveOff",
                     "Varnel.UseDefaultSlaveAddress",
                     "Varnel.UseDefaultSlaveAddress",
                     "0",
                     S_OK,
                     {"Default Slave Address Disabled..."}},
        ModifiedCase{"DefaultSlave",
                     "Varnel.DefaultSlaveAddress",
                     "Varnel.DefaultSlaveAddress",
                     "513",
                     S_OK,
                     {"Default Slave address modified to 1..."}},
        ModifiedCase{"SwapSilent", "Varnel.UseSwapAddressDelay", "Varnel.UseSwapAddressDelay", "1", S_OK, {}},
        ModifiedCase{
            "SwapDelaySilent", "Varnel.SwapAddressDelay", "Varnel.SwapAddressDelay", "60000", S_OK, {}},
        ModifiedCase{
            "SwapDelayAboveItsRange",
            "Varnel.SwapAddressDelay",
            "Varnel.SwapAddressDelay",
            "60001",
            S_OK,
            {"Setting not applied: Varnel.SwapAddressDelay = '60001' is not a number from 0 to 60000"}},
        ModifiedCase{"TurnaroundSilent", "Varnel.TurnaroundMs", "Varnel.TurnaroundMs", "10000", S_OK, {}},
        ModifiedCase{"TurnaroundAboveItsRange",
                     "Varnel.TurnaroundMs",
                     "Varnel.TurnaroundMs",
                     "10001",
                     S_OK,
                     {"Setting not applied: Varnel.TurnaroundMs = '10001' is not a number from 0 to 10000"}},
        // A text that does not parse leaves the table in use as it is.
        ModifiedCase{"ConfigFileAlone",
                     "Varnel.ConfigFile",
                     "Varnel.ConfigFile",
                     "garbage",
                     S_OK,
                     {"Setting not applied: Varnel.ConfigFile does not parse, the table in use stays"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(HostSettings, FailedReloadDestroysLayer) {
    HVALUE h = MakeSettings({{"Varnel.ConfigFile", kOneFunction}});
    TestHost host(h, 0);
    hvRelease(h);
    ASSERT_EQ(host.Initialize(), S_OK);
    host.Config().PutStr("Varnel.ConfigFile", "nonsense");
    CString name("Varnel.ModbusMode");
    auto lines = LinesOf([&] { EXPECT_EQ(host.IOOnParameterModified(name), E_OUTOFMEMORY); });
    EXPECT_EQ(lines, (std::vector<std::string>{"Selected RTU mode!", "ReadConfigFile failed!",
                                               "IOOnParameterModified Error: error creating ModbusLayer!",
                                               "Destroying ModbusLayer..."}));
    EXPECT_EQ(host.Layer(), nullptr);
    // Layer-less: the paths refuse, the callback fails, the layer keys are skipped.
    DRV_IO_REQUEST r = Request(5, 1, 1, 0, 0, 1);
    Value v;
    EXPECT_EQ(host.IORead(&r, v.h), E_FAIL);
    EXPECT_EQ(host.IOWrite(&r, v.h), E_FAIL);
    CBuffer a, b;
    EXPECT_EQ(host.IOReceiveBuffer(a, b), E_FAIL);
    CString older("Varnel.Olderaddr");
    EXPECT_EQ(host.IOOnParameterModified(older), S_OK);
}

// The link learns the rules of the framing's line when it is made and whenever the mode or the
// turnaround change: RTU's silence in RTU only, the turnaround on the serial framings (over TCP
// too, to a gateway), none of it in ModbusTCP; a turnaround refused at run time changes nothing.
TEST(HostSettings, LinkGetsTheLineRulesOfTheFraming) {
    HVALUE h = MakeSettings({{"Varnel.ConfigFile", kOneFunction}, {"Varnel.TurnaroundMs", "250"}});
    TestHost host(h, 0);
    hvRelease(h);
    ASSERT_EQ(host.Initialize(), S_OK);
    host.OnIOStarted();
    const struct Step {
        const char* key;
        const char* value; // null: the link was just made
        uint32_t gap, turnaroundMs;
        size_t calls; // SetLineRules so far
    } steps[] = {
        {nullptr, nullptr, 1, 250, 1},
        {"Varnel.ModbusMode", "1", 0, 250, 2},
        {"Varnel.TurnaroundMs", "0", 0, 0, 3},
        {"Varnel.TurnaroundMs", "10001", 0, 0, 3},
        {"Varnel.TurnaroundMs", "120", 0, 120, 4},
        {"Varnel.ModbusMode", "2", 0, 0, 5},
        {"Varnel.ModbusMode", "0", 1, 120, 6},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.key ? std::string(s.key) + "=" + s.value : "made");
        if (s.key) {
            host.Config().PutStr(s.key, s.value);
            CString name(s.key);
            host.IOOnParameterModified(name);
        }
        ASSERT_EQ(host.io.lineRules.size(), s.calls);
        EXPECT_EQ(host.io.lineRules.back().bFrameGap, s.gap);
        EXPECT_EQ(host.io.lineRules.back().dwTurnaroundMs, s.turnaroundMs);
    }
}

// A delay refused at run time leaves the pause at the length it had.
TEST(HostSettings, RefusedDelaySetLaterKeepsTheOldOne) {
    HVALUE h = MakeSettings({{"Varnel.ConfigFile", kOneFunction},
                             {"Varnel.UseSwapAddressDelay", "1"},
                             {"Varnel.SwapAddressDelay", "40"}});
    TestHost host(h, 0);
    hvRelease(h);
    ASSERT_EQ(host.Initialize(), S_OK);
    CString key("Varnel.SwapAddressDelay");
    for (const char* bad : {"2147483647", "-1", "later"}) {
        host.Config().PutStr("Varnel.SwapAddressDelay", bad);
        host.IOOnParameterModified(key);
        EXPECT_EQ(host.SwapMs(), 40) << bad;
    }
    host.Config().PutStr("Varnel.SwapAddressDelay", "75");
    host.IOOnParameterModified(key);
    EXPECT_EQ(host.SwapMs(), 75);
}

TEST(HostSettings, ZeroDelaySetLaterKeepsFlag) {
    HVALUE h = MakeSettings({{"Varnel.ConfigFile", kOneFunction}});
    TestHost host(h, 0);
    hvRelease(h);
    host.Config().PutInt("Varnel.UseSwapAddressDelay", 1);
    host.Config().PutInt("Varnel.SwapAddressDelay", 0);
    CString a("Varnel.UseSwapAddressDelay"), b("Varnel.SwapAddressDelay");
    host.IOOnParameterModified(a);
    host.IOOnParameterModified(b);
    EXPECT_EQ(host.SwapOn(), 1);
    EXPECT_EQ(host.SwapMs(), 0);
}

} // namespace

namespace {

// A configuration write (the special tag N1 65535, N2 0, N4 3) is checked with the rules of a
// start and built aside: it answers 1 only when the change is in effect, and -1 with the key and
// the reason otherwise, the host working on as before.
TEST(ConfigurationWrite, TakesEffectWholeOrNotAtAll) {
    const std::string kTwo = FunctionText({{1, 4, 16, 6, 2}, {2, 3, 16, 6, 2}});
    const struct {
        const char* name;
        Settings write;
        HRESULT result;
        std::string message; // in hMessage
        std::string pdu;     // a read of function 1 afterwards (slave address first)
        int mode;            // the framing in use afterwards
    } cases[] = {
        {"new table", {{"Varnel.ConfigFile", kTwo}}, S_OK, "", std::string("\x01\x04\x00\x20\x00\x01", 6), 0},
        {"new mode by its name and table",
         {{"Varnel.ModbusMode", "tcp"}, {"Varnel.ConfigFile", kTwo}},
         S_OK,
         "",
         std::string("\x01\x04\x00\x20\x00\x01", 6),
         2},
        {"mode out of range",
         {{"Varnel.ModbusMode", "7"}},
         E_FAIL,
         "Varnel.ModbusMode = '7' is not a number from 0 to 2 nor one of its names (0 rtu, 1 ascii, 2 tcp)",
         std::string("\x01\x03\x00\x20\x00\x01", 6),
         0},
        {"table that does not parse, with a good mode",
         {{"Varnel.ModbusMode", "1"}, {"Varnel.ConfigFile", "[Functions] Function: 1 Read: 3 Write: 272"}},
         E_FAIL,
         "Varnel.ConfigFile: line 1: function 1: Write: 272 does not fit (0 to 255)",
         std::string("\x01\x03\x00\x20\x00\x01", 6),
         0},
        {"link setting out of range",
         {{"Varnel.ConfigFile", kTwo}, {"IO.TimeoutMs", "0"}},
         E_FAIL,
         "IO.TimeoutMs = '0' is not a number from 1 to 600000",
         std::string("\x01\x03\x00\x20\x00\x01", 6),
         0},
        {"driver setting that is no number",
         {{"Varnel.Olderaddr", "yes"}},
         E_FAIL,
         "Varnel.Olderaddr = 'yes' is neither 0 (off) nor 1 (on)",
         std::string("\x01\x03\x00\x20\x00\x01", 6),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HVALUE h = MakeSettings({{"Varnel.ConfigFile", kOneFunction}, {"Varnel.ModbusMode", "0"}});
        TestHost host(h, 0);
        hvRelease(h);
        ASSERT_EQ(host.Initialize(), S_OK);
        const std::vector<std::string> before = [&] {
            std::vector<std::string> all;
            for (size_t i = 0; i < host.Config().Count(); ++i)
                all.push_back(host.Config().NameAt(i) + "=" + host.Config().ValueAt(i));
            return all;
        }();
        host.Unplug(); // a configuration write is taken offline only
        HVALUE settings = MakeSettings(c.write);
        Value message;
        DRV_IO_REQUEST r =
            Request(DRV_OP_BLOCK_WRITE, DRV_SPECIAL_N1, 0, 0, DRV_KIT_CONFIG, uint16_t(c.write.size()));
        r.hValue = settings;
        r.hMessage = message.h;
        EXPECT_EQ(host.DispatchRequest(&r, settings), c.result);
        hvRelease(settings);
        const char* text = nullptr;
        ASSERT_TRUE(hvGetStr(message.h, &text));
        EXPECT_EQ(std::string(text), c.message);
        if (FAILED(c.result)) {
            std::vector<std::string> after;
            for (size_t i = 0; i < host.Config().Count(); ++i)
                after.push_back(host.Config().NameAt(i) + "=" + host.Config().ValueAt(i));
            EXPECT_EQ(after, before) << "a refused write stores nothing";
        }
        ASSERT_NE(host.Layer(), nullptr);
        EXPECT_STREQ(host.Layer()->GetName(), c.mode == 2 ? "ModbusTCP" : "Modbus RTU");
        // The next read goes through what is in effect.
        host.io.SetMode(c.mode);
        host.Plug();
        DRV_IO_REQUEST read = Request(DRV_OP_READ, 1, 1, 0, 0x20, 1);
        Value v;
        EXPECT_EQ(host.IORead(&read, v.h), S_OK);
        ASSERT_FALSE(host.io.pdus.empty());
        EXPECT_EQ(host.io.pdus.back(), c.pdu);
    }
}

// A key given by its code's name is stored as the number the link and the driver read.
TEST(ConfigurationWrite, NamesAreStoredAsTheirNumbers) {
    HVALUE h = MakeSettings({{"Varnel.ConfigFile", kOneFunction}});
    TestHost host(h, 0);
    hvRelease(h);
    ASSERT_EQ(host.Initialize(), S_OK);
    host.Unplug();
    HVALUE settings = MakeSettings({{"IO.Serial.Parity", "even"}, {"Varnel.ModbusMode", "ascii"}});
    DRV_IO_REQUEST r = Request(DRV_OP_BLOCK_WRITE, DRV_SPECIAL_N1, 0, 0, DRV_KIT_CONFIG, 2);
    r.hValue = settings;
    EXPECT_EQ(host.DispatchRequest(&r, settings), S_OK);
    hvRelease(settings);
    EXPECT_EQ(host.Config().GetInt("IO.Serial.Parity", -1), 2);
    EXPECT_EQ(host.Config().GetInt("Varnel.ModbusMode", -1), 1);
    EXPECT_STREQ(host.Layer()->GetName(), "Modbus ASCII");
}

} // namespace
