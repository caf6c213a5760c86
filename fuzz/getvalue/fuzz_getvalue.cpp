// Feeds arbitrary answer data, data types, sizes, orders, counts and first indices to GetValue,
// over a value handle dimensioned the way the host does it, then encodes the decoded values back
// with SetData. Input layout: type, size, ByteOrder, WordOrder, DWordOrder, count (2 bytes, low
// first), first index (2 bytes, low first), then the data bytes.
//
// Count and first index are cut to 10 bits: at full width most inputs would walk tens of thousands
// of elements, and the fuzzer managed four times fewer runs per second. A first index with the
// high byte 0xFF is the exception: then the count keeps all 16 bits and the first index lies near
// 65535, where the 16-bit end index wraps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "layer/ByteOrderValues.h"
#include "layer/ModbusLayer.h"

namespace {

class FuzzLayer : public CModbusLayer {
  public:
    FuzzLayer() : CModbusLayer(FALSE, nullptr) {}
    BOOL IOReceiveBuffer(CBuffer&, CBuffer&) override { return FALSE; }
    int GetMaxFncDataSize(uint8_t) override { return 252; }
};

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
    HVALUE h = hvCreate();
    if (!h) return 0;
    const uint32_t want = uint32_t(wFirst) + req.wCount;
    hvDim(h, HV_TYPE_VARIANT_ARRAY, uint16_t(want > 65535 ? 65535 : want));

    layer.GetValue(req, data, h, wFirst);

    CBuffer frame;
    layer.SetData(req, h, frame, wFirst);
    if (frame.m_dwCount > CBuffer::CAPACITY) std::abort();

    // Both calls must have given back the reference they took.
    if (!hvIsArray(h)) std::abort();
    hvRelease(h);
    if (hvIsArray(h)) std::abort();
    return 0;
}
