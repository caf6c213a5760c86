#include "FaultPeer.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace fault {

namespace {

using Clock = std::chrono::steady_clock;

// Checksums written here independently of the driver's, so that the peer does not share its faults.
uint16_t Crc16(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}
uint8_t Lrc(const uint8_t* p, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += p[i];
    return uint8_t(-int(sum & 0xFF));
}
const uint8_t* U(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

pid_t Spawn(const std::vector<std::string>& argv, int* out) {
    int fds[2] = {-1, -1};
    if (out && pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // The peer processes end with the test process, even when it is killed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (out) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
        }
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 2); // never hold the test runner's output pipe
        if (!out) dup2(devnull, 1);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    if (out) {
        close(fds[1]);
        *out = fds[0];
    }
    return pid;
}

void Stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) { // bounded: 5 s, then forced
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        usleep(100000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

int WaitReady(int fd, int timeoutMs) {
    std::string line;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        if (read(fd, &c, 1) != 1) return -1;
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line.rfind("READY ", 0) == 0) return std::atoi(line.c_str() + 6);
        line.clear();
    }
    return -1;
}

// Reads exactly n bytes; waits at most waitMs for each chunk. False on time-out, EOF or error.
bool ReadExact(int fd, uint8_t* p, size_t n, int waitMs, const std::atomic<bool>* stop = nullptr) {
    size_t got = 0;
    while (got < n) {
        pollfd pf{fd, POLLIN, 0};
        const int r = poll(&pf, 1, waitMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t k = read(fd, p + got, n - got);
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (k <= 0) return false;
        got += size_t(k);
        if (stop && *stop) return false;
    }
    return true;
}

} // namespace

const char* FramingName(Framing f) {
    switch (f) {
    case Framing::RTU:
        return "RTU";
    case Framing::ASCII:
        return "ASCII";
    default:
        return "TCP";
    }
}

const char* FaultName(Fault f) {
    static const char* const names[] = {"None",       "Drop",        "LateInside", "LateAfter",  "Twice",
                                        "TwiceLate",  "TidNext",     "TidPrev",    "ProtocolId", "Len0",
                                        "LenShort",   "LenLong",     "Len65535",   "Unit",       "Function",
                                        "CountPlus1", "CountMinus1", "Count0",     "Count255",   "CountShort",
                                        "BitFlip",    "Cut",         "Garbage",    "Reset",      "CloseMid",
                                        "Stream",     "Drip",        "DripAnswer", "BadChecksum"};
    static_assert(sizeof names / sizeof names[0] == size_t(Fault::Count_), "one name per fault");
    return names[int(f)];
}

bool Applies(Fault f, Framing fr) {
    switch (f) {
    case Fault::TidNext:
    case Fault::TidPrev:
    case Fault::ProtocolId:
    case Fault::Len0:
    case Fault::LenShort:
    case Fault::LenLong:
    case Fault::Len65535:
    case Fault::Reset:
    case Fault::CloseMid:
        return fr == Framing::TCP;
    case Fault::BadChecksum:
        return fr != Framing::TCP;
    default:
        return f != Fault::Count_;
    }
}

