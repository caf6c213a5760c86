// Several requests in flight over ModbusTCP (Varnel.MaxRequestsInFlight), through the driver's
// exports against mbsim, whose options make it the slave each case needs: answers in any order, a
// lost, late or repeated answer among several, a slave that answers only the first of several, one
// that closes the connection on them, and exception answers. Every success must carry exactly the
// slave's registers; every failure leaves the connection in step for the next call.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DriverRig.h"
#include "TagRequest.h"

namespace {

// Holding registers of 1000 and up hold their own address in mbsim.
constexpr uint16_t kBase = 1000;
constexpr uint16_t kRegisters = 1990; // 15 requests of 125 and one of 115

const char kTable[] = "[Functions]\r\nFunction: 1\r\nRead: 3\r\nWrite: 16\r\nType: 6\r\nSize: 2\r\n"
                      "FrameOrder: 0\r\nByteOrder: 0\r\nWordOrder: 0\r\nDWordOrder: 0\r\n[End]\r\n";

class Slave {
  public:
    explicit Slave(std::vector<std::string> options) : m_process(Argv(std::move(options))) {
        port = m_process.WaitReady(15000, "serving ModbusTCP on 127.0.0.1:");
    }
    int port = -1;

  private:
    static std::vector<std::string> Argv(std::vector<std::string> options) {
        std::vector<std::string> a = {MBSIM_BIN, "-p", "0", "--size", "10000"};
        a.insert(a.end(), options.begin(), options.end());
        return a;
    }
    ChildProcess m_process;
};

class Session {
  public:
    Session(Driver& d, int port, const std::string& log, const std::vector<std::string>& extra = {})
        : m_d(d) {
        std::vector<std::string> s = {"IO.Type=Ethernet",
                                      "IO.Ethernet.MainIP=127.0.0.1",
                                      "IO.Ethernet.MainPort=" + std::to_string(port),
                                      "IO.TimeoutMs=300",
                                      "IO.TransferTimeoutMs=3000",
                                      "IO.Retries=0",
                                      "IO.RecoverPeriodSec=1",
                                      "IO.Log.Enable=1",
                                      "IO.Log.Filename=" + log,
                                      "Varnel.ModbusMode=2",
                                      "Varnel.Olderaddr=0",
                                      "Varnel.WaitSilenceOnError=1",
                                      "Varnel.MaxRequestsInFlight=16",
                                      std::string("Varnel.ConfigFile=") + kTable};
        s.insert(s.end(), extra.begin(), extra.end());
        hvDim(m_settings.h, HV_TYPE_VARIANT_ARRAY, uint16_t(s.size()));
        for (size_t i = 0; i < s.size(); ++i)
            hvSetElemStr(m_settings.h, uint16_t(i), s[i].c_str());
        m_d.setSettings(m_settings.h);
        started = m_d.start(0, 0, 0, 0);
        m_log = log;
    }
    ~Session() { m_d.stop(0, 0, 0, 0); }

    int16_t Read(Value& v, uint16_t n4 = kBase, uint16_t count = kRegisters) {
        DRV_IO_REQUEST r = TagRequest(DRV_OP_READ, 1, 1, 0, n4, count);
        return m_d.io(&r, v.h);
    }
    int16_t Write(Value& v, uint16_t n4, uint16_t count) {
        DRV_IO_REQUEST r = TagRequest(DRV_OP_WRITE, 1, 1, 0, n4, count);
        return m_d.io(&r, v.h);
    }
    std::vector<std::string> Log() const {
        std::ifstream f(m_log);
        std::vector<std::string> lines;
        for (std::string l; std::getline(f, l);)
            lines.push_back(l);
        return lines;
    }
    size_t Count(const std::string& text) const {
        size_t n = 0;
        for (const std::string& l : Log())
            n += l.find(text) != std::string::npos;
        return n;
    }

    int16_t started = -1;

