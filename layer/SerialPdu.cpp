// The lines of the serial answer scan.
#include "SerialPdu.h"

#include "halvex.h"

namespace serialpdu {

void LogWrongSlave(uint8_t expected, uint8_t received) {
    Log(logDriver, "IOReceiveBuffer error: packet received from wrong byCpu (expected=%02Xh, received=%02X)!",
        unsigned(expected), unsigned(received));
}

void LogFileRecordLengthZero() {
    Log(logDriver, "IOReceiveBuffer error: invalid file record length 0!");
}

} // namespace serialpdu
