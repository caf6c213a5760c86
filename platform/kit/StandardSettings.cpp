// The kit's default IO.* settings and its version text.
#include "halvex.h"

// Fills a settings bag with the kit's default IO.* values and supplies a fixed version text. The
// defaults go through the bag's Put methods, which overwrite, so load them before any user
// settings; names not listed here stay untouched.
void IOLoadStandardSettings(CConfigData& config) {
    config.PutStr("IO.Type", "Serial");
    config.PutUInt("IO.TimeoutMs", 1000);
    config.PutUInt("IO.StartOffline", 0);
    config.PutUInt("IO.RecoverPeriodSec", 10);
    config.PutUInt("IO.InactivityPeriodSec", 0);
    config.PutUInt("IO.Retries", 0);
    config.PutUInt("IO.Serial.Port", 1);
    config.PutStr("IO.Serial.Device", "");
    config.PutUInt("IO.Serial.Baudrate", 9600);
    config.PutUInt("IO.Serial.DataBits", 8);
    config.PutUInt("IO.Serial.Parity", 0);
    // An index, not a count: the settings page shows 0 as one stop bit, 1 as 1.5 and 2 as two.
    config.PutUInt("IO.Serial.StopBits", 0);
    config.PutUInt("IO.Serial.DelayBeforeMs", 0);
    config.PutUInt("IO.Serial.DelayAfterMs", 0);
    config.PutUInt("IO.Serial.CTSTimeoutMs", 0);
    config.PutStr("IO.Ethernet.MainIP", "127.0.0.1");
    config.PutUInt("IO.Ethernet.MainPort", 502);
    config.PutStr("IO.Ethernet.BackupIP", "");
    config.PutUInt("IO.Ethernet.BackupPort", 502);
    config.PutUInt("IO.Ethernet.PingTimeoutMs", 1000);
    config.PutUInt("IO.TransferTimeoutMs", 5000);
    config.PutUInt("IO.Log.Enable", 0);
    config.PutStr("IO.Log.Filename", "");
}

const char* IOGetKitVersionString() {
    return "Halvex driver kit 1.09 (Linux)";
}
