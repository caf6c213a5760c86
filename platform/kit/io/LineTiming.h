// The timing rules of a Modbus serial line as plain arithmetic on std::chrono, with no system call
// of its own, so that every channel (POSIX, Win32) shares it: what a character takes on the wire in
// the configured frame, the silence an RTU request needs before it, and the earliest moment the
// next request may start after what was last sent and heard.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace halvex_io {

class CLineTiming {
  public:
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::nanoseconds;

    // One character of the frame: a start bit, the data bits, a parity bit unless parity is 0
    // (none), and the stop bits (0 one, 1 one and a half, 2 two), at baud bits per second.
    static Duration CharTime(uint32_t baud, uint32_t dataBits, uint32_t parity, uint32_t stopBits);
    // The silence that starts an RTU frame: 3.5 characters, a fixed 1.75 ms above 19200 baud
    // (where 3.5 characters would ask the UARTs' interrupts for more than they can keep).
    static Duration FrameGap(uint32_t baud, Duration charTime);
    // The longest pause between the characters of one RTU frame: 1.5 characters, 0.75 ms above
    // 19200 baud.
    static Duration CharGap(uint32_t baud, Duration charTime);

    // The link's line: the character time and gap of a serial port; a zero character time for a
    // link without a line of its own (TCP, where a gateway keeps the line's silence).
    void SetLine(Duration charTime, Duration frameGap);
    // What the framing asks: RTU's silence before every request (on a line only), and a turnaround
    // after a request that no answer follows (a broadcast), on a line or through a gateway.
    void SetRules(bool frameGap, uint32_t turnaroundMs);

    // What bytes characters take on the line (0 without a line).
    Duration WireTime(size_t bytes) const { return m_charTime * int64_t(bytes); }
    // A request of bytes was handed to the port at start; broadcast: the slaves get the turnaround.
    void Sent(Clock::time_point start, size_t bytes, bool broadcast);
    // Input was heard at t: the line was busy until then. answer: a whole answer ended at t, so the
    // request before it is out, whatever the estimate of its last byte said (a device on a pty
    // answers sooner than the request's bytes would take on a line).
    void Heard(Clock::time_point t, bool answer = false) {
        if (t > m_busyUntil || answer) m_busyUntil = t;
    }
    // The earliest moment the next request may start.
    Clock::time_point ClearAt() const;
    // Whether input heard before a request makes it wait for silence once more.
    bool KeepsSilence() const { return m_gapOn && m_frameGap.count() > 0; }
    // Whether what was heard matters at all: a line of its own, or a turnaround to keep (a TCP link
    // of ModbusTCP has neither, and needs no clock read for it).
    bool Watched() const { return m_charTime.count() > 0 || m_turnaround.count() > 0; }

    // Added to the wire time of what was sent: a port may start sending a little after the write
    // (a USB adapter sends in frames of 1 ms), and the line's rules count from the last byte.
    static constexpr Duration kPortLatency = std::chrono::milliseconds(1);

  private:
    Duration m_charTime{0};
    Duration m_frameGap{0};
    bool m_gapOn = false;
    Duration m_turnaround{0};
    Clock::time_point m_busyUntil{};       // the last byte sent or heard
    Clock::time_point m_turnaroundUntil{}; // the end of the turnaround after the last broadcast
};

} // namespace halvex_io
