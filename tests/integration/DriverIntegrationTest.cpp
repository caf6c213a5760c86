// The driver library loaded through its exports, as a host loads it, reading and writing real
// slaves: pymodbus (ModbusTCP on loopback, RTU and ASCII on pty pairs and on a line at the baud
// rate) and libmodbus (ModbusTCP and RTU). Every peer is started here and stopped by its process id.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <modbus/modbus.h>

#include "DriverRig.h"
#include "SimulatedLine.h"
#include "TagRequest.h"
#include "drvapi.h"

namespace {

// Function numbers of the table every session loads.
enum Fn {
    // The numbers run on from 1 and serve both as N2 of a request and as the ids in the function
    // table. Expected log texts below spell them out, such as IORead(1,...) for F_WORD and
    // IOWrite(1,15,...) for F_DWORD_WB, so an entry inserted in the middle shifts the later
    // numbers and breaks those texts.
    F_WORD = 1,
    F_INT16,
    F_INT32,
    F_DWORD,
    F_FLOAT,
    F_DOUBLE,
    F_STRING,
    F_BCD2,
    F_BCD4,
    F_BYTE,
    F_CHAR,
    F_INT8,
    F_DWORD_W,
    F_DWORD_B,
    F_DWORD_WB,
    F_DOUBLE_D,
    F_INT16_B,
    F_COILS,
    F_INPUTS,
    F_INREGS,
    F_COIL1,
    F_REG1,
    F_WORD_REV,
    F_EXCEPTION_STATUS,
    F_BCD3,                   // a BCD size no write can encode
    F_UNSIZED,                // a write code the framings give no request size for: sent whole
    F_MASK_WRITE = 1000 % 256 // N2 1000 is the mask write
};

std::string FunctionTable() {
    struct D {
        int id, rd, wr, type, size, frame, byte, word, dword;
    };
    const D defs[] = {
        {F_WORD, 3, 16, 6, 2, 0, 0, 0, 0},       {F_INT16, 3, 16, 4, 2, 0, 0, 0, 0},
        {F_INT32, 3, 16, 5, 4, 0, 0, 0, 0},      {F_DWORD, 3, 16, 7, 4, 0, 0, 0, 0},
        {F_FLOAT, 3, 16, 8, 4, 0, 0, 0, 0},      {F_DOUBLE, 3, 16, 9, 8, 0, 0, 0, 0},
        {F_STRING, 3, 16, 10, 6, 0, 0, 0, 0},    {F_BCD2, 3, 16, 11, 2, 0, 0, 0, 0},
        {F_BCD4, 3, 16, 11, 4, 0, 0, 0, 0},      {F_BYTE, 3, 16, 2, 1, 0, 0, 0, 0},
        {F_CHAR, 3, 16, 1, 1, 0, 0, 0, 0},       {F_INT8, 3, 16, 3, 1, 0, 0, 0, 0},
        {F_DWORD_W, 3, 16, 7, 4, 0, 0, 1, 0},    {F_DWORD_B, 3, 16, 7, 4, 0, 1, 0, 0},
        {F_DWORD_WB, 3, 16, 7, 4, 0, 1, 1, 0},   {F_DOUBLE_D, 3, 16, 9, 8, 0, 0, 0, 1},
        {F_INT16_B, 3, 16, 4, 2, 0, 1, 0, 0},    {F_COILS, 1, 15, 0, 1, 0, 0, 0, 0},
        {F_INPUTS, 2, 15, 0, 1, 0, 0, 0, 0},     {F_INREGS, 4, 16, 6, 2, 0, 0, 0, 0},
        {F_COIL1, 1, 5, 0, 1, 0, 0, 0, 0},       {F_REG1, 3, 6, 6, 2, 0, 0, 0, 0},
        {F_WORD_REV, 3, 16, 6, 2, 1, 0, 0, 0},   {F_EXCEPTION_STATUS, 7, 16, 2, 1, 0, 0, 0, 0},
        {F_BCD3, 3, 16, 11, 3, 0, 0, 0, 0},      {F_UNSIZED, 3, 100, 6, 2, 0, 0, 0, 0},
        {F_MASK_WRITE, 3, 22, 6, 2, 0, 0, 0, 0},
    };
    std::string t = "[Functions]\r\n";
    for (const D& d : defs)
        t += "Function: " + std::to_string(d.id) + "\r\nRead: " + std::to_string(d.rd) +
             "\r\nWrite: " + std::to_string(d.wr) + "\r\nType: " + std::to_string(d.type) +
             "\r\nSize: " + std::to_string(d.size) + "\r\nFrameOrder: " + std::to_string(d.frame) +
             "\r\nByteOrder: " + std::to_string(d.byte) + "\r\nWordOrder: " + std::to_string(d.word) +
             "\r\nDWordOrder: " + std::to_string(d.dword) + "\r\n";
    return t + "[End]\r\n";
}

// The values are written as they are into Varnel.ModbusMode, so they must keep matching the
// numbers the driver expects there.
enum Mode { RTU = 0, ASCII = 1, TCP = 2 };

// A started driver talking to one slave, its log in a temp dir of its own.
class Session {
  public:
    // Configures and starts the driver in one step. A constructor cannot use ASSERT, so the
    // outcome is left in started and the caller has to check it for 1 before the first request.
    // For TCP the endpoint is empty and for a serial mode the port is 0.
    Session(Driver& d, Mode mode, const std::string& endpoint, int tcpPort, const std::string& logPath,
            std::vector<std::pair<std::string, std::string>> extra = {})
        : logFile(logPath), port(tcpPort), m_d(d) {
        // The time-outs are short and retries are off, so a failing request ends quickly and goes
        // out once; tests that count sent bytes or log lines depend on that. Logging is on because
        // several tests check the log text.
        std::vector<std::pair<std::string, std::string>> s = {
            {"IO.Type", mode == TCP ? "Ethernet" : "Serial"},
            {"IO.Ethernet.MainIP", "127.0.0.1"},
            {"IO.Ethernet.MainPort", std::to_string(port)},
            {"IO.Serial.Device", endpoint},
            {"IO.Serial.Baudrate", "9600"},
            {"IO.TimeoutMs", "400"},
            {"IO.TransferTimeoutMs", "3000"},
            {"IO.Retries", "0"},
            {"IO.Log.Enable", "1"},
            {"IO.Log.Filename", logPath},
            {"Varnel.ModbusMode", std::to_string(int(mode))},
            {"Varnel.ConfigFile", FunctionTable()},
            {"Varnel.WaitSilenceOnError", "1"},
        };
        // Extra settings follow the defaults in the same array; the array is dimensioned after
        // this, so its size includes them.
        s.insert(s.end(), extra.begin(), extra.end());
        hvDim(m_settings.h, HV_TYPE_VARIANT_ARRAY, uint16_t(s.size()));
        for (size_t i = 0; i < s.size(); ++i)
            hvSetElemStr(m_settings.h, uint16_t(i), (s[i].first + "=" + s[i].second).c_str());
        // The settings have to be in place before start, which is the call that brings up the link
        // with them.
        m_d.setSettings(m_settings.h);
        started = m_d.start(0, 0, 0, 0);
    }
    // Stops the driver even when start failed. As several sessions may use one Driver in turn,
    // each has to go out of scope before the next is built, and the log has its closing
    // drvStopComm line only after this ran.
    ~Session() { m_d.stop(0, 0, 0, 0); }

