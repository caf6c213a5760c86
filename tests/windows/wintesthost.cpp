// A Windows host in miniature: loads modbusdrv.dll with LoadLibrary, finds the nine entry points
// with GetProcAddress and reads and writes tags of a slave: ModbusTCP on loopback, or RTU or ASCII
// on a COM port.
//
// The slave (pymodbus_slave.py) runs natively beside Wine; with-slave.sh starts it, stops it by its
// process id and hands it over: a TCP port in MODBUSDRV_TEST_SLAVE_PORT, or a serial mode in
// MODBUSDRV_TEST_SERIAL with the COM port number (a pty pair behind Wine's device link) in
// MODBUSDRV_TEST_COM, and a folder in MODBUSDRV_TEST_PORT_CONTROL through which the port is pulled
// out and put back. For a TCP slave that goes away and comes back, the program runs a small one of
// its own on Winsock.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DriverDll.h"
#include "drvapi.h"

namespace {

using namespace wintest;

enum { F_WORD = 1, F_INT16, F_INT32, F_DWORD, F_FLOAT, F_DOUBLE, F_STRING, F_COILS, F_INREGS };

std::string FunctionTable() {
    struct D {
        int id, rd, wr, type, size;
    };
    const D defs[] = {{F_WORD, 3, 16, 6, 2},    {F_INT16, 3, 16, 4, 2}, {F_INT32, 3, 16, 5, 4},
                      {F_DWORD, 3, 16, 7, 4},   {F_FLOAT, 3, 16, 8, 4}, {F_DOUBLE, 3, 16, 9, 8},
                      {F_STRING, 3, 16, 10, 6}, {F_COILS, 1, 15, 0, 1}, {F_INREGS, 4, 16, 6, 2}};
    std::string t = "[Functions]\r\n";
    for (const D& d : defs)
        t += "Function: " + std::to_string(d.id) + "\r\nRead: " + std::to_string(d.rd) +
             "\r\nWrite: " + std::to_string(d.wr) + "\r\nType: " + std::to_string(d.type) +
             "\r\nSize: " + std::to_string(d.size) +
             "\r\nFrameOrder: 0\r\nByteOrder: 0\r\nWordOrder: 0\r\nDWordOrder: 0\r\n";
    return t + "[End]\r\n";
}

int EnvNumber(const char* name) {
    const char* p = std::getenv(name);
    return p ? std::atoi(p) : 0;
}
int SlavePort() {
    return EnvNumber("MODBUSDRV_TEST_SLAVE_PORT");
}
// "rtu" or "ascii" when the slave is on a COM port, else empty.
std::string SerialMode() {
    const char* p = std::getenv("MODBUSDRV_TEST_SERIAL");
    return p ? p : "";
}
bool SlaveGiven() {
    return SlavePort() > 0 || (!SerialMode().empty() && EnvNumber("MODBUSDRV_TEST_COM") > 0);
}

using Settings = std::vector<std::pair<std::string, std::string>>;

Settings TcpLink(int port, const char* host = "127.0.0.1") {
    return {{"IO.Type", "Ethernet"},
            {"IO.Ethernet.MainIP", host},
            {"IO.Ethernet.MainPort", std::to_string(port)},
            {"IO.Ethernet.PingTimeoutMs", "1000"},
            {"Varnel.ModbusMode", "2"}};
}

// The slave's link as with-slave.sh gave it.
Settings SlaveLink() {
    if (SerialMode().empty()) return TcpLink(SlavePort());
    // Ports above 9 open only through the device namespace: this takes that path too.
    return {{"IO.Type", "Serial"},
            {"IO.Serial.Port", std::to_string(EnvNumber("MODBUSDRV_TEST_COM"))},
            {"IO.Serial.Baudrate", "9600"},
            {"Varnel.ModbusMode", SerialMode() == "ascii" ? "1" : "0"}};
}

// A port on loopback that nobody listens on: bound once by us, then closed.
int ClosedPort() {
    WSADATA d;
    if (WSAStartup(MAKEWORD(2, 2), &d) != 0) return 0;
    int port = 0;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
    return port;
}

// A ModbusTCP slave inside this program, on Winsock, that can go away and come back on its port:
// it answers function 3 with register k = 1000 + k and stops with its connection.
class CMiniSlave {
  public:
    CMiniSlave() { m_ok = WSAStartup(MAKEWORD(2, 2), &m_wsa) == 0; }
    ~CMiniSlave() {
        Stop();
        if (m_ok) WSACleanup();
    }
    CMiniSlave(const CMiniSlave&) = delete;
    CMiniSlave& operator=(const CMiniSlave&) = delete;

