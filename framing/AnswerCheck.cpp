// Whether a serial answer that passed its checksum answers the request it follows. The byte-wise
// reading finds the end of an answer from its content only, so a well-formed answer with another
// function code, a byte count other than the one asked for, or the echo of another address would
// otherwise be taken as a success (and a short one padded with zeros). The request's bytes are
// given with its checksum, the answer's likewise, so an echo of the whole request (21) compares
// them too.
#include "ModbusFramings.h"

BOOL AnswerMatchesRequest(const CBuffer& raw, const uint8_t* req, uint32_t reqLen) {
    if (raw.m_dwCount < 2 || reqLen < 2) return TRUE; // nothing to compare (ReceivePDU refused it already)
    const uint8_t* a = raw.Data();
    const uint8_t fc = req[1];
    if (a[1] != fc || (fc == 65 && (raw.m_dwCount < 3 || reqLen < 3 || a[2] != req[2]))) {
        Log(logDriver, "IOReceiveBuffer error: wrong function (expected=%02Xh, received=%02X)!", unsigned(fc),
            unsigned(a[1]));
        return FALSE;
    }
    if (fc >= 1 && fc <= 4 && reqLen >= 6 && raw.m_dwCount >= 3) {
        const uint32_t quantity = uint32_t(req[4]) << 8 | req[5];
        const uint32_t expected = IsBitFunction(fc) ? (quantity + 7) / 8 : quantity * 2;
        if (a[2] != expected) {
            Log(logDriver, "IOReceiveBuffer error: invalid byte count (%u/%u)!", expected, unsigned(a[2]));
            return FALSE;
        }
    }
    if (fc == 20 && reqLen >= 10 && raw.m_dwCount >= 5) {
        // One sub-request: the answer must carry every record asked for, its sub-response length
        // and the reference type 6; a short one would be padded with zeros.
        const uint32_t records = uint32_t(req[8]) << 8 | req[9];
        const uint32_t expected = 2 + 2 * records;
        if (a[2] != expected) {
            Log(logDriver, "IOReceiveBuffer error: invalid byte count (%u/%u)!", expected, unsigned(a[2]));
            return FALSE;
        }
        if (a[3] != expected - 1 || a[4] != 6) {
            Log(logDriver, "IOReceiveBuffer error: invalid data field!");
            return FALSE;
        }
    }
    // Echoes: address and quantity or value (5, 6, 15, 16), address and both masks (22), the
    // whole request (21). Only bytes the request has are compared.
    uint32_t echoEnd = 0;
    if (fc == 5 || fc == 6 || fc == 15 || fc == 16) echoEnd = 6;
    if (fc == 22) echoEnd = 8;
    if (fc == 21) echoEnd = reqLen;
    if (echoEnd != 0 && reqLen >= echoEnd) {
        for (uint32_t i = 2; i < echoEnd; ++i) {
            if (i >= raw.m_dwCount) {
                Log(logDriver, "IOReceiveBuffer error: invalid data field!");
                return FALSE;
            }
            if (a[i] != req[i]) {
                Log(logDriver, "IOReceiveBuffer error: invalid data field!");
                return FALSE;
            }
        }
    }
    return TRUE;
}
