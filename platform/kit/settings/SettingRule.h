// Settings as data: for every key the kit or the driver reads, its kind, the value used when it is
// missing and the range of values taken. The link, the settings pages and mbhost (which checks a
// setting when it is saved) read the same tables, so a value one of them takes is taken by all.
// The C++ standard library only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace halvex_settings {

enum class SettingKind {
    Number,       // unsigned decimal within lo..hi (and accepted by accept, when given), or a code's name
    Flag,         // 0 or 1
    Text,         // any text; known, stored, not range-checked
    Choice,       // one of choices, in any case
    FunctionText, // a "[Functions]" text (checked by the driver's side, which owns its reader)
};

struct SettingRule {
    const char* key;
    SettingKind kind;
    uint32_t def; // Number and Flag: the value used when the setting is missing or empty
    uint32_t lo, hi;
    const char* const* choices;     // Choice: null-terminated list; Number: names of the codes lo, lo+1, ...
    bool (*accept)(uint32_t value); // Number: a further rule within the range, or null
    const char* acceptWhat;         // what accept wants: "a supported baud rate"
    bool emptyIsDefault;            // an empty value reads as the default (else it is refused)
};

struct SettingTable {
    const SettingRule* first;
    size_t count;
    const SettingRule* begin() const { return first; }
    const SettingRule* end() const { return first + count; }
};

// The kit's IO.* keys.
SettingTable IOSettings();
const SettingRule& IOSetting(const char* key); // a key of the table; aborts on a name it lacks

bool IsSupportedBaudrate(uint32_t baud);

// The key in table, compared without case as the settings bag does; nullptr when unknown.
const SettingRule* FindSetting(SettingTable table, const std::string& key);

// Without leading and trailing white space, as the link reads every setting.
std::string TrimBlanks(const std::string& s);
// Decimal digits only (at most 10); false for anything else.
bool ParseDecimal(const std::string& text, uint64_t& value);
// The link's check of one number: "" and the value, or the reason in the link's own words
// ("IO.TimeoutMs = 'abc' is not a number from 1 to 600000").
std::string CheckNumber(const char* key, const std::string& text, uint32_t lo, uint32_t hi, uint32_t& value);

// A Number's codes by name ("even" for IO.Serial.Parity 2). Settings are stored with the number,
// which is what every reader of them (the link, the driver, the pages) takes; the names are for
// people: taken where a value is typed, and listed in every message about such a key.
int CodeOfName(const SettingRule& rule, const std::string& name);     // ignoring case; -1 when none
const char* CodeNameByInitial(const SettingRule& rule, char initial); // 'E' -> "even"; null when none
std::string CodeNames(const SettingRule& rule);                       // "0 none, 1 odd, ..."; "" when none
// The value to store: the number for a code's name, any other text as it is.
std::string StoredValue(const SettingRule& rule, const std::string& value);

// "" when the value is one the kit or driver takes, else the reason, naming the key. Leading and
// trailing white space is ignored, as the link does; a code's name is taken for its code. An empty
// value is refused unless the rule allows it (texts always do). A FunctionText is not looked at
// here.
std::string CheckSetting(const SettingRule& rule, const std::string& value);

// Levenshtein distance, ignoring case: for "did you mean" suggestions.
size_t EditDistance(const std::string& a, const std::string& b);

} // namespace halvex_settings
