#include "Interrupt.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace mbhost {

namespace {

// The command thread tells the waiting one that it is done with a signal of its own, so that the
// wait is a single sigwait for either.
constexpr int kDoneSignal = SIGUSR1;

sigset_t StopSignals(bool withDone) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (withDone) sigaddset(&set, kDoneSignal);
    return set;
}

} // namespace

void BlockStopSignals() {
    const sigset_t set = StopSignals(true);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockStopSignals() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    const sigset_t set = StopSignals(false);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int RunInterruptible(const std::function<int()>& command, const std::function<void(int)>& onStop) {
    const pthread_t waiter = pthread_self();
    int rc = 0;
    std::thread worker([&] {
        rc = command();
        pthread_kill(waiter, kDoneSignal);
    });
    const sigset_t set = StopSignals(true);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == kDoneSignal) break;
        onStop(sig);
        std::fflush(stdout);
        std::fflush(stderr);
        // The command's thread may be inside the driver for a while yet: nothing is waited for, no
        // destructor runs.
        _exit(128 + sig);
    }
    worker.join();
    return rc;
}

} // namespace mbhost