    // Sends operation 9, an array read, and gives 1 on success and -1 on failure. Note the
    // argument order: count comes before n3 and offset, unlike in Req, so Read(k, 1, F_WORD, 200,
    // 300, 0, 10) reads 300 elements from 200 + 10.
    int16_t Read(Value& v, uint16_t n1, uint16_t n2, uint16_t n4, uint16_t count, uint16_t n3 = 0,
                 uint16_t offset = 0) {
        DRV_IO_REQUEST r = Req(9, n1, n2, n3, n4, count, offset);
        return m_d.io(&r, v.h);
    }
    // Sends operation 10, an array write, with N3 and the tag offset fixed at 0. The value must
    // already be dimensioned and filled by the caller.
    int16_t Write(Value& v, uint16_t n1, uint16_t n2, uint16_t n4, uint16_t count) {
        DRV_IO_REQUEST r = Req(10, n1, n2, 0, n4, count, 0);
        return m_d.io(&r, v.h);
    }
    static DRV_IO_REQUEST Req(uint16_t op, uint16_t n1, uint16_t n2, uint16_t n3, uint16_t n4, uint16_t count,
                              uint16_t offset) {
        return TagRequest(op, n1, n2, n3, n4, count, offset);
    }
    // Opens the file anew on each call, so it can be used while the session is still running to
    // see what has been logged so far. A file that cannot be opened gives an empty list, not a
    // failure.
    std::vector<std::string> LogLines() const {
        std::ifstream f(logFile);
        std::vector<std::string> lines;
        for (std::string l; std::getline(f, l);)
            lines.push_back(l);
        return lines;
    }

    // Result of start: 1 means running, and -1 stands until start has been called.
    int16_t started = -1;
    std::string logFile;
    int port; // of the TCP slave, 0 for a serial one