    // Listens on 127.0.0.1:port (0: a free one); false when the port cannot be had.
    bool Start(int port) {
        if (!m_ok) return false;
        m_listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (m_listener == INVALID_SOCKET) return false;
        // The port again after a stop, whatever the last connection left in TIME_WAIT.
        const BOOL one = TRUE;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(u_short(port));
        int len = sizeof a;
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listener, 4) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            closesocket(m_listener);
            m_listener = INVALID_SOCKET;
            return false;
        }
        m_port = ntohs(a.sin_port);
        m_stop = false;
        m_thread = std::thread([this] { Serve(); });
        return true;
    }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_listener != INVALID_SOCKET) closesocket(m_listener);
        m_listener = INVALID_SOCKET;
    }
    int Port() const { return m_port; }

  private:
    // Readable within 50 ms; the loops look at m_stop in between.
    static bool Readable(SOCKET s) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval tv{0, 50000};
        return select(0, &set, nullptr, nullptr, &tv) > 0;
    }
    static bool ReadExactly(SOCKET s, char* p, int n, const std::atomic<bool>& stop) {
        while (n > 0) {
            if (stop) return false;
            if (!Readable(s)) continue;
            const int r = recv(s, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= r;
        }
        return true;
    }
    void Serve() {
        while (!m_stop) {
            if (!Readable(m_listener)) continue;
            const SOCKET c = accept(m_listener, nullptr, nullptr);
            if (c == INVALID_SOCKET) continue;
            unsigned char req[12];
            while (ReadExactly(c, reinterpret_cast<char*>(req), sizeof req, m_stop)) {
                if (req[7] != 3) break; // a request of another kind: hang up
                const unsigned first = unsigned(req[8] << 8 | req[9]),
                               count = unsigned(req[10] << 8 | req[11]);
                if (count == 0 || count > 125) break;
                std::vector<unsigned char> ans(9 + 2 * count);
                std::copy(req, req + 4, ans.begin()); // transaction and protocol ids
                ans[4] = uint8_t((3 + 2 * count) >> 8);
                ans[5] = uint8_t(3 + 2 * count);
                ans[6] = req[6];
                ans[7] = 3;
                ans[8] = uint8_t(2 * count);
                for (unsigned k = 0; k < count; ++k) {
                    const unsigned v = 1000 + first + k;
                    ans[9 + 2 * k] = uint8_t(v >> 8);
                    ans[10 + 2 * k] = uint8_t(v);
                }
                if (send(c, reinterpret_cast<const char*>(ans.data()), int(ans.size()), 0) != int(ans.size()))
                    break;
            }
            closesocket(c);
        }
    }

    WSADATA m_wsa{};
    bool m_ok = false;
    SOCKET m_listener = INVALID_SOCKET;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

DRV_IO_REQUEST Request(uint16_t op, uint16_t n1, uint16_t n2, uint16_t n4, uint16_t count) {
    DRV_IO_REQUEST r{};
    r.wVersion = DRV_IO_REQUEST_VERSION;
    r.wOperation = op;
    r.wCount = count;
    r.wSize = count;
    r.N1 = n1;
    r.N2 = n2;
    r.N4 = n4;
    return r;
}

// The driver loaded and started against the slave, logging to a file.
class WindowsHost : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_dll.Loaded()) << "LoadLibrary(modbusdrv.dll) failed: " << GetLastError();
        ASSERT_TRUE(m_dll.missing.empty()) << "missing export " << m_dll.missing.front();
    }
    void TearDown() override {
        if (m_started) m_dll.e.stopComm(0, 0, 0, 0);
    }

    // The link's settings, then those every run shares, then any extra ones (which win).
    bool Start(const Settings& link, const Settings& extra = {}) {
        m_log = m_dir.File("modbus.log");
        Settings s = link;
        const Settings common = {
            {"IO.TimeoutMs", "400"},
            {"IO.TransferTimeoutMs", "3000"},
            {"IO.Retries", "0"},
            {"IO.Log.Enable", "1"},
            {"IO.Log.Filename", m_log},
            {"Varnel.Olderaddr", "0"},
            {"Varnel.ConfigFile", FunctionTable()},
        };
        s.insert(s.end(), common.begin(), common.end());
        s.insert(s.end(), extra.begin(), extra.end());
        hvDim(m_settings.h, HV_TYPE_VARIANT_ARRAY, uint16_t(s.size()));
        for (size_t i = 0; i < s.size(); ++i)
            hvSetElemStr(m_settings.h, uint16_t(i), (s[i].first + "=" + s[i].second).c_str());
        m_dll.e.setSettingsHandle(m_settings.h);
        m_started = m_dll.e.startComm(0, 0, 0, 0) == 1;
        return m_started;
    }
    bool StartWithSlave(const Settings& extra = {}) { return SlaveGiven() && Start(SlaveLink(), extra); }
    int16_t Read(Value& v, uint16_t n1, uint16_t n2, uint16_t n4, uint16_t count) {
        DRV_IO_REQUEST r = Request(DRV_OP_BLOCK_READ, n1, n2, n4, count);
        return m_dll.e.io(&r, v.h);
    }
    int16_t Write(Value& v, uint16_t n1, uint16_t n2, uint16_t n4, uint16_t count) {
        DRV_IO_REQUEST r = Request(DRV_OP_BLOCK_WRITE, n1, n2, n4, count);
        return m_dll.e.io(&r, v.h);
    }
    std::vector<std::string> LogLines() const {
        std::ifstream f(m_log);
        std::vector<std::string> lines;
        for (std::string l; std::getline(f, l);) {
            if (!l.empty() && l.back() == '\r') l.pop_back();
            lines.push_back(l);
        }
        return lines;
    }
    // Reads words 0 to 2 of slave 1; the third holds 17 (register k holds 7k + 3).
    void ExpectThirdWordRead() {
        Value v;
        ASSERT_EQ(Read(v, 1, F_WORD, 0, 3), 1);
        uint32_t got = 0;
        EXPECT_TRUE(hvGetElemU32(v.h, 2, &got));
        EXPECT_EQ(got, 17u);
    }
    // Writes count elements of slave 1 from address at (element i holds value(i)), reads them
    // back and compares.
    template <typename Value16>
    void ExpectWrittenAndReadBack(uint16_t n2, uint16_t at, uint16_t count, Value16 value) {
        Value w;
        hvDim(w.h, HV_TYPE_VARIANT_ARRAY, count);
        for (uint16_t i = 0; i < count; ++i)
            hvSetElemU16(w.h, i, value(i));
        ASSERT_EQ(Write(w, 1, n2, at, count), 1) << "function " << n2;
        Value r;
        ASSERT_EQ(Read(r, 1, n2, at, count), 1) << "function " << n2;
        for (uint16_t i = 0; i < count; ++i) {
            uint32_t got = 0x10000;
            EXPECT_TRUE(hvGetElemU32(r.h, i, &got));
            EXPECT_EQ(got, value(i)) << "function " << n2 << ", element " << i;
        }
    }
    bool LogHas(const std::string& text) const { return LogCount(text) > 0; }
    size_t LogCount(const std::string& text) const {
        size_t n = 0;
        for (const std::string& l : LogLines())
            n += l.find(text) != std::string::npos;
        return n;
    }

    CDriverDll m_dll;
    CTempDir m_dir;
    Value m_settings;
    std::string m_log;
    bool m_started = false;
};

