// Windows channels of the kit's links: a non-blocking Winsock TCP client socket and a serial port
// through the Win32 communications API, with overlapped I/O.
#include "syswin_begin.h"
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include "syswin_end.h"

#include "TcpConnect_win32.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#ifndef TCP_FAIL_CONNECT_ON_ICMP_ERROR
#define TCP_FAIL_CONNECT_ON_ICMP_ERROR 18 // Windows 10, version 2004 on
#endif

namespace halvex_io {

namespace {

// The system's text for an error code, without the trailing line break.
std::string SystemText(DWORD code) {
    char* buf = nullptr;
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<char*>(&buf), 0, nullptr);
    std::string text = n && buf ? std::string(buf, n) : "error " + std::to_string(code);
    if (buf) ::LocalFree(buf);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

timeval Tv(int ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// Winsock is reference-counted per process: every user holds one start-up of its own, so the
// library stays initialised exactly as long as a socket may exist.
class CWinsock {
  public:
    CWinsock() {
        WSADATA d;
        m_ok = ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }
    ~CWinsock() {
        if (m_ok) ::WSACleanup();
    }
    CWinsock(const CWinsock&) = delete;
    CWinsock& operator=(const CWinsock&) = delete;
    bool Ok() const { return m_ok; }

  private:
    bool m_ok = false;
};

// Owns a socket.
class CSocket {
  public:
    explicit CSocket(SOCKET s = INVALID_SOCKET) : m_s(s) {}
    ~CSocket() { Reset(); }
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;
    CSocket(CSocket&& o) noexcept : m_s(o.Release()) {}
    SOCKET Get() const { return m_s; }
    SOCKET Release() {
        const SOCKET s = m_s;
        m_s = INVALID_SOCKET;
        return s;
    }
    void Reset(SOCKET s = INVALID_SOCKET) {
        if (m_s != INVALID_SOCKET) ::closesocket(m_s);
        m_s = s;
    }

  private:
    SOCKET m_s;
};

// Waits until the socket is readable (read) or writable (otherwise); 1 ready, 0 timed out, -1 error.
int SelectOne(SOCKET s, bool read, int timeoutMs, std::atomic<uint64_t>* counter) {
    fd_set set, err;
    FD_ZERO(&set);
    FD_ZERO(&err);
    FD_SET(s, &set);
    FD_SET(s, &err); // a failed connect is reported in the exception set
    timeval tv = Tv(timeoutMs);
    if (counter) counter->fetch_add(1, std::memory_order_relaxed);
    const int r = ::select(0, read ? &set : nullptr, read ? nullptr : &set, &err, &tv);
    if (r == SOCKET_ERROR) return -1;
    return r > 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
class CTcpChannel final : public CChannel {
  public:
    CTcpChannel(SOCKET s, std::string peer) : m_sock(s), m_peer(std::move(peer)) {}

    int Write(const uint8_t* p, size_t n, Clock::time_point deadline, std::string& error) override {
        size_t off = 0;
        while (off < n) {
            Count();
            const int chunk = int(std::min<size_t>(n - off, 1 << 20));
            const int w = ::send(m_sock.Get(), reinterpret_cast<const char*>(p + off), chunk, 0);
            if (w != SOCKET_ERROR) {
                off += size_t(w);
                continue;
            }
            const int e = ::WSAGetLastError();
            if (e == WSAEWOULDBLOCK) {
                if (MsUntil(deadline) > 0 && SelectOne(m_sock.Get(), false, MsUntil(deadline), m_counter) > 0)
                    continue;
                // Part of the frame is on the stream already: the device would take the start of
                // the next request for the rest of this one, so the connection must go.
                if (off > 0) {
                    error = "send: no room in the socket within the time-out, request cut";
                    return -1;
                }
                error = "send: no room in the socket within the time-out";
                return 0;
            }
            if (e == WSAEINTR) continue;
            error = "send: " + SystemText(DWORD(e));
            return -1;
        }
        return 1;
    }

    long ReadNow(uint8_t* dst, size_t cap, std::string& error) override {
        Count();
        const int r =
            ::recv(m_sock.Get(), reinterpret_cast<char*>(dst), int(std::min<size_t>(cap, 1 << 20)), 0);
        if (r > 0) return long(r);
        if (r == 0) {
            error = "connection closed by the peer";
            return -1;
        }
        const int e = ::WSAGetLastError();
        if (e == WSAEWOULDBLOCK || e == WSAEINTR) return 0;
        error = "recv: " + SystemText(DWORD(e));
        return -1;
    }

    WaitResult WaitReadable(int timeoutMs, std::string& error) override {
        // A closed or reset connection shows as readable; the following recv says why.
        const int r = SelectOne(m_sock.Get(), true, timeoutMs, m_counter);
        if (r > 0) return WaitResult::Ready;
        if (r == 0) return WaitResult::TimedOut;
        error = "select: " + SystemText(DWORD(::WSAGetLastError()));
        return WaitResult::Failed;
    }

    bool DiscardInput() override {
        char scratch[1024];
        bool dropped = false;
        // Bounded: a peer that floods us is caught by the framing, not by an endless drain here.
        for (int i = 0; i < 64; ++i) {
            Count();
            if (::recv(m_sock.Get(), scratch, sizeof scratch, 0) <= 0) break;
            dropped = true;
        }
        return dropped;
    }

    bool PeerGone() override {
        if (SelectOne(m_sock.Get(), true, 0, m_counter) <= 0) return false;
        // Readable between transfers: either stale bytes (the peer is still there) or the end.
        char b;
        Count();
        const int r = ::recv(m_sock.Get(), &b, 1, MSG_PEEK);
        if (r > 0) return false;
        return r == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK;
    }

    bool AlwaysDiscard() const override { return false; }
    std::string Describe() const override { return m_peer; }
    // Windows has no TCP_QUICKACK; an acknowledgement frequency of 1 (SIO_TCP_SET_ACK_FREQUENCY)
    // holds for the rest of the connection, so it is asked once. A system without it refuses the
    // code and keeps its delayed acknowledgements, as before.
    void AcknowledgeAtOnce() override {
        if (m_ackAtOnce) return;
        m_ackAtOnce = true;
        SysDWORD every = 1, got = 0;
        Count();
        ::WSAIoctl(m_sock.Get(), SIO_TCP_SET_ACK_FREQUENCY, &every, sizeof every, nullptr, 0, &got, nullptr,
                   nullptr);
    }

  private:
    CWinsock m_winsock; // outlives the socket: members are destroyed in reverse order
    CSocket m_sock;
    std::string m_peer;
    bool m_ackAtOnce = false; // the acknowledgement frequency was asked for
};

// At most this many addresses of a name are tried (a select set holds 64 sockets).
constexpr size_t kMaxTargets = 32;
// How long an attempt to one address has before the next address's begins beside it.
constexpr auto kAttemptDelay = std::chrono::milliseconds(250);

// The numeric text of an address with its port, for the lines: "127.0.0.1:502", "[::1]:502".
std::string AddressText(const addrinfo* ai) {
    char host[NI_MAXHOST] = "?";
    char service[NI_MAXSERV] = "?";
    ::getnameinfo(ai->ai_addr, int(ai->ai_addrlen), host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV);
    return ai->ai_family == AF_INET6 ? "[" + std::string(host) + "]:" + service
                                     : std::string(host) + ":" + service;
}

// One address of a name and its attempts: at most one pending at a time.
struct Target {
    const addrinfo* ai;
    CSocket attempt;
    bool answered = false; // refused, unreachable, or failed for good: not tried again
    std::string outcome;   // why the last attempt failed for good
};

// The addresses in the order they are tried: the two families taking turns, beginning with the
// family of the resolver's first, each family in the resolver's order (as RFC 8305 has it). So
// "localhost" gives ::1 and then 127.0.0.1 within the same short while, whatever ::1 does.
std::vector<Target> TryOrder(const addrinfo* list) {
    std::vector<const addrinfo*> first, other;
    if (!list) return {};
    for (const addrinfo* ai = list; ai; ai = ai->ai_next)
        (ai->ai_family == list->ai_family ? first : other).push_back(ai);
    std::vector<Target> order;
    for (size_t i = 0; i < std::max(first.size(), other.size()) && order.size() < kMaxTargets; ++i) {
        if (i < first.size()) order.push_back(Target{first[i], CSocket(), false, std::string()});
        if (i < other.size() && order.size() < kMaxTargets)
            order.push_back(Target{other[i], CSocket(), false, std::string()});
    }
    return order;
}

// Begins one attempt to the target's address: a non-blocking socket whose connect is under way
// (or done: connected set). Windows sends a SYN again after an RST, as after no answer, and
// reports a refusal only after about 2 s of that; without those retransmissions an RST ends the
// attempt at once, and the connect itself begins a new attempt where an address did not answer
// (ConnectAddresses). Where Windows has it, an ICMP error (host or port unreachable) also ends the
// attempt at once. False when it could not begin: the target's outcome says why.
bool BeginAttempt(Target& t, bool& connected) {
    connected = false;
    const addrinfo* ai = t.ai;
    CSocket s(::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                           WSA_FLAG_NO_HANDLE_INHERIT));
    if (s.Get() == INVALID_SOCKET) {
        t.outcome = "socket: " + SystemText(DWORD(::WSAGetLastError()));
        return false;
    }
    u_long nonBlocking = 1;
    if (::ioctlsocket(s.Get(), static_cast<long>(FIONBIO), &nonBlocking) == SOCKET_ERROR) {
        t.outcome = "ioctlsocket: " + SystemText(DWORD(::WSAGetLastError()));
        return false;
    }
    // Both options are kept where Windows has them (8 and 10, version 2004) and ignored elsewhere.
    TCP_INITIAL_RTO_PARAMETERS rto{};
    rto.Rtt = TCP_INITIAL_RTO_DEFAULT_RTT;
    rto.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
    SysDWORD ignored = 0;
    ::WSAIoctl(s.Get(), SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &ignored, nullptr, nullptr);
    const SysDWORD on = 1;
    ::setsockopt(s.Get(), IPPROTO_TCP, TCP_FAIL_CONNECT_ON_ICMP_ERROR, reinterpret_cast<const char*>(&on),
                 sizeof on);
    if (::connect(s.Get(), ai->ai_addr, int(ai->ai_addrlen)) == SOCKET_ERROR) {
        const int e = ::WSAGetLastError();
        if (e != WSAEWOULDBLOCK && e != WSAEINPROGRESS) {
            t.outcome = SystemText(DWORD(e));
            return false;
        }
    } else {
        connected = true;
    }
    t.attempt.Reset(s.Release());
    return true;
}

// The connection made: TCP_NODELAY and keep-alives, as every link of the kit has them.
std::unique_ptr<CChannel> Connected(CSocket& s, const std::string& peer) {
    const BOOL one = TRUE;
    // Frames are small and answered at once: never hold them back for coalescing.
    ::setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    ::setsockopt(s.Get(), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one);
    return std::make_unique<CTcpChannel>(s.Release(), peer);
}

} // namespace

// One deadline for every address of the name. An attempt begins at once, the next address's after
// kAttemptDelay without an answer or as soon as an attempt fails, while the earlier ones go on
// (a short attempt each, "happy eyeballs"): the first that connects wins. An address that gave no
// answer is tried again while time is left (its single SYN replaces the retransmissions); one that
// refused is not. When every address has answered with a refusal the call fails at once.
std::unique_ptr<CChannel> ConnectAddresses(const addrinfo* list, const std::string& peer,
                                           Clock::time_point deadline, const std::atomic<bool>* abort,
                                           std::string& error) {
    std::vector<Target> targets = TryOrder(list);
    size_t cursor = 0; // where the search for the next address to try begins
    Clock::time_point nextBegin = Clock::now();
    bool interrupted = false;
    for (;;) {
        if (abort && *abort) {
            interrupted = true;
            break;
        }
        Clock::time_point now = Clock::now();
        if (now >= deadline) break;
        size_t pending = 0;
        bool more = false; // an address is left to try that has no attempt under way
        for (const Target& t : targets) {
            pending += t.attempt.Get() != INVALID_SOCKET;
            more = more || (!t.answered && t.attempt.Get() == INVALID_SOCKET);
        }
        if (more && (now >= nextBegin || pending == 0)) {
            for (size_t k = 0; k < targets.size(); ++k) {
                Target& t = targets[(cursor + k) % targets.size()];
                if (t.answered || t.attempt.Get() != INVALID_SOCKET) continue;
                cursor = (cursor + k + 1) % targets.size();
                bool connected = false;
                if (!BeginAttempt(t, connected)) {
                    t.answered = true; // the next one at once
                } else if (connected) {
                    return Connected(t.attempt, peer);
                } else {
                    nextBegin = now + kAttemptDelay;
                }
                break;
            }
            continue;
        }
        if (pending == 0) break; // every address has answered
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        for (const Target& t : targets) {
            if (t.attempt.Get() == INVALID_SOCKET) continue;
            FD_SET(t.attempt.Get(), &writable);
            FD_SET(t.attempt.Get(), &failed); // a failed connect is reported in the exception set
        }
        // Short slices so that Close does not wait for a long connect time-out.
        Clock::time_point until = std::min(deadline, now + std::chrono::milliseconds(100));
        if (more) until = std::min(until, nextBegin);
        timeval tv = Tv(std::max(1, MsUntil(until)));
        if (::select(0, nullptr, &writable, &failed, &tv) == SOCKET_ERROR) {
            error = "connect to " + peer + ": select: " + SystemText(DWORD(::WSAGetLastError()));
            return nullptr;
        }
        for (Target& t : targets) {
            const SOCKET s = t.attempt.Get();
            if (s == INVALID_SOCKET || (!FD_ISSET(s, &writable) && !FD_ISSET(s, &failed))) continue;
            int soerr = 0;
            int len = sizeof soerr;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) == SOCKET_ERROR)
                soerr = ::WSAGetLastError();
            if (soerr == 0 && FD_ISSET(s, &writable)) return Connected(t.attempt, peer);
            t.attempt.Reset();
            // No answer to the one SYN: tried again while time is left. Anything else answers.
            if (soerr != WSAETIMEDOUT) {
                t.answered = true;
                t.outcome = soerr ? SystemText(DWORD(soerr)) : "the connection failed";
            }
            nextBegin = Clock::now(); // the next address at once
        }
    }
    std::string why;
    if (targets.empty()) {
        why = "no address";
    } else if (interrupted) {
        why = "interrupted";
    } else if (targets.size() == 1) {
        why = targets[0].answered ? targets[0].outcome : "no answer within the connect time-out";
    } else {
        for (const Target& t : targets)
            why += (why.empty() ? "" : "; ") + AddressText(t.ai) + ": " +
                   (t.answered ? t.outcome : "no answer within the connect time-out");
    }
    error = "connect to " + peer + ": " + why;
    return nullptr;
}

