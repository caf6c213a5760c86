// mbhost and mbsim as a user runs them: reads, writes, polls and failures through the real driver,
// ModbusTCP on loopback and RTU on a pty, and the settings file's exact round trip.
#include "Process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <csignal>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kHost = MBHOST_BIN;
const std::string kSim = MBSIM_BIN;

// mbhost with these arguments after its own name (the fixture's Host adds its settings too).
RunResult RunHost(std::vector<std::string> args, std::vector<std::string> before = {}) {
    before.insert(before.begin(), kHost);
    args.insert(args.begin(), before.begin(), before.end());
    return RunProcess(args);
}

// A function per data type the demo shows, on the simulator's seeded registers.
const char* kTable =
    "[Functions]\r\n"
    "Function: 1 Read: 3 Write: 16 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\r\n"
    "Function: 2 Read: 3 Write: 16 Type: 5 Size: 4 FrameOrder: 0 ByteOrder: 1 WordOrder: 0 DWordOrder: 0\r\n"
    "Function: 3 Read: 3 Write: 16 Type: 5 Size: 4 FrameOrder: 0 ByteOrder: 0 WordOrder: 1 DWordOrder: 0\r\n"
    "Function: 4 Read: 3 Write: 16 Type: 8 Size: 4 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\r\n"
    "Function: 5 Read: 3 Write: 16 Type: 10 Size: 16 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: "
    "0\r\n"
    "Function: 6 Read: 3 Write: 16 Type: 11 Size: 2 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\r\n"
    "Function: 7 Read: 3 Write: 16 Type: 11 Size: 4 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\r\n"
    "Function: 8 Read: 1 Write: 15 Type: 0 Size: 1 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\r\n"
    "Function: 9 Read: 3 Write: 16 Type: 5 Size: 4 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\r\n"
    "Function: 10 Read: 4 Write: 0 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\r\n"
    "Function: 11 Read: 2 Write: 0 Type: 0 Size: 1 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\r\n"
    "Function: 12 Read: 3 Write: 6 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\r\n"
    "[End]\r\n";

