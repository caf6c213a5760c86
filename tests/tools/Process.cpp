#include "Process.h"

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

pid_t Spawn(const std::vector<std::string>& argv, int outFd, int errFd) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int WaitExit(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (r < 0) return -1;
        if (Clock::now() >= deadline) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

RunResult RunProcess(const std::vector<std::string>& argv, int timeoutMs) {
    RunResult res;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return res;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]), close(out[1]);
        return res;
    }
    const pid_t pid = Spawn(argv, out[1], err[1]);
    close(out[1]);
    close(err[1]);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = pid > 0 ? 2 : 0;
    char buf[4096];
    while (open > 0) {
        const int n = poll(fds, 2, MsLeft(deadline));
        if (n == 0) {
            res.timedOut = true;
            break;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(got));
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    if (pid <= 0) return res;
    if (res.timedOut) kill(pid, SIGKILL);
    const int st = WaitExit(pid, res.timedOut ? Clock::now() + std::chrono::seconds(5)
                                              : deadline + std::chrono::seconds(5));
    if (st == -2) {
        kill(pid, SIGKILL);
        WaitExit(pid, Clock::now() + std::chrono::seconds(5));
    }
    res.status = res.timedOut ? -1 : st;
    return res;
}

RunResult RunOnTerminal(const std::vector<std::string>& argv, int timeoutMs) {
    RunResult res;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0) close(master);
        return res;
    }
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        close(master);
        return res;
    }
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    ioctl(slave, TIOCSWINSZ, &ws);
    const pid_t pid = Spawn(argv, slave, slave);
    close(slave);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    while (pid > 0) {
        pollfd p{master, POLLIN, 0};
        const int n = poll(&p, 1, MsLeft(deadline));
        if (n == 0) {
            res.timedOut = true;
            break;
        }
        if (n < 0 && errno == EINTR) continue;
        const ssize_t got = n < 0 ? -1 : read(master, buf, sizeof buf);
        if (got <= 0) break; // EIO: the last holder of the terminal's other side is gone
        res.out.append(buf, static_cast<size_t>(got));
    }
    close(master);
    if (pid <= 0) return res;
    if (res.timedOut) kill(pid, SIGKILL);
    const int st = WaitExit(pid, Clock::now() + std::chrono::seconds(5));
    if (st == -2) {
        kill(pid, SIGKILL);
        WaitExit(pid, Clock::now() + std::chrono::seconds(5));
    }
    res.status = res.timedOut || st == -2 ? -1 : st;
    return res;
}

Background::Background(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    m_pid = Spawn(argv, out[1], devnull);
    close(out[1]);
    if (devnull >= 0) close(devnull);
    m_outFd = out[0];
}

Background::~Background() {
    Stop();
    if (m_outFd >= 0) close(m_outFd);
}

std::string Background::WaitForLine(const std::string& marker, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[1024];
    for (;;) {
        size_t nl;
        while ((nl = m_out.find('\n', m_scanned)) != std::string::npos) {
            const std::string line = m_out.substr(m_scanned, nl - m_scanned);
            m_scanned = nl + 1;
            if (line.find(marker) != std::string::npos) return line;
        }
        if (m_outFd < 0 || MsLeft(deadline) == 0) return "";
        pollfd p{m_outFd, POLLIN, 0};
        const int n = poll(&p, 1, MsLeft(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        const ssize_t got = read(m_outFd, buf, sizeof buf);
        if (got <= 0) {
            close(m_outFd);
            m_outFd = -1;
            continue;
        }
        m_out.append(buf, static_cast<size_t>(got));
    }
}

int Background::Stop(int timeoutMs, int signal) {
    if (m_pid <= 0) return -1;
    kill(m_pid, signal);
    int st = WaitExit(m_pid, Clock::now() + std::chrono::milliseconds(timeoutMs));
    if (st == -2) {
        kill(m_pid, SIGKILL);
        WaitExit(m_pid, Clock::now() + std::chrono::seconds(5));
        st = -1;
    }
    m_pid = -1;
    return st;
}
