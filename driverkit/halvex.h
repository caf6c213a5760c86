// The driver kit: settings bag, byte buffer, log, I/O interfaces and the settings dialog.
// Implemented under platform/kit/ and linked into the driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "../platform/mfc/afx.h"
#include "drvapi.h"
#include "kittypes.h"
#include "zelvor.h"

// ---------------------------------------------------------------------------------------------
// Settings bag. A settings value is a type-138 array of text elements "Name=Value"; the name is
// the text before the first '=', the value everything after it (it may hold '=', CR and LF).
// Order is kept; look-ups ignore the case of names and keep their spelling.
class CConfigData {
  public:
    CConfigData() = default;
    explicit CConfigData(HVALUE hSettings);
    ~CConfigData() = default;

    bool IsEmpty() const { return m_entries.empty(); }
    bool PropertyExists(const char* key) const;
    bool RenameProperty(const char* oldKey, const char* newKey);
    bool CopyToHVALUE(HVALUE h) const;

    // A stored text that is not a decimal number gives the default.
    int32_t GetInt(const char* key, int32_t def = 0) const;
    uint32_t GetUInt(const char* key, uint32_t def = 0) const;
    void GetStr(const char* key, CString& out, const char* def = "") const;

    bool PutInt(const char* key, int32_t v);
    bool PutUInt(const char* key, uint32_t v);
    bool PutStr(const char* key, const char* v);

    // Checks every element of hSettings first; on a bad one stores nothing, names the element in
    // the message and fails. Otherwise stores all and lists the names whose value changed.
    bool PutBulk(HVALUE hSettings, CString& message, CStringArray& names);

    // Read access for dialogs and tools.
    size_t Count() const { return m_entries.size(); }
    const std::string& NameAt(size_t i) const { return m_entries[i].name; }
    const std::string& ValueAt(size_t i) const { return m_entries[i].value; }
    bool Remove(const char* key);

  private:
    struct Entry {
        std::string name;
        std::string value;
    };
    // Names compared and hashed without regard to ASCII case, as the look-ups compare them.
    struct NameHash {
        size_t operator()(const std::string& s) const;
    };
    struct NameEqual {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    const Entry* Find(const char* key) const;
    Entry* Find(const char* key);
    // Stores the value under the name (the stored spelling of a known name stays); the entry, or
    // null for a name that is not valid.
    Entry* Put(const char* key, const std::string& value);
    void Reindex();

    std::vector<Entry> m_entries;
    // Position in m_entries of every name, so that a look-up does not walk the list: a bag of
    // tens of thousands of settings is read, filled and written in linear time.
    std::unordered_map<std::string, size_t, NameHash, NameEqual> m_index;
};

// ---------------------------------------------------------------------------------------------
// Fixed-capacity byte buffer that holds every frame sent and received. Large enough for the
// largest frame of any framing (an ASCII frame of 256 bytes is 517 characters) and for the
// scratch reads of a whole answer.
//
// Callers read the byte count and the overflow flag directly (m_dwCount, m_bOverflow); only the
// buffer changes them, so the count never claims more than the storage holds. The content grows
// through Append and GrowAlloc, which refuse what does not fit and set the overflow flag, and
// shrinks through Truncate and Clear.
class CBuffer {
  public:
    enum { CAPACITY = 2048 };

    // A field that reads like a plain value and is written by CBuffer alone.
    template <typename T> class Field {
      public:
        Field() = default;
        Field(const Field&) = default;
        operator T() const { return m_value; }

      private:
        friend class CBuffer;
        Field& operator=(const Field&) = default;
        Field& operator=(T v) {
            m_value = v;
            return *this;
        }
        T m_value{};
    };

    CBuffer() = default;
    CBuffer(const CBuffer&) = default;
    CBuffer& operator=(const CBuffer&) = default;

