// One row of the page's function list and the conversions between rows, their texts and the
// entries of a function table. Kept free of any window code so that the rules can be checked on
// their own.
#pragma once

#include <cstdint>
#include <string>

#include "layer/ModbusFunction.h"
#include "platform/mfc/afx.h"

// A row holds display texts, so that what the user typed is kept as typed until it is stored.
struct CFunctionRow {
    CString strFunction; // "%02d" of the number
    CString strRead;     // "03", "65 03", or what was typed into the Read box
    CString strWrite;
    CString strDataType; // a type name, "bit" for a bit function
    CString strSize;     // at least two digits
    int nReverseFrame = 0;
    int nSwapByte = 0;
    int nSwapWord = 0;
    int nSwapDWord = 0;
};

namespace mbui {

// Largest element size in bytes the editor accepts for a word function.
constexpr unsigned kMaxTypeSize = 250;

// The decimal value of a text as the page reads its fields: leading blanks, an optional sign and
// the leading digits; no digits give 0. Saturates instead of overflowing.
int32_t DecimalValue(const char* text);

// "65 01".."65 03" for 61..63, "065" for 65 itself (which "65" alone would not give back), "%02d"
// otherwise.
CString CodeToText(unsigned code);
// The code a Read or Write text stands for, read as the "[Functions]" text reads it: a number from
// 0 to 255, or "65" and a sub-function from 1 to 3. False, with the reason, for any other text.
bool TextToCode(const char* text, uint8_t& code, std::string& why);

// Size in bytes the page gives a type name ("bit" 0, "char" 1, ..., "string" and "bcd" 0); a text
// that names no type gives 0.
unsigned TypeSizeOfName(const char* name);

// What the Data column shows for a type code; a code without a name reads "type <code>".
CString TypeText(unsigned code);

// A row showing a table entry.
CFunctionRow RowFromEntry(const CModbusFunction& entry);
// The table entry a row stands for (request fields zero).
CModbusFunction EntryFromRow(const CFunctionRow& row);

} // namespace mbui
