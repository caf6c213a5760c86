// The driver library as a host sees it: loaded with dlopen, driven only through its nine exports.
// Links that need no peer go to a closed loopback port with IO.StartOffline set.
#include <cstdlib>
#include <cstring>
#include <regex>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "TestValues.h"

namespace {

struct Driver {
    const char* (*GetDriverName)();
    uint32_t (*GetCaps)();
    void (*SetSettingsHandle)(HVALUE);
    int16_t (*DriverDialog)(void*);
    int16_t (*StartComm)(uint16_t, uint16_t, uint16_t, uint16_t);
    int16_t (*StopComm)(uint16_t, uint16_t, uint16_t, uint16_t);
    int16_t (*IO)(DRV_IO_REQUEST*, HVALUE);
    int16_t (*GetStatus)(const char*, HVALUE);
    int16_t (*SetStatus)(const char*, HVALUE);
    std::string error;

    // Loaded once per process and never unloaded, as a host keeps its drivers.
    static Driver& Get() {
        static Driver d = Load();
        return d;
    }

  private:
    template <typename F> static bool Bind(void* lib, const char* name, F& f, std::string& error) {
        f = reinterpret_cast<F>(dlsym(lib, name));
        if (!f) error += std::string(" missing ") + name;
        return f != nullptr;
    }
    static Driver Load() {
        Driver d{};
        void* lib = dlopen(MODBUSDRV_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* e = dlerror();
            d.error = e ? e : "dlopen failed";
            return d;
        }
        Bind(lib, "drvGetDriverName", d.GetDriverName, d.error);
        Bind(lib, "drvGetCaps", d.GetCaps, d.error);
        Bind(lib, "drvSetSettingsHandle", d.SetSettingsHandle, d.error);
        Bind(lib, "drvDriverDialog", d.DriverDialog, d.error);
        Bind(lib, "drvStartComm", d.StartComm, d.error);
        Bind(lib, "drvStopComm", d.StopComm, d.error);
        Bind(lib, "drvIO", d.IO, d.error);
        Bind(lib, "drvGetStatus", d.GetStatus, d.error);
        Bind(lib, "drvSetStatus", d.SetStatus, d.error);
        return d;
    }
};

const char kDefaultTable[] =
    "[Functions]\r\nFunction:  01\r\nRead:  03\r\nWrite:  16\r\nType:  06\r\nSize:  02\r\n"
    "FrameOrder:  00\r\nByteOrder:  00\r\nWordOrder:  00\r\nDWordOrder:  00\r\n[End]\r\n";

class Exports : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ("", drv.error);
        ASSERT_FALSE(dir.path().empty());
        drv.StopComm(0, 0, 0, 0);
        port = ClosedLoopbackPort();
        ASSERT_GT(port, 0);
        Value empty;
        drv.SetSettingsHandle(empty);
        settings = ReadSettings(empty);
        Set(settings, "IO.Type", "Ethernet");
        Set(settings, "IO.Ethernet.MainIP", "127.0.0.1");
        Set(settings, "IO.Ethernet.MainPort", std::to_string(port));
        Set(settings, "IO.Ethernet.PingTimeoutMs", "500");
        Set(settings, "IO.RecoverPeriodSec", "3600");
        Set(settings, "IO.StartOffline", "1");
        Set(settings, "IO.Log.Enable", "1");
        Set(settings, "IO.Log.Filename", LogFile());
        Set(settings, "Varnel.ModbusMode", "2");
    }
    void TearDown() override {
        if (drv.StopComm) drv.StopComm(0, 0, 0, 0);
        drv.SetSettingsHandle(0);
    }

    std::string LogFile() const { return dir.file("driver.log"); }
    std::vector<std::string> Lines() const { return ReadLines(LogFile()); }

    int16_t Start(uint16_t p1 = 1, uint16_t p2 = 2, uint16_t p3 = 3, uint16_t p4 = 4) {
        if (!WriteSettings(handle, settings)) return 0;
        drv.SetSettingsHandle(handle);
        return drv.StartComm(p1, p2, p3, p4);
    }

    // Single read or write of a frame tag (N1 65535, N2 0, N3 0).
    int16_t Kit(uint16_t n4, uint16_t op, HVALUE v, HVALUE message = 0) {
        DRV_IO_REQUEST r = KitTag(n4, op, v, message);
        Value data;
        return drv.IO(&r, data);
    }
    int32_t Online() {
        Value v;
        int32_t x = -1;
        if (Kit(DRV_KIT_ONLINE, DRV_OP_READ, v) != 1 || !hvGetInt(v, &x)) return -1;
        return x;
    }
    int16_t SetOnline(int32_t on) {
        Value v;
        hvSetInt(v, on);
        return Kit(DRV_KIT_ONLINE, DRV_OP_WRITE, v);
    }

    Driver& drv = Driver::Get();
    TempDir dir;
    int port = 0;
    Settings settings;
    Value handle;
};

