// The one way received bytes are read: a position and an end, and every read checked against them.
// A read that would pass the end fails, returns 0 (or no bytes), leaves the position at the end and
// makes the reader failed; every later read fails too, so a decoder can read a whole layout and
// test Failed() once. Nothing here reads outside [begin, end).
#pragma once

#include <cstdint>
#include <cstring>

#include "../driverkit/halvex.h"

class ByteReader {
  public:
    ByteReader() = default;
    ByteReader(const uint8_t* p, uint32_t n) : m_begin(p), m_pos(p), m_end(p + (p ? n : 0)) {}
    // The content of a buffer.
    explicit ByteReader(const CBuffer& b) : ByteReader(b.Data(), b.m_dwCount) {}

    uint32_t Remaining() const { return uint32_t(m_end - m_pos); }
    uint32_t Size() const { return uint32_t(m_end - m_begin); }
    bool Failed() const { return m_failed; }

    uint8_t U8() {
        if (m_pos == m_end) return Fail(), 0;
        return *m_pos++;
    }
    // n bytes from the position on, or nullptr when fewer remain.
    const uint8_t* Bytes(uint32_t n) {
        if (Remaining() < n) return Fail(), nullptr;
        const uint8_t* p = m_pos;
        m_pos += n;
        return p;
    }
    // n bytes as a data field that may come short: the bytes themselves when all are there, else
    // what is left copied into scratch (n bytes) and followed by zeros, the way a short answer is
    // padded. Never fails; the position ends at the end when bytes were missing.
    const uint8_t* BytesPadded(uint32_t n, uint8_t* scratch) {
        if (Remaining() >= n) {
            const uint8_t* p = m_pos;
            m_pos += n;
            return p;
        }
        const uint32_t have = Remaining();
        if (have) std::memcpy(scratch, m_pos, have);
        std::memset(scratch + have, 0, n - have);
        m_pos = m_end;
        return scratch;
    }
    // Everything from the position on.
    ByteReader Rest() const { return ByteReader(m_pos, Remaining()); }
    // The span from byte offset of this one on (empty when offset lies beyond it).
    ByteReader From(uint32_t offset) const {
        return offset < Size() ? ByteReader(m_begin + offset, Size() - offset) : ByteReader();
    }
    // Byte i of the whole span, counted from its beginning, or -1 beyond it: for comparisons that
    // must not look past what was received or sent.
    int At(uint32_t i) const { return i < Size() ? m_begin[i] : -1; }
    const uint8_t* Begin() const { return m_begin; }

  private:
    void Fail() {
        m_pos = m_end;
        m_failed = true;
    }

    const uint8_t* m_begin = nullptr;
    const uint8_t* m_pos = nullptr;
    const uint8_t* m_end = nullptr;
    bool m_failed = false;
};
