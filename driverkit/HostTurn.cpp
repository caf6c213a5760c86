// The turn of a running driver host: a ticket lock on a mutex and a condition variable behind an
// atomic word. While nobody waits, a caller takes the free turn and gives it back with one atomic
// exchange each (HostTurn.h); the first caller that has to wait marks the word QUEUED, which sends
// every later caller to the queue and the holder's leave to the mutex, where it wakes the next
// ticket. The mark is cleared when the last queued caller takes the turn, so callers that find the
// turn taken are served in the order they came, and no fast caller can pass a waiting one.
#include "HostTurn.h"

#include <chrono>

bool CHostTurn::EnterQueued() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bStopping) return false;
    const uint64_t ticket = m_nextTicket++;
    ++m_nWaiting;
    // From here on neither fast path passes the queue: a free turn is taken only by ticket, and
    // the holder's leave comes through the mutex and wakes the waiters.
    m_state.fetch_or(QUEUED, std::memory_order_acq_rel);
    m_cv.wait(lock, [&] {
        return m_bStopping || (m_serving == ticket && !(m_state.load(std::memory_order_acquire) & HELD));
    });
    --m_nWaiting;
    // A stopped host serves nobody any more: the tickets left behind are never needed.
    if (m_bStopping) return false;
    ++m_serving;
    // The last of the queue lets the fast paths in again.
    m_state.store(m_nWaiting != 0 ? HELD | QUEUED : HELD, std::memory_order_relaxed);
    return true;
}

void CHostTurn::LeaveQueued() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state.fetch_and(~uint32_t(HELD), std::memory_order_acq_rel);
    }
    // Every waiter checks its own ticket; only the next one goes on (or a waiting Stop).
    m_cv.notify_all();
}

bool CHostTurn::EnterBeside() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bStopping) return false;
    ++m_nBeside;
    return true;
}

void CHostTurn::LeaveBeside() {
    bool bWake;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_nBeside;
        bWake = m_bStopping && m_nBeside == 0 && m_nWaiting != 0;
    }
    if (bWake) m_cv.notify_all();
}

bool CHostTurn::Pause(int32_t ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (ms <= 0) return !m_bStopping;
    return !m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_bStopping; });
}

void CHostTurn::Stop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_bStopping = true;
    // For good: no caller gets the turn any more, and the holder's leave wakes this wait.
    m_state.fetch_or(QUEUED, std::memory_order_acq_rel);
    m_cv.notify_all();
    ++m_nWaiting;
    m_cv.wait(lock, [&] { return !(m_state.load(std::memory_order_acquire) & HELD) && m_nBeside == 0; });
    --m_nWaiting;
}

bool CHostTurn::Stopping() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bStopping;
}

uint32_t CHostTurn::Waiting() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nWaiting;
}
