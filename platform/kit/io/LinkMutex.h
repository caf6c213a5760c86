// The lock of a link: nearly always free when a transfer takes it (the host's turn already orders
// the transfers; only the link's worker and the status calls come beside them), and held across
// blocking reads when it is not. Taking and leaving a free lock is one atomic operation each; a
// caller that finds it held sleeps on a condition variable instead of spinning.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace halvex_io {

class CLinkMutex {
  public:
    CLinkMutex() = default;
    CLinkMutex(const CLinkMutex&) = delete;
    CLinkMutex& operator=(const CLinkMutex&) = delete;

    void lock() {
        int free = kFree;
        if (!m_state.compare_exchange_strong(free, kHeld, std::memory_order_acquire,
                                             std::memory_order_relaxed))
            LockContended();
    }
    bool try_lock() {
        int free = kFree;
        return m_state.compare_exchange_strong(free, kHeld, std::memory_order_acquire,
                                               std::memory_order_relaxed);
    }
    void unlock() {
        if (m_state.exchange(kFree, std::memory_order_release) == kContended) WakeOne();
    }

  private:
    // kContended: held, and someone may be waiting, so the one who leaves wakes a waiter. A waiter
    // that gets the lock keeps it marked contended: others may still wait behind it.
    enum : int { kFree = 0, kHeld = 1, kContended = 2 };

    void LockContended() {
        std::unique_lock<std::mutex> g(m_wait);
        // Marking it contended under m_wait, before waiting: an unlock in between must take
        // m_wait to wake anybody, which it gets only once this caller waits.
        while (m_state.exchange(kContended, std::memory_order_acquire) != kFree)
            m_cv.wait(g);
    }
    void WakeOne() {
        const std::lock_guard<std::mutex> g(m_wait);
        m_cv.notify_one();
    }

    std::atomic<int> m_state{kFree};
    std::mutex m_wait;
    std::condition_variable m_cv;
};

} // namespace halvex_io