#define REQUIRE_SLAVE()                                                                                      \
    do {                                                                                                     \
        if (!SlaveGiven()) GTEST_SKIP() << "no slave: run through with-slave.sh (ctest does)";               \
        ASSERT_TRUE(StartWithSlave());                                                                       \
    } while (0)

TEST_F(WindowsHost, AnswersBeforeStartAndRefusesRequests) {
    EXPECT_STREQ(m_dll.e.getDriverName(), "Modbus driver v2.00 (Sep 14 2005 16:48:25)");
    EXPECT_EQ(m_dll.e.getCaps(), 0x3Fu);
    Value v;
    DRV_IO_REQUEST r = Request(DRV_OP_BLOCK_READ, 1, F_WORD, 0, 1);
    EXPECT_EQ(m_dll.e.io(&r, v.h), -1);
}

struct TypedCase {
    const char* what;
    uint16_t n2, n4, count;
    std::vector<double> expected;
    const char* text;
};

// The fixed contents of pymodbus_slave.py, unit 1.
const TypedCase kTyped[] = {
    {"word", F_WORD, 0, 3, {3, 10, 17}, nullptr},
    {"int16", F_INT16, 100, 1, {-2}, nullptr},
    {"int32", F_INT32, 102, 1, {-123456}, nullptr},
    {"dword", F_DWORD, 104, 1, {double(0x11223344u)}, nullptr},
    {"float", F_FLOAT, 106, 1, {1.5}, nullptr},
    {"double", F_DOUBLE, 108, 1, {3.141592653589793}, nullptr},
    {"string", F_STRING, 112, 1, {}, "HELLO"},
    {"coils", F_COILS, 0, 10, {1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, nullptr},
    {"input registers", F_INREGS, 5, 2, {1005, 1006}, nullptr},
};

TEST_F(WindowsHost, ReadsTypedTags) {
    REQUIRE_SLAVE();
    for (const TypedCase& c : kTyped) {
        Value v;
        ASSERT_EQ(Read(v, 1, c.n2, c.n4, c.count), 1) << c.what;
        ASSERT_EQ(hvGetCount(v.h), c.count) << c.what;
        if (c.text) {
            const char* t = nullptr;
            ASSERT_TRUE(hvGetElemStr(v.h, 0, &t)) << c.what;
            EXPECT_STREQ(t, c.text) << c.what;
            continue;
        }
        for (uint16_t i = 0; i < c.count; ++i) {
            double d = -12345.0;
            EXPECT_TRUE(hvGetElemDouble(v.h, i, &d)) << c.what << " element " << i;
            EXPECT_EQ(d, c.expected[i]) << c.what << " element " << i;
        }
    }
}

TEST_F(WindowsHost, WritesAndReadsBackRegistersAndCoils) {
    REQUIRE_SLAVE();
    // More registers than one request carries: the write and the read are split.
    ExpectWrittenAndReadBack(F_WORD, 1000, 150, [](uint16_t i) { return uint16_t(50000 + i); });
    ExpectWrittenAndReadBack(F_COILS, 700, 40, [](uint16_t i) { return uint16_t(i % 3 == 1); });
}

// Several requests in flight over the Windows TCP link (its acknowledgement switch, which Wine
// refuses, included): a split write and read come back whole and in place.
TEST_F(WindowsHost, SplitWriteAndReadWithSeveralRequestsInFlight) {
    if (!SerialMode().empty()) GTEST_SKIP() << "a TCP matter: runs in the TCP run";
    if (!SlaveGiven()) GTEST_SKIP() << "no slave: run through with-slave.sh (ctest does)";
    ASSERT_TRUE(StartWithSlave({{"Varnel.MaxRequestsInFlight", "16"}}));
    // 18 writes of 50 registers, 8 reads of up to 125.
    ExpectWrittenAndReadBack(F_WORD, 2000, 900, [](uint16_t i) { return uint16_t(20000 + 3 * i); });
    EXPECT_TRUE(LogHas("Up to 16 requests in flight over ModbusTCP")) << "log: " << m_log;
}

TEST_F(WindowsHost, SilentUnitFailsWithinTheTimeoutAndTheLinkStaysUsable) {
    REQUIRE_SLAVE();
    Value v;
    const ULONGLONG t0 = GetTickCount64();
    EXPECT_EQ(Read(v, 9, F_WORD, 0, 1), -1); // the slave ignores unit 9
    EXPECT_LT(GetTickCount64() - t0, 5000u);
    Value again;
    EXPECT_EQ(Read(again, 1, F_WORD, 0, 1), 1);
    EXPECT_FALSE(LogLines().empty()) << "nothing logged to " << m_log;
}

TEST_F(WindowsHost, ClosedPortRefusesRequestsAtOnce) {
    if (!SerialMode().empty()) GTEST_SKIP() << "a TCP matter: runs in the TCP run";
    const int port = ClosedPort();
    ASSERT_GT(port, 0);
    Start(TcpLink(port));
    Value v;
    const ULONGLONG t0 = GetTickCount64();
    EXPECT_EQ(Read(v, 1, F_WORD, 0, 1), -1);
    EXPECT_LT(GetTickCount64() - t0, 5000u);
    EXPECT_TRUE(LogHas("-> Failed, physical layer not connected!")) << "log: " << m_log;
}

// A name, not an address: looked up on a thread of its own, then connected.
TEST_F(WindowsHost, HostNameIsLookedUp) {
    if (!SerialMode().empty() || SlavePort() <= 0) GTEST_SKIP() << "runs in the TCP run";
    ASSERT_TRUE(Start(TcpLink(SlavePort(), "localhost")));
    ExpectThirdWordRead();
}

// RS-485 direction control raises RTS around each request and waits for CTS; a port without
// modem lines (here a pty behind Wine) must still carry the requests.
TEST_F(WindowsHost, DirectionControlOnAPortWithoutModemLines) {
    if (SerialMode().empty()) GTEST_SKIP() << "a serial matter: runs in the RTU and ASCII runs";
    ASSERT_TRUE(StartWithSlave({{"IO.Serial.DelayBeforeMs", "1"},
                                {"IO.Serial.DelayAfterMs", "1"},
                                {"IO.Serial.CTSTimeoutMs", "100"}}));
    ExpectThirdWordRead();
}

// The port as a user types it into IO.Serial.Device: "COM21", without the device namespace that
// names above COM9 need.
TEST_F(WindowsHost, ComNameTypedAsTheDeviceOpens) {
    if (SerialMode().empty()) GTEST_SKIP() << "a serial matter: runs in the RTU and ASCII runs";
    Settings link = SlaveLink();
    link.push_back({"IO.Serial.Device", "COM" + std::to_string(EnvNumber("MODBUSDRV_TEST_COM"))});
    ASSERT_TRUE(Start(link));
    ExpectThirdWordRead();
}

// The slave goes away between two requests and comes back on its port: the request in between
// fails within its bound, and the link reconnects by itself.
TEST_F(WindowsHost, SlaveGoesAwayAndComesBack) {
    if (!SerialMode().empty()) GTEST_SKIP() << "a TCP matter: runs in the TCP run";
    CMiniSlave slave;
    ASSERT_TRUE(slave.Start(0));
    const int port = slave.Port();
    ASSERT_TRUE(Start(TcpLink(port), {{"IO.RecoverPeriodSec", "1"}}));
    const auto readsBack = [&] {
        Value v;
        uint32_t got = 0;
        return Read(v, 1, F_WORD, 40, 2) == 1 && hvGetElemU32(v.h, 1, &got) && got == 1041;
    };
    ASSERT_TRUE(readsBack());

    slave.Stop();
    Value v;
    const ULONGLONG t0 = GetTickCount64();
    EXPECT_EQ(Read(v, 1, F_WORD, 40, 2), -1);
    EXPECT_LT(GetTickCount64() - t0, 5000u);

    ASSERT_TRUE(slave.Start(port)) << "port " << port << " taken meanwhile";
    bool back = false;
    for (int i = 0; i < 50 && !back; ++i) { // bounded: 10 s
        back = readsBack();
        if (!back) Sleep(200);
    }
    EXPECT_TRUE(back) << "no reconnect; log: " << m_log;
    EXPECT_TRUE(LogHas("lost")) << "log: " << m_log;
}

// ---------------------------------------------------------------------------------------------
// Other programs on the port, a pulled port, and the turnaround of RS-485.

std::string ComName() {
    return "COM" + std::to_string(EnvNumber("MODBUSDRV_TEST_COM"));
}

// The port as another program holds it: a second handle of the driver's port object (the driver's
// own handle, found among this process's handles as the one that answers GetCommTimeouts, and
// duplicated). The time-outs and line settings set through it are the port's, as on Windows those
// of any handle of the device.
class COtherHandle {
  public:
    COtherHandle() {
        for (uintptr_t v = 4; v < 0x10000 && !m_h; v += 4) {
            const HANDLE h = reinterpret_cast<HANDLE>(v);
            COMMTIMEOUTS t;
            if (GetFileType(h) == FILE_TYPE_CHAR && GetCommTimeouts(h, &t))
                DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &m_h, 0, FALSE,
                                DUPLICATE_SAME_ACCESS);
        }
    }
    ~COtherHandle() {
        if (m_h) CloseHandle(m_h);
    }
    COtherHandle(const COtherHandle&) = delete;
    COtherHandle& operator=(const COtherHandle&) = delete;
    HANDLE Get() const { return m_h; }

  private:
    HANDLE m_h = nullptr;
};

