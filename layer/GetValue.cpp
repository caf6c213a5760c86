// Value decoding: the data bytes of a read answer, from wire order into the host's value handle.
//
// A short answer (fewer data bytes than the elements need) is decoded as if it had been padded
// with zero bytes, as the host pads short answers: missing bytes of a number are 0 (so a missing
// float is 0 and logs the underflow line), a missing bit is 0.0 and a string whose bytes are
// missing ends where the data ends. Nothing is ever read beyond the buffer's content.
#include <algorithm>

#include "ByteOrderValues.h"
#include "ModbusLayer.h"

namespace {

inline uint8_t ByteAt(const CBuffer& data, uint32_t i) {
    const uint32_t avail =
        data.m_dwCount < uint32_t(CBuffer::CAPACITY) ? data.m_dwCount : uint32_t(CBuffer::CAPACITY);
    return i < avail ? data.Data()[i] : 0;
}

// n registers from p on, into elements wFirst onwards; one loop per byte order and signedness, so
// each is a load, a store call and nothing else.
template <bool bHighFirst, bool bSigned>
void StoreWhole(const uint8_t* p, uint32_t n, HVALUE hValue, uint16_t wFirst) {
    for (uint32_t i = 0; i < n; ++i, p += 2) {
        const uint16_t w = bHighFirst ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
        if (bSigned)
            hvSetElemI16(hValue, uint16_t(wFirst + i), int16_t(w));
        else
            hvSetElemU16(hValue, uint16_t(wFirst + i), w);
    }
}

} // namespace

void CModbusLayer::GetValue(const CModbusFunction& req, CBuffer& buffer, HVALUE hValue, uint16_t wFirst) {
    CHeldValue hold(hValue);
    const CBuffer& data = buffer;

    CWordValue word;
    word.SetOrder(req);

    // Registers, the bulk of all reads, in a loop of their own: the registers wholly inside the
    // data straight from its bytes, any beyond through the zero-padding load, as below.
    if (req.byDataType == DT_WORD || req.byDataType == DT_INT16) {
        const bool bSigned = req.byDataType == DT_INT16;
        const uint32_t avail =
            data.m_dwCount < uint32_t(CBuffer::CAPACITY) ? data.m_dwCount : uint32_t(CBuffer::CAPACITY);
        const uint32_t whole = std::min<uint32_t>(req.wCount, avail / 2);
        const uint8_t* p = data.Data();
        if (bSigned)
            word.bExchangeBytes ? StoreWhole<true, true>(p, whole, hValue, wFirst)
                                : StoreWhole<false, true>(p, whole, hValue, wFirst);
        else
            word.bExchangeBytes ? StoreWhole<true, false>(p, whole, hValue, wFirst)
                                : StoreWhole<false, false>(p, whole, hValue, wFirst);
        for (uint32_t i = whole; i < req.wCount; ++i) {
            word.Load(data, 2 * i);
            if (bSigned)
                hvSetElemI16(hValue, uint16_t(wFirst + i), int16_t(word.wValue));
            else
                hvSetElemU16(hValue, uint16_t(wFirst + i), word.wValue);
        }
        return;
    }

    CDWordValue dword;
    CQWordValue qword;
    CStringValue text;
    CBcdText bcd;
    dword.SetOrder(req);
    qword.SetOrder(req);
    text.SetOrder(req);

    const unsigned size = req.byDataTypeSize;

    for (uint32_t i = 0; i < req.wCount; ++i) {
        const uint16_t k = uint16_t(wFirst + i);

        switch (req.byDataType) {
        case DT_BIT: {
            const uint8_t b = ByteAt(data, i / 8);
            hvSetElemDouble(hValue, k, ((b >> (i % 8)) & 1u) ? 1.0 : 0.0);
            break;
        }

        case DT_CHAR:
        case DT_INT8:
            hvSetElemI8(hValue, k, int8_t(ByteAt(data, i)));
            break;

        case DT_BYTE:
            hvSetElemU8(hValue, k, ByteAt(data, i));
            break;

        case DT_INT16:
            word.Load(data, 2 * i);
            hvSetElemI16(hValue, k, int16_t(word.wValue));
            break;

        case DT_WORD:
            word.Load(data, 2 * i);
            hvSetElemU16(hValue, k, word.wValue);
            break;

        case DT_INT32:
            dword.Load(data, 4 * i);
            hvSetElemI32(hValue, k, int32_t(dword.dwValue));
            break;

        case DT_DWORD:
            dword.Load(data, 4 * i);
            hvSetElemU32(hValue, k, dword.dwValue);
            break;

        case DT_FLOAT:
            dword.Load(data, 4 * i);
            hvSetElemFloat(hValue, k, CheckReceivedFloat(dword.dwValue) ? dword.GetFloat() : 0.0f);
            break;

        case DT_DOUBLE:
            qword.Load(data, 8 * i);
            hvSetElemDouble(hValue, k, qword.GetDouble());
            break;

        case DT_STRING:
            // The text runs from its own start to the end of the data: a text not terminated
            // inside its size goes on into the next elements' characters.
            // Elements lie whole registers apart: an odd size is followed by its padding byte.
            text.Load(data, StringFieldBytes(size) * i);
            hvSetElemStr(hValue, k, text.Text());
            break;

        case DT_BCD:
            if (size == 2) {
                word.Load(data, 2 * i);
                hvSetElemU16(hValue, k, uint16_t(bcd.Read16(word.wValue)));
            } else if (size == 4) {
                dword.Load(data, 4 * i);
                hvSetElemU32(hValue, k, bcd.Read32(dword.dwValue));
            } else if (size == 8) {
                qword.Load(data, 8 * i);
                hvSetElemDouble(hValue, k, double(bcd.Read64(qword.qwValue)));
            } else {
                Log(logDriver, "CModbusLayer::GetValue error: invalid data type size for BCD (%u)!", size);
            }
            break;

        default:
            Log(logDriver, "CModbusLayer::GetValue error: invalid data type(%u)!", unsigned(req.byDataType));
            break;
        }
    }
}
