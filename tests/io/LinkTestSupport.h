// Test support for the kit's links: a recording IIOHost, a loopback TCP peer and a socat pty pair
// with a device peer on its far end. Every wait is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "halvex.h"

namespace linktest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Polls cond every 20 ms for at most limitMs; true when it held.
inline bool WaitFor(const std::function<bool()>& cond, int limitMs = 10000) {
    const auto end = Clock::now() + milliseconds(limitMs);
    while (Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return cond();
}

// ---------------------------------------------------------------------------------------------
// The driver host as the link sees it: records events, decodes answers of a fixed length (the
// link reads them and asks the host's decoder, as it does the driver's).
class TestHost : public IIOHost {
  public:
    struct Ev {
        int32_t a, b, c;
        std::string text;
    };

    IIOInterface* io = nullptr;
    size_t answerLength = 0;      // bytes an answer takes
    bool byteByByte = false;      // the decoder asks for one byte at a time, else for them all
    std::string expect;           // when set, an answer with other bytes is refused
    std::atomic<int> receives{0}; // receptions the link began
    std::string lastRequest;

    HRESULT QueryInterface(const IID& iid, void** ppv) override {
        if (ppv) *ppv = nullptr;
        if (iid == IID_IAnswerDecoder && ppv) {
            *ppv = static_cast<IAnswerDecoder*>(&m_decoder);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetVersion(uint32_t* a, uint32_t* b) override {
        *a = 0x109;
        *b = 0x106;
        return S_OK;
    }
    HRESULT IOHostStub1() override { return S_OK; }
    HRESULT IOHostStub2() override { return S_OK; }
    HRESULT IOHostStub3() override { return E_FAIL; }
    HRESULT IOHostStub4(uint32_t) override { return S_OK; }
    HRESULT IOHostStub5(uint32_t) override { return S_OK; }
    HRESULT IOHostStub6(uint32_t) override { return E_FAIL; }
    HRESULT IOHostStub7(uint32_t) override { return S_OK; }
    // The kit's links never call back for an answer.
    HRESULT IOReceiveBuffer(CBuffer&, CBuffer&) override { return E_NOTIMPL; }

    HRESULT AddEvent(int32_t a, int32_t b, int32_t c, const char* fmt, ...) override {
        char text[512];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back({a, b, c, text});
        return S_OK;
    }

    std::vector<Ev> Events() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events;
    }
    bool HasEvent(int32_t b, int32_t c = -1) {
        for (const Ev& e : Events())
            if (e.a == 1 && e.b == b && (c < 0 || e.c == c)) return true;
        return false;
    }
    void ClearEvents() {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.clear();
    }

    static std::string Answer(const CBuffer& b) {
        return std::string(reinterpret_cast<const char*>(b.Data()), b.m_dwCount);
    }

  private:
    class FixedLength final : public IAnswerDecoder {
      public:
        explicit FixedLength(TestHost& host) : m_host(host) {}
        AnswerStep Decode(const CBuffer& request, const AnswerBytes& in, CBuffer& answer) override {
            if (in.count == 0 && !in.ended) {
                ++m_host.receives;
                m_host.lastRequest.assign(reinterpret_cast<const char*>(request.Data()), request.m_dwCount);
            }
            const uint32_t length = uint32_t(m_host.answerLength);
            if (in.count < length) {
                if (in.ended) return AnswerStep::Ended(E_FAIL, in.count, AnswerStep::Nothing);
                return AnswerStep::NeedMore(m_host.byteByByte ? 1 : length - in.count);
            }
            answer.Append(in.data, length);
            const bool refused = !m_host.expect.empty() && Answer(answer) != m_host.expect;
            return AnswerStep::Ended(refused ? E_FAIL : S_OK, length, AnswerStep::Nothing);
        }

      private:
        TestHost& m_host;
    };

    std::mutex m_lock;
    std::vector<Ev> m_events;
    FixedLength m_decoder{*this};
};

inline void Fill(CBuffer& b, const std::string& s) {
    b.Clear();
    b.Append(reinterpret_cast<const uint8_t*>(s.data()), uint32_t(s.size()));
}

// ---------------------------------------------------------------------------------------------
// How a peer answers one request.
struct Reply {
    std::string bytes;       // empty: stay silent
    int delayMs = 0;         // before the first byte
    int gapMs = 0;           // between bytes (trickle); 0 sends all at once
    bool closeAfter = false; // TCP: close the connection after the bytes
};

// A peer thread that serves one file descriptor at a time with a script of replies (request k
// gets script[k], the last one repeats). Subclasses provide the descriptor.
class PeerBase {
  public:
    virtual ~PeerBase() = default;
    void SetScript(std::vector<Reply> s) {
        std::lock_guard<std::mutex> g(m_lock);
        m_script = std::move(s);
        m_next = 0;
    }
    int Requests() const { return m_requests; }
    std::string LastRequest() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lastRequest;
    }
    // The peer's own clock: when each request arrived, and how long the line had been quiet
    // before it (since the peer's last byte written, or the request before).
    struct Arrival {
        Clock::time_point at;
        Clock::duration quietBefore;
    };
    std::vector<Arrival> Arrivals() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_arrivals;
    }

  protected:
    // Returns false when the descriptor should be closed (peer closed, or closeAfter).
    bool Serve(int fd) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        Reply r;
        {
            const Clock::time_point now = Clock::now();
            std::lock_guard<std::mutex> g(m_lock);
            m_arrivals.push_back({now, now - m_lastActivity});
            m_lastActivity = now;
            m_lastRequest.assign(buf, size_t(n));
            if (!m_script.empty()) r = m_script[std::min(m_next, m_script.size() - 1)];
            ++m_next;
        }
        ++m_requests;
        Pause(r.delayMs);
        if (r.gapMs == 0) {
            if (!r.bytes.empty() && !Write(fd, r.bytes.data(), r.bytes.size())) return false;
        } else {
            for (size_t i = 0; i < r.bytes.size() && !m_stop; ++i) {
                if (!Write(fd, &r.bytes[i], 1)) return false;
                Pause(r.gapMs);
            }
        }
        return !r.closeAfter;
    }
    // Writes, and keeps the time the bytes were out.
    bool Write(int fd, const char* p, size_t n) {
        const bool ok = ::write(fd, p, n) >= 0;
        std::lock_guard<std::mutex> g(m_lock);
        m_lastActivity = Clock::now();
        return ok;
    }
    void Pause(int ms) {
        const auto end = Clock::now() + milliseconds(ms);
        while (!m_stop && Clock::now() < end)
            std::this_thread::sleep_for(milliseconds(5));
    }

    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::mutex m_lock;
    std::vector<Reply> m_script;
    size_t m_next = 0;
    std::string m_lastRequest;
    std::vector<Arrival> m_arrivals;
    Clock::time_point m_lastActivity{};
};

