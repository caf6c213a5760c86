// POSIX channels of the kit's links: a non-blocking TCP client socket and a raw serial port.
#include "IOLink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace halvex_io {

namespace {

std::string Errno(int e) {
    return std::strerror(e);
}

// Owns a file descriptor.
class CFd {
  public:
    explicit CFd(int fd = -1) : m_fd(fd) {}
    ~CFd() { Reset(); }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }
    int Release() {
        const int f = m_fd;
        m_fd = -1;
        return f;
    }
    void Reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

  private:
    int m_fd;
};

// Waits until fd can take more output, bounded by the deadline.
bool PollOut(int fd, Clock::time_point deadline, std::atomic<uint64_t>* counter) {
    pollfd p{fd, POLLOUT, 0};
    while (Clock::now() < deadline) {
        if (counter) counter->fetch_add(1, std::memory_order_relaxed);
        const int r = ::poll(&p, 1, MsUntil(deadline));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
class CTcpChannel final : public CChannel {
  public:
    CTcpChannel(int fd, std::string peer, bool blocking)
        : m_fd(fd), m_peer(std::move(peer)), m_blocking(blocking) {}

    int Write(const uint8_t* p, size_t n, Clock::time_point deadline, std::string& error) override {
        size_t off = 0;
        bool waited = false;
        while (off < n) {
            Count();
            const ssize_t w = ::send(m_fd.Get(), p + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w >= 0) {
                off += size_t(w);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waited = true;
                if (PollOut(m_fd.Get(), deadline, m_counter)) continue;
                // Part of the frame is on the stream already: the device would take the start of
                // the next request for the rest of this one, so the connection must go.
                if (off > 0) {
                    error = "send: no room in the socket within the time-out, request cut";
                    return -1;
                }
                error = "send: no room in the socket within the time-out";
                return 0;
            }
            error = "send: " + Errno(errno);
            return -1;
        }
        return waited ? 1 : kSentAtOnce;
    }

    long ReadNow(uint8_t* dst, size_t cap, std::string& error) override {
        for (;;) {
            Count();
            const ssize_t r = ::recv(m_fd.Get(), dst, cap, MSG_DONTWAIT);
            if (r > 0) return long(r);
            if (r == 0) {
                error = "connection closed by the peer";
                return -1;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            error = "recv: " + Errno(errno);
            return -1;
        }
    }

    WaitResult WaitReadable(int timeoutMs, std::string& error) override {
        // A hang-up is reported by the following recv, with its reason.
        pollfd p{m_fd.Get(), POLLIN, 0};
        Count();
        const int r = ::poll(&p, 1, timeoutMs);
        if (r > 0) return WaitResult::Ready;
        if (r == 0 || errno == EINTR) return WaitResult::TimedOut; // EINTR: the caller re-checks its deadline
        error = "poll: " + Errno(errno);
        return WaitResult::Failed;
    }

    // The socket blocks, with the wait as its receive time-out: one recv takes the answer, or
    // waits for it, in one system call. The time-out is set only when the wait changes (the
    // transfer's deadline is nearer than the usual wait, or the rest of a split answer).
    long ReadWithin(uint8_t* dst, size_t cap, int timeoutMs, bool /*expectEmpty*/,
                    std::string& error) override {
        if (timeoutMs <= 0 || !m_blocking) return CChannel::ReadWithin(dst, cap, timeoutMs, true, error);
        if (timeoutMs != m_rcvTimeoutMs) {
            timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
            Count();
            if (::setsockopt(m_fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
                m_blocking = false; // cannot bound a blocking recv: wait with poll from now on
                return CChannel::ReadWithin(dst, cap, timeoutMs, true, error);
            }
            m_rcvTimeoutMs = timeoutMs;
        }
        Count();
        const ssize_t r = ::recv(m_fd.Get(), dst, cap, 0);
        if (r > 0) return long(r);
        if (r == 0) {
            error = "connection closed by the peer";
            return -1;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        error = "recv: " + Errno(errno);
        return -1;
    }

    bool DiscardInput() override {
        uint8_t scratch[1024];
        bool dropped = false;
        // Bounded: a peer that floods us is caught by the framing, not by an endless drain here.
        for (int i = 0; i < 64; ++i) {
            Count();
            const ssize_t r = ::recv(m_fd.Get(), scratch, sizeof scratch, MSG_DONTWAIT);
            if (r > 0) dropped = true;
            if (r <= 0 && !(r < 0 && errno == EINTR))
                break; // nothing left, closed or failed: the read reports it
        }
        return dropped;
    }

    bool PeerGone() override {
        pollfd p{m_fd.Get(), POLLIN | POLLRDHUP, 0};
        Count();
        if (::poll(&p, 1, 0) <= 0) return false;
        return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    bool AlwaysDiscard() const override { return false; }
    std::string Describe() const override { return m_peer; }
    void AcknowledgeAtOnce() override {
        const int one = 1;
        Count();
        ::setsockopt(m_fd.Get(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }

  private:
    CFd m_fd;
    std::string m_peer;
    bool m_blocking;        // reads may block (bounded by SO_RCVTIMEO); all else passes MSG_DONTWAIT
    int m_rcvTimeoutMs = 0; // 0: not set yet
};

// One connect attempt to one address, bounded by the deadline and interruptible through abort.
int ConnectOne(const addrinfo* ai, Clock::time_point deadline, const std::atomic<bool>* abort,
               std::string& error, bool& blockingOut) {
    CFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.Get() < 0) {
        error = "socket: " + Errno(errno);
        return -1;
    }
    int r = ::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen);
    if (r < 0 && errno != EINPROGRESS && errno != EINTR) {
        error = Errno(errno);
        return -1;
    }
    if (r < 0) {
        pollfd p{fd.Get(), POLLOUT, 0};
        for (;;) {
            if (abort && *abort) {
                error = "interrupted";
                return -1;
            }
            const int left = MsUntil(deadline);
            if (left <= 0) {
                error = "no answer within the connect time-out";
                return -1;
            }
            // Short slices so that Close does not wait for a long connect time-out.
            const int pr = ::poll(&p, 1, std::min(left, 100));
            if (pr > 0) break;
            if (pr < 0 && errno != EINTR) {
                error = "poll: " + Errno(errno);
                return -1;
            }
        }
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) soerr = errno;
        if (soerr) {
            error = Errno(soerr);
            return -1;
        }
    }
    const int one = 1;
    // Frames are small and answered at once: never hold them back for coalescing.
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    // Blocking from here on: reads wait in recv under SO_RCVTIMEO (CTcpChannel::ReadWithin); every
    // other call passes MSG_DONTWAIT. A socket that stays non-blocking is still served, by poll.
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    const bool blocking = flags >= 0 && ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) == 0;
    blockingOut = blocking;
    return fd.Release();
}

// ---------------------------------------------------------------------------------------------
// Baud rates the port can be set to, and the termios code of each.
struct Speed {
    uint32_t baud;
    speed_t code;
};
constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

speed_t SpeedOf(uint32_t baud) {
    for (const Speed& s : kSpeeds)
        if (s.baud == baud) return s.code;
    return B0;
}

std::string BaudText(speed_t code) {
    for (const Speed& s : kSpeeds)
        if (s.code == code) return std::to_string(s.baud);
    return "code " + std::to_string(code);
}

// What differs between the line settings the channel made and those the port has now, in the
// terms of stty; "" when nothing does.
std::string LineChange(const termios& want, const termios& got) {
    std::string out;
    const auto add = [&out](const std::string& what) { out += (out.empty() ? "" : ", ") + what; };
    if (::cfgetispeed(&want) != ::cfgetispeed(&got) || ::cfgetospeed(&want) != ::cfgetospeed(&got))
        add("speed " + BaudText(::cfgetospeed(&want)) + " -> " + BaudText(::cfgetospeed(&got)));
    const tcflag_t format = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    if ((want.c_cflag & format) != (got.c_cflag & format)) add("character format");
    const tcflag_t flowC = CRTSCTS, flowI = IXON | IXOFF | IXANY;
    if ((want.c_cflag & flowC) != (got.c_cflag & flowC) || (want.c_iflag & flowI) != (got.c_iflag & flowI))
        add("flow control");
    const tcflag_t otherC = ~(format | flowC | CBAUD | CIBAUD);
    if ((want.c_cflag & otherC) != (got.c_cflag & otherC)) add("control modes");
    if ((want.c_iflag & ~flowI) != (got.c_iflag & ~flowI)) add("input modes");
    if (want.c_oflag != got.c_oflag) add("output modes");
    if (want.c_lflag != got.c_lflag) add("local modes");
    for (const auto& cc : {std::make_pair(VMIN, "VMIN"), std::make_pair(VTIME, "VTIME")})
        if (want.c_cc[cc.first] != got.c_cc[cc.first])
            add(std::string(cc.second) + " " + std::to_string(want.c_cc[cc.first]) + " -> " +
                std::to_string(got.c_cc[cc.first]));
    return out;
}

// A raw serial port on one non-blocking descriptor. Every wait is a poll() bounded by the time the
// link asks for, never a read that waits in the kernel: VMIN and VTIME belong to the port, not to
// this descriptor, and any program that opens the port can change them.
class CSerialChannel final : public CChannel {
  public:
    CSerialChannel(int fd, const termios& line, const LinkSettings& s, bool modem)
        : m_fd(fd), m_line(line), m_s(s), m_modem(modem) {
        m_direction = s.delayBeforeMs || s.delayAfterMs || s.ctsTimeoutMs;
    }

    int Write(const uint8_t* p, size_t n, Clock::time_point deadline, std::string& error) override {
        if (m_direction) {
            SetRts(true);
            if (m_s.ctsTimeoutMs && m_modem && !WaitCts(error)) {
                SetRts(false);
                return 0;
            }
            if (m_s.delayBeforeMs) Sleep(m_s.delayBeforeMs);
        }
        size_t off = 0;
        int result = 1;
        while (off < n) {
            Count();
            const ssize_t w = ::write(m_fd.Get(), p + off, n - off);
            if (w >= 0) {
                off += size_t(w);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (PollOut(m_fd.Get(), deadline, m_counter)) continue;
                error = "write: the port took no data within the time-out";
                result = 0;
                break;
            }
            error = "write: " + Errno(errno);
            result = -1;
            break;
        }
        if (m_direction) {
            // The transmitter must be empty before the line is turned around.
            if (result > 0) {
                Count();
                ::tcdrain(m_fd.Get());
            }
            if (m_s.delayAfterMs) Sleep(m_s.delayAfterMs);
            SetRts(false);
        }
        return result;
    }

    long ReadNow(uint8_t* dst, size_t cap, std::string& error) override {
        for (;;) {
            Count();
            const ssize_t r = ::read(m_fd.Get(), dst, cap);
            if (r > 0) return long(r);
            if (r == 0) return 0; // VMIN 0: nothing there (a hang-up is told by poll)
            if (errno == EINTR) continue;
            const int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) return 0;
            error = "read: " + Errno(e) + (e == EIO ? kGone : "");
            return -1;
        }
    }

    WaitResult WaitReadable(int timeoutMs, std::string& error) override {
        short revents = 0;
        return Wait(timeoutMs, revents, error);
    }
    // A line's silence is a fraction of a millisecond at high rates. poll's own time-out comes up
    // to 50 us late (the kernel's timer slack), and a sleeper wakes some tens of microseconds after
    // its timer besides (idle states). So a timer of the channel's own (a timerfd, which the kernel
    // fires without slack) ends the sleep a little early, the rest is kept by watching the clock,
    // and one look at the port at the end tells what came meanwhile. Without the timer, poll's
    // time-out ends the wait.
    WaitResult WaitReadableUntil(Clock::time_point until, std::string& error) override {
        constexpr auto kOnTheClock = std::chrono::microseconds(40);
        const auto split = [](Clock::duration d) {
            const auto sec = std::chrono::duration_cast<std::chrono::seconds>(d);
            return timespec{time_t(sec.count()), long(std::chrono::nanoseconds(d - sec).count())};
        };
        const auto look = [this](pollfd* p, nfds_t n, const timespec* timeout) {
            Count();
            return ::ppoll(p, n, timeout, nullptr);
        };
        pollfd p[2] = {{m_fd.Get(), POLLIN, 0}, {m_timer.Get(), POLLIN, 0}};
        const Clock::duration left = std::max(until - Clock::now(), Clock::duration(0));
        const timespec timeout = split(left);
        int r;
        if (m_timer.Get() >= 0 && left > 2 * kOnTheClock) {
            // steady_clock is CLOCK_MONOTONIC, the timer's clock.
            const itimerspec at{{0, 0}, split((until - kOnTheClock).time_since_epoch())};
            Count();
            if (::timerfd_settime(m_timer.Get(), TFD_TIMER_ABSTIME, &at, nullptr) != 0) {
                r = look(p, 1, &timeout);
            } else if ((r = look(p, 2, nullptr)) > 0 && (p[1].revents & POLLIN)) {
                // The tick is left unread: the next timerfd_settime clears it, and nothing else
                // waits on this timer.
                if (!(p[0].revents & POLLIN)) {
                    while (Clock::now() < until) {
                    }
                    const timespec now{0, 0};
                    r = look(p, 1, &now);
                }
            }
        } else {
            r = look(p, 1, &timeout);
        }
        return Verdict(r, p[0].revents, false, error);
    }

    // One poll, then one read of what it reported. The answer to a request just sent is never
    // there before the poll, and after a read nothing is left behind (it takes a whole burst), so
    // a read first would only find nothing: expectEmpty is always true here.
    long ReadWithin(uint8_t* dst, size_t cap, int timeoutMs, bool /*expectEmpty*/,
                    std::string& error) override {
        if (timeoutMs <= 0) return ReadNow(dst, cap, error);
        short revents = 0;
        const WaitResult w = Wait(timeoutMs, revents, error);
        if (w != WaitResult::Ready) return w == WaitResult::TimedOut ? 0 : -1;
        const long n = ReadNow(dst, cap, error);
        if (n != 0) return n;
        if (revents & (POLLHUP | POLLERR)) { // a hung-up port reads as empty for good
            error = std::string("hang-up") + kGone;
            return -1;
        }
        return 0; // another reader of the port took the bytes: wait on for the rest
    }

    // Stale bytes (noise, a late answer) are dropped before each request. Asking how many are
    // waiting costs one cheap ioctl on a quiet line; a read or tcflush that finds nothing would
    // first wait for the driver's pending receive work.
    bool DiscardInput() override {
        int waiting = 0;
        Count();
        if (::ioctl(m_fd.Get(), FIONREAD, &waiting) == 0 && waiting == 0) return false;
        Count();
        ::tcflush(m_fd.Get(), TCIFLUSH);
        return true;
    }

    bool PeerGone() override {
        pollfd p{m_fd.Get(), POLLIN, 0};
        Count();
        if (::poll(&p, 1, 0) <= 0) return false;
        return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLIN);
    }

    bool AlwaysDiscard() const override { return true; }
    std::string Describe() const override { return m_s.device; }

  private:
    static constexpr const char* kGone = " (the device is gone, or the other end closed the port)";

    // Waits for input: Ready with the poll's events (input, or a hang-up with input still to
    // read), TimedOut, or Failed for a port that hung up or failed with nothing left to read.
    WaitResult Wait(int timeoutMs, short& revents, std::string& error) {
        pollfd p{m_fd.Get(), POLLIN, 0};
        Count();
        const int r = ::poll(&p, 1, timeoutMs);
        if (r > 0) revents = p.revents;
        return Verdict(r, p.revents, true, error);
    }

    // What a poll of the port said (r, and its events): input; a port that hung up or failed with
    // nothing left to read; or nothing, after which checkLine looks at the port's settings.
    WaitResult Verdict(int r, short revents, bool checkLine, std::string& error) {
        if (r > 0) {
            if (revents & POLLIN) return WaitResult::Ready;
            error = (revents & POLLNVAL)
                        ? "poll: the port is not open"
                        : std::string((revents & POLLHUP) ? "hang-up" : "port error") + kGone;
            return WaitResult::Failed;
        }
        if (r == 0) return checkLine ? CheckLine(error) : WaitResult::TimedOut;
        if (errno == EINTR) return WaitResult::TimedOut; // the caller re-checks its deadline
        error = "poll: " + Errno(errno);
        return WaitResult::Failed;
    }

    // After a wait that ran out: another program (stty, a modem manager's probe) may have changed
    // the port's settings. That can hold input back from poll (VMIN without VTIME, canonical mode)
    // or garble it (speed, format), and the request after would fail again. So a change is named
    // and undone here, once per wait that ran out; a quiet line costs no call for it.
    WaitResult CheckLine(std::string& error) {
        termios now{};
        Count();
        if (::tcgetattr(m_fd.Get(), &now) != 0) {
            error = "tcgetattr: " + Errno(errno) + kGone;
            return WaitResult::Failed;
        }
        const std::string change = LineChange(m_line, now);
        if (change.empty()) return WaitResult::TimedOut;
        error = "line settings of " + m_s.device + " changed by another program (" + change + ")";
        Count();
        if (::tcsetattr(m_fd.Get(), TCSANOW, &m_line) != 0) {
            error += ", not restored: " + Errno(errno);
            return WaitResult::Failed;
        }
        error += ", restored";
        return WaitResult::TimedOut;
    }

    void SetRts(bool on) {
        if (!m_modem) return;
        int bit = TIOCM_RTS;
        Count();
        if (::ioctl(m_fd.Get(), on ? TIOCMBIS : TIOCMBIC, &bit) < 0) m_modem = false; // e.g. a pty
    }

    bool WaitCts(std::string& error) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(m_s.ctsTimeoutMs);
        for (;;) {
            int bits = 0;
            Count();
            if (::ioctl(m_fd.Get(), TIOCMGET, &bits) < 0) {
                m_modem = false; // the port has no modem lines: nothing to wait for
                return true;
            }
            if (bits & TIOCM_CTS) return true;
            if (Clock::now() >= deadline) {
                error = "CTS not raised within " + std::to_string(m_s.ctsTimeoutMs) + " ms";
                return false;
            }
            Sleep(1);
        }
    }

    static void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    CFd m_fd;       // non-blocking, for everything
    termios m_line; // the port's settings as the channel made them (read back after setting them)
    // Ends the wait for a line's silence to the microsecond (-1: poll's own time-out does).
    CFd m_timer{::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)};
    LinkSettings m_s;
    bool m_modem;
    bool m_direction;
};

