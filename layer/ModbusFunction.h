// One function definition of the table, which is also the request descriptor once the host has
// filled in its request fields; and the process-wide table of 500 definitions.
#pragma once

#include <cstdint>

#include "../platform/mfc/afx.h"
#include "FunctionModel.h"
#include "functext/FunctionText.h"

struct CModbusFunction {
    uint16_t N1;       // request: the tag's N1 (0 in the table)
    uint16_t N2;       // request: the tag's N2; 1000 selects the two-value write
    uint16_t N3;       // request: the tag's N3; file number of functions 20 and 21
    uint16_t wCount;   // request: number of elements to transfer
    uint16_t wAddress; // request: Modbus address of element 0
    uint16_t wOffset;  // request: index of the first element, counted in elements from wAddress
    uint32_t FrameOrder;
    uint32_t ByteOrder;
    uint32_t WordOrder;
    uint32_t DWordOrder;
    uint16_t wFunction; // 1 to 500; 0 marks a free entry
    uint8_t byCpu;      // request: slave address (0 = broadcast, writes only)
    uint8_t byDataType;
    uint8_t byDataTypeSize;
    uint8_t byReadCode; // 61, 62, 63 stand for 65 with sub-function 1, 2, 3
    uint8_t byWriteCode;
};

enum {
    FUNCTION_TABLE_SIZE = fnmodel::kTableSize,
};

// Data-type codes: the function model's.
enum {
    DT_BIT = fnmodel::kBit,
    DT_CHAR = fnmodel::kChar,
    DT_BYTE = fnmodel::kByte,
    DT_INT8 = fnmodel::kInt8,
    DT_INT16 = fnmodel::kInt16,
    DT_INT32 = fnmodel::kInt32,
    DT_WORD = fnmodel::kWord,
    DT_DWORD = fnmodel::kDword,
    DT_FLOAT = fnmodel::kFloat,
    DT_DOUBLE = fnmodel::kDouble,
    DT_STRING = fnmodel::kString,
    DT_BCD = fnmodel::kBcd,
    DT_PACKED_COILS = fnmodel::kPackedCoils, // multiple-coil writes only; never offered by the page
    DT_NAMED_COUNT = fnmodel::kNamedTypes,
};

// Names of the codes 0 to 11, shared with the configuration page and the text's readers.
inline constexpr const char* const (&g_aDataTypeNames)[DT_NAMED_COUNT] = fnmodel::kDataTypeNames;
// Name of a code, or nullptr for a code without a name.
const char* DataTypeName(unsigned code);
// Code of a name (exact, case-sensitive), or -1.
int DataTypeCode(const char* name);

extern CModbusFunction FunctionTable[FUNCTION_TABLE_SIZE];

// The function model's verdict on one direction of a request (or entry): its read code and the
// type and size it names.
inline fnmodel::Verdict Judge(const CModbusFunction& f, bool bWrite) {
    return fnmodel::Judge(bWrite, bWrite ? f.byWriteCode : f.byReadCode, f.byDataType, f.byDataTypeSize);
}

// Bytes one "string" or "bcd" element of the given size takes on the wire: whole registers.
inline unsigned StringFieldBytes(unsigned size) {
    return fnmodel::FieldBytes(size);
}

// Function codes whose low byte is 1, 2, 5 or 15 transfer bits.
bool IsBitFunction(unsigned code);

// Parses a "[Functions]" text into dest (500 entries); on success FunctionTable holds the result.
// A null dest means FunctionTable. A definition whose id lies outside 1 to 500 is read to its end,
// dropped with a trace line, and the rest of the text still loads.
int ReadConfigFile(const char* text, CModbusFunction* dest);
// Renders FunctionTable as "[Functions]" text.
CString WriteConfigFile();
// The same on a table of the caller's own (500 entries), leaving FunctionTable alone, so that a
// settings page can work while a host on another thread reads the process table. On a failure
// dest keeps what was read before the error.
int ReadConfigText(const char* text, CModbusFunction* dest);
// The same from a text already parsed (its trace lines are written here).
int ReadConfigText(const functext::ParseResult& parsed, CModbusFunction* dest);
CString WriteConfigText(const CModbusFunction* table);