namespace {

// ---------------------------------------------------------------------------------------------
// The driver's input and output queues of a port, asked for at open; also the most that one read
// or write of the channel hands to the driver.
constexpr SysDWORD kQueueBytes = 4096;
// How long a cancelled read or write may take to come back before the port counts as stuck.
constexpr SysDWORD kCancelWaitMs = 1000;
// The bound of a read of bytes the port has queued: it ends at once, as its count is there; only
// when another reader took them meanwhile does it end by this.
constexpr SysDWORD kQueuedReadMs = 20;

// The name to open for a port: "COMn" of any number through the device namespace ("\\.\COMn"),
// since the plain name reaches only COM1 to COM9 (a "COM12" typed as the device would not open);
// any other name as given.
std::string DevicePath(const std::string& device) {
    const bool com = device.size() > 3 && (device[0] == 'C' || device[0] == 'c') &&
                     (device[1] == 'O' || device[1] == 'o') && (device[2] == 'M' || device[2] == 'm') &&
                     device.find_first_not_of("0123456789", 3) == std::string::npos;
    return com ? "\\\\.\\" + device : device;
}

// Owns a handle: a file's (INVALID_HANDLE_VALUE when none) or an event's or timer's (null when
// none); either empty value is kept as null.
class CHandle {
  public:
    explicit CHandle(HANDLE h = nullptr) : m_h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~CHandle() { Reset(); }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    HANDLE Get() const { return m_h; }
    explicit operator bool() const { return m_h != nullptr; }
    HANDLE Release() {
        const HANDLE h = m_h;
        m_h = nullptr;
        return h;
    }
    void Reset(HANDLE h = nullptr) {
        if (m_h) ::CloseHandle(m_h);
        m_h = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }

