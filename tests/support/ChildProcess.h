// Test support: a peer process started by a test and stopped by its pid.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A child process (a test peer) with its standard output on a pipe; stopped by its pid,
// gently first and by force after a bounded wait.
class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
    }
    ~ChildProcess() {
        Stop();
        if (out >= 0) close(out);
    }
    // Ends the process: SIGTERM, and SIGKILL when it has not ended within 5 s.
    void Stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits (bounded) for a line with "READY <port>" (or another text before the port); -1 when it
    // does not come.
    int WaitReady(int timeoutMs = 15000, const std::string& before = "READY ") {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(out, &c, 1) != 1) return -1;
            if (c != '\n') {
                line += c;
                continue;
            }
            const size_t at = line.find(before);
            if (at != std::string::npos) return std::atoi(line.c_str() + at + before.size());
            line.clear();
        }
        return -1;
    }

    pid_t pid = -1;
    int out = -1;
};