// On Linux the name says the platform and the build (the Windows DLL keeps the name of 2005).
const std::regex kLinuxName(
    R"(Modbus driver v2\.00 \(Linux [^,]+, build [0-9.]+( [0-9a-f]{7}(-dirty)?)? of \d{4}-\d\d-\d\d\))");

TEST_F(Exports, NameAndCapabilities) {
    EXPECT_TRUE(std::regex_match(drv.GetDriverName(), kLinuxName)) << drv.GetDriverName();
    EXPECT_EQ(0x3Fu, drv.GetCaps());
}

TEST_F(Exports, AnEmptyHandleGetsTheKitsSettingsAndTheDriversDefaults) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"IO.Type", "Serial"},
        {"IO.Serial.Port", "1"},
        {"IO.Serial.Baudrate", "9600"},
        {"IO.Serial.DataBits", "8"},
        {"IO.Serial.Parity", "0"},
        {"IO.Serial.StopBits", "0"},
        {"IO.Ethernet.MainPort", "502"},
        // In the home directory on Linux: "C:\Modbus.log" would be a file of that name wherever the
        // host runs.
        {"IO.Log.Filename", std::string(std::getenv("HOME")) + "/Modbus.log"},
        {"IO.TimeoutMs", "1000"},
        {"Varnel.ModbusMode", "0"},
        {"Varnel.Olderaddr", "1"},
        {"Varnel.ConfigFile", kDefaultTable},
        {"Varnel.UseDefaultSlaveAddress", "0"},
        {"Varnel.DefaultSlaveAddress", "1"},
        {"Varnel.UseSwapAddressDelay", "0"},
        {"Varnel.SwapAddressDelay", "0"},
        {"Varnel.WaitSilenceOnError", "1"},
        {"Varnel.DemoteAfterTimeouts", "0"},
        {"Varnel.DemotePeriodMs", "10000"},
        {"Varnel.MaxRequestsInFlight", "1"},
        {"Varnel.TurnaroundMs", "100"},
    };
    struct Case {
        const char* name;
        bool dimensioned;
    } cases[] = {{"never set", false}, {"array of no elements", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value h;
        if (c.dimensioned) {
            ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, 0));
        }
        drv.SetSettingsHandle(h);
        const Settings s = ReadSettings(h);
        int lastDriverKey = -1;
        for (const auto& kv : expected) {
            const std::string* v = Find(s, kv.first);
            ASSERT_NE(nullptr, v) << kv.first;
            EXPECT_EQ(kv.second, *v) << kv.first;
            // The driver's own keys are new, so they follow in the order they were written.
            if (kv.first.rfind("Varnel.", 0) == 0) {
                EXPECT_GT(IndexOf(s, kv.first), lastDriverKey) << kv.first;
                lastDriverKey = IndexOf(s, kv.first);
            }
        }
        for (const char* kitKey : {"IO.StartOffline", "IO.RecoverPeriodSec", "IO.Log.Enable"})
            EXPECT_NE(nullptr, Find(s, kitKey)) << kitKey << " of the kit's standard settings";
    }
}