// A TCP server on a loopback address (IPv4 or IPv6) that can go away and come back on its port.
class TcpPeer : public PeerBase {
  public:
    explicit TcpPeer(bool ipv6 = false, uint16_t port = 0) : m_v6(ipv6), m_port(port) { Start(); }
    ~TcpPeer() override { Stop(); }

    uint16_t Port() const { return m_port; }
    int Connections() const { return m_connections; }
    int Disconnects() const { return m_disconnects; }
    bool Connected() const { return m_connected; }

    void Start() {
        if (m_thread.joinable()) return;
        m_listen = ::socket(m_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage ss{};
        socklen_t len;
        if (m_v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(m_port);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(m_port);
            len = sizeof *a;
        }
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(m_listen, 8) < 0) {
            std::perror("test peer bind");
            ::close(m_listen);
            m_listen = -1;
            return;
        }
        len = sizeof ss;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&ss), &len);
        m_port = ntohs(m_v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        m_stop = false;
        m_thread = std::thread([this] { Loop(); });
    }

    // Goes away: the listener and the connection are closed.
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_listen >= 0) ::close(m_listen);
        m_listen = -1;
    }

  private:
    void Loop() {
        int client = -1;
        while (!m_stop) {
            pollfd p[2] = {{m_listen, POLLIN, 0}, {client, POLLIN, 0}};
            if (::poll(p, client >= 0 ? 2 : 1, 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                const int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    if (client >= 0) CloseClient(client);
                    client = c;
                    ++m_connections;
                    m_connected = true;
                }
                continue;
            }
            if (client >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !Serve(client))
                CloseClient(client);
        }
        if (client >= 0) CloseClient(client);
    }
    void CloseClient(int& c) {
        ::close(c);
        c = -1;
        ++m_disconnects;
        m_connected = false;
    }

    bool m_v6;
    uint16_t m_port;
    int m_listen = -1;
    std::thread m_thread;
    std::atomic<int> m_connections{0}, m_disconnects{0};
    std::atomic<bool> m_connected{false};
};

