// Counters of the link-time interposer (Interpose.cpp): system calls and heap allocations of the
// whole process while counting is on.
#pragma once

#include <cstdint>

namespace counting {

struct Counts {
    uint64_t syscalls = 0;
    uint64_t allocs = 0;
};

void Enable(bool on);
Counts Now();

} // namespace counting
