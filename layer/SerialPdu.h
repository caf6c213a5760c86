// Where a serial answer's PDU ends, found from its content as it arrives: slave address, function
// code, then what that code's answers carry (a byte count, an echo, a file record, an exception
// code). A serial line gives no length, so the content is the only guide; the answer check then
// holds the PDU against the request. The RTU and ASCII framings scan the same way, over raw bytes
// or over hex digits, and ask for the bytes in the reads they always made (one for the address,
// the function code with the byte after it, and the data with the checksum in one piece).
#pragma once

#include <cstdint>

// One read of the scan: the protocol bytes it takes, to be there in full before the scan goes on.
// In: Take(k, out) copies k protocol bytes from the scan's position on, or says why it cannot:
//   Short (fewer are there yet), or Bad (a byte cannot be read: a character that is no hex digit).
enum class TakeResult { Ok, Short, Bad };

struct PduScan {
    enum Result {
        Need,    // more bytes: the read under way is short by need protocol bytes
        Whole,   // the PDU and what follows it in the same reads (the RTU checksum) are there
        Refused, // not this slave's answer, or a file record that claims no length; logged
        Bad,     // a byte could not be read (the input's own line is logged)
    } result = Need;
    uint32_t need = 0;
    uint32_t pduBytes = 0;  // Whole: slave address to the end of the PDU
    uint32_t dataStart = 0; // Whole: the data within the PDU
    uint32_t dataBytes = 0;
    uint32_t used = 0;      // protocol bytes the reads took
    bool exception = false; // Whole: an exception answer (its code is the byte after the function)
};

namespace serialpdu {

void LogWrongSlave(uint8_t expected, uint8_t received);
void LogFileRecordLengthZero();

// Bytes on the line that are the protocol bytes themselves (RTU).
struct RawBytes {
    const uint8_t* p;
    uint32_t n;
    TakeResult Take(uint32_t pos, uint32_t k, uint8_t* out, uint32_t& need) const {
        if (n - pos < k) {
            need = k - (n - pos);
            return TakeResult::Short;
        }
        if (out)
            for (uint32_t i = 0; i < k; ++i)
                out[i] = p[pos + i];
        return TakeResult::Ok;
    }
};

} // namespace serialpdu

// Scans the answer of slave unit. raw: protocol bytes are bytes on the line, so the function code
// and the byte after it come in one read, and the data in one read with the trailer (trailer
// bytes after the PDU, the RTU checksum); otherwise every head byte is a read of its own and the
// framing reads its trailer itself.
template <typename In> PduScan ScanSerialPdu(In& in, uint8_t unit, bool raw, uint32_t trailer) {
    PduScan s;
    uint8_t b[8];
    uint32_t pos = 0;
    const auto take = [&](uint32_t k, uint8_t* out) {
        const TakeResult r = in.Take(pos, k, out, s.need);
        if (r == TakeResult::Ok) pos += k;
        if (r == TakeResult::Bad) s.result = PduScan::Bad;
        return r == TakeResult::Ok;
    };
    const auto done = [&](PduScan::Result r) {
        if (s.result != PduScan::Bad) s.result = r;
        s.used = pos;
        return s;
    };
    if (!take(1, b)) return done(PduScan::Need);
    if (b[0] != unit) {
        serialpdu::LogWrongSlave(unit, b[0]);
        return done(PduScan::Refused);
    }
    // The function code and one more byte, which every answer of the addressed slave has: a byte
    // count, an address, an exception code, a sub-function or the one data byte of code 7.
    uint32_t head = 0; // bytes of the two taken ahead still to be used
    if (raw) {
        if (!take(2, b + 1)) return done(PduScan::Need);
        head = 1;
    } else if (!take(1, b + 1)) {
        return done(PduScan::Need);
    }
    const auto next = [&](uint8_t* out) {
        if (head) {
            *out = b[2];
            head = 0;
            return true;
        }
        return take(1, out);
    };
    unsigned function = b[1];
    uint8_t scratch = 0;
    if (function == 65) {
        if (!next(&scratch)) return done(PduScan::Need);
        function = uint8_t(60u + scratch); // as the code byte wraps: 65 CB reads as code 7
    }
    uint32_t count = 0;
    if (function == 22) {
        // The echo of a mask write: address, AND mask, OR mask; no data.
        for (int i = 0; i < 6; ++i)
            if (!next(&scratch)) return done(PduScan::Need);
    } else {
        if (function != 7) {
            if (!next(&scratch)) return done(PduScan::Need);
            count = scratch;
        }
        switch (function) {
        case 5:
        case 6:
        case 15:
        case 16:
            count = 3; // the byte just read was the high byte of the echoed address
            break;
        case 7:
            count = 1;
            break;
        case 20: {
            uint8_t length = 0, reference = 0;
            if (!take(1, &length) || !take(1, &reference)) return done(PduScan::Need);
            // The sub-response length counts the reference type, just read: 0 claims less than the
            // answer already holds.
            if (length == 0) {
                serialpdu::LogFileRecordLengthZero();
                return done(PduScan::Refused);
            }
            count = length - 1u;
            break;
        }
        default:
            if (function & 0x80) s.exception = true; // the byte just read was its code
            break;
        }
    }
    if (s.exception) count = 0;
    // The data: what is left of the two bytes taken ahead first (code 7's status byte).
    uint32_t dataStart = pos - head;
    if (head && count) {
        head = 0;
        --count;
        dataStart = pos - 1;
    }
    const uint32_t pduEnd = pos + count;
    if (raw) {
        // Data and trailer in one read; without data the trailer alone.
        if (!take(count + trailer, nullptr)) return done(PduScan::Need);
    } else if (count && !take(count, nullptr)) {
        return done(PduScan::Need);
    }
    s.pduBytes = pduEnd;
    s.dataStart = dataStart;
    s.dataBytes = pduEnd - dataStart;
    if (function == 22 || s.exception) s.dataBytes = 0;
    return done(PduScan::Whole);
}
