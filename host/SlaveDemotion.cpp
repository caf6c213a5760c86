// The demotion of slaves that do not answer, and their return.
#include "SlaveDemotion.h"

void CSlaveDemotion::Configure(uint32_t afterTimeouts, uint32_t periodMs) {
    m_afterTimeouts = afterTimeouts;
    m_periodMs = periodMs;
    m_slaves.fill(State{});
}

bool CSlaveDemotion::Refuses(uint8_t slave, int64_t nowMs, int64_t& msLeft) const {
    msLeft = 0;
    if (m_afterTimeouts == 0 || slave == 0) return false;
    const State& s = m_slaves[slave];
    if (!s.demoted || nowMs >= s.untilMs) return false;
    msLeft = s.untilMs - nowMs;
    return true;
}

CSlaveDemotion::Change CSlaveDemotion::Record(uint8_t slave, Outcome outcome, int64_t nowMs) {
    if (m_afterTimeouts == 0 || slave == 0) return Change::None;
    State& s = m_slaves[slave];
    switch (outcome) {
    case Outcome::Answered:
        s.timeouts = 0;
        if (!s.demoted) return Change::None;
        s.demoted = false;
        return Change::Restored;
    case Outcome::TimedOut:
        // A demoted slave's request goes out only once its period is over: it failed again.
        if (s.demoted) {
            s.untilMs = nowMs + m_periodMs;
            return Change::DemotedAgain;
        }
        if (++s.timeouts < m_afterTimeouts) return Change::None;
        s.timeouts = 0;
        s.demoted = true;
        s.untilMs = nowMs + m_periodMs;
        return Change::Demoted;
    case Outcome::Other:
        // Neither a sign of life nor of death: a refused answer may come from another device on the
        // line, and a link that is down says nothing of the slave behind it. The state stays; a
        // demoted slave whose period is over keeps its next request as the one that tries it.
        break;
    }
    return Change::None;
}
