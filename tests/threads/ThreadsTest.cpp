// The driver's exports called from several host threads at once, as a host with one polling thread
// per screen, a UI thread that stops and starts the driver and a diagnostics thread would call
// them, against a pymodbus slave over ModbusTCP on loopback and over RTU on a socat pty pair.
//
// Every value read is checked against what the slave holds: each unit and each function (with its
// own byte order) has registers of its own, and every writer writes and reads back registers of its
// own. A call may fail only when it overlapped a stop; every other failure is a false one. The log
// that all threads write into must hold whole lines only, and no failure line but the one of a
// request sent away by a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DriverRig.h"
#include "TagRequest.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kStoppedLine[] = "drvIO: the driver was stopped before the request was sent!";

// The functions of the table: one register layout read in four byte orders.
enum Fn { F_WORD = 1, F_WORD_REVERSED = 2, F_DWORD_WORDS_SWAPPED = 3, F_DWORD_ALL_SWAPPED = 4 };
const Fn kFunctions[] = {F_WORD, F_WORD_REVERSED, F_DWORD_WORDS_SWAPPED, F_DWORD_ALL_SWAPPED};

std::string FunctionTable() {
    // id, type, size, frame, byte, word
    const int defs[][6] = {{F_WORD, 6, 2, 0, 0, 0},
                           {F_WORD_REVERSED, 6, 2, 1, 0, 0},
                           {F_DWORD_WORDS_SWAPPED, 7, 4, 0, 0, 1},
                           {F_DWORD_ALL_SWAPPED, 7, 4, 0, 1, 1}};
    std::string t = "[Functions]\r\n";
    for (const auto& d : defs)
        t += "Function: " + std::to_string(d[0]) +
             "\r\nRead: 3\r\nWrite: 16\r\nType: " + std::to_string(d[1]) +
             "\r\nSize: " + std::to_string(d[2]) + "\r\nFrameOrder: " + std::to_string(d[3]) +
             "\r\nByteOrder: " + std::to_string(d[4]) + "\r\nWordOrder: " + std::to_string(d[5]) +
             "\r\nDWordOrder: 0\r\n";
    return t + "[End]\r\n";
}

bool IsDword(Fn f) {
    return f == F_DWORD_WORDS_SWAPPED || f == F_DWORD_ALL_SWAPPED;
}

uint16_t Swap16(uint16_t v) {
    return uint16_t((v >> 8) | (v << 8));
}
uint32_t Swap32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

enum Mode { TCP, RTU };
const char* ModeName(Mode m) {
    return m == TCP ? "tcp" : "rtu";
}

// The elements a read through f of the given registers gives. ModbusTCP keeps the data bytes of an
// answer as they came, whatever the frame order says.
std::vector<uint32_t> AsRead(Mode mode, Fn f, const std::vector<uint16_t>& regs) {
    if (mode == TCP && f == F_WORD_REVERSED) f = F_WORD;
    std::vector<uint32_t> out;
    const size_t n = regs.size();
    switch (f) {
    case F_WORD:
        for (uint16_t r : regs)
            out.push_back(r);
        break;
    case F_WORD_REVERSED: // the answer's data bytes come last first
        for (size_t i = 0; i < n; ++i)
            out.push_back(Swap16(regs[n - 1 - i]));
        break;
    case F_DWORD_WORDS_SWAPPED:
        for (size_t i = 0; i + 1 < n; i += 2)
            out.push_back((uint32_t(regs[i + 1]) << 16) | regs[i]);
        break;
    case F_DWORD_ALL_SWAPPED:
        for (size_t i = 0; i + 1 < n; i += 2)
            out.push_back(Swap32((uint32_t(regs[i]) << 16) | regs[i + 1]));
        break;
    }
    return out;
}

// Registers of their own for every unit and function: readers at 100 + 100 * k, writers at
// 1000 + 100 * k. Each reader reads 20 registers.
constexpr uint16_t kRegs = 20;
uint16_t ReaderBase(uint16_t unit, Fn f) {
    return uint16_t(100 + 100 * ((unit - 1) * 4 + (f - 1)));
}
uint16_t WriterBase(uint16_t unit, Fn f) {
    return uint16_t(1000 + 100 * ((unit - 1) * 4 + (f - 1)));
}
// What the readers' registers hold: distinct per unit, function and register.
uint16_t Pattern(uint16_t unit, Fn f, uint16_t i) {
    return uint16_t(unit * 0x4000 + f * 0x0800 + i * 0x31 + 0x15);
}

