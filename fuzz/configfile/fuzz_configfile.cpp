// Arbitrary bytes as a "[Functions]" text. Whatever the reader accepts, the writer must render so
// that it reads back to the very same table; whatever it refuses leaves the process table empty.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "layer/ModbusFunction.h"

namespace {
CModbusFunction g_aOther[FUNCTION_TABLE_SIZE];
CModbusFunction g_aFirst[FUNCTION_TABLE_SIZE];

bool TableIsEmpty() {
    static const CModbusFunction zero[FUNCTION_TABLE_SIZE] = {};
    return std::memcmp(FunctionTable, zero, sizeof zero) == 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the destination: the process table itself or a table of the caller's.
    CModbusFunction* dest = (data[0] & 1) ? g_aOther : FunctionTable;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    if (!ReadConfigFile(text.c_str(), dest)) {
        if (!TableIsEmpty()) std::abort();
        return 0;
    }
    if (std::memcmp(dest, FunctionTable, sizeof g_aFirst) != 0) std::abort();
    for (const CModbusFunction& f : FunctionTable) {
        if (f.wFunction != 0 && (&f - FunctionTable) + 1 != f.wFunction) std::abort();
        // What the model serves fits one PDU: at most 250 data bytes per request.
        for (const bool write : {false, true}) {
            const fnmodel::Verdict v = Judge(f, write);
            if (!v.Ok()) {
                if (v.Reason().empty()) std::abort();
                continue;
            }
            const uint32_t most = fnmodel::MaxElements(v);
            const uint32_t bytes = v.Bits() ? (most + 7) / 8 : most * v.WireBytes();
            if (bytes > 250) std::abort();
            const fnmodel::Span s = fnmodel::SpanOf(v, 0xFFFF, 0xFFFF, most);
            if (s.quantity > 2000) std::abort();
        }
    }

    std::memcpy(g_aFirst, FunctionTable, sizeof g_aFirst);
    const CString written = WriteConfigFile();
    if (!ReadConfigFile(written, FunctionTable)) std::abort();
    if (std::memcmp(g_aFirst, FunctionTable, sizeof g_aFirst) != 0) std::abort();
    return 0;
}
