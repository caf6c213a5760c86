// Several requests in flight on one link: the requests go out within the window, the host's matcher
// tells which request each answer answers, in whatever order they come, and the host's decoder reads
// and checks it as it does a single transfer's answer. Every request keeps its own time-outs and
// retries; a slave that takes one request at a time is seen, and gets one at a time from then on.
#include "IOLink.h"

#include <algorithm>
#include <cstring>

namespace halvex_io {

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The verdict of a matcher that refused the bytes, for ReceiveAnswer to carry out its wait for
// silence (the bytes are still unread in the link's buffer).
class CVerdictOnly final : public IAnswerDecoder {
  public:
    explicit CVerdictOnly(const AnswerStep& step) : m_step(step) {}
    AnswerStep Decode(const CBuffer&, const AnswerBytes&, CBuffer&) override {
        AnswerStep s = m_step;
        s.count = 0; // what it took is read again by the wait
        return s;
    }

  private:
    AnswerStep m_step;
};

} // namespace

size_t CIOLink::PeekLocked(size_t want, Clock::time_point deadline) {
    want = std::min(want, m_rx.size());
    // The answers of the others may wait behind this one's acknowledgement.
    if (m_rxEnd - m_rxPos < want && m_channel) m_channel->AcknowledgeAtOnce();
    while (m_rxEnd - m_rxPos < want && m_channel) {
        if (m_rxPos > 0) {
            std::memmove(m_rx.data(), m_rx.data() + m_rxPos, m_rxEnd - m_rxPos);
            m_rxEnd -= m_rxPos;
            m_rxPos = 0;
        }
        // Past the deadline, bytes already there are still taken, but nothing is waited for.
        const int waitMs = MsUntil(deadline);
        std::string err;
        const long n =
            m_channel->ReadWithin(m_rx.data() + m_rxEnd, m_rx.size() - m_rxEnd, waitMs, false, err);
        if (n > 0) {
            m_rxEnd += size_t(n);
            continue;
        }
        if (n < 0) {
            LinkLostLocked(err);
            break;
        }
        if (waitMs == 0 || Clock::now() >= deadline) break;
    }
    return m_rxEnd - m_rxPos;
}

// One exchange, under the link's lock.
class CIOLink::CInFlightRun {
  public:
    CInFlightRun(CIOLink& link, InFlightItem* items, uint32_t count, const InFlightRules& rules,
                 IAnswerDecoder& decoder, IAnswerMatcher& matcher)
        : m_link(link), m_items(items), m_count(count), m_rules(rules), m_decoder(decoder),
          m_matcher(matcher) {
        m_rules.window = std::max<uint32_t>(1, std::min(m_rules.window, IO_MAX_IN_FLIGHT));
    }

    HRESULT Run() {
        for (;;) {
            if (!m_stopped && !SendWhatFits()) break;
            if (m_nOut == 0) break;
            ReceiveOne();
            if (!m_link.m_channel) {
                Lost();
                break;
            }
        }
        HRESULT hr = S_OK;
        for (uint32_t i = 0; i < m_count && SUCCEEDED(hr); ++i)
            if (m_slots[i].st != St::Done || FAILED(m_items[i].result))
                hr = FAILED(m_items[i].result) ? m_items[i].result : E_FAIL;
        if (FAILED(hr)) m_link.m_lastUseMs = NowMs();
        return hr;
    }

  private:
    enum class St : uint8_t { Waiting, Out, Done };
    struct Slot {
        St st = St::Waiting;
        bool freeResend = false; // its next sending is no attempt of its own
        bool concurrent = false; // its last sending went out while another request was out
        uint32_t attempts = 0;
        Clock::time_point due;    // its answer is due (IO.TimeoutMs after it went out)
        Clock::time_point giveUp; // no repeat after this (IO.TransferTimeoutMs after its first sending)
    };

    uint32_t Window() const { return m_link.m_inFlight.oneAtATime ? 1 : m_rules.window; }

    // The request to send next: the lowest that waits; in order, only once nothing after it is out.
    uint32_t NextToSend(uint32_t after) const {
        for (uint32_t i = after; i < m_count; ++i) {
            if (m_slots[i].st != St::Waiting) continue;
            if (m_rules.inOrder)
                for (uint32_t k = 0; k < m_nOut; ++k)
                    if (m_out[k] > i) return m_count;
            return i;
        }
        return m_count;
    }

