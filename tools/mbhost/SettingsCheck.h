// Checks of a setting at the moment it is saved (or given for one run), against the kit's and the
// driver's tables: unknown keys with the nearest known one, numbers out of the ranges the link
// and the driver take, function tables the driver's reader refuses.
#pragma once

#include "SettingsFile.h"

#include <string>
#include <vector>

namespace mbhost {

// "" when the driver and its kit take the value, else the reason (naming the key).
std::string CheckSetting(const std::string& key, const std::string& value);
// The value as it is stored: a code's name ("even", "rtu") becomes its number, which every reader
// of the settings takes; any other value as it is.
std::string StoredValue(const std::string& key, const std::string& value);
// StoredValue for every setting (a file edited by hand may name codes).
void StoreCodeNames(Settings& s);
// "" when the link of these settings can carry their framing, else why not (ModbusTCP framing on
// a serial line).
std::string LinkProblem(const Settings& s);
// Every problem of a whole settings list, one text each.
std::vector<std::string> CheckSettings(const Settings& s);

} // namespace mbhost
