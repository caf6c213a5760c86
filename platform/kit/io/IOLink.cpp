// Platform-independent part of the kit's links: settings, the transfer with its deadlines and
// retries, the interface items, the events and the background worker that recovers lost links.
#include "IOLink.h"

#include "../settings/SettingRule.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace halvex_io {

namespace {

// {B7C5E3F1-6A0D-4E29-9C41-2F8D7A15E6B3}: answered only by the kit's own links, so that kit code
// (and the benchmark) can reach the link behind an IIOInterface pointer.
constexpr IID IID_CIOLink = {0xB7C5E3F1, 0x6A0D, 0x4E29, {0x9C, 0x41, 0x2F, 0x8D, 0x7A, 0x15, 0xE6, 0xB3}};

// Bytes read from the link per system call; a whole answer of any framing fits in one burst.
constexpr size_t kBurst = 4096;
// How often the worker looks at the link (recovery due, idle time-out, peer gone).
constexpr auto kWorkerTick = std::chrono::milliseconds(200);
// The last part of a wait before a request listens to the line; what comes before it only sleeps,
// so that closing the link ends it.
constexpr auto kListenSlice = std::chrono::milliseconds(20);

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::string GetText(const CConfigData& c, const char* key, const char* def = "") {
    CString v;
    c.GetStr(key, v, def);
    return halvex_settings::TrimBlanks(v.str());
}

// A missing or empty setting gives the default; anything else must be a decimal number in the
// range of the settings table (lo overrides the table's lowest value where another setting moves it).
bool GetNumber(const CConfigData& c, const char* key, uint32_t& out, std::string& error, int64_t lo = -1) {
    const halvex_settings::SettingRule& rule = halvex_settings::IOSetting(key);
    const std::string text = GetText(c, key);
    if (text.empty()) {
        out = rule.def;
        return true;
    }
    error = halvex_settings::CheckNumber(key, text, lo >= 0 ? uint32_t(lo) : rule.lo, rule.hi, out);
    return error.empty();
}

std::string StripBrackets(std::string h) {
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h;
}

const char* StateText(int s) {
    switch (s) {
    case 1:
        return "connected";
    case 2:
        return "idle (reopened on the next transfer)";
    case 3:
        return "closed";
    default:
        return "down";
    }
}

} // namespace