// Outcome counts of one run of racing threads.
struct Tally {
    std::atomic<int> ok{0}, allowedFailures{0}, falseFailures{0}, wrongValues{0};
    std::mutex m;
    std::vector<std::string> problems; // the first few, for the failure message

    void Problem(std::atomic<int>& counter, const std::string& what) {
        ++counter;
        std::lock_guard<std::mutex> g(m);
        if (problems.size() < 10) problems.push_back(what);
    }
    std::string Problems() {
        std::lock_guard<std::mutex> g(m);
        std::string s;
        for (const auto& p : problems)
            s += "  " + p + "\n";
        return s;
    }
};

class ThreadsIT : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(drv.Ok()) << dlerror();
        ASSERT_FALSE(dir.path.empty());
        logFile = dir.path + "/driver.log";
        int port = 0;
        if (GetParam() == TCP) {
            slave =
                std::make_unique<Peer>(std::vector<std::string>{"/usr/bin/python3", PYMODBUS_SLAVE, "tcp"});
            port = slave->WaitReady();
            ASSERT_GT(port, 0) << "the pymodbus slave did not start";
        } else {
            pty = std::make_unique<PtyPair>(dir.path);
            ASSERT_TRUE(pty->Ready());
            // Held open by the test, so that socat does not end when the driver closes its end at a
            // stop; this descriptor never reads, so every byte still goes to the driver.
            ptyHolder = open(pty->driverEnd.c_str(), O_RDWR | O_NOCTTY);
            ASSERT_GE(ptyHolder, 0);
            slave = std::make_unique<Peer>(
                std::vector<std::string>{"/usr/bin/python3", PYMODBUS_SLAVE, "rtu", pty->slaveEnd});
            ASSERT_EQ(slave->WaitReady(), 0) << "the pymodbus slave did not start";
        }
        // Time-outs far above the slave's answer times: a failure here is the driver's, not a slow peer's.
        settingsList = {
            {"IO.Type", GetParam() == TCP ? "Ethernet" : "Serial"},
            {"IO.Ethernet.MainIP", "127.0.0.1"},
            {"IO.Ethernet.MainPort", std::to_string(port)},
            {"IO.Ethernet.PingTimeoutMs", "3000"},
            {"IO.Serial.Device", GetParam() == TCP ? "" : pty->driverEnd},
            {"IO.Serial.Baudrate", "9600"},
            {"IO.TimeoutMs", "2000"},
            {"IO.TransferTimeoutMs", "6000"},
            {"IO.Retries", "0"},
            {"IO.RecoverPeriodSec", "1"},
            {"IO.Log.Enable", "1"},
            {"IO.Log.Filename", logFile},
            {"Varnel.ModbusMode", GetParam() == TCP ? "2" : "0"},
            {"Varnel.Olderaddr", "0"},
            {"Varnel.WaitSilenceOnError", "1"},
            {"Varnel.ConfigFile", FunctionTable()},
        };
        ASSERT_TRUE(Fill(settings, settingsList));
        ASSERT_TRUE(Fill(otherSettings, settingsList));
        drv.setSettings(settings.h);
        ASSERT_EQ(drv.start(0, 0, 0, 0), 1);
        // The readers' registers, written once through the plain function.
        for (uint16_t unit : {1, 2})
            for (Fn f : kFunctions) {
                std::vector<uint32_t> words;
                for (uint16_t i = 0; i < kRegs; ++i)
                    words.push_back(Pattern(unit, f, i));
                ASSERT_EQ(Write(unit, F_WORD, ReaderBase(unit, f), words), 1)
                    << "unit " << unit << " fn " << f;
            }
    }
    void TearDown() override {
        drv.stop(0, 0, 0, 0);
        drv.setSettings(0);
        slave.reset();
        if (ptyHolder >= 0) close(ptyHolder);
        pty.reset();
    }

    using Settings = std::vector<std::pair<std::string, std::string>>;
    static bool Fill(Value& v, const Settings& s) {
        if (!hvDim(v.h, HV_TYPE_VARIANT_ARRAY, uint16_t(s.size()))) return false;
        for (size_t i = 0; i < s.size(); ++i)
            if (!hvSetElemStr(v.h, uint16_t(i), (s[i].first + "=" + s[i].second).c_str())) return false;
        return true;
    }

    int16_t Read(uint16_t unit, Fn f, uint16_t address, uint16_t elements, std::vector<uint32_t>& out) {
        Value v;
        DRV_IO_REQUEST r = TagRequest(DRV_OP_BLOCK_READ, unit, f, 0, address, elements);
        const int16_t result = drv.io(&r, v.h);
        out.clear();
        if (result != 1) return result;
        for (uint16_t i = 0; i < elements; ++i) {
            uint32_t e = 0xDEADBEEF;
            if (!hvGetElemU32(v.h, i, &e)) e = 0xDEADBEEF;
            out.push_back(e);
        }
        return result;
    }
    int16_t Write(uint16_t unit, Fn f, uint16_t address, const std::vector<uint32_t>& elements) {
        Value v;
        hvDim(v.h, HV_TYPE_VARIANT_ARRAY, uint16_t(elements.size()));
        for (size_t i = 0; i < elements.size(); ++i)
            hvSetElemU32(v.h, uint16_t(i), elements[i]);
        DRV_IO_REQUEST r = TagRequest(DRV_OP_BLOCK_WRITE, unit, f, 0, address, uint16_t(elements.size()));
        return drv.io(&r, v.h);
    }

    // Runs the workers side by side until the deadline; each worker is called again and again with
    // its own index and the running count of its calls.
    void Race(std::chrono::milliseconds length, const std::vector<std::function<void(int)>>& workers) {
        const auto end = Clock::now() + length;
        std::vector<std::thread> threads;
        for (size_t w = 0; w < workers.size(); ++w)
            threads.emplace_back([&, w] {
                for (int n = 0; Clock::now() < end; ++n)
                    workers[w](n);
            });
        for (auto& t : threads)
            t.join();
    }
    void Summary(const char* what, Tally& t, int stops = 0) {
        std::printf("%s over %s: %d right, %d failed across a stop, %d stops\n", what, ModeName(GetParam()),
                    t.ok.load(), t.allowedFailures.load(), stops);
    }

    // Classifies one call of the exports: a failure is allowed only when a stop overlapped it.
    template <class Call> bool Checked(Tally& t, const std::string& what, Call&& call) {
        const uint64_t before = epoch.load();
        const int16_t result = call();
        const uint64_t after = epoch.load();
        if (result == 1) return true;
        if (before != after || (before & 1)) {
            ++t.allowedFailures;
            // While no driver runs every call fails at once; a host would not spin on it either.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            t.Problem(t.falseFailures, what + " failed while the driver ran");
        }
        return false;
    }

    // One read through f, every element checked against what it must give.
    void ReadAndCheck(Tally& t, const std::string& what, uint16_t unit, Fn f, uint16_t address,
                      const std::vector<uint32_t>& expected) {
        std::vector<uint32_t> got;
        if (!Checked(t, what, [&] { return Read(unit, f, address, uint16_t(expected.size()), got); })) return;
        if (got != expected)
            t.Problem(t.wrongValues, what + " gave other values");
        else
            ++t.ok;
    }

    // A reader of the registers of one unit and function, every element checked.
    std::function<void(int)> Reader(Tally& t, uint16_t unit, Fn f) {
        return [this, &t, unit, f](int) {
            std::vector<uint16_t> regs;
            for (uint16_t i = 0; i < kRegs; ++i)
                regs.push_back(Pattern(unit, f, i));
            ReadAndCheck(t, "read of unit " + std::to_string(unit) + " fn " + std::to_string(f), unit, f,
                         ReaderBase(unit, f), AsRead(GetParam(), f, regs));
        };
    }

    // A writer of registers of its own: writes a new pattern through its function and reads it back.
    std::function<void(int)> Writer(Tally& t, uint16_t unit, Fn f) {
        return [this, &t, unit, f](int n) {
            const uint16_t count = IsDword(f) ? kRegs / 2 : kRegs;
            std::vector<uint32_t> elements;
            std::vector<uint16_t> regs; // what the slave holds after the write
            for (uint16_t i = 0; i < count; ++i) {
                const uint32_t e = IsDword(f)
                                       ? (uint32_t(unit) << 28) | (uint32_t(f) << 24) | (uint32_t(n) << 8) | i
                                       : uint32_t((unit << 14) | (f << 11) | ((n * 7 + i) & 0x7FF));
                elements.push_back(e);
            }
            const std::string what = "write of unit " + std::to_string(unit) + " fn " + std::to_string(f);
            if (!Checked(t, what, [&] { return Write(unit, f, WriterBase(unit, f), elements); })) return;
            // Words are written as they are (the frame order reverses answers only); double words
            // read back as written.
            std::vector<uint32_t> expected = elements;
            if (f == F_WORD_REVERSED) {
                for (uint32_t e : elements)
                    regs.push_back(uint16_t(e));
                expected = AsRead(GetParam(), f, regs);
            }
            ReadAndCheck(t, what + " read back", unit, f, WriterBase(unit, f), expected);
        };
    }

    std::vector<std::function<void(int)>> ReadersAndWriters(Tally& t) {
        std::vector<std::function<void(int)>> w;
        for (uint16_t unit : {1, 2})
            for (Fn f : kFunctions)
                w.push_back(Reader(t, unit, f));
        for (Fn f : kFunctions)
            w.push_back(Writer(t, uint16_t(f % 2 + 1), f));
        return w;
    }

    // The log's lines, each checked to be whole: one timestamp at its start and none after it.
    std::vector<std::string> WholeLogLines() {
        std::ifstream in(logFile);
        std::vector<std::string> lines;
        const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            EXPECT_TRUE(std::regex_search(l, m, stamp) && m.position(0) == 0) << "not a whole line: " << l;
            EXPECT_FALSE(std::regex_search(l.cbegin() + 1, l.cend(), stamp)) << "two lines in one: " << l;
            lines.push_back(l);
        }
        return lines;
    }
    // Lines that tell of a failure, but for the line of a request sent away by a stop.
    std::vector<std::string> FailureLines(const std::vector<std::string>& lines, int& stoppedLines) {
        static const char* const kFailures[] = {"failed", "error", "Error",
                                                "ERROR",  "wrong", "not connected"};
        std::vector<std::string> bad;
        stoppedLines = 0;
        for (const auto& l : lines) {
            if (l.find(kStoppedLine) != std::string::npos) {
                ++stoppedLines;
                continue;
            }
            for (const char* f : kFailures)
                if (l.find(f) != std::string::npos) {
                    bad.push_back(l);
                    break;
                }
        }
        return bad;
    }

    Driver drv{MODBUSDRV_SO};
    TempDir dir;
    std::string logFile;
    std::unique_ptr<PtyPair> pty;
    int ptyHolder = -1;
    std::unique_ptr<Peer> slave;
    Settings settingsList;
    Value settings, otherSettings;
    // Odd while a stop and the start after it run; bumped on both sides of them.
    std::atomic<uint64_t> epoch{0};
};