// A port number on which nothing listens (bound once, then released).
inline uint16_t ClosedPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// ---------------------------------------------------------------------------------------------
// A temporary directory of the test's own, removed with its content.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/iolinkXXXXXX";
        m_path = ::mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        if (!m_path.empty()) std::system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string& Path() const { return m_path; }

  private:
    std::string m_path;
};

// socat pty pair <dir>/a and <dir>/b, started here and killed by its process id.
class SocatPair {
  public:
    explicit SocatPair(const std::string& dir) : m_a(dir + "/a"), m_b(dir + "/b") { Start(); }
    ~SocatPair() { Kill(); }
    const std::string& A() const { return m_a; }
    const std::string& B() const { return m_b; }
    bool Running() const { return m_pid > 0; }

    void Start() {
        ::unlink(m_a.c_str());
        ::unlink(m_b.c_str());
        const std::string pa = "pty,raw,echo=0,link=" + m_a, pb = "pty,raw,echo=0,link=" + m_b;
        m_pid = ::fork();
        if (m_pid == 0) {
            const int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0) ::dup2(devnull, 2);
            ::execl("/usr/bin/socat", "socat", "-d", "-d", pa.c_str(), pb.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        struct stat st;
        const bool up =
            WaitFor([&] { return ::stat(m_a.c_str(), &st) == 0 && ::stat(m_b.c_str(), &st) == 0; }, 5000);
        if (!up) Kill();
    }
    void Kill() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            // Bounded: SIGKILL when it does not end within 2 s.
            const auto end = Clock::now() + milliseconds(2000);
            while (::waitpid(m_pid, &status, WNOHANG) == 0) {
                if (Clock::now() > end) {
                    ::kill(m_pid, SIGKILL);
                    ::waitpid(m_pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(milliseconds(10));
            }
        }
        m_pid = -1;
    }

  private:
    std::string m_a, m_b;
    pid_t m_pid = -1;
};

// The device on the far end of a pty: answers from its script.
class SerialPeer : public PeerBase {
  public:
    explicit SerialPeer(const std::string& path) {
        m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_fd >= 0) {
            termios t{};
            ::tcgetattr(m_fd, &t);
            ::cfmakeraw(&t);
            ::tcsetattr(m_fd, TCSANOW, &t);
            m_thread = std::thread([this] { Loop(); });
        }
    }
    ~SerialPeer() override {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Ok() const { return m_fd >= 0; }
    // Sends bytes unasked (noise, a late answer).
    void Send(const std::string& s) {
        if (!Write(m_fd, s.data(), s.size())) std::perror("serial peer write");
    }

  private:
    void Loop() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (p.revents & POLLIN) {
                Serve(m_fd);
            } else {
                std::this_thread::sleep_for(milliseconds(20)); // hang-up: the other side went away
            }
        }
    }
    int m_fd = -1;
    std::thread m_thread;
};

