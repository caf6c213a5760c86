// The events of the events tag as a host reads them: elements 0 to 2 and the text of each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelvor.h"

struct KitEvent {
    int32_t a = 0, b = 0, c = 0;
    std::string text;
};

// The events of a value the events tag filled (type 12, one value of four elements per event).
inline std::vector<KitEvent> EventsOf(HVALUE data) {
    std::vector<KitEvent> out;
    for (uint16_t i = 0, n = hvGetCount(data); i < n; ++i) {
        const HVALUE ev = hvGetElemValue(data, i);
        KitEvent e;
        const char* s = nullptr;
        hvGetElemI32(ev, 0, &e.a);
        hvGetElemI32(ev, 1, &e.b);
        hvGetElemI32(ev, 2, &e.c);
        if (hvGetElemStr(ev, 3, &s) && s) e.text = s;
        hvRelease(ev);
        out.push_back(e);
    }
    return out;
}