FaultPeer::FaultPeer(Framing framing, const std::string& slaveBinary, const std::string& tempDir, PeerTimes t)
    : m_framing(framing), m_t(t) {
    m_slavePid = Spawn({slaveBinary, "tcp"}, &m_slaveOut);
    const int slavePort = m_slavePid > 0 ? WaitReady(m_slaveOut, 15000) : -1;
    if (slavePort <= 0) {
        m_error = "slave did not start";
        return;
    }
    m_up = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(slavePort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        m_error = "cannot connect to the slave";
        return;
    }
    const int one = 1;
    setsockopt(m_up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    if (framing == Framing::TCP) {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in l{};
        l.sin_family = AF_INET;
        l.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof l;
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0 || listen(m_listen, 8) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&l), &len) != 0) {
            m_error = "cannot listen";
            return;
        }
        m_listenPort = ntohs(l.sin_port);
    } else if (t.lineBaud) {
#ifdef MBLINE_EXE
        m_lineOptions.baud = t.lineBaud;
        m_lineOptions.ascii = framing == Framing::ASCII;
        m_lineOptions.drop = t.lineDrop;
        m_lineOptions.damage = t.lineDamage;
        m_line = std::make_unique<SimulatedLine>(MBLINE_EXE, tempDir, m_lineOptions);
        if (!m_line->Ready()) {
            m_error = "the line did not start";
            return;
        }
        m_driverEnd = m_line->driverEnd;
        m_peerEnd = m_line->slaveEnd;
#else
        m_error = "no line: mbline is not built";
        return;
#endif
    } else {
        m_driverEnd = tempDir + "/drv";
        m_peerEnd = tempDir + "/peer";
        m_socatPid = Spawn(
            {"/usr/bin/socat", "pty,raw,echo=0,link=" + m_driverEnd, "pty,raw,echo=0,link=" + m_peerEnd},
            nullptr);
        struct stat st;
        for (int i = 0; i < 100 && (stat(m_driverEnd.c_str(), &st) != 0 || stat(m_peerEnd.c_str(), &st) != 0);
             ++i)
            usleep(50000);
    }
    if (framing != Framing::TCP) {
        m_down = open(m_peerEnd.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_down < 0) {
            m_error = "cannot open the pty";
            return;
        }
        termios tio{};
        tcgetattr(m_down, &tio);
        cfmakeraw(&tio);
        tcsetattr(m_down, TCSANOW, &tio);
    }
    m_ok = true;
    m_thread = std::thread([this] { Run(); });
}

FaultPeer::~FaultPeer() {
    m_stop = true;
    m_endless = false;
    if (m_thread.joinable()) m_thread.join();
    if (m_down >= 0) close(m_down);
    if (m_listen >= 0) close(m_listen);
    if (m_up >= 0) close(m_up);
    m_line.reset();
    Stop(m_socatPid);
    Stop(m_slavePid);
    if (m_slaveOut >= 0) close(m_slaveOut);
}

void FaultPeer::InjectNext(Fault f, uint32_t param) {
    std::lock_guard<std::mutex> g(m_lock);
    m_next = f;
    m_nextParam = param;
    if (f == Fault::Stream || f == Fault::Drip || f == Fault::DripAnswer) m_endless = true;
}

std::vector<std::pair<std::string, std::string>> FaultPeer::LineDriverSettings() const {
    if (!m_line) return {};
    return LineSettings(m_lineOptions);
}

SimulatedLine::Report FaultPeer::FinishLine() {
    return m_line ? m_line->Finish() : SimulatedLine::Report();
}

bool FaultPeer::Settle() {
    m_endless = false;
    std::unique_lock<std::mutex> lk(m_lock);
    const bool idle = m_cv.wait_for(lk, std::chrono::seconds(10), [this] { return !m_busy; });
    m_next = Fault::None;
    lk.unlock();
    // What the fault wrote and the line has not taken yet (noise faster than a line carries it)
    // goes, as a device's output buffer would on its reset.
    if (m_framing != Framing::TCP) tcflush(m_down, TCOFLUSH);
    // A retry the driver sent while the fault was under way may still be answered: let it pass.
    for (int i = 0; i < 50; ++i) {
        const uint64_t before = m_requests;
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        lk.lock();
        const bool busy = m_busy;
        lk.unlock();
        if (!busy && before == m_requests) break;
    }
    return idle;
}