  private:
    // Held by reference, so the driver must outlive the session; the fixture owns it as a member
    // while sessions live in the test body.
    Driver& m_d;
    Value m_settings;
};

// EXPECT is used because ASSERT needs a function returning void. When the element cannot be read
// the failure is recorded and the marker value comes back, which then also shows up in the
// caller's comparison.
uint32_t U32(HVALUE h, uint16_t i) {
    uint32_t v = 0xDEADBEEF;
    EXPECT_TRUE(hvGetElemU32(h, i, &v)) << "element " << i;
    return v;
}
double Dbl(HVALUE h, uint16_t i) {
    double v = -12345.0;
    EXPECT_TRUE(hvGetElemDouble(h, i, &v)) << "element " << i;
    return v;
}
// Copies the bits instead of converting the number, so an expected double is exact to the last
// bit: 0x400921FB54442D18 gives the double nearest to pi.
double FromBits(uint64_t b) {
    double d;
    std::memcpy(&d, &b, 8);
    return d;
}

// Contents served by pymodbus_slave.py for unit 1 (unit 2: holding registers + 20000).
unsigned PyReg(unsigned a, unsigned base = 0) {
    // Register 1 holds 10 and register 7 of unit 2 holds 20000 + 49 + 3 = 20052. The formula does
    // not cover the registers with special contents used by the typed cases: register 100 would be
    // 703 by it but reads as -2.
    return (base + a * 7 + 3) & 0xFFFF;
}

struct TypedCase {
    const char* what;
    // The address n4 counts registers or coils, while count is in elements of the function's type,
    // so one double at 108 covers registers 108 to 111.
    uint16_t n2, n4, count;
    std::vector<double> expected; // read back as doubles; strings in text
    // When set, element 0 is compared as a string and expected is ignored.
    const char* text = nullptr;
};

// Every data type and byte order against the known registers of pymodbus_slave.py.
const std::vector<TypedCase>& TypedCases() {
    // The swapped cases follow from the plain ones. Register 100 is 0xFFFE, or -2, and with its
    // bytes exchanged 0xFEFF, or -257. The dword 0x11223344 becomes 0x33441122 by words,
    // 0x22114433 by bytes and 0x44332211 by both. Byte types pack two elements into a register, so
    // 120 gives 0x12 and 0x34.
    static const std::vector<TypedCase> cases = {
        {"word", F_WORD, 0, 3, {3, 10, 17}},
        {"int16", F_INT16, 100, 1, {-2}},
        {"int16 byte swapped", F_INT16_B, 100, 1, {-257}},
        {"int32", F_INT32, 102, 1, {-123456}},
        {"dword", F_DWORD, 104, 1, {double(0x11223344u)}},
        {"dword word swapped", F_DWORD_W, 104, 1, {double(0x33441122u)}},
        {"dword byte swapped", F_DWORD_B, 104, 1, {double(0x22114433u)}},
        {"dword both swapped", F_DWORD_WB, 104, 1, {double(0x44332211u)}},
        {"float", F_FLOAT, 106, 1, {1.5}},
        {"double", F_DOUBLE, 108, 1, {FromBits(0x400921FB54442D18ull)}},
        {"double dword swapped", F_DOUBLE_D, 108, 1, {FromBits(0x54442D18400921FBull)}},
        {"bcd16", F_BCD2, 116, 1, {1234}},
        {"bcd32", F_BCD4, 117, 1, {12345678}},
        {"byte", F_BYTE, 120, 2, {0x12, 0x34}},
        {"char", F_CHAR, 121, 2, {-2, 127}},
        {"int8", F_INT8, 121, 2, {-2, 127}},
        {"string", F_STRING, 112, 1, {}, "HELLO"},
        {"coils", F_COILS, 0, 10, {1, 0, 0, 1, 0, 0, 1, 0, 0, 1}},
        {"discrete inputs", F_INPUTS, 3, 8, {0, 0, 1, 0, 0, 0, 0, 1}},
        {"input registers", F_INREGS, 5, 2, {1005, 1006}},
    };
    return cases;
}

// An ASSERT here leaves this helper but not the calling test, so one failing case does not keep
// the following ones from running; the name in each message tells them apart.
void CheckTyped(Session& s, const TypedCase& c) {
    Value v;
    ASSERT_EQ(s.Read(v, 1, c.n2, c.n4, c.count), 1) << c.what;
    // Checked before the elements, so a short answer is reported as such and not as a row of
    // unreadable elements.
    ASSERT_EQ(hvGetCount(v.h), c.count) << c.what;
    if (c.text) {
        const char* t = nullptr;
        ASSERT_TRUE(hvGetElemStr(v.h, 0, &t)) << c.what;
        EXPECT_STREQ(t, c.text) << c.what;
        return;
    }
    // Exact comparison of doubles is sound here because the expected values are integers, 1.5 or
    // given by their bits, with no rounding on the way.
    for (uint16_t i = 0; i < c.count; ++i)
        EXPECT_EQ(Dbl(v.h, i), c.expected[i]) << c.what << " element " << i;
}

// Split write and read back of registers and coils; addresses free of the fixed contents.
void CheckSplitWriteAndRead(Session& s, uint16_t regs, uint16_t coils) {
    // The values differ from element to element, so a chunk written to the wrong address or joined
    // in the wrong order shows up at the index where it begins. With at most 130 registers they
    // stay below 65536.
    Value w;
    hvDim(w.h, HV_TYPE_VARIANT_ARRAY, regs);
    for (uint16_t i = 0; i < regs; ++i)
        hvSetElemU16(w.h, i, uint16_t(40000 + i));
    ASSERT_EQ(s.Write(w, 1, F_WORD, 1000, regs), 1);
    Value r;
    ASSERT_EQ(s.Read(r, 1, F_WORD, 1000, regs), 1);
    for (uint16_t i = 0; i < regs; ++i)
        EXPECT_EQ(U32(r.h, i), 40000u + i) << i;

    Value cw;
    hvDim(cw.h, HV_TYPE_VARIANT_ARRAY, coils);
    // A period of 7 does not line up with the 8 coils packed into a byte, so a chunk that starts
    // at the wrong bit or byte cannot match by accident.
    for (uint16_t i = 0; i < coils; ++i)
        hvSetElemU16(cw.h, i, uint16_t(i % 7 == 2));
    ASSERT_EQ(s.Write(cw, 1, F_COILS, 500, coils), 1);
    Value cr;
    ASSERT_EQ(s.Read(cr, 1, F_COILS, 500, coils), 1);
    for (uint16_t i = 0; i < coils; ++i)
        EXPECT_EQ(Dbl(cr.h, i), double(i % 7 == 2)) << i;

    // a split read of known contents, with a non-zero tag offset
    Value k;
    // The tag offset is added to N4, so element 0 comes from register 210 and is 210 * 7 + 3 =
    // 1473. Modbus allows at most 125 registers per read, so 300 need several requests.
    ASSERT_EQ(s.Read(k, 1, F_WORD, 200, 300, 0, 10), 1);
    for (uint16_t i = 0; i < 300; ++i)
        EXPECT_EQ(U32(k.h, i), PyReg(210 + i)) << i;
}

// Codes without a request size in the framings go out whole: the exception status and the
// mask write, which the slave applies to a register of known contents.
void CheckExceptionStatusAndMaskWrite(Session& s) {
    Value status;
    ASSERT_EQ(s.Read(status, 1, F_EXCEPTION_STATUS, 0, 1), 1);
    EXPECT_EQ(U32(status.h, 0), 0u); // the one status byte

    Value w;
    hvDim(w.h, HV_TYPE_VARIANT_ARRAY, 1);
    hvSetElemU16(w.h, 0, 0x1234);
    ASSERT_EQ(s.Write(w, 1, F_WORD, 2600, 1), 1);
    Value masks;
    hvDim(masks.h, HV_TYPE_VARIANT_ARRAY, 2);
    hvSetElemU16(masks.h, 0, 0xF0F0); // AND
    hvSetElemU16(masks.h, 1, 0x0005); // OR
    ASSERT_EQ(s.Write(masks, 1, 1000, 2600, 2), 1);
    Value back;
    ASSERT_EQ(s.Read(back, 1, F_WORD, 2600, 1), 1);
    EXPECT_EQ(U32(back.h, 0), (0x1234u & 0xF0F0u) | (0x0005u & ~0xF0F0u));
}

// The steps share one session but use addresses of their own. The exception part comes last and in
// a fixed order, because the status tag reports on the failed read just before it.
void CheckSingleWritesBroadcastAndException(Session& s) {
    Value one;
    hvDim(one.h, HV_TYPE_VARIANT_ARRAY, 1);
    hvSetElemU16(one.h, 0, 4321);
    // F_REG1 writes with code 6, while the check below reads with F_WORD, so the value is
    // confirmed by the slave's register and not by the echo of the write.
    ASSERT_EQ(s.Write(one, 1, F_REG1, 2100, 1), 1);
    Value coils;
    hvDim(coils.h, HV_TYPE_VARIANT_ARRAY, 3);
    for (uint16_t i = 0; i < 3; ++i)
        hvSetElemU16(coils.h, i, uint16_t(i != 1));
    // Code 5 sets a single coil per request, so these three elements need three requests. The
    // middle one is 0 to show that the elements are sent with their own values and not with the
    // first one's.
    ASSERT_EQ(s.Write(coils, 1, F_COIL1, 2100, 3), 1);
    Value back, cb;
    ASSERT_EQ(s.Read(back, 1, F_WORD, 2100, 1), 1);
    EXPECT_EQ(U32(back.h, 0), 4321u);
    ASSERT_EQ(s.Read(cb, 1, F_COILS, 2100, 3), 1);
    EXPECT_EQ(Dbl(cb.h, 0), 1.0);
    EXPECT_EQ(Dbl(cb.h, 1), 0.0);
    EXPECT_EQ(Dbl(cb.h, 2), 1.0);

    // broadcast: no answer awaited, both units take it
    Value b;
    hvDim(b.h, HV_TYPE_VARIANT_ARRAY, 2);
    hvSetElemU16(b.h, 0, 777);
    hvSetElemU16(b.h, 1, 888);
    // Unit 0 addresses the slaves together and none of them answers, so the result 1 says just
    // that the request was sent; whether it arrived is settled by the reads below.
    ASSERT_EQ(s.Write(b, 0, F_WORD, 2500, 2), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // serial slaves act after the frame
    for (uint16_t unit : {1, 2}) {
        Value r;
        ASSERT_EQ(s.Read(r, unit, F_WORD, 2500, 2), 1) << unit;
        EXPECT_EQ(U32(r.h, 0), 777u) << unit;
        EXPECT_EQ(U32(r.h, 1), 888u) << unit;
    }

    // an exception answer (address past the slave's registers) and the status tag
    Value e, st;
    // The range 2995 to 3004 runs over the end of the slave's registers. The 42 in N3 has no part
    // in the address; it is there to be recognised in the status afterwards.
    EXPECT_EQ(s.Read(e, 1, F_WORD, 2995, 10, 42), -1);
    // N2 9999 reads the driver's record of the last exception: the exception code, then N2, N3 and
    // N4 of the tag that caused it. Element 1 is therefore the table number 1 of F_WORD and not
    // the Modbus code 3.
    ASSERT_EQ(s.Read(st, 1, 9999, 0, 4), 1);
    EXPECT_EQ(U32(st.h, 0), 2u);
    EXPECT_EQ(U32(st.h, 1), unsigned(F_WORD));
    EXPECT_EQ(U32(st.h, 2), 42u);
    EXPECT_EQ(U32(st.h, 3), 2995u);
    EXPECT_GT(hvGetTime(st.h), 0.0);
}

// A message line of the log: the text after the timestamp; frame dumps are told apart.
bool EndsWith(const std::string& s, const std::string& e) {
    // The length is compared first, since the subtraction would wrap around for a line shorter
    // than the ending.
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}
// Goes by the capital letters TX or RX anywhere in the line, so a message text that contained them
// would be dropped from the comparison as a dump.
bool IsFrameLine(const std::string& l) {
    return l.find("TX") != std::string::npos || l.find("RX") != std::string::npos;
}

// The message lines of the log, in order, must be exactly the expected ones ("*" matches any line).
// With frames, the byte dumps of the kit are part of the expected lines too.
void ExpectLogLines(const std::vector<std::string>& log, const std::vector<std::string>& expected,
                    bool withFrames = false) {
    std::vector<std::string> messages;
    std::string all;
    for (const auto& l : log) {
        all += l + "\n";
        if (withFrames || !IsFrameLine(l)) messages.push_back(l);
    }
    // A different number of lines ends the check here, as later lines would be compared with the
    // wrong partners; the whole log is printed to show which one is extra or absent.
    ASSERT_EQ(messages.size(), expected.size()) << "log:\n" << all;
    for (size_t i = 0; i < expected.size(); ++i) {
        // The wildcard skips the text but still stands for exactly one line, so it cannot cover a
        // line that was not logged.
        if (expected[i] == "*") continue;
        EXPECT_TRUE(EndsWith(messages[i], expected[i])) << messages[i] << " / " << expected[i];
    }
}

// An absolute path, so PATH has no influence on which interpreter runs the slave script; pymodbus
// has to be importable from this one.
std::string Py() {
    return "/usr/bin/python3";
}

// What every pymodbus session runs: every type and byte order, split writes and reads of regs
// registers and coils coils, single writes, the broadcast, an exception, the exception status and
// the mask write.
void CheckPymodbusSuite(Session& s, uint16_t regs, uint16_t coils) {
    for (const TypedCase& c : TypedCases())
        CheckTyped(s, c);
    CheckSplitWriteAndRead(s, regs, coils);
    CheckSingleWritesBroadcastAndException(s);
    CheckExceptionStatusAndMaskWrite(s);
}

class DriverIT : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no test calls into a library
    // that was not loaded. The message from dlerror tells why loading failed.
    void SetUp() override { ASSERT_TRUE(drv.Ok()) << dlerror(); }
    std::string LogPath(const char* n) { return dir.path + "/" + n + ".log"; }
    // A pymodbus slave over ModbusTCP on loopback and a started session to it, logging to the
    // log of that name; null (with the reason reported) when either did not start.
    std::unique_ptr<Session> TcpSession(const char* logName) {
        m_tcpSlave = std::make_unique<Peer>(std::vector<std::string>{Py(), PYMODBUS_SLAVE, "tcp"});
        // The slave picks the port and reports it when it is listening, so a value above 0 also
        // means that a connection can be made. Serial slaves report 0 instead.
        const int port = m_tcpSlave->WaitReady();
        if (port <= 0) {
            ADD_FAILURE() << "the pymodbus slave did not start";
            return nullptr;
        }
        auto s = std::make_unique<Session>(drv, TCP, "", port, LogPath(logName));
        if (s->started != 1) {
            ADD_FAILURE() << "the driver did not start";
            return nullptr;
        }
        return s;
    }
    Driver drv{MODBUSDRV_SO};
    TempDir dir;

  private:
    std::unique_ptr<Peer> m_tcpSlave; // outlives the test's session
};

// ---------------------------------------------------------------------------------------------

TEST_F(DriverIT, PymodbusTcpTypesSplitsBroadcastAndStatus) {
    auto session = TcpSession("tcp");
    ASSERT_TRUE(session);
    Session& s = *session;
    CheckPymodbusSuite(s, 120, 900);
}

TEST_F(DriverIT, PymodbusRtuOverPty) {
    PtyPair pty(dir.path);
    ASSERT_TRUE(pty.Ready());
    Peer slave({Py(), PYMODBUS_SLAVE, "rtu", pty.slaveEnd});
    ASSERT_EQ(slave.WaitReady(), 0);
    Session s(drv, RTU, pty.driverEnd, 0, LogPath("rtu"));
    ASSERT_EQ(s.started, 1);
    CheckPymodbusSuite(s, 130, 2100);
    // reversed frame: the data bytes of the answer come last first
    Value v;
    ASSERT_EQ(s.Read(v, 1, F_WORD_REV, 0, 2), 1);
    EXPECT_EQ(U32(v.h, 0), ((PyReg(1) & 0xFF) << 8) | (PyReg(1) >> 8));
    EXPECT_EQ(U32(v.h, 1), ((PyReg(0) & 0xFF) << 8) | (PyReg(0) >> 8));
}

TEST_F(DriverIT, PymodbusAsciiOverPty) {
    PtyPair pty(dir.path);
    ASSERT_TRUE(pty.Ready());
    Peer slave({Py(), PYMODBUS_SLAVE, "ascii", pty.slaveEnd});
    ASSERT_EQ(slave.WaitReady(), 0);
    Session s(drv, ASCII, pty.driverEnd, 0, LogPath("ascii"));
    ASSERT_EQ(s.started, 1);
    CheckPymodbusSuite(s, 70, 1000);
}

TEST_F(DriverIT, OlderAddressingDefaultSlaveAndSwapPause) {
    Peer slave({Py(), PYMODBUS_SLAVE, "tcp"});
    const int port = slave.WaitReady();
    ASSERT_GT(port, 0);
    {
        // The three blocks share one slave but not the session: the closing brace stops the driver
        // before it is started again with other settings.
        Session s(drv, TCP, "", port, LogPath("older"), {{"Varnel.Olderaddr", "1"}});
        ASSERT_EQ(s.started, 1);
        Value v, z;
        ASSERT_EQ(s.Read(v, 1, F_WORD, 1, 2), 1); // N4 = 1 is address 0
        EXPECT_EQ(U32(v.h, 0), PyReg(0));
        // With addresses counted from 1, N4 = 0 would be an address below 0, so the read has to
        // fail and must not wrap to 65535.
        EXPECT_EQ(s.Read(z, 1, F_WORD, 0, 1), -1);
    }
    {
        Session s(drv, TCP, "", port, LogPath("default"),
                  {{"Varnel.UseDefaultSlaveAddress", "1"}, {"Varnel.DefaultSlaveAddress", "2"}});
        ASSERT_EQ(s.started, 1);
        // Unit 1 exists too and 1000 is no valid unit, yet both must give 20052, the content of
        // unit 2: the default address replaces N1 whatever it is.
        for (uint16_t n1 : {1, 1000}) {
            Value v;
            ASSERT_EQ(s.Read(v, n1, F_WORD, 7, 1), 1);
            EXPECT_EQ(U32(v.h, 0), PyReg(7, 20000)) << n1;
        }
    }
    {
        Session s(drv, TCP, "", port, LogPath("swap"),
                  {{"Varnel.UseSwapAddressDelay", "1"}, {"Varnel.SwapAddressDelay", "30"}});
        ASSERT_EQ(s.started, 1);
        // The order has two changes of unit, 1 to 2 and 2 to 1, and one repetition. Two pauses are
        // expected, none before the first request and none between the two reads of unit 2.
        for (uint16_t n1 : {1, 2, 2, 1}) {
            Value v;
            ASSERT_EQ(s.Read(v, n1, F_WORD, 0, 1), 1);
        }
        std::vector<std::string> reads;
        for (const auto& l : s.LogLines())
            if (l.find("IORead(") != std::string::npos || l.find("Swap Delay") != std::string::npos)
                reads.push_back(l);
        // Four reads and two pauses. The pause is logged after the IORead line of the request it
        // delays, hence the positions 2 and 5.
        ASSERT_EQ(reads.size(), 6u);
        EXPECT_TRUE(EndsWith(reads[0], "IORead(1,1,0,0; size: 1)"));
        EXPECT_TRUE(EndsWith(reads[1], "IORead(2,1,0,0; size: 1)"));
        EXPECT_TRUE(EndsWith(reads[2], "Swap Delay 30ms..."));
        EXPECT_TRUE(EndsWith(reads[3], "IORead(2,1,0,0; size: 1)"));
        EXPECT_TRUE(EndsWith(reads[4], "IORead(1,1,0,0; size: 1)"));
        EXPECT_TRUE(EndsWith(reads[5], "Swap Delay 30ms..."));
    }
}

TEST_F(DriverIT, SilentSlaveFailsWithinTheTimeout) {
    auto session = TcpSession("silent");
    ASSERT_TRUE(session);
    Session& s = *session;
    Value v;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.Read(v, 7, F_WORD, 0, 1), -1); // unit 7 does not exist: no answer
    // The configured time-out is 400 ms without retries; the bound is far wider, so that a slow
    // machine passes while a read that hangs or keeps retrying does not.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    Value ok; // the link stays usable
    EXPECT_EQ(s.Read(ok, 1, F_WORD, 0, 1), 1);
}

