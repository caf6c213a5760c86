// The line table. Each series has a line (mbline) and a slave (mbsim on the line's far end) of its
// own, so that the line's report is that client's alone: how many requests it saw, how many broke
// the serial-line rules, and the slave's turnaround. The line's limit of one transaction is
// computed from the line's own figures (its character time and RTU's silence), not the driver's.
// The line never sleeps (--spin): its own lateness would count against the master.
#include "LineBench.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Median.h"
#include "Peers.h"

namespace {

struct LineOp {
    const char* name;
    bool write;
    uint16_t registers;
    unsigned requestChars, answerChars; // of the RTU frames
};

// One request per operation on RTU: 125 registers are the most a read answer holds, 123 a write.
const LineOp kOps[] = {{"read 125", false, 125, 8, 5 + 250},
                       {"read 1", false, 1, 8, 5 + 2},
                       {"write 123", true, 123, 9 + 246, 8}};
const unsigned kBauds[] = {9600, 19200, 115200};
const char* const kClients[] = {"driver", "libmodbus"};

struct LineReport {
    long requests = -1, violations = -1;
    double charUs = 0, silenceUs = 0, turnaroundUs = 0;
};

LineReport ReadReport(const std::string& path) {
    std::map<std::string, std::string> v;
    std::ifstream f(path);
    for (std::string l; std::getline(f, l);)
        if (const size_t eq = l.find('='); eq != std::string::npos) v[l.substr(0, eq)] = l.substr(eq + 1);
    LineReport r;
    if (v.count("requests")) r.requests = std::atol(v["requests"].c_str());
    if (v.count("violations")) r.violations = std::atol(v["violations"].c_str());
    r.charUs = std::atof(v["char_us"].c_str());
    r.silenceUs = std::atof(v["silence_us"].c_str());
    // The mean, as transactions per second are one over the mean time of a transaction.
    r.turnaroundUs = std::atof(v["slave_turnaround_mean_us"].c_str());
    return r;
}

struct Sample {
    double tps = 0, limitTps = 0;
    long violations = -1;
    bool ok = false;
};

// One series of a client on a line of its own at baud, for about `seconds`.
Sample Series(int client, unsigned baud, const LineOp& op, double seconds, const FailureBenchDriver& d,
              const std::string& dir) {
    Sample s;
    const std::string master = dir + "/master", slave = dir + "/slave", report = dir + "/report";
    unlink(report.c_str());
    CChild line(MBLINE_EXE, {"--master", master, "--slave", slave, "--baud", std::to_string(baud), "--frame",
                             "8E1", "--report", report, "--spin"});
    if (line.After("READY").empty()) {
        std::fprintf(stderr, "bench_e2e: mbline did not start\n");
        return s;
    }
    auto sim = std::make_unique<CSimulator>(slave, baud);
    if (!sim->Ok()) {
        std::fprintf(stderr, "bench_e2e: mbsim did not start on the line\n");
        return s;
    }
    // About `seconds` of transactions at the line's pace, 5 at least.
    const double estimateUs = (op.requestChars + op.answerChars) * 11e6 / baud + 4100;
    const int count = std::max(5, int(seconds * 1e6 / estimateUs));

    std::function<bool()> run;
    std::unique_ptr<CLibmodbusClient> lm;
    HVALUE value = hvCreate();
    DRV_IO_REQUEST req = HoldingRegisters(op.write, 1, 0, op.registers);
    if (op.write) {
        hvDim(value, HV_TYPE_VARIANT_ARRAY, op.registers);
        for (uint16_t i = 0; i < op.registers; ++i)
            hvSetElemU16(value, i, uint16_t(i * 7));
    }
    if (client == 0) {
        std::vector<std::string> settings = d.settings(false, 0, master);
        // Later entries replace earlier ones: the line's rate and frame, 8E1.
        settings.push_back("IO.Serial.Baudrate=" + std::to_string(baud));
        settings.push_back("IO.Serial.Parity=2");
        if (!d.start(settings)) {
            std::fprintf(stderr, "bench_e2e: the driver did not start on the line\n");
            hvRelease(value);
            return s;
        }
        run = [&] { return d.io(&req, value) == 1; };
    } else {
        lm = std::make_unique<CLibmodbusClient>(false, 0, master);
        if (!lm->Ok()) {
            std::fprintf(stderr, "bench_e2e: libmodbus could not open the line\n");
            hvRelease(value);
            return s;
        }
        lm->Prepare({{op.write, op.registers}});
        run = [&] { return lm->Run(0); };
    }
    s.ok = true;
    for (int i = 0; i < 3; ++i) // warm-up: the port, first-use allocations
        s.ok = run() && s.ok;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        s.ok = run() && s.ok;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (client == 0) d.stop();
    lm.reset();
    hvRelease(value);
    sim.reset(); // the slave before its line
    line.Stop();
    const LineReport r = ReadReport(report);
    s.tps = count / elapsed;
    const double limitUs = (op.requestChars + op.answerChars) * r.charUs + r.silenceUs + r.turnaroundUs;
    s.limitTps = limitUs > 0 ? 1e6 / limitUs : 0;
    s.violations = r.violations;
    if (r.requests != count + 3) s.ok = false; // the line must have seen every request, and only those
    return s;
}

} // namespace