bool FaultPeer::Truth(uint16_t addr, uint16_t count, std::vector<uint16_t>& out) {
    const std::string pdu = {char(3), char(addr >> 8), char(addr & 0xFF), char(count >> 8),
                             char(count & 0xFF)};
    std::string answer;
    if (!Upstream(1, pdu, answer) || answer.size() != 2u + 2u * count || uint8_t(answer[0]) != 3)
        return false;
    out.resize(count);
    for (uint16_t i = 0; i < count; ++i)
        out[i] = uint16_t(uint8_t(answer[2 + 2 * i]) << 8 | uint8_t(answer[3 + 2 * i]));
    return true;
}

std::vector<std::pair<std::string, std::string>> FaultPeer::Recorded() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_recorded;
}

bool FaultPeer::Upstream(uint8_t unit, const std::string& pdu, std::string& answer) {
    std::lock_guard<std::mutex> g(m_upLock);
    const uint16_t tid = m_upTid++;
    const size_t len = pdu.size() + 1;
    std::string f = {char(tid >> 8), char(tid & 0xFF), 0, 0, char(len >> 8), char(len & 0xFF), char(unit)};
    f += pdu;
    if (send(m_up, f.data(), f.size(), MSG_NOSIGNAL) != ssize_t(f.size())) return false;
    uint8_t h[7];
    if (!ReadExact(m_up, h, 7, 3000)) return false;
    const size_t rest = size_t(h[4] << 8 | h[5]);
    if (rest < 1 || rest > 300 || (h[0] << 8 | h[1]) != tid) return false;
    std::string body(rest - 1, '\0');
    if (rest > 1 && !ReadExact(m_up, reinterpret_cast<uint8_t*>(&body[0]), rest - 1, 3000)) return false;
    answer = body;
    return true;
}

