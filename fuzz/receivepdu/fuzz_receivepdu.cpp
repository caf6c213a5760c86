// Arbitrary answers to ReceivePDU from a scripted link, with buffers a caller may have partly
// filled. Input: slave address, flags, data fill (2 bytes), frame fill (2 bytes), then the answer.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ScriptedLink.h"

namespace {

class FuzzLayer : public CModbusLayer {
  public:
    explicit FuzzLayer(CDriverHost* host) : CModbusLayer(FALSE, host) {}
    BOOL IOReceiveBuffer(CBuffer& data, CBuffer& request) override {
        CBuffer frame;
        return ReceivePDU(data, frame, request);
    }
    int GetMaxFncDataSize(uint8_t) override { return 0; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
    if (size < 6) return 0;
    ScriptHost host;
    FuzzLayer layer(&host);
    host.layer = &layer;
    layer.byCpu = in[0];
    layer.bReverseFrame = (in[1] & 1) ? TRUE : FALSE;
    // Mostly empty buffers, sometimes nearly full ones, where the capacity is what is at stake.
    const uint32_t dataFill = (in[1] & 2) ? (uint32_t(in[2]) << 8 | in[3]) % (CBuffer::CAPACITY + 1) : 0;
    const uint32_t frameFill = (in[1] & 4) ? (uint32_t(in[4]) << 8 | in[5]) % (CBuffer::CAPACITY + 1) : 0;
    host.io.Feed(std::string(reinterpret_cast<const char*>(in + 6), size - 6));

    CBuffer data, frame, request;
    for (uint32_t i = 0; i < dataFill; ++i)
        data.Append(0xEE);
    for (uint32_t i = 0; i < frameFill; ++i)
        frame.Append(0xEE);

    const BOOL ok = layer.ReceivePDU(data, frame, request);
    if (data.m_dwCount > CBuffer::CAPACITY || frame.m_dwCount > CBuffer::CAPACITY) std::abort();
    // Every byte of the frame buffer beyond what was there was received.
    if (frame.m_dwCount - frameFill > host.io.pos) std::abort();
    if (ok && layer.aSlaveStatus[layer.byCpu].byException != 0) std::abort();
    return 0;
}