    void Clear() {
        m_dwCount = 0;
        m_bOverflow = false;
    }
    HRESULT Append(uint8_t b) {
        if (m_dwCount >= CAPACITY) {
            m_bOverflow = true;
            return E_OUTOFMEMORY;
        }
        m_aData[m_dwCount.m_value++] = b;
        return S_OK;
    }
    // All or nothing: n bytes that do not fit append none of them.
    HRESULT Append(const uint8_t* p, uint32_t n) {
        if (n == 0) return S_OK;
        if (!p) return E_POINTER;
        uint8_t* to = Extend(n);
        if (!to) return E_OUTOFMEMORY;
        std::memcpy(to, p, n);
        return S_OK;
    }
    // As many of the n bytes as fit, the rest dropped with the overflow flag set: for a frame that
    // is never sent once it has overflowed, so that it shows how far it got.
    void AppendUpToCapacity(const uint8_t* p, uint32_t n) {
        if (p && n <= Room()) {
            std::memcpy(m_aData + m_dwCount, p, n);
            m_dwCount = m_dwCount + n;
            return;
        }
        AppendCut(p, n);
    }
    // Extends the content by n zero bytes and gives the address of the first new one.
    HRESULT GrowAlloc(uint32_t n, uint8_t** pp);
    // Extends the content by n bytes that the caller writes at once (not zeroed, for the loops that
    // fill a frame or an answer): their address, or null with the overflow flag set when they do
    // not fit.
    uint8_t* Extend(uint32_t n) {
        if (n > Room()) {
            m_bOverflow = true;
            return nullptr;
        }
        uint8_t* p = m_aData + m_dwCount;
        m_dwCount = m_dwCount + n;
        return p;
    }
    // Drops the content from byte n on (nothing when n is not below the count).
    void Truncate(uint32_t n) {
        if (n < m_dwCount) m_dwCount = n;
    }
    // Bytes that can still be appended.
    uint32_t Room() const { return uint32_t(CAPACITY) - m_dwCount; }

    // Byte i of the content; 0 beyond it.
    uint8_t operator[](uint32_t i) const { return i < m_dwCount ? m_aData[i] : 0; }
    // The content; Data()[0] to Data()[m_dwCount - 1] may be changed in place.
    const uint8_t* Data() const { return m_aData; }
    uint8_t* Data() { return m_aData; }

    Field<uint32_t> m_dwCount;
    Field<bool> m_bOverflow;

  private:
    void AppendCut(const uint8_t* p, uint32_t n);

    uint8_t m_aData[CAPACITY];
};

// ---------------------------------------------------------------------------------------------
// Reading an answer: the link reads, the host's decoder (its framing) tells from the bytes alone
// what they are, and nothing the decoder does calls into the link. One loop (ReceiveAnswer) drives
// the decoder over any source of bytes: a link's channel, or the reads of a link that calls back.

// What the bytes of an answer received so far are, or what the link is to do next.
struct AnswerStep {
    enum Kind : uint8_t {
        Need, // count more bytes (read within the link's time-out for them)
        Skip, // the first count bytes are a whole answer of another transaction: drop them, go on
        Done, // the reception has ended with result; it took count bytes
    } kind = Need;
    // After a failed reception: what may still be on its way, and what the link does about it.
    enum After : uint8_t {
        Nothing,     // nothing more of it comes (its length was known, or it was read whole)
        Drain,       // drop only what has already arrived
        WaitSilence, // read until the line falls silent: the rest, or a late answer, may follow
    } after = Nothing;
    uint32_t count = 0;
    HRESULT result = E_FAIL; // Done: S_OK delivered, IO_E_ANSWERED the slave's refusal, else failed

    static AnswerStep NeedMore(uint32_t n) {
        AnswerStep s;
        s.count = n;
        return s;
    }
    static AnswerStep SkipFirst(uint32_t n) {
        AnswerStep s;
        s.kind = Skip;
        s.count = n;
        return s;
    }
    static AnswerStep Ended(HRESULT hr, uint32_t used, After after) {
        AnswerStep s;
        s.kind = Done;
        s.result = hr;
        s.count = used;
        s.after = after;
        return s;
    }
};

// The bytes so far, from the first one after the request (after any skipped answer).
struct AnswerBytes {
    const uint8_t* data = nullptr;
    uint32_t count = 0;
    uint32_t skipped = 0; // answers of other transactions dropped so far in this reception
    bool ended = false;   // no more bytes came within the time-out: the decoder ends the reception
};

class IAnswerDecoder {
  public:
    // What the bytes received so far of the answer to request are. On a successful Done the
    // answer's data are in answer; every verdict that fails writes its one line here.
    virtual AnswerStep Decode(const CBuffer& request, const AnswerBytes& bytes, CBuffer& answer) = 0;
    // The bytes every answer starts with, where Decode of no bytes asks for just these: the
    // reading then asks for them without that call. 0: it asks Decode.
    virtual uint32_t HeadBytes() { return 0; }