DCB State(HANDLE h) {
    DCB d{};
    d.DCBlength = sizeof d;
    GetCommState(h, &d);
    return d;
}

struct PortChangeCase {
    const char* what;
    bool (*change)(HANDLE); // what the other program does while the driver waits
    const char* named;      // the change as the driver's line names it
};

const PortChangeCase kPortChanges[] = {
    // Total time-outs of 0 hold a read until its buffer is full: every read would wait for good.
    {"time-outs that wait for a full buffer",
     [](HANDLE h) {
         COMMTIMEOUTS t{};
         return SetCommTimeouts(h, &t) != 0;
     },
     "ReadIntervalTimeout 4 -> 0"},
    // A read that returns at once with what is there.
    {"time-outs that return at once",
     [](HANDLE h) {
         COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 0};
         return SetCommTimeouts(h, &t) != 0;
     },
     "ReadIntervalTimeout 4 -> MAXDWORD"},
    {"speed",
     [](HANDLE h) {
         DCB d = State(h);
         d.BaudRate = 19200;
         return SetCommState(h, &d) != 0;
     },
     "speed 9600 -> 19200"},
    {"flow control",
     [](HANDLE h) {
         DCB d = State(h);
         d.fOutxCtsFlow = TRUE;
         d.fRtsControl = RTS_CONTROL_HANDSHAKE;
         return SetCommState(h, &d) != 0;
     },
     "flow control"},
};

