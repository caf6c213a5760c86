// Link-time interposer: this executable exports its own send/recv/read/write/poll/select/... and
// malloc/calloc/realloc/new, so the driver library it dlopens calls these first. They count while
// counting is switched on (the measured loops only) and hand on to the C library.
#include "Interpose.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <dlfcn.h>
#include <execinfo.h>
#include <new>
#include <poll.h>
#include <sys/timerfd.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {

std::atomic<bool> g_on{false};
std::atomic<uint64_t> g_sys{0}, g_alloc{0};

inline void Sys() {
    if (g_on.load(std::memory_order_relaxed)) g_sys.fetch_add(1, std::memory_order_relaxed);
}
// BENCH_E2E_ALLOC_TRACE=n prints the call stacks of the first n counted allocations (to find them).
std::atomic<int> g_traceLeft{0};
thread_local bool t_inTrace = false;

void Trace() {
    if (t_inTrace || g_traceLeft.fetch_sub(1) <= 0) return;
    t_inTrace = true;
    void* frames[24];
    const int n = backtrace(frames, 24);
    static const char line[] = "--- counted allocation:\n";
    ::write(2, line, sizeof line - 1);
    backtrace_symbols_fd(frames, n, 2);
    t_inTrace = false;
}

inline void Alloc() {
    if (!g_on.load(std::memory_order_relaxed)) return;
    g_alloc.fetch_add(1, std::memory_order_relaxed);
    if (g_traceLeft.load(std::memory_order_relaxed) > 0) Trace();
}

template <typename F> F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Resolved before main: dlsym itself may allocate, which the malloc below serves without recursion.
struct Real {
    ssize_t (*send)(int, const void*, size_t, int) = Next<decltype(send)>("send");
    ssize_t (*sendto)(int, const void*, size_t, int, const sockaddr*,
                      socklen_t) = Next<decltype(sendto)>("sendto");
    ssize_t (*sendmsg)(int, const msghdr*, int) = Next<decltype(sendmsg)>("sendmsg");
    ssize_t (*recv)(int, void*, size_t, int) = Next<decltype(recv)>("recv");
    ssize_t (*recvfrom)(int, void*, size_t, int, sockaddr*,
                        socklen_t*) = Next<decltype(recvfrom)>("recvfrom");
    ssize_t (*recvmsg)(int, msghdr*, int) = Next<decltype(recvmsg)>("recvmsg");
    ssize_t (*read)(int, void*, size_t) = Next<decltype(read)>("read");
    ssize_t (*write)(int, const void*, size_t) = Next<decltype(write)>("write");
    int (*poll)(pollfd*, nfds_t, int) = Next<decltype(poll)>("poll");
    int (*ppoll)(pollfd*, nfds_t, const timespec*, const sigset_t*) = Next<decltype(ppoll)>("ppoll");
    int (*select)(int, fd_set*, fd_set*, fd_set*, timeval*) = Next<decltype(select)>("select");
    int (*pselect)(int, fd_set*, fd_set*, fd_set*, const timespec*,
                   const sigset_t*) = Next<decltype(pselect)>("pselect");
    int (*setsockopt)(int, int, int, const void*, socklen_t) = Next<decltype(setsockopt)>("setsockopt");
    int (*tcflush)(int, int) = Next<decltype(tcflush)>("tcflush");
    int (*tcdrain)(int) = Next<decltype(tcdrain)>("tcdrain");
    int (*tcsetattr)(int, int, const termios*) = Next<decltype(tcsetattr)>("tcsetattr");
    int (*ioctl)(int, unsigned long, void*) = Next<decltype(ioctl)>("ioctl");
    int (*timerfd_settime)(int, int, const itimerspec*,
                           itimerspec*) = Next<decltype(timerfd_settime)>("timerfd_settime");
};
const Real& R() {
    static const Real r;
    return r;
}
[[maybe_unused]] const Real& g_resolvedEarly = R();

} // namespace

