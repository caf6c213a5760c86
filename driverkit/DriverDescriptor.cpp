// Module-wide state of the driver frame and the self-registering descriptor base.
#include "DriverDescriptor.h"

// Constant-initialised, so they hold their values before any dynamic constructor of this module
// (the descriptor's included) runs.
CDriverDescriptor* g_pDescriptor = nullptr;
HVALUE g_hSettings = 0;
CDriverHost* g_pHost = nullptr;

CDriverDescriptor::CDriverDescriptor() {
    g_pDescriptor = this;
}