// A write whose request cannot be right is refused before anything goes on the line: a data field
// that cannot be encoded (BCD of 3 bytes), a byte count its field cannot state (200 registers of a
// code that is sent whole), a single register write without its value. A pty without a slave
// shows what was sent.
TEST_F(DriverIT, WritesThatCannotBeRightAreNotSent) {
    PtyPair pty(dir.path);
    ASSERT_TRUE(pty.Ready());
    const int line = open(pty.slaveEnd.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    ASSERT_GE(line, 0);
    Session s(drv, RTU, pty.driverEnd, 0, LogPath("refused"));
    ASSERT_EQ(s.started, 1);
    const auto sent = [line] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the pty passes on what was written
        uint8_t buf[4096];
        size_t n = 0;
        for (ssize_t r; (r = read(line, buf, sizeof buf)) > 0;)
            n += size_t(r);
        return n;
    };
    struct Case {
        const char* name;
        uint16_t n2, count;
        const char* refusal;
        bool built; // refused once built (else before)
    } cases[] = {
        {"bcd of 3 bytes", F_BCD3, 1,
         "cannot be written: type bcd writes 2 or 4 bytes, not 3, request refused!", false},
        {"200 registers of a code of the user's own", F_UNSIZED, 200,
         "takes at most 123 elements in one request (function code 100), request refused!", false},
        {"single register without a value", F_REG1, 0,
         "BuildFrame error: invalid value of function 6, 0 bytes instead of 2!", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Value v;
        hvDim(v.h, HV_TYPE_VARIANT_ARRAY, c.count);
        for (uint16_t i = 0; i < c.count; ++i)
            hvSetElemU16(v.h, i, 12);
        const size_t before = s.LogLines().size();
        EXPECT_EQ(s.Write(v, 1, c.n2, 10, c.count), -1);
        EXPECT_EQ(sent(), 0u) << "a request went out";
        const std::vector<std::string> all = s.LogLines();
        const std::vector<std::string> lines(all.begin() + long(std::min(before, all.size())), all.end());
        bool refused = false, notSent = false;
        for (const std::string& l : lines) {
            refused = refused || EndsWith(l, c.refusal);
            notSent = notSent || EndsWith(l, "WriteData error: BuildFrame failed, request not sent!");
        }
        EXPECT_TRUE(refused) << c.refusal;
        EXPECT_EQ(notSent, c.built);
    }
    // The line carries what is sent: a sound write goes out (and fails for want of a slave).
    Value one;
    hvDim(one.h, HV_TYPE_VARIANT_ARRAY, 1);
    hvSetElemU16(one.h, 0, 1);
    EXPECT_EQ(s.Write(one, 1, F_REG1, 10, 1), -1);
    EXPECT_EQ(sent(), 8u);
    close(line);
}

TEST_F(DriverIT, SpecialTagsAndStatusProperties) {
    auto session = TcpSession("special");
    ASSERT_TRUE(session);
    Session& s = *session;
    Value online;
    // N1 65535 addresses the driver itself and not a slave, and N4 = 4 is its online state.
    // Operation 5 returns a single value, hence hvGetInt here and no access by element.
    DRV_IO_REQUEST r = Session::Req(5, 65535, 0, 0, 4, 1, 0);
    r.wSize = 1;
    r.hValue = online.h;
    ASSERT_EQ(drv.io(&r, online.h), 1);
    int32_t on = -1;
    ASSERT_TRUE(hvGetInt(online.h, &on));
    EXPECT_EQ(on, 1);

    Value log;
    ASSERT_EQ(drv.getStatus("LOG", log.h), 1);
    int32_t enabled = -1;
    ASSERT_TRUE(hvGetInt(log.h, &enabled));
    EXPECT_EQ(enabled, 1);
    Value file;
    ASSERT_EQ(drv.getStatus("LOGFILE", file.h), 1);
    const char* name = nullptr;
    ASSERT_TRUE(hvGetStr(file.h, &name));
    EXPECT_EQ(std::string(name), s.logFile);
    Value other;
    const std::string second = LogPath("second");
    hvSetStr(other.h, second.c_str());
    // Changes the log file while the driver is running; the read that follows exists to produce a
    // line that must land in the new file.
    ASSERT_EQ(drv.setStatus("LOGFILE", other.h), 1);
    Value v;
    ASSERT_EQ(s.Read(v, 1, F_WORD, 0, 1), 1);
    Value bad;
    // Property names are matched with their case: "LOG" was accepted above and "log" is refused.
    EXPECT_EQ(drv.getStatus("log", bad.h), -1);
    std::ifstream f(second);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("IORead(1,1,0,0; size: 1)"), std::string::npos);
}

