// The failure-cost table. mbsim serves slaves 1 to 9 and answers reads of holding register 5 with
// exception 2; slave 10 is gone. Measured per failed call (medians of the rounds):
//   - an exception answer (TCP and RTU): a round trip, nothing to wait for;
//   - a unit that does not answer: one time-out over ModbusTCP; two over RTU, where the driver waits
//     for silence after the time-out on purpose (a serial answer has no transaction id);
// and per poll cycle, one register of each of the ten slaves on the RTU line: the driver with
// demotion on, off, and libmodbus (which has none), beside a cycle of the nine live slaves alone.
// On the pty both keep RTU's silence of 1.75 ms before each request (libmodbus through a sleep).
#include "FailureCost.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Median.h"
#include "Peers.h"

void PutSetting(std::vector<std::string>& s, const std::string& key, const std::string& value) {
    for (std::string& kv : s)
        if (kv.compare(0, key.size() + 1, key + "=") == 0) {
            kv = key + "=" + value;
            return;
        }
    s.push_back(key + "=" + value);
}

namespace {

constexpr uint32_t kTimeoutMs = 200;
constexpr uint16_t kExceptionAddress = 5; // mbsim -e hr:5:2
constexpr int kDeadSlave = 10;            // mbsim serves 1 to 9
constexpr int kExceptionCalls = 100, kAbsentCalls = 3;
// Demotion of the poll case: after three time-outs in a row, for two seconds; the cycles are run
// for four periods once the dead slave is demoted.
constexpr int kDemoteAfter = 3, kDemotePeriodMs = 2000, kPollPeriods = 4;

double NowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One holding register of a slave through drvIO (function 1 of the benchmark's table: code 3).
class CDriverReads {
  public:
    explicit CDriverReads(const FailureBenchDriver& d) : m_d(d), m_value(hvCreate()) {}
    ~CDriverReads() { hvRelease(m_value); }
    CDriverReads(const CDriverReads&) = delete;
    CDriverReads& operator=(const CDriverReads&) = delete;
    bool Read(int slave, uint16_t address) {
        DRV_IO_REQUEST r = HoldingRegisters(false, uint16_t(slave), address, 1);
        return m_d.io(&r, m_value) == 1;
    }

  private:
    const FailureBenchDriver& m_d;
    HVALUE m_value;
};

// Milliseconds per call of n calls that must all end as expected (ok false: fail).
template <class F> double MsPerCall(int n, bool expectOk, bool& allAsExpected, F&& call) {
    const double t0 = NowMs();
    for (int i = 0; i < n; ++i)
        if (call() != expectOk) allAsExpected = false;
    return (NowMs() - t0) / n;
}

// A client of the table: its series begin (a pty's terminal settings are shared, so each client
// takes its own before a series) and one read of a holding register of a slave.
struct Client {
    const char* name;
    std::function<bool()> begin;
    std::function<bool(int, uint16_t)> read;
};

struct Row {
    const char* what;
    const char* link;
    std::vector<std::vector<double>> perClient; // ms per failed call, per round
};

struct Cycles {
    std::string client;
    std::vector<double> ms; // of each cycle
    int slow = 0;           // cycles that waited for the dead slave (longer than half a time-out)
};

} // namespace

bool RunFailureCost(const FailureBenchDriver& d, const FailureBenchDriver* before, int rounds) {
    bool ok = true;
    std::vector<Row> rows;
    std::vector<Cycles> cycles;
    std::vector<std::string> names;
    double liveCycleMs = 0;
    for (int link = 0; link < 2; ++link) {
        const bool tcp = link == 0;
        CSimulator sim(tcp, {"--id", "1-9", "-e", "hr:5:2"});
        if (!sim.Ok()) {
            std::fprintf(stderr, "bench_e2e: mbsim did not start\n");
            return false;
        }
        std::vector<std::string> settings = d.settings(tcp, sim.Port(), sim.Device());
        PutSetting(settings, "IO.TimeoutMs", std::to_string(kTimeoutMs));
        PutSetting(settings, "IO.Retries", "0");
        PutSetting(settings, "Varnel.WaitSilenceOnError", "1");
        CLibmodbusClient lm(tcp, sim.Port(), sim.Device());
        if (!lm.Ok()) {
            std::fprintf(stderr, "bench_e2e: libmodbus could not connect for the failure cost\n");
            return false;
        }
        // On the pty libmodbus keeps RTU's silence before each request, as the driver does.
        CSilence lmSilence(tcp ? std::chrono::nanoseconds(0) : PtySilence());
        CDriverReads reads(d);
        std::unique_ptr<CDriverReads> beforeReads(before ? new CDriverReads(*before) : nullptr);
        // Over ModbusTCP every client keeps its connection; on the pty only one driver may have the
        // port open at a time, so each series starts its driver (and stops the other).
        const auto startDriver = [&](const FailureBenchDriver& which, const std::vector<std::string>& s) {
            if (tcp) return true;
            if (before) (&which == &d ? before : &d)->stop();
            return which.start(s);
        };
        if (!d.start(settings) || (before && tcp && !before->start(settings))) {
            std::fprintf(stderr, "bench_e2e: the driver did not start for the failure cost\n");
            return false;
        }
        std::vector<Client> clients = {
            {"driver", [&] { return startDriver(d, settings); },
             [&](int slave, uint16_t address) { return reads.Read(slave, address); }},
            {"libmodbus",
             [&] {
                 if (!tcp) lm.Prepare({});
                 return true;
             },
             [&](int slave, uint16_t address) {
                 return lmSilence.Around([&] { return lm.ReadOf(slave, address, kTimeoutMs); });
             }},
        };
        if (before)
            clients.push_back(
                {"driver before", [&] { return startDriver(*before, settings); },
                 [&](int slave, uint16_t address) { return beforeReads->Read(slave, address); }});
        names.clear();
        for (const Client& c : clients)
            names.push_back(c.name);
        const char* linkName = tcp ? "TCP" : "RTU pty";
        Row exception{"exception answer", linkName, std::vector<std::vector<double>>(clients.size())};
        Row absent{tcp ? "absent unit, TCP" : "absent unit, RTU", linkName,
                   std::vector<std::vector<double>>(clients.size())};
        for (int round = 0; round < rounds; ++round) {
            // Alternate who goes first, so no client always runs on a warmer or colder machine.
            for (size_t j = 0; j < clients.size(); ++j) {
                const size_t c = (j + size_t(round)) % clients.size();
                Client& cl = clients[c];
                if (!cl.begin()) ok = false;
                exception.perClient[c].push_back(
                    MsPerCall(kExceptionCalls, false, ok, [&] { return cl.read(1, kExceptionAddress); }));
                absent.perClient[c].push_back(
                    MsPerCall(kAbsentCalls, false, ok, [&] { return cl.read(kDeadSlave, 0); }));
                ok = cl.read(1, 0) && ok;
            }
        }
        rows.push_back(exception);
        rows.push_back(absent);
        if (tcp) {
            d.stop();
            if (before) before->stop();
            continue;
        }

        // The poll cycle on the RTU line: one register of each of the ten slaves.
        const auto cycle = [&](const Client& cl, int slaves, Cycles& c) {
            const double t0 = NowMs();
            for (int slave = 1; slave <= slaves; ++slave)
                if (cl.read(slave, 0) != (slave != kDeadSlave)) ok = false;
            const double ms = NowMs() - t0;
            c.ms.push_back(ms);
            if (ms > kTimeoutMs / 2.0) ++c.slow;
        };
        Client& driver = clients[0];
        if (!driver.begin()) ok = false;
        Cycles live{"driver, the 9 live slaves only", {}, 0};
        for (int i = 0; i < 200; ++i)
            cycle(driver, 9, live);
        liveCycleMs = Median(live.ms);

        std::vector<std::string> demoting = settings;
        PutSetting(demoting, "Varnel.DemoteAfterTimeouts", std::to_string(kDemoteAfter));
        PutSetting(demoting, "Varnel.DemotePeriodMs", std::to_string(kDemotePeriodMs));
        if (!d.start(demoting)) ok = false;
        Cycles on{"driver, demotion on", {}, 0};
        for (int i = 0; i < kDemoteAfter; ++i) { // until the dead slave is demoted, not measured
            Cycles warm;
            cycle(driver, 10, warm);
        }
        for (const double end = NowMs() + kPollPeriods * kDemotePeriodMs; NowMs() < end;)
            cycle(driver, 10, on);
        cycles = {on};
        for (Client& cl : clients) {
            Cycles c{std::string(cl.name) + (&cl == &driver ? ", demotion off" : ""), {}, 0};
            if (!cl.begin()) ok = false;
            for (int i = 0; i < 5; ++i)
                cycle(cl, 10, c);
            cycles.push_back(c);
        }
        d.stop();
        if (before) before->stop();
    }

    std::printf(
        "\nFailure cost: IO.TimeoutMs %u (libmodbus: response time-out %u ms), IO.Retries 0, wait for "
        "silence on; ms per failed call, medians of %d rounds (%d exception calls, %d calls of the "
        "absent unit per round).\n\n",
        unsigned(kTimeoutMs), unsigned(kTimeoutMs), rounds, kExceptionCalls, kAbsentCalls);
    std::printf("| case | link |");
    for (const std::string& n : names)
        std::printf(" %s ms |", n.c_str());
    std::printf(" driver / libmodbus | driver in time-outs |\n|---|---|");
    for (size_t i = 0; i < names.size() + 2; ++i)
        std::printf("---:|");
    std::printf("\n");
    struct Verdict {
        std::string text;
        bool met;
    };
    std::vector<Verdict> verdicts;
    for (const Row& r : rows) {
        std::vector<double> ms;
        for (const std::vector<double>& per : r.perClient)
            ms.push_back(Median(per));
        const double dm = ms[0], lm = ms[1];
        std::printf("| %s | %s |", r.what, r.link);
        for (double m : ms)
            std::printf(" %.3f |", m);
        std::printf(" %.2f | %.2f |\n", lm > 0 ? dm / lm : 0, dm / kTimeoutMs);
        char t[200];
        if (std::strcmp(r.what, "exception answer") == 0) {
            std::snprintf(t, sizeof t, "exception answer, %s: one round trip, %.2f of libmodbus (<= 2)",
                          r.link, lm > 0 ? dm / lm : 0);
            verdicts.push_back({t, lm > 0 && dm <= 2 * lm});
        } else if (std::strcmp(r.link, "TCP") == 0) {
            std::snprintf(t, sizeof t, "absent unit, TCP: %.3f time-outs (<= 1.05)", dm / kTimeoutMs);
            verdicts.push_back({t, dm <= 1.05 * kTimeoutMs});
        } else {
            std::snprintf(t, sizeof t, "absent unit, RTU: %.3f time-outs (2, kept: the wait for silence)",
                          dm / kTimeoutMs);
            verdicts.push_back({t, dm <= 2.1 * kTimeoutMs});
        }
    }

    std::printf("\nPoll cycle on one RTU line (pty): one register of each of slaves 1 to 10, slave 10 gone; "
                "demotion after %d time-outs for %d ms, measured for %d periods once demoted. The 9 live "
                "slaves alone: %.3f ms per cycle (median).\n\n",
                kDemoteAfter, kDemotePeriodMs, kPollPeriods, liveCycleMs);
    std::printf(
        "| client | cycles | median ms per cycle | mean ms per cycle | cycles that waited for slave 10 |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    for (const Cycles& c : cycles) {
        double sum = 0;
        for (double ms : c.ms)
            sum += ms;
        std::printf("| %s | %zu | %.3f | %.3f | %d |\n", c.client.c_str(), c.ms.size(), Median(c.ms),
                    c.ms.empty() ? 0 : sum / double(c.ms.size()), c.slow);
    }
    if (!cycles.empty()) {
        const Cycles& on = cycles[0];
        char t[240];
        std::snprintf(t, sizeof t,
                      "poll cycle, demotion on: median %.3f ms (9 live slaves: %.3f ms, <= 1.5x), %d cycles "
                      "waited for slave 10 in %d periods (one probe per period)",
                      Median(on.ms), liveCycleMs, on.slow, kPollPeriods);
        verdicts.push_back({t, Median(on.ms) <= 1.5 * liveCycleMs && on.slow <= kPollPeriods + 1});
    }
    std::printf("\nFailure cost targets:\n");
    for (const Verdict& v : verdicts)
        std::printf("  [%s] %s\n", v.met ? "met" : "NOT MET", v.text.c_str());
    if (!ok) std::printf("  [NOT MET] some calls did not end as they must (see standard error)\n");
    return ok;
}
