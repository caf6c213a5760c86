// The process-wide function table and the names of the data types.
#include "ModbusFunction.h"
#include "functext/FunctionText.h"

// Zero at load: every entry is free until a "[Functions]" text has been read.
CModbusFunction FunctionTable[FUNCTION_TABLE_SIZE];

const char* DataTypeName(unsigned code) {
    return fnmodel::TypeName(code);
}

int DataTypeCode(const char* name) {
    return fnmodel::TypeCode(name);
}

bool IsBitFunction(unsigned code) {
    return fnmodel::IsBitCode(code);
}
