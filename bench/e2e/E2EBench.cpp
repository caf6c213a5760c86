// End-to-end benchmark: the driver loaded with dlopen and driven through its nine exports, like a
// host, against mbsim; in the same run and in alternating rounds, a libmodbus client and a raw
// client do the same Modbus requests against the same slave. Prints medians of transactions per
// second with their ratios to the raw client, CPU time, system calls and heap allocations per
// transaction, and how the time of one tag read grows with its size, with the log off and on.
//
// A transaction is one request and its answer. A tag write of 123 registers takes 3 of them over
// ModbusTCP (at most 50 registers per write request there) and 1 over RTU; the peers send exactly
// the requests the driver sends.
//
// --baseline LIBRARY adds a fourth client over ModbusTCP: another build of the driver (the code
// before a change), loaded beside this one and measured in the same alternating rounds, so that
// the two are compared side by side in one run.
//
// On the pty every client keeps RTU's silence of 1.75 ms before each request, the driver by
// itself, the others by a sleep: the rows compare the same work. --line runs the table on a line
// at the baud rate instead (LineBench.cpp).
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "FailureCost.h"
#include "InFlight.h"
#include "Interpose.h"
#include "LineBench.h"
#include "Median.h"
#include "Peers.h"
#include "drvapi.h"

namespace {

double Seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The driver library, reached only through its exports.
class CDriver {
  public:
    bool Load(const char* path = MODBUSDRV_SO) {
        m_lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!m_lib) {
            std::fprintf(stderr, "bench_e2e: %s\n", dlerror());
            return false;
        }
        SetSettings = reinterpret_cast<decltype(SetSettings)>(dlsym(m_lib, "drvSetSettingsHandle"));
        StartComm = reinterpret_cast<decltype(StartComm)>(dlsym(m_lib, "drvStartComm"));
        StopComm = reinterpret_cast<decltype(StopComm)>(dlsym(m_lib, "drvStopComm"));
        IO = reinterpret_cast<decltype(IO)>(dlsym(m_lib, "drvIO"));
        return SetSettings && StartComm && StopComm && IO;
    }

    // Starts the driver on a fresh settings value; the settings stay alive while it runs.
    bool Start(const std::vector<std::string>& settings) {
        Stop();
        m_settings = hvCreate();
        hvDim(m_settings, HV_TYPE_VARIANT_ARRAY, uint16_t(settings.size()));
        for (size_t i = 0; i < settings.size(); ++i)
            hvSetElemStr(m_settings, uint16_t(i), settings[i].c_str());
        SetSettings(m_settings);
        return StartComm(0, 0, 0, 0) == 1;
    }
    void Stop() {
        if (!m_settings) return;
        StopComm(0, 0, 0, 0);
        SetSettings(0);
        hvRelease(m_settings);
        m_settings = 0;
    }
    ~CDriver() { Stop(); }

    void (*SetSettings)(HVALUE) = nullptr;
    int16_t (*StartComm)(uint16_t, uint16_t, uint16_t, uint16_t) = nullptr;
    int16_t (*StopComm)(uint16_t, uint16_t, uint16_t, uint16_t) = nullptr;
    int16_t (*IO)(DRV_IO_REQUEST*, HVALUE) = nullptr;

  private:
    void* m_lib = nullptr;
    HVALUE m_settings = 0;
};

const char kFunctions[] = "[Functions]\r\nFunction: 1\r\nRead: 3\r\nWrite: 16\r\nType: 6\r\nSize: 2\r\n"
                          "FrameOrder: 0\r\nByteOrder: 0\r\nWordOrder: 0\r\nDWordOrder: 0\r\n[End]\r\n";

std::vector<std::string> DriverSettings(bool tcp, int port, const std::string& device,
                                        const std::string& log) {
    std::vector<std::string> s = {
        "IO.Type=" + std::string(tcp ? "Ethernet" : "Serial"),
        "IO.TimeoutMs=1000",
        "IO.TransferTimeoutMs=5000",
        "IO.Retries=0",
        "IO.RecoverPeriodSec=10",
        "IO.Log.Enable=" + std::string(log.empty() ? "0" : "1"),
        "IO.Log.Filename=" + log,
        "Varnel.ModbusMode=" + std::string(tcp ? "2" : "0"),
        "Varnel.Olderaddr=0",
        "Varnel.UseDefaultSlaveAddress=0",
        "Varnel.DefaultSlaveAddress=1",
        "Varnel.WaitSilenceOnError=1",
        std::string("Varnel.ConfigFile=") + kFunctions,
    };
    if (tcp) {
        s.push_back("IO.Ethernet.MainIP=127.0.0.1");
        s.push_back("IO.Ethernet.MainPort=" + std::to_string(port));
        s.push_back("IO.Ethernet.PingTimeoutMs=2000");
    } else {
        s.push_back("IO.Serial.Device=" + device);
        s.push_back("IO.Serial.Port=0");
        s.push_back("IO.Serial.Baudrate=115200");
        s.push_back("IO.Serial.DataBits=8");
        s.push_back("IO.Serial.Parity=0");
        s.push_back("IO.Serial.StopBits=0");
    }
    return s;
}

