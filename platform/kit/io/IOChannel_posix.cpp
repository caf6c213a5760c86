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

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace halvex_io {

namespace {

std::string Errno(int e) {
    return std::strerror(e);
}

int MsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : int(std::min<int64_t>(left + 1, 3600000));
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

// Shared by both channels: poll for input, with EINTR handled.
WaitResult PollIn(int fd, int timeoutMs, bool hangupFails, std::string& error,
                  std::atomic<uint64_t>* counter) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        if (counter) counter->fetch_add(1, std::memory_order_relaxed);
        const int r = ::poll(&p, 1, timeoutMs);
        if (r > 0) {
            if ((p.revents & POLLIN) || !hangupFails) return WaitResult::Ready;
            error = (p.revents & POLLHUP) ? "hang-up" : "port error";
            return WaitResult::Failed;
        }
        if (r == 0) return WaitResult::TimedOut;
        if (errno == EINTR) return WaitResult::TimedOut; // the caller re-checks its deadline
        error = "poll: " + Errno(errno);
        return WaitResult::Failed;
    }
}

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
        while (off < n) {
            Count();
            const ssize_t w = ::send(m_fd.Get(), p + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w >= 0) {
                off += size_t(w);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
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
        return 1;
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
        return PollIn(m_fd.Get(), timeoutMs, false, error, m_counter);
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

    void DiscardInput() override {
        uint8_t scratch[1024];
        // Bounded: a peer that floods us is caught by the framing, not by an endless drain here.
        for (int i = 0; i < 64; ++i) {
            Count();
            const ssize_t r = ::recv(m_fd.Get(), scratch, sizeof scratch, MSG_DONTWAIT);
            if (r <= 0 && !(r < 0 && errno == EINTR))
                break; // nothing left, closed or failed: the read reports it
        }
    }

    bool PeerGone() override {
        pollfd p{m_fd.Get(), POLLIN | POLLRDHUP, 0};
        Count();
        if (::poll(&p, 1, 0) <= 0) return false;
        return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    bool AlwaysDiscard() const override { return false; }
    std::string Describe() const override { return m_peer; }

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
class CSerialChannel final : public CChannel {
  public:
    CSerialChannel(int fd, int waitFd, int vtimeMs, const LinkSettings& s, bool modem)
        : m_fd(fd), m_waitFd(waitFd), m_vtimeMs(vtimeMs), m_s(s), m_modem(modem) {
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
            if (r == 0) return 0; // VMIN 0: nothing there
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            error = "read: " + Errno(errno);
            return -1;
        }
    }

    WaitResult WaitReadable(int timeoutMs, std::string& error) override {
        return PollIn(m_fd.Get(), timeoutMs, true, error, m_counter);
    }

    // The second, blocking descriptor waits in the kernel (VMIN 0, VTIME set at open): one read
    // returns the bytes as they come, or nothing after VTIME, which is never longer than the wait
    // asked for. Shorter waits, and ports without that descriptor, poll first.
    long ReadWithin(uint8_t* dst, size_t cap, int timeoutMs, bool expectEmpty, std::string& error) override {
        if (m_waitFd.Get() < 0 || m_vtimeMs <= 0 || timeoutMs < m_vtimeMs)
            return CChannel::ReadWithin(dst, cap, timeoutMs, expectEmpty, error);
        for (;;) {
            Count();
            const ssize_t r = ::read(m_waitFd.Get(), dst, cap);
            if (r >= 0) return long(r); // 0: VTIME passed without a byte (or a hang-up, found by poll next)
            if (errno == EINTR || errno == EAGAIN) return 0;
            error = "read: " + Errno(errno);
            return -1;
        }
    }

    // Stale bytes (noise, a late answer) are dropped before each request. Asking how many are
    // waiting costs one cheap ioctl on a quiet line; a read or tcflush that finds nothing would
    // first wait for the driver's pending receive work.
    void DiscardInput() override {
        int waiting = 0;
        Count();
        if (::ioctl(m_fd.Get(), FIONREAD, &waiting) == 0 && waiting == 0) return;
        Count();
        ::tcflush(m_fd.Get(), TCIFLUSH);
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

    CFd m_fd;     // non-blocking: writes, flushes, modem lines, reads that must not wait
    CFd m_waitFd; // the same port opened again, blocking: reads that wait (-1 when not opened)
    int m_vtimeMs;
    LinkSettings m_s;
    bool m_modem;
    bool m_direction;
};

speed_t SpeedOf(uint32_t baud) {
    switch (baud) {
    case 50:
        return B50;
    case 75:
        return B75;
    case 110:
        return B110;
    case 134:
        return B134;
    case 150:
        return B150;
    case 200:
        return B200;
    case 300:
        return B300;
    case 600:
        return B600;
    case 1200:
        return B1200;
    case 1800:
        return B1800;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 500000:
        return B500000;
    case 576000:
        return B576000;
    case 921600:
        return B921600;
    case 1000000:
        return B1000000;
    case 1152000:
        return B1152000;
    case 1500000:
        return B1500000;
    case 2000000:
        return B2000000;
    case 2500000:
        return B2500000;
    case 3000000:
        return B3000000;
    case 3500000:
        return B3500000;
    case 4000000:
        return B4000000;
    default:
        return B0;
    }
}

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
    // VTIME only bounds reads on the blocking descriptor below; the first one ignores it.
    const int vtime = int(std::min<uint32_t>(s.timeoutMs / 100, 255));
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = cc_t(vtime);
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
    // A second open file description of the port, without O_NONBLOCK, for reads that wait in the
    // kernel. Opened before TIOCEXCL, which would refuse it; CLOCAL is set, so it cannot block on
    // the carrier. Without it, reads wait with poll.
    CFd waitFd(vtime > 0 ? ::open(s.device.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC) : -1);
    ::ioctl(fd.Get(), TIOCEXCL); // keep other programs off the port; a pty may refuse, that is fine
    // DTR on; RTS on unless it switches an RS-485 transmitter, then it rests off.
    const bool direction = s.delayBeforeMs || s.delayAfterMs || s.ctsTimeoutMs;
    int on = TIOCM_DTR | (direction ? 0 : TIOCM_RTS);
    int off = direction ? TIOCM_RTS : 0;
    bool modem = ::ioctl(fd.Get(), TIOCMBIS, &on) == 0;
    if (modem && off) modem = ::ioctl(fd.Get(), TIOCMBIC, &off) == 0;
    ::tcflush(fd.Get(), TCIOFLUSH);
    const int waitFdValue = waitFd.Release();
    return std::make_unique<CSerialChannel>(fd.Release(), waitFdValue, waitFdValue >= 0 ? vtime * 100 : 0, s,
                                            modem);
}

} // namespace halvex_io
