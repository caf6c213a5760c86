// The line's timing rules: character times, RTU's silences, the turnaround after a broadcast.
#include "LineTiming.h"

#include <algorithm>

namespace halvex_io {

namespace {

// Above this rate the serial-line guide fixes RTU's silences instead of counting characters.
constexpr uint32_t kFixedGapsAbove = 19200;

// Rounded up: a rule kept a nanosecond long is still kept.
CLineTiming::Duration CeilDiv(uint64_t num, uint64_t den) {
    return CLineTiming::Duration(int64_t((num + den - 1) / den));
}

} // namespace

CLineTiming::Duration CLineTiming::CharTime(uint32_t baud, uint32_t dataBits, uint32_t parity,
                                            uint32_t stopBits) {
    if (baud == 0) return Duration(0);
    // In half bits, for the one and a half stop bits of 5-bit characters.
    const uint64_t halfBits = 2 * (1 + uint64_t(dataBits) + (parity ? 1 : 0)) + (stopBits == 0   ? 2
                                                                                 : stopBits == 1 ? 3
                                                                                                 : 4);
    return CeilDiv(halfBits * 1000000000ull, 2 * uint64_t(baud));
}

CLineTiming::Duration CLineTiming::FrameGap(uint32_t baud, Duration charTime) {
    if (baud > kFixedGapsAbove) return std::chrono::microseconds(1750);
    return CeilDiv(uint64_t(charTime.count()) * 7, 2);
}

CLineTiming::Duration CLineTiming::CharGap(uint32_t baud, Duration charTime) {
    if (baud > kFixedGapsAbove) return std::chrono::microseconds(750);
    return CeilDiv(uint64_t(charTime.count()) * 3, 2);
}

void CLineTiming::SetLine(Duration charTime, Duration frameGap) {
    m_charTime = charTime;
    m_frameGap = charTime.count() > 0 ? frameGap : Duration(0);
}

void CLineTiming::SetRules(bool frameGap, uint32_t turnaroundMs) {
    m_gapOn = frameGap;
    m_turnaround = std::chrono::milliseconds(turnaroundMs);
}

void CLineTiming::Sent(Clock::time_point start, size_t bytes, bool broadcast) {
    // Without a line (TCP) the bytes are gone with the write; a gateway keeps its own line's times.
    const Clock::time_point last = m_charTime.count() > 0 ? start + WireTime(bytes) + kPortLatency : start;
    Heard(last);
    if (broadcast) m_turnaroundUntil = last + m_turnaround;
}

CLineTiming::Clock::time_point CLineTiming::ClearAt() const {
    const Clock::time_point silent = KeepsSilence() ? m_busyUntil + m_frameGap : m_busyUntil;
    return std::max(silent, m_turnaroundUntil);
}

} // namespace halvex_io
