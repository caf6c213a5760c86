// A fault-injecting peer between the driver and a real Modbus slave (libmodbus, ModbusTCP on
// loopback). Towards the driver it speaks ModbusTCP (a loopback listener) or RTU / ASCII (one end of
// a socat pty pair); every request it receives is passed on to the slave, and the slave's answer is
// sent back, spoilt by the fault chosen for that request. The slave's registers are the ground truth:
// Truth() reads them over the peer's own connection, outside the driver.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SimulatedLine.h"

namespace fault {

enum class Framing { RTU = 0, ASCII = 1, TCP = 2 };
const char* FramingName(Framing f);

// What happens to the answer of one request. Faults that keep a valid CRC / LRC / MBAP and change
// only register data are not in this list: no master can detect them.
enum class Fault {
    None,
    Drop,        // no answer at all
    LateInside,  // answer just inside the per-byte time-out
    LateAfter,   // answer just after the per-byte time-out
    Twice,       // the answer, then the same answer again right behind it
    TwiceLate,   // the answer, then the same answer again once the driver has returned
    TidNext,     // TCP: transaction id of a later request
    TidPrev,     // TCP: transaction id of the previous request
    ProtocolId,  // TCP: protocol id not 0
    Len0,        // TCP: length field 0
    LenShort,    // TCP: length field one short
    LenLong,     // TCP: length field one long
    Len65535,    // TCP: length field 65535
    Unit,        // another unit id / slave address (checksum recomputed)
    Function,    // another function code of the same layout (checksum recomputed)
    CountPlus1,  // byte count + 1, data unchanged (checksum recomputed)
    CountMinus1, // byte count - 1, data unchanged
    Count0,      // byte count 0, data unchanged
    Count255,    // byte count 255, data unchanged
    CountShort,  // byte count and data both cut by two bytes: a well-formed answer to a smaller read
    BitFlip,     // 1 to 3 bits flipped (serial: CRC / LRC fails; TCP: in the header, count included)
    Cut,         // the frame cut short
    Garbage,     // 1 to 300 bytes of noise before the frame (ASCII: without ':' CR LF)
    Reset,       // TCP: half the frame, then a connection reset
    CloseMid,    // TCP: half the frame, then an orderly close
    Stream,      // an endless stream of noise
    Drip,        // one noise byte just inside the per-byte time-out, forever
    DripAnswer,  // the real answer, one byte just inside the per-byte time-out
    BadChecksum, // serial: the answer whole, its CRC / LRC wrong and nothing else changed
    Count_
};
const char* FaultName(Fault f);
bool Applies(Fault f, Framing fr);

struct PeerTimes {
    int timeoutMs = 400; // the driver's IO.TimeoutMs, to place "just inside" and "just after"
    // RTU and ASCII: 0, a socat pty pair (bytes at once); else a line at this baud rate (mbline),
    // which checks the driver's requests against the serial-line rules.
    unsigned lineBaud = 0;
    double lineDrop = 0, lineDamage = 0; // the line's own faults: shares of characters
};

class FaultPeer {
  public:
    FaultPeer(Framing framing, const std::string& slaveBinary, const std::string& tempDir, PeerTimes t);
    ~FaultPeer();
    FaultPeer(const FaultPeer&) = delete;
    FaultPeer& operator=(const FaultPeer&) = delete;

    bool Ok() const { return m_ok; }
    std::string Error() const { return m_error; }
    // Where the driver connects: TCP port, or the pty device path.
    int Port() const { return m_listenPort; }
    std::string Device() const { return m_driverEnd; }
    // The driver's serial settings for the line (none for a pty pair or TCP).
    std::vector<std::pair<std::string, std::string>> LineDriverSettings() const;
    // Stops the line and reads its report (not ok without a line).
    SimulatedLine::Report FinishLine();

    // The fault for the next request received (only that one); param varies it (seeded).
    void InjectNext(Fault f, uint32_t param);
    // While deaf, no request is answered (nor passed on): a slave that is gone. Requests still count.
    void SetDeaf(bool deaf) { m_deaf = deaf; }
    // Ends endless faults and waits (bounded) until the peer has finished with the faulty request
    // and the line has been quiet for a moment. False when the peer does not settle.
    bool Settle();
    // Holding registers straight from the slave (ground truth). False on failure.
    bool Truth(uint16_t addr, uint16_t count, std::vector<uint16_t>& out);
    // Requests received and faults applied so far.
    uint64_t Requests() const { return m_requests; }
    // Every clean request / answer frame seen, for seed corpora (when recording is on).
    void Record(bool on) { m_record = on; }
    std::vector<std::pair<std::string, std::string>> Recorded();

  private:
    void Run();
    bool ReadRequest(std::string& frame, uint8_t& unit, std::string& pdu, uint16_t& tid);
    bool Upstream(uint8_t unit, const std::string& pdu, std::string& answer);
    std::string Encode(uint16_t tid, uint16_t pid, int lenOverride, uint8_t unit,
                       const std::string& pdu) const;
    void Answer(uint16_t tid, uint8_t unit, const std::string& pdu, Fault f, uint32_t param);
    bool SendAll(const std::string& bytes);
    void SleepMs(int ms);
    void DropDownstream(bool reset);
    bool AcceptIfNeeded(int waitMs);

    const Framing m_framing;
    const PeerTimes m_t;
    bool m_ok = false;
    std::string m_error;

    pid_t m_slavePid = -1, m_socatPid = -1;
    LineOptions m_lineOptions;
    std::unique_ptr<SimulatedLine> m_line;
    int m_slaveOut = -1;
    int m_up = -1; // connection to the slave
    uint16_t m_upTid = 0;
    std::mutex m_upLock;

    int m_listen = -1, m_listenPort = 0, m_down = -1; // towards the driver
    std::string m_driverEnd, m_peerEnd;

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_endless{false}; // cleared by Settle to end Stream / Drip
    std::atomic<bool> m_deaf{false};
    std::mutex m_lock;
    std::condition_variable m_cv;
    Fault m_next = Fault::None;
    uint32_t m_nextParam = 0;
    bool m_busy = false; // handling a request with a fault
    std::atomic<uint64_t> m_requests{0};
    std::atomic<bool> m_record{false};
    std::vector<std::pair<std::string, std::string>> m_recorded;
    std::mt19937 m_rng{12345};
};

} // namespace fault
