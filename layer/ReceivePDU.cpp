// Reading and checking one answer PDU (its slave address, then the rest of its head and its data
// as their content says) and the per-slave status it leaves.
#include <algorithm>

#include "ModbusLayer.h"

namespace {

// Appends to a caller's buffer; an answer that does not fit is refused rather than cut.
bool Keep(CBuffer& buffer, uint8_t b) {
    if (SUCCEEDED(buffer.Append(b))) return true;
    Log(logDriver, "IOReceiveBuffer error: answer does not fit into the receive buffer!");
    return false;
}

} // namespace

BOOL CModbusLayer::ReceivePDU(CBuffer& data, CBuffer& frame, CBuffer& /*request*/) {
    m_trailerTaken = false;
    m_trailerGot = 0;
    uint8_t bySlave = 0;
    if (!GetMBByte(bySlave)) return FALSE;
    if (bySlave != byCpu) {
        Log(logDriver,
            "IOReceiveBuffer error: packet received from wrong byCpu (expected=%02Xh, received=%02X)!",
            unsigned(byCpu), unsigned(bySlave));
        return FALSE;
    }
    if (!Keep(frame, bySlave)) return FALSE;

    // Every answer of the addressed slave goes on with its function code and one more byte (an
    // exception code, a count, an address, a sub-function or the one data byte of code 7), both
    // always read. Where a protocol byte is one byte on the line they come in one read; the rest
    // of the answer is read as its content says, the bytes taken ahead first.
    uint8_t ahead[2];
    uint32_t aheadCount = 0, aheadUsed = 0;
    // An answer that ends after its function code keeps that code, as a read byte by byte would.
    if (m_bRawBytes && !GetMBBytes(ahead, 2, aheadCount)) {
        if (aheadCount != 0) Keep(frame, ahead[0]);
        return FALSE;
    }
    const auto next = [&](uint8_t& b) -> BOOL {
        if (aheadUsed < aheadCount) {
            b = ahead[aheadUsed++];
            return TRUE;
        }
        return GetMBByte(b);
    };

    uint8_t byFunction = 0;
    if (!next(byFunction) || !Keep(frame, byFunction)) return FALSE;

    if (byFunction == 65) {
        uint8_t bySub = 0;
        if (!next(bySub) || !Keep(frame, bySub)) return FALSE;
        byFunction = uint8_t(60 + bySub);
    }

    uint8_t byCount = 0;
    bool bException = false;

    if (byFunction == 22) {
        // The echo of a mask write: address, AND mask, OR mask; no data.
        for (int i = 0; i < 6; ++i) {
            uint8_t b = 0;
            if (!next(b) || !Keep(frame, b)) return FALSE;
        }
    } else {
        uint8_t byFirst = 0;
        if (byFunction != 7) {
            if (!next(byFirst) || !Keep(frame, byFirst)) return FALSE;
            byCount = byFirst;
        }
        switch (byFunction) {
        case 5:
        case 6:
        case 15:
        case 16:
            // Write echo: the byte just read was the high byte of the address; three follow.
            byCount = 3;
            break;
        case 7:
            byCount = 1;
            break;
        case 20: {
            uint8_t byLength = 0;
            uint8_t byReference = 0;
            if (!GetMBByte(byLength) || !Keep(frame, byLength)) return FALSE;
            if (!GetMBByte(byReference) || !Keep(frame, byReference)) return FALSE;
            // The sub-response length counts the reference type byte, which has just been read:
            // a length of 0 claims less than the answer already holds. Taken as it stands it would
            // wrap to 255 and read whatever the line brings next as record data.
            if (byLength == 0) {
                Log(logDriver, "IOReceiveBuffer error: invalid file record length 0!");
                return FALSE;
            }
            byCount = uint8_t(byLength - 1);
            break;
        }
        default:
            // An exception answer: the byte just read was its code, and it is all there is.
            if (byFunction & 0x80) bException = true;
            break;
        }
    }

    if (byCount != 0 && !bException) {
        // A data byte taken ahead with the head comes first.
        uint32_t done = 0;
        for (; done < byCount && aheadUsed < aheadCount; ++done) {
            const uint8_t b = ahead[aheadUsed++];
            if (!Keep(data, b) || !Keep(frame, b)) return FALSE;
        }
        // The data bytes in one read, straight into the data buffer, as far as both buffers have
        // room; a byte beyond that room takes the byte path, which refuses it as it always has.
        uint32_t bulk = 0;
        if (&data != &frame) bulk = std::min<uint32_t>(byCount - done, std::min(data.Room(), frame.Room()));
        if (bulk != 0) {
            const uint32_t before = data.m_dwCount;
            // The framing's trailer (the RTU checksum) comes in the same read when the data go in
            // one piece and the data buffer has room for it (and for the closing zero of a reversed
            // frame): nothing is checked between the last data byte and the trailer.
            const uint32_t trailer = m_trailerWanted != 0 && done + bulk == byCount &&
                                             data.Room() >= bulk + m_trailerWanted + (bReverseFrame ? 1 : 0)
                                         ? m_trailerWanted
                                         : 0;
            uint8_t* dst = data.Extend(bulk + trailer);
            uint32_t got = 0;
            BOOL ok = FALSE;
            if (trailer != 0) {
                int32_t read = 0;
                ReadAnswerUpTo(dst, int32_t(bulk + trailer), read);
                got = std::min<uint32_t>(uint32_t(read), bulk);
                m_trailerTaken = true;
                m_trailerGot = uint32_t(read) - got;
                std::copy(dst + got, dst + got + m_trailerGot, m_trailer);
                // A trailer cut short is the framing's to report, where its own read would have.
                ok = got == bulk;
                if (!ok) Log(logDriver, "Error: GetMBByte failed!");
            } else {
                ok = GetMBBytes(dst, bulk, got);
            }
            data.Truncate(before + got);
            frame.Append(dst, got);
            if (!ok) return FALSE;
        }
        for (unsigned i = done + bulk; i < byCount; ++i) {
            uint8_t b = 0;
            if (!GetMBByte(b) || !Keep(data, b) || !Keep(frame, b)) return FALSE;
        }
    }

    if (bReverseFrame && data.m_dwCount != 0) {
        // Reversed in place, then the closing zero byte, which must fit like any other.
        uint8_t* p = data.Data();
        std::reverse(p, p + data.m_dwCount);
        if (!Keep(data, 0)) return FALSE;
    }

    // The answer (and an exception) is the answer check's to record, once the checksum has been
    // read and checked: a garbled answer leaves the slave's status as it was.
    return TRUE;
}
