// The in-flight table. mbsim serves the registers; delay_proxy (started here on loopback, stopped by
// its pid) holds every chunk 10 or 50 ms each way; the clients do the same requests: the read of
// 2,000 registers as 16 requests of 125, the write of 1,000 as 20 requests of 50 (the most one
// ModbusTCP write of the driver carries). libmodbus and the driver run in this process, Qt SerialBus
// (bench_qt_client, when built) and pymodbus (pymodbus_client.py) as child processes that print the
// milliseconds of each operation. Medians; round trips are the time over the proxy's round trip.
#include "InFlight.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Median.h"
#include "Peers.h"

namespace {

constexpr uint16_t kReadRegisters = 2000, kReadPerRequest = 125;
constexpr uint16_t kWriteRegisters = 1000, kWritePerRequest = 50;

double NowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A child process whose standard output is read line by line; stopped by its pid.
class CChild {
  public:
    explicit CChild(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe(fds) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], 1);
            const int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) dup2(devnull, 2);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        m_out = fds[0];
    }
    ~CChild() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
    }
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    // The first line of its output within limitMs ("" when none came).
    std::string Line(int limitMs) {
        std::string line;
        const double end = NowMs() + limitMs;
        while (m_out >= 0 && NowMs() < end) {
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(m_out, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }

  private:
    pid_t m_pid = -1;
    int m_out = -1;
};

// The port of a proxy that delays delayMs each way in front of the slave's port.
class CProxy {
  public:
    CProxy(int slavePort, int delayMs)
        : m_child({DELAY_PROXY_EXE, std::to_string(slavePort), std::to_string(delayMs)}) {
        const std::string line = m_child.Line(5000);
        if (line.rfind("READY ", 0) == 0) port = std::atoi(line.c_str() + 6);
    }
    int port = 0;

  private:
    CChild m_child;
};

struct Op {
    bool write;
    uint16_t registers, perRequest;
};
const Op kOps[2] = {{false, kReadRegisters, kReadPerRequest}, {true, kWriteRegisters, kWritePerRequest}};

// A client: the milliseconds of `rounds` operations after one to warm up, or none on a failure.
struct Client {
    const char* name;
    std::function<std::vector<double>(int port, const Op& op, int rounds)> run;
};

// A peer program that prints "OK ms ms ...".
std::vector<double> RunPeerProgram(std::vector<std::string> argv, int port, const Op& op, int rounds) {
    argv.insert(argv.end(), {std::to_string(port), op.write ? "write" : "read", std::to_string(op.registers),
                             std::to_string(op.perRequest), std::to_string(rounds)});
    CChild child(argv);
    std::istringstream in(child.Line(120000));
    std::string status;
    in >> status;
    std::vector<double> ms;
    for (double t; in >> t;)
        ms.push_back(t);
    if (status != "OK" || int(ms.size()) != rounds) return {};
    return ms;
}

std::vector<double> RunLibmodbus(int port, const Op& op, int rounds) {
    CLibmodbusClient lm(true, port, "");
    if (!lm.Ok()) return {};
    std::vector<Job> jobs;
    for (uint16_t left = op.registers; left > 0;) {
        const uint16_t n = std::min(left, op.perRequest);
        jobs.push_back({op.write, n});
        left = uint16_t(left - n);
    }
    lm.Prepare(jobs);
    std::vector<double> ms;
    for (int r = 0; r <= rounds; ++r) {
        const double t0 = NowMs();
        for (size_t i = 0; i < jobs.size(); ++i)
            if (!lm.Run(i)) return {};
        if (r > 0) ms.push_back(NowMs() - t0);
    }
    return ms;
}

std::vector<double> RunDriver(const FailureBenchDriver& d, uint32_t inFlight, int port, const Op& op,
                              int rounds) {
    std::vector<std::string> s = d.settings(true, port, "");
    PutSetting(s, "Varnel.MaxRequestsInFlight", std::to_string(inFlight));
    if (!d.start(s)) return {};
    DRV_IO_REQUEST r{};
    r.wVersion = DRV_IO_REQUEST_VERSION;
    r.wOperation = op.write ? DRV_OP_WRITE : DRV_OP_READ;
    r.wCount = r.wSize = op.registers;
    r.N1 = 1;
    r.N2 = 1;
    const HVALUE v = hvCreate();
    if (op.write) {
        hvDim(v, HV_TYPE_VARIANT_ARRAY, op.registers);
        for (uint16_t i = 0; i < op.registers; ++i)
            hvSetElemU16(v, i, uint16_t(i * 7));
    }
    std::vector<double> ms;
    for (int k = 0; k <= rounds; ++k) {
        const double t0 = NowMs();
        if (d.io(&r, v) != 1) {
            ms.clear();
            break;
        }
        if (k > 0) ms.push_back(NowMs() - t0);
    }
    hvRelease(v);
    d.stop();
    return ms;
}

bool Exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

} // namespace