    // Sends what the window lets out, in one write; false when the link failed.
    bool SendWhatFits() {
        uint32_t picks[IO_MAX_IN_FLIGHT];
        uint32_t n = 0;
        for (uint32_t from = 0; m_nOut + n < Window();) {
            const uint32_t i = NextToSend(from);
            if (i >= m_count) break;
            picks[n++] = i;
            from = i + 1;
        }
        if (n == 0) return true;
        CIOLink& l = m_link;
        if (m_nOut == 0) {
            // Nothing is out: what is waiting is stale (as before a single transfer).
            l.m_rxPos = l.m_rxEnd = 0;
            if (l.m_dirty || l.m_alwaysDiscard) l.m_channel->DiscardInput();
            l.m_dirty = false;
        }
        const auto now = Clock::now();
        uint8_t bytes[4096];
        static_assert(sizeof bytes >= CBuffer::CAPACITY, "every request fits the write's buffer");
        uint32_t used = 0;
        for (uint32_t k = 0; k <= n; ++k) {
            const CBuffer* req = k < n ? m_items[picks[k]].request : nullptr;
            if (used > 0 && (!req || used + req->m_dwCount > sizeof bytes)) {
                std::string err;
                const int w = l.m_channel->Write(
                    bytes, used, now + std::chrono::milliseconds(l.m_settings.timeoutMs), err);
                used = 0;
                if (w <= 0) {
                    l.RequestNotSent(w < 0, err);
                    // What went out of this write is unknown: nothing more of the exchange can be trusted.
                    for (uint32_t j = 0; j < m_nOut; ++j)
                        m_slots[m_out[j]].st = St::Done;
                    m_nOut = 0;
                    for (uint32_t j = 0; j < n; ++j)
                        m_slots[picks[j]].st = St::Done;
                    m_stopped = true;
                    return false;
                }
            }
            if (!req) break;
            if (LogIsOpen()) LogFrame("TX", req->Data(), req->m_dwCount);
            std::memcpy(bytes + used, req->Data(), req->m_dwCount);
            used += req->m_dwCount;
        }
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t i = picks[k];
            Slot& s = m_slots[i];
            if (!m_items[i].sent) ++l.m_requests;
            if (!s.freeResend) ++s.attempts;
            if (s.attempts == 1 || s.freeResend)
                s.giveUp = now + std::chrono::milliseconds(l.m_settings.transferTimeoutMs);
            s.freeResend = false;
            s.concurrent = m_nOut > 0;
            s.due = std::min(s.giveUp, now + std::chrono::milliseconds(l.m_settings.timeoutMs));
            s.st = St::Out;
            m_items[i].sent = true;
            m_out[m_nOut++] = i;
        }
        return true;
    }

    void RemoveOut(uint32_t i) {
        uint32_t k = 0;
        while (k < m_nOut && m_out[k] != i)
            ++k;
        if (k == m_nOut) return;
        std::memmove(m_out + k, m_out + k + 1, (m_nOut - k - 1) * sizeof m_out[0]);
        --m_nOut;
    }

    // Reads the next answer, or finds the request whose answer is overdue.
    void ReceiveOne() {
        CIOLink& l = m_link;
        uint32_t late = m_out[0];
        Clock::time_point bound = m_slots[late].giveUp;
        for (uint32_t k = 0; k < m_nOut; ++k) {
            const Slot& s = m_slots[m_out[k]];
            if (s.due < m_slots[late].due) late = m_out[k];
            bound = std::min(bound, s.giveUp);
        }
        const CBuffer* requests[IO_MAX_IN_FLIGHT];
        for (uint32_t k = 0; k < m_nOut; ++k)
            requests[k] = m_items[m_out[k]].request;
        uint32_t skipped = 0;
        size_t have = l.m_rxEnd - l.m_rxPos;
        for (;;) {
            AnswerBytes bytes;
            bytes.data = l.m_rx.data() + l.m_rxPos;
            bytes.count = uint32_t(have);
            bytes.skipped = skipped;
            uint32_t which = 0;
            const AnswerStep step = m_matcher.Match(requests, m_nOut, bytes, which);
            if (step.kind == AnswerStep::Need) {
                // An answer that has begun is waited for as the link waits for the rest of any
                // answer (IO.TimeoutMs), within the time the requests in flight have left.
                Clock::time_point deadline = m_slots[late].due;
                if (have > 0)
                    deadline = std::max(
                        deadline,
                        std::min(bound, Clock::now() + std::chrono::milliseconds(l.m_settings.timeoutMs)));
                const size_t got = l.PeekLocked(have + step.count, deadline);
                if (got < have + step.count) {
                    if (l.m_channel) TimedOut(late);
                    return;
                }
                have = got;
                continue;
            }
            if (step.kind == AnswerStep::Skip) {
                l.m_transferDeadline = bound;
                Drop(step.count);
                ++skipped;
                have = l.m_rxEnd - l.m_rxPos;
                continue;
            }
            if (SUCCEEDED(step.result) && which < m_nOut) {
                Decode(m_out[which]);
                return;
            }
            // No answer of any request in flight: the line is out of step, and the oldest fails
            // its attempt (the matcher has said why).
            const uint32_t oldest = m_out[0];
            l.m_transferDeadline = bound;
            if (step.after == AnswerStep::WaitSilence) {
                CVerdictOnly verdict(step);
                CReads reads(l);
                CBuffer none;
                ReceiveAnswer(reads, verdict, none, none);
            } else {
                Drop(step.count);
            }
            ++l.m_errors;
            l.m_dirty = true;
            m_items[oldest].result = step.result;
            m_items[oldest].replied = true;
            RemoveOut(oldest);
            AttemptFailed(oldest, true);
            return;
        }
    }

    // Drops n bytes of the line: those already read, then the rest as it comes.
    void Drop(uint32_t n) {
        CIOLink& l = m_link;
        const size_t buffered = std::min<size_t>(n, l.m_rxEnd - l.m_rxPos);
        l.m_rxPos += buffered;
        uint32_t rest = n - uint32_t(buffered);
        uint8_t scratch[512];
        while (rest > 0 && l.m_channel) {
            bool ended = false;
            const uint32_t want = std::min<uint32_t>(rest, sizeof scratch);
            const long got = l.ReadLocked(scratch, want, want, ended);
            rest -= uint32_t(std::max<long>(got, 0));
            if (ended) break;
        }
    }

    // The reads of one answer: never beyond what the decoder asks for (the next answer may follow
    // right behind it), and no drain of what has arrived (it belongs to the other requests).
    class CReads final : public IAnswerSource {
      public:
        explicit CReads(CIOLink& link) : m_link(link) {}
        long Read(uint8_t* dst, uint32_t cap, uint32_t want, bool& ended) override {
            if (!m_link.m_channel) return -1;
            return m_link.ReadLocked(dst, std::min(cap, want), want, ended);
        }
        long ReadArrived(uint8_t*, uint32_t) override { return 0; }

      private:
        CIOLink& m_link;
    };

    void Decode(uint32_t i) {
        CIOLink& l = m_link;
        Slot& s = m_slots[i];
        InFlightItem& item = m_items[i];
        RemoveOut(i);
        l.m_transferDeadline = s.giveUp;
        item.answer->Clear();
        l.m_timedOut = false;
        l.m_logRx = LogIsOpen();
        l.m_rxLog.clear();
        CReads reads(l);
        const AnswerReading reading = ReceiveAnswer(reads, m_decoder, *item.request, *item.answer);
        if (l.m_logRx && !l.m_rxLog.empty()) LogFrame("RX", l.m_rxLog.data(), uint32_t(l.m_rxLog.size()));
        l.m_logRx = false;
        item.result = reading.hr;
        if (SUCCEEDED(reading.hr) || reading.hr == IO_E_ANSWERED) {
            item.replied = item.answered = true;
            // The slave took a request while another was out: it takes several.
            if (s.concurrent) l.m_inFlight.severalTaken = true;
            if (SUCCEEDED(reading.hr)) {
                ++l.m_answers;
                ++l.m_uses;
                // In order, a request answered while an earlier one waits to go again goes again
                // after it.
                if (!m_stopped && m_rules.inOrder && WaitsBefore(i)) {
                    s.st = St::Waiting;
                    s.freeResend = true;
                } else {
                    s.st = St::Done;
                }
            } else {
                // The slave's refusal is its answer: not repeated, and the tag has failed.
                ++l.m_errors;
                s.st = St::Done;
                m_stopped = true;
            }
            return;
        }
        if (!reading.timedOut) item.replied = true;
        if (reading.timedOut)
            ++l.m_timeouts;
        else
            ++l.m_errors;
        l.m_dirty = true;
        AttemptFailed(i, true);
    }

    bool WaitsBefore(uint32_t i) const {
        for (uint32_t j = 0; j < i; ++j)
            if (m_slots[j].st == St::Waiting) return true;
        return false;
    }

    // No answer came in time for request i.
    void TimedOut(uint32_t i) {
        CIOLink& l = m_link;
        RemoveOut(i);
        ++l.m_timeouts;
        l.m_dirty = true; // its answer may still come
        m_items[i].result = E_FAIL;
        const bool ignored = m_slots[i].concurrent && !l.m_inFlight.severalTaken;
        if (ignored && !l.m_inFlight.oneAtATime) {
            l.m_inFlight.oneAtATime = true;
            Log(logDriver,
                "I/O link %s: no answer to a request sent while another was outstanding, the slave takes one "
                "at a time: one request in flight from now on, while this connection stays open",
                l.m_endpointText.c_str());
        }
        // A request that a slave of one at a time ignored goes again, as no attempt of its own.
        AttemptFailed(i, !ignored);
    }

    void AttemptFailed(uint32_t i, bool counts) {
        CIOLink& l = m_link;
        Slot& s = m_slots[i];
        const bool again = !m_stopped && l.m_channel &&
                           (!counts || (s.attempts <= l.m_settings.retries && Clock::now() < s.giveUp));
        if (!again) {
            s.st = St::Done;
            m_stopped = true;
            return;
        }
        s.st = St::Waiting;
        s.freeResend = !counts;
        if (!m_rules.inOrder) return;
        // Go-back-N: what was answered after it goes again after it.
        for (uint32_t j = i + 1; j < m_count; ++j) {
            if (m_slots[j].st == St::Done && SUCCEEDED(m_items[j].result)) {
                m_slots[j].st = St::Waiting;
                m_slots[j].freeResend = true;
            }
        }
    }

    // The connection went: what is out gets no answer.
    void Lost() {
        CIOLink& l = m_link;
        bool several = false;
        for (uint32_t k = 0; k < m_nOut; ++k)
            several = several || m_slots[m_out[k]].concurrent;
        if (several && !l.m_inFlight.severalTaken && !l.m_inFlight.oneAtATime) {
            l.m_inFlight.oneAtATimeNext = true;
            Log(logDriver,
                "I/O link %s: the connection was closed with several requests outstanding: one request in "
                "flight on the next connection",
                l.m_endpointText.c_str());
        }
        for (uint32_t k = 0; k < m_nOut; ++k) {
            m_items[m_out[k]].result = E_FAIL;
            m_slots[m_out[k]].st = St::Done;
        }
        m_nOut = 0;
        m_stopped = true;
    }

    CIOLink& m_link;
    InFlightItem* m_items;
    const uint32_t m_count;
    InFlightRules m_rules;
    IAnswerDecoder& m_decoder;
    IAnswerMatcher& m_matcher;
    Slot m_slots[IO_MAX_IN_FLIGHT];
    uint32_t m_out[IO_MAX_IN_FLIGHT] = {}; // the requests out, in the order they went
    uint32_t m_nOut = 0;
    bool m_stopped = false; // a request failed for good: nothing more goes out
};