  private:
    HANDLE m_h;
};

// What a read ends with once a byte has come: this much silence on the line after it. The silence
// that ends an RTU frame (3.5 characters), in the whole milliseconds that the port counts, and at
// least 2 ms, since USB adapters pass on what they receive in frames of 1 ms. Shorter gaps within
// an answer only split it into two reads.
SysDWORD ReadGapMs(const LinkSettings& s) {
    const auto gap = s.CharTime() * 7 / 2;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(gap + std::chrono::nanoseconds(999999));
    return SysDWORD(std::max<int64_t>(2, ms.count()));
}

// Errors with which a port answers once its device is gone (a USB adapter pulled out: drivers
// differ in which one), or once the other end of a virtual port pair has closed.
bool DeviceGone(SysDWORD e) {
    switch (e) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_OPERATION_ABORTED: // not after the channel's own cancel: that is no error
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:
    case ERROR_BROKEN_PIPE:
    case ERROR_INVALID_HANDLE:
    case ERROR_FILE_NOT_FOUND:
        return true;
    default:
        return false;
    }
}

constexpr const char* kGone = " (the device is gone, or the other end closed the port)";

std::string PortError(SysDWORD e) {
    return SystemText(e) + (DeviceGone(e) ? kGone : "");
}

std::string TimeoutText(SysDWORD v) {
    return v == MAXDWORD ? "MAXDWORD" : std::to_string(v);
}

