// The driver's table of functions as mbhost needs it: read from the "[Functions]" text of the
// settings (Varnel.ConfigFile) by the driver's own reader, to know the data type of a tag's values.
#pragma once

#include "FunctionText.h"

#include <map>
#include <string>

namespace mbhost {

enum DataType : int {
    kBit = 0,
    kChar,
    kByte,
    kInt8,
    kInt16,
    kInt32,
    kWord,
    kDword,
    kFloat,
    kDouble,
    kString,
    kBcd,
    kPackedBits
};

using FunctionDef = functext::Definition;
using FunctionMap = std::map<unsigned, FunctionDef>;

// Throws std::runtime_error with "line N: reason" for a text the driver refuses; source ("FILE"
// or the setting's name) starts the message. With strict, also for what the driver takes but no
// tag can use (ids outside 1 to 500, unknown data types): the check made when a table is saved.
FunctionMap ParseFunctionTable(const std::string& text, const std::string& source, bool strict);

std::string TypeLabel(unsigned type); // "bit" ... "bcd", else the number
// The type the driver gives the values of a read or a write of this function.
unsigned ReadType(const FunctionDef& f);
unsigned WriteType(const FunctionDef& f);

} // namespace mbhost
