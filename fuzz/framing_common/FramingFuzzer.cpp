// Feeds arbitrary bytes as the answer to one request to a framing's IOReceiveBuffer.
//
// Input: byte 0 flags, byte 1 request kind, byte 2 quantity, the rest the answer stream.
//   flags bit 0: fix-up mode, which turns the rest into a well-enveloped answer (slave address or
//                MBAP header taken from the request, CRC, LRC or length recomputed) so that
//                mutations reach the checks behind the envelope;
//   flags bit 1: wait for silence after a failure;
//   flags bit 2: no checksum;  bit 3: checksum read but not verified.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ScriptedLink.h"
#include "framing/ModbusFramings.h"

#ifndef FRAMING_MODE
#error "FRAMING_MODE must be 0 (RTU), 1 (ASCII) or 2 (TCP)"
#endif

namespace {

struct Kind {
    bool write;
    uint8_t code;
    uint8_t type;
    uint16_t n2;
};

const Kind kKinds[] = {
    {false, 1, DT_BIT, 1},          {false, 2, DT_BIT, 1},    {false, 3, DT_WORD, 1},
    {false, 4, DT_INT16, 1},        {false, 7, DT_BYTE, 1},   {false, 20, DT_WORD, 1},
    {false, 63, DT_WORD, 1},        {false, 200, DT_WORD, 1}, {false, 17, DT_WORD, 1},
    {false, 3, DT_FLOAT, 1},        {true, 5, DT_BIT, 1},     {true, 6, DT_WORD, 1},
    {true, 15, DT_PACKED_COILS, 1}, {true, 16, DT_WORD, 1},   {true, 21, DT_WORD, 1},
    {true, 61, DT_WORD, 1},         {true, 62, DT_WORD, 1},   {true, 22, DT_WORD, 1000},
};

std::unique_ptr<CModbusLayer> MakeLayer(CDriverHost* host) {
#if FRAMING_MODE == 0
    return std::make_unique<CModbusRTULayer>(FALSE, host);
#elif FRAMING_MODE == 1
    return std::make_unique<CModbusASCIILayer>(FALSE, host);
#else
    return std::make_unique<CModbusTCPLayer>(FALSE, host);
#endif
}

std::string FixUp(const std::string& rest, const CBuffer& request, uint8_t cpu) {
#if FRAMING_MODE == 0
    static_cast<void>(request);
    std::string f = rest;
    if (f.size() < 4) f.resize(4, '\0');
    f[0] = char(cpu);
    const uint16_t crc = ModbusCRC16(reinterpret_cast<const uint8_t*>(f.data()), uint32_t(f.size() - 2));
    f[f.size() - 2] = char(crc & 0xFF);
    f[f.size() - 1] = char(crc >> 8);
    return f;
#elif FRAMING_MODE == 1
    static_cast<void>(request);
    std::string bytes = rest;
    if (bytes.empty()) bytes.resize(1, '\0');
    bytes[0] = char(cpu);
    bytes += char(ModbusLRC(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size())));
    static const char kHex[] = "0123456789ABCDEF";
    std::string f = ":";
    for (unsigned char c : bytes) {
        f += kHex[c >> 4];
        f += kHex[c & 15];
    }
    return f + "\r\n";
#else
    std::string payload = rest.substr(0, 255);
    if (payload.empty()) payload.resize(1, '\0');
    payload[0] = char(cpu);
    std::string f;
    for (uint32_t i = 0; i < 5; ++i)
        f += char(request[i]);
    f += char(payload.size());
    return f + payload;
#endif
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t flags = data[0];
    const Kind& kind = kKinds[data[1] % (sizeof kKinds / sizeof kKinds[0])];
    const uint16_t quantity = uint16_t(data[2] % 125 + 1);
    const std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);

    ScriptHost host;
    std::unique_ptr<CModbusLayer> layer = MakeLayer(&host);
    host.layer = layer.get();
    layer->bWaitSilenceOnError = (flags & 2) ? TRUE : FALSE;
    if (flags & 4) layer->bChecksum = FALSE;
    if (flags & 8) layer->bCheckChecksum = FALSE;

    CModbusFunction fn{};
    fn.N2 = kind.n2;
    fn.N3 = 4;
    fn.wFunction = 1;
    fn.byCpu = 1;
    fn.wAddress = 0x10;
    fn.wCount = kind.n2 == 1000 ? 2 : quantity;
    fn.byDataType = kind.type;
    fn.byDataTypeSize = 2;
    (kind.write ? fn.byWriteCode : fn.byReadCode) = kind.code;

    const HVALUE value = hvCreate();
    hvDim(value, 138, fn.wCount);
    for (uint16_t i = 0; i < fn.wCount; ++i)
        hvSetElemU16(value, i, uint16_t(i * 257));
    CBuffer request;
    const HRESULT hr = layer->BuildFrame(fn, request, kind.write ? TRUE : FALSE, value, 0);
    hvRelease(value);
    if (FAILED(hr)) return 0;

    host.io.Feed((flags & 1) ? FixUp(rest, request, fn.byCpu) : rest);
    CBuffer answer;
    layer->IOReceiveBuffer(answer, request);
    return 0;
}