// What differs between the port's state as the channel made it (read back after setting it) and
// as it is now, in the terms of the DCB and COMMTIMEOUTS; "" when nothing does. The RTS and DTR
// lines themselves are left out (RS-485 direction control switches RTS); only their handshakes
// count.
std::string PortChange(const DCB& want, const DCB& got, const COMMTIMEOUTS& wantT, const COMMTIMEOUTS& gotT) {
    std::string out;
    const auto add = [&out](const std::string& what) { out += (out.empty() ? "" : ", ") + what; };
    if (want.BaudRate != got.BaudRate)
        add("speed " + std::to_string(want.BaudRate) + " -> " + std::to_string(got.BaudRate));
    if (want.ByteSize != got.ByteSize || want.Parity != got.Parity || want.StopBits != got.StopBits ||
        want.fParity != got.fParity)
        add("character format");
    const auto flow = [](const DCB& d) {
        return std::make_tuple(unsigned(d.fOutxCtsFlow), unsigned(d.fOutxDsrFlow),
                               unsigned(d.fDsrSensitivity), unsigned(d.fOutX), unsigned(d.fInX),
                               unsigned(d.fTXContinueOnXoff), d.fDtrControl == DTR_CONTROL_HANDSHAKE,
                               d.fRtsControl == RTS_CONTROL_HANDSHAKE || d.fRtsControl == RTS_CONTROL_TOGGLE,
                               d.XonChar, d.XoffChar, d.XonLim, d.XoffLim);
    };
    if (flow(want) != flow(got)) add("flow control");
    const auto modes = [](const DCB& d) {
        return std::make_tuple(unsigned(d.fBinary), unsigned(d.fErrorChar), unsigned(d.fNull),
                               unsigned(d.fAbortOnError), d.ErrorChar, d.EofChar, d.EvtChar);
    };
    if (modes(want) != modes(got)) add("modes");
    const std::pair<const char*, SysDWORD COMMTIMEOUTS::*> fields[] = {
        {"ReadIntervalTimeout", &COMMTIMEOUTS::ReadIntervalTimeout},
        {"ReadTotalTimeoutMultiplier", &COMMTIMEOUTS::ReadTotalTimeoutMultiplier},
        {"ReadTotalTimeoutConstant", &COMMTIMEOUTS::ReadTotalTimeoutConstant},
        {"WriteTotalTimeoutMultiplier", &COMMTIMEOUTS::WriteTotalTimeoutMultiplier},
        {"WriteTotalTimeoutConstant", &COMMTIMEOUTS::WriteTotalTimeoutConstant},
    };
    for (const auto& f : fields)
        if (wantT.*f.second != gotT.*f.second)
            add(std::string(f.first) + " " + TimeoutText(wantT.*f.second) + " -> " +
                TimeoutText(gotT.*f.second));
    return out;
}

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002 // Windows 10, version 1803 on
#endif

// What an overlapped read or write lends the driver: the OVERLAPPED record, its event and the
// buffer. The driver may write to them until it completes the operation, so they live apart from
// the channel; the block of an operation that never came back from its cancel is left to the
// process rather than freed under the driver.
struct CPortIo {
    OVERLAPPED ov{};
    CHandle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)}; // set by the driver at completion
    bool pending = false;
    uint8_t buf[kQueueBytes];
};

// A serial port opened for overlapped I/O. Every wait is the channel's own, bounded by the time the
// link asks for, never a time-out kept in the port: those belong to the device, and any program
// that reaches it can change them. Reads end once the line has been quiet for the read gap after
// a byte (the port's ReadIntervalTimeout, its only time-out), or once their buffer is full; the
// channel cancels a read that has not ended by its time.
class CSerialChannel final : public CChannel {
  public:
    CSerialChannel(HANDLE h, const LinkSettings& s, const DCB& wanted, const COMMTIMEOUTS& timeouts)
        : m_h(h), m_s(s), m_wanted(wanted), m_wantedTimeouts(timeouts) {
        m_direction = s.delayBeforeMs || s.delayAfterMs || s.ctsTimeoutMs;
        m_char = s.CharTime();
        m_ctsPoll = std::min<std::chrono::nanoseconds>(
            std::max<std::chrono::nanoseconds>(m_char, std::chrono::microseconds(100)),
            std::chrono::milliseconds(1));
    }
    ~CSerialChannel() override {
        m_h.Reset(); // ends what is pending
        for (std::unique_ptr<CPortIo>* io : {&m_rd, &m_wr})
            if (*io && (*io)->pending &&
                ::WaitForSingleObject((*io)->done.Get(), kCancelWaitMs) != WAIT_OBJECT_0)
                (void)io->release(); // the driver still holds it: left to the process, never freed under it
    }