bool FaultPeer::AcceptIfNeeded(int waitMs) {
    if (m_framing != Framing::TCP || m_down >= 0) return m_down >= 0;
    pollfd p{m_listen, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return false;
    m_down = accept(m_listen, nullptr, nullptr);
    if (m_down < 0) return false;
    const int one = 1;
    setsockopt(m_down, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(m_down, F_SETFL, fcntl(m_down, F_GETFL) | O_NONBLOCK);
    return true;
}

void FaultPeer::DropDownstream(bool reset) {
    if (m_framing != Framing::TCP || m_down < 0) return;
    if (reset) {
        linger l{1, 0};
        setsockopt(m_down, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(m_down);
    m_down = -1;
}

bool FaultPeer::ReadRequest(std::string& frame, uint8_t& unit, std::string& pdu, uint16_t& tid) {
    frame.clear();
    if (!AcceptIfNeeded(100)) return false;
    pollfd p{m_down, POLLIN, 0};
    const int r = poll(&p, 1, 100);
    if (r <= 0) return false;
    auto readN = [&](size_t n) {
        std::string s(n, '\0');
        if (!ReadExact(m_down, reinterpret_cast<uint8_t*>(&s[0]), n, 500)) return false;
        frame += s;
        return true;
    };
    auto lost = [&] {
        // TCP: a read that ends the connection; serial: a broken request, the rest is dropped.
        if (m_framing == Framing::TCP) {
            DropDownstream(false);
        } else {
            uint8_t junk[256];
            while (ReadExact(m_down, junk, 1, 50)) {
            }
        }
        return false;
    };
    if (m_framing == Framing::TCP) {
        if (!readN(6)) return lost();
        const size_t len = size_t(uint8_t(frame[4]) << 8 | uint8_t(frame[5]));
        if (len < 2 || len > 300 || !readN(len)) return lost();
        tid = uint16_t(uint8_t(frame[0]) << 8 | uint8_t(frame[1]));
        unit = uint8_t(frame[6]);
        pdu = frame.substr(7);
        return true;
    }
    if (m_framing == Framing::RTU) {
        if (!readN(2)) return lost();
        const uint8_t fc = uint8_t(frame[1]);
        if (fc >= 1 && fc <= 6) {
            if (!readN(6)) return lost();
        } else if (fc == 15 || fc == 16) {
            if (!readN(5) || !readN(size_t(uint8_t(frame[6])) + 2)) return lost();
        } else {
            return lost();
        }
        if (Crc16(U(frame), frame.size()) != 0) return lost();
        unit = uint8_t(frame[0]);
        pdu = frame.substr(1, frame.size() - 3);
        return true;
    }
    // ASCII: ':' hex pairs, LRC, CR LF
    std::string bytes;
    bool started = false;
    for (int i = 0; i < 700; ++i) {
        uint8_t c;
        if (!ReadExact(m_down, &c, 1, 500)) return lost();
        frame += char(c);
        if (!started) {
            started = c == ':';
            continue;
        }
        if (c == '\n') break;
    }
    const size_t colon = frame.find(':');
    const size_t cr = frame.find('\r', colon);
    if (colon == std::string::npos || cr == std::string::npos || (cr - colon - 1) % 2) return lost();
    for (size_t i = colon + 1; i + 1 < cr; i += 2) {
        const int hi = HexValue(frame[i]), lo = HexValue(frame[i + 1]);
        if (hi < 0 || lo < 0) return lost();
        bytes += char(hi << 4 | lo);
    }
    if (bytes.size() < 3 || Lrc(U(bytes), bytes.size()) != 0) return lost();
    unit = uint8_t(bytes[0]);
    pdu = bytes.substr(1, bytes.size() - 2);
    return true;
}

std::string FaultPeer::Encode(uint16_t tid, uint16_t pid, int lenOverride, uint8_t unit,
                              const std::string& pdu) const {
    if (m_framing == Framing::TCP) {
        const int len = lenOverride >= 0 ? lenOverride : int(pdu.size() + 1);
        std::string f = {char(tid >> 8), char(tid & 0xFF), char(pid >> 8), char(pid & 0xFF),
                         char(len >> 8), char(len & 0xFF), char(unit)};
        return f + pdu;
    }
    std::string bytes = std::string(1, char(unit)) + pdu;
    if (m_framing == Framing::RTU) {
        const uint16_t crc = Crc16(U(bytes), bytes.size());
        return bytes + char(crc & 0xFF) + char(crc >> 8);
    }
    bytes += char(Lrc(U(bytes), bytes.size()));
    static const char hex[] = "0123456789ABCDEF";
    std::string f = ":";
    for (unsigned char c : bytes) {
        f += hex[c >> 4];
        f += hex[c & 15];
    }
    return f + "\r\n";
}

void FaultPeer::SleepMs(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!m_stop && Clock::now() < end)
        std::this_thread::sleep_for(
            std::min<Clock::duration>(end - Clock::now(), std::chrono::milliseconds(20)));
}

bool FaultPeer::SendAll(const std::string& bytes) {
    size_t sent = 0;
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (sent < bytes.size() && !m_stop && m_down >= 0 && Clock::now() < end) {
        const ssize_t k = m_framing == Framing::TCP
                              ? send(m_down, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL)
                              : write(m_down, bytes.data() + sent, bytes.size() - sent);
        if (k > 0) {
            sent += size_t(k);
            continue;
        }
        if (k < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{m_down, POLLOUT, 0};
        poll(&p, 1, 20);
    }
    return sent == bytes.size();
}

void FaultPeer::Answer(uint16_t tid, uint8_t unit, const std::string& pduIn, Fault f, uint32_t param) {
    std::mt19937 rng(param);
    std::string pdu = pduIn;
    const uint8_t fc = pdu.empty() ? 0 : uint8_t(pdu[0]);
    const bool counted = fc >= 1 && fc <= 4 && pdu.size() >= 2;
    const std::string clean = Encode(tid, 0, -1, unit, pdu);
    // "Just inside" keeps a margin that a loaded machine does not eat; "just after" likewise.
    const int inside = std::max(m_t.timeoutMs * 6 / 10, m_t.timeoutMs - 150);
    const int after = m_t.timeoutMs + std::max(100, m_t.timeoutMs / 2);
    // Noise that never looks like the start of this answer (nor, for ASCII, holds ':' CR LF).
    auto noise = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) {
            if (m_framing == Framing::ASCII) {
                static const char set[] = "GHIJKLMNOPQRSTUVWXYZghijklmnopqrstuvwxyz0123456789 #";
                s += set[rng() % (sizeof set - 1)];
            } else {
                s += char(rng() & 0xFF);
            }
        }
        if (!s.empty() && m_framing == Framing::TCP && uint8_t(s[0]) == uint8_t(tid >> 8))
            s[0] = char(s[0] ^ 0x80);
        if (!s.empty() && m_framing == Framing::RTU && uint8_t(s[0]) == unit) s[0] = char(s[0] ^ 0x80);
        return s;
    };
    switch (f) {
    case Fault::None:
        SendAll(clean);
        break;
    case Fault::Drop:
        break;
    case Fault::LateInside:
        SleepMs(inside);
        SendAll(clean);
        break;
    case Fault::LateAfter:
        SleepMs(after);
        SendAll(clean);
        break;
    case Fault::Twice:
        SendAll(clean + clean);
        break;
    case Fault::TwiceLate:
        SendAll(clean);
        SleepMs(100);
        SendAll(clean);
        break;
    case Fault::TidNext:
        SendAll(Encode(uint16_t(tid + 1), 0, -1, unit, pdu));
        break;
    case Fault::TidPrev:
        SendAll(Encode(uint16_t(tid - 1), 0, -1, unit, pdu));
        break;
    case Fault::ProtocolId:
        SendAll(Encode(tid, uint16_t(1 + param % 65535), -1, unit, pdu));
        break;
    case Fault::Len0:
        SendAll(Encode(tid, 0, 0, unit, pdu));
        break;
    case Fault::LenShort:
        SendAll(Encode(tid, 0, int(pdu.size()), unit, pdu));
        break;
    case Fault::LenLong:
        SendAll(Encode(tid, 0, int(pdu.size() + 2), unit, pdu));
        break;
    case Fault::Len65535:
        SendAll(Encode(tid, 0, 65535, unit, pdu));
        break;
    case Fault::Unit: {
        const uint8_t other = uint8_t(unit + 1 + param % 254);
        SendAll(Encode(tid, 0, -1, other, pdu));
        break;
    }
    case Fault::Function: {
        // Same layout, another meaning: 3 <-> 4, 1 <-> 2, 15 <-> 16, 5 <-> 6.
        static const uint8_t swap[17] = {0, 2, 1, 4, 3, 6, 5, 7, 8, 9, 10, 11, 12, 13, 14, 16, 15};
        if (!pdu.empty() && fc <= 16)
            pdu[0] = char(swap[fc]);
        else if (!pdu.empty())
            pdu[0] = char(fc ^ 0x01);
        SendAll(Encode(tid, 0, -1, unit, pdu));
        break;
    }
    case Fault::CountPlus1:
    case Fault::CountMinus1:
    case Fault::Count0:
    case Fault::Count255:
        if (pdu.size() >= 2) {
            uint8_t& c = reinterpret_cast<uint8_t&>(pdu[1]);
            c = f == Fault::CountPlus1    ? uint8_t(c + 1)
                : f == Fault::CountMinus1 ? uint8_t(c - 1)
                : f == Fault::Count0      ? 0
                                          : 255;
        }
        SendAll(Encode(tid, 0, -1, unit, pdu));
        break;
    case Fault::CountShort:
        if (counted && uint8_t(pdu[1]) >= 2) {
            pdu[1] = char(uint8_t(pdu[1]) - 2);
            pdu.resize(pdu.size() - 2);
        } else if (pdu.size() > 2) {
            pdu.resize(pdu.size() - 2);
        }
        SendAll(Encode(tid, 0, -1, unit, pdu));
        break;
    case Fault::BitFlip: {
        std::string b = clean;
        const int bits = 1 + int(param % 3);
        if (m_framing == Framing::ASCII) {
            // All flips in one character: the LRC sees one changed byte (or the flip is harmless,
            // like a change of case); flips spread over several characters can cancel in an LRC.
            const size_t pos = rng() % b.size();
            uint8_t mask = 0;
            while (__builtin_popcount(mask) < bits)
                mask = uint8_t(mask | (1u << (rng() % 7)));
            b[pos] = char(uint8_t(b[pos]) ^ mask);
        } else {
            // TCP has no checksum: only the header, unit, function and count can be checked.
            const size_t span = m_framing == Framing::TCP ? std::min<size_t>(b.size(), 9) : b.size();
            std::vector<uint32_t> used;
            while (int(used.size()) < bits) {
                const uint32_t bit = uint32_t(rng() % (span * 8));
                if (std::find(used.begin(), used.end(), bit) != used.end()) continue;
                used.push_back(bit);
                b[bit / 8] = char(uint8_t(b[bit / 8]) ^ (1u << (bit % 8)));
            }
        }
        SendAll(b);
        break;
    }
    case Fault::BadChecksum: {
        std::string b = clean;
        if (m_framing == Framing::ASCII) {
            // The LRC's second digit becomes the next hex digit: still hex, no longer right.
            static const char hex[] = "0123456789ABCDEF";
            char& d = b[b.size() - 3];
            d = hex[(HexValue(d) + 1) & 15];
        } else {
            b[b.size() - 1] = char(uint8_t(b[b.size() - 1]) ^ 1);
        }
        SendAll(b);
        break;
    }
    case Fault::Cut:
        SendAll(clean.substr(0, 1 + param % (clean.size() - 1)));
        break;
    case Fault::Garbage:
        SendAll(noise(1 + param % 300) + clean);
        break;
    case Fault::Reset:
    case Fault::CloseMid:
        SendAll(clean.substr(0, clean.size() / 2));
        DropDownstream(f == Fault::Reset);
        break;
    case Fault::Stream: {
        const auto end = Clock::now() + std::chrono::seconds(30);
        // On a line, no faster than it carries them: a device cannot put more on its line.
        const int pauseMs = m_t.lineBaud ? std::max(2, int(64 * 11 * 1000 / m_t.lineBaud)) : 2;
        while (m_endless && !m_stop && Clock::now() < end) {
            SendAll(noise(64));
            SleepMs(pauseMs);
        }
        break;
    }
    case Fault::Drip: {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (m_endless && !m_stop && Clock::now() < end) {
            SendAll(noise(1));
            SleepMs(inside);
        }
        break;
    }
    case Fault::DripAnswer:
        for (size_t i = 0; i < clean.size() && m_endless && !m_stop; ++i) {
            SendAll(clean.substr(i, 1));
            SleepMs(inside);
        }
        break;
    case Fault::Count_:
        break;
    }
}

void FaultPeer::Run() {
    while (!m_stop) {
        std::string frame, pdu, answer;
        uint8_t unit = 0;
        uint16_t tid = 0;
        if (!ReadRequest(frame, unit, pdu, tid)) continue;
        if (m_deaf) {
            ++m_requests;
            continue;
        }
        Fault f;
        uint32_t param;
        {
            std::lock_guard<std::mutex> g(m_lock);
            f = m_next;
            param = m_nextParam;
            m_next = Fault::None;
            m_busy = f != Fault::None;
        }
        ++m_requests;
        if (!Upstream(unit, pdu, answer)) answer.clear();
        if (!answer.empty()) {
            if (m_record && f == Fault::None) {
                std::lock_guard<std::mutex> g(m_lock);
                if (m_recorded.size() < 64) m_recorded.emplace_back(frame, Encode(tid, 0, -1, unit, answer));
            }
            Answer(tid, unit, answer, f, param);
        }
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_busy = false;
        }
        m_cv.notify_all();
    }
}

} // namespace fault
