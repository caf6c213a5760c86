// The process-wide function table and the names of the data types.
#include <cstring>

#include "ModbusFunction.h"

// Zero at load: every entry is free until a "[Functions]" text has been read.
CModbusFunction FunctionTable[FUNCTION_TABLE_SIZE];

const char* const g_aDataTypeNames[DT_NAMED_COUNT] = {"bit",  "char",  "byte",  "int8",   "int16",  "int32",
                                                      "word", "dword", "float", "double", "string", "bcd"};

const char* DataTypeName(unsigned code) {
    return code < unsigned(DT_NAMED_COUNT) ? g_aDataTypeNames[code] : nullptr;
}

int DataTypeCode(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < DT_NAMED_COUNT; ++i)
        if (std::strcmp(name, g_aDataTypeNames[i]) == 0) return i;
    return -1;
}

bool IsBitFunction(unsigned code) {
    switch (code & 0xFFu) {
    case 1:
    case 2:
    case 5:
    case 15:
        return true;
    default:
        return false;
    }
}
