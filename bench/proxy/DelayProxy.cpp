// delay_proxy: a TCP forwarder on loopback that holds every chunk it receives for a fixed time
// before passing it on, in each direction: a link with a long round trip (a VPN, a cellular modem)
// between a Modbus master and its slave, for the end-to-end benchmark.
//
//   delay_proxy TARGET_PORT DELAY_MS
//
// Listens on a free port of 127.0.0.1, prints "READY <port>", and connects every client it accepts
// to 127.0.0.1:TARGET_PORT. Ends on SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) {
    g_stop = 1;
}

struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;
};

// One direction of a connection: what was read from `from`, held until due, written to `to`.
struct Direction {
    int from = -1, to = -1;
    std::deque<Chunk> held;
    bool ended = false; // `from` has closed: once held is empty, `to` is shut down for writing
};

struct Pair {
    Direction up, down; // client to slave, slave to client
    ~Pair() {
        if (up.from >= 0) close(up.from);
        if (up.to >= 0) close(up.to);
    }
};

int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

void NoDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads what is there into a held chunk; false when the side has closed.
bool Take(Direction& d, std::chrono::milliseconds delay) {
    char buf[65536];
    const ssize_t n = read(d.from, buf, sizeof buf);
    if (n <= 0) return false;
    // The proxy stands for a link, not for a host: it adds no delayed acknowledgement of its own,
    // which a sender that holds small segments back (Nagle's rule) would wait for.
    const int one = 1;
    setsockopt(d.from, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    d.held.push_back({Clock::now() + delay, std::vector<char>(buf, buf + n)});
    return true;
}

// Writes the chunks that are due; false when the other side failed.
bool Pass(Direction& d) {
    const auto now = Clock::now();
    while (!d.held.empty() && d.held.front().due <= now) {
        const std::vector<char>& b = d.held.front().bytes;
        size_t done = 0;
        while (done < b.size()) {
            const ssize_t n = write(d.to, b.data() + done, b.size() - done);
            if (n <= 0) return false;
            done += size_t(n);
        }
        d.held.pop_front();
    }
    if (d.ended && d.held.empty()) shutdown(d.to, SHUT_WR);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: delay_proxy TARGET_PORT DELAY_MS\n");
        return 1;
    }
    const int target = std::atoi(argv[1]);
    const auto delay = std::chrono::milliseconds(std::atoi(argv[2]));
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("delay_proxy");
        return 1;
    }
    std::printf("READY %u\n", unsigned(ntohs(a.sin_port)));
    std::fflush(stdout);

    std::vector<std::unique_ptr<Pair>> pairs;
    while (!g_stop) {
        std::vector<pollfd> fds = {{listener, POLLIN, 0}};
        auto wake = Clock::now() + std::chrono::milliseconds(200);
        for (const auto& p : pairs) {
            fds.push_back({p->up.ended ? -1 : p->up.from, POLLIN, 0});
            fds.push_back({p->down.ended ? -1 : p->down.from, POLLIN, 0});
            for (const Direction* d : {&p->up, &p->down})
                if (!d->held.empty() && d->held.front().due < wake) wake = d->held.front().due;
        }
        const auto waitMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
        poll(fds.data(), fds.size(), int(waitMs < 0 ? 0 : waitMs + 1));
        if (fds[0].revents & POLLIN) {
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int slave = client >= 0 ? Connect(target) : -1;
            if (slave < 0) {
                if (client >= 0) close(client);
            } else {
                NoDelay(client);
                NoDelay(slave);
                auto p = std::make_unique<Pair>();
                p->up.from = p->down.to = client;
                p->up.to = p->down.from = slave;
                pairs.push_back(std::move(p));
                continue; // the new pair's descriptors are polled from the next turn on
            }
        }
        for (size_t i = 0; i < pairs.size();) {
            Pair& p = *pairs[i];
            bool ok = true;
            if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) p.up.ended = !Take(p.up, delay);
            if (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) p.down.ended = !Take(p.down, delay);
            ok = Pass(p.up) && Pass(p.down);
            const bool done = p.up.ended && p.down.ended && p.up.held.empty() && p.down.held.empty();
            if (!ok || done) {
                // Both descriptors close with the pair; the entries of fds after it move down.
                pairs.erase(pairs.begin() + long(i));
                break;
            }
            ++i;
        }
    }
    close(listener);
    return 0;
}
