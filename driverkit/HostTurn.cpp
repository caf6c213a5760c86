// The turn of a running driver host: a ticket lock on a mutex and a condition variable. A caller
// that finds the turn free takes it without waiting, and one that leaves with nobody waiting wakes
// nobody: uncontended, neither costs a system call.
#include "HostTurn.h"

#include <chrono>

bool CHostTurn::Enter() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bStopping) return false;
    const uint64_t ticket = m_nextTicket++;
    if (ticket != m_serving) {
        ++m_nWaiting;
        m_cv.wait(lock, [&] { return m_bStopping || m_serving == ticket; });
        --m_nWaiting;
    }
    // A stopped host serves nobody any more: the tickets left behind are never needed.
    if (m_bStopping) return false;
    m_bHeld = true;
    return true;
}

void CHostTurn::Leave() {
    bool bWake;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bHeld = false;
        ++m_serving;
        bWake = m_nWaiting != 0;
    }
    // Every waiter checks its own ticket; only the next one goes on.
    if (bWake) m_cv.notify_all();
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
    m_cv.notify_all();
    ++m_nWaiting;
    m_cv.wait(lock, [&] { return !m_bHeld && m_nBeside == 0; });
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
