// The kit's physical links (TCP client, serial port) behind IIOInterface. Private to the kit: the
// platform files (*_posix.cpp, later *_win32.cpp) implement the channels declared here; the
// settings, deadlines, retries, items, events and background recovery are shared.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LineTiming.h"
#include "LinkMutex.h"
#include "ModuleThread.h"
#include "halvex.h"

namespace halvex_io {

using Clock = std::chrono::steady_clock;

// What is left until a deadline in the whole milliseconds a wait takes: rounded up, 0 once it is
// past, at most an hour.
inline int MsUntil(Clock::time_point deadline, Clock::time_point now = Clock::now()) {
    if (deadline <= now) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    return int(std::min<int64_t>(left + 1, 3600000));
}

enum class LinkKind { Ethernet, Serial };

struct TcpEndpoint {
    std::string host; // name, IPv4 or IPv6 literal (brackets removed)
    uint16_t port = 0;
    bool IsSet() const { return !host.empty(); }
    std::string Text() const; // "host:port", "[v6]:port"
};

struct LinkSettings {
    LinkKind kind = LinkKind::Serial;
    uint32_t timeoutMs = 1000;         // wait for the bytes of one ReadByte / ReadBytes
    uint32_t transferTimeoutMs = 5000; // whole Transfer, retries included
    uint32_t retries = 0;
    uint32_t recoverPeriodSec = 10;
    uint32_t inactivityPeriodSec = 0;

    TcpEndpoint main, backup;
    uint32_t connectTimeoutMs = 2000;

    std::string device;
    uint32_t baudrate = 9600;
    uint32_t dataBits = 8;
    uint32_t parity = 0;   // 0 none 1 odd 2 even 3 mark 4 space
    uint32_t stopBits = 0; // 0 one, 1 one and a half, 2 two
    uint32_t delayBeforeMs = 0, delayAfterMs = 0, ctsTimeoutMs = 0;

    // One character of the configured frame on the wire (0 for TCP).
    CLineTiming::Duration CharTime() const;
    // Milliseconds the given number of bytes needs on the wire, rounded up (0 for TCP).
    uint32_t WireTimeMs(uint32_t bytes) const;
};

// Reads and checks the IO.* settings. On a bad one, error names the setting and false is returned.
bool ParseLinkSettings(const CConfigData& config, LinkSettings& out, std::string& error);

// Result of a wait for input.
enum class WaitResult { Ready, TimedOut, Failed };

// One open connection or port. Used under the owning link's I/O lock only.
class CChannel {
  public:
    virtual ~CChannel() = default;
    // Sends all bytes (one write in the normal case): 1 sent, 0 not sent in time (the link may
    // still be fine), -1 the link failed, or a TCP frame went out only in part (a stream has no
    // gap to end it, unlike a serial line). error says why. kSentAtOnce: sent, and nothing was
    // waited for (a channel that knows it says so): the time taken before the call still holds.
    static constexpr int kSentAtOnce = 2;
    virtual int Write(const uint8_t* p, size_t n, Clock::time_point deadline, std::string& error) = 0;
    // Reads what has arrived without waiting: > 0 bytes, 0 nothing yet, < 0 link lost (error set).
    virtual long ReadNow(uint8_t* dst, size_t cap, std::string& error) = 0;
    // Waits until input is there (or the link fails).
    virtual WaitResult WaitReadable(int timeoutMs, std::string& error) = 0;
    // The same until a moment, as closely as the platform can wait (at least until then when
    // nothing comes). The default waits whole milliseconds.
    virtual WaitResult WaitReadableUntil(Clock::time_point until, std::string& error);
    // Reads what arrives within timeoutMs (0: only what is there already): > 0 bytes, 0 nothing
    // in that time or interrupted (the caller re-checks its deadline; error, when set, says why
    // nothing came), < 0 link lost (error set).
    // expectEmpty tells that nothing is likely there yet (the answer to a request just sent), so a
    // wait first saves a read that would find nothing. The default waits, then reads.
    virtual long ReadWithin(uint8_t* dst, size_t cap, int timeoutMs, bool expectEmpty, std::string& error);
    // Drops input that is pending in the socket or port: true when there was some.
    virtual bool DiscardInput() = 0;
    // True when the peer is known to have gone (checked without waiting, between transfers).
    virtual bool PeerGone() = 0;
    // Serial lines always drain before a request (noise, late echoes); TCP only after trouble.
    virtual bool AlwaysDiscard() const = 0;
    virtual std::string Describe() const = 0;
    // Acknowledges what arrives from now on at once rather than later (TCP): a slave whose stack
    // holds a small answer back until its last one is acknowledged (Nagle's rule) then sends the
    // answers of several requests in flight without waiting for the delayed acknowledgement.
    // Where the platform has no such switch, nothing.
    virtual void AcknowledgeAtOnce() {}