HRESULT CIOLink::TransferInFlight(InFlightItem* items, uint32_t count, const InFlightRules& rules) {
    if (!items || count > IO_MAX_IN_FLIGHT) return E_INVALIDARG;
    for (uint32_t i = 0; i < count; ++i) {
        if (!items[i].request || !items[i].answer) return E_POINTER;
        if (items[i].request->m_bOverflow) return E_OUTOFMEMORY;
        items[i].result = E_FAIL;
        items[i].sent = items[i].replied = items[i].answered = false;
    }
    if (count == 0) return S_OK;
    std::lock_guard<CLinkMutex> g(m_io);
    if (m_state == State::Closed) return E_FAIL;
    if (m_state == State::Idle && !OpenChannel(false, false, true)) return E_FAIL;
    if (m_state != State::Up || !m_channel) return E_FAIL; // down: fail at once, the worker recovers it
    IAnswerDecoder* decoder = nullptr;
    IAnswerMatcher* matcher = nullptr;
    if (FAILED(m_host->QueryInterface(IID_IAnswerDecoder, reinterpret_cast<void**>(&decoder))) || !decoder ||
        FAILED(m_host->QueryInterface(IID_IAnswerMatcher, reinterpret_cast<void**>(&matcher))) || !matcher) {
        Log(logDriver, "I/O link %s: the host matches no answers, none is read", m_endpointText.c_str());
        return E_NOINTERFACE;
    }
    struct InTransfer {
        CIOLink& link;
        explicit InTransfer(CIOLink& l) : link(l) { link.m_inTransfer = true; }
        ~InTransfer() { link.m_inTransfer = false; }
    } inTransfer(*this);
    m_justSent = false;
    return CInFlightRun(*this, items, count, rules, *decoder, *matcher).Run();
}

} // namespace halvex_io