// The kit's own tags while a real slave is on the line: events, the interface query, the link's
// counters, and the configuration write, refused online and taken offline.
TEST_F(DriverIT, KitTagsOnALiveLink) {
    auto session = TcpSession("kit");
    ASSERT_TRUE(session);
    Session& s = *session;
    Value v;
    ASSERT_EQ(s.Read(v, 1, F_WORD, 0, 1), 1);

    // Builds a request to the driver's own tags. N2 stays 0, N3 and N4 choose the tag, and the
    // message handle, when given, receives the reason of a refusal.
    auto special = [&](uint16_t op, uint16_t n3, uint16_t n4, uint16_t count, Value& value,
                       HVALUE message = 0) {
        DRV_IO_REQUEST r = Session::Req(op, 65535, 0, n3, n4, count, 0);
        r.hValue = value.h;
        r.hMessage = message;
        return drv.io(&r, value.h);
    };

    Value events;
    ASSERT_EQ(special(9, 0, 1, 4, events), 1);
    ASSERT_GE(hvGetCount(events.h), 1u); // at least the connection
    Value again;
    // The same request as before, to show that reading takes the events out of the queue. Nothing
    // may go on between the two reads that would add an event.
    ASSERT_EQ(special(9, 0, 1, 4, again), 1);
    EXPECT_EQ(hvGetCount(again.h), 0u); // read once, then gone

    Value query;
    ASSERT_EQ(special(5, 0, 2, 1, query), 1);
    const char* text = nullptr;
    ASSERT_TRUE(hvGetStr(query.h, &text));
    // rfind with start 0 can match at the beginning alone, so this tests for a prefix; the text
    // may go on after the port.
    EXPECT_EQ(std::string(text).rfind("TCP 127.0.0.1:" + std::to_string(s.port), 0), 0u) << text;

    Value counters;
    // The read of register 0 at the start of the test is what makes the request and answer
    // counters at least 1; the lower bounds leave room for further traffic.
    ASSERT_EQ(special(9, 4, 0, 5, counters), 1);
    ASSERT_EQ(hvGetCount(counters.h), 5u);
    EXPECT_GE(U32(counters.h, 0), 1u); // requests
    EXPECT_GE(U32(counters.h, 1), 1u); // answers
    EXPECT_EQ(U32(counters.h, 2), 0u); // time-outs

    Value config, message;
    hvDim(config.h, HV_TYPE_VARIANT_ARRAY, 1);
    hvSetElemStr(config.h, 0, "IO.TimeoutMs=300");
    // The link is still online, so the write must be refused with the text checked below. The same
    // value is sent again once offline, so the online state is the only difference between the two
    // attempts.
    EXPECT_EQ(special(10, 0, 3, 1, config, message.h), -1);
    const char* why = nullptr;
    ASSERT_TRUE(hvGetStr(message.h, &why));
    EXPECT_STREQ(why, "Cannot set configuration parameters while the driver is ONLINE");

    Value off, on;
    hvSetInt(off.h, 0);
    hvSetInt(on.h, 1);
    // Writing 0 to the tag N4 = 4 takes the driver offline and 1 brings it back. The order off,
    // configuration, on is required, and the read afterwards shows that the link works again with
    // the new setting.
    ASSERT_EQ(special(6, 0, 4, 1, off), 1);
    ASSERT_EQ(special(10, 0, 3, 1, config, message.h), 1) << (hvGetStr(message.h, &why) ? why : "");
    ASSERT_EQ(special(6, 0, 4, 1, on), 1);
    ASSERT_EQ(s.Read(v, 1, F_WORD, 0, 1), 1);
    EXPECT_EQ(U32(v.h, 0), PyReg(0));
}