  protected:
    ~IAnswerDecoder() = default;
};

// {4E1D2A7B-9C3F-4B8E-A1D6-5F2C7E9B0A34}: the host's answer decoder, which QueryInterface answers
// without taking a reference (kit-internal: the decoder lives as long as the host's layer).
constexpr IID IID_IAnswerDecoder = {
    0x4E1D2A7B, 0x9C3F, 0x4B8E, {0xA1, 0xD6, 0x5F, 0x2C, 0x7E, 0x9B, 0x0A, 0x34}};

// Where the bytes of an answer come from.
class IAnswerSource {
  public:
    // Up to cap bytes into dst, waiting (within the source's time-out for want bytes) until at
    // least want of them are there: the bytes got; ended when fewer than want came in time. < 0:
    // the link failed.
    virtual long Read(uint8_t* dst, uint32_t cap, uint32_t want, bool& ended) = 0;
    // Only what has already arrived, up to cap bytes, without waiting; < 0: the link failed.
    virtual long ReadArrived(uint8_t* dst, uint32_t cap) = 0;

  protected:
    ~IAnswerSource() = default;
};

// How one reception went: the decoder's result, whether a read ran out of time, and how many bytes
// were read beyond what the answer took (more came than was asked: the line may hold stale bytes).
struct AnswerReading {
    HRESULT hr = E_FAIL;
    bool timedOut = false;
    uint32_t unused = 0;
};

// Reads one answer to request from source as decoder asks, then waits for silence or drains as
// its verdict says ("WaitSilence: limit of 502 bytes reached without finding silence!").
AnswerReading ReceiveAnswer(IAnswerSource& source, IAnswerDecoder& decoder, const CBuffer& request,
                            CBuffer& answer);

// ---------------------------------------------------------------------------------------------
// Several requests in flight on one link, for a framing whose answers name the request they answer
// (ModbusTCP's transaction id): the link sends up to a window of requests, reads the answers in
// whatever order they come, lets the host's matcher tell which request each one answers, and has
// the host's decoder read and check it as it does the answer of a single transfer.

// Requests of one exchange at most (and so in flight at most).
constexpr uint32_t IO_MAX_IN_FLIGHT = 16;

// One request of an exchange and what became of it.
struct InFlightItem {
    CBuffer* request = nullptr; // the frame, sent as it is (again for a retry)
    CBuffer* answer = nullptr;  // the answer's data, once the decoder accepted them
    HRESULT result = E_FAIL;    // S_OK, IO_E_ANSWERED (the slave's refusal) or a failure
    bool sent = false;          // it went out at least once
    bool replied = false;       // something came that was taken for its answer (accepted or not)
    bool answered = false;      // a normal or an exception answer of the slave came
};

struct InFlightRules {
    uint32_t window = 1; // requests in flight at most (1 to IO_MAX_IN_FLIGHT)
    // Writes: the requests reach the wire in their order. One that has to go again is followed,
    // once more, by every later one that was already out (go-back-N), so that the device sees the
    // last of every request in order; reads repeat only what is missing.
    bool inOrder = false;
};

class IAnswerMatcher {
  public:
    // Which of the n requests in flight (inFlight, oldest first) the answer beginning with bytes
    // answers. Need: count more bytes to tell; Skip: a whole answer of none of them (late, stale or
    // repeated), count bytes long; Done (S_OK): the answer of inFlight[which], whose request then is
    // the one Decode checks it against. Bytes that are no well-formed answer go to the oldest, whose
    // decoding refuses them with its line.
    virtual AnswerStep Match(const CBuffer* const* inFlight, uint32_t n, const AnswerBytes& bytes,
                             uint32_t& which) = 0;