bool RunLineTable(const FailureBenchDriver& d, int rounds, double secondsPerSeries) {
    char tmpl[] = "/tmp/bench_line.XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) return false;
    struct Row {
        unsigned baud;
        const LineOp* op;
        std::vector<Sample> per[2];
    };
    std::vector<Row> rows;
    bool ok = true;
    for (unsigned baud : kBauds)
        for (const LineOp& op : kOps) {
            Row row{baud, &op, {}};
            for (int round = 0; round < rounds; ++round)
                for (int j = 0; j < 2; ++j) {
                    const int c = (j + round) % 2; // who goes first alternates
                    const Sample s = Series(c, baud, op, secondsPerSeries, d, dir);
                    if (!s.ok) {
                        std::fprintf(stderr, "bench_e2e: line %u %s %s failed\n", baud, op.name, kClients[c]);
                        ok = false;
                    }
                    row.per[c].push_back(s);
                }
            rows.push_back(row);
        }
    rmdir(dir);

    std::printf(
        "\nOn a line (mbline, 8E1) against mbsim: %d rounds of about %.0f s per client and row; medians. The "
        "line's limit is one transaction's characters, RTU's silence before the request and the slave's "
        "mean turnaround, as the line measured them.\n\n",
        rounds, secondsPerSeries);
    std::printf("| baud | operation | client | transactions/s | line's limit | ratio to the limit | rules "
                "broken |\n");
    std::printf("|---:|---|---|---:|---:|---:|---:|\n");
    std::vector<std::pair<std::string, bool>> verdicts;
    for (const Row& r : rows) {
        for (int c = 0; c < 2; ++c) {
            std::vector<double> tps, limit, ratio;
            long broken = 0;
            for (const Sample& s : r.per[c]) {
                tps.push_back(s.tps);
                limit.push_back(s.limitTps);
                ratio.push_back(s.limitTps > 0 ? s.tps / s.limitTps : 0);
                broken += std::max(0L, s.violations);
            }
            std::printf("| %u | %s | %s | %.1f | %.1f | %.3f | %ld |\n", r.baud, r.op->name, kClients[c],
                        Median(tps), Median(limit), Median(ratio), broken);
            if (c == 0) {
                char t[160];
                std::snprintf(t, sizeof t,
                              "line %u %s: driver %.3f of the line's limit (>= 0.95), %ld rules broken (0)",
                              r.baud, r.op->name, Median(ratio), broken);
                verdicts.push_back({t, Median(ratio) >= 0.95 && broken == 0});
            }
        }
    }
    std::printf("\nTargets on the line:\n");
    for (const auto& v : verdicts)
        std::printf("  [%s] %s\n", v.second ? "met" : "NOT MET", v.first.c_str());
    if (!ok) std::printf("  [NOT MET] some transactions failed (see standard error)\n");
    return ok;
}