TEST_F(DriverIT, LibmodbusTcpAndRtu) {
    struct Case {
        Mode mode;
    };
    for (Mode mode : {TCP, RTU}) {
        SCOPED_TRACE(mode == TCP ? "tcp" : "rtu");
        // Declared outside the branches so that they live as long as the session. Destruction runs
        // backwards: the session stops, then the slave ends, then the pty is closed.
        std::unique_ptr<PtyPair> pty;
        std::unique_ptr<Peer> slave;
        int port = 0;
        if (mode == TCP) {
            slave = std::make_unique<Peer>(std::vector<std::string>{LIBMODBUS_SLAVE, "tcp"});
            port = slave->WaitReady();
            ASSERT_GT(port, 0);
        } else {
            pty = std::make_unique<PtyPair>(dir.path);
            ASSERT_TRUE(pty->Ready());
            slave = std::make_unique<Peer>(std::vector<std::string>{LIBMODBUS_SLAVE, "rtu", pty->slaveEnd});
            ASSERT_EQ(slave->WaitReady(), 0);
        }
        Session s(drv, mode, pty ? pty->driverEnd : "", port, LogPath(mode == TCP ? "lm-tcp" : "lm-rtu"));
        ASSERT_EQ(s.started, 1);
        Value f, d, words, coils, inputs;
        ASSERT_EQ(s.Read(f, 1, F_FLOAT, 10, 1), 1);
        EXPECT_EQ(Dbl(f.h, 0), 2.5);
        ASSERT_EQ(s.Read(d, 1, F_DWORD, 12, 1), 1);
        EXPECT_EQ(U32(d.h, 0), 0xA1B2C3D4u);
        ASSERT_EQ(s.Read(words, 1, F_WORD, 100, 200), 1); // split in both framings
        // The registers hold 30000 plus their address, so a second chunk that began at a wrong
        // address would show at once; 200 registers exceed the 125 of one read.
        for (uint16_t i = 0; i < 200; ++i)
            EXPECT_EQ(U32(words.h, i), 30100u + i) << i;
        // Starting at coil 1 keeps the data off a byte boundary of the slave's coils. Coils 4 and
        // 8 are set, which are the elements 3 and 7.
        ASSERT_EQ(s.Read(coils, 1, F_COILS, 1, 9), 1);
        for (uint16_t i = 0; i < 9; ++i)
            EXPECT_EQ(Dbl(coils.h, i), double((1 + i) % 4 == 0)) << i;
        ASSERT_EQ(s.Read(inputs, 1, F_INPUTS, 0, 6), 1);
        for (uint16_t i = 0; i < 6; ++i)
            EXPECT_EQ(Dbl(inputs.h, i), double(i % 2 == 0)) << i;
        Value w, back;
        hvDim(w.h, HV_TYPE_VARIANT_ARRAY, 150);
        for (uint16_t i = 0; i < 150; ++i)
            hvSetElemU16(w.h, i, uint16_t(7 * i));
        // 150 registers exceed the 123 of one write request, so the write is split as well; the
        // largest value, 7 * 149 = 1043, fits a register.
        ASSERT_EQ(s.Write(w, 1, F_WORD, 300, 150), 1);
        ASSERT_EQ(s.Read(back, 1, F_WORD, 300, 150), 1);
        for (uint16_t i = 0; i < 150; ++i)
            EXPECT_EQ(U32(back.h, i), 7u * i) << i;
        Value e, st;
        EXPECT_EQ(s.Read(e, 1, F_WORD, 590, 20), -1);
        // Asks for the first status element alone, the exception code: 2 is an illegal data
        // address, from the range 590 to 609 that the slave does not serve in full.
        ASSERT_EQ(s.Read(st, 1, 9999, 0, 1), 1);
        EXPECT_EQ(U32(st.h, 0), 2u);
    }
}