TEST_F(Exports, SettingsUnderOldKeyNamesAreRenamed) {
    const Settings old = {{"IO.Type", "Serial"},
                          {"IO.msTimeout", "700"},
                          {"IO.RecoverPeriod", "5"},
                          {"IO.Serial.DelayBefore", "3"},
                          {"Varnel.ModbusMode", "1"},
                          {"IO.Serial.CTSTimeout", "11"},
                          {"IO.Ethernet.PingTimeout", "250"},
                          {"IO.RAS.CommandTimeout", "9"}};
    const Settings renamed = {{"IO.Type", "Serial"},
                              {"IO.TimeoutMs", "700"},
                              {"IO.RecoverPeriodSec", "5"},
                              {"IO.Serial.DelayBeforeMs", "3"},
                              {"Varnel.ModbusMode", "1"},
                              {"IO.Serial.CTSTimeoutMs", "11"},
                              {"IO.Ethernet.PingTimeoutMs", "250"},
                              {"IO.RAS.CommandTimeoutSec", "9"}};
    Value h;
    ASSERT_TRUE(WriteSettings(h, old));
    drv.SetSettingsHandle(h);
    EXPECT_EQ(renamed, ReadSettings(h));
}

TEST_F(Exports, OtherConfiguredHandlesAreLeftAlone) {
    const Settings cases[] = {
        {{"IO.Type", "Serial"}},
        {{"IO.TimeoutMs", "5"}, {"IO.RecoverPeriod", "3"}}, // an old name alone does not migrate
        {{"Varnel.ModbusMode", "2"}, {"IO.Serial.Device", "/dev/null"}},
    };
    for (const auto& s : cases) {
        Value h;
        ASSERT_TRUE(WriteSettings(h, s));
        drv.SetSettingsHandle(h);
        EXPECT_EQ(s, ReadSettings(h));
    }
}

TEST_F(Exports, BeforeStartOnlyTheBasicsWork) {
    Value v, data;
    hvSetInt(v, 1);
    DRV_IO_REQUEST r = KitTag(DRV_KIT_ONLINE, DRV_OP_READ, v);
    EXPECT_EQ(-1, drv.IO(&r, data));
    EXPECT_EQ(-1, drv.GetStatus("LOG", v));
    EXPECT_EQ(-1, drv.SetStatus("LOG", v));
    EXPECT_EQ(1, drv.StopComm(1, 2, 3, 4));
    EXPECT_TRUE(std::regex_match(drv.GetDriverName(), kLinuxName)) << drv.GetDriverName();
}

TEST_F(Exports, NullArgumentsAreRefusedWhileStarted) {
    ASSERT_EQ(1, Start());
    Value v;
    DRV_IO_REQUEST r = KitTag(DRV_KIT_ONLINE, DRV_OP_READ, v);
    EXPECT_EQ(-1, drv.IO(nullptr, v));
    EXPECT_EQ(-1, drv.IO(&r, 0));
    EXPECT_EQ(-1, drv.GetStatus(nullptr, v));
    EXPECT_EQ(-1, drv.GetStatus("LOG", 0));
    EXPECT_EQ(-1, drv.SetStatus(nullptr, v));
    EXPECT_EQ(-1, drv.SetStatus("LOG", 0));
}

TEST_F(Exports, AnOfflineStartSucceedsAndLogsItsBanner) {
    ASSERT_EQ(1, Start(1, 2, 3, 4));
    EXPECT_EQ(0, Online());
    const auto lines = Lines();
    const int host = FindLine(lines, "Selected ModbusTCP protocol!");
    const int start = FindLine(lines, "drvStartComm(1,2,3,4)");
    ASSERT_NE(-1, host);
    ASSERT_NE(-1, start);
    EXPECT_LT(host, start) << "the host is created before the start is logged";
    ASSERT_LT(size_t(start + 4), lines.size());
    EXPECT_TRUE(EndsWith(lines[size_t(start + 1)], std::string("Driver name:  ") + drv.GetDriverName()));
    EXPECT_TRUE(
        std::regex_search(lines[size_t(start + 3)],
                          std::regex(R"(HalvexLib version 1\.09 of \d{4}-\d\d-\d\d \(Linux [^)]+\)$)")))
        << lines[size_t(start + 3)];
    EXPECT_TRUE(EndsWith(lines[size_t(start + 4)], "I/O Interface not activated, the driver is OFFLINE!!!"));
}