// One tag operation and the Modbus requests it consists of.
struct Op {
    std::string name;
    bool write = false;
    uint16_t registers = 0;
    std::vector<Job> jobs;
};

Op MakeOp(const char* name, bool write, uint16_t registers, uint16_t perRequest) {
    Op op{name, write, registers, {}};
    for (uint16_t left = registers; left > 0;) {
        const uint16_t n = std::min(left, perRequest);
        op.jobs.push_back({write, n});
        left = uint16_t(left - n);
    }
    return op;
}

// Something that performs one tag operation.
class CRunner {
  public:
    virtual ~CRunner() = default;
    virtual void Prepare(const Op& op) = 0;
    virtual bool RunOp() = 0;
};

class CDriverRunner final : public CRunner {
  public:
    // restart: settings to restart the driver with before each series (a pty's terminal settings
    // are shared by every client that has it open, so each series starts from the driver's own).
    explicit CDriverRunner(CDriver& d, std::vector<std::string> restart = {})
        : m_d(d), m_value(hvCreate()), m_restart(std::move(restart)) {}
    ~CDriverRunner() override { hvRelease(m_value); }
    void Prepare(const Op& op) override {
        if (!m_restart.empty() && !m_d.Start(m_restart)) std::fprintf(stderr, "bench_e2e: restart failed\n");
        m_req = HoldingRegisters(op.write, 1, 0, op.registers);
        if (op.write) {
            hvDim(m_value, HV_TYPE_VARIANT_ARRAY, op.registers);
            for (uint16_t i = 0; i < op.registers; ++i)
                hvSetElemU16(m_value, i, uint16_t(i * 7));
        }
    }
    bool RunOp() override { return m_d.IO(&m_req, m_value) == 1; }

  private:
    CDriver& m_d;
    HVALUE m_value;
    std::vector<std::string> m_restart;
    DRV_IO_REQUEST m_req{};
};

// The peers, one request per Job. silence: kept after each answer before the next request, as the
// driver keeps RTU's silence on a serial line (a pty is one as far as the driver knows).
class CPeerRunner final : public CRunner {
  public:
    explicit CPeerRunner(CClient& c, std::chrono::nanoseconds silence = {}) : m_c(c), m_silence(silence) {}
    void Prepare(const Op& op) override {
        m_jobs = op.jobs;
        m_c.Prepare(m_jobs);
    }
    bool RunOp() override {
        for (size_t i = 0; i < m_jobs.size(); ++i)
            if (!m_silence.Around([&] { return m_c.Run(i); })) return false;
        return true;
    }

  private:
    CClient& m_c;
    CSilence m_silence;
    std::vector<Job> m_jobs;
};

struct Sample {
    double tps = 0;      // transactions per second
    double cpuUs = 0;    // CPU time of this process per transaction
    double syscalls = 0; // per transaction
    double allocs = 0;   // per transaction
    double usPerOp = 0;  // wall time per tag operation
    bool ok = true;
};

Sample Measure(CRunner& r, const Op& op, int count) {
    Sample s;
    r.Prepare(op);
    for (int i = 0; i < 20; ++i) // warm-up: connection, caches, first-use allocations
        if (!r.RunOp()) {
            s.ok = false;
            return s;
        }
    counting::Enable(true);
    const counting::Counts c0 = counting::Now();
    const double cpu0 = CpuSeconds(), t0 = Seconds();
    for (int i = 0; i < count && s.ok; ++i)
        s.ok = r.RunOp();
    const double t1 = Seconds(), cpu1 = CpuSeconds();
    const counting::Counts c1 = counting::Now();
    counting::Enable(false);
    const double tx = double(count) * double(op.jobs.size());
    s.tps = tx / (t1 - t0);
    s.cpuUs = (cpu1 - cpu0) * 1e6 / tx;
    s.syscalls = double(c1.syscalls - c0.syscalls) / tx;
    s.allocs = double(c1.allocs - c0.allocs) / tx;
    s.usPerOp = (t1 - t0) * 1e6 / count;
    return s;
}

