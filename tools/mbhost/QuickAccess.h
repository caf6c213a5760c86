// Reading and writing a device without a function table, with mbpoll's everyday reach: the table
// kind, data type and byte orders from flags become a function table of one definition and the
// settings of this run only.
#pragma once

#include "FunctionTable.h"

#include <string>
#include <vector>

namespace mbhost {

struct QuickOrders {
    bool swapBytes = false, swapWords = false, swapDwords = false, reverseFrame = false;
};

// The function number the quick access's one definition gets.
constexpr unsigned kQuickFunction = 1;

struct QuickTable {
    FunctionDef def;
    bool hex = false;       // mbpoll's "hex": words shown in hexadecimal
    bool sizeGiven = false; // SIZE was given (or the type has a fixed size)
};

// "-t KIND[:TYPE[:SIZE]]": KIND 0 (coils), 1 (discrete inputs), 3 (input registers), 4 (holding
// registers), or their names; TYPE one of the driver's data types or mbpoll's names for them (int,
// hex); SIZE the element's bytes where the type has no fixed size. Throws std::runtime_error with
// the reason (a plain number beyond the kinds is taken for an old time-out and sent to --timeout).
QuickTable ParseTableOption(const std::string& text, const QuickOrders& orders);
// --single: one coil or one register written with function 5 or 6 instead of 15 or 16, for devices
// that take only those. Throws std::runtime_error where one such write cannot carry the type.
void UseSingleWrite(FunctionDef& d);
// What the table holds, for messages: "holding registers".
std::string TableName(const FunctionDef& d);

// "1", "1,2,5", "1-10", "1,4-6": slave numbers 0 to 255, in the order given, without repeats.
std::vector<unsigned> ParseSlaveList(const std::string& text);

} // namespace mbhost