  protected:
    ~IAnswerMatcher() = default;
};

// {8C3B5E21-47D9-4F0A-B6E3-19A4C7D25F68}: the host's answer matcher, answered like the decoder
// (no reference taken); a host without one has its requests sent one at a time.
constexpr IID IID_IAnswerMatcher = {
    0x8C3B5E21, 0x47D9, 0x4F0A, {0xB6, 0xE3, 0x19, 0xA4, 0xC7, 0xD2, 0x5F, 0x68}};

// A link that can keep several requests in flight: QueryInterface of IID_IInFlightLink on the
// link (no reference taken: it is the link itself).
class IInFlightLink {
  public:
    // Sends the requests of items (at most IO_MAX_IN_FLIGHT) up to rules.window at a time; each
    // has the time-outs and retries of a transfer of its own (its answer due IO.TimeoutMs after it
    // went out, its repeats within IO.TransferTimeoutMs of its first sending). After the first
    // that fails for good, no request goes out any more, and those already out are collected, so
    // that the connection stays in step. S_OK when every item succeeded, else the result of the
    // first item (in their order) that did not.
    virtual HRESULT TransferInFlight(InFlightItem* items, uint32_t count, const InFlightRules& rules) = 0;

  protected:
    ~IInFlightLink() = default;
};

// {2F6A9D14-8B3E-4C71-9E05-D47B1A6C3E92}
constexpr IID IID_IInFlightLink = {
    0x2F6A9D14, 0x8B3E, 0x4C71, {0x9E, 0x05, 0xD4, 0x7B, 0x1A, 0x6C, 0x3E, 0x92}};

// ---------------------------------------------------------------------------------------------
// Callback interface that a driver host offers to the I/O interface (COM layout, slot order fixed).
class IIOHost {
  public:
    virtual HRESULT QueryInterface(const IID& iid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    virtual HRESULT GetVersion(uint32_t* pdwVersion, uint32_t* pdwMinVersion) = 0;
    virtual HRESULT IOHostStub1() = 0;
    virtual HRESULT IOHostStub2() = 0;
    virtual HRESULT IOHostStub3() = 0;
    virtual HRESULT IOHostStub4(uint32_t v) = 0;
    virtual HRESULT IOHostStub5(uint32_t v) = 0;
    virtual HRESULT IOHostStub6(uint32_t v) = 0;
    // Reads one answer through the host's byte reads; S_OK for a complete valid answer,
    // IO_E_ANSWERED for a complete refusal, another failure for anything else.
    virtual HRESULT IOReceiveBuffer(CBuffer& answer, CBuffer& request) = 0;
    virtual HRESULT AddEvent(int32_t a, int32_t b, int32_t c, const char* fmt, ...) = 0;
    virtual HRESULT IOHostStub7(uint32_t v) = 0;

  protected:
    ~IIOHost() = default;
};

// What a framing asks of the line under it: a serial port, or one behind a gateway over TCP.
struct IO_LINE_RULES {
    // Non-zero: the silence that starts an RTU frame (3.5 characters; 1.75 ms above 19200 baud)
    // is kept before every request, after the last byte sent or heard. A serial port only: over
    // TCP the gateway keeps its own line's silence.
    uint32_t bFrameGap;
    // After a request sent without waiting for an answer (a broadcast), the next request waits this
    // long after the broadcast's last byte, so that the slaves have done with it.
    uint32_t dwTurnaroundMs;
};

// The physical link built by the kit from the IO.* settings.
class IIOInterface {
  public:
    virtual HRESULT QueryInterface(const IID& iid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    virtual HRESULT Close() = 0;
    // Sends the request (when given); with an answer buffer the host's IOReceiveBuffer reads the
    // answer. The request is null for a receive only, the answer null for a send only.
    virtual HRESULT Transfer(CBuffer* request, CBuffer* answer, uint32_t* context) = 0;
    virtual HRESULT ReadByte(uint8_t* b) = 0;
    // Exactly count bytes, else a negative result.
    virtual HRESULT ReadBytes(uint8_t* dst, int32_t count) = 0;
    virtual HRESULT ReadItem(uint16_t n3, uint16_t n4, DRV_IO_REQUEST* req, HVALUE h) = 0;
    virtual HRESULT WriteItem(uint16_t n3, uint16_t n4, DRV_IO_REQUEST* req, HVALUE h) = 0;
    // 2 means connected.
    virtual HRESULT GetState(int32_t* state) = 0;
    // Up to count bytes in one call: *pGot tells how many arrived, also when fewer than count did
    // (the result is then negative), so a bulk read keeps what came of a short answer. Links that
    // can do better override it; this one reads byte by byte.
    virtual HRESULT ReadBytesUpTo(uint8_t* dst, int32_t count, int32_t* pGot) {
        if (!pGot) return E_POINTER;
        *pGot = 0;
        if (!dst) return E_POINTER;
        if (count <= 0) return E_INVALIDARG;
        for (; *pGot < count; ++*pGot) {
            const HRESULT hr = ReadBytes(dst + *pGot, 1);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
    // Only what has already arrived, without waiting: up to count bytes, *pGot tells how many (0
    // when nothing is there). For draining what is left of a failed answer. A link that cannot
    // tell what has arrived delivers nothing.
    virtual HRESULT ReadArrived(uint8_t* dst, int32_t count, int32_t* pGot) {
        if (!pGot) return E_POINTER;
        *pGot = 0;
        return dst && count > 0 ? S_OK : E_INVALIDARG;
    }
    // The line's rules for the framing in use, from then on. A link without a line to keep them
    // on ignores them.
    virtual HRESULT SetLineRules(const IO_LINE_RULES& /*rules*/) { return E_NOTIMPL; }

  protected:
    ~IIOInterface() = default;
};

#define IO_STATE_CONNECTED 2

// What a host's IOReceiveBuffer answers when the device did answer, whole and well formed, but with
// a refusal (a Modbus exception): the transfer fails, and is not repeated, as a retry would only get
// the same refusal again.
#define IO_E_ANSWERED ((HRESULT)0x80040201u)

// Builds the link described by the IO.* settings and stores it (one reference) in *ppInterface.
HRESULT IOCreateIOInterface2(CConfigData& config, IIOHost* host, IIOInterface** ppInterface);
// Writes the kit's default IO.* settings.
void IOLoadStandardSettings(CConfigData& config);
const char* IOGetKitVersionString();
// Modal settings dialog over the bag plus the extra pages (CPropertyPage pointers); not negative
// means accepted.
int IOConfigDialog(CConfigData& config, void* hwndParent, const char* title, CPtrList& pages);
// Builds the same sheet without showing it, makes page pageIndex (0 is the kit's page, then the
// given pages in order) the active one and writes the sheet to a PNG file; 0 on success, -1 (with
// a log line) on failure. Needs no display: without QT_QPA_PLATFORM it renders offscreen.
int IORenderConfigDialog(CConfigData& config, const char* title, CPtrList& pages, int pageIndex,
                         const char* pngPath);

// ---------------------------------------------------------------------------------------------
// Log. Nothing is formatted or written while no log file is open: Log tests one flag inline, so
// a line on a hot path costs neither a call nor its arguments while the log is off.
extern uint16_t logDriver;
namespace halvex_log {
extern std::atomic<bool> g_active; // a log file is open or a capture runs
} // namespace halvex_log
inline bool LogIsOpen() {
    return halvex_log::g_active.load(std::memory_order_acquire);
}
// Formats and writes one line (the log's own check repeated, for a caller that went past Log).
void LogLine(uint16_t category, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
#define Log(category, ...) (LogIsOpen() ? LogLine(category, __VA_ARGS__) : void())
// Trace: to the log when open, and to standard error when MODBUSDRV_TRACE is set.
void T(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// How transferred frames are logged: 1 hex bytes, 2 the frame's ASCII text.
void LogMode(int mode);
int LogGetMode();
bool LogToFile(const char* filename);
void LogClose();
// Byte log of one frame; dir is "TX" or "RX". Does nothing while no log is open.
void LogFrame(const char* dir, const uint8_t* data, uint32_t n);
// For tests: while capturing, every line (log and trace) is also kept in memory, and the log
// counts as open. LogCaptureEnd returns the lines (message texts without timestamps) and stops.
void LogCaptureBegin();
std::vector<std::string> LogCaptureEnd();
