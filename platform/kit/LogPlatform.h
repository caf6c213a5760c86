// The parts of the log that differ per platform (Log_posix.cpp, Log_win32.cpp).
#pragma once

#include <cstdio>

namespace halvex_log {

// Local wall-clock time, to the millisecond.
struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};
LocalTime LocalNow();

// Opens the log file for appending, kept out of child processes; null when it cannot be opened.
std::FILE* OpenAppend(const char* filename);

} // namespace halvex_log
