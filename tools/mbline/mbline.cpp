// mbline: a serial line between two ptys, for the tests and the benchmark. The master (the driver,
// libmodbus) opens one, the slave (mbsim, pymodbus) the other. Every character takes its bits'
// time on one shared wire, as on a two-wire RS-485 line; mbline records when each went, checks
// the master's requests against the Modbus serial-line rules (the silence before an RTU request,
// the turnaround after a broadcast) and can drop or damage characters at a given rate.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

volatile sig_atomic_t g_stop = 0, g_report = 0;
void OnStop(int) {
    g_stop = 1;
}
void OnReport(int) {
    g_report = 1;
}

double Us(Nanos d) {
    return double(d.count()) / 1000.0;
}

// Characters of the frame format, as "8E1", "7O2", "8N1.5".
struct Frame {
    unsigned dataBits = 8;
    char parity = 'E';
    unsigned stopHalves = 2; // stop bits in halves: 2 one, 3 one and a half, 4 two
    unsigned HalfBits() const { return 2 * (1 + dataBits + (parity == 'N' ? 0 : 1)) + stopHalves; }
};

Frame ParseFrame(const std::string& t) {
    Frame f;
    if (t.size() < 3 || t[0] < '5' || t[0] > '8') throw std::invalid_argument("frame '" + t + "': e.g. 8E1");
    f.dataBits = unsigned(t[0] - '0');
    f.parity = char(std::toupper(static_cast<unsigned char>(t[1])));
    if (std::string("NEOMS").find(f.parity) == std::string::npos)
        throw std::invalid_argument("frame '" + t + "': parity N, E, O, M or S");
    const std::string stop = t.substr(2);
    if (stop == "1")
        f.stopHalves = 2;
    else if (stop == "1.5")
        f.stopHalves = 3;
    else if (stop == "2")
        f.stopHalves = 4;
    else
        throw std::invalid_argument("frame '" + t + "': stop bits 1, 1.5 or 2");
    return f;
}

// One end of the line: a pty whose other side a program opens through a symbolic link.
struct End {
    const char* name;
    std::string link, device;
    int master = -1, heldSlave = -1;
    int inFlight = 0; // characters of this end on the wire, not yet delivered
};

