// Whether a serial answer that passed its checksum answers the request it follows. The byte-wise
// reading finds the end of an answer from its content only, so a well-formed answer with another
// function code, a byte count other than the one asked for, or the echo of another address would
// otherwise be taken as a success (and a short one padded with zeros).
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
    if ((fc == 5 || fc == 6 || fc == 15 || fc == 16) && reqLen >= 6 && raw.m_dwCount >= 6) {
        for (uint32_t i = 2; i < 6; ++i) {
            if (a[i] != req[i]) {
                Log(logDriver, "IOReceiveBuffer error: invalid data field!");
                return FALSE;
            }
        }
    }
    return TRUE;
}