// A host-name lookup on a thread of its own, so that a name server that does not answer holds the
// caller no longer than the connect time-out: the system resolver alone may wait for tens of
// seconds. The thread and the caller share the lookup; whoever is last frees it. (The C library's
// getaddrinfo_a would do the same, but its threads are invisible to ThreadSanitizer, which then
// crashes in them.)
struct Lookup {
    ~Lookup() {
        if (result) ::freeaddrinfo(result);
    }
    std::string host, service;
    addrinfo hints{};
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    addrinfo* result = nullptr;
    int status = 0;
};

// A lookup thread given up on runs this module's code until the resolver returns, so the module
// must stay mapped: after the first name lookup it is never unloaded (a host that loads a driver
// keeps it for its lifetime anyway).
void KeepModuleLoaded() {
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&KeepModuleLoaded), &info) && info.dli_fname)
            ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    });
}

using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

AddressList Resolve(const TcpEndpoint& ep, Clock::time_point deadline, const std::atomic<bool>* abort,
                    std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    const std::string port = std::to_string(ep.port);
    // An address in figures needs no name server: answered at once, in this thread. Anything
    // else goes to the full lookup, which also gives the error worth showing.
    addrinfo* list = nullptr;
    if (::getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &list) == 0)
        return AddressList(list, ::freeaddrinfo);

    KeepModuleLoaded();
    auto l = std::make_shared<Lookup>();
    l->host = ep.host;
    l->service = port;
    l->hints = hints;
    l->hints.ai_flags = AI_NUMERICSERV;
    try {
        std::thread([l] {
            addrinfo* result = nullptr;
            const int status = ::getaddrinfo(l->host.c_str(), l->service.c_str(), &l->hints, &result);
            std::lock_guard<std::mutex> g(l->lock);
            l->result = result;
            l->status = status;
            l->done = true;
            l->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        error = "cannot resolve " + ep.host + ": " + e.what();
        return AddressList(nullptr, ::freeaddrinfo);
    }
    std::unique_lock<std::mutex> lk(l->lock);
    while (!l->done) {
        const int left = MsUntil(deadline);
        if (left <= 0 || (abort && *abort)) {
            error = "cannot resolve " + ep.host + ": " +
                    (left <= 0 ? "no answer within the connect time-out" : "interrupted");
            return AddressList(nullptr, ::freeaddrinfo); // the thread frees the lookup when it ends
        }
        // Short slices so that Close does not wait for the whole time-out.
        l->cv.wait_for(lk, std::chrono::milliseconds(std::min(left, 100)));
    }
    if (l->status != 0) {
        error = "cannot resolve " + ep.host + ": " + ::gai_strerror(l->status);
        return AddressList(nullptr, ::freeaddrinfo);
    }
    AddressList result(l->result, ::freeaddrinfo);
    l->result = nullptr;
    return result;
}

} // namespace