struct Row {
    std::string link, op;
    size_t requests = 1;
    std::vector<Sample> per[4]; // driver, libmodbus, raw, baseline
};

const char* kClients[4] = {"driver", "libmodbus", "raw", "driver (baseline)"};

struct Figures {
    double tps, cpuUs, syscalls, allocs;
};
Figures Medians(const std::vector<Sample>& v) {
    std::vector<double> a, b, c, d;
    for (const Sample& s : v) {
        a.push_back(s.tps);
        b.push_back(s.cpuUs);
        c.push_back(s.syscalls);
        d.push_back(s.allocs);
    }
    return {Median(a), Median(b), Median(c), Median(d)};
}

bool Flag(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

const char* TextArg(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return nullptr;
}

int Arg(int argc, char** argv, const char* name, int def) {
    const char* v = TextArg(argc, argv, name);
    return v ? std::atoi(v) : def;
}

int ClientIndex(const char* name) {
    for (int c = 0; c < 3; ++c)
        if (std::strcmp(kClients[c], name) == 0) return c;
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    // --row "TCP read 125" --client driver: one series of one client alone and no table, for
    // valgrind (scripts/bench.sh instr): the difference of two runs with different counts is the
    // cost of that many transactions, start-up and warm-up excluded.
    const char* onlyRow = TextArg(argc, argv, "--row");
    const char* onlyClientName = TextArg(argc, argv, "--client");
    const int onlyClient = onlyClientName ? ClientIndex(onlyClientName) : -1;
    if (onlyClientName && onlyClient < 0) {
        std::fprintf(stderr, "bench_e2e: --client takes driver, libmodbus or raw\n");
        return 1;
    }
    const bool single = onlyRow != nullptr;
    const int rounds = single ? 1 : std::max(1, Arg(argc, argv, "--rounds", 7));
    const int count = std::max(1, Arg(argc, argv, "--count", 2000));
    const int scaleCount = std::max(1, Arg(argc, argv, "--scale-count", count / 4));

    CDriver driver;
    if (!driver.Load()) return 1;
    const char* baselinePath = TextArg(argc, argv, "--baseline");
    CDriver baseline;
    if (baselinePath && !baseline.Load(baselinePath)) return 1;
    // The failure-cost table (FailureCost.cpp, with the baseline beside when given) runs after the
    // others; --failures-only runs it alone, --no-failures leaves it out.
    const auto failureClient = [](CDriver& d) {
        return FailureBenchDriver{[&d](const std::vector<std::string>& s) { return d.Start(s); },
                                  [&d] { d.Stop(); }, d.IO,
                                  [](bool tcp, int port, const std::string& device) {
                                      return DriverSettings(tcp, port, device, "");
                                  }};
    };
    const FailureBenchDriver failures = failureClient(driver), failuresBefore = failureClient(baseline);
    const FailureBenchDriver* before = baselinePath ? &failuresBefore : nullptr;
    const int failureRounds = std::max(1, Arg(argc, argv, "--failure-rounds", 3));
    if (!single && Flag(argc, argv, "--failures-only"))
        return RunFailureCost(failures, before, failureRounds) ? 0 : 2;
    // The in-flight table (InFlight.cpp) after the failure costs; --in-flight-only runs it alone,
    // --no-in-flight leaves it out.
    const int inFlightRounds = std::max(1, Arg(argc, argv, "--in-flight-rounds", 5));
    if (!single && Flag(argc, argv, "--in-flight-only"))
        return RunInFlightTable(failures, inFlightRounds) ? 0 : 2;
    // --line: the table on a line at the baud rate alone (--line-rounds N, --line-seconds S).
    if (!single && Flag(argc, argv, "--line"))
        return RunLineTable(failures, std::max(1, Arg(argc, argv, "--line-rounds", 3)),
                            std::max(1, Arg(argc, argv, "--line-seconds", 3)))
                   ? 0
                   : 2;

    char tmpl[] = "/tmp/bench_e2e.XXXXXX";
    const char* tmpDir = mkdtemp(tmpl);
    if (!tmpDir) return 1;
    const std::string logFile = std::string(tmpDir) + "/driver.log";

    std::vector<Row> rows;
    bool allOk = true;
    // --tcp-only / --rtu-only / --no-scaling narrow the run down, e.g. for a profiler.
    const bool tcpOnly = Flag(argc, argv, "--tcp-only"), rtuOnly = Flag(argc, argv, "--rtu-only");
    for (int link = 0; link < 2; ++link) {
        const bool tcp = link == 0;
        if ((tcp && rtuOnly) || (!tcp && tcpOnly)) continue;
        if (single && std::string(onlyRow).rfind(tcp ? "TCP " : "RTU pty ", 0) != 0) continue;
        CSimulator sim(tcp);
        if (!sim.Ok()) {
            std::fprintf(stderr, "bench_e2e: mbsim did not start\n");
            return 1;
        }
        if (!driver.Start(DriverSettings(tcp, sim.Port(), sim.Device(), ""))) {
            std::fprintf(stderr, "bench_e2e: drvStartComm failed\n");
            return 1;
        }
        // The baseline over ModbusTCP only: on the pty a second driver would share the port's input.
        const bool withBaseline = baselinePath && tcp;
        if (withBaseline && !baseline.Start(DriverSettings(tcp, sim.Port(), sim.Device(), ""))) {
            std::fprintf(stderr, "bench_e2e: drvStartComm of the baseline failed\n");
            return 1;
        }
        CLibmodbusClient lm(tcp, sim.Port(), sim.Device());
        CRawClient raw(tcp, sim.Port(), sim.Device());
        if (!lm.Ok() || !raw.Ok()) {
            std::fprintf(stderr, "bench_e2e: a peer client could not connect\n");
            return 1;
        }
        CDriverRunner dr(driver, tcp ? std::vector<std::string>() : DriverSettings(tcp, 0, sim.Device(), ""));
        const auto silence = tcp ? std::chrono::nanoseconds(0) : PtySilence();
        CPeerRunner lr(lm, silence), rr(raw, silence);
        CDriverRunner br(baseline);
        CRunner* runners[4] = {&dr, &lr, &rr, &br};
        const int clients = withBaseline ? 4 : 3;

        const uint16_t writePerRequest = tcp ? 50 : 123;
        const std::vector<Op> ops = {MakeOp("read 125", false, 125, 125), MakeOp("read 1", false, 1, 1),
                                     MakeOp("write 123", true, 123, writePerRequest)};
        const size_t first = rows.size();
        for (const Op& op : ops) {
            Row r;
            r.link = tcp ? "TCP" : "RTU pty";
            r.op = op.name;
            r.requests = op.jobs.size();
            rows.push_back(r);
        }
        for (int round = 0; round < rounds; ++round) {
            for (size_t k = 0; k < ops.size(); ++k) {
                if (single && rows[first + k].link + " " + ops[k].name != onlyRow) continue;
                // Alternate who goes first, so no client always runs on a warmer or colder machine.
                for (int j = 0; j < clients; ++j) {
                    const int c = (j + round) % clients;
                    if (single && onlyClient >= 0 && c != onlyClient) continue;
                    Sample s = Measure(*runners[c], ops[k], count);
                    if (!s.ok) {
                        std::fprintf(stderr, "bench_e2e: %s %s %s failed\n", rows[first + k].link.c_str(),
                                     ops[k].name.c_str(), kClients[c]);
                        allOk = false;
                    }
                    rows[first + k].per[c].push_back(s);
                }
            }
        }
        driver.Stop();
        baseline.Stop();
    }

    // Scaling: one tag read of n registers over ModbusTCP, split into requests of 125.
    const uint16_t sizes[] = {1, 10, 125, 250, 500, 1000, 2000};
    struct ScaleRow {
        uint16_t n;
        size_t requests;
        std::vector<double> off, on;
        double allocsOff = 0;
    };
    std::vector<ScaleRow> scale;
    if (!single && !Flag(argc, argv, "--no-scaling")) {
        CSimulator sim(true);
        if (!sim.Ok()) return 1;
        for (uint16_t n : sizes)
            scale.push_back({n, MakeOp("", false, n, 125).jobs.size(), {}, {}, 0});
        for (int round = 0; round < rounds; ++round) {
            for (int logOn = 0; logOn < 2; ++logOn) {
                if (!driver.Start(DriverSettings(true, sim.Port(), "", logOn ? logFile : ""))) return 1;
                CDriverRunner dr(driver);
                for (ScaleRow& sr : scale) {
                    const Op op = MakeOp("", false, sr.n, 125);
                    const int n = std::max(10, int(int64_t(scaleCount) * 125 / (int64_t(sr.n) + 125)));
                    Sample s = Measure(dr, op, n);
                    if (!s.ok) allOk = false;
                    (logOn ? sr.on : sr.off).push_back(s.usPerOp);
                    if (!logOn) sr.allocsOff = std::max(sr.allocsOff, s.allocs);
                }
                driver.Stop();
                unlink(logFile.c_str()); // the log must not grow across rounds
            }
        }
    }
    rmdir(tmpDir);

    if (single) {
        size_t measured = 0;
        for (const Row& r : rows)
            for (const std::vector<Sample>& per : r.per)
                measured += per.size();
        if (measured == 0) {
            std::fprintf(stderr,
                         "bench_e2e: no row \"%s\" (rows are e.g. \"TCP read 125\", \"RTU pty write 123\")\n",
                         onlyRow);
            return 1;
        }
        std::printf("%s, %s: %d tag operations %s\n", onlyRow,
                    onlyClientName ? onlyClientName : "every client", count, allOk ? "done" : "FAILED");
        return allOk ? 0 : 2;
    }

    std::printf("End-to-end: %d rounds, %d tag operations per client, row and round; medians.\n", rounds,
                count);
    std::printf("A transaction is one request and its answer; CPU, system calls and allocations are those "
                "of this process per transaction.\n\n");
    std::printf("| link | operation | requests | client | transactions/s | ratio to raw | CPU us/tx | "
                "syscalls/tx | allocs/tx |\n");
    std::printf("|---|---|---|---|---:|---:|---:|---:|---:|\n");
    struct Verdict {
        std::string text;
        bool ok;
    };
    std::vector<Verdict> verdicts;
    for (const Row& r : rows) {
        const Figures raw = Medians(r.per[2]);
        Figures f[4] = {};
        for (int c = 0; c < 4; ++c) {
            if (r.per[c].empty()) continue; // the baseline, when not asked for or not on this link
            f[c] = Medians(r.per[c]);
            std::printf("| %s | %s | %zu | %s | %.0f | %.3f | %.2f | %.2f | %.2f |\n", r.link.c_str(),
                        r.op.c_str(), r.requests, kClients[c], f[c].tps, raw.tps > 0 ? f[c].tps / raw.tps : 0,
                        f[c].cpuUs, f[c].syscalls, f[c].allocs);
        }
        const std::string name = r.link + " " + r.op;
        if (r.op != "read 1") {
            const double ratio = raw.tps > 0 ? f[0].tps / raw.tps : 0;
            char t[200];
            std::snprintf(t, sizeof t, "%s: driver %.3f of raw (>= 0.95), %.3f of libmodbus (> 1)",
                          name.c_str(), ratio, f[1].tps > 0 ? f[0].tps / f[1].tps : 0);
            verdicts.push_back({t, ratio >= 0.95 && f[0].tps > f[1].tps});
        }
        if (r.link == "TCP" && r.op != "write 123") {
            char t[200];
            std::snprintf(t, sizeof t, "%s: %.2f system calls per transaction (2)", name.c_str(),
                          f[0].syscalls);
            verdicts.push_back({t, f[0].syscalls <= 2.05});
        }
        char t[200];
        std::snprintf(t, sizeof t, "%s: %.2f heap allocations per transaction, log off (0)", name.c_str(),
                      f[0].allocs);
        verdicts.push_back({t, f[0].allocs == 0});
    }

    std::printf("\nScaling: one tag read over ModbusTCP, split into requests of 125 registers; medians.\n\n");
    std::printf(
        "| registers | requests | us per read, log off | us per request, log off | us per read, log on | "
        "us per request, log on | allocs/tx, log off |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const ScaleRow& sr : scale) {
        const double off = Median(sr.off), on = Median(sr.on);
        std::printf("| %u | %zu | %.1f | %.1f | %.1f | %.1f | %.2f |\n", unsigned(sr.n), sr.requests, off,
                    off / double(sr.requests), on, on / double(sr.requests), sr.allocsOff);
    }

    std::printf("\nTargets:\n");
    for (const Verdict& v : verdicts)
        std::printf("  [%s] %s\n", v.ok ? "met" : "NOT MET", v.text.c_str());
    if (!allOk) std::printf("  [NOT MET] some transactions failed (see standard error)\n");
    if (!single && !Flag(argc, argv, "--no-failures"))
        allOk = RunFailureCost(failures, before, failureRounds) && allOk;
    if (!single && !Flag(argc, argv, "--no-in-flight"))
        allOk = RunInFlightTable(failures, inFlightRounds) && allOk;
    return allOk ? 0 : 2;
}
