// The driver's own settings (Varnel.*) as data: kinds, the values used when missing, ranges. The
// driver's start checks, its "Modbus" page and mbhost's check of a saved setting read this table.
// The C++ standard library only.
#pragma once

#include "SettingRule.h"

#include <string>

namespace driver_settings {

halvex_settings::SettingTable DriverSettings();
const halvex_settings::SettingRule& DriverSetting(const char* key); // aborts on a key it lacks

// CheckSetting of the kit, and for Varnel.ConfigFile a parse by the "[Functions]" reader with what
// the driver would refuse and what no tag could use (ids outside 1 to 500, unknown types).
std::string CheckDriverSetting(const halvex_settings::SettingRule& rule, const std::string& value);

} // namespace driver_settings
