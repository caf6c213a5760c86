// The in-flight table of the end-to-end benchmark: a read of 2,000 registers and a write of 1,000
// over ModbusTCP, through a proxy that delays every chunk 10 or 50 ms each way and without it, by
// libmodbus and pymodbus (one request after the other), Qt SerialBus (every request at once) and
// the driver with Varnel.MaxRequestsInFlight 1 and 16, in one run.
#pragma once

#include "FailureCost.h"

// rounds: operations per client and row on the long links (five times as many on loopback).
// False when an operation failed.
bool RunInFlightTable(const FailureBenchDriver& driver, int rounds);