TEST_F(Exports, ARestartStopsTheRunningHostFirst) {
    ASSERT_EQ(1, Start(1, 2, 3, 4));
    ASSERT_EQ(1, Start(5, 6, 7, 8));
    const auto lines = Lines();
    const int first = FindLine(lines, "drvStartComm(1,2,3,4)");
    const int stop = FindLine(lines, "drvStopComm(5,6,7,8)");
    const int host = FindLine(lines, "Selected ModbusTCP protocol!", stop);
    const int second = FindLine(lines, "drvStartComm(5,6,7,8)");
    ASSERT_NE(-1, first);
    ASSERT_NE(-1, stop);
    ASSERT_NE(-1, host);
    ASSERT_NE(-1, second);
    EXPECT_LT(first, stop);
    EXPECT_LT(stop, host) << "the old host stops before the new one is created";
    EXPECT_LT(host, second);

    EXPECT_EQ(1, drv.StopComm(9, 9, 9, 9));
    const auto stopped = Lines();
    ASSERT_FALSE(stopped.empty());
    EXPECT_TRUE(EndsWith(stopped.back(), "drvStopComm(9,9,9,9)"));
    EXPECT_EQ(1, drv.StopComm(9, 9, 9, 9));
    EXPECT_EQ(stopped, Lines()) << "a stop while stopped logs nothing";
}

