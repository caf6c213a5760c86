// The line table of the end-to-end benchmark: the driver and libmodbus through a line at the baud
// rate (mbline, 8E1) against mbsim, at 9600, 19200 and 115200 baud, in transactions per second
// and as a share of what the line itself allows: the request's and the answer's characters, the
// silence RTU asks before each request, and the slave's turnaround as the line measured it.
#pragma once

#include "FailureCost.h"

// Prints the table and how it stands against its goals (0.95 of the line's limit, no broken rule);
// false when a transaction failed.
bool RunLineTable(const FailureBenchDriver& driver, int rounds, double secondsPerSeries);