    // Every system call of the channel is counted here (the link's total, for the benchmark).
    std::atomic<uint64_t>* m_counter = nullptr;

  protected:
    void Count() {
        if (m_counter) m_counter->fetch_add(1, std::memory_order_relaxed);
    }
};

// Platform part: opens a channel, bounded by the deadline (TCP) and interruptible through abort.
// On failure returns null and sets error.
std::unique_ptr<CChannel> OpenTcpChannel(const TcpEndpoint& ep, Clock::time_point deadline,
                                         const std::atomic<bool>* abort, std::string& error);
std::unique_ptr<CChannel> OpenSerialChannel(const LinkSettings& s, std::string& error);
// The device of IO.Serial.Port n when IO.Serial.Device is empty ("/dev/ttyS0", "COM1", ...).
std::string DefaultSerialDevice(uint32_t port);

// Event codes given to IIOHost::AddEvent as (a, b, c): a is always IO_EVENT_LINK, b one of the
// codes below, c 0 for the main address (or the serial port) and 1 for the backup address.
enum {
    IO_EVENT_LINK = 1,
    IO_EVENT_CONNECTED = 1,   // first successful open
    IO_EVENT_OPEN_FAILED = 2, // open failed (once per series of failed attempts)
    IO_EVENT_LOST = 3,        // peer closed, reset or the port failed
    IO_EVENT_FAILOVER = 4,    // main address failed, connected to the backup
    IO_EVENT_RECOVERED = 5,   // reopened after a loss or a failed start
    IO_EVENT_IDLE_CLOSED = 6, // closed after IO.InactivityPeriodSec without transfers
};

// Interface items (N3) answered by ReadItem / WriteItem.
enum {
    IO_ITEM_QUERY = 0,       // with N4 2: the description text (interface query)
    IO_ITEM_DESCRIPTION = 2, // read: description text
    IO_ITEM_STATE = 3,       // read: state (2 connected); write 0: drop the link, non-zero: reopen now
    IO_ITEM_COUNTERS = 4,    // read: 5 x U32 requests, answers, time-outs, errors, reconnects; write 0: reset
    IO_ITEM_LAST_ERROR = 5,  // read: text of the last link error ("" when none)
};

class CIOLink final : public IIOInterface, public IInFlightLink {
  public:
    CIOLink(const LinkSettings& settings, IIOHost* host);
    ~CIOLink();
    CIOLink(const CIOLink&) = delete;
    CIOLink& operator=(const CIOLink&) = delete;

