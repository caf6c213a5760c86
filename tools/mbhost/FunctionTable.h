// The driver's table of functions as mbhost needs it: read from the "[Functions]" text of the
// settings (Varnel.ConfigFile), to know the data type of a tag's values.
#pragma once

#include <cstdint>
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

struct FunctionDef {
    unsigned id = 0;
    unsigned readCode = 0; // 61..63 stand for 65 with sub-function 1..3
    unsigned writeCode = 0;
    unsigned type = 0;
    unsigned size = 0;
    unsigned frameOrder = 0, byteOrder = 0, wordOrder = 0, dwordOrder = 0;
};

using FunctionMap = std::map<unsigned, FunctionDef>;

// Throws std::runtime_error with the reason (the same rules the driver applies, so that a text the
// driver would refuse is refused here too, with a message a person can act on).
FunctionMap ParseFunctionTable(const std::string& text);

const char* TypeName(unsigned type); // "bit" ... "bcd", "?" beyond
std::string CodeText(unsigned code); // "3", "65 03"
bool IsBitCode(unsigned code);       // 1, 2, 5, 15
// The type the driver gives the values of a read or a write of this function.
unsigned ReadType(const FunctionDef& f);
unsigned WriteType(const FunctionDef& f);

} // namespace mbhost