    // The rest of the opening: the state read back as the port took it, the blocks and the timer.
    bool Init(std::string& error) {
        m_rd = std::make_unique<CPortIo>();
        m_wr = std::make_unique<CPortIo>();
        if (!m_rd->done || !m_wr->done) {
            error = "cannot open " + m_s.device + ": " + SystemText(::GetLastError());
            return false;
        }
        m_dcb.DCBlength = sizeof m_dcb;
        if (!::GetCommState(m_h.Get(), &m_dcb) || !::GetCommTimeouts(m_h.Get(), &m_timeouts)) {
            error = "cannot open " + m_s.device + ": " + PortError(::GetLastError());
            return false;
        }
        // A port with modem lines answers this; one without (a virtual port, a pty under Wine) does
        // not, and then its failure later says nothing.
        SysDWORD status = 0;
        m_modem = ::GetCommModemStatus(m_h.Get(), &status) != FALSE;
        // The turnaround of RS-485 waits to the character: a timer of high resolution where
        // Windows has one (10, version 1803 on), which wakes within about half a millisecond; else a
        // plain one, held like Sleep to the system's timer tick (15.6 ms unless a program asked
        // for less), and the transmitter may stay on into the slave's answer by that much.
        m_timer.Reset(::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                               TIMER_ALL_ACCESS));
        if (!m_timer) m_timer.Reset(::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS));
        return true;
    }

    int Write(const uint8_t* p, size_t n, Clock::time_point deadline, std::string& error) override {
        if (m_direction) {
            Escape(SETRTS);
            if (m_s.ctsTimeoutMs && m_modem) {
                const int cts = WaitCts(error);
                if (cts <= 0) {
                    Escape(CLRRTS);
                    return cts;
                }
            }
            if (m_s.delayBeforeMs) WaitUntil(Clock::now() + std::chrono::milliseconds(m_s.delayBeforeMs));
        }
        const Clock::time_point start = m_direction ? Clock::now() : Clock::time_point();
        int result = Send(p, n, deadline, error);
        if (m_direction) {
            Clock::time_point clear = Clock::now();
            if (result > 0) result = LineClear(start, n, deadline, clear, error);
            WaitUntil(clear + std::chrono::milliseconds(m_s.delayAfterMs));
            Escape(CLRRTS);
        }
        return result;
    }

    long ReadNow(uint8_t* dst, size_t cap, std::string& error) override {
        if (m_pendEnd > m_pendPos) return TakePending(dst, cap);
        SysDWORD in = 0, out = 0;
        if (!Queued(in, out, error)) return -1;
        if (in == 0) return 0;
        bool ranOut = false;
        const long n = ReadBlock(std::min<size_t>(cap, in), kQueuedReadMs, ranOut, error);
        return n <= 0 ? n : TakePending(dst, cap);
    }

    WaitResult WaitReadable(int timeoutMs, std::string& error) override {
        if (m_pendEnd > m_pendPos) return WaitResult::Ready;
        if (timeoutMs <= 0) {
            SysDWORD in = 0, out = 0;
            if (!Queued(in, out, error)) return WaitResult::Failed;
            return in ? WaitResult::Ready : WaitResult::TimedOut;
        }
        bool ranOut = false;
        const long n = ReadBlock(kQueueBytes, SysDWORD(timeoutMs), ranOut, error);
        if (n > 0) return WaitResult::Ready;
        if (n < 0 || !NothingCame(ranOut, error)) return WaitResult::Failed;
        return WaitResult::TimedOut;
    }

    // One read, which waits for the first byte itself and takes the rest of the burst with it: one
    // call per answer, whatever the baud rate.
    long ReadWithin(uint8_t* dst, size_t cap, int timeoutMs, bool /*expectEmpty*/,
                    std::string& error) override {
        if (m_pendEnd > m_pendPos) return TakePending(dst, cap);
        if (timeoutMs <= 0) return ReadNow(dst, cap, error);
        bool ranOut = false;
        const long n = ReadBlock(cap, SysDWORD(timeoutMs), ranOut, error);
        if (n > 0) return TakePending(dst, cap);
        if (n < 0 || !NothingCame(ranOut, error)) return -1;
        return 0;
    }

    bool DiscardInput() override {
        SysDWORD in = 0, out = 0;
        std::string ignored;
        // Asking what is queued costs as much as the purge, which a quiet line does not need.
        const bool pending = m_pendEnd > m_pendPos || !Queued(in, out, ignored) || in > 0;
        m_pendPos = m_pendEnd = 0;
        if (!pending) return false;
        Count();
        ::PurgeComm(m_h.Get(), PURGE_RXCLEAR);
        return true;
    }

    // A removed USB adapter fails here: the port's status, or its modem lines where it has them
    // (some drivers keep answering ClearCommError for a device that is gone).
    bool PeerGone() override {
        std::string ignored;
        SysDWORD in = 0, out = 0;
        if (!Queued(in, out, ignored)) return true;
        if (!m_modem) return false;
        SysDWORD status = 0;
        Count();
        return !::GetCommModemStatus(m_h.Get(), &status);
    }

    bool AlwaysDiscard() const override { return true; }
    std::string Describe() const override { return m_s.device; }

  private:
    long TakePending(uint8_t* dst, size_t cap) {
        const size_t n = std::min(cap, m_pendEnd - m_pendPos);
        std::memcpy(dst, m_rd->buf + m_pendPos, n);
        m_pendPos += n;
        return long(n);
    }

    // Completes the operation that ReadFile or WriteFile began on io (started: what it returned):
    // waits for it up to waitMs, cancels it when it has not ended by then (ranOut), and answers the
    // bytes it moved; err is 0, or why it failed. A cancel's ERROR_OPERATION_ABORTED is no error,
    // and neither is ERROR_TIMEOUT, with which Wine ends a read at a total time-out of the port.
    SysDWORD Finish(CPortIo& io, BOOL started, SysDWORD waitMs, bool& ranOut, SysDWORD& err) {
        err = 0;
        ranOut = false;
        if (!started) {
            err = ::GetLastError();
            if (err != ERROR_IO_PENDING) return 0;
            err = 0;
            io.pending = true;
            Count();
            if (::WaitForSingleObject(io.done.Get(), waitMs) != WAIT_OBJECT_0) {
                ranOut = true;
                Count();
                ::CancelIoEx(m_h.Get(), &io.ov);
                Count();
                if (::WaitForSingleObject(io.done.Get(), kCancelWaitMs) != WAIT_OBJECT_0) {
                    err = ERROR_IO_INCOMPLETE; // the driver does not give it back: the port is stuck
                    return 0;
                }
            }
            io.pending = false;
        }
        SysDWORD moved = 0;
        // The operation is complete: this only reads its result from the record.
        if (!::GetOverlappedResult(m_h.Get(), &io.ov, &moved, FALSE)) {
            err = ::GetLastError();
            if ((ranOut && err == ERROR_OPERATION_ABORTED) || err == ERROR_TIMEOUT) err = 0;
        }
        return moved;
    }

    std::string FailureText(SysDWORD err) const {
        return err == ERROR_IO_INCOMPLETE ? "the port does not give back a cancelled operation"
                                          : PortError(err);
    }

    // One read of at most cap bytes into the read block: the first byte within waitMs, the rest
    // until the line is quiet for the read gap. The bytes read (0: none came; ranOut: the wait ran
    // out, else the port ended the read itself), or -1 with error set when the port failed.
    long ReadBlock(size_t cap, SysDWORD waitMs, bool& ranOut, std::string& error) {
        m_pendPos = m_pendEnd = 0;
        m_rd->ov = OVERLAPPED{};
        m_rd->ov.hEvent = m_rd->done.Get();
        Count();
        const BOOL started = ::ReadFile(m_h.Get(), m_rd->buf, SysDWORD(std::min<size_t>(cap, kQueueBytes)),
                                        nullptr, &m_rd->ov);
        SysDWORD err = 0;
        const SysDWORD got = Finish(*m_rd, started, waitMs, ranOut, err);
        // A read that another reader of the port left nothing to (where the port lets a second
        // program open it) may end as a broken pipe, as under Wine; the port itself still answers
        // then. A closed other end of a virtual pair or a device gone does not.
        SysDWORD in = 0, out = 0;
        std::string ignored;
        if (err == ERROR_BROKEN_PIPE && Queued(in, out, ignored)) err = 0;
        if (err) {
            error = "read: " + FailureText(err);
            return -1;
        }
        m_pendEnd = got;
        return long(got);
    }

    // Hands the request to the port, in blocks of the write buffer, by the deadline: 1 sent, 0 not
    // sent in time (a part of it may be on the line, which the silence after ends), -1 failed.
    int Send(const uint8_t* p, size_t n, Clock::time_point deadline, std::string& error) {
        size_t off = 0;
        while (off < n) {
            const size_t chunk = std::min<size_t>(n - off, kQueueBytes);
            std::memcpy(m_wr->buf, p + off, chunk);
            m_wr->ov = OVERLAPPED{};
            m_wr->ov.hEvent = m_wr->done.Get();
            Count();
            const BOOL started = ::WriteFile(m_h.Get(), m_wr->buf, SysDWORD(chunk), nullptr, &m_wr->ov);
            bool ranOut = false;
            SysDWORD err = 0;
            const SysDWORD put = Finish(*m_wr, started, SysDWORD(MsUntil(deadline)), ranOut, err);
            if (err) {
                error = "write: " + FailureText(err);
                return -1;
            }
            off += put;
            if (put < chunk && (ranOut || Clock::now() >= deadline)) {
                error = off ? "write: the port took " + std::to_string(off) + " of " + std::to_string(n) +
                                  " bytes within the time-out"
                            : "write: the port took no data within the time-out";
                return 0;
            }
        }
        return 1;
    }

    // The moment the request's last bit is out, for the transmitter to be switched off: a write
    // completes once the driver has the bytes, not the line. So the driver's queue must be empty
    // (ClearCommError's cbOutQue), and the frame's time on the wire since the write began must
    // have passed, which also covers what the UART's FIFO or the adapter's buffer still held then.
    // A queue that empties only later (the port began late) still has its last character to send.
    // The wait is the frame's, whatever the deadline says: switched off earlier, the frame is cut.
    // The queue has the write's time-out on top of the frame's time to empty. 1 and clear set, 0
    // not out in that time, -1 failed.
    int LineClear(Clock::time_point start, size_t n, Clock::time_point deadline, Clock::time_point& clear,
                  std::string& error) {
        const Clock::time_point onWire =
            start + std::chrono::duration_cast<Clock::duration>(m_char * int64_t(n));
        const Clock::time_point limit = deadline + (onWire - start);
        for (;;) {
            SysDWORD in = 0, out = 0;
            if (!Queued(in, out, error)) return -1;
            const Clock::time_point now = Clock::now();
            if (out == 0) {
                clear = std::max(onWire, now + std::chrono::duration_cast<Clock::duration>(m_char));
                return 1;
            }
            if (now >= limit) {
                clear = now;
                error = "write: the port did not send the request within the time-out";
                return 0;
            }
            // What is queued takes this long at least; then the queue is asked again.
            WaitUntil(
                std::min(limit, now + std::chrono::duration_cast<Clock::duration>(m_char * int64_t(out))));
        }
    }

    // After a read that came back with nothing: a wait that ran out, or the port ending a read at
    // once, which only time-outs that another program set do. Another program (a second handle
    // where the driver allows one) may have changed the port's time-outs, which can end every read
    // at once or hold one until its buffer is full, or its line settings (speed, format, flow
    // control), and every request after would fail the same way. So a change is named and undone
    // here, once per read that came back with nothing; a port that no longer answers is gone. True:
    // the port is as the channel made it (again: error names what was undone); false: it failed.
    bool NothingCame(bool ranOut, std::string& error) {
        COMMTIMEOUTS t{};
        DCB d{};
        d.DCBlength = sizeof d;
        Count();
        bool ok = ::GetCommTimeouts(m_h.Get(), &t) != FALSE;
        if (ok) {
            Count();
            ok = ::GetCommState(m_h.Get(), &d) != FALSE;
        }
        SysDWORD status = 0;
        if (ok && m_modem) {
            Count();
            ok = ::GetCommModemStatus(m_h.Get(), &status) != FALSE;
        }
        if (!ok) {
            error = "port error: " + PortError(::GetLastError());
            return false;
        }
        const std::string change = PortChange(m_dcb, d, m_timeouts, t);
        if (change.empty()) {
            // Ended at once with nothing, and nothing explains it: no busy loop over such a port.
            if (!ranOut) WaitUntil(Clock::now() + std::chrono::milliseconds(1));
            return true;
        }
        error = "line settings of " + m_s.device + " changed by another program (" + change + ")";
        Count();
        if (!::SetCommState(m_h.Get(), &m_wanted) ||
            (Count(), !::SetCommTimeouts(m_h.Get(), &m_wantedTimeouts)) ||
            (Count(), !::GetCommState(m_h.Get(), &m_dcb)) ||
            (Count(), !::GetCommTimeouts(m_h.Get(), &m_timeouts))) {
            error += ", not restored: " + PortError(::GetLastError());
            return false;
        }
        error += ", restored";
        return true;
    }

    bool Queued(SysDWORD& in, SysDWORD& out, std::string& error) {
        SysDWORD errors = 0;
        COMSTAT st{};
        Count();
        if (!::ClearCommError(m_h.Get(), &errors, &st)) {
            error = "port error: " + PortError(::GetLastError());
            return false;
        }
        in = st.cbInQue;
        out = st.cbOutQue;
        return true;
    }

    // Sleeps until t on the line timer (Sleep's whole milliseconds where there is none).
    void WaitUntil(Clock::time_point t) {
        const auto left = t - Clock::now();
        if (left <= Clock::duration::zero()) return;
        const int64_t ticks = (std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() + 99) / 100;
        if (m_timer) {
            LARGE_INTEGER due;
            due.QuadPart = -ticks; // relative, in 100 ns
            Count();
            if (::SetWaitableTimer(m_timer.Get(), &due, 0, nullptr, nullptr, FALSE)) {
                Count();
                ::WaitForSingleObject(m_timer.Get(), SysDWORD(ticks / 10000 + 50)); // bounded all the same
                return;
            }
        }
        Count();
        ::Sleep(SysDWORD((ticks + 9999) / 10000));
    }

    void Escape(SysDWORD f) {
        Count();
        ::EscapeCommFunction(m_h.Get(), f); // a port without modem lines refuses it: nothing to switch
    }

    // 1 CTS on, 0 not within CTSTimeoutMs (error set), -1 the modem lines no longer answer: gone.
    int WaitCts(std::string& error) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(m_s.ctsTimeoutMs);
        for (;;) {
            SysDWORD status = 0;
            Count();
            if (!::GetCommModemStatus(m_h.Get(), &status)) {
                error = "port error: " + PortError(::GetLastError());
                return -1;
            }
            if (status & MS_CTS_ON) return 1;
            const auto now = Clock::now();
            if (now >= deadline) {
                error = "CTS not raised within " + std::to_string(m_s.ctsTimeoutMs) + " ms";
                return 0;
            }
            WaitUntil(std::min(deadline, now + std::chrono::duration_cast<Clock::duration>(m_ctsPoll)));
        }
    }

    CHandle m_h;
    LinkSettings m_s;
    bool m_direction;
    bool m_modem = false;                  // the port has modem lines (GetCommModemStatus answered at open)
    std::chrono::nanoseconds m_char{0};    // one character on the wire
    std::chrono::nanoseconds m_ctsPoll{0}; // how often CTS is asked for: a character, within 0.1 to 1 ms
    DCB m_wanted;                          // the state the channel set, and restores
    COMMTIMEOUTS m_wantedTimeouts;
    DCB m_dcb{}; // the same as the port reads them back
    COMMTIMEOUTS m_timeouts{};
    std::unique_ptr<CPortIo> m_rd, m_wr;
    size_t m_pendPos = 0, m_pendEnd = 0; // bytes of the read block not taken yet
    CHandle m_timer;
};

