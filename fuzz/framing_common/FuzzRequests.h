// The requests the framing and answer check fuzzers answer: one of every function family, chosen by
// an input byte and built by the layer. fuzz/record-seeds.py keeps a copy of the table (by index):
// new kinds go at its end.
#pragma once

#include <cstdint>

#include "layer/ModbusLayer.h"

struct FuzzKind {
    bool write;
    uint8_t code;
    uint8_t type;
    uint16_t n2;
};

inline const FuzzKind kFuzzKinds[] = {
    {false, 1, DT_BIT, 1},          {false, 2, DT_BIT, 1},    {false, 3, DT_WORD, 1},
    {false, 4, DT_INT16, 1},        {false, 7, DT_BYTE, 1},   {false, 20, DT_WORD, 1},
    {false, 63, DT_WORD, 1},        {false, 200, DT_WORD, 1}, {false, 17, DT_WORD, 1},
    {false, 3, DT_FLOAT, 1},        {true, 5, DT_BIT, 1},     {true, 6, DT_WORD, 1},
    {true, 15, DT_PACKED_COILS, 1}, {true, 16, DT_WORD, 1},   {true, 21, DT_WORD, 1},
    {true, 61, DT_WORD, 1},         {true, 62, DT_WORD, 1},   {true, 22, DT_WORD, 1000},
    {false, 61, DT_WORD, 1},        {true, 65, DT_WORD, 1},   {true, 100, DT_WORD, 1},
};

inline const FuzzKind& FuzzKindOf(uint8_t b) {
    return kFuzzKinds[b % (sizeof kFuzzKinds / sizeof kFuzzKinds[0])];
}

// The request of a kind to slave 1 at address 0x10 (file 4), of 1 to 125 elements by the quantity
// byte (two for the two-value write), with the values i * 257; built into frame by the layer's
// framing, or without a frame by the layer alone.
inline HRESULT FuzzBuildRequest(CModbusLayer& layer, const FuzzKind& kind, uint8_t quantity, CBuffer* frame) {
    CModbusFunction fn{};
    fn.N2 = kind.n2;
    fn.N3 = 4;
    fn.wFunction = 1;
    fn.byCpu = 1;
    fn.wAddress = 0x10;
    fn.wCount = kind.n2 == 1000 ? 2 : uint16_t(quantity % 125 + 1);
    fn.byDataType = kind.type;
    fn.byDataTypeSize = 2;
    (kind.write ? fn.byWriteCode : fn.byReadCode) = kind.code;
    const HVALUE value = hvCreate();
    hvDim(value, 138, fn.wCount);
    for (uint16_t i = 0; i < fn.wCount; ++i)
        hvSetElemU16(value, i, uint16_t(i * 257));
    const BOOL bWrite = kind.write ? TRUE : FALSE;
    const HRESULT hr =
        frame ? layer.BuildFrame(fn, *frame, bWrite, value, 0) : layer.BuildRequest(fn, bWrite, value, 0);
    hvRelease(value);
    return hr;
}