// The change comes while a read waits for a unit that does not answer. That call ends at its
// time-out and names the change, the port gets its settings back, and the next call is an
// ordinary time-out again: with the time-outs kept in the port, a read waited for good.
TEST_F(WindowsHost, AnotherProgramChangingThePortDuringAReadCostsOneTimeOut) {
    if (SerialMode().empty()) GTEST_SKIP() << "a serial matter: runs in the RTU and ASCII runs";
    ASSERT_TRUE(StartWithSlave({{"IO.TimeoutMs", "1000"}}));
    const COtherHandle other;
    ASSERT_TRUE(other.Get()) << "the driver's port handle was not found";
    COMMTIMEOUTS before{};
    ASSERT_TRUE(GetCommTimeouts(other.Get(), &before));
    const DCB state = State(other.Get());
    for (const PortChangeCase& c : kPortChanges) {
        SCOPED_TRACE(c.what);
        bool changed = false;
        std::thread program([&] {
            Sleep(200);
            changed = c.change(other.Get());
        });
        Value v;
        ULONGLONG t0 = GetTickCount64();
        EXPECT_EQ(Read(v, 9, F_WORD, 0, 1), -1);
        EXPECT_LT(GetTickCount64() - t0, 3000u);
        program.join();
        EXPECT_TRUE(changed);
        const std::string line = "I/O link " + ComName() + ": line settings of " + ComName() +
                                 " changed by another program (" + c.named + "), restored";
        EXPECT_EQ(LogCount(line), 1u) << "log: " << m_log;

        COMMTIMEOUTS now{};
        GetCommTimeouts(other.Get(), &now);
        EXPECT_EQ(now.ReadIntervalTimeout, before.ReadIntervalTimeout);
        EXPECT_EQ(now.ReadTotalTimeoutConstant, before.ReadTotalTimeoutConstant);
        const DCB after = State(other.Get());
        EXPECT_EQ(after.BaudRate, state.BaudRate);
        EXPECT_EQ(after.fOutxCtsFlow, state.fOutxCtsFlow);

        t0 = GetTickCount64();
        EXPECT_EQ(Read(v, 9, F_WORD, 0, 1), -1);
        EXPECT_LT(GetTickCount64() - t0, 3000u);
        EXPECT_EQ(LogCount("changed by another program (" + std::string(c.named) + ")"), 1u);
        ExpectThirdWordRead();
    }
}