bool RunInFlightTable(const FailureBenchDriver& driver, int rounds) {
    CSimulator sim(true);
    if (!sim.Ok()) {
        std::fprintf(stderr, "bench_e2e: mbsim did not start\n");
        return false;
    }
    std::vector<Client> clients = {
        {"libmodbus (one at a time)", RunLibmodbus},
        {"pymodbus (one at a time)",
         [](int port, const Op& op, int n) {
             return RunPeerProgram({"/usr/bin/python3", PYMODBUS_CLIENT}, port, op, n);
         }},
    };
    if (Exists(QT_CLIENT_EXE))
        clients.push_back({"Qt SerialBus (all at once)", [](int port, const Op& op, int n) {
                               return RunPeerProgram({QT_CLIENT_EXE}, port, op, n);
                           }});
    else
        std::printf("(Qt SerialBus client not built: qt6-serialbus-dev is missing)\n");
    for (uint32_t window : {1u, 16u})
        clients.push_back({window == 1 ? "driver, MaxRequestsInFlight 1" : "driver, MaxRequestsInFlight 16",
                           [&driver, window](int port, const Op& op, int n) {
                               return RunDriver(driver, window, port, op, n);
                           }});

    struct Row {
        int delayMs;
        std::string client;
        double ms[2];
    };
    std::vector<Row> rows;
    bool ok = true;
    for (int delayMs : {0, 10, 50}) {
        std::unique_ptr<CProxy> proxy;
        int port = sim.Port();
        if (delayMs > 0) {
            proxy = std::make_unique<CProxy>(sim.Port(), delayMs);
            port = proxy->port;
            if (port <= 0) {
                std::fprintf(stderr, "bench_e2e: delay_proxy did not start\n");
                return false;
            }
        }
        const int n = delayMs > 0 ? rounds : 5 * rounds;
        for (const Client& c : clients) {
            Row row{delayMs, c.name, {0, 0}};
            for (int k = 0; k < 2; ++k) {
                const std::vector<double> ms = c.run(port, kOps[k], n);
                if (ms.empty()) {
                    std::fprintf(stderr, "bench_e2e: %s, %s, delay %d ms failed\n", c.name,
                                 kOps[k].write ? "write" : "read", delayMs);
                    ok = false;
                }
                row.ms[k] = Median(ms);
            }
            rows.push_back(row);
        }
    }

    std::printf("\nSeveral requests in flight: a read of %u registers (%u requests) and a write of %u (%u "
                "requests) over ModbusTCP, through a proxy that holds every chunk for a fixed time each way "
                "and without it; medians of %d operations (%d on loopback).\n\n",
                unsigned(kReadRegisters), unsigned((kReadRegisters + kReadPerRequest - 1) / kReadPerRequest),
                unsigned(kWriteRegisters),
                unsigned((kWriteRegisters + kWritePerRequest - 1) / kWritePerRequest), rounds, 5 * rounds);
    std::printf("| link | client | read ms | read round trips | write ms | write round trips |\n");
    std::printf("|---|---|---:|---:|---:|---:|\n");
    double qt[3][2] = {}, best[3][2] = {};
    for (const Row& r : rows) {
        const int d = r.delayMs == 0 ? 0 : r.delayMs == 10 ? 1 : 2;
        if (r.client.rfind("Qt", 0) == 0) std::memcpy(qt[d], r.ms, sizeof r.ms);
        if (r.client == "driver, MaxRequestsInFlight 16") std::memcpy(best[d], r.ms, sizeof r.ms);
        char link[64];
        std::snprintf(link, sizeof link, r.delayMs ? "proxy, %d ms each way" : "loopback", r.delayMs);
        if (r.delayMs) {
            const double rtt = 2.0 * r.delayMs;
            std::printf("| %s | %s | %.1f | %.2f | %.1f | %.2f |\n", link, r.client.c_str(), r.ms[0],
                        r.ms[0] / rtt, r.ms[1], r.ms[1] / rtt);
        } else {
            std::printf("| %s | %s | %.3f | | %.3f | |\n", link, r.client.c_str(), r.ms[0], r.ms[1]);
        }
    }
    std::printf("\nTargets (driver, MaxRequestsInFlight 16, through the proxy):\n");
    for (int d = 1; d < 3; ++d) {
        const double rtt = d == 1 ? 20.0 : 100.0;
        for (int k = 0; k < 2; ++k) {
            // The bytes' time on loopback is well below a quarter of a round trip.
            const bool twoTrips = best[d][k] > 0 && best[d][k] <= 2.25 * rtt;
            std::printf("  [%s] %s, %.0f ms each way: %.2f round trips (at most 2 and the bytes' time)\n",
                        twoTrips ? "met" : "NOT MET", k ? "write" : "read", rtt / 2, best[d][k] / rtt);
            if (qt[d][k] <= 0) continue;
            const bool aheadOfQt = best[d][k] > 0 && best[d][k] <= qt[d][k] * 1.02;
            std::printf(
                "  [%s] %s, %.0f ms each way: %.1f ms, Qt SerialBus %.1f ms (ahead or equal)%s\n",
                aheadOfQt ? "met" : "NOT MET", k ? "write" : "read", rtt / 2, best[d][k], qt[d][k],
                aheadOfQt || kOps[k].registers / kOps[k].perRequest <= 16
                    ? ""
                    : ": more requests than 16 in flight take a second round trip, Qt sends all at once");
        }
    }
    return ok;
}
