// Windows time base and file of the log.
#include "LogPlatform.h"

#include <windows.h>

namespace halvex_log {

LocalTime LocalNow() {
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

std::FILE* OpenAppend(const char* filename) {
    // Text mode: lines end in CR LF, as Windows editors expect. "N": not inherited by programs
    // the host starts. Others may read the file while the driver writes it.
    return std::fopen(filename, "aN");
}

} // namespace halvex_log