bool OpenEnd(End& e, std::string& error) {
    e.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (e.master < 0 || ::grantpt(e.master) != 0 || ::unlockpt(e.master) != 0) {
        error = std::string("posix_openpt: ") + std::strerror(errno);
        return false;
    }
    e.device = ::ptsname(e.master);
    // Held open in raw mode: no byte is echoed or translated before the program sets its own mode,
    // and the master never sees a hang-up while the program reopens its port.
    e.heldSlave = ::open(e.device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (e.heldSlave < 0 || ::tcgetattr(e.heldSlave, &t) != 0) {
        error = e.device + ": " + std::strerror(errno);
        return false;
    }
    ::cfmakeraw(&t);
    ::tcsetattr(e.heldSlave, TCSANOW, &t);
    ::unlink(e.link.c_str());
    if (::symlink(e.device.c_str(), e.link.c_str()) != 0) {
        error = "cannot make link " + e.link + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

enum class Fate { Delivered, Dropped, Damaged };

struct Char {
    uint8_t byte, delivered;
    int from; // 0 master, 1 slave
    Clock::time_point start, end;
    Fate fate;
};

struct Options {
    unsigned baud = 9600;
    Frame frame;
    bool rtu = true;
    unsigned turnaroundMs = 100;
    double drop = 0, damage = 0;
    int faultsTo = -1; // -1 both directions, 0 towards the master, 1 towards the slave
    unsigned seed = 1;
};

class Line {
  public:
    // The line's times are worked out here, apart from the driver's own (platform/kit/io/
    // LineTiming), so that a fault there is not one the judge shares.
    Line(const Options& o, FILE* record) : m_o(o), m_record(record), m_rng(o.seed) {
        m_char = Nanos(
            int64_t((uint64_t(o.frame.HalfBits()) * 1000000000ull + 2ull * o.baud - 1) / (2ull * o.baud)));
        // The serial-line guide's silences: 3.5 and 1.5 characters, fixed above 19200 baud.
        m_t35 = o.baud > 19200 ? Nanos(1750000) : m_char * 7 / 2;
        m_t15 = o.baud > 19200 ? Nanos(750000) : m_char * 3 / 2;
        m_t0 = Clock::now();
    }

    // A character from end `from` heard at t, put on the wire behind what is there.
    void Put(int from, uint8_t byte, Clock::time_point t) {
        Char c{byte, byte, from, std::max(t, m_wireFree), {}, Fate::Delivered};
        c.end = c.start + m_char;
        const bool first = m_wireFree == Clock::time_point{};
        const Nanos silence = first ? Nanos::max() : Nanos(c.start - m_wireFree);
        m_wireFree = c.end;
        // A character continues its end's frame when it was waiting already when the one before
        // ended (characters of the other end that talks over the frame come in between), or when it
        // came within 1.5 characters after it and the other end has not talked since (RTU); in
        // ASCII when it is no ':'.
        Sender& me = m_sender[from];
        const Sender& other = m_sender[1 - from];
        const bool continues =
            me.open && (m_o.rtu ? t <= me.lastEnd ||
                                      (t <= me.lastEnd + m_t15 && !(other.open && other.lastEnd > me.lastEnd))
                                : byte != ':');
        me.open = true;
        me.lastEnd = c.end;
        if (from == 0)
            Master(c, continues, silence, first);
        else
            Slave(continues, silence);
        if (m_o.faultsTo < 0 || m_o.faultsTo == 1 - from) {
            const double r = std::uniform_real_distribution<double>(0, 1)(m_rng);
            if (r < m_o.drop) {
                c.fate = Fate::Dropped;
                ++m_dropped;
            } else if (r < m_o.drop + m_o.damage) {
                c.fate = Fate::Damaged;
                c.delivered = uint8_t(byte ^ (1u << (m_rng() % m_o.frame.dataBits)));
                ++m_damaged;
            }
        }
        if (m_record)
            std::fprintf(m_record, "%.1f %.1f %c %02X %s %02X\n", Us(c.start - m_t0), Us(c.end - m_t0),
                         from ? 'S' : 'M', byte,
                         c.fate == Fate::Dropped   ? "dropped"
                         : c.fate == Fate::Damaged ? "damaged"
                                                   : "ok",
                         c.delivered);
        ++m_chars[from];
        m_wire.push_back(c);
    }

    std::deque<Char>& Wire() { return m_wire; }
    void Overrun() { ++m_overruns; }

    void Report(FILE* f) const {
        std::vector<Nanos> ta = m_turnarounds;
        std::sort(ta.begin(), ta.end());
        double mean = 0;
        for (Nanos d : ta)
            mean += Us(d);
        if (!ta.empty()) mean /= double(ta.size());
        std::fprintf(f, "baud=%u\nchar_us=%.3f\nsilence_us=%.3f\nturnaround_ms=%u\nmode=%s\n", m_o.baud,
                     Us(m_char), m_o.rtu ? Us(m_t35) : 0.0, m_o.turnaroundMs, m_o.rtu ? "rtu" : "ascii");
        std::fprintf(f, "requests=%lu\nbroadcasts=%lu\nanswers=%lu\n", m_requests, m_broadcasts, m_answers);
        std::fprintf(f, "master_chars=%lu\nslave_chars=%lu\ndropped=%lu\ndamaged=%lu\noverruns=%lu\n",
                     m_chars[0], m_chars[1], m_dropped, m_damaged, m_overruns);
        // The slave's turnaround: from the end of a request to the start of its answer.
        std::fprintf(f, "slave_turnaround_median_us=%.1f\nslave_turnaround_mean_us=%.1f\n",
                     ta.empty() ? 0.0 : Us(ta[ta.size() / 2]), mean);
        std::fprintf(f, "silence_min_us=%.1f\n", m_minSilence == Nanos::max() ? 0.0 : Us(m_minSilence));
        std::fprintf(f, "violations=%zu\n", m_violations.size());
        for (const std::string& v : m_violations)
            std::fprintf(f, "violation: %s\n", v.c_str());
    }

  private:
    void Master(const Char& c, bool continues, Nanos silence, bool first) {
        if (continues) {
            ++m_frameChars;
            // ASCII: ':' and the address as two hex digits; "00" is a broadcast.
            if (!m_o.rtu && m_frameChars == 2) m_asciiZero = c.byte == '0';
            if (!m_o.rtu && m_frameChars == 3 && m_asciiZero && c.byte == '0') {
                m_broadcast = true;
                ++m_broadcasts;
                m_awaitingAnswer = false;
            }
            m_frameEnd = c.end;
            return;
        }
        ++m_requests;
        const double at = double((c.start - m_t0).count()) / 1e9;
        char text[200];
        if (!first) {
            m_minSilence = std::min(m_minSilence, silence);
            if (m_o.rtu && silence < m_t35) {
                std::snprintf(text, sizeof text,
                              "request %lu at %.6f s: %.3f ms of silence before it, %.3f ms needed",
                              m_requests, at, Us(silence) / 1000, Us(m_t35) / 1000);
                m_violations.push_back(text);
            }
        }
        // The request after a broadcast keeps the turnaround after the broadcast's last byte.
        if (m_broadcast) {
            const Nanos after = c.start - m_frameEnd;
            if (after < std::chrono::milliseconds(m_o.turnaroundMs)) {
                std::snprintf(text, sizeof text,
                              "request %lu at %.6f s: %.3f ms after a broadcast, %u ms needed", m_requests,
                              at, Us(after) / 1000, m_o.turnaroundMs);
                m_violations.push_back(text);
            }
        }
        m_frameChars = 1;
        m_frameEnd = c.end;
        m_asciiZero = false;
        m_broadcast = m_o.rtu && c.byte == 0;
        if (m_broadcast) ++m_broadcasts;
        m_awaitingAnswer = !m_broadcast;
    }

    void Slave(bool continues, Nanos silence) {
        if (continues) return;
        ++m_answers;
        // The slave's turnaround: from the end of a request to the start of its answer.
        if (m_awaitingAnswer && m_sender[0].open) m_turnarounds.push_back(silence);
        m_awaitingAnswer = false;
    }

    const Options m_o;
    FILE* m_record;
    std::mt19937 m_rng;
    Nanos m_char{}, m_t35{}, m_t15{};
    Clock::time_point m_t0, m_wireFree{};
    std::deque<Char> m_wire;
    struct Sender {
        bool open = false;         // a frame of this end began (and may go on)
        Clock::time_point lastEnd; // its last character's end
    } m_sender[2];

    // The master's frame under way.
    unsigned m_frameChars = 0;
    Clock::time_point m_frameEnd{};
    bool m_broadcast = false, m_asciiZero = false, m_awaitingAnswer = false;

    unsigned long m_requests = 0, m_broadcasts = 0, m_answers = 0, m_chars[2] = {0, 0};
    unsigned long m_dropped = 0, m_damaged = 0, m_overruns = 0;
    Nanos m_minSilence = Nanos::max();
    std::vector<Nanos> m_turnarounds;
    std::vector<std::string> m_violations;
};

bool WriteReport(const Line& line, const std::string& path) {
    if (path.empty()) return true;
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    line.Report(f);
    const bool ok = std::fclose(f) == 0;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Characters that have reached the end of their time go to the other end, in one write per run.
void Deliver(Line& line, End* ends, Clock::time_point now) {
    uint8_t out[512];
    std::deque<Char>& wire = line.Wire();
    while (!wire.empty() && wire.front().end <= now) {
        const int to = 1 - wire.front().from;
        size_t n = 0;
        while (!wire.empty() && wire.front().end <= now && 1 - wire.front().from == to && n < sizeof out) {
            const Char& c = wire.front();
            if (c.fate != Fate::Dropped) out[n++] = c.delivered;
            --ends[c.from].inFlight;
            wire.pop_front();
        }
        if (n && ::write(ends[to].master, out, n) != ssize_t(n))
            line.Overrun(); // the receiver's buffer is full
    }
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "mbline: a Modbus serial line between two ptys, for tests. Characters take their bits' time on "
        "one shared wire; every request of the master is checked against the serial-line rules. "
        "Prints \"READY 0\" once both ptys are there; SIGUSR1 writes the report, SIGTERM or SIGINT "
        "writes it and ends."};
    End ends[2] = {{"master", "", "", -1, -1, 0}, {"slave", "", "", -1, -1, 0}};
    Options o;
    std::string frameText = "8E1", mode = "rtu", faultsTo = "both", recordPath, reportPath;
    app.add_option("--master", ends[0].link, "symbolic link made to the master's pty")->required();
    app.add_option("--slave", ends[1].link, "symbolic link made to the slave's pty")->required();
    app.add_option("-b,--baud", o.baud, "baud rate")->capture_default_str()->check(CLI::Range(50, 4000000));
    app.add_option("--frame", frameText, "data bits, parity (N E O M S), stop bits (1 1.5 2)")
        ->capture_default_str();
    app.add_option("--mode", mode, "rules checked: rtu (silence and turnaround) or ascii (turnaround)")
        ->capture_default_str();
    app.add_option("--turnaround", o.turnaroundMs,
                   "ms a request after a broadcast must wait (0: not checked)")
        ->capture_default_str()
        ->check(CLI::Range(0, 100000));
    app.add_option("--drop", o.drop, "share of characters lost, 0 to 1")->check(CLI::Range(0.0, 1.0));
    app.add_option("--damage", o.damage, "share of characters with one bit flipped, 0 to 1")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--faults-to", faultsTo, "which characters drops and damage hit: master, slave or both")
        ->capture_default_str();
    app.add_option("--seed", o.seed, "seed of the drops and damage")->capture_default_str();
    app.add_option("--record", recordPath,
                   "every character: start and end in us, M or S, its byte, its fate, the byte delivered");
    app.add_option("--report", reportPath, "the summary and every rule broken");
    bool spin = false;
    app.add_flag(
        "--spin", spin,
        "never sleep: characters go and come to the microsecond, at the cost of a processor (for the "
        "benchmark, where the line's own lateness would count against the master)");
    CLI11_PARSE(app, argc, argv);
    try {
        o.frame = ParseFrame(frameText);
        if (mode != "rtu" && mode != "ascii") throw std::invalid_argument("--mode must be rtu or ascii");
        o.rtu = mode == "rtu";
        if (faultsTo == "master")
            o.faultsTo = 0;
        else if (faultsTo == "slave")
            o.faultsTo = 1;
        else if (faultsTo != "both")
            throw std::invalid_argument("--faults-to must be master, slave or both");
        if (o.drop + o.damage > 1) throw std::invalid_argument("--drop and --damage add up to more than 1");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mbline: %s\n", e.what());
        return 1;
    }
    // The line's times are tenths of a millisecond: no timer slack for this process.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = OnStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = OnReport;
    sigaction(SIGUSR1, &sa, nullptr);
    sigset_t block, waitMask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGUSR1);
    // The signals arrive inside the wait only, so none slips in between a check and the wait.
    sigprocmask(SIG_BLOCK, &block, &waitMask);

    for (End& e : ends) {
        std::string error;
        if (!OpenEnd(e, error)) {
            std::fprintf(stderr, "mbline: %s\n", error.c_str());
            return 1;
        }
    }
    FILE* record = recordPath.empty() ? nullptr : std::fopen(recordPath.c_str(), "w");
    if (!recordPath.empty() && !record) {
        std::fprintf(stderr, "mbline: cannot write %s\n", recordPath.c_str());
        return 1;
    }
    Line line(o, record);
    std::fprintf(stderr, "mbline: %u baud %s, master %s (%s), slave %s (%s)\n", o.baud, frameText.c_str(),
                 ends[0].device.c_str(), ends[0].link.c_str(), ends[1].device.c_str(), ends[1].link.c_str());
    std::printf("READY 0\n");
    std::fflush(stdout);

    // A port's transmit buffer: an end's characters are read from its pty only while fewer than
    // this are on the wire, so that a program writing faster than the line waits, as on a real
    // port. It holds a whole RTU frame, so that a frame is never cut because mbline itself was
    // late to take its rest.
    const int kFifo = 256;
    uint8_t in[kFifo];
    while (!g_stop) {
        Clock::time_point now = Clock::now();
        Deliver(line, ends, now);
        if (g_report) {
            g_report = 0;
            WriteReport(line, reportPath);
        }
        pollfd p[2];
        int watched[2], n = 0;
        for (int i = 0; i < 2; ++i)
            if (ends[i].inFlight < kFifo) {
                p[n] = {ends[i].master, POLLIN, 0};
                watched[n++] = i;
            }
        Nanos wait = std::chrono::milliseconds(200);
        if (!line.Wire().empty()) wait = std::max(Nanos(0), Nanos(line.Wire().front().end - now));
        if (spin) wait = Nanos(0);
        const auto sec = std::chrono::duration_cast<std::chrono::seconds>(wait);
        const timespec ts{time_t(sec.count()), long((wait - sec).count())};
        const int r = ::ppoll(p, nfds_t(n), &ts, &waitMask);
        if (r < 0 && errno != EINTR) {
            std::perror("mbline: poll");
            break;
        }
        if (r <= 0) continue;
        now = Clock::now();
        for (int k = 0; k < n; ++k) {
            if (!(p[k].revents & POLLIN)) continue;
            End& e = ends[watched[k]];
            const ssize_t got = ::read(e.master, in, size_t(kFifo - e.inFlight));
            for (ssize_t j = 0; j < got; ++j) {
                line.Put(watched[k], in[j], now);
                ++e.inFlight;
            }
        }
    }
    if (record) std::fclose(record);
    const bool ok = WriteReport(line, reportPath);
    for (End& e : ends) {
        ::unlink(e.link.c_str());
        ::close(e.heldSlave);
        ::close(e.master);
    }
    return ok ? 0 : 1;
}
