#include "SettingsCheck.h"

#include "DriverSettings.h"
#include "SettingRule.h"

namespace mbhost {

using halvex_settings::SettingRule;

std::string CheckSetting(const std::string& key, const std::string& value) {
    const halvex_settings::SettingTable tables[] = {halvex_settings::IOSettings(),
                                                    driver_settings::DriverSettings()};
    for (const auto& t : tables)
        if (const SettingRule* rule = halvex_settings::FindSetting(t, key))
            return driver_settings::CheckDriverSetting(*rule, value);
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
    return problems;
}

} // namespace mbhost
