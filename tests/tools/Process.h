// Child processes for the tool tests: run one to its end with a bound on the time, or keep one
// (a simulator) running until it is stopped by its process id.
#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

struct RunResult {
    int status = -1; // exit status; -1 when killed or not started
    std::string out, err;
    bool timedOut = false;
};

// Runs argv[0] with the arguments; kills it when it is not done within timeoutMs.
RunResult RunProcess(const std::vector<std::string>& argv, int timeoutMs = 30000);
// The same with standard output and error on a new pseudo-terminal of 80 columns, as in a terminal
// window; out holds what it printed there.
RunResult RunOnTerminal(const std::vector<std::string>& argv, int timeoutMs = 30000);

class Background {
  public:
    explicit Background(const std::vector<std::string>& argv);
    ~Background(); // stops the child by its pid
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Reads standard output until a line contains marker; returns that line ("" on time-out or exit).
    std::string WaitForLine(const std::string& marker, int timeoutMs = 10000);
    // The signal (SIGTERM unless given), then the exit status (SIGKILL after timeoutMs; -1 then).
    int Stop(int timeoutMs = 5000, int signal = SIGTERM);
    pid_t Pid() const { return m_pid; }
    const std::string& Output() const { return m_out; }

  private:
    pid_t m_pid = -1;
    int m_outFd = -1;
    std::string m_out;
    size_t m_scanned = 0;
};
