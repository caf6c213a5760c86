// The turn of a running driver host: a link carries one transaction at a time, so the calls that
// use it (every drvIO) go one after the other, in the order they came; calls that only touch the
// host's settings and the log (the status properties) run beside them and are only counted. Once
// the host is stopping, no call gets in any more, and every waiting one leaves at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CHostTurn {
  public:
    CHostTurn() = default;
    CHostTurn(const CHostTurn&) = delete;
    CHostTurn& operator=(const CHostTurn&) = delete;

    // Waits for the caller's turn, first come first served (a ticket each), so no caller starves
    // and its time-outs start only when its turn comes. False, without the turn, when the host is
    // stopping or stops while the caller waits. A free turn that nobody waits for is taken with
    // one atomic exchange, and given back with one when nobody came meanwhile.
    bool Enter() {
        uint32_t free = 0;
        if (m_state.compare_exchange_strong(free, HELD, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
        return EnterQueued();
    }
    void Leave() {
        uint32_t held = HELD;
        if (m_state.compare_exchange_strong(held, 0, std::memory_order_release, std::memory_order_relaxed))
            return;
        LeaveQueued();
    }

    // A call beside the turn (it uses neither the link nor the protocol layer); false when the host
    // is stopping.
    bool EnterBeside();
    void LeaveBeside();

    // For the holder of the turn: waits ms milliseconds, or less when the host stops meanwhile
    // (then false).
    bool Pause(int32_t ms);

    // Lets no call in any more, wakes every waiting one (they leave with false), then waits until
    // the call that holds the turn and the calls beside it have left: never for the queue.
    void Stop();
    bool Stopping();
    // Callers waiting for their turn, and a Stop waiting for the call in flight (for tests).
    uint32_t Waiting();

  private:
    // m_state: HELD while a caller holds the turn; QUEUED while callers wait for it or the host is
    // stopping, which sends both fast paths to the queue under the mutex. Only the holder clears
    // HELD; QUEUED is set and cleared under the mutex.
    enum : uint32_t { HELD = 1, QUEUED = 2 };
    bool EnterQueued();
    void LeaveQueued();

    std::atomic<uint32_t> m_state{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_nextTicket = 0; // the ticket the next queued caller draws
    uint64_t m_serving = 0;    // the ticket whose turn comes next
    uint32_t m_nWaiting = 0;   // callers waiting for their ticket, and a waiting Stop
    uint32_t m_nBeside = 0;
    bool m_bStopping = false;
};

// The turn, or a place beside it, for one scope; Held() tells whether it was got.
class CHostTurnScope {
  public:
    enum Kind { TURN, BESIDE };
    CHostTurnScope(CHostTurn& turn, Kind kind)
        : m_turn(turn), m_kind(kind), m_bHeld(kind == TURN ? turn.Enter() : turn.EnterBeside()) {}
    ~CHostTurnScope() {
        if (!m_bHeld) return;
        if (m_kind == TURN)
            m_turn.Leave();
        else
            m_turn.LeaveBeside();
    }
    CHostTurnScope(const CHostTurnScope&) = delete;
    CHostTurnScope& operator=(const CHostTurnScope&) = delete;
    bool Held() const { return m_bHeld; }

  private:
    CHostTurn& m_turn;
    const Kind m_kind;
    const bool m_bHeld;
};
