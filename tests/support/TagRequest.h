// Test support: a tag request record in the current layout, as a host fills it in.
#pragma once

#include "drvapi.h"

inline DRV_IO_REQUEST TagRequest(uint16_t op, uint16_t n1, uint16_t n2, uint16_t n3, uint16_t n4,
                                 uint16_t count, uint16_t offset = 0) {
    DRV_IO_REQUEST r{};
    r.wVersion = DRV_IO_REQUEST_VERSION;
    r.wOperation = op;
    r.wCount = count;
    r.wOffset = offset;
    r.wSize = count;
    r.N1 = n1;
    r.N2 = n2;
    r.N3 = n3;
    r.N4 = n4;
    return r;
}