namespace counting {
void Enable(bool on) {
    static const int trace = [] {
        const char* t = std::getenv("BENCH_E2E_ALLOC_TRACE");
        return t ? std::atoi(t) : 0;
    }();
    static bool armed = false;
    if (on && !armed && trace > 0) {
        // backtrace loads its unwinder on first use; that must not happen inside a counted call.
        void* f[2];
        backtrace(f, 2);
        armed = true;
        g_traceLeft = trace;
    }
    g_on.store(on, std::memory_order_seq_cst);
}
Counts Now() {
    return {g_sys.load(), g_alloc.load()};
}
} // namespace counting

extern "C" {

ssize_t send(int fd, const void* p, size_t n, int flags) {
    Sys();
    return R().send(fd, p, n, flags);
}
ssize_t sendto(int fd, const void* p, size_t n, int flags, const sockaddr* a, socklen_t l) {
    Sys();
    return R().sendto(fd, p, n, flags, a, l);
}
ssize_t sendmsg(int fd, const msghdr* m, int flags) {
    Sys();
    return R().sendmsg(fd, m, flags);
}
ssize_t recv(int fd, void* p, size_t n, int flags) {
    Sys();
    return R().recv(fd, p, n, flags);
}
ssize_t recvfrom(int fd, void* p, size_t n, int flags, sockaddr* a, socklen_t* l) {
    Sys();
    return R().recvfrom(fd, p, n, flags, a, l);
}
ssize_t recvmsg(int fd, msghdr* m, int flags) {
    Sys();
    return R().recvmsg(fd, m, flags);
}
ssize_t read(int fd, void* p, size_t n) {
    Sys();
    return R().read(fd, p, n);
}
ssize_t write(int fd, const void* p, size_t n) {
    Sys();
    return R().write(fd, p, n);
}
int poll(pollfd* f, nfds_t n, int t) {
    Sys();
    return R().poll(f, n, t);
}
int ppoll(pollfd* f, nfds_t n, const timespec* t, const sigset_t* s) {
    Sys();
    return R().ppoll(f, n, t, s);
}
int select(int n, fd_set* r, fd_set* w, fd_set* e, timeval* t) {
    Sys();
    return R().select(n, r, w, e, t);
}
int pselect(int n, fd_set* r, fd_set* w, fd_set* e, const timespec* t, const sigset_t* s) {
    Sys();
    return R().pselect(n, r, w, e, t, s);
}
int setsockopt(int fd, int level, int name, const void* v, socklen_t l) {
    Sys();
    return R().setsockopt(fd, level, name, v, l);
}
int tcflush(int fd, int q) {
    Sys();
    return R().tcflush(fd, q);
}
int tcdrain(int fd) {
    Sys();
    return R().tcdrain(fd);
}
int tcsetattr(int fd, int how, const termios* t) {
    Sys();
    return R().tcsetattr(fd, how, t);
}
int timerfd_settime(int fd, int flags, const itimerspec* v, itimerspec* old) {
    Sys();
    return R().timerfd_settime(fd, flags, v, old);
}
int ioctl(int fd, unsigned long req, ...) {
    va_list ap;
    va_start(ap, req);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    Sys();
    return R().ioctl(fd, req, arg);
}

void* malloc(size_t n) {
    Alloc();
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    Alloc();
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    Alloc();
    return __libc_realloc(p, n);
}
void free(void* p) {
    __libc_free(p);
}

} // extern "C"

// operator new is counted once here and served straight from the C library.
void* operator new(size_t n) {
    Alloc();
    if (void* p = __libc_malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    return operator new(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    Alloc();
    return __libc_malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return operator new(n, std::nothrow);
}
void operator delete(void* p) noexcept {
    __libc_free(p);
}
void operator delete[](void* p) noexcept {
    __libc_free(p);
}
void operator delete(void* p, size_t) noexcept {
    __libc_free(p);
}
void operator delete[](void* p, size_t) noexcept {
    __libc_free(p);
}