std::unique_ptr<CChannel> OpenTcpChannel(const TcpEndpoint& ep, Clock::time_point deadline,
                                         const std::atomic<bool>* abort, std::string& error) {
    const AddressList list = Resolve(ep, deadline, abort, error);
    if (!list) return nullptr;
    std::string last = "no address";
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        std::string e;
        bool blocking = false;
        const int fd = ConnectOne(ai, deadline, abort, e, blocking);
        if (fd >= 0) return std::make_unique<CTcpChannel>(fd, ep.Text(), blocking);
        last = e;
        if ((abort && *abort) || Clock::now() >= deadline) break;
    }
    error = "connect to " + ep.Text() + ": " + last;
    return nullptr;
}

// The first setting the device did not take, named as the user set it; "" when all stuck. Without
// format, data bits and parity are left out.
static std::string RefusedSetting(const termios& want, const termios& got, const LinkSettings& s,
                                  bool format = true) {
    if (::cfgetospeed(&got) != ::cfgetospeed(&want) || ::cfgetispeed(&got) != ::cfgetispeed(&want))
        return "IO.Serial.Baudrate = " + std::to_string(s.baudrate);
    if (format && (got.c_cflag & CSIZE) != (want.c_cflag & CSIZE))
        return "IO.Serial.DataBits = " + std::to_string(s.dataBits);
    const tcflag_t parity = PARENB | PARODD | CMSPAR;
    if (format && (got.c_cflag & parity) != (want.c_cflag & parity))
        return "IO.Serial.Parity = " + std::to_string(s.parity);
    if ((got.c_cflag & CSTOPB) != (want.c_cflag & CSTOPB))
        return "IO.Serial.StopBits = " + std::to_string(s.stopBits);
    return std::string();
}