int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class TempDir {
  public:
    TempDir() {
        std::string t = (fs::temp_directory_path() / "mbtools-XXXXXX").string();
        if (mkdtemp(&t[0])) m_path = t;
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_path.empty()) fs::remove_all(m_path, ec);
    }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }
    const std::string& Path() const { return m_path; }

  private:
    std::string m_path;
};

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// One simulator and one settings file per test, so that tests run in parallel without sharing.
class Tools : public ::testing::Test {
  protected:
    // mbsim on a free loopback port; served: what it says it serves there.
    void StartSim(std::vector<std::string> extra = {}, const std::string& served = "ModbusTCP") {
        std::vector<std::string> argv = {kSim, "--port", "0", "--id", "1,2"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_sim = std::make_unique<Background>(argv);
        const std::string line = m_sim->WaitForLine("serving " + served + " on 127.0.0.1:");
        ASSERT_FALSE(line.empty()) << "mbsim did not start: " << m_sim->Output();
        m_port = std::stoi(line.substr(line.rfind(':') + 1));
        MakeSettings({"--tcp", "127.0.0.1:" + std::to_string(m_port)});
    }
    void MakeSettings(const std::vector<std::string>& connection) {
        WriteFile(m_dir / "table.ini", kTable);
        std::vector<std::string> argv = {
            kHost,       "-s", Settings(), "--functions", m_dir / "table.ini", "-o", "Varnel.Olderaddr=0",
            "--timeout", "300"};
        argv.insert(argv.end(), connection.begin(), connection.end());
        argv.insert(argv.end(), {"settings", "init", "--force"});
        const RunResult r = RunProcess(argv);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void TearDown() override {
        if (m_sim) {
            EXPECT_EQ(m_sim->Stop(), 0) << "mbsim did not stop cleanly on SIGTERM";
        }
    }
    std::string Settings() const { return m_dir / "dev.settings"; }
    RunResult Host(std::vector<std::string> args) {
        args.insert(args.begin(), {kHost, "-s", Settings()});
        return RunProcess(args);
    }
    json HostJson(std::vector<std::string> args, int expectStatus = 0) {
        args.insert(args.begin(), {"--format", "json"});
        const RunResult r = Host(args);
        EXPECT_EQ(r.status, expectStatus) << r.err;
        try {
            return json::parse(r.out);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not JSON: " << r.out << " (" << e.what() << ")";
            return json();
        }
    }

    TempDir m_dir;
    std::unique_ptr<Background> m_sim;
    int m_port = 0;
};

struct ReadCase {
    const char* what;
    const char* n2;
    const char* n4;
    const char* count;
    json values;
};

TEST_F(Tools, ReadShowsValuesByTheFunctionsDataType) {
    StartSim();
    const ReadCase cases[] = {
        {"words", "1", "0", "4", json::array({0, 1111, 2222, 3333})},
        {"int32 with bytes swapped", "2", "12", "1", json::array({-123456789})},
        {"int32 low word first", "3", "14", "1", json::array({-123456789})},
        {"int32 high word first", "9", "10", "1", json::array({123456789})},
        {"text", "5", "30", "1", json::array({"HELLO FROM MBSIM"})},
        {"BCD of 2 bytes", "6", "40", "2", json::array({1234, 5678})},
        {"BCD of 4 bytes", "7", "40", "1", json::array({12345678})},
        {"coils", "8", "0", "10", json::array({1, 0, 1, 1, 0, 0, 1, 1, 1, 0})},
        {"input registers", "10", "5", "2", json::array({1005, 1006})},
        {"discrete inputs", "11", "0", "4", json::array({1, 0, 1, 0})},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        const json j = HostJson({"read", "1", c.n2, "0", c.n4, "-c", c.count});
        EXPECT_EQ(j.value("ok", false), true);
        EXPECT_EQ(j["values"], c.values);
        EXPECT_FALSE(j.value("time", std::string()).empty());
    }
    const json f = HostJson({"read", "1", "4", "0", "20"});
    ASSERT_TRUE(f["values"].is_array());
    EXPECT_NEAR(f["values"][0].get<double>(), 3.14159265, 1e-6);
}

TEST_F(Tools, TextOutputNamesElementsAndTime) {
    StartSim();
    const RunResult r = Host({"read", "2", "1", "0", "99", "-c", "2", "--offset", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each element under its Modbus address, not its index.
    EXPECT_NE(r.out.find("[99]: 2\n"), std::string::npos) << r.out; // the slave's own id
    EXPECT_NE(r.out.find("[100]: 100\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Z\n"), std::string::npos) << "timestamp missing: " << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
}

struct WriteCase {
    const char* what;
    const char* n2;
    const char* n4;
    std::vector<std::string> values;
    json readBack;
};

TEST_F(Tools, WriteThenReadBack) {
    StartSim();
    const WriteCase cases[] = {
        {"words", "1", "200", {"4242", "65535"}, json::array({4242, 65535})},
        {"single register write code", "12", "210", {"7"}, json::array({7})},
        {"int32 with bytes swapped", "2", "220", {"-5"}, json::array({-5})},
        {"float", "4", "230", {"-2.5"}, json::array({-2.5})},
        {"text", "5", "240", {"ABC"}, json::array({"ABC"})},
        {"BCD", "6", "260", {"4321"}, json::array({4321})},
        {"coils", "8", "300", {"1", "0", "1", "1"}, json::array({1, 0, 1, 1})},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"write", "1", c.n2, "0", c.n4};
        args.insert(args.end(), c.values.begin(), c.values.end());
        const RunResult w = Host(args);
        ASSERT_EQ(w.status, 0) << w.err;
        const json j = HostJson({"read", "1", c.n2, "0", c.n4, "-c", std::to_string(c.values.size())});
        EXPECT_EQ(j["values"], c.readBack);
    }
    // Slave 2 has tables of its own: the write to slave 1 did not reach it.
    EXPECT_EQ(HostJson({"read", "2", "1", "0", "200"})["values"], json::array({200}));
}

struct RefusedWrite {
    const char* what;
    const char* n2;
    const char* value;
    const char* message;
};

// What a function is, against mbsim through mbhost: code 22 goes out as a mask write whatever the
// tag's number, N2 1000 with another write code is refused and sends nothing, a number above the
// low byte reads its own entry, and entries or ranges no request can serve fail before sending.
TEST_F(Tools, FunctionsAsTheModelServesThem) {
    StartSim();
    const std::string table = "[Functions]\n"
                              "Function: 1 Read: 3 Write: 16 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 "
                              "WordOrder: 0 DWordOrder: 0\n"
                              "Function: 40 Read: 3 Write: 22 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 "
                              "WordOrder: 0 DWordOrder: 0\n"
                              "Function: 41 Read: 3 Write: 16 Type: 8 Size: 2 FrameOrder: 0 ByteOrder: 0 "
                              "WordOrder: 0 DWordOrder: 0\n"
                              "Function: 232 Read: 3 Write: 16 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 "
                              "WordOrder: 0 DWordOrder: 0\n"
                              "Function: 300 Read: 4 Write: 16 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 "
                              "WordOrder: 0 DWordOrder: 0\n"
                              "[End]\n";
    WriteFile(m_dir / "model.ini", table);
    // Function 41 (a float of 2 bytes) is a table mbhost would not store unasked.
    const RunResult init = RunProcess({kHost, "-s", Settings(), "--no-check", "--functions",
                                       m_dir / "model.ini", "-o", "Varnel.Olderaddr=0", "--tcp",
                                       "127.0.0.1:" + std::to_string(m_port), "settings", "init", "--force"});
    ASSERT_EQ(init.status, 0) << init.err;

    // Register 100 holds its address, 0x0064: (0x0064 AND 0xF0F0) OR (0x0F0F AND NOT 0xF0F0).
    const RunResult mask = Host({"write", "1", "40", "0", "100", "61680", "3855"});
    ASSERT_EQ(mask.status, 0) << mask.err;
    EXPECT_EQ(HostJson({"read", "1", "1", "0", "100"})["values"], json::array({0x0F6F}));

    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* line;
    } refused[] = {
        {"N2 1000 with write code 16",
         {"write", "1", "1000", "0", "101", "61680", "3855"},
         "BuildFrame error: the two-value write (N2 1000) is a mask write, function code 16 is not 22!"},
        {"a float of 2 bytes",
         {"read", "1", "41", "0", "5", "-c", "120"},
         "ERROR: function 41 cannot be read: type float takes 4 bytes, not 2, request refused!"},
        {"a range past 65535",
         {"read", "1", "1", "0", "65530", "-c", "10"},
         "ERROR: function 1: addresses 65530 to 65539 run past 65535, request refused!"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--trace"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = Host(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("TX"), std::string::npos) << "a request went out: " << r.err;
    }
    EXPECT_EQ(HostJson({"read", "1", "1", "0", "101"})["values"], json::array({101}));
    // Input register 5 holds 1005; entry 300 reads input registers, entry 44 (its low byte) is none.
    EXPECT_EQ(HostJson({"read", "1", "300", "0", "5"})["values"], json::array({1005}));
    // Over ModbusTCP unit 0 is read like any unit (mbsim answers it as its first slave).
    EXPECT_EQ(HostJson({"read", "0", "1", "0", "5"})["values"], json::array({5555}));
}

TEST_F(Tools, WriteRefusesValuesTheDriverWouldMangle) {
    StartSim();
    const RefusedWrite cases[] = {
        {"word out of range", "1", "70000", "out of range"},
        {"not a number", "1", "12x", "not an integer"},
        {"BCD with five digits", "6", "12345", "out of range"},
        {"BCD with a sign", "6", "-1", "not a decimal number"},
        {"text longer than the field", "5", "ABCDEFGHIJKLMNOPQ", "longer than the 16 bytes"},
        {"bit that is not 0 or 1", "8", "2", "not a bit"},
        {"function without a write code", "10", "1", "no write code"},
        {"function not in the table", "77", "1", "not in the settings' function table"},
    };
    for (const RefusedWrite& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = Host({"write", "1", c.n2, "0", "500", c.value});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // Nothing reached the device.
    EXPECT_EQ(HostJson({"read", "1", "1", "0", "500"})["values"], json::array({500}));
}

struct FailCase {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string firstLine; // what mbhost says first
    const char* logLine;   // the driver's own line, shown below it
};

std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

TEST_F(Tools, FailedReadGivesReasonAndExitStatus) {
    StartSim({"--exception", "hr:5:2", "--exception", "ir:7:4"});
    const std::string tcp = " on TCP 127.0.0.1:" + std::to_string(m_port);
    const FailCase cases[] = {
        {"exception from the slave",
         {"read", "1", "1", "0", "5"},
         3,
         "mbhost: read of 1 1 0 5 failed: Modbus exception 2 (ILLEGAL DATA ADDRESS) from slave 1" + tcp,
         "MODBUS exception response - type 2"},
        {"exception inside a block",
         {"read", "1", "10", "0", "0", "-c", "10"},
         3,
         "mbhost: read of 1 10 0 0 failed: Modbus exception 4 (SLAVE DEVICE FAILURE) from slave 1" + tcp,
         "type 4"},
        {"slave that does not answer",
         {"read", "9", "1", "0", "0"},
         2,
         "mbhost: read of 9 1 0 0 failed: time-out: no answer from slave 9" + tcp + " (IO.TimeoutMs 300)",
         "SendReceive failed"},
        // A refusal names the driver's own reason.
        {"slave number out of range",
         {"read", "300", "1", "0", "0"},
         1,
         "mbhost: read of 300 1 0 0 failed: the driver refused the request: invalid n1(0-255)",
         "invalid n1"},
        {"function number 0",
         {"read", "1", "0", "0", "1"},
         1,
         "mbhost: read of 1 0 0 1 failed: the driver refused the request: invalid n2(0) - function number 0 "
         "does not exist, use 1-255",
         "invalid n2(0)"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = Host(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(FirstLine(r.err), c.firstLine) << r.err;
        EXPECT_NE(r.err.find("the driver's log says:"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.logLine), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    const json j = HostJson({"read", "1", "1", "0", "5"}, 3);
    EXPECT_EQ(j.value("ok", true), false);
    EXPECT_EQ(j.value("error", std::string()), "exception");
    EXPECT_EQ(j.value("exception", 0), 2);
}

// Write and poll name a failure in the words read does.
TEST_F(Tools, WriteAndPollNameAFailureAsReadDoes) {
    StartSim({"--exception", "hr:5:2"});
    const std::string tcp = " on TCP 127.0.0.1:" + std::to_string(m_port);
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"write", "9", "1", "0", "0", "7"},
         "mbhost: write of 9 1 0 0 failed: time-out: no answer from slave 9" + tcp + " (IO.TimeoutMs 300)"},
        {{"write", "1", "1", "0", "5", "7"},
         "mbhost: write of 1 1 0 5 failed: Modbus exception 2 (ILLEGAL DATA ADDRESS) from slave 1" + tcp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        const RunResult r = Host(c.first);
        EXPECT_EQ(FirstLine(r.err), c.second) << r.err;
    }
    const RunResult p = Host({"poll", "9 1 0 0", "1 1 0 5", "-n", "1", "-i", "0"});
    EXPECT_NE(p.out.find(" 9/1/0/0 ERROR time-out: no answer from slave 9" + tcp + " (IO.TimeoutMs 300)\n"),
              std::string::npos)
        << p.out;
    EXPECT_NE(
        p.out.find(" 1/1/0/5 ERROR Modbus exception 2 (ILLEGAL DATA ADDRESS) from slave 1" + tcp + "\n"),
        std::string::npos)
        << p.out;
    // The slave answered the exception: one of the two frames was answered, the other timed out.
    EXPECT_NE(
        p.out.find("2 frames sent, 1 answered (1 with an exception), 1 failed (1 time-outs)\n2 of 2 reads "
                   "failed"),
        std::string::npos)
        << p.out;
}

// A serial slave whose answers come damaged (what a wrong baud rate or parity gives) is told from
// one that does not answer, with what was wrong and where to look.
TEST_F(Tools, DamagedAnswersAreToldFromNoAnswer) {
    struct {
        std::vector<std::string> sim;
        std::vector<std::string> args; // after --serial DEV
        std::string command;
        std::string what; // after "damaged answer from slave 1 on Serial DEV 9600 8N1: "
    } cases[] = {
        {{"--damage", "checksum"}, {"read", "-t", "4", "1"}, "read", "checksum error"},
        {{"--damage", "count"},
         {"read", "-t", "4", "1", "-c", "3"},
         "read",
         "wrong byte count (5 bytes where the request asked for 6)"},
        {{"--ascii", "--damage", "checksum"},
         {"--mode", "ascii", "read", "-t", "4", "1"},
         "read",
         "checksum error"},
        {{"--damage", "checksum"}, {"write", "-t", "4", "1", "5"}, "write", "checksum error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> sim = {kSim, "--pty", "--id", "1"};
        sim.insert(sim.end(), c.sim.begin(), c.sim.end());
        Background slave(sim);
        const std::string line = slave.WaitForLine("serving Modbus ");
        ASSERT_FALSE(line.empty()) << slave.Output();
        const std::string dev = line.substr(line.rfind(' ') + 1);
        std::vector<std::string> argv = {kHost, "--timeout", "200", "--serial", dev};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = RunProcess(argv);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(FirstLine(r.err), "mbhost: " + c.command +
                                        " of 1@1 failed: damaged answer from slave 1 on Serial " + dev +
                                        " 9600 8N1: " + c.what + " (check the baud rate, parity and wiring)")
            << r.err;
        EXPECT_EQ(slave.Stop(), 0);
    }
}

// Whatever the driver would refuse, or would do with a link nobody meant, is refused before the
// driver starts: a line that says why, status 1, nothing sent, nothing stored.
TEST_F(Tools, RefusedAtTheDoor) {
    const std::string none = "127.0.0.1:" + std::to_string(FreePort()); // nothing listens there
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"read", "-t", "4", "1"},
         "no link given: --tcp HOST[:PORT] for ModbusTCP, --serial DEVICE for Modbus RTU or ASCII, or -s "
         "FILE "
         "with saved settings"},
        {{"status", "1"}, "no link given"},
        {{"--tcp", "", "read", "-t", "4", "1"}, "--tcp needs HOST[:PORT]"},
        {{"--serial", "", "read", "-t", "4", "1"}, "--serial needs a DEVICE"},
        {{"--tcp", none, "--serial", "/dev/null", "read", "-t", "4", "1"},
         "--tcp and --serial name two links: give one of them"},
        {{"--serial", "/dev/null", "--mode", "tcp", "read", "-t", "4", "1"},
         "ModbusTCP framing (Varnel.ModbusMode 2, --mode tcp) needs a TCP link (--tcp HOST); a serial line "
         "carries rtu or ascii"},
        {{"--serial", "/dev/null", "--mode", "modem", "read", "-t", "4", "1"},
         "--mode: Varnel.ModbusMode = 'modem' is not a number from 0 to 2 nor one of its names (0 rtu, 1 "
         "ascii, "
         "2 tcp)"},
        {{"--serial", "/dev/null", "-P", "x", "read", "-t", "4", "1"},
         "--parity: IO.Serial.Parity = 'x' is not a number from 0 to 4 nor one of its names (0 none, 1 odd, "
         "2 "
         "even, 3 mark, 4 space)"},
        {{"--tcp", none, "read", "-t", "4", "0"},
         "1@0: address 0 does not exist while addresses count from 1 (Varnel.Olderaddr 1, as in 40001); -0 "
         "counts them from 0"},
        {{"--tcp", none, "read", "1", "1", "0", "0"}, "1 1 0 0: address 0 does not exist"},
        {{"--serial", "/dev/null", "-a", "0", "read", "-t", "4", "1"},
         "0@1: slave 0 is the broadcast of a serial line, which nobody answers"},
        {{"--tcp", none, "--single", "write", "-t", "4:float", "1", "2.5"},
         "--single writes one register (function 6): float of 4 bytes needs function 16"},
        {{"--tcp", none, "--single", "write", "-t", "4", "1", "5", "6"}, "--single writes one value"},
        {{"--tcp", none, "--single", "read", "-t", "4", "1"}, "--single is for write"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        const RunResult r = RunHost(c.first);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("mbhost: " + c.second, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("the driver's log says"), std::string::npos)
            << "the driver was started: " << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// A slave that is gone, with demotion on: the third read of it never reaches the line and says why.
TEST_F(Tools, ADemotedSlaveIsNamedWithTheTimeLeft) {
    StartSim();
    const std::vector<std::string> demote = {"-o", "Varnel.DemoteAfterTimeouts=1", "-o",
                                             "Varnel.DemotePeriodMs=600000"};
    std::vector<std::string> args = demote;
    args.insert(args.end(), {"poll", "9 1 0 0", "9 1 0 1", "-n", "1", "-i", "0"});
    const RunResult r = Host(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.out.find("ERROR slave 9 is demoted (no answer), next try in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 frames sent"), std::string::npos) << r.out;
}

// Ctrl-C while a request waits for a slave that does not answer (a time-out of a minute): mbhost
// ends at once with 130 and the statistics of what it had done.
TEST_F(Tools, CtrlCDuringAPendingRequestEndsAtOnceWithTheStatisticsSoFar) {
    StartSim();
    Background host({kHost, "-s", Settings(), "--timeout", "60000", "poll", "1 1 0 0", "9 1 0 0", "-i", "0"});
    ASSERT_FALSE(host.WaitForLine(" 1/1/0/0 ").empty()) << host.Output();
    // The read of slave 9 follows at once and waits for its minute.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(host.Stop(20000, SIGINT), 130);
    host.WaitForLine("\x01", 5000); // the rest of its output, to its end
    EXPECT_NE(host.Output().find("--- poll statistics ---"), std::string::npos) << host.Output();
    EXPECT_NE(host.Output().find("1/1/0/0: 1 reads, 0 errors"), std::string::npos) << host.Output();
    EXPECT_NE(host.Output().find("0 of 1 reads failed"), std::string::npos) << host.Output();
}

// Ctrl-C while the poll waits for its next cycle: the statistics count the read just done.
TEST_F(Tools, CtrlCBetweenCyclesCountsEveryFrameDone) {
    StartSim();
    Background host({kHost, "-s", Settings(), "poll", "1 1 0 0", "-i", "60000"});
    ASSERT_FALSE(host.WaitForLine(" 1/1/0/0 ").empty()) << host.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(host.Stop(20000, SIGINT), 130);
    host.WaitForLine("\x01", 5000);
    EXPECT_NE(
        host.Output().find("1 frames sent, 1 answered (0 with an exception), 0 failed (0 time-outs)\n0 of 1 "
                           "reads failed"),
        std::string::npos)
        << host.Output();
}

// On a terminal, poll shows a table that fits 80 columns, its tags named as they were given.
TEST_F(Tools, TheLiveTableFitsEightyColumnsAndNamesTagsAsGiven) {
    StartSim();
    const RunResult r = RunOnTerminal({kHost, "--tcp", "127.0.0.1:" + std::to_string(m_port), "poll", "-t",
                                       "4", "-0", "1", "0100", "-c", "30", "-n", "2", "-i", "0"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string text = r.out;
    for (const std::string seq : {"\033[H\033[2J", "\r"})
        for (size_t at; (at = text.find(seq)) != std::string::npos;)
            text.erase(at, seq.size());
    std::istringstream lines(text);
    bool first = false, second = false;
    for (std::string l; std::getline(lines, l) && l != "--- poll statistics ---";) {
        EXPECT_LE(l.size(), 79u) << l;
        first = first || l.rfind("1@1 ", 0) == 0;
        second = second || l.rfind("1@0100 ", 0) == 0;
    }
    EXPECT_TRUE(first && second) << text;
    EXPECT_EQ(text.find("1 1 0 1"), std::string::npos) << "the internal tag is not the user's: " << text;
    EXPECT_NE(text.find("1111 2222 3333"), std::string::npos) << text;
}

TEST_F(Tools, SimulatorAnswersNoBroadcastOverTcp) {
    // A broadcast write (unit 0) is taken by every served slave and answered by none: an answer
    // per slave left on the connection would wait there for the master's next request.
    StartSim();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(m_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const unsigned char broadcast[] = {0, 5, 0, 0, 0, 6, 0, 6, 0x01, 0x90, 0x12, 0x34}; // write 400
    const unsigned char read[] = {0, 6, 0, 0, 0, 6, 2, 3, 0x01, 0x90, 0, 1};            // slave 2 reads it
    ASSERT_EQ(::send(fd, broadcast, sizeof broadcast, 0), ssize_t(sizeof broadcast));
    ::usleep(100000);
    ASSERT_EQ(::send(fd, read, sizeof read, 0), ssize_t(sizeof read));
    unsigned char answer[64];
    const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    ::close(fd);
    ASSERT_EQ(n, 11) << "one answer, to the read";
    EXPECT_EQ(answer[1], 6) << "the transaction of the read";
    EXPECT_EQ(answer[9] << 8 | answer[10], 0x1234) << "slave 2 took the broadcast";
}

TEST_F(Tools, NoDeviceListeningIsALinkFailure) {
    MakeSettings({"--tcp", "127.0.0.1:" + std::to_string(FreePort())});
    const RunResult r = Host({"read", "1", "1", "0", "0"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("not connected"), std::string::npos) << r.err;
}

TEST_F(Tools, PollWritesJsonLinesAndASummary) {
    StartSim({"--exception", "hr:5:2"});
    WriteFile(m_dir / "tags.txt", "# name N1 N2 N3 N4 count\n"
                                  "words 1 1 0 0 3\n"
                                  "\n"
                                  "pi 1 4 0 20   # a float\n"
                                  "1 5 0 30\n");
    const RunResult r = Host({"--format", "json", "poll", "-f", m_dir / "tags.txt", "-n", "2", "-i", "10"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<json> rows;
    for (std::string l; std::getline(lines, l);)
        rows.push_back(json::parse(l));
    ASSERT_EQ(rows.size(), 7u) << r.out; // 3 tags in 2 cycles, then the summary
    const char* names[] = {"words", "pi", "1/5/0/30"};
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i]["name"], names[i % 3]);
        EXPECT_EQ(rows[i]["cycle"], 1 + static_cast<int>(i / 3));
        EXPECT_EQ(rows[i]["ok"], true);
    }
    EXPECT_EQ(rows[0]["values"], json::array({0, 1111, 2222}));
    EXPECT_EQ(rows[2]["values"], json::array({"HELLO FROM MBSIM"}));
    const json& sum = rows[6]["summary"];
    EXPECT_EQ(sum["reads"], 6);
    EXPECT_EQ(sum["failed_reads"], 0);
    EXPECT_EQ(sum["frames_sent"], 6);
    EXPECT_EQ(sum["frames_answered"], 6);
    EXPECT_EQ(sum["frames_failed"], 0);
}

TEST_F(Tools, PollWithFailingTagsSaysWhichAndExitsWithFour) {
    StartSim({"--exception", "hr:5:2"});
    WriteFile(m_dir / "tags.txt", "good 1 1 0 0\nbad 1 1 0 5\n");
    const RunResult r = Host({"poll", "-f", m_dir / "tags.txt", "-n", "1", "-i", "0"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.out.find(" good 0\n"), std::string::npos) << r.out; // plain lines: not a terminal
    EXPECT_NE(r.out.find(" bad ERROR Modbus exception 2"), std::string::npos) << r.out;
    // The exception is the slave's answer: both frames were answered.
    EXPECT_NE(
        r.out.find("2 frames sent, 2 answered (1 with an exception), 0 failed (0 time-outs)\n1 of 2 reads "
                   "failed"),
        std::string::npos)
        << r.out;
}

TEST_F(Tools, PollRefusesAMalformedTagList) {
    StartSim();
    const std::pair<const char*, const char*> cases[] = {
        {"name 1 1 0\n", "line 1"},
        {"ok 1 1 0 0\nx 1 1 0 99999\n", "line 2"},
        {"x 1 1 0 0 0\n", "count 0"},
        {"# nothing\n", "no tags"},
        {"good 1 1 0 0\nodd 1 77 0 0\n", "tag odd: function 77 is not in the settings' function table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        WriteFile(m_dir / "tags.txt", c.first);
        const RunResult r = Host({"poll", "-f", m_dir / "tags.txt", "-n", "1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
    }
}

TEST_F(Tools, TraceShowsTheFramesAsHex) {
    StartSim();
    const RunResult r = Host({"--trace", "read", "1", "1", "0", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    // ModbusTCP: MBAP header, then slave 1, function 3, address 4, one register; the answer 4444.
    EXPECT_NE(r.err.find("TX: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("00 06 01 03 00 04 00 01"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("00 05 01 03 02 11 5C"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("TX"), std::string::npos) << "frames belong on standard error";
}

TEST_F(Tools, SpecialTagsAndStatusProperties) {
    StartSim();
    EXPECT_EQ(HostJson({"online"})["online"], true);
    EXPECT_EQ(HostJson({"--start-offline", "online"})["online"], false);
    EXPECT_EQ(HostJson({"--start-offline", "online", "1"})["online"], true);
    const json iface = HostJson({"interface"});
    EXPECT_NE(iface.value("interface", std::string()).find(std::to_string(m_port)), std::string::npos)
        << iface;
    EXPECT_EQ(HostJson({"prop", "LOG"})["LOG"], 1); // mbhost's own log is on
    const std::string logFile = m_dir / "own.log";
    EXPECT_EQ(HostJson({"prop", "LOGFILE", logFile})["LOGFILE"], logFile);
    EXPECT_NE(Slurp(logFile).find("(after apply)"), std::string::npos);
    const json ev = HostJson({"events"});
    ASSERT_TRUE(ev["events"].is_array());
    EXPECT_NE(ev.dump().find("Connected"), std::string::npos) << ev; // the link's own event
    const RunResult bad = Host({"prop", "log"});
    EXPECT_EQ(bad.status, 1);
    const json st = HostJson({"status", "1"});
    EXPECT_EQ(st["exception"], 0);
    EXPECT_TRUE(st["time"].is_null());
    const RunResult cw = Host({"configwrite", "Varnel.Olderaddr=1"});
    EXPECT_EQ(cw.status, 0) << cw.err;
}

TEST_F(Tools, SerialRtuOverAPty) {
    m_sim = std::make_unique<Background>(std::vector<std::string>{kSim, "--pty", "--id", "3"});
    const std::string line = m_sim->WaitForLine("serving Modbus RTU on ");
    ASSERT_FALSE(line.empty()) << m_sim->Output();
    const std::string dev = line.substr(line.rfind(' ') + 1);
    MakeSettings({"--serial", dev, "-b", "19200"});
    const json j = HostJson({"read", "3", "1", "0", "1", "-c", "3"});
    EXPECT_EQ(j["values"], json::array({1111, 2222, 3333}));
    ASSERT_EQ(Host({"write", "3", "9", "0", "400", "-77"}).status, 0);
    EXPECT_EQ(HostJson({"read", "3", "9", "0", "400"})["values"], json::array({-77}));
    const RunResult r = Host({"--trace", "read", "4", "1", "0", "0"}); // nobody answers for id 4
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("TX: 04 03 00 00 00 01"), std::string::npos) << r.err;
    // With the default slave address in use N1 0 names no unit: the read goes to the default.
    const json d = HostJson({"-o", "Varnel.UseDefaultSlaveAddress=1", "-o", "Varnel.DefaultSlaveAddress=3",
                             "read", "0", "1", "0", "1"});
    EXPECT_EQ(d["values"], json::array({1111}));
}

// Names and values that a careless file format would damage.
TEST_F(Tools, SettingsFileRoundTripsEveryValueExactly) {
    MakeSettings({});
    std::string allBytes;
    for (int c = 1; c < 256; ++c)
        allBytes += static_cast<char>(c);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Test.CrLf", "line one\r\nline two\r\n"},
        {"Test.Backslashes", "C:\\Modbus.log \\n is not a line feed \\\\"},
        {"Test.Equals", "=a=b="},
        {"Test.Spaces", "  leading and trailing  "},
        {"Test.Tabs", "\tx\t"},
        {"Test.Hash", "# not a comment"},
        {"#Test.HashName", "v"},
        {"Test.Empty", ""},
        {"Test.Escapes", "\\x41\\r"},
        {"Test.AllBytes", allBytes},
        {"Test.Lone CR", "\r"},
    };
    // Keys of no table: stored only when asked for.
    std::vector<std::string> args = {"--no-check", "settings", "set"};
    for (const auto& kv : cases)
        args.push_back(kv.first + "=" + kv.second);
    ASSERT_EQ(Host(args).status, 0);
    const std::string file = Slurp(Settings());
    EXPECT_EQ(file.find('\r'), std::string::npos) << "a raw CR would not survive an editor";
    for (const auto& kv : cases) {
        SCOPED_TRACE(kv.first);
        const RunResult r = Host({"settings", "get", kv.first});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kv.second + "\n");
    }
    // Through the driver (drvSetSettingsHandle and back) nothing changes either.
    const RunResult u = Host({"settings", "update"});
    ASSERT_EQ(u.status, 0) << u.err;
    EXPECT_NE(u.out.find("unchanged"), std::string::npos) << u.out;
    EXPECT_EQ(Slurp(Settings()), file);
    // A value taken from a file keeps every byte, CR LF included.
    WriteFile(m_dir / "value.txt", "[Functions]\r\n[End]\r\n");
    ASSERT_EQ(Host({"--no-check", "settings", "set", "-F", "Test.FromFile=" + (m_dir / "value.txt")}).status,
              0);
    EXPECT_EQ(Host({"settings", "get", "Test.FromFile"}).out, "[Functions]\r\n[End]\r\n\n");
}

// Numbers as a register map writes them: leading zeros are decimal, 0x is hexadecimal.
TEST_F(Tools, NumbersWithLeadingZerosAreDecimal) {
    StartSim();
    ASSERT_EQ(Host({"write", "1", "1", "0", "0200", "0100", "0x10"}).status, 0);
    EXPECT_EQ(HostJson({"read", "1", "1", "0", "200", "-c", "2"})["values"], json::array({100, 16}));
    EXPECT_EQ(HostJson({"read", "01", "01", "0", "0200", "-c", "02"})["values"], json::array({100, 16}));
    ASSERT_EQ(Host({"write", "1", "6", "0", "260", "0123"}).status, 0); // BCD
    EXPECT_EQ(HostJson({"read", "1", "6", "0", "260"})["values"], json::array({123}));
    const RunResult bad = Host({"write", "1", "1", "0", "200", "0x"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("'0x' is not an integer"), std::string::npos) << bad.err;
}

TEST_F(Tools, ConnectionOptionsOfTheirOwnAreStored) {
    const std::string file = m_dir / "c.settings";
    struct {
        std::vector<std::string> options;
        std::vector<const char*> lines;
    } cases[] = {
        {{"--tcp", "[::1]:1502"}, {"\nIO.Ethernet.MainIP=::1\n", "\nIO.Ethernet.MainPort=1502\n"}},
        {{"--tcp", "::1"}, {"\nIO.Ethernet.MainIP=::1\n", "\nIO.Ethernet.MainPort=502\n"}},
        {{"--tcp", "plc.local:503"}, {"\nIO.Ethernet.MainIP=plc.local\n", "\nIO.Ethernet.MainPort=503\n"}},
        {{"--stop-bits", "2"}, {"\nIO.Serial.StopBits=2\n"}},
        {{"--retries", "3"}, {"\nIO.Retries=3\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        std::remove(file.c_str());
        ASSERT_EQ(RunProcess({kHost, "-s", file, "settings", "init"}).status, 0);
        std::vector<std::string> argv = {kHost, "-s", file};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"settings", "set"});
        const RunResult r = RunProcess(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = Slurp(file);
        for (const char* line : c.lines)
            EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(RunProcess({kHost, "-s", file, "--tcp", "[::1", "settings", "set"}).status, 1);
}

TEST_F(Tools, SettingsInitHoldsTheDriversDefaults) {
    const std::string home = m_dir / "home";
    fs::create_directory(home);
    const RunResult r = RunProcess(
        {"/usr/bin/env", "HOME=" + home, kHost, "-s", m_dir / "fresh.settings", "settings", "init"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string file = Slurp(m_dir / "fresh.settings");
    // On Linux the log of a new configuration is Modbus.log in the home directory.
    for (const std::string& line :
         {std::string("\nIO.Type=Serial\n"), std::string("\nIO.Serial.Baudrate=9600\n"),
          std::string("\nVarnel.Olderaddr=1\n"), "\nIO.Log.Filename=" + home + "/Modbus.log\n",
          std::string("\nVarnel.ConfigFile=[Functions]\\r\\nFunction:  01\\r\\nRead:  "
                      "03\\r\\n")})
        EXPECT_NE(file.find(line), std::string::npos) << line;
    const RunResult again = RunProcess({kHost, "-s", m_dir / "fresh.settings", "settings", "init"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("exists"), std::string::npos);
    const json fn = json::parse(
        RunProcess({kHost, "-s", m_dir / "fresh.settings", "--format", "json", "settings", "functions"}).out);
    EXPECT_EQ(fn["functions"][0]["type"], "word");
}

// Switching the log on without naming a file logs there, not into a file "C:\Modbus.log" of the
// current directory; the driver and the tools say the platform and the build, not Win32 and 2005.
TEST_F(Tools, LinuxDefaultsOnLinux) {
    StartSim();
    const std::string home = m_dir / "home";
    fs::create_directory(home);
    const RunResult r =
        RunProcess({"/usr/bin/env", "HOME=" + home, kHost, "--tcp", "127.0.0.1:" + std::to_string(m_port),
                    "-o", "IO.Log.Enable=1", "read", "-t", "4", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(Slurp(home + "/Modbus.log").find("IORead(1,1,0,1; size: 1)"), std::string::npos);
    EXPECT_FALSE(fs::exists("C:\\Modbus.log"));
    const RunResult info = RunProcess({kHost, "info"});
    EXPECT_NE(info.out.find("\nname:         Modbus driver v2.00 (Linux "), std::string::npos) << info.out;
    for (const std::string& tool : {kHost, kSim}) {
        const RunResult v = RunProcess({tool, "--version"});
        EXPECT_NE(v.out.find(" (Linux "), std::string::npos) << v.out;
        EXPECT_EQ(v.out.find("2005"), std::string::npos) << v.out;
    }
    // A driver that is not there is named, and no path of this build appears.
    const RunResult missing = RunProcess({kHost, "--driver", "/nonexistent/libmodbusdrv.so", "info"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "mbhost: cannot load the driver /nonexistent/libmodbusdrv.so: No such file or directory\n");
}

TEST_F(Tools, MalformedSettingsFileNamesTheLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"# c\nIO.Type=Serial\nno equals sign\n", "line 3: no '='"},
        {"A=\\q\n", "line 1: unknown escape"},
        {"A=ok\nB=\\x4\n", "line 2: \\x needs two hexadecimal digits"},
        {"A=trailing\\\n", "line 1: a lone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        WriteFile(Settings(), c.first);
        const RunResult r = Host({"settings", "show"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

TEST_F(Tools, HelpAndUsageErrors) {
    const RunResult help = RunProcess({kHost, "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* word :
         {"read", "write", "poll", "status", "events", "interface", "online", "configwrite", "prop", "config",
          "settings", "Exit status", "--trace", "--format"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    const std::vector<std::vector<std::string>> bad = {
        {kHost, "--bogus", "info"},
        {kHost, "read", "1", "1"},
        {kHost, "read", "1", "1", "0", "70000"},
        {kHost, "--format", "xml", "info"},
        {kHost, "--driver", "/nonexistent/libmodbusdrv.so", "info"},
        {kSim, "--exception", "hr:5"},
        {kSim, "--id", "300"},
    };
    for (const auto& argv : bad) {
        SCOPED_TRACE(argv[1]);
        const RunResult r = RunProcess(argv);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_FALSE(r.err.empty());
    }
}

struct QuickCase {
    const char* what;
    std::vector<std::string> args; // after --tcp; no settings file, no function table
    json values;
};

// mbpoll's everyday reach: table kind, type and orders from flags, Modbus addresses from 1 unless -0.
TEST_F(Tools, QuickAccessReadsEveryTableWithoutAFunctionTable) {
    StartSim();
    const QuickCase cases[] = {
        {"holding registers from 1", {"read", "-t", "4", "2", "-c", "2"}, json::array({1111, 2222})},
        {"holding registers from 0", {"-0", "read", "-t", "hr", "1", "-c", "2"}, json::array({1111, 2222})},
        {"coils", {"read", "-t", "0", "-0", "0", "-c", "4"}, json::array({1, 0, 1, 1})},
        {"discrete inputs", {"read", "-t", "1", "-0", "0", "-c", "3"}, json::array({1, 0, 1})},
        {"input registers", {"read", "-t", "3", "-0", "5", "-c", "2"}, json::array({1005, 1006})},
        {"float", {"read", "-t", "4:float", "-0", "20"}, json::array({3.14159274101257})},
        {"int32 high word first", {"read", "-t", "4:int32", "-0", "10"}, json::array({123456789})},
        {"int32 bytes swapped",
         {"read", "-t", "4:int32", "--swap-bytes", "-0", "12"},
         json::array({-123456789})},
        {"int32 low word first",
         {"read", "-t", "4:int32", "--swap-words", "-0", "14"},
         json::array({-123456789})},
        {"string of 16 bytes", {"read", "-t", "4:string:16", "-0", "30"}, json::array({"HELLO FROM MBSIM"})},
        {"bcd of 4 bytes", {"read", "-t", "4:bcd:4", "-0", "40"}, json::array({12345678})},
        {"slave 2", {"read", "-t", "4", "-a", "2", "-0", "99"}, json::array({2})},
        {"mbpoll's int", {"read", "-t", "4:int", "-0", "10"}, json::array({123456789})},
        {"mbpoll's hex", {"read", "-t", "4:hex", "-0", "1", "-c", "2"}, json::array({1111, 2222})},
    };
    const std::vector<std::string> tcp = {kHost, "--format", "json", "--tcp",
                                          "127.0.0.1:" + std::to_string(m_port)};
    for (const QuickCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = tcp;
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = RunProcess(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        const json j = json::parse(r.out);
        if (c.values[0].is_number_float())
            EXPECT_NEAR(j["values"][0].get<double>(), c.values[0].get<double>(), 1e-6);
        else
            EXPECT_EQ(j["values"], c.values);
    }
    // A write in one command, read back; text output shows the addresses.
    std::vector<std::string> w = {
        kHost, "--tcp", "127.0.0.1:" + std::to_string(m_port), "write", "-t", "4:int16", "-0", "600",
        "-7",  "8"};
    ASSERT_EQ(RunProcess(w).status, 0);
    const RunResult r = RunProcess({kHost, "--tcp", "127.0.0.1:" + std::to_string(m_port), "read", "-t",
                                    "4:int16", "-0", "600", "-c", "2"});
    EXPECT_NE(r.out.find("[600]: -7\n[601]: 8\n"), std::string::npos) << r.out;
    // A scan over slaves: 1 and 2 answer, 3 does not; the status says some failed.
    const RunResult scan = RunProcess({kHost, "--tcp", "127.0.0.1:" + std::to_string(m_port), "--timeout",
                                       "100", "read", "-t", "4", "-a", "1-3", "-0", "99"});
    EXPECT_EQ(scan.status, 4) << scan.err;
    EXPECT_NE(scan.out.find("[99]: 1\n"), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("[99]: 2\n"), std::string::npos) << scan.out;
}

// mbpoll's other conveniences: hex shown as hex, writes with 5 and 6, a string's size said, unit 255.
TEST_F(Tools, QuickAccessAsHandyAsMbpoll) {
    StartSim();
    const std::string tcp = "127.0.0.1:" + std::to_string(m_port);
    const RunResult hex = RunProcess({kHost, "--tcp", tcp, "read", "-t", "4:hex", "-0", "1"});
    EXPECT_NE(hex.out.find("[1]: 0x0457\n"), std::string::npos) << hex.out;
    // --single: function 6 for a register, 5 for a coil, in the frame itself.
    const std::pair<std::vector<std::string>, std::string> singles[] = {
        {{"write", "-t", "4", "--single", "-0", "100", "7"}, " 01 06 00 64 00 07"},
        {{"write", "-t", "0", "--single", "-0", "5", "1"}, " 01 05 00 05 FF 00"},
        {{"write", "-t", "4", "-0", "100", "8"}, " 01 10 00 64 00 01 02 00 08"},
    };
    for (const auto& c : singles) {
        SCOPED_TRACE(c.second);
        const RunResult w = RunHost(c.first, {"--tcp", tcp, "--trace"});
        EXPECT_EQ(w.status, 0) << w.err;
        EXPECT_NE(w.err.find(c.second), std::string::npos) << w.err;
    }
    EXPECT_NE(RunProcess({kHost, "--tcp", tcp, "read", "-t", "0", "-0", "5"}).out.find("[5]: 1\n"),
              std::string::npos);
    // A string without its size reads one register and says so.
    const RunResult str = RunProcess({kHost, "--tcp", tcp, "read", "-t", "4:string", "-0", "30"});
    EXPECT_NE(str.out.find("[30]: \"HE\"\n"), std::string::npos) << str.out;
    EXPECT_EQ(str.err,
              "mbhost: -t 4:string reads strings of 2 bytes (one register); give the size for longer ones, "
              "e.g. -t 4:string:16\n");
    // Unit 255, which many ModbusTCP devices answer.
    Background unit({kSim, "--port", "0", "--id", "255"});
    const std::string line = unit.WaitForLine("serving ModbusTCP on 127.0.0.1:");
    ASSERT_FALSE(line.empty()) << unit.Output();
    const RunResult r255 = RunProcess(
        {kHost, "--tcp", line.substr(line.rfind(' ') + 1), "read", "-t", "4", "-a", "255", "-0", "99"});
    EXPECT_NE(r255.out.find("[99]: 255\n"), std::string::npos) << r255.err;
    EXPECT_EQ(unit.Stop(), 0);
}

// RTU and ASCII frames over TCP, to mbsim serving as a serial-to-Ethernet gateway: --tcp with
// --mode rtu or ascii.
TEST_F(Tools, QuickAccessThroughAGateway) {
    for (const char* mode : {"rtu", "ascii"}) {
        SCOPED_TRACE(mode);
        const bool ascii = std::string(mode) == "ascii";
        std::vector<std::string> extra = {"--gateway", "--exception", "hr:5:2"};
        if (ascii) extra.push_back("--ascii");
        StartSim(extra, ascii ? "Modbus ASCII over TCP" : "Modbus RTU over TCP");
        const std::vector<std::string> gateway = {kHost, "--tcp", "127.0.0.1:" + std::to_string(m_port),
                                                  "--mode", mode};
        auto run = [&](std::vector<std::string> args) {
            args.insert(args.begin(), gateway.begin(), gateway.end());
            return RunProcess(args);
        };
        RunResult r = run({"read", "-t", "4", "2", "-c", "2"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("[2]: 1111\n[3]: 2222\n"), std::string::npos) << r.out;
        EXPECT_EQ(run({"write", "-t", "4", "-0", "700", "77"}).status, 0);
        r = run({"read", "-t", "4", "-0", "700"});
        EXPECT_NE(r.out.find("[700]: 77\n"), std::string::npos) << r.out << r.err;
        r = run({"read", "-t", "4", "-0", "5"});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(m_sim->Stop(), 0);
        m_sim.reset();
    }
}

TEST_F(Tools, QuickAccessRefusals) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"-t", "300", "read", "1"}, "--timeout"},
        {{"-t", "2", "read", "1"}, "-t takes the table"},
        {{"-t", "4:real", "read", "1"}, "unknown data type 'real'"},
        {{"-t", "0:float", "read", "1"}, "coils and discrete inputs are bits"},
        {{"-t", "3", "write", "1", "5"}, "input registers cannot be written"},
        {{"-t", "4", "read", "1", "1", "0", "1"}, "one Modbus ADDRESS"},
        {{"-t", "4", "-a", "1-x", "read", "1"}, "bad slave"},
        {{"-t", "4", "-s", "x.settings", "settings", "show"}, "-t is for read, write and poll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        const RunResult r = RunHost(c.first);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
    }
}

// Every bad setting is refused when it is saved, with the reason; the file stays as it was.
TEST_F(Tools, SettingsAreCheckedWhenSaved) {
    MakeSettings({});
    WriteFile(m_dir / "noend.ini", "[Functions]\nFunction: 1 Read: 3 Write: 16 Type: 6 Size: 2\n"
                                   "FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\n");
    WriteFile(m_dir / "type99.ini", "[Functions]\nFunction: 1 Read: 3 Write: 16 Type: 99 Size: 2\n"
                                    "FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\n[End]\n");
    WriteFile(m_dir / "id0.ini", "[Functions]\nFunction: 0 Read: 3 Write: 16 Type: 6 Size: 2\n"
                                 "FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\n[End]\n");
    WriteFile(m_dir / "plain.txt", "hello\n");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"settings", "set", "IO.TimeoutMs=abc"}, "IO.TimeoutMs = 'abc' is not a number from 1 to 600000"},
        {{"settings", "set", "IO.Timeout=5"}, "unknown setting 'IO.Timeout' (did you mean IO.TimeoutMs?)"},
        {{"-b", "-5", "settings", "set"}, "IO.Serial.Baudrate = '-5' is not a number"},
        {{"-b", "0", "settings", "set"}, "IO.Serial.Baudrate = '0' is not a number"},
        {{"-b", "12345", "settings", "set"}, "is not a supported baud rate"},
        {{"settings", "set", "Varnel.ModbusMode=3"}, "Varnel.ModbusMode = '3' is not a number from 0 to 2"},
        {{"settings", "set", "Varnel.Olderaddr=yes"}, "neither 0 (off) nor 1 (on)"},
        {{"settings", "set", "Varnel.DemoteAfterTimeouts=101"},
         "Varnel.DemoteAfterTimeouts = '101' is not a number from 0 to 100"},
        {{"settings", "set", "Varnel.DemotePeriodMs=50"},
         "Varnel.DemotePeriodMs = '50' is not a number from 100 to 3600000"},
        {{"settings", "set", "Varnel.MaxRequestsInFlight=0"},
         "Varnel.MaxRequestsInFlight = '0' is not a number from 1 to 16"},
        {{"settings", "set", "Varnel.TurnaroundMs=10001"},
         "Varnel.TurnaroundMs = '10001' is not a number from 0 to 10000"},
        {{"--turnaround", "10001", "settings", "set"}, "--turnaround: Value 10001 not in range"},
        {{"settings", "set", "IO.Type=Modem"}, "IO.Type = 'Modem' is neither 'Serial' nor 'Ethernet'"},
        {{"settings", "set", "-F", "Varnel.ConfigFile=" + (m_dir / "plain.txt")},
         m_dir / "plain.txt" + ": Varnel.ConfigFile: line 1: '[Functions]' expected, found 'hello'"},
        {{"--functions", m_dir / "noend.ini", "settings", "set"},
         m_dir / "noend.ini" + ": line 3: 'Function:' expected, but the text ends"},
        {{"--functions", m_dir / "type99.ini", "settings", "set"},
         "line 2: function 1 cannot be read or written: data type 99 has no name"},
        {{"--functions", m_dir / "id0.ini", "settings", "set"}, "line 2: function id 0 is outside 1 to 500"},
        // Empty values, and codes whose message lists their names.
        {{"settings", "set", "IO.TimeoutMs="}, "IO.TimeoutMs is empty: give a number from 1 to 600000"},
        {{"settings", "set", "Varnel.Olderaddr="}, "Varnel.Olderaddr is empty: give 0 (off) or 1 (on)"},
        {{"settings", "set", "IO.Serial.Parity=7"},
         "IO.Serial.Parity = '7' is not a number from 0 to 4 nor one of its names (0 none, 1 odd, 2 even, 3 "
         "mark, 4 "
         "space)"},
        {{"settings", "set", "IO.Serial.StopBits=three"}, "(0 one, 1 one-and-a-half, 2 two)"},
        {{"settings", "set", "Varnel.ModbusMode=tcp"},
         "ModbusTCP framing (Varnel.ModbusMode 2, --mode tcp) needs a TCP link"},
    };
    const std::string before = Slurp(Settings());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        const RunResult r = Host(c.first);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
        EXPECT_EQ(Slurp(Settings()), before);
    }
    // A directory is not a settings file, nor an empty one.
    const RunResult dir = RunProcess({kHost, "-s", m_dir.Path(), "settings", "check"});
    EXPECT_EQ(dir.status, 1);
    EXPECT_EQ(dir.err, "mbhost: " + m_dir.Path() + " is a directory, not a file\n");
    // Codes are taken by name and stored as their numbers, which every reader of settings takes.
    ASSERT_EQ(Host({"settings", "set", "IO.Serial.Parity=even", "IO.Serial.StopBits=Two",
                    "Varnel.ModbusMode=ascii"})
                  .status,
              0);
    for (const char* line : {"\nIO.Serial.Parity=2\n", "\nIO.Serial.StopBits=2\n", "\nVarnel.ModbusMode=1\n"})
        EXPECT_NE(Slurp(Settings()).find(line), std::string::npos) << line;
    // Known keys in any case are taken; --no-check stores anything, and check then finds it.
    EXPECT_EQ(Host({"settings", "set", "io.timeoutms=250"}).status, 0);
    EXPECT_EQ(Host({"settings", "set", "Varnel.DemoteAfterTimeouts=3", "Varnel.DemotePeriodMs=100"}).status,
              0);
    EXPECT_EQ(Host({"--turnaround", "250", "settings", "set"}).status, 0);
    EXPECT_NE(Slurp(Settings()).find("Varnel.TurnaroundMs=250\n"), std::string::npos);
    EXPECT_EQ(Host({"--no-check", "settings", "set", "IO.TimeoutMs=abc"}).status, 0);
    const RunResult check = Host({"settings", "check"});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.err.find("IO.TimeoutMs = 'abc'"), std::string::npos) << check.err;
    // The driver refuses to start; the first line says why.
    const RunResult start = Host({"read", "1", "1", "0", "1"});
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(start.err.rfind(
                  "mbhost: the driver did not start: I/O interface not created: IO.TimeoutMs = 'abc'", 0),
              0u)
        << start.err;
}

TEST_F(Tools, PollTagsOnTheCommandLineAndItsExitStatus) {
    StartSim({"--exception", "hr:5:2"});
    const RunResult two = Host({"poll", "1", "1", "0", "0", "pi 1 4 0 20", "-n", "1"});
    EXPECT_EQ(two.status, 1) << "four numbers or tag lines, not both: " << two.err;
    const RunResult r = Host({"poll", "1", "1", "0", "0", "1", "1", "0", "1", "-n", "1", "-i", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("0 of 2 reads failed"), std::string::npos) << r.out;
    // Every read failing alike gives the status a read gives: 1 refused, 3 exception.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"poll", "300 1 0 0", "-n", "2", "-i", "0"}, 1},
        {{"poll", "1 1 0 5", "-n", "2", "-i", "0"}, 3},
        {{"poll", "1 1 0 5", "1 1 0 0", "-n", "1", "-i", "0"}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first[1]);
        EXPECT_EQ(Host(c.first).status, c.second);
    }
}

TEST_F(Tools, AsciiAndParityOverAPty) {
    m_sim = std::make_unique<Background>(std::vector<std::string>{kSim, "--pty", "--ascii", "--id", "1"});
    const std::string line = m_sim->WaitForLine("serving Modbus ASCII on ");
    ASSERT_FALSE(line.empty()) << m_sim->Output();
    const std::string dev = line.substr(line.rfind(' ') + 1);
    // Parity and 7 data bits on a pty, run after run: a pty keeps 8 bits without parity.
    for (const char* bits : {"8", "7", "8"}) {
        SCOPED_TRACE(bits);
        const RunResult r =
            RunProcess({kHost,  "--format", "json", "--serial", dev,  "--mode", "ascii", "-b", "19200", "-P",
                        "even", "-d",       bits,   "read",     "-t", "4",      "-0",    "1",  "-c",    "2"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(json::parse(r.out)["values"], json::array({1111, 2222}));
    }
}

// Every exit status --help lists is explained in the README too.
TEST_F(Tools, HelpAndReadmeAgreeOnExitStatuses) {
    const RunResult help = RunProcess({kHost, "--help"});
    const std::string readme = Slurp(std::string(MODBUSDRV_SOURCE_DIR) + "/README.md");
    for (int code = 0; code <= 4; ++code) {
        SCOPED_TRACE(code);
        EXPECT_NE(help.out.find("\n  " + std::to_string(code) + "  "), std::string::npos) << help.out;
        EXPECT_NE(readme.find("| " + std::to_string(code) + " |"), std::string::npos);
    }
    for (const char* flag : {"--timeout", "-t,--table", "-a,--slave", "-0,--zero-based", "--swap-bytes",
                             "--no-check", "--single", "mbpoll's int", "even", "rtu ascii tcp"})
        EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
    for (const char* flag :
         {"--timeout", "-t 4", "-a 1-10", "-0", "--swap-bytes", "--swap-words", "--swap-dwords",
          "--reverse-frame", "--no-check", "settings check", "mbsim --pty --ascii", "--single", "4:hex",
          "Parity=even", "--damage", "libmodbusdrv-dev", "find_package(modbusdrv)", "lintian"})
        EXPECT_NE(readme.find(flag), std::string::npos) << flag;
}

TEST_F(Tools, DialogIsReportedAsNotAvailable) {
    MakeSettings({});
    const std::string before = Slurp(Settings());
    // No display at all: a modal dialog on an invisible platform would wait for ever.
    for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        unsetenv(v);
    const RunResult r = Host({"config"});
    // Without a display the driver has no dialog to show and answers -1.
    if (r.status == 0) GTEST_SKIP() << "a settings dialog was shown and accepted";
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not available"), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(Settings()), before);
}

} // namespace