// Another program on a serial port: a child process given the test's own descriptor of the port
// (opened before the link, which then keeps newcomers off it), stopped by its process id.
class PortProcess {
  public:
    // Runs argv with the port as its standard input, after delayMs.
    PortProcess(int portFd, const std::vector<std::string>& argv, int delayMs = 0) {
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        m_pid = ::fork();
        if (m_pid == 0) {
            Orphaned();
            Pause(delayMs);
            ::dup2(portFd, 0);
            ::dup2(devnull, 1);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        if (devnull >= 0) ::close(devnull);
    }
    // Reads whatever arrives on the port, until stopped: a second reader that takes bytes away.
    explicit PortProcess(int portFd) {
        m_pid = ::fork();
        if (m_pid == 0) {
            Orphaned();
            for (;;) { // only async-signal-safe calls in the child of a threaded process
                pollfd p{portFd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                char b[256];
                if ((p.revents & POLLIN) && ::read(portFd, b, sizeof b) > 0) continue;
                if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) ::_exit(0); // hung up
            }
        }
    }
    ~PortProcess() { Stop(); }
    PortProcess(const PortProcess&) = delete;
    PortProcess& operator=(const PortProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    // Waits (bounded) for the program to end; true when it ended with status 0.
    bool Finished(int limitMs = 5000) {
        int status = 0;
        const auto end = Clock::now() + milliseconds(limitMs);
        while (m_pid > 0 && Clock::now() < end) {
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        return false;
    }
    void Stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

  private:
    static void Orphaned() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); } // never outlives the test
    static void Pause(int ms) {
        timespec t{ms / 1000, long(ms % 1000) * 1000000L};
        while (::nanosleep(&t, &t) != 0) {
        }
    }
    pid_t m_pid = -1;
};

// A device on a pty of its own, without a relay in between: the link opens Device(), the peer
// serves the master side. For timing seen to the tenth of a millisecond (socat adds milliseconds).
class PtyDevice : public PeerBase {
  public:
    PtyDevice() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) return;
        m_device = ::ptsname(m_master);
        // Held open, in raw mode, so that the master never sees a hang-up while the link reopens.
        m_slave = ::open(m_device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_slave < 0) return;
        termios t{};
        ::tcgetattr(m_slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(m_slave, TCSANOW, &t);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_master, POLLIN, 0};
                if (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) Serve(m_master);
            }
        });
    }
    ~PtyDevice() override {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_slave >= 0) ::close(m_slave);
        if (m_master >= 0) ::close(m_master);
    }
    bool Ok() const { return m_thread.joinable(); }
    const std::string& Device() const { return m_device; }
    // Sends bytes unasked (noise, a late answer).
    void Send(const std::string& s) {
        if (!Write(m_master, s.data(), s.size())) std::perror("pty device write");
    }

  private:
    int m_master = -1, m_slave = -1;
    std::string m_device;
    std::thread m_thread;
};

// ---------------------------------------------------------------------------------------------
// Settings bag from "Name=Value" pairs.
inline CConfigData Settings(const std::vector<std::pair<const char*, std::string>>& kv) {
    CConfigData c;
    for (const auto& p : kv)
        c.PutStr(p.first, p.second.c_str());
    return c;
}

// The settings of a TCP link to 127.0.0.1:port, with more given on top.
inline CConfigData TcpSettings(uint16_t port, std::vector<std::pair<const char*, std::string>> more = {}) {
    more.insert(more.begin(), {{"IO.Type", "Ethernet"},
                               {"IO.Ethernet.MainIP", "127.0.0.1"},
                               {"IO.Ethernet.MainPort", std::to_string(port)}});
    return Settings(more);
}

// Owns one interface reference.
struct LinkRef {
    IIOInterface* p = nullptr;
    ~LinkRef() { reset(); }
    void reset() {
        if (p) {
            p->Close();
            p->Release();
        }
        p = nullptr;
    }
    IIOInterface* operator->() const { return p; }
    int State() const {
        int32_t s = -1;
        p->GetState(&s);
        return s;
    }
};

} // namespace linktest
