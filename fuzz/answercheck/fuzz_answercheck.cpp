// Arbitrary answer PDUs to the one answer check, against requests of every function family, as
// either source hands them on (a serial framing, ModbusTCP with its stated length).
//
// Input: byte 0 request kind, byte 1 flags (bit 0: ModbusTCP; bit 1: slave address of the answer
// taken from the request), byte 2 quantity, the rest the answer PDU (unit identifier first).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzRequests.h"

namespace {

class CheckLayer : public CModbusLayer {
  public:
    CheckLayer() : CModbusLayer(FALSE, nullptr) {}
    AnswerStep DecodeFrame(const CBuffer&, const AnswerBytes&, CBuffer&) override {
        return Finish(Reception::Refused, 0);
    }
    int GetMaxFncDataSize(uint8_t) override { return 0; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
    if (size < 3) return 0;
    const bool tcp = (in[1] & 1) != 0;
    static CheckLayer layer;
    if (FAILED(FuzzBuildRequest(layer, FuzzKindOf(in[0]), in[2], nullptr))) return 0;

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
