// Windows channels of the kit's links: a non-blocking Winsock TCP client socket and a serial port
// through the Win32 communications API.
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

int MsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : int(std::min<int64_t>(left + 1, 3600000));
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

    void DiscardInput() override {
        char scratch[1024];
        // Bounded: a peer that floods us is caught by the framing, not by an endless drain here.
        for (int i = 0; i < 64; ++i) {
            Count();
            if (::recv(m_sock.Get(), scratch, sizeof scratch, 0) <= 0) break;
        }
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

  private:
    CWinsock m_winsock; // outlives the socket: members are destroyed in reverse order
    CSocket m_sock;
    std::string m_peer;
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
// The driver's input and output queues of a port, asked for at open.
constexpr SysDWORD kQueueBytes = 4096;

// The name to open for a port: "COMn" of any number through the device namespace ("\\.\COMn"),
// since the plain name reaches only COM1 to COM9 (a "COM12" typed as the device would not open);
// any other name as given.
std::string DevicePath(const std::string& device) {
    const bool com = device.size() > 3 && (device[0] == 'C' || device[0] == 'c') &&
                     (device[1] == 'O' || device[1] == 'o') && (device[2] == 'M' || device[2] == 'm') &&
                     device.find_first_not_of("0123456789", 3) == std::string::npos;
    return com ? "\\\\.\\" + device : device;
}

// Owns a file handle.
class CHandle {
  public:
    explicit CHandle(HANDLE h = INVALID_HANDLE_VALUE) : m_h(h) {}
    ~CHandle() {
        if (m_h != INVALID_HANDLE_VALUE) ::CloseHandle(m_h);
    }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    HANDLE Get() const { return m_h; }
    HANDLE Release() {
        const HANDLE h = m_h;
        m_h = INVALID_HANDLE_VALUE;
        return h;
    }

  private:
    HANDLE m_h;
};

// The port is opened for plain (not overlapped) I/O. Reads never block for long: ReadNow takes only
// what the driver has queued, and WaitReadable reads with a total time-out ("return at the first
// byte"), keeping what it got for the next ReadNow.
class CSerialChannel final : public CChannel {
  public:
    CSerialChannel(HANDLE h, const LinkSettings& s) : m_h(h), m_s(s) {
        m_direction = s.delayBeforeMs || s.delayAfterMs || s.ctsTimeoutMs;
    }

    int Write(const uint8_t* p, size_t n, Clock::time_point deadline, std::string& error) override {
        if (m_direction) {
            Escape(SETRTS);
            if (m_s.ctsTimeoutMs && !WaitCts(error)) {
                Escape(CLRRTS);
                return 0;
            }
            if (m_s.delayBeforeMs) ::Sleep(m_s.delayBeforeMs);
        }
        int result = 1;
        const int left = MsUntil(deadline);
        if (left <= 0 || !SetTimeouts(m_readWaitMs, DWORD(left))) {
            error = left <= 0 ? "write: no time left" : "SetCommTimeouts: " + SystemText(::GetLastError());
            result = left <= 0 ? 0 : -1;
        } else {
            size_t off = 0;
            while (off < n) {
                SysDWORD written = 0;
                Count();
                if (!::WriteFile(m_h.Get(), p + off, DWORD(n - off), &written, nullptr)) {
                    error = "write: " + SystemText(::GetLastError());
                    result = -1;
                    break;
                }
                if (written == 0) {
                    error = "write: the port took no data within the time-out";
                    result = 0;
                    break;
                }
                off += written;
            }
        }
        if (m_direction) {
            // The transmitter must be empty before the line is turned around.
            if (result > 0) {
                Count();
                ::FlushFileBuffers(m_h.Get());
            }
            if (m_s.delayAfterMs) ::Sleep(m_s.delayAfterMs);
            Escape(CLRRTS);
        }
        return result;
    }

    long ReadNow(uint8_t* dst, size_t cap, std::string& error) override {
        if (m_pendEnd > m_pendPos) {
            const size_t n = std::min(cap, m_pendEnd - m_pendPos);
            std::memcpy(dst, m_pend + m_pendPos, n);
            m_pendPos += n;
            return long(n);
        }
        DWORD queued = 0;
        if (!Queued(queued, error)) return -1;
        if (queued == 0) return 0;
        SysDWORD got = 0;
        Count();
        // The bytes are there, so this read returns at once whatever the time-outs say.
        if (!::ReadFile(m_h.Get(), dst, DWORD(std::min<size_t>(cap, queued)), &got, nullptr)) {
            error = "read: " + SystemText(::GetLastError());
            return -1;
        }
        return long(got);
    }

    WaitResult WaitReadable(int timeoutMs, std::string& error) override {
        if (m_pendEnd > m_pendPos) return WaitResult::Ready;
        DWORD queued = 0;
        if (!Queued(queued, error)) return WaitResult::Failed;
        if (queued > 0) return WaitResult::Ready;
        if (timeoutMs <= 0) return WaitResult::TimedOut;
        if (!SetTimeouts(DWORD(timeoutMs), m_writeMs)) {
            error = "SetCommTimeouts: " + SystemText(::GetLastError());
            return WaitResult::Failed;
        }
        SysDWORD got = 0;
        Count();
        if (!::ReadFile(m_h.Get(), m_pend, sizeof m_pend, &got, nullptr)) {
            error = "read: " + SystemText(::GetLastError());
            return WaitResult::Failed;
        }
        m_pendPos = 0;
        m_pendEnd = got;
        return got ? WaitResult::Ready : WaitResult::TimedOut;
    }

    void DiscardInput() override {
        m_pendPos = m_pendEnd = 0;
        Count();
        ::PurgeComm(m_h.Get(), PURGE_RXCLEAR);
    }

    bool PeerGone() override {
        std::string ignored;
        DWORD queued = 0;
        return !Queued(queued, ignored); // a removed USB adapter fails here
    }

    bool AlwaysDiscard() const override { return true; }
    std::string Describe() const override { return m_s.device; }

  private:
    bool Queued(DWORD& queued, std::string& error) {
        SysDWORD errors = 0;
        COMSTAT st{};
        Count();
        if (!::ClearCommError(m_h.Get(), &errors, &st)) {
            error = "port error: " + SystemText(::GetLastError());
            return false;
        }
        queued = st.cbInQue;
        return true;
    }

    // Read: return at the first byte or after waitMs; write: give up after writeMs. Only changed
    // when the values differ, so the usual transfer makes no extra call.
    bool SetTimeouts(DWORD waitMs, DWORD writeMs) {
        waitMs = std::max<DWORD>(1, std::min<DWORD>(waitMs, MAXDWORD - 1));
        writeMs = std::max<DWORD>(1, writeMs);
        if (waitMs == m_readWaitMs && writeMs == m_writeMs && m_timeoutsSet) return true;
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = MAXDWORD;
        t.ReadTotalTimeoutConstant = waitMs;
        t.WriteTotalTimeoutMultiplier = 0;
        t.WriteTotalTimeoutConstant = writeMs;
        Count();
        if (!::SetCommTimeouts(m_h.Get(), &t)) return false;
        m_readWaitMs = waitMs;
        m_writeMs = writeMs;
        m_timeoutsSet = true;
        return true;
    }

    void Escape(DWORD f) {
        Count();
        ::EscapeCommFunction(m_h.Get(), f);
    }

    bool WaitCts(std::string& error) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(m_s.ctsTimeoutMs);
        for (;;) {
            SysDWORD status = 0;
            Count();
            if (!::GetCommModemStatus(m_h.Get(), &status)) return true; // no modem lines to wait for
            if (status & MS_CTS_ON) return true;
            if (Clock::now() >= deadline) {
                error = "CTS not raised within " + std::to_string(m_s.ctsTimeoutMs) + " ms";
                return false;
            }
            ::Sleep(1);
        }
    }

    CHandle m_h;
    LinkSettings m_s;
    bool m_direction;
    bool m_timeoutsSet = false;
    DWORD m_readWaitMs = 1000, m_writeMs = 1000;
    uint8_t m_pend[512];
    size_t m_pendPos = 0, m_pendEnd = 0;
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
                            OPEN_EXISTING, 0, nullptr));
    if (h.Get() == INVALID_HANDLE_VALUE) {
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
    return std::make_unique<CSerialChannel>(h.Release(), s);
}

} // namespace halvex_io