// A second program that reads from the port (where the port lets it open a second handle) takes
// answers away, in whole or in part: each call ends within its time-out, and once the other reader
// is gone answers arrive again.
TEST_F(WindowsHost, ASecondReaderCostsTimeOutsNeverAHang) {
    if (SerialMode().empty()) GTEST_SKIP() << "a serial matter: runs in the RTU and ASCII runs";
    ASSERT_TRUE(StartWithSlave());
    const HANDLE reader = CreateFileA(("\\\\.\\" + ComName()).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (reader == INVALID_HANDLE_VALUE) GTEST_SKIP() << "the port takes one handle only, as on Windows";
    COMMTIMEOUTS t{MAXDWORD, MAXDWORD, 50, 0, 0};
    SetCommTimeouts(reader, &t);
    std::atomic<bool> stop{false};
    std::thread program([&] {
        char buf[64];
        DWORD got = 0;
        while (!stop)
            if (!ReadFile(reader, buf, sizeof buf, &got, nullptr)) Sleep(10);
    });
    for (int i = 0; i < 3; ++i) {
        Value v;
        const ULONGLONG t0 = GetTickCount64();
        Read(v, 1, F_WORD, 0, 3);
        EXPECT_LT(GetTickCount64() - t0, 3000u); // IO.TimeoutMs 400, IO.TransferTimeoutMs 3000
    }
    stop = true;
    program.join();
    CloseHandle(reader);
    ExpectThirdWordRead();
}

// Asks with-slave.sh to pull the port out or put it back: makes the file ask in its control
// folder, then waits for the file answer (bounded: 15 s).
bool PortControl(const char* ask, const char* answer) {
    const char* dir = std::getenv("MODBUSDRV_TEST_PORT_CONTROL");
    if (!dir) return false;
    std::ofstream(std::string(dir) + "/" + ask).put('\n');
    const std::string done = std::string(dir) + "/" + answer;
    for (int i = 0; i < 150; ++i, Sleep(100))
        if (DeleteFileA(done.c_str())) return true;
    return false;
}

// A USB adapter pulled out and put back: the request after it fails within its bound with the
// link lost, and the link's recovery opens the port again once it is back.
TEST_F(WindowsHost, APortPulledOutAndPutBackIsOpenedAgain) {
    if (SerialMode().empty() || !std::getenv("MODBUSDRV_TEST_PORT_CONTROL"))
        GTEST_SKIP() << "a serial matter: runs in the RTU and ASCII runs";
    ASSERT_TRUE(StartWithSlave({{"IO.RecoverPeriodSec", "1"}}));
    ExpectThirdWordRead();

    ASSERT_TRUE(PortControl("unplug", "unplugged"));
    Value v;
    const ULONGLONG t0 = GetTickCount64();
    EXPECT_EQ(Read(v, 1, F_WORD, 0, 3), -1);
    EXPECT_LT(GetTickCount64() - t0, 5000u);
    EXPECT_TRUE(LogHas("I/O link " + ComName() + " lost: ")) << "log: " << m_log;

    ASSERT_TRUE(PortControl("replug", "replugged"));
    bool back = false;
    for (int i = 0; i < 50 && !back; ++i) { // bounded: 10 s
        Value r;
        back = Read(r, 1, F_WORD, 0, 3) == 1;
        if (!back) Sleep(200);
    }
    EXPECT_TRUE(back) << "not opened again; log: " << m_log;
    ExpectThirdWordRead();
}

// RS-485: the transmitter stays on until the request's last bit is out, which a write returns long
// before (the driver has the bytes, not the line): at 1200 baud 40 registers take 0.74 s in RTU,
// 1.49 s in ASCII. A pty carries them at once, so only the time the call takes shows the wait.
TEST_F(WindowsHost, DirectionControlHoldsTheLineForTheRequestsTimeOnTheWire) {
    if (SerialMode().empty()) GTEST_SKIP() << "a serial matter: runs in the RTU and ASCII runs";
    ASSERT_TRUE(StartWithSlave({{"IO.Serial.Baudrate", "1200"}, {"IO.Serial.DelayAfterMs", "1"}}));
    const uint16_t regs = 40;
    // Write multiple registers: unit, function, address, count, byte count, the registers and the
    // CRC; in ASCII each byte as two hex digits (the LRC for the CRC) between ':' and CR LF.
    const unsigned bytes = SerialMode() == "rtu" ? 9u + 2u * regs : 1u + 2u * (7u + 2u * regs + 1u) + 2u;
    const ULONGLONG wireMs = bytes * 10u * 1000u / 1200u; // 8N1: ten bits a character
    Value w;
    hvDim(w.h, HV_TYPE_VARIANT_ARRAY, regs);
    for (uint16_t i = 0; i < regs; ++i)
        hvSetElemU16(w.h, i, uint16_t(4000 + i));
    const ULONGLONG t0 = GetTickCount64();
    ASSERT_EQ(Write(w, 1, F_WORD, 1500, regs), 1);
    EXPECT_GE(GetTickCount64() - t0 + 16, wireMs); // GetTickCount64 counts in ticks of up to 16 ms
    Value r;
    ASSERT_EQ(Read(r, 1, F_WORD, 1500, regs), 1);
    uint32_t last = 0;
    EXPECT_TRUE(hvGetElemU32(r.h, regs - 1, &last));
    EXPECT_EQ(last, 4000u + regs - 1);
}

TEST_F(WindowsHost, StoppedDriverRefusesRequests) {
    REQUIRE_SLAVE();
    m_dll.e.stopComm(0, 0, 0, 0);
    m_started = false;
    Value v;
    EXPECT_EQ(Read(v, 1, F_WORD, 0, 1), -1);
}

} // namespace
