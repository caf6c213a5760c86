// Arbitrary answer PDUs to the one answer check, against requests of every function family, as
// either source hands them on (a serial framing, ModbusTCP with its stated length).
//
// Input: byte 0 request kind, byte 1 flags (bit 0: ModbusTCP; bit 1: slave address of the answer
// taken from the request), byte 2 quantity, the rest the answer PDU (unit identifier first).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "layer/ModbusLayer.h"

namespace {

class CheckLayer : public CModbusLayer {
  public:
    CheckLayer() : CModbusLayer(FALSE, nullptr) {}
    BOOL IOReceiveBuffer(CBuffer&, CBuffer&) override { return FALSE; }
    int GetMaxFncDataSize(uint8_t) override { return 0; }
};

struct Kind {
    bool write;
    uint8_t code;
    uint8_t type;
    uint16_t n2;
};

const Kind kKinds[] = {
    {false, 1, DT_BIT, 1},     {false, 2, DT_BIT, 1},          {false, 3, DT_WORD, 1},
    {false, 4, DT_INT16, 1},   {false, 7, DT_BYTE, 1},         {false, 20, DT_WORD, 1},
    {false, 63, DT_WORD, 1},   {false, 61, DT_WORD, 1},        {false, 200, DT_WORD, 1},
    {false, 17, DT_WORD, 1},   {false, 3, DT_FLOAT, 1},        {true, 5, DT_BIT, 1},
    {true, 6, DT_WORD, 1},     {true, 15, DT_PACKED_COILS, 1}, {true, 16, DT_WORD, 1},
    {true, 21, DT_WORD, 1},    {true, 61, DT_WORD, 1},         {true, 62, DT_WORD, 1},
    {true, 22, DT_WORD, 1000}, {true, 65, DT_WORD, 1},         {true, 100, DT_WORD, 1},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
    if (size < 3) return 0;
    const Kind& kind = kKinds[in[0] % (sizeof kKinds / sizeof kKinds[0])];
    const bool tcp = (in[1] & 1) != 0;

    static CheckLayer layer;
    CModbusFunction fn{};
    fn.N2 = kind.n2;
    fn.N3 = 4;
    fn.wFunction = 1;
    fn.byCpu = 1;
    fn.wAddress = 0x10;
    fn.wCount = kind.n2 == 1000 ? 2 : uint16_t(in[2] % 120 + 1);
    fn.byDataType = kind.type;
    fn.byDataTypeSize = 2;
    (kind.write ? fn.byWriteCode : fn.byReadCode) = kind.code;
    const HVALUE value = hvCreate();
    hvDim(value, 138, fn.wCount);
    for (uint16_t i = 0; i < fn.wCount; ++i)
        hvSetElemU16(value, i, uint16_t(i * 257));
    const HRESULT hr = layer.BuildRequest(fn, kind.write ? TRUE : FALSE, value, 0);
    hvRelease(value);
    if (FAILED(hr)) return 0;

    // The answer: mostly from the addressed slave, so that the checks behind the unit are reached.
    uint8_t pdu[CBuffer::CAPACITY];
    const size_t n = size - 3 < sizeof pdu ? size - 3 : sizeof pdu;
    for (size_t i = 0; i < n; ++i)
        pdu[i] = in[3 + i];
    if (n && (in[1] & 2)) pdu[0] = layer.byCpu;

    CBuffer data;
    data.Append(0xEE); // what the caller had: never touched by a refused answer
    layer.aSlaveStatus[layer.byCpu].byException = 0x55;
    const AnswerVerdict v = layer.CheckAnswer(ByteReader(pdu, uint32_t(n)),
                                              tcp ? AnswerSource::ModbusTCP : AnswerSource::Serial, data);
    if (data.m_dwCount < 1 || data.Data()[0] != 0xEE) std::abort();
    if (v != AnswerVerdict::Accepted && data.m_dwCount != 1) std::abort();
    if (!tcp && data.m_dwCount != 1) std::abort(); // a serial answer's data come from its reading
    if (v == AnswerVerdict::Accepted && data.m_dwCount - 1 > n) std::abort();
    if (v == AnswerVerdict::Exception && (n < 3 || layer.aSlaveStatus[pdu[0]].byException != pdu[2]))
        std::abort();
    return 0;
}
