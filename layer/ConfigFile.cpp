// The "[Functions]" text: reading it into a function table and writing the table back, through the
// shared reader and writer (functext), with the driver's own trace lines.
#include <cstring>
#include <string>

#include "ModbusFunction.h"
#include "functext/FunctionText.h"
#include "halvex.h"

namespace {

void ClearTable(CModbusFunction* table) {
    std::memset(table, 0, sizeof(CModbusFunction) * FUNCTION_TABLE_SIZE);
}

CModbusFunction EntryOf(const functext::Definition& d) {
    CModbusFunction f = {};
    f.wFunction = d.id;
    f.byReadCode = d.readCode;
    f.byWriteCode = d.writeCode;
    f.byDataType = d.type;
    f.byDataTypeSize = d.size;
    f.FrameOrder = d.frameOrder;
    f.ByteOrder = d.byteOrder;
    f.WordOrder = d.wordOrder;
    f.DWordOrder = d.dwordOrder;
    return f;
}

} // namespace

int ReadConfigText(const char* text, CModbusFunction* dest) {
    return ReadConfigText(functext::Parse(text), dest);
}

int ReadConfigText(const functext::ParseResult& r, CModbusFunction* dest) {
    // A text without its header leaves the destination as it was; any other text replaces it, up to
    // where an error stops the reader.
    if (r.headerFound) {
        ClearTable(dest);
        for (const functext::Definition& d : r.definitions)
            dest[d.id - 1] = EntryOf(d);
    }
    // An id outside 1 to 500 names no entry: one bad id should not cost the user every other
    // function of the table.
    for (const functext::SkippedId& s : r.skipped)
        T("ReadConfigFile warning: function id %.32s outside 1 to %d, definition skipped!\n", s.token.c_str(),
          int(FUNCTION_TABLE_SIZE));
    if (!r.ok) {
        T("ReadConfigFile error: %s!\n", r.DriverReason().c_str());
        return FALSE;
    }
    return TRUE;
}

int ReadConfigFile(const char* text, CModbusFunction* dest) {
    // No destination of its own: the process table is both.
    if (!dest) dest = FunctionTable;
    if (!ReadConfigText(text, dest)) {
        ClearTable(FunctionTable);
        return FALSE;
    }
    if (dest != FunctionTable)
        std::memcpy(FunctionTable, dest, sizeof(CModbusFunction) * FUNCTION_TABLE_SIZE);
    return TRUE;
}

CString WriteConfigFile() {
    return WriteConfigText(FunctionTable);
}

CString WriteConfigText(const CModbusFunction* table) {
    functext::Writer w;
    for (int i = 0; i < FUNCTION_TABLE_SIZE; ++i) {
        const CModbusFunction& f = table[i];
        if (f.wFunction == 0) continue;
        functext::Definition d;
        d.id = f.wFunction;
        d.readCode = f.byReadCode;
        d.writeCode = f.byWriteCode;
        d.type = f.byDataType;
        d.size = f.byDataTypeSize;
        d.frameOrder = f.FrameOrder;
        d.byteOrder = f.ByteOrder;
        d.wordOrder = f.WordOrder;
        d.dwordOrder = f.DWordOrder;
        w.Add(d);
    }
    return CString(w.Text());
}