// A host-name lookup on a thread of its own, so that a name server that does not answer holds the
// caller no longer than the connect time-out: the system resolver alone may wait for tens of
// seconds. The thread and the caller share the lookup; the thread holds a reference on this module
// (CModuleThread), so an unload while it still waits does not pull its code away.
struct Lookup {
    Lookup() : done(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~Lookup() {
        if (result) ::freeaddrinfo(result);
        if (done) ::CloseHandle(done);
    }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    std::string host, service;
    addrinfo hints{};
    addrinfo* result = nullptr;
    int status = 0;
    HANDLE done;
};

using AddressList = std::unique_ptr<addrinfo, void(WSAAPI*)(addrinfo*)>;

AddressList Resolve(const TcpEndpoint& ep, Clock::time_point deadline, const std::atomic<bool>* abort,
                    std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    const std::string port = std::to_string(ep.port);
    // An address in figures needs no name server: answered at once, in this thread. Anything
    // else goes to the full lookup, which also gives the error worth showing.
    addrinfo* list = nullptr;
    if (::getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &list) == 0)
        return AddressList(list, ::freeaddrinfo);

    auto l = std::make_shared<Lookup>();
    l->host = ep.host;
    l->service = port;
    l->hints = hints;
    l->hints.ai_flags = AI_NUMERICSERV;
    if (!l->done) {
        error = "cannot resolve " + ep.host + ": " + SystemText(::GetLastError());
        return AddressList(nullptr, ::freeaddrinfo);
    }
    try {
        CModuleThread([l] {
            CWinsock winsock; // the caller's may be gone before this returns
            l->status = winsock.Ok()
                            ? ::getaddrinfo(l->host.c_str(), l->service.c_str(), &l->hints, &l->result)
                            : WSANOTINITIALISED;
            ::SetEvent(l->done);
        }).Detach(); // the thread frees the lookup when it ends, if the caller has left by then
    } catch (const std::system_error& e) {
        error = "cannot resolve " + ep.host + ": " + e.what();
        return AddressList(nullptr, ::freeaddrinfo);
    }
    for (;;) {
        const int left = MsUntil(deadline);
        // Short slices so that Close does not wait for the whole time-out.
        if (left > 0 && !(abort && *abort) &&
            ::WaitForSingleObject(l->done, SysDWORD(std::min(left, 100))) != WAIT_OBJECT_0)
            continue;
        if (::WaitForSingleObject(l->done, 0) != WAIT_OBJECT_0) {
            error = "cannot resolve " + ep.host + ": " +
                    (left <= 0 ? "no answer within the connect time-out" : "interrupted");
            return AddressList(nullptr, ::freeaddrinfo); // the thread frees the lookup when it ends
        }
        break;
    }
    if (l->status != 0) {
        error = "cannot resolve " + ep.host + ": " + SystemText(DWORD(l->status));
        return AddressList(nullptr, ::freeaddrinfo);
    }
    AddressList result(l->result, ::freeaddrinfo);
    l->result = nullptr;
    return result;
}

} // namespace

