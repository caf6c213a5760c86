// The failure-cost table of the end-to-end benchmark: what a failed request costs the driver and
// libmodbus, side by side in one run, over ModbusTCP on loopback and RTU on mbsim's pty, with a
// receive time-out of 200 ms (the driver's IO.TimeoutMs, libmodbus's response time-out).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "drvapi.h"

// The driver as the benchmark's main part has loaded it.
struct FailureBenchDriver {
    std::function<bool(const std::vector<std::string>&)> start; // a fresh start on these settings
    std::function<void()> stop;
    int16_t (*io)(DRV_IO_REQUEST*, HVALUE) = nullptr;
    // The benchmark's settings of a link (tcp, port, pty device), which the table changes where it must.
    std::function<std::vector<std::string>(bool, int, const std::string&)> settings;
};

// Replaces the setting ("Key=Value") in s, or adds it.
void PutSetting(std::vector<std::string>& s, const std::string& key, const std::string& value);

// Prints the table and how it stands against its goals; false when a call that must succeed
// failed, or one that must fail succeeded. before: another build of the driver (the code before a
// change), measured in the same rounds, or null.
bool RunFailureCost(const FailureBenchDriver& driver, const FailureBenchDriver* before, int rounds);
