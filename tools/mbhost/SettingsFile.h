// The settings file of mbhost: the driver's settings value as "Name=Value" lines that a person can
// read and edit, and that give back every name and value byte for byte (CR and LF included).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mbhost {

using Setting = std::pair<std::string, std::string>;
using Settings = std::vector<Setting>;

// Escapes: \\ backslash, \r CR, \n LF, \t tab, \xHH any other control byte; a leading '#' of a name
// and a trailing blank or tab of a value are written as \xHH too, so that neither a comment nor an
// editor that trims line ends can change them.
std::string EscapeName(const std::string& name);
std::string EscapeValue(const std::string& value);
// Throws std::runtime_error naming the problem.
std::string Unescape(const std::string& text);

std::string FormatSettingsFile(const Settings& settings);
// Throws std::runtime_error with "line N: ..." on a malformed line.
Settings ParseSettingsFile(const std::string& text);

Settings ReadSettingsFile(const std::string& path);                        // throws std::runtime_error
void WriteSettingsFile(const std::string& path, const Settings& settings); // throws; replaces atomically

// Case-insensitive look-up, as the driver does.
const std::string* FindSetting(const Settings& s, const std::string& name);
// Replaces the value in place (case-insensitive) or appends.
void PutSetting(Settings& s, const std::string& name, const std::string& value);
std::string ReadWholeFile(const std::string& path); // throws

} // namespace mbhost
