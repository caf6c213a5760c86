// Feeds arbitrary bytes as the answer to one request to a framing's IOReceiveBuffer.
//
// Input: byte 0 flags, byte 1 request kind, byte 2 quantity, the rest the answer stream.
//   flags bit 0: fix-up mode, which turns the rest into a well-enveloped answer (slave address or
//                MBAP header taken from the request, CRC, LRC or length recomputed) so that
//                mutations reach the checks behind the envelope;
//   flags bit 1: wait for silence after a failure;
//   flags bit 2: no checksum;  bit 3: checksum read but not verified.
//   flags bit 4 (ModbusTCP): three requests in flight (the kind byte and the two after it), the
//                rest the stream of their answers, matched and decoded as the link does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzRequests.h"
#include "ScriptedLink.h"
#include "framing/ModbusFramings.h"

#ifndef FRAMING_MODE
#error "FRAMING_MODE must be 0 (RTU), 1 (ASCII) or 2 (TCP)"
#endif

namespace {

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

#if FRAMING_MODE == 2
// The link's road for several requests in flight: the matcher tells whose answer the bytes begin
// with (or skips them, or refuses them), the decoder reads it against that request; every step
// takes bytes or ends, so the loop ends.
void InFlight(CModbusTCPLayer& layer, const uint8_t* kinds, const std::string& stream) {
    CBuffer requests[3];
    const CBuffer* inFlight[3];
    uint32_t n = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        if (FAILED(FuzzBuildRequest(layer, FuzzKindOf(kinds[i]), kinds[i], &requests[i]))) continue;
        layer.KeepRequest(i, uint16_t(requests[i][0] << 8 | requests[i][1]));
        inFlight[n++] = &requests[i];
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(stream.data());
    uint32_t pos = 0, skipped = 0;
    const uint32_t size = uint32_t(stream.size());
    while (n > 0 && pos < size) {
        AnswerBytes bytes;
        bytes.data = p + pos;
        bytes.count = size - pos;
        bytes.skipped = skipped;
        uint32_t which = 0;
        const AnswerStep step = layer.Match(inFlight, n, bytes, which);
        if (step.kind == AnswerStep::Need) return;
        if (step.kind == AnswerStep::Skip) {
            if (step.count == 0) return;
            pos += std::min(step.count, size - pos);
            ++skipped;
            continue;
        }
        if (FAILED(step.result) || which >= n) {
            if (step.count == 0) return;
            pos += std::min(step.count, size - pos);
            continue;
        }
        // What has come of it is all that comes.
        bytes.ended = true;
        CBuffer answer;
        const AnswerStep done = layer.Decode(*inFlight[which], bytes, answer);
        if (done.kind != AnswerStep::Done || done.count == 0) return;
        pos += std::min(done.count, size - pos);
        for (uint32_t k = which; k + 1 < n; ++k)
            inFlight[k] = inFlight[k + 1];
        --n;
        skipped = 0;
    }
}
#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t flags = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);

    ScriptHost host;
#if FRAMING_MODE == 2
    if ((flags & 16) && size >= 6) {
        CModbusTCPLayer tcp(FALSE, &host);
        host.layer = &tcp;
        tcp.bWaitSilenceOnError = (flags & 2) ? TRUE : FALSE;
        InFlight(tcp, data + 1, std::string(reinterpret_cast<const char*>(data + 4), size - 4));
        return 0;
    }
#endif
    std::unique_ptr<CModbusLayer> layer = MakeLayer(&host);
    host.layer = layer.get();
    layer->bWaitSilenceOnError = (flags & 2) ? TRUE : FALSE;
    if (flags & 4) layer->bChecksum = FALSE;
    if (flags & 8) layer->bCheckChecksum = FALSE;

    CBuffer request;
    if (FAILED(FuzzBuildRequest(*layer, FuzzKindOf(data[1]), data[2], &request))) return 0;

    host.io.Feed((flags & 1) ? FixUp(rest, request, layer->byCpu) : rest);
    CBuffer answer;
    layer->IOReceiveBuffer(answer, request);
    return 0;
}