// One representative session per mode: the log holds exactly these lines, in this order.
TEST_F(DriverIT, LogOfOneSessionPerMode) {
    for (Mode mode : {RTU, ASCII, TCP}) {
        SCOPED_TRACE(int(mode));
        std::unique_ptr<PtyPair> pty;
        std::unique_ptr<Peer> slave;
        int port = 0;
        if (mode == TCP) {
            slave = std::make_unique<Peer>(std::vector<std::string>{Py(), PYMODBUS_SLAVE, "tcp"});
            port = slave->WaitReady();
            ASSERT_GT(port, 0);
        } else {
            pty = std::make_unique<PtyPair>(dir.path);
            ASSERT_TRUE(pty->Ready());
            slave = std::make_unique<Peer>(
                std::vector<std::string>{Py(), PYMODBUS_SLAVE, mode == RTU ? "rtu" : "ascii", pty->slaveEnd});
            ASSERT_EQ(slave->WaitReady(), 0);
        }
        const std::string path = LogPath(mode == RTU ? "s-rtu" : mode == ASCII ? "s-ascii" : "s-tcp");
        {
            Session s(drv, mode, pty ? pty->driverEnd : "", port, path);
            ASSERT_EQ(s.started, 1);
            Value v, w, e, st;
            ASSERT_EQ(s.Read(v, 1, F_WORD, 0, 2), 1);
            hvDim(w.h, HV_TYPE_VARIANT_ARRAY, 1);
            hvSetElemU32(w.h, 0, 5);
            ASSERT_EQ(s.Write(w, 1, F_DWORD_WB, 2600, 1), 1);
            EXPECT_EQ(s.Read(e, 1, F_WORD, 2999, 5), -1);
            ASSERT_EQ(s.Read(st, 1, 9999, 0, 1), 1);
        }
        std::ifstream f(path);
        std::vector<std::string> log;
        for (std::string l; std::getline(f, l);)
            log.push_back(l);
        const char* modeLine = mode == RTU     ? "Selected RTU mode!"
                               : mode == ASCII ? "Selected ASCII mode!"
                                               : "Selected ModbusTCP protocol!";
        std::vector<std::string> expected = {modeLine,
                                             "drvStartComm(0,0,0,0)",
                                             std::string("Driver name:  ") + drv.name(),
                                             "*",
                                             "*",
                                             "IORead(1,1,0,0; size: 2)",
                                             "IOWrite(1,15,0,2600,count=1,wOffset=0)",
                                             "Swap Byte: TRUE",
                                             "Swap Word: TRUE",
                                             "IORead(1,1,0,2999; size: 5)",
                                             "MODBUS exception response - type 2 (ILLEGAL DATA ADDRESS)!",
                                             "IORead error: SendReceive failed!",
                                             "CModbusDriverHost::IORead error: ReadData failed!",
                                             "IORead(1,9999,0,0; size: 1)",
                                             "Last Exception=2!",
                                             "-> Timestamp: ",
                                             "*",
                                             "drvStopComm(0,0,0,0)"};
        if (mode != RTU) {
            ExpectLogLines(log, expected);
            continue;
        }
        // RTU frames are fixed bytes: the whole log, dumps included, line by line.
        const std::vector<std::pair<size_t, std::string>> frames = {
            {6, "TX: 01 03 00 00 00 02 C4 0B"},
            {7, "RX: 01 03 04 00 03 00 0A 8A 34"},
            {11, "TX: 01 10 0A 28 00 02 04 05 00 00 00 8E 7D"},
            {12, "RX: 01 10 0A 28 00 02 C2 18"},
            {14, "TX: 01 03 0B B7 00 05 37 CB"},
            {16, "RX: 01 83 02 C0 F1"},
        };
        for (const auto& frame : frames)
            expected.insert(expected.begin() + long(frame.first), frame.second);
        ExpectLogLines(log, expected, true);
    }
}

#ifdef MBLINE_EXE
// ---------------------------------------------------------------------------------------------
// Through a line that carries the characters at the baud rate (mbline), the RTU and ASCII suites
// against pymodbus keep the serial-line rules: the silence before every RTU request, the
// turnaround after the broadcast. libmodbus on the same line, for comparison, breaks the first.

struct LineCase {
    Mode mode;
    unsigned baud;
};

std::string LineCaseName(const ::testing::TestParamInfo<LineCase>& i) {
    return std::string(i.param.mode == RTU ? "RTU_" : "ASCII_") + std::to_string(i.param.baud);
}

class DriverOnALine : public DriverIT, public ::testing::WithParamInterface<LineCase> {};

TEST_P(DriverOnALine, PymodbusSuiteKeepsTheLineRules) {
    const LineCase& c = GetParam();
    LineOptions o;
    o.baud = c.baud;
    o.ascii = c.mode == ASCII;
    SimulatedLine line(MBLINE_EXE, dir.path, o);
    ASSERT_TRUE(line.Ready());
    Peer slave({Py(), PYMODBUS_SLAVE, c.mode == RTU ? "rtu" : "ascii", line.slaveEnd});
    ASSERT_EQ(slave.WaitReady(), 0);
    {
        Session s(drv, c.mode, line.driverEnd, 0, LogPath("line"), LineSettings(o));
        ASSERT_EQ(s.started, 1);
        CheckPymodbusSuite(s, 130, 300);
    }
    const SimulatedLine::Report r = line.Finish();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.Count("violations"), 0) << r.Text();
    EXPECT_GE(r.Count("requests"), 40) << r.Text();
    EXPECT_EQ(r.Count("broadcasts"), 1) << r.Text();
}

// The line catches a master that breaks the rules: libmodbus sends each request as soon as the
// answer before it is in (each of the nine after the first breaks the silence, unless this machine
// held libmodbus up that long).
class LibmodbusOnALine : public DriverIT, public ::testing::WithParamInterface<unsigned> {};

TEST_P(LibmodbusOnALine, BreaksTheSilence) {
    LineOptions o;
    o.baud = GetParam();
    SimulatedLine line(MBLINE_EXE, dir.path, o);
    ASSERT_TRUE(line.Ready());
    Peer slave({LIBMODBUS_SLAVE, "rtu", line.slaveEnd});
    ASSERT_EQ(slave.WaitReady(), 0);
    {
        std::unique_ptr<modbus_t, void (*)(modbus_t*)> ctx(
            modbus_new_rtu(line.driverEnd.c_str(), int(o.baud), 'E', 8, 1), [](modbus_t* m) {
                modbus_close(m);
                modbus_free(m);
            });
        ASSERT_TRUE(ctx);
        ASSERT_EQ(modbus_connect(ctx.get()), 0) << modbus_strerror(errno);
        modbus_set_slave(ctx.get(), 1);
        uint16_t regs[2];
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(modbus_read_registers(ctx.get(), 100, 2, regs), 2) << modbus_strerror(errno);
    }
    const SimulatedLine::Report r = line.Finish();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.Count("requests"), 10) << r.Text();
    EXPECT_GE(r.Count("violations"), 1) << r.Text();
    EXPECT_LE(r.Count("violations"), 9) << r.Text();
}

INSTANTIATE_TEST_SUITE_P(Lines, DriverOnALine,
                         ::testing::Values(LineCase{RTU, 9600}, LineCase{RTU, 115200}, LineCase{ASCII, 9600},
                                           LineCase{ASCII, 115200}),
                         LineCaseName);
INSTANTIATE_TEST_SUITE_P(Lines, LibmodbusOnALine, ::testing::Values(9600u, 115200u),
                         [](const ::testing::TestParamInfo<unsigned>& i) {
                             return "RTU_" + std::to_string(i.param);
                         });
#endif

#ifdef MBSIM_EXE
// ---------------------------------------------------------------------------------------------
// RTU and ASCII frames over TCP, as through a serial-to-Ethernet gateway: pymodbus's TCP server
// with its RTU and ASCII framers, mbsim behind socat (its pty forwarded to a TCP port) and mbsim's
// own gateway. Reads and writes, an exception, a time-out, the turnaround after a broadcast, the
// connection closed by the gateway and the reconnect once it is back.

