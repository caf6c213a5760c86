// Setting dead slaves aside. A slave that has not answered Varnel.DemoteAfterTimeouts requests in a
// row is demoted: for Varnel.DemotePeriodMs its requests fail at once, without using the line, so a
// dead slave no longer holds up every healthy one behind it on a poll cycle. When the period is over
// the next request to it goes out: an answer restores it, no answer demotes it again.
//
// Only the host uses it, inside its turn (every drvIO takes the turn for its whole duration), so the
// state needs no lock of its own. Times are milliseconds of a steady clock, given by the caller.
#pragma once

#include <array>
#include <cstdint>

class CSlaveDemotion {
  public:
    // How one transfer to a slave ended. Answered: a normal answer, or the slave's exception answer
    // (it is there and speaks). TimedOut: no answer, on every attempt of the transfer, while the link
    // stayed up. Other: anything that tells nothing about the slave (an answer that failed its checks,
    // a link that went down, a request that was never sent).
    enum class Outcome { Answered, TimedOut, Other };
    enum class Change { None, Demoted, DemotedAgain, Restored };

    // 0 time-outs: off. Every slave starts anew.
    void Configure(uint32_t afterTimeouts, uint32_t periodMs);
    uint32_t AfterTimeouts() const { return m_afterTimeouts; }
    uint32_t PeriodMs() const { return m_periodMs; }

    // True while the slave's requests are to be refused; msLeft: the time until its next request
    // may go out. Broadcasts (slave 0) are never refused.
    bool Refuses(uint8_t slave, int64_t nowMs, int64_t& msLeft) const;
    // The outcome of a transfer to the slave; what it changed.
    Change Record(uint8_t slave, Outcome outcome, int64_t nowMs);

  private:
    struct State {
        uint32_t timeouts = 0; // in a row, while not demoted
        bool demoted = false;
        int64_t untilMs = 0; // end of the period of a demoted slave
    };
    uint32_t m_afterTimeouts = 0;
    uint32_t m_periodMs = 0;
    std::array<State, 256> m_slaves{};
};
