// Arbitrary bytes as a serial answer: the scan by content over raw bytes and over hex digits, and
// a whole reception of a bare PDU (the scan, the answer check, the delivery of the data) into a
// data buffer a caller may have partly filled. Input: slave address, flags (bit 0 frame order,
// bit 1 a filled data buffer), data fill (2 bytes), 2 bytes unused, then the answer.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "PduLayer.h"
#include "ScriptedLink.h"
#include "layer/HexDigits.h"
#include "layer/SerialPdu.h"

namespace {

// Hex digits as the ASCII framing reads them: a pair that is no pair of digits is Bad.
struct Hex {
    const uint8_t* chars;
    uint32_t n;
    uint8_t bytes[CBuffer::CAPACITY / 2];
    TakeResult Take(uint32_t pos, uint32_t k, uint8_t* out, uint32_t& need) {
        if (pos + k > sizeof bytes) return TakeResult::Bad;
        const uint32_t have = n - 2 * pos;
        if (have < 2 * k) {
            need = 2 * k - have;
            return TakeResult::Short;
        }
        for (uint32_t i = 0; i < k; ++i) {
            const int hi = HexDigitValue(chars[2 * (pos + i)]), lo = HexDigitValue(chars[2 * (pos + i) + 1]);
            if (hi < 0 || lo < 0) return TakeResult::Bad;
            bytes[pos + i] = uint8_t(hi << 4 | lo);
        }
        if (out)
            for (uint32_t i = 0; i < k; ++i)
                out[i] = bytes[pos + i];
        return TakeResult::Ok;
    }
};

void CheckScan(const PduScan& s, uint32_t units) {
    if (s.used > units) std::abort();
    if (s.result == PduScan::Need && s.need == 0) std::abort();
    if (s.result != PduScan::Whole) return;
    if (s.pduBytes > s.used || s.dataStart + s.dataBytes > s.pduBytes || s.pduBytes < 2) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
    if (size < 6) return 0;
    const uint8_t* answer = in + 6;
    const uint32_t n = uint32_t(size - 6);
    for (const uint32_t trailer : {0u, 2u}) {
        serialpdu::RawBytes raw{answer, n};
        CheckScan(ScanSerialPdu(raw, in[0], true, trailer), n);
    }
    {
        Hex hex{answer, n, {}};
        const PduScan s = ScanSerialPdu(hex, in[0], false, 0);
        CheckScan(s, n / 2);
    }

    // A whole reception of a bare PDU, answering a read of registers of slave in[0].
    ScriptHost host;
    PduLayer layer(&host, 250);
    host.layer = &layer;
    CModbusFunction req = {};
    req.byReadCode = 3;
    req.byDataType = DT_WORD;
    req.byDataTypeSize = 2;
    req.wCount = uint16_t(1 + in[4] % 125);
    req.byCpu = in[0];
    CBuffer request;
    if (FAILED(layer.BuildFrame(req, request, FALSE, 0, 0))) std::abort();
    layer.bReverseFrame = (in[1] & 1) ? TRUE : FALSE;
    const uint32_t dataFill = (in[1] & 2) ? (uint32_t(in[2]) << 8 | in[3]) % (CBuffer::CAPACITY + 1) : 0;
    CBuffer data;
    for (uint32_t i = 0; i < dataFill; ++i)
        data.Append(0xEE);
    host.io.Feed(std::string(reinterpret_cast<const char*>(answer), n));
    const BOOL ok = layer.Receive(data, request);
    if (data.m_dwCount > CBuffer::CAPACITY) std::abort();
    if (!ok && data.m_dwCount != dataFill) std::abort(); // a refused answer delivers nothing
    if (ok && data.m_dwCount != dataFill + 2u * req.wCount + (layer.bReverseFrame ? 1u : 0u)) std::abort();
    if (ok && layer.aSlaveStatus[layer.byCpu].byException != 0) std::abort();
    return 0;
}