// The slave side of a Unix 98 pty (majors 136 to 143).
static bool IsPty(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
           major(st.st_rdev) <= 143;
}

std::unique_ptr<CChannel> OpenSerialChannel(const LinkSettings& s, std::string& error) {
    CFd fd(::open(s.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) {
        error = "cannot open " + s.device + ": " + Errno(errno);
        return nullptr;
    }
    termios t{};
    if (!::isatty(fd.Get()) || ::tcgetattr(fd.Get(), &t) < 0) {
        error = s.device + " is not a serial port";
        return nullptr;
    }
    ::cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= sizes[s.dataBits - 5];
    switch (s.parity) {
    case 1:
        t.c_cflag |= PARENB | PARODD;
        break;
    case 2:
        t.c_cflag |= PARENB;
        break;
    case 3:
        t.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
    case 4:
        t.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    // With 5 data bits the UART sends one and a half stop bits for CSTOPB.
    if (s.stopBits != 0) t.c_cflag |= CSTOPB;
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    // A read never waits in the kernel (the descriptor is non-blocking and reads return what is
    // there); waits are the channel's own polls.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    const speed_t sp = SpeedOf(s.baudrate);
    if (sp == B0 || ::cfsetispeed(&t, sp) < 0 || ::cfsetospeed(&t, sp) < 0) {
        error = "cannot set " + std::to_string(s.baudrate) + " baud on " + s.device + ": " + Errno(errno);
        return nullptr;
    }
    // A device may take some of the settings and drop others; the C library then answers EINVAL
    // when nothing changed at all, whatever it was that did not stick. So the settings are read
    // back and the one the device dropped is named.
    const int rc = ::tcsetattr(fd.Get(), TCSANOW, &t);
    const int err = errno;
    termios got{};
    if (::tcgetattr(fd.Get(), &got) != 0) {
        if (rc < 0) {
            error = "cannot configure " + s.device + ": " + Errno(err);
            return nullptr;
        }
        got = t;
    }
    // A pty has no line: the kernel keeps it at 8 data bits without parity whatever is asked, and
    // both ends see the same bytes. Only the character format may differ there; everything else
    // must stick as on a real port.
    const std::string refused = RefusedSetting(t, got, s, !IsPty(fd.Get()));
    if (!refused.empty()) {
        error = s.device + " does not take " + refused;
        return nullptr;
    }
    ::ioctl(fd.Get(), TIOCEXCL); // keep other programs off the port; a pty may refuse, that is fine
    // DTR on; RTS on unless it switches an RS-485 transmitter, then it rests off.
    const bool direction = s.delayBeforeMs || s.delayAfterMs || s.ctsTimeoutMs;
    int on = TIOCM_DTR | (direction ? 0 : TIOCM_RTS);
    int off = direction ? TIOCM_RTS : 0;
    bool modem = ::ioctl(fd.Get(), TIOCMBIS, &on) == 0;
    if (modem && off) modem = ::ioctl(fd.Get(), TIOCMBIC, &off) == 0;
    ::tcflush(fd.Get(), TCIOFLUSH);
    return std::make_unique<CSerialChannel>(fd.Release(), got, s, modem);
}

} // namespace halvex_io