    HRESULT QueryInterface(const IID& iid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Close() override;
    HRESULT Transfer(CBuffer* request, CBuffer* answer, uint32_t* context) override;
    HRESULT ReadByte(uint8_t* b) override;
    HRESULT ReadBytes(uint8_t* dst, int32_t count) override;
    HRESULT ReadBytesUpTo(uint8_t* dst, int32_t count, int32_t* pGot) override;
    HRESULT ReadArrived(uint8_t* dst, int32_t count, int32_t* pGot) override;
    HRESULT ReadItem(uint16_t n3, uint16_t n4, DRV_IO_REQUEST* req, HVALUE h) override;
    HRESULT WriteItem(uint16_t n3, uint16_t n4, DRV_IO_REQUEST* req, HVALUE h) override;
    HRESULT GetState(int32_t* state) override;
    // IInFlightLink (InFlightTransfer.cpp).
    HRESULT TransferInFlight(InFlightItem* items, uint32_t count, const InFlightRules& rules) override;
    HRESULT SetLineRules(const IO_LINE_RULES& rules) override;

    // The first, synchronous open, and the start of the background worker.
    void Start();
    // System calls made by the link so far (for the benchmark).
    uint64_t SystemCalls() const { return m_syscalls.load(std::memory_order_relaxed); }
    std::string Description() const;

  private:
    enum class State { Down, Up, Idle, Closed };

    // locked: the caller holds m_io (it is taken only once the connection attempt is over).
    bool OpenChannel(bool synchronous, bool recovery, bool locked = false);
    // The caller holds m_io.
    void LinkLostLocked(const std::string& why);
    void DropChannelLocked();
    void Worker();
    void SetLastError(const std::string& e);
    // Reads into dst (room for cap bytes) until at least want bytes are there, within the link's
    // wait for them (IO.TimeoutMs and the bytes' time on the line, never past the transfer's
    // deadline): the bytes got, with ended set when fewer came in time or the link was lost. The
    // caller holds m_io.
    long ReadLocked(uint8_t* dst, size_t cap, size_t want, bool& ended);
    HRESULT ReadArrivedLocked(uint8_t* dst, size_t count, int32_t* pGot);
    // The reads of ReadLocked and ReadArrivedLocked for the answer of the transfer under way.
    class CAnswerReads;
    void Event(int32_t code, int32_t which, const char* text);
    // Until at least want bytes wait unread in the burst buffer, reading more into it by the
    // deadline: the bytes there. The caller holds m_io.
    size_t PeekLocked(size_t want, Clock::time_point deadline);
    class CInFlightRun;

    // What the connection showed of several requests in flight, guarded by m_io. A slave that
    // answers none sent while another was outstanding gets one at a time for as long as its
    // connection stays open; one that closed the connection on them, on the next one too.
    struct InFlightState {
        bool severalTaken = false; // an answer came to a request sent while another was out
        bool oneAtATime = false;
        bool oneAtATimeNext = false; // for the connection that replaces this one
        void Opened() {
            oneAtATime = oneAtATimeNext;
            oneAtATimeNext = false;
            severalTaken = false;
        }
    } m_inFlight;
    // Before a request: drops stale input (when discard says so) and waits, listening, until the
    // line's rules let the request go; input heard meanwhile is dropped and, on an RTU line,
    // starts the silence again. 1 go (now is then the moment), 0 not sent (the link was closed,
    // or the line not silent by the deadline), -1 the link failed; why says why. The wait the
    // rules ask for extends a first attempt's deadline, like a pause before sending.
    int WaitForLine(bool discard, bool firstAttempt, Clock::time_point& now, std::string& why);
    // Counts and logs a request that did not go out; lost: the link failed (why says how).
    HRESULT RequestNotSent(bool lost, const std::string& why);
    // Sleeps until t unless the link is closed meanwhile (false then).
    bool SleepUnlessClosed(Clock::time_point t);

    const LinkSettings m_settings;
    IIOHost* const m_host;
    std::atomic<ULONG> m_cRef{1};
    std::atomic<State> m_state{State::Down};

    // Serialises the channel, the receive buffer and the transfer state. Not recursive: nothing that
    // runs inside a transfer (the host's answer decoder) calls back into the link.
    mutable CLinkMutex m_io;
    std::unique_ptr<CChannel> m_channel;
    bool m_alwaysDiscard = false; // the channel's AlwaysDiscard, asked once
    // Where a channel call says why it failed: empty before each call (ChannelError), kept
    // between them so that a call that goes well costs no string.
    std::string m_channelError;
    std::string& ChannelError() {
        m_channelError.clear();
        return m_channelError;
    }
    int m_which = 0;           // 0 main / serial, 1 backup
    std::vector<uint8_t> m_rx; // burst buffer of small reads
    size_t m_rxPos = 0, m_rxEnd = 0;
    bool m_dirty = true; // input may hold stale bytes: drain before the next request
    bool m_inTransfer = false;
    bool m_timedOut = false; // a read of the current attempt ran out of time
    bool m_justSent = false; // no read since the request went out: its answer cannot be there yet
    Clock::time_point m_transferDeadline;
    CLineTiming m_line; // the line's rules and what was last sent and heard (guarded by m_io)
    // The clock's reading just before a request that went out at once, for the first wait of its
    // answer; zero when it must be read anew.
    Clock::time_point m_sentAt{};
    bool m_logRx = false;
    std::vector<uint8_t> m_rxLog; // bytes the host read in the current attempt, for LogFrame

    // Background worker: recovery, idle close, peer-gone checks.
    std::mutex m_workerLock;
    std::condition_variable m_workerCv;
    bool m_stop = false;
    std::atomic<bool> m_abort{false};
    CModuleThread m_worker;
    bool m_everConnected = false;   // guarded by m_io
    bool m_failureReported = false; // guarded by m_io
    std::atomic<int64_t> m_lastUseMs{0};
    uint32_t m_uses = 0; // transfers that went well (guarded by m_io), dated by the worker

    mutable std::mutex m_textLock;
    std::string m_lastError;
    std::string m_endpointText;

    std::atomic<uint32_t> m_requests{0}, m_answers{0}, m_timeouts{0}, m_errors{0}, m_reconnects{0};
    std::atomic<uint64_t> m_syscalls{0};
};

// The link behind an interface made by IOCreateIOInterface2, or null for any other object.
CIOLink* AsLink(IIOInterface* p);

} // namespace halvex_io
