// Feeds arbitrary answer data, data types, sizes, orders, counts and first indices to GetValue,
// over a value handle dimensioned the way the host does it, then encodes the decoded values back
// with SetData. Both run twice, handing the elements to the value library in runs and one call per
// element (as with a host's library without runs): the values and frames must be the same. Input layout:
// type, size, ByteOrder, WordOrder, DWordOrder, count (2 bytes, low first), first index (2 bytes, low first),
// then the data bytes.
//
// Count and first index are cut to 10 bits: at full width most inputs would walk tens of thousands
// of elements, and the fuzzer managed four times fewer runs per second. A first index with the
// high byte 0xFF is the exception: then the count keeps all 16 bits and the first index lies near
// 65535, where the 16-bit end index wraps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <cstring>

#include "layer/ByteOrderValues.h"
#include "layer/ModbusLayer.h"
#include "layer/ValueRuns.h"

namespace {

class FuzzLayer : public CModbusLayer {
  public:
    FuzzLayer() : CModbusLayer(FALSE, nullptr) {}
    AnswerStep DecodeFrame(const CBuffer&, const AnswerBytes&, CBuffer&) override {
        return Finish(Reception::Refused, 0);
    }
    int GetMaxFncDataSize(uint8_t) override { return 252; }
};

// Element k of both values alike: kind, number (bit for bit) or text.
bool SameElement(HVALUE a, HVALUE b, uint16_t k) {
    const int32_t kind = hvGetElemType(a, k);
    if (kind != hvGetElemType(b, k)) return false;
    if (kind == HV_ELEM_TEXT) {
        const char *x = nullptr, *y = nullptr;
        return hvGetElemStr(a, k, &x) && hvGetElemStr(b, k, &y) && std::strcmp(x, y) == 0;
    }
    double x = 0, y = 0;
    hvGetElemDouble(a, k, &x);
    hvGetElemDouble(b, k, &y);
    return std::memcmp(&x, &y, sizeof x) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t n) {
    if (n < 9) return 0;
    CModbusFunction req{};
    req.wFunction = 1;
    req.byCpu = 1;
    req.byReadCode = 3;
    req.byWriteCode = 16;
    req.byDataType = in[0];
    req.byDataTypeSize = in[1];
    req.ByteOrder = in[2];
    req.WordOrder = in[3];
    req.DWordOrder = in[4];
    const bool wide = in[8] == 0xFF;
    req.wCount = uint16_t((in[5] | (in[6] << 8)) & (wide ? 0xFFFF : 0x3FF));
    const uint16_t wFirst = uint16_t(wide ? 0xFF00 | in[7] : (in[7] | (in[8] << 8)) & 0x3FF);

    CBuffer data;
    data.Append(in + 9, uint32_t(n - 9 > CBuffer::CAPACITY ? CBuffer::CAPACITY : n - 9));

    static FuzzLayer layer;
    const uint32_t want = uint32_t(wFirst) + req.wCount;
    const uint16_t count = uint16_t(want > 65535 ? 65535 : want);
    HVALUE h[2] = {hvCreate(), hvCreate()};
    CBuffer frame[2];
    for (int road = 0; road < 2; ++road) {
        if (!h[road]) std::abort();
        hvDim(h[road], HV_TYPE_VARIANT_ARRAY, count);
        valueruns::UseElementCallsOnly(road == 1);
        layer.GetValue(req, data, h[road], wFirst);
        layer.SetData(req, h[road], frame[road], wFirst);
        if (frame[road].m_dwCount > CBuffer::CAPACITY) std::abort();
    }
    valueruns::UseElementCallsOnly(false);
    for (uint32_t k = 0; k < count; ++k)
        if (!SameElement(h[0], h[1], uint16_t(k))) std::abort();
    if (frame[0].m_dwCount != frame[1].m_dwCount || frame[0].m_bOverflow != frame[1].m_bOverflow ||
        std::memcmp(frame[0].Data(), frame[1].Data(), frame[0].m_dwCount) != 0)
        std::abort();

    for (HVALUE v : h) {
        // GetValue and SetData must have given back the reference they took.
        if (!hvIsArray(v)) std::abort();
        hvRelease(v);
        if (hvIsArray(v)) std::abort();
    }
    return 0;
}
