// One value handle of the value library, released at the end of its scope.
#pragma once

#include "zelvor.h"

struct Value {
    Value() : h(hvCreate()) {}
    ~Value() { hvRelease(h); }
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    HVALUE h;
};
