#include "DriverSettings.h"

#include "FunctionText.h"

#include <cstdlib>

namespace driver_settings {

namespace {

using halvex_settings::SettingKind;
using halvex_settings::SettingRule;

constexpr SettingKind N = SettingKind::Number, F = SettingKind::Flag;

const char* const kModes[] = {"rtu", "ascii", "tcp", nullptr};

// Defaults are the values the driver uses for a missing key. New keys go here, with their range;
// the driver's start checks and the page find them by name.
const SettingRule kDriver[] = {
    {"Varnel.ModbusMode", N, 0, 0, 2, kModes, nullptr, nullptr, false},
    {"Varnel.Olderaddr", F, 0, 0, 1, nullptr, nullptr, nullptr, false},
    {"Varnel.ConfigFile", SettingKind::FunctionText, 0, 0, 0, nullptr, nullptr, nullptr, false},
    {"Varnel.UseDefaultSlaveAddress", F, 0, 0, 1, nullptr, nullptr, nullptr, false},
    // The driver uses the low byte of any number; the page takes 1 to 255 only, and so does a save.
    {"Varnel.DefaultSlaveAddress", N, 0, 1, 255, nullptr, nullptr, nullptr, false},
    {"Varnel.UseSwapAddressDelay", F, 0, 0, 1, nullptr, nullptr, nullptr, false},
    {"Varnel.SwapAddressDelay", N, 0, 0, 60000, nullptr, nullptr, nullptr, false},
    {"Varnel.WaitSilenceOnError", F, 0, 0, 1, nullptr, nullptr, nullptr, false},
    // A slave that has not answered this many requests in a row is set aside (0: never); its
    // requests fail at once until the period is over, then one goes out to see if it is back.
    {"Varnel.DemoteAfterTimeouts", N, 0, 0, 100, nullptr, nullptr, nullptr, false},
    {"Varnel.DemotePeriodMs", N, 10000, 100, 3600000, nullptr, nullptr, nullptr, false},
    // Over ModbusTCP, the requests of one split read or write go out up to this many at a time
    // (1: one after the other). Devices take 1 to 16.
    {"Varnel.MaxRequestsInFlight", N, 1, 1, 16, nullptr, nullptr, nullptr, false},
    // On a serial framing (a line, or one behind a gateway), the next request waits this long after
    // a broadcast's last byte, so that the slaves have acted on it; the serial-line guide names 100
    // to 200 ms.
    {"Varnel.TurnaroundMs", N, 100, 0, 10000, nullptr, nullptr, nullptr, false},
};

} // namespace

halvex_settings::SettingTable DriverSettings() {
    return {kDriver, sizeof kDriver / sizeof kDriver[0]};
}

const SettingRule& DriverSetting(const char* key) {
    const SettingRule* s = halvex_settings::FindSetting(DriverSettings(), key);
    if (!s) std::abort(); // a programming error: every caller names a key of the table
    return *s;
}

std::string CheckDriverSetting(const SettingRule& rule, const std::string& value) {
    if (rule.kind != SettingKind::FunctionText) return halvex_settings::CheckSetting(rule, value);
    const functext::ParseResult r = functext::Parse(value.c_str());
    if (!r.ok) return std::string(rule.key) + ": " + r.Describe();
    const std::vector<std::string> problems = functext::Problems(r);
    if (!problems.empty()) return std::string(rule.key) + ": " + problems.front();
    return std::string();
}

} // namespace driver_settings