enum class GatewayKind { Pymodbus, Socat, Mbsim };

struct GatewayCase {
    const char* name;
    GatewayKind kind;
    Mode mode;
};

// Whether something listens on 127.0.0.1:port (read from the kernel's table: a test connection
// would take socat's only one).
bool Listening(int port) {
    std::ifstream f("/proc/net/tcp");
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", unsigned(port));
    for (std::string l; std::getline(f, l);) {
        std::istringstream in(l);
        std::string slot, local, remote, state;
        in >> slot >> local >> remote >> state;
        if (local == want && state == "0A") return true;
    }
    return false;
}

int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// The gateway and the slave behind it, on one port; stopped (its connection closed) and started
// again on the same port.
class Gateway {
  public:
    Gateway(const GatewayCase& c, const std::string& dir, int port) : m_c(c), m_port(std::to_string(port)) {
        if (c.kind == GatewayKind::Socat) {
            // The slave on a pty of its own, which socat opens for each connection.
            m_pty = dir + "/gateway-pty";
            std::vector<std::string> sim = {MBSIM_EXE, "--pty", "--pty-link", m_pty, "-e", "hr:600:2"};
            if (c.mode == ASCII) sim.push_back("--ascii");
            m_slave = std::make_unique<Peer>(sim);
        }
    }
    bool Start() {
        std::vector<std::string> argv;
        switch (m_c.kind) {
        case GatewayKind::Pymodbus:
            argv = {Py(), PYMODBUS_SLAVE, m_c.mode == RTU ? "tcp-rtu" : "tcp-ascii", m_port};
            break;
        case GatewayKind::Socat:
            if (!WaitFor([&] { return PtyPair::Exists(m_pty); })) return false;
            argv = {"/usr/bin/socat", "TCP-LISTEN:" + m_port + ",bind=127.0.0.1,reuseaddr",
                    "FILE:" + m_pty + ",raw,echo=0"};
            break;
        case GatewayKind::Mbsim:
            argv = {MBSIM_EXE, "--gateway", "--port", m_port, "-e", "hr:600:2"};
            if (m_c.mode == ASCII) argv.push_back("--ascii");
            break;
        }
        m_gateway = std::make_unique<Peer>(argv);
        return WaitFor([&] { return Listening(std::atoi(m_port.c_str())); });
    }
    void Stop() { m_gateway.reset(); }
    // The first holding registers 1 to 3 and an address answered with exception 2.
    std::vector<unsigned> Registers() const {
        if (m_c.kind == GatewayKind::Pymodbus) return {PyReg(1), PyReg(2), PyReg(3)};
        return {1111, 2222, 3333};
    }
    uint16_t ExceptionAddress() const { return m_c.kind == GatewayKind::Pymodbus ? 3000 : 600; }

  private:
    static bool WaitFor(const std::function<bool()>& ok) {
        for (int i = 0; i < 150; ++i) {
            if (ok()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return ok();
    }
    GatewayCase m_c;
    std::string m_port, m_pty;
    std::unique_ptr<Peer> m_slave, m_gateway;
};

class GatewayIT : public DriverIT, public ::testing::WithParamInterface<GatewayCase> {};

TEST_P(GatewayIT, ReadsWritesFailuresAndReconnects) {
    const GatewayCase& c = GetParam();
    const int port = FreePort();
    Gateway gw(c, dir.path, port);
    ASSERT_TRUE(gw.Start());
    Session s(drv, c.mode, "", port, LogPath(c.name),
              {{"IO.Type", "Ethernet"},
               {"IO.RecoverPeriodSec", "1"},
               {"IO.Ethernet.PingTimeoutMs", "1000"},
               {"Varnel.TurnaroundMs", "300"}});
    ASSERT_EQ(s.started, 1);

    Value v;
    ASSERT_EQ(s.Read(v, 1, F_WORD, 1, 3), 1);
    const std::vector<unsigned> regs = gw.Registers();
    for (uint16_t i = 0; i < 3; ++i)
        EXPECT_EQ(U32(v.h, i), regs[i]) << i;
    Value w, back;
    hvDim(w.h, HV_TYPE_VARIANT_ARRAY, 3);
    for (uint16_t i = 0; i < 3; ++i)
        hvSetElemU16(w.h, i, uint16_t(500 + i));
    ASSERT_EQ(s.Write(w, 1, F_WORD, 1000, 3), 1);
    ASSERT_EQ(s.Read(back, 1, F_WORD, 1000, 3), 1);
    for (uint16_t i = 0; i < 3; ++i)
        EXPECT_EQ(U32(back.h, i), 500u + i) << i;

    Value e, st;
    EXPECT_EQ(s.Read(e, 1, F_WORD, gw.ExceptionAddress(), 1), -1);
    ASSERT_EQ(s.Read(st, 1, 9999, 0, 1), 1);
    EXPECT_EQ(U32(st.h, 0), 2u) << "the exception's code";

    Value none;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.Read(none, 7, F_WORD, 1, 1), -1); // no unit 7 behind the gateway
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

    // The broadcast returns at once; the request after it waits the turnaround (300 ms) before it
    // goes out, whatever the gateway does with its line.
    Value b, after;
    hvDim(b.h, HV_TYPE_VARIANT_ARRAY, 1);
    hvSetElemU16(b.h, 0, 4242);
    const auto t1 = std::chrono::steady_clock::now();
    ASSERT_EQ(s.Write(b, 0, F_WORD, 1010, 1), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(250));
    ASSERT_EQ(s.Read(after, 1, F_WORD, 1010, 1), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(300));
    EXPECT_EQ(U32(after.h, 0), 4242u);

    // The gateway goes away, closing the connection: requests fail; it comes back on its port and
    // the link reconnects by itself.
    gw.Stop();
    Value gone;
    EXPECT_EQ(s.Read(gone, 1, F_WORD, 1, 1), -1);
    ASSERT_TRUE(gw.Start());
    bool back_again = false;
    for (int i = 0; i < 100 && !back_again; ++i) {
        Value again;
        back_again = s.Read(again, 1, F_WORD, 1, 1) == 1 && U32(again.h, 0) == regs[0];
        if (!back_again) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(back_again) << "no answer through the gateway after it came back";
}

INSTANTIATE_TEST_SUITE_P(Gateways, GatewayIT,
                         ::testing::Values(GatewayCase{"pymodbus_rtu", GatewayKind::Pymodbus, RTU},
                                           GatewayCase{"pymodbus_ascii", GatewayKind::Pymodbus, ASCII},
                                           GatewayCase{"socat_mbsim_rtu", GatewayKind::Socat, RTU},
                                           GatewayCase{"socat_mbsim_ascii", GatewayKind::Socat, ASCII},
                                           GatewayCase{"mbsim_rtu", GatewayKind::Mbsim, RTU},
                                           GatewayCase{"mbsim_ascii", GatewayKind::Mbsim, ASCII}),
                         [](const ::testing::TestParamInfo<GatewayCase>& i) {
                             return std::string(i.param.name);
                         });

#endif

} // namespace