std::chrono::milliseconds RaceLength(Mode m) {
    // The pty slave answers far slower than the TCP one; both runs make hundreds of transactions.
    return std::chrono::milliseconds(m == TCP ? 2000 : 3000);
}

// Readers of two units and four byte orders, and writers, on one link: every call succeeds and
// every reader gets exactly its own registers in its own order.
TEST_P(ThreadsIT, ReadersAndWritersGetOnlyTheirOwnValues) {
    Tally t;
    Race(RaceLength(GetParam()), ReadersAndWriters(t));
    Summary("readers and writers", t);
    EXPECT_GT(t.ok.load(), 100);
    EXPECT_EQ(t.falseFailures.load(), 0) << t.Problems();
    EXPECT_EQ(t.wrongValues.load(), 0) << t.Problems();
    EXPECT_EQ(t.allowedFailures.load(), 0);
    drv.stop(0, 0, 0, 0);
    int stopped = 0;
    const auto bad = FailureLines(WholeLogLines(), stopped);
    EXPECT_TRUE(bad.empty()) << bad.front();
    EXPECT_EQ(stopped, 0);
}

// The same with a thread that stops and starts the driver again and again, one that reads and sets
// the status properties and one that hands over settings: failures only across a stop, each with
// its line, and never a wrong value.
TEST_P(ThreadsIT, StopStartStatusAndSettingsRacers) {
    Tally t;
    std::vector<std::function<void(int)>> workers = ReadersAndWriters(t);
    std::atomic<int> failedStarts{0}, stops{0};
    workers.push_back([&](int) {
        ++epoch;
        drv.stop(0, 0, 0, 0);
        const int16_t started = drv.start(0, 0, 0, 0);
        ++epoch;
        ++stops;
        if (started != 1) ++failedStarts;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    });
    workers.push_back([&](int n) {
        Value v;
        const bool file = n % 2 == 1;
        const char* name = file ? "LOGFILE" : "LOG";
        if (!Checked(t, std::string("drvGetStatus ") + name, [&] { return drv.getStatus(name, v.h); }))
            return;
        const char* text = nullptr;
        int32_t on = -1;
        const bool right =
            file ? hvGetStr(v.h, &text) && text && logFile == text : hvGetInt(v.h, &on) && on == 1;
        if (!right) t.Problem(t.wrongValues, std::string("drvGetStatus ") + name + " gave another value");
        Value set;
        if (file)
            hvSetStr(set.h, logFile.c_str());
        else
            hvSetInt(set.h, 1);
        Checked(t, std::string("drvSetStatus ") + name, [&] { return drv.setStatus(name, set.h); });
    });
    workers.push_back([&](int n) {
        // Two values of the same settings, so that every start finds the same driver.
        drv.setSettings(n % 2 ? otherSettings.h : settings.h);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    Race(RaceLength(GetParam()), workers);
    Summary("readers, writers and racers", t, stops.load());
    EXPECT_GT(stops.load(), 5);
    EXPECT_EQ(failedStarts.load(), 0);
    EXPECT_GT(t.ok.load(), 100);
    EXPECT_EQ(t.falseFailures.load(), 0) << t.Problems();
    EXPECT_EQ(t.wrongValues.load(), 0) << t.Problems();
    drv.stop(0, 0, 0, 0);
    int stopped = 0;
    const auto bad = FailureLines(WholeLogLines(), stopped);
    EXPECT_TRUE(bad.empty()) << bad.front();
    // Readers queue all the time, so stops send some of them away.
    EXPECT_GT(stopped, 0);
    EXPECT_LE(stopped, t.allowedFailures.load()) << "a stopped-before-sent line for a call that did not fail";
}

// A stop while one request holds the link (in a long swap-address pause) and another waits for its
// turn: the stop ends the pause at once, neither request is sent, and each answers -1 with the line.
TEST_P(ThreadsIT, AStopSendsTheWaitingRequestAwayAndCutsThePauseShort) {
    drv.stop(0, 0, 0, 0);
    settingsList.push_back({"Varnel.UseSwapAddressDelay", "1"});
    settingsList.push_back({"Varnel.SwapAddressDelay", "60000"});
    ASSERT_TRUE(Fill(settings, settingsList));
    drv.setSettings(settings.h);
    ASSERT_EQ(drv.start(0, 0, 0, 0), 1);
    std::vector<uint32_t> got;
    ASSERT_EQ(Read(1, F_WORD, ReaderBase(1, F_WORD), 2, got), 1);

    std::atomic<int> pausing{0}, waiting{0};
    std::atomic<bool> waitingDone{false};
    std::thread holder([&] {
        std::vector<uint32_t> g;
        pausing = Read(2, F_WORD, ReaderBase(2, F_WORD), 2, g); // another slave: pauses a minute
    });
    // The pause has begun once its line is in the log.
    bool inPause = false;
    for (int i = 0; i < 1000 && !inPause; ++i) {
        for (const auto& l : WholeLogLines())
            if (l.find("Swap Delay 60000ms...") != std::string::npos) inPause = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(inPause);
    std::thread waiter([&] {
        std::vector<uint32_t> g;
        waiting = Read(2, F_WORD, ReaderBase(2, F_WORD), 2, g);
        waitingDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(waitingDone.load()) << "the second request must wait for the turn";
    EXPECT_EQ(drv.stop(0, 0, 0, 0), 1);
    holder.join();
    waiter.join();
    EXPECT_EQ(pausing.load(), -1);
    EXPECT_EQ(waiting.load(), -1);
    const auto lines = WholeLogLines();
    int stopLine = -1, stoppedLines = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("drvStopComm(0,0,0,0)") != std::string::npos) stopLine = int(i);
        if (lines[i].find(kStoppedLine) != std::string::npos) {
            ++stoppedLines;
            EXPECT_GT(int(i), stopLine) << "after the stop";
        }
    }
    EXPECT_EQ(stoppedLines, 2);
}

INSTANTIATE_TEST_SUITE_P(Links, ThreadsIT, ::testing::Values(TCP, RTU),
                         [](const auto& p) { return std::string(ModeName(p.param)); });

} // namespace