TEST_F(Exports, AFailedStartLeavesNothingRunning) {
    struct Case {
        const char* name;
        Settings changes;
        bool hostCreated;
    } cases[] = {
        {"no layer for the mode", {{"Varnel.ModbusMode", "3"}}, false},
        {"no link for the settings", {{"IO.StartOffline", "0"}, {"IO.Type", "Carrier pigeon"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings saved = settings;
        for (const auto& kv : c.changes)
            Set(settings, kv.first, kv.second);
        EXPECT_EQ(-1, Start(1, 2, 3, 4));
        settings = saved;
        Value v;
        EXPECT_EQ(-1, drv.GetStatus("LOG", v)) << "no host runs";
        const auto lines = Lines();
        if (c.hostCreated) {
            const int start = FindLine(lines, "drvStartComm(1,2,3,4)");
            EXPECT_NE(-1, start);
            EXPECT_NE(-1, FindLine(lines, "drvStopComm(1,2,3,4)", start)) << "the new host was stopped again";
        }
        std::remove(LogFile().c_str());
    }
}

// A swap delay outside 0 to 60000 ms is refused at start with a line naming the key, as the link's
// keys are; within its range the driver starts.
TEST_F(Exports, TheSwapDelayStartsOnlyWithinItsRange) {
    struct Case {
        const char* delay;
        bool started;
    } cases[] = {{"60000", true}, {"0", true}, {"2147483647", false}, {"60001", false}, {"-1", false}};
    Set(settings, "Varnel.UseSwapAddressDelay", "1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay);
        Set(settings, "Varnel.SwapAddressDelay", c.delay);
        EXPECT_EQ(c.started ? 1 : -1, Start());
        const int refused =
            FindLine(Lines(), std::string("Driver host not created: Varnel.SwapAddressDelay = '") + c.delay +
                                  "' is not a number from 0 to 60000");
        EXPECT_EQ(c.started, refused == -1);
        Value v;
        EXPECT_EQ(c.started ? 1 : -1, drv.GetStatus("LOG", v));
        drv.StopComm(0, 0, 0, 0);
        std::remove(LogFile().c_str());
    }
}

TEST_F(Exports, OlderRecordsOfTheEventsTag) {
    ASSERT_EQ(1, Start());
    struct Case {
        const char* name;
        bool packed;
        int result;
    } cases[] = {{"aligned keeps op 5 and is refused", false, -1}, {"packed becomes op 9", true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t raw[40] = {};
        const uint16_t head[9] = {1, DRV_OP_READ, 4, 0, 4, DRV_SPECIAL_N1, 0, 0, DRV_KIT_EVENTS};
        std::memcpy(raw, head, sizeof head);
        const uint32_t hValue = 0x00010001; // not used by the events tag; marks where the layout puts it
        std::memcpy(raw + (c.packed ? 28 : 32), &hValue, 4);
        Value data;
        EXPECT_EQ(c.result, drv.IO(reinterpret_cast<DRV_IO_REQUEST*>(raw), data));
        if (c.result == 1) {
            EXPECT_TRUE(hvIsArray(data));
        }
    }
    DRV_IO_REQUEST r = Request(DRV_OP_BLOCK_READ, 4, 0, 4, DRV_SPECIAL_N1, 0, 0, DRV_KIT_EVENTS);
    Value data;
    EXPECT_EQ(1, drv.IO(&r, data));
    EXPECT_TRUE(hvIsArray(data));
}

TEST_F(Exports, SpecialTagsThatDoNotExist) {
    ASSERT_EQ(1, Start());
    struct Case {
        uint16_t n2, n3, n4, op;
    } cases[] = {{1, 0, 4, 5}, {0, 1, 4, 5}, {0, 3, 1, 5}, {0, 0, 9, 5}};
    for (const auto& c : cases) {
        Value v, data;
        DRV_IO_REQUEST r = Request(c.op, 1, 0, 1, DRV_SPECIAL_N1, c.n2, c.n3, c.n4, v);
        EXPECT_EQ(-1, drv.IO(&r, data)) << c.n2 << " " << c.n3 << " " << c.n4;
    }
    Value v, data;
    DRV_IO_REQUEST r = Request(7, 1, 0, 1, 1, 1, 0, 1, v);
    EXPECT_EQ(-1, drv.IO(&r, data)) << "operation 7 on an ordinary tag";
}

TEST_F(Exports, ConfigurationWritesOnlyWhileOfflineAndTheOnlineSwitch) {
    ASSERT_EQ(1, Start());
    const std::string other = dir.file("other.log");
    Value carried, message;
    ASSERT_TRUE(WriteSettings(carried, {{"IO.Log.Filename", other}}));

    // Offline: stored, the log moves to the new file.
    EXPECT_EQ(1, Kit(DRV_KIT_CONFIG, DRV_OP_WRITE, carried, message));
    EXPECT_EQ("", Text(message));
    Value name;
    EXPECT_EQ(1, drv.GetStatus("LOGFILE", name));
    EXPECT_EQ(other, Text(name));
    EXPECT_NE(-1, FindLine(ReadLines(other), "drvGetStatus('LOGFILE') = '" + other + "'"));

    // A whole block is a configuration write too; a part of one is not.
    DRV_IO_REQUEST block =
        Request(DRV_OP_BLOCK_WRITE, 2, 0, 4, DRV_SPECIAL_N1, 0, 0, DRV_KIT_CONFIG, carried, message);
    Value data;
    EXPECT_EQ(-1, drv.IO(&block, data));
    EXPECT_EQ("Block element write not supported", Text(message));
    block.wCount = 4;
    EXPECT_EQ(1, drv.IO(&block, data));

    EXPECT_EQ(1, SetOnline(0)) << "offline already";
    EXPECT_EQ(0, Online());
    EXPECT_EQ(1, SetOnline(1));
    EXPECT_EQ(1, Online());
    EXPECT_EQ(1, SetOnline(1)) << "online already";
    EXPECT_EQ(1, Online());

    EXPECT_EQ(-1, Kit(DRV_KIT_CONFIG, DRV_OP_WRITE, carried, message));
    EXPECT_EQ("Cannot set configuration parameters while the driver is ONLINE", Text(message));

    EXPECT_EQ(1, SetOnline(0));
    EXPECT_EQ(0, Online());
    EXPECT_EQ(1, Kit(DRV_KIT_CONFIG, DRV_OP_WRITE, carried, message));
}

TEST_F(Exports, AConfigurationWriteInAnOlderRecordWithoutAMessage) {
    ASSERT_EQ(1, Start());
    Value carried;
    ASSERT_TRUE(WriteSettings(carried, {{"Varnel.SwapAddressDelay", "5"}}));
    uint8_t raw[36] = {}; // version 1, aligned: no message field
    const uint16_t head[9] = {1, DRV_OP_WRITE, 1, 0, 1, DRV_SPECIAL_N1, 0, 0, DRV_KIT_CONFIG};
    std::memcpy(raw, head, sizeof head);
    const HVALUE h = carried.get();
    std::memcpy(raw + 32, &h, 4);
    Value data;
    EXPECT_EQ(1, drv.IO(reinterpret_cast<DRV_IO_REQUEST*>(raw), data));
}

TEST_F(Exports, StatusPropertiesAndTheirLogLines) {
    ASSERT_EQ(1, Start());
    Value v;
    hvSetInt(v, 0);
    EXPECT_EQ(1, drv.SetStatus("LOG", v));
    auto lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(EndsWith(lines.back(), "drvSetStatus('LOG') = OFF")) << "said before the log closes";
    EXPECT_EQ(1, drv.GetStatus("LOG", v));
    EXPECT_EQ(lines, Lines()) << "nothing is written while the log is off";

    hvSetInt(v, 1);
    EXPECT_EQ(1, drv.SetStatus("LOG", v));
    lines = Lines();
    EXPECT_TRUE(EndsWith(lines.back(), "drvSetStatus('LOG') = ON")) << "said into the reopened log";

    const std::string other = dir.file("other.log");
    hvSetStr(v, other.c_str());
    EXPECT_EQ(1, drv.SetStatus("LOGFILE", v));
    EXPECT_TRUE(EndsWith(Lines().back(), "drvSetStatus('LOGFILE') = '" + other + "' (before apply)"));
    const auto otherLines = ReadLines(other);
    ASSERT_EQ(1u, otherLines.size());
    EXPECT_TRUE(EndsWith(otherLines[0], "drvSetStatus('LOGFILE') = '" + other + "' (after apply)"));

    EXPECT_EQ(1, drv.GetStatus("LOG", v));
    int32_t on = 0;
    EXPECT_TRUE(hvGetInt(v, &on));
    EXPECT_EQ(1, on);
    EXPECT_TRUE(EndsWith(ReadLines(other).back(), "drvGetStatus('LOG') = 1 (ON)"));

    hvSetStr(v, "kept");
    EXPECT_EQ(-1, drv.GetStatus("LOGLEVEL", v));
    const char* t = nullptr;
    EXPECT_FALSE(hvGetStr(v, &t)) << "cleared";
    EXPECT_TRUE(EndsWith(ReadLines(other).back(), "drvGetStatus('LOGLEVEL') = error, invalid parameter"));

    hvSetStr(v, "on");
    EXPECT_EQ(-1, drv.SetStatus("LOG", v));
    EXPECT_EQ(1, drv.GetStatus("LOG", v));
    EXPECT_TRUE(hvGetInt(v, &on));
    EXPECT_EQ(1, on) << "a refused set changes nothing";
}

TEST_F(Exports, StatusChangesLastOnlyUntilTheNextStart) {
    ASSERT_EQ(1, Start());
    Value v;
    hvSetStr(v, dir.file("other.log").c_str());
    EXPECT_EQ(1, drv.SetStatus("LOGFILE", v));
    ASSERT_EQ(1, drv.StartComm(1, 2, 3, 4));
    EXPECT_EQ(1, drv.GetStatus("LOGFILE", v));
    EXPECT_EQ(LogFile(), Text(v));
    EXPECT_EQ(1, drv.StopComm(1, 2, 3, 4));
    EXPECT_EQ(-1, drv.GetStatus("LOGFILE", v)) << "stopped";
}

// Without a display the dialog is refused, and the settings stay as they are.
TEST_F(Exports, ARefusedDialogChangesNothing) {
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(WriteSettings(handle, settings));
    drv.SetSettingsHandle(handle);
    EXPECT_EQ(-1, drv.DriverDialog(nullptr));
    EXPECT_EQ(settings, ReadSettings(handle));
}

} // namespace
