// The turn of a running driver host: a link carries one transaction at a time, so the calls that
// use it (every drvIO) go one after the other, in the order they came; calls that only touch the
// host's settings and the log (the status properties) run beside them and are only counted. Once
// the host is stopping, no call gets in any more, and every waiting one leaves at once.
#pragma once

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
    // stopping or stops while the caller waits.
    bool Enter();
    void Leave();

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
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_nextTicket = 0; // the ticket the next caller draws
    uint64_t m_serving = 0;    // the ticket whose turn it is
    bool m_bHeld = false;      // the caller with that ticket is inside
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
