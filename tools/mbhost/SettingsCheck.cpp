#include "SettingsCheck.h"

#include "DriverSettings.h"
#include "SettingRule.h"

#include <strings.h>

namespace mbhost {

using halvex_settings::SettingRule;

namespace {

const SettingRule* RuleOf(const std::string& key) {
    for (const auto& t : {halvex_settings::IOSettings(), driver_settings::DriverSettings()})
        if (const SettingRule* rule = halvex_settings::FindSetting(t, key)) return rule;
    return nullptr;
}

} // namespace

std::string StoredValue(const std::string& key, const std::string& value) {
    const SettingRule* rule = RuleOf(key);
    return rule ? halvex_settings::StoredValue(*rule, value) : value;
}

void StoreCodeNames(Settings& s) {
    for (auto& kv : s)
        kv.second = StoredValue(kv.first, kv.second);
}

std::string LinkProblem(const Settings& s) {
    const std::string* type = FindSetting(s, "IO.Type");
    const std::string* mode = FindSetting(s, "Varnel.ModbusMode");
    const bool serial = !type || halvex_settings::TrimBlanks(*type).empty() ||
                        strcasecmp(halvex_settings::TrimBlanks(*type).c_str(), "Serial") == 0;
    if (serial && mode && halvex_settings::TrimBlanks(*mode) == "2")
        return "ModbusTCP framing (Varnel.ModbusMode 2, --mode tcp) needs a TCP link (--tcp HOST); a serial "
               "line "
               "carries rtu or ascii";
    return std::string();
}

std::string CheckSetting(const std::string& key, const std::string& value) {
    if (const SettingRule* rule = RuleOf(key)) return driver_settings::CheckDriverSetting(*rule, value);
    const halvex_settings::SettingTable tables[] = {halvex_settings::IOSettings(),
                                                    driver_settings::DriverSettings()};
    // Unknown: the nearest known key, when it is near enough to be a slip of the keyboard.
    const SettingRule* nearest = nullptr;
    size_t best = 0;
    for (const auto& t : tables)
        for (const SettingRule& s : t) {
            const size_t d = halvex_settings::EditDistance(key, s.key);
            if (!nearest || d < best) nearest = &s, best = d;
        }
    std::string why = "unknown setting '" + key + "'";
    if (nearest && best <= key.size() / 2) why += " (did you mean " + std::string(nearest->key) + "?)";
    return why + "; --no-check stores it all the same";
}

std::vector<std::string> CheckSettings(const Settings& s) {
    std::vector<std::string> problems;
    for (const auto& kv : s) {
        const std::string why = CheckSetting(kv.first, kv.second);
        if (!why.empty()) problems.push_back(why);
    }
    if (const std::string why = LinkProblem(s); !why.empty()) problems.push_back(why);
    return problems;
}

} // namespace mbhost