std::string DefaultSerialDevice(uint32_t port) {
    return "COM" + std::to_string(port);
}

std::unique_ptr<CChannel> OpenTcpChannel(const TcpEndpoint& ep, Clock::time_point deadline,
                                         const std::atomic<bool>* abort, std::string& error) {
    CWinsock winsock; // keeps Winsock up while the address list lives
    if (!winsock.Ok()) {
        error = "cannot start Winsock";
        return nullptr;
    }
    const AddressList list = Resolve(ep, deadline, abort, error);
    if (!list) return nullptr;
    return ConnectAddresses(list.get(), ep.Text(), deadline, abort, error);
}

std::unique_ptr<CChannel> OpenSerialChannel(const LinkSettings& s, std::string& error) {
    // Exclusive by nature: a port that another program holds fails here with "access denied".
    CHandle h(::CreateFileA(DevicePath(s.device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (!h) {
        error = "cannot open " + s.device + ": " + SystemText(::GetLastError());
        return nullptr;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(h.Get(), &dcb)) {
        error = s.device + " is not a serial port";
        return nullptr;
    }
    dcb.BaudRate = s.baudrate;
    dcb.ByteSize = BYTE(s.dataBits);
    static const BYTE parities[] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY};
    dcb.Parity = parities[s.parity < 5 ? s.parity : 0];
    dcb.fParity = s.parity != 0;
    static const BYTE stops[] = {ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS};
    dcb.StopBits = stops[s.stopBits < 3 ? s.stopBits : 0];
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    // The flow control characters and limits are set even though software flow control is off:
    // kept from GetCommState they may be anything, and some drivers refuse the whole state when,
    // say, XonChar equals XoffChar (error 87). The usual values, limits at a quarter of the queue.
    dcb.fTXContinueOnXoff = FALSE;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = kQueueBytes / 4;
    dcb.XoffLim = kQueueBytes / 4;
    dcb.ErrorChar = 0;
    dcb.EofChar = 0;
    dcb.EvtChar = 0;
    dcb.fAbortOnError = FALSE; // a framing error must not stall every later read
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    // RTS on, unless it switches an RS-485 transmitter: then it rests off and Write raises it.
    const bool direction = s.delayBeforeMs || s.delayAfterMs || s.ctsTimeoutMs;
    dcb.fRtsControl = direction ? RTS_CONTROL_DISABLE : RTS_CONTROL_ENABLE;
    if (!::SetCommState(h.Get(), &dcb)) {
        error = "cannot set " + std::to_string(s.baudrate) + " baud on " + s.device + ": " +
                SystemText(::GetLastError());
        return nullptr;
    }
    ::SetupComm(h.Get(), kQueueBytes, kQueueBytes);
    ::PurgeComm(h.Get(), PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    // The read gap is the port's only time-out: no total time-outs for reads or writes, which the
    // channel bounds itself.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = ReadGapMs(s);
    if (!::SetCommTimeouts(h.Get(), &timeouts)) {
        error = "cannot set the time-outs of " + s.device + ": " + SystemText(::GetLastError());
        return nullptr;
    }
    auto channel = std::make_unique<CSerialChannel>(h.Release(), s, dcb, timeouts);
    if (!channel->Init(error)) return nullptr;
    return channel;
}

} // namespace halvex_io
