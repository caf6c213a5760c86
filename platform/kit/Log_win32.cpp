// Windows time base and file of the log.
#include "LogPlatform.h"

#include <windows.h>

#include <cstdlib>

#include "TextPath.h"

namespace halvex_log {

LocalTime LocalNow() {
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

std::FILE* OpenAppend(const char* filename) {
    std::filesystem::path path = halvex::PathFromText(filename);
    // A name without a drive or a leading backslash ("modbus.log") goes into the user's own
    // folder, not into the host's current folder (or the VirtualStore of an old host under
    // Program Files), which nobody would look into.
    if (!path.has_root_name() && !path.has_root_directory()) {
        const wchar_t* profile = _wgetenv(L"USERPROFILE");
        if (profile && *profile) path = std::filesystem::path(profile) / path;
    }
    // Text mode: lines end in CR LF, as Windows editors expect. "N": not inherited by programs
    // the host starts. Others may read the file while the driver writes it.
    return _wfopen(path.c_str(), L"aN");
}

} // namespace halvex_log
