// POSIX time base and file of the log.
#include "LogPlatform.h"

#include <ctime>
#include <sys/time.h>

namespace halvex_log {

LocalTime LocalNow() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    const time_t secs = tv.tv_sec;
    localtime_r(&secs, &t);
    return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, int(tv.tv_usec / 1000)};
}

std::FILE* OpenAppend(const char* filename) {
    return std::fopen(filename, "ae");
}

} // namespace halvex_log