  private:
    Driver& m_d;
    Value m_settings;
    std::string m_log;
};

// Every element i of v holds first + i.
::testing::AssertionResult Holds(const Value& v, uint16_t count, unsigned first) {
    if (hvGetCount(v.h) != count) return ::testing::AssertionFailure() << hvGetCount(v.h) << " elements";
    for (uint16_t i = 0; i < count; ++i) {
        uint16_t x = 0;
        if (!hvGetElemU16(v.h, i, &x) || x != ((first + i) & 0xFFFF))
            return ::testing::AssertionFailure() << "element " << i << " holds " << x;
    }
    return ::testing::AssertionSuccess();
}

const char kFallback[] = "the slave takes one at a time: one request in flight from now on";
const char kClosed[] = "the connection was closed with several requests outstanding";

class InFlight : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(drv.Ok());
        log = dir.path + "/driver.log";
    }
    Driver drv{MODBUSDRV_SO};
    TempDir dir;
    std::string log;
};

struct OrderCase {
    const char* name;
    std::vector<std::string> slave;
    std::vector<std::string> settings;
    const char* line; // a log line the read must write, or null
};

// Reads of 16 requests in flight that succeed whatever the slave does with their answers.
TEST_F(InFlight, ReadsTakeEveryAnswerInItsPlace) {
    const OrderCase cases[] = {
        {"answers in order", {}, {}, nullptr},
        {"answers last first", {"--reverse"}, {}, nullptr},
        {"a lost answer among several, repeated", {"--drop-answer", "5"}, {"IO.Retries=1"}, nullptr},
        {"a repeated answer, skipped as stale",
         {"--duplicate-answer", "3"},
         {},
         "dropped (no request of it in flight)"},
        {"a slave that answers only the first", {"--first-only"}, {}, kFallback},
        {"one request at a time asked for", {"--first-only"}, {"Varnel.MaxRequestsInFlight=1"}, nullptr},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Slave slave(c.slave);
        ASSERT_GT(slave.port, 0);
        std::remove(log.c_str());
        Session s(drv, slave.port, log, c.settings);
        ASSERT_EQ(s.started, 1);
        for (int round = 0; round < 2; ++round) {
            Value v;
            ASSERT_EQ(s.Read(v), 1) << "round " << round;
            EXPECT_TRUE(Holds(v, kRegisters, kBase)) << "round " << round;
        }
        if (c.line) {
            EXPECT_EQ(s.Count(c.line), 1u) << "said once";
        }
        if (c.line != kFallback) {
            EXPECT_EQ(s.Count(kFallback), 0u);
        }
    }
}

TEST_F(InFlight, ALostAnswerWithoutRetriesFailsTheTagAndTheNextCallSucceeds) {
    Slave slave({"--drop-answer", "5"});
    ASSERT_GT(slave.port, 0);
    Session s(drv, slave.port, log);
    ASSERT_EQ(s.started, 1);
    Value v;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.Read(v), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(s.Count("IORead error: SendReceive failed!"), 1u);
    EXPECT_EQ(s.Count("CModbusDriverHost::IORead error: ReadData failed!"), 1u);
    // The answers after the lost one were collected: nothing stale is left for the next call.
    Value again;
    ASSERT_EQ(s.Read(again), 1);
    EXPECT_TRUE(Holds(again, kRegisters, kBase));
    EXPECT_EQ(s.Count("dropped"), 0u);
    EXPECT_EQ(s.Count(kFallback), 0u);
}

TEST_F(InFlight, AnExceptionAnswerFailsTheTagAfterCollectingTheOthers) {
    Slave slave({"-e", "hr:1500:2"});
    ASSERT_GT(slave.port, 0);
    Session s(drv, slave.port, log);
    ASSERT_EQ(s.started, 1);
    Value v;
    EXPECT_EQ(s.Read(v), -1);
    EXPECT_EQ(s.Count("MODBUS exception response - type 2 (ILLEGAL DATA ADDRESS)!"), 1u);
    Value status;
    DRV_IO_REQUEST r = TagRequest(DRV_OP_READ, 1, DRV_N2_SLAVE_STATUS, 0, 0, 1);
    ASSERT_EQ(drv.io(&r, status.h), 1);
    uint8_t code = 0;
    ASSERT_TRUE(hvGetElemU8(status.h, 0, &code));
    EXPECT_EQ(code, 2);
    Value other;
    ASSERT_EQ(s.Read(other, 2000, 1500), 1);
    EXPECT_TRUE(Holds(other, 1500, 2000));
}