std::string TcpEndpoint::Text() const {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

CLineTiming::Duration LinkSettings::CharTime() const {
    if (kind != LinkKind::Serial) return CLineTiming::Duration(0);
    return CLineTiming::CharTime(baudrate, dataBits, parity, stopBits);
}

uint32_t LinkSettings::WireTimeMs(uint32_t bytes) const {
    const uint64_t ns = uint64_t(CharTime().count()) * bytes;
    return static_cast<uint32_t>((ns + 999999) / 1000000);
}

bool ParseLinkSettings(const CConfigData& c, LinkSettings& s, std::string& error) {
    s = LinkSettings();
    const std::string type = GetText(c, "IO.Type", "Serial");
    // Accepted in any case: the dialog stores the canonical spelling, hand-edited files may not.
    if (strcasecmp(type.c_str(), "Ethernet") == 0)
        s.kind = LinkKind::Ethernet;
    else if (strcasecmp(type.c_str(), "Serial") == 0)
        s.kind = LinkKind::Serial;
    else {
        error = "IO.Type = '" + type + "' is neither 'Serial' nor 'Ethernet'";
        return false;
    }
    if (!GetNumber(c, "IO.TimeoutMs", s.timeoutMs, error) ||
        !GetNumber(c, "IO.TransferTimeoutMs", s.transferTimeoutMs, error) ||
        !GetNumber(c, "IO.Retries", s.retries, error) ||
        !GetNumber(c, "IO.RecoverPeriodSec", s.recoverPeriodSec, error) ||
        !GetNumber(c, "IO.InactivityPeriodSec", s.inactivityPeriodSec, error))
        return false;
    // A period of 0 would retry in a tight loop; once a second is the fastest recovery we do.
    if (s.recoverPeriodSec == 0) s.recoverPeriodSec = 1;

    if (s.kind == LinkKind::Ethernet) {
        uint32_t mainPort = 0, backupPort = 0;
        s.main.host = StripBrackets(GetText(c, "IO.Ethernet.MainIP"));
        s.backup.host = StripBrackets(GetText(c, "IO.Ethernet.BackupIP"));
        if (s.main.host.empty()) {
            error = "IO.Ethernet.MainIP is empty: no address to connect to";
            return false;
        }
        if (!GetNumber(c, "IO.Ethernet.MainPort", mainPort, error) ||
            !GetNumber(c, "IO.Ethernet.BackupPort", backupPort, error) ||
            !GetNumber(c, "IO.Ethernet.PingTimeoutMs", s.connectTimeoutMs, error))
            return false;
        // 0 is what older settings store for "not set"; connecting without any bound is never wanted.
        if (s.connectTimeoutMs == 0) s.connectTimeoutMs = 2000;
        s.main.port = static_cast<uint16_t>(mainPort);
        // A backup without its own port is the same service on another machine.
        s.backup.port = static_cast<uint16_t>(backupPort ? backupPort : mainPort);
        return true;
    }

    uint32_t port = 1;
    s.device = GetText(c, "IO.Serial.Device");
    if (!GetNumber(c, "IO.Serial.Port", port, error, s.device.empty() ? 1 : 0) ||
        !GetNumber(c, "IO.Serial.Baudrate", s.baudrate, error) ||
        !GetNumber(c, "IO.Serial.DataBits", s.dataBits, error) ||
        !GetNumber(c, "IO.Serial.Parity", s.parity, error) ||
        !GetNumber(c, "IO.Serial.StopBits", s.stopBits, error) ||
        !GetNumber(c, "IO.Serial.DelayBeforeMs", s.delayBeforeMs, error) ||
        !GetNumber(c, "IO.Serial.DelayAfterMs", s.delayAfterMs, error) ||
        !GetNumber(c, "IO.Serial.CTSTimeoutMs", s.ctsTimeoutMs, error))
        return false;
    if (!halvex_settings::IsSupportedBaudrate(s.baudrate)) {
        error = "IO.Serial.Baudrate = " + std::to_string(s.baudrate) + " is not a supported baud rate";
        return false;
    }
    // UARTs send one and a half stop bits only with 5-bit characters.
    if (s.stopBits == 1 && s.dataBits != 5) {
        error = "IO.Serial.StopBits = 1 (one and a half) needs IO.Serial.DataBits = 5, not " +
                std::to_string(s.dataBits);
        return false;
    }
    if (s.device.empty()) s.device = DefaultSerialDevice(port);
    return true;
}

// ---------------------------------------------------------------------------------------------

CIOLink::CIOLink(const LinkSettings& settings, IIOHost* host)
    : m_settings(settings), m_host(host), m_rx(kBurst) {
    m_rxLog.reserve(CBuffer::CAPACITY);
    m_line.SetLine(m_settings.CharTime(), CLineTiming::FrameGap(m_settings.baudrate, m_settings.CharTime()));
    if (m_settings.kind == LinkKind::Ethernet) {
        m_endpointText = m_settings.main.Text();
    } else {
        m_endpointText = m_settings.device;
    }
}

CIOLink::~CIOLink() {
    Close();
}

HRESULT CIOLink::QueryInterface(const IID& iid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (iid == IID_IUnknown) {
        *ppv = static_cast<IIOInterface*>(this);
    } else if (iid == IID_CIOLink) {
        *ppv = this; // no reference taken: kit-internal access only
        return S_OK;
    } else if (iid == IID_IInFlightLink) {
        *ppv = static_cast<IInFlightLink*>(this); // no reference taken, as above
        return S_OK;
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CIOLink::AddRef() {
    return ++m_cRef;
}

ULONG CIOLink::Release() {
    const ULONG n = --m_cRef;
    if (n == 0) delete this; // COM object: the last reference owns it
    return n;
}

CIOLink* AsLink(IIOInterface* p) {
    void* out = nullptr;
    if (!p || FAILED(p->QueryInterface(IID_CIOLink, &out))) return nullptr;
    return static_cast<CIOLink*>(out);
}

void CIOLink::Start() {
    OpenChannel(true, false);
    m_worker = CModuleThread([this] { Worker(); });
}

HRESULT CIOLink::Close() {
    {
        std::lock_guard<std::mutex> g(m_workerLock);
        m_stop = true;
    }
    m_abort = true;
    m_workerCv.notify_all();
    m_worker.Join();
    const std::lock_guard<CLinkMutex> g(m_io);
    DropChannelLocked();
    m_state = State::Closed;
    return S_OK;
}

KIT_NOINLINE void CIOLink::SetLastError(const std::string& e) {
    std::lock_guard<std::mutex> g(m_textLock);
    m_lastError = e;
}

KIT_NOINLINE void CIOLink::Event(int32_t code, int32_t which, const char* text) {
    m_host->AddEvent(IO_EVENT_LINK, code, which, "%s", text);
}

void CIOLink::DropChannelLocked() {
    m_channel.reset();
    m_rxPos = m_rxEnd = 0;
    m_dirty = true;
}

// Opens the link. reason: synchronous = the first open at creation, recovery = by the worker after
// a loss or failed start; neither = an on-demand reopen (idle link, or a state write).
KIT_NOINLINE bool CIOLink::OpenChannel(bool synchronous, bool recovery, bool locked) {
    std::string errMain, errBackup;
    std::unique_ptr<CChannel> ch;
    int which = 0;
    if (m_settings.kind == LinkKind::Serial) {
        ch = OpenSerialChannel(m_settings, errMain);
    } else {
        ch = OpenTcpChannel(m_settings.main,
                            Clock::now() + std::chrono::milliseconds(m_settings.connectTimeoutMs), &m_abort,
                            errMain);
        if (!ch && m_settings.backup.IsSet() && !m_abort) {
            ch = OpenTcpChannel(m_settings.backup,
                                Clock::now() + std::chrono::milliseconds(m_settings.connectTimeoutMs),
                                &m_abort, errBackup);
            which = 1;
        }
    }

    std::unique_lock<CLinkMutex> g(m_io, std::defer_lock);
    if (!locked) g.lock();
    if (m_state == State::Closed || m_abort) return false; // closing: the new channel goes away
    // The worker and a host's reopen may connect at the same time, each without the lock: the
    // one that finds the link already up leaves it as it is, whether its own attempt failed or
    // not (a second connection would only replace a working one).
    if (m_state == State::Up && m_channel) return true;
    if (!ch) {
        std::string why = errMain;
        if (!errBackup.empty()) why += "; backup: " + errBackup;
        SetLastError(why);
        m_state = State::Down;
        m_lastUseMs = NowMs(); // the recovery period counts from this attempt
        if (!m_failureReported) {
            // One line and one event per series of failures, so a long outage does not flood either.
            m_failureReported = true;
            Log(logDriver, "I/O link %s cannot be opened: %s", m_endpointText.c_str(), why.c_str());
            Event(IO_EVENT_OPEN_FAILED, 0, ("Cannot open " + m_endpointText + ": " + why).c_str());
        }
        return false;
    }
    ch->m_counter = &m_syscalls;
    m_alwaysDiscard = ch->AlwaysDiscard();
    m_channel = std::move(ch);
    m_which = which;
    m_rxPos = m_rxEnd = 0;
    m_dirty = true;
    m_failureReported = false;
    m_lastUseMs = NowMs();
    const bool first = !m_everConnected;
    m_everConnected = true;
    m_state = State::Up;
    m_inFlight.Opened();
    if (!first && (recovery || !synchronous)) ++m_reconnects;
    const std::string target = which ? m_settings.backup.Text() : m_endpointText;
    if (which) {
        Event(IO_EVENT_FAILOVER, 1,
              ("Main " + m_endpointText + " not reachable (" + errMain + "), connected to backup " + target)
                  .c_str());
    } else if (first) {
        Event(IO_EVENT_CONNECTED, 0, ("Connected to " + target).c_str());
    } else if (recovery) {
        Event(IO_EVENT_RECOVERED, 0, ("Reconnected to " + target).c_str());
    } else {
        Event(IO_EVENT_CONNECTED, 0, ("Reopened " + target).c_str());
    }
    return true;
}

KIT_NOINLINE void CIOLink::LinkLostLocked(const std::string& why) {
    if (!m_channel) return;
    const std::string target = m_which ? m_settings.backup.Text() : m_endpointText;
    DropChannelLocked();
    m_state = State::Down;
    m_lastUseMs = NowMs();
    SetLastError(why);
    Log(logDriver, "I/O link %s lost: %s", target.c_str(), why.c_str());
    Event(IO_EVENT_LOST, m_which, ("Link to " + target + " lost: " + why).c_str());
}

void CIOLink::Worker() {
    const int64_t periodMs = int64_t(m_settings.recoverPeriodSec) * 1000;
    // Only a TCP connection is worth closing when idle (it holds a slot on the device); a serial
    // port stays open.
    const int64_t idleMs =
        m_settings.kind == LinkKind::Ethernet ? int64_t(m_settings.inactivityPeriodSec) * 1000 : 0;
    int64_t nextPeerCheck = NowMs() + periodMs;
    uint32_t usesSeen = 0;
    std::unique_lock<std::mutex> lk(m_workerLock);
    while (!m_stop) {
        m_workerCv.wait_for(lk, kWorkerTick, [this] { return m_stop; });
        if (m_stop) break;
        lk.unlock();
        const int64_t now = NowMs();
        const State st = m_state;
        if (st == State::Down) {
            // m_lastUseMs holds the time of the loss or of the last failed attempt.
            if (now - m_lastUseMs >= periodMs) OpenChannel(false, true);
        } else if (st == State::Up) {
            // Never wait behind a transfer: a link in use is neither idle nor in need of a check.
            std::unique_lock<CLinkMutex> io(m_io, std::try_to_lock);
            if (io.owns_lock() && m_channel && !m_inTransfer) {
                // A transfer that went well is dated here, to within a tick: it costs the transfer
                // no clock read.
                if (m_uses != usesSeen) {
                    usesSeen = m_uses;
                    m_lastUseMs = now;
                }
                if (idleMs > 0 && now - m_lastUseMs >= idleMs) {
                    const std::string target = m_which ? m_settings.backup.Text() : m_endpointText;
                    const int which = m_which;
                    DropChannelLocked();
                    m_state = State::Idle;
                    Event(IO_EVENT_IDLE_CLOSED, which,
                          ("Idle link to " + target + " closed after " +
                           std::to_string(m_settings.inactivityPeriodSec) + " s without transfers")
                              .c_str());
                } else if (now >= nextPeerCheck) {
                    nextPeerCheck = now + periodMs;
                    if (m_channel->PeerGone()) LinkLostLocked("closed by the peer");
                }
            }
        }
        lk.lock();
    }
}

HRESULT CIOLink::GetState(int32_t* state) {
    if (!state) return E_POINTER;
    const State st = m_state;
    // An idle-closed link is available: the next transfer reopens it. Reporting it as down would
    // make the driver refuse every request, so the link would never be reopened.
    *state = (st == State::Up || st == State::Idle) ? IO_STATE_CONNECTED : 0;
    return S_OK;
}

HRESULT CIOLink::SetLineRules(const IO_LINE_RULES& rules) {
    std::lock_guard<CLinkMutex> g(m_io);
    m_line.SetRules(rules.bFrameGap != 0, rules.dwTurnaroundMs);
    return S_OK;
}

bool CIOLink::SleepUnlessClosed(Clock::time_point t) {
    std::unique_lock<std::mutex> lk(m_workerLock);
    return !m_workerCv.wait_until(lk, t, [this] { return m_stop; });
}

int CIOLink::WaitForLine(bool discard, bool firstAttempt, Clock::time_point& now, std::string& why) {
    Clock::time_point clear = m_line.ClearAt();
    // What the rules ask comes on top of the first attempt's deadline, as a pause before sending
    // would; input that keeps the line busy longer is the transfer's own time.
    if (firstAttempt && clear > now) m_transferDeadline += clear - now;
    for (;;) {
        if (clear <= now) {
            // Nothing to wait for: the usual drop of stale input. What it finds keeps an RTU line
            // busy until now.
            if (!discard || !m_channel->DiscardInput() || !m_line.KeepsSilence()) return 1;
            m_line.Heard(now = Clock::now());
            clear = m_line.ClearAt();
            discard = false;
            continue;
        }
        if (clear > m_transferDeadline) {
            why = "the line did not fall silent before the transfer's deadline";
            return 0;
        }
        // A long wait (a broadcast's turnaround) ends when the link is closed; its last part, and a
        // short one whole, listens to the line.
        if (clear - now > kListenSlice && !SleepUnlessClosed(clear - kListenSlice)) {
            why = "the link was closed";
            return 0;
        }
        const WaitResult r = m_channel->WaitReadableUntil(clear, why);
        now = Clock::now();
        if (r == WaitResult::Failed) return -1;
        if (r == WaitResult::TimedOut) {
            if (now >= clear) return 1; // silent to the end: nothing is pending
            continue;                   // woken early (a signal)
        }
        // Input, which is no answer to this request. On an RTU line the silence starts after it.
        if (!m_channel->DiscardInput()) {
            // Readable with nothing to read (a TCP peer that closed): the request's own write or
            // read tells; the wait is only kept.
            if (!SleepUnlessClosed(clear)) {
                why = "the link was closed";
                return 0;
            }
            now = Clock::now();
            return 1;
        }
        if (m_line.KeepsSilence()) {
            m_line.Heard(now);
            clear = m_line.ClearAt();
        }
    }
}

HRESULT CIOLink::RequestNotSent(bool lost, const std::string& why) {
    ++m_errors;
    if (lost) {
        LinkLostLocked(why);
    } else {
        SetLastError(why);
        Log(logDriver, "I/O link %s: request not sent: %s", m_endpointText.c_str(), why.c_str());
        m_dirty = true;
    }
    m_lastUseMs = NowMs();
    return E_FAIL;
}

HRESULT CIOLink::ReadByte(uint8_t* b) {
    if (!b) return E_POINTER;
    return ReadBytes(b, 1);
}

HRESULT CIOLink::ReadBytes(uint8_t* dst, int32_t count) {
    int32_t got = 0;
    return ReadBytesUpTo(dst, count, &got);
}

HRESULT CIOLink::ReadBytesUpTo(uint8_t* dst, int32_t count, int32_t* pGot) {
    if (!pGot) return E_POINTER;
    *pGot = 0;
    if (!dst) return E_POINTER;
    if (count <= 0) return E_INVALIDARG;
    std::lock_guard<CLinkMutex> g(m_io);
    bool ended = false;
    *pGot = int32_t(ReadLocked(dst, size_t(count), size_t(count), ended));
    // What came beyond the read stays for the next one, not for the next transfer's answer.
    if (m_rxEnd > m_rxPos) m_dirty = true;
    return *pGot == count ? S_OK : E_FAIL;
}

WaitResult CChannel::WaitReadableUntil(Clock::time_point until, std::string& error) {
    // Rounded up to whole milliseconds: a wait for silence may last a little longer, never less.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return WaitReadable(int(std::clamp<int64_t>(left, 0, 3600000)), error);
}

long CChannel::ReadWithin(uint8_t* dst, size_t cap, int timeoutMs, bool expectEmpty, std::string& error) {
    if (timeoutMs <= 0) return ReadNow(dst, cap, error);
    if (!expectEmpty) {
        const long n = ReadNow(dst, cap, error);
        if (n != 0) return n;
    }
    switch (WaitReadable(timeoutMs, error)) {
    case WaitResult::Ready:
        return ReadNow(dst, cap, error);
    case WaitResult::TimedOut:
        return 0;
    default:
        return -1;
    }
}

long CIOLink::ReadLocked(uint8_t* dst, size_t cap, size_t want, bool& ended) {
    // Bytes of an earlier small read first.
    size_t got = 0;
    if (m_rxPos < m_rxEnd) {
        got = std::min(m_rxEnd - m_rxPos, cap);
        std::memcpy(dst, m_rx.data() + m_rxPos, got);
        m_rxPos += got;
    }
    // The per-call wait is IO.TimeoutMs plus what the bytes need on a slow serial line; inside a
    // transfer it never reaches past the transfer's own deadline. Taken only once the call has to
    // go to the link, so bytes already buffered cost no clock read.
    Clock::time_point deadline{};
    bool haveDeadline = false;
    // The first wait of a call that the transfer deadline does not cut short is always the same
    // length, so a channel that keeps its time-out in the kernel never has to set it again.
    int steadyWaitMs = 0;
    while (got < want) {
        if (m_rxPos < m_rxEnd) {
            const size_t take = std::min(m_rxEnd - m_rxPos, cap - got);
            std::memcpy(dst + got, m_rx.data() + m_rxPos, take);
            m_rxPos += take;
            got += take;
            continue;
        }
        if (!m_channel) {
            ended = true;
            break;
        }
        m_rxPos = m_rxEnd = 0;
        int waitMs = 0;
        if (!haveDeadline) {
            haveDeadline = true;
            steadyWaitMs = int(m_settings.timeoutMs + m_settings.WireTimeMs(uint32_t(want)));
            // The first wait for an answer of a request that went out at once counts from the
            // transfer's own clock reading, taken just before it.
            const auto now = m_sentAt != Clock::time_point() ? m_sentAt : Clock::now();
            m_sentAt = Clock::time_point();
            deadline = now + std::chrono::milliseconds(steadyWaitMs);
            if (m_inTransfer && m_transferDeadline < deadline) {
                deadline = m_transferDeadline;
                steadyWaitMs = 0;
            }
            waitMs = steadyWaitMs;
            if (!waitMs) waitMs = MsUntil(deadline, now);
        } else {
            // Past the deadline, bytes already there are still taken, but nothing is waited for.
            waitMs = MsUntil(deadline);
        }
        // A read with little room goes through the burst buffer, so that small reads do not cost a
        // system call each; an answer's read goes straight where it is decoded.
        const bool small = cap - got < 64;
        uint8_t* to = small ? m_rx.data() : dst + got;
        const size_t room = small ? m_rx.size() : cap - got;
        std::string& err = ChannelError();
        const long n = m_channel->ReadWithin(to, room, waitMs, m_justSent, err);
        m_justSent = false;
        if (n > 0) {
            if (small) {
                m_rxEnd = size_t(n);
            } else {
                got += size_t(n);
            }
            continue;
        }
        if (n < 0) {
            LinkLostLocked(err);
            ended = true;
            break;
        }
        if (!err.empty()) { // nothing came, and the channel found out why (a port changed under it)
            SetLastError(err);
            Log(logDriver, "I/O link %s: %s", m_endpointText.c_str(), err.c_str());
        }
        if (waitMs == 0 || Clock::now() >= deadline) {
            m_timedOut = true;
            ended = true;
            break;
        }
        // Woke early (a signal, or input that was gone again): wait for the rest.
    }
    if (m_logRx) {
        const size_t room = m_rxLog.capacity() - m_rxLog.size();
        m_rxLog.insert(m_rxLog.end(), dst, dst + std::min(got, room));
    }
    return long(got);
}

HRESULT CIOLink::ReadArrived(uint8_t* dst, int32_t count, int32_t* pGot) {
    if (!pGot) return E_POINTER;
    *pGot = 0;
    if (!dst) return E_POINTER;
    if (count <= 0) return E_INVALIDARG;
    std::lock_guard<CLinkMutex> g(m_io);
    return ReadArrivedLocked(dst, size_t(count), pGot);
}

// The burst buffer first, then what the channel holds, never waiting: a drain after a failed
// answer must not cost a time-out. Bounded by count.
KIT_NOINLINE HRESULT CIOLink::ReadArrivedLocked(uint8_t* dst, size_t count, int32_t* pGot) {
    const size_t fromBuffer = std::min(m_rxEnd - m_rxPos, count);
    std::memcpy(dst, m_rx.data() + m_rxPos, fromBuffer);
    m_rxPos += fromBuffer;
    size_t got = fromBuffer;
    HRESULT hr = S_OK;
    while (got < count && m_channel) {
        std::string err;
        const long n = m_channel->ReadNow(dst + got, count - got, err);
        if (n < 0) {
            LinkLostLocked(err);
            hr = E_FAIL;
        }
        if (n <= 0) break;
        got += size_t(n);
    }
    if (m_logRx) {
        const size_t room = m_rxLog.capacity() - m_rxLog.size();
        m_rxLog.insert(m_rxLog.end(), dst, dst + std::min(got, room));
    }
    *pGot = int32_t(got);
    return hr;
}

// The answer's bytes for the host's decoder: the link's own reads, under the transfer's lock.
class CIOLink::CAnswerReads final : public IAnswerSource {
  public:
    explicit CAnswerReads(CIOLink& link) : m_link(link) {}
    long Read(uint8_t* dst, uint32_t cap, uint32_t want, bool& ended) override {
        if (!m_link.m_channel) return -1;
        return m_link.ReadLocked(dst, cap, want, ended);
    }
    long ReadArrived(uint8_t* dst, uint32_t cap) override {
        int32_t got = 0;
        const HRESULT hr = m_link.ReadArrivedLocked(dst, cap, &got);
        return FAILED(hr) && got == 0 ? -1 : got;
    }

  private:
    CIOLink& m_link;
};

HRESULT CIOLink::Transfer(CBuffer* request, CBuffer* answer, uint32_t* /*context: not interpreted*/) {
    std::lock_guard<CLinkMutex> g(m_io);
    if (request && request->m_bOverflow) return E_OUTOFMEMORY;
    // Every change of the state is made under m_io, which this call holds.
    State state = m_state;
    if (state == State::Closed) return E_FAIL;
    if (state == State::Idle) {
        if (!OpenChannel(false, false, true)) return E_FAIL;
        state = m_state;
    }
    if (state != State::Up || !m_channel) return E_FAIL; // down: fail at once, the worker recovers it
    if (!request && !answer) return S_OK;
    // The host decodes its answers; the link reads them. A host without a decoder cannot be
    // given an answer here: nothing may call back into a transfer in progress.
    IAnswerDecoder* decoder = nullptr;
    if (answer && (FAILED(m_host->QueryInterface(IID_IAnswerDecoder, reinterpret_cast<void**>(&decoder))) ||
                   !decoder)) {
        Log(logDriver, "I/O link %s: the host decodes no answers, none is read", m_endpointText.c_str());
        return E_NOINTERFACE;
    }

    ++m_requests;
    struct InTransfer {
        CIOLink& link;
        explicit InTransfer(CIOLink& l) : link(l) { link.m_inTransfer = true; }
        ~InTransfer() { link.m_inTransfer = false; }
    } inTransfer(*this);
    // One clock read serves the transfer's deadline and the first attempt's write.
    Clock::time_point now = Clock::now();
    m_transferDeadline = now + std::chrono::milliseconds(m_settings.transferTimeoutMs);

    const bool send = request && request->m_dwCount > 0;
    CBuffer none;
    CBuffer& req = request ? *request : none;
    HRESULT hr = E_FAIL;
    for (uint32_t attempt = 0; attempt <= m_settings.retries; ++attempt) {
        if (attempt > 0) {
            now = Clock::now();
            if (now >= m_transferDeadline) break;
        }
        if (send) {
            // Stale bytes (a late answer to an earlier request) would be taken for this answer.
            // After a clean answer nothing is pending, so TCP skips the extra system call then; a
            // device that still talks unasked fails the framing's checks, and that failure makes
            // the next request drain first.
            m_rxPos = m_rxEnd = 0;
            std::string& err = ChannelError();
            const bool discard = m_dirty || attempt > 0 || m_alwaysDiscard;
            const int ready = WaitForLine(discard, attempt == 0, now, err);
            if (ready <= 0) return RequestNotSent(ready < 0, err);
            m_dirty = false;
            // The clock's reading serves the answer's first wait when the write follows it at once
            // (and there is an answer to wait for).
            Clock::time_point sentAt = answer && !discard ? now : Clock::time_point();
            if (LogIsOpen()) {
                LogFrame("TX", req.Data(), req.m_dwCount);
                sentAt = Clock::time_point();
            }
            err.clear(); // what the wait may have said of a line it then found silent
            const auto writeDeadline =
                std::min(m_transferDeadline, now + std::chrono::milliseconds(m_settings.timeoutMs));
            const int w = m_channel->Write(req.Data(), req.m_dwCount, writeDeadline, err);
            m_justSent = w > 0;
            m_sentAt = w == CChannel::kSentAtOnce ? sentAt : Clock::time_point();
            if (w <= 0) return RequestNotSent(w < 0, err);
            m_line.Sent(now, req.m_dwCount, !answer);
        }
        if (!answer) {
            ++m_uses;
            return S_OK;
        }
        if (attempt > 0) answer->Clear();
        m_timedOut = false;
        m_logRx = LogIsOpen();
        if (m_logRx) m_rxLog.clear();
        CAnswerReads reads(*this);
        const AnswerReading reading = ReceiveAnswer(reads, *decoder, req, *answer);
        m_sentAt = Clock::time_point(); // in case the decoder finished without reading
        hr = reading.hr;
        // The answer's last byte, or the end of the wait for it.
        if (m_line.Watched()) m_line.Heard(Clock::now(), SUCCEEDED(hr) || hr == IO_E_ANSWERED);
        // The bytes the answer took (and the wait for silence after it), not more that came.
        if (m_logRx && m_rxLog.size() > reading.unused)
            LogFrame("RX", m_rxLog.data(), uint32_t(m_rxLog.size() - reading.unused));
        m_logRx = false;
        const bool more = reading.unused > 0 || m_rxEnd > m_rxPos;
        if (SUCCEEDED(hr)) {
            ++m_answers;
            if (more) m_dirty = true; // more came than the answer took
            ++m_uses;
            return hr;
        }
        if (hr == IO_E_ANSWERED) {
            // A refusal read whole: nothing of it is pending, and repeating it would not change it.
            ++m_errors;
            if (more) m_dirty = true;
            break;
        }
        m_dirty = true;
        if (m_timedOut)
            ++m_timeouts;
        else
            ++m_errors;
        if (!m_channel || !send) break; // lost, or a receive-only that cannot be repeated
    }
    m_lastUseMs = NowMs();
    return FAILED(hr) ? hr : E_FAIL;
}

std::string CIOLink::Description() const {
    std::string d;
    const State st = m_state;
    const char* state = StateText(st == State::Up ? 1 : st == State::Idle ? 2 : st == State::Closed ? 3 : 0);
    if (m_settings.kind == LinkKind::Ethernet) {
        d = "TCP " + m_settings.main.Text();
        if (m_settings.backup.IsSet()) d += " (backup " + m_settings.backup.Text() + ")";
        d += ", ";
        d += state;
        if (st == State::Up) {
            const std::lock_guard<CLinkMutex> g(m_io);
            d += m_which ? " to backup" : " to main";
        }
    } else {
        static const char parity[] = "NOEMS";
        static const char* const stop[] = {"1", "1.5", "2"};
        d = "Serial " + m_settings.device + " " + std::to_string(m_settings.baudrate) + " " +
            std::to_string(m_settings.dataBits) + parity[m_settings.parity % 5] +
            stop[m_settings.stopBits % 3] + ", " + state;
    }
    return d;
}

HRESULT CIOLink::ReadItem(uint16_t n3, uint16_t n4, DRV_IO_REQUEST* /*req*/, HVALUE h) {
    if (!h) return E_POINTER;
    int32_t ok = 0;
    switch (n3) {
    case IO_ITEM_QUERY:
        if (n4 != 2) return E_NOTIMPL;
        [[fallthrough]];
    case IO_ITEM_DESCRIPTION:
        ok = hvSetStr(h, Description().c_str());
        break;
    case IO_ITEM_STATE: {
        int32_t s = 0;
        GetState(&s);
        ok = hvSetInt(h, s);
        break;
    }
    case IO_ITEM_COUNTERS: {
        const uint32_t v[5] = {m_requests, m_answers, m_timeouts, m_errors, m_reconnects};
        ok = hvDim(h, HV_TYPE_VARIANT_ARRAY, 5);
        for (uint16_t i = 0; ok && i < 5; ++i)
            ok = hvSetElemU32(h, i, v[i]);
        break;
    }
    case IO_ITEM_LAST_ERROR: {
        std::lock_guard<std::mutex> g(m_textLock);
        ok = hvSetStr(h, m_lastError.c_str());
        break;
    }
    default:
        return E_NOTIMPL;
    }
    return ok ? S_OK : E_FAIL;
}

HRESULT CIOLink::WriteItem(uint16_t n3, uint16_t /*n4*/, DRV_IO_REQUEST* /*req*/, HVALUE h) {
    if (n3 != IO_ITEM_STATE && n3 != IO_ITEM_COUNTERS) return E_NOTIMPL;
    if (!h) return E_POINTER;
    int32_t v = 0;
    // Only the host library's classic calls: a host's own Zelvor.dll has none of our additions.
    uint32_t element = 0;
    if (hvGetElemU32(h, 0, &element))
        v = int32_t(element);
    else if (!hvGetInt(h, &v))
        return E_INVALIDARG;
    if (n3 == IO_ITEM_COUNTERS) {
        if (v != 0) return E_INVALIDARG; // only a reset is meaningful
        m_requests = 0;
        m_answers = 0;
        m_timeouts = 0;
        m_errors = 0;
        m_reconnects = 0;
        return S_OK;
    }
    std::lock_guard<CLinkMutex> g(m_io);
    if (m_state == State::Closed) return E_FAIL;
    if (v == 0) {
        // Drop the link on request; the worker reopens it after IO.RecoverPeriodSec.
        if (m_channel) {
            const std::string target = m_which ? m_settings.backup.Text() : m_endpointText;
            const int which = m_which;
            DropChannelLocked();
            m_state = State::Down;
            m_lastUseMs = NowMs();
            Event(IO_EVENT_LOST, which, ("Link to " + target + " closed on request").c_str());
        }
        return S_OK;
    }
    if (m_state == State::Up) return S_OK;
    return OpenChannel(false, false, true) ? S_OK : E_FAIL;
}

} // namespace halvex_io

using namespace halvex_io;

HRESULT IOCreateIOInterface2(CConfigData& config, IIOHost* host, IIOInterface** ppInterface) {
    if (!ppInterface) {
        Log(logDriver, "I/O interface not created: no place for the interface pointer");
        return E_POINTER;
    }
    *ppInterface = nullptr;
    if (!host) {
        Log(logDriver, "I/O interface not created: no host");
        return E_POINTER;
    }
    LinkSettings settings;
    std::string error;
    if (!ParseLinkSettings(config, settings, error)) {
        Log(logDriver, "I/O interface not created: %s", error.c_str());
        return E_INVALIDARG;
    }
    // A COM object owned by its reference count; the caller's pointer holds the first reference.
    CIOLink* link = new CIOLink(settings, host);
    link->Start();
    *ppInterface = link;
    return S_OK;
}
