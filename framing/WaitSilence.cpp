// Draining the line after a failed answer, shared by the three framings.
#include "ModbusFramings.h"

namespace {
// A line that is still sending after this many bytes is not going to fall silent by itself. The
// figure is fixed: the log line below names it, and hosts and their users know it from there.
constexpr int WAIT_SILENCE_LIMIT = 502;
} // namespace

BOOL CModbusLayer::FailReception() {
    if (bWaitSilenceOnError) WaitSilence();
    return FALSE;
}

void CModbusLayer::WaitSilence() {
    if (!pHost) return;
    CBuffer scratch;
    for (int i = 0; i < WAIT_SILENCE_LIMIT; ++i) {
        scratch.Clear();
        // The first read that fails (nothing within the receive time-out) means silence.
        if (FAILED(pHost->sgets(scratch, 1))) return;
    }
    Log(logDriver, "WaitSilence: limit of %i bytes reached without finding silence!", WAIT_SILENCE_LIMIT);
}
