// Elements of tag values shown and taken by the data type of the tag's function.
#pragma once

#include "Driver.h"
#include "FunctionTable.h"

#include <nlohmann/json.hpp>
#include <cstdint>
#include <string>

namespace mbhost {

struct Shown {
    bool present = false;        // false: the driver stored nothing at this index
    std::string text;            // for the text and CSV output
    nlohmann::ordered_json json; // number, string or null
};

// type: one of DataType, or -1 when the function is unknown (the element's own kind decides).
Shown ShowElement(const ValueApi& api, HVALUE h, uint16_t i, int type, bool hex);

// An integer from the command line or a file: decimal (leading zeros do not make it octal) or
// hexadecimal with 0x, within lo to hi. False with the reason in why.
bool ParseInteger(const std::string& t, int64_t lo, int64_t hi, int64_t& out, std::string& why);

// Parses text for a write of the given type (size: the function's byte size, for strings and BCD)
// and stores it as element i. Returns an empty string on success, else why the text was refused.
std::string StoreElement(const ValueApi& api, HVALUE h, uint16_t i, int type, unsigned size,
                         const std::string& text);

// ISO 8601 in UTC with milliseconds, through the value library's calendar conversion.
std::string FormatTime(const ValueApi& api, double t);

// Text for CSV: quoted when it holds a comma, a quote or a line break.
std::string CsvField(const std::string& s);

} // namespace mbhost