TEST_F(InFlight, ASlaveThatClosesOnSeveralGetsOneAtATimeOnTheNextConnection) {
    Slave slave({"--close-on-several"});
    ASSERT_GT(slave.port, 0);
    Session s(drv, slave.port, log);
    ASSERT_EQ(s.started, 1);
    Value v;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.Read(v), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << "no wait for a time-out";
    EXPECT_EQ(s.Count(kClosed), 1u);
    // The link comes back within its recovery period; then every read goes one request at a time.
    int16_t rc = -1;
    for (int i = 0; i < 40 && rc != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Value w;
        rc = s.Read(w);
        if (rc == 1) {
            EXPECT_TRUE(Holds(w, kRegisters, kBase));
        }
    }
    ASSERT_EQ(rc, 1);
    Value more;
    ASSERT_EQ(s.Read(more), 1);
    EXPECT_TRUE(Holds(more, kRegisters, kBase));
    EXPECT_EQ(s.Count(kClosed), 1u);
}

// The addresses of the write requests in the order the log shows them sent.
std::vector<unsigned> SentWrites(const std::vector<std::string>& log) {
    std::vector<unsigned> addresses;
    for (const std::string& l : log) {
        const size_t at = l.find("TX:");
        if (at == std::string::npos) continue;
        unsigned b[10] = {};
        if (std::sscanf(l.c_str() + at + 3, "%x %x %x %x %x %x %x %x %x %x", &b[0], &b[1], &b[2], &b[3],
                        &b[4], &b[5], &b[6], &b[7], &b[8], &b[9]) == 10 &&
            b[7] == 16)
            addresses.push_back(b[8] << 8 | b[9]);
    }
    return addresses;
}

TEST_F(InFlight, WritesKeepTheirOrderOnTheWire) {
    constexpr uint16_t kWrite = 1000; // 20 requests of 50 registers
    struct Case {
        const char* name;
        std::vector<std::string> slave;
        std::vector<unsigned> order; // the requests sent, by number from 0
    };
    std::vector<unsigned> inOrder, goBack;
    for (unsigned i = 0; i < 20; ++i)
        inOrder.push_back(i);
    // Request 2 (the third to arrive) goes again after its time-out: with it every later one that
    // was out, in order (the first 16 were out; the other 4 follow once they are done).
    for (unsigned i = 0; i < 16; ++i)
        goBack.push_back(i);
    for (unsigned i = 2; i < 20; ++i)
        goBack.push_back(i);
    const Case cases[] = {
        {"answered in any order", {"--reverse"}, inOrder},
        {"a lost answer repeated", {"--drop-answer", "3"}, goBack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Slave slave(c.slave);
        ASSERT_GT(slave.port, 0);
        std::remove(log.c_str());
        Session s(drv, slave.port, log, {"IO.Retries=1"});
        ASSERT_EQ(s.started, 1);
        Value w;
        hvDim(w.h, HV_TYPE_VARIANT_ARRAY, kWrite);
        for (uint16_t i = 0; i < kWrite; ++i)
            hvSetElemU16(w.h, i, uint16_t(30000 + i));
        ASSERT_EQ(s.Write(w, 4000, kWrite), 1);
        std::vector<unsigned> sent;
        for (unsigned a : SentWrites(s.Log()))
            sent.push_back((a - 4000) / 50);
        EXPECT_EQ(sent, c.order);
        Value r;
        ASSERT_EQ(s.Read(r, 4000, kWrite), 1);
        EXPECT_TRUE(Holds(r, kWrite, 30000));
    }
}

} // namespace
