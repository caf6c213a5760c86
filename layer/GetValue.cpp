// Value decoding: the data bytes of a read answer, from wire order into the host's value handle.
// One pass per request: the data type is looked at once, then every element goes through the same
// loop with its type's decoder, reading the data through one bounded reader; the decoded elements
// go to the value a run at a time (ValueRuns.h).
//
// A short answer (fewer data bytes than the elements need) is decoded as if it had been padded
// with zero bytes: missing bytes of a number are 0 (so a missing float is 0 and logs the underflow
// line), a missing bit is 0.0 and a string whose bytes are missing ends where the data end.
// Nothing is ever read beyond the buffer's content.
#include "ByteOrderValues.h"
#include "ModbusLayer.h"
#include "ValueRuns.h"

namespace {

// n elements of W bytes each, one after the other from the start of the data, decoded into T by
// decode(wire bytes) and stored from index wFirst on, a run at a time: those wholly inside the
// data straight from its bytes, any beyond it from the zero-padded rest.
template <typename T, uint32_t W, typename Decode>
void DecodeAll(const CBuffer& data, uint32_t n, uint16_t wFirst, HVALUE h, Decode decode) {
    ByteReader r(data);
    if (n == 1) {
        // A single element (as many tags are) goes to its own call without the run's loops.
        uint8_t padded[W];
        valueruns::StoreOne(h, wFirst, decode(r.BytesPadded(W, padded)));
        return;
    }
    const uint32_t whole = n < r.Remaining() / W ? n : r.Remaining() / W;
    const uint8_t* p = r.Bytes(whole * W);
    valueruns::StoreInRuns<T>(h, wFirst, n, [&](T* run, uint32_t i, uint32_t m) {
        const uint32_t direct = whole <= i ? 0 : (whole - i < m ? whole - i : m);
        const uint8_t* from = p + i * W;
        for (uint32_t j = 0; j < direct; ++j, from += W)
            run[j] = decode(from);
        uint8_t padded[W];
        for (uint32_t j = direct; j < m; ++j)
            run[j] = decode(r.BytesPadded(W, padded));
    });
}

// 16-bit registers, the bulk of all reads: the exchange fixed for the whole loop.
template <bool bExchange>
void DecodeWords(const CBuffer& data, uint32_t n, uint16_t wFirst, HVALUE h, bool bSigned) {
    if (bSigned)
        DecodeAll<int16_t, 2>(data, n, wFirst, h,
                              [](const uint8_t* p) { return int16_t(CWordValue::FromWire<bExchange>(p)); });
    else
        DecodeAll<uint16_t, 2>(data, n, wFirst, h,
                               [](const uint8_t* p) { return CWordValue::FromWire<bExchange>(p); });
}

} // namespace

void CModbusLayer::GetValue(const CModbusFunction& req, CBuffer& data, HVALUE hValue, uint16_t wFirst) {
    CHeldValue hold(hValue);
    const uint32_t n = req.wCount;
    const unsigned size = req.byDataTypeSize;

    switch (req.byDataType) {
    case DT_BIT: {
        // Bit i is bit i mod 8 of byte i / 8, bit 0 first.
        const ByteReader r(data);
        valueruns::StoreInRuns<double>(hValue, wFirst, n, [&r](double* run, uint32_t i, uint32_t m) {
            for (uint32_t j = 0; j < m; ++j) {
                const int b = r.At((i + j) / 8);
                run[j] = b > 0 && ((b >> ((i + j) % 8)) & 1) ? 1.0 : 0.0;
            }
        });
        return;
    }

    case DT_CHAR:
    case DT_INT8:
        DecodeAll<int8_t, 1>(data, n, wFirst, hValue, [](const uint8_t* p) { return int8_t(p[0]); });
        return;
    case DT_BYTE:
        DecodeAll<uint8_t, 1>(data, n, wFirst, hValue, [](const uint8_t* p) { return p[0]; });
        return;

    case DT_INT16:
    case DT_WORD: {
        CWordValue word;
        word.SetOrder(req);
        if (word.bExchangeBytes)
            DecodeWords<true>(data, n, wFirst, hValue, req.byDataType == DT_INT16);
        else
            DecodeWords<false>(data, n, wFirst, hValue, req.byDataType == DT_INT16);
        return;
    }

    case DT_INT32:
    case DT_DWORD:
    case DT_FLOAT: {
        CDWordValue dword;
        dword.SetOrder(req);
        if (req.byDataType == DT_INT32)
            DecodeAll<int32_t, 4>(data, n, wFirst, hValue, [&dword](const uint8_t* p) {
                dword.LoadWire(p);
                return int32_t(dword.dwValue);
            });
        else if (req.byDataType == DT_DWORD)
            DecodeAll<uint32_t, 4>(data, n, wFirst, hValue, [&dword](const uint8_t* p) {
                dword.LoadWire(p);
                return dword.dwValue;
            });
        else
            DecodeAll<float, 4>(data, n, wFirst, hValue, [&dword](const uint8_t* p) {
                dword.LoadWire(p);
                return CheckReceivedFloat(dword.dwValue) ? dword.GetFloat() : 0.0f;
            });
        return;
    }

    case DT_DOUBLE: {
        CQWordValue qword;
        qword.SetOrder(req);
        DecodeAll<double, 8>(data, n, wFirst, hValue, [&qword](const uint8_t* p) {
            qword.LoadWire(p);
            return qword.GetDouble();
        });
        return;
    }

    case DT_STRING: {
        // The text runs from its own start to the end of the data: a text not terminated inside
        // its size goes on into the next elements' characters. Elements lie whole registers
        // apart: an odd size is followed by its padding byte.
        CStringValue text;
        text.SetOrder(req);
        const uint32_t field = StringFieldBytes(size);
        for (uint32_t i = 0; i < n; ++i) {
            text.Load(data, field * i);
            hvSetElemStr(hValue, uint16_t(wFirst + i), text.Text());
        }
        return;
    }

    case DT_BCD: {
        CBcdText bcd;
        if (size == 2) {
            CWordValue word;
            word.SetOrder(req);
            DecodeAll<uint16_t, 2>(data, n, wFirst, hValue, [&word, &bcd](const uint8_t* p) {
                word.LoadWire(p);
                return uint16_t(bcd.Read16(word.wValue));
            });
        } else if (size == 4) {
            CDWordValue dword;
            dword.SetOrder(req);
            DecodeAll<uint32_t, 4>(data, n, wFirst, hValue, [&dword, &bcd](const uint8_t* p) {
                dword.LoadWire(p);
                return uint32_t(bcd.Read32(dword.dwValue));
            });
        } else if (size == 8) {
            CQWordValue qword;
            qword.SetOrder(req);
            DecodeAll<double, 8>(data, n, wFirst, hValue, [&qword, &bcd](const uint8_t* p) {
                qword.LoadWire(p);
                return double(bcd.Read64(qword.qwValue));
            });
        } else {
            for (uint32_t i = 0; i < n; ++i)
                Log(logDriver, "CModbusLayer::GetValue error: invalid data type size for BCD (%u)!", size);
        }
        return;
    }

    default:
        for (uint32_t i = 0; i < n; ++i)
            Log(logDriver, "CModbusLayer::GetValue error: invalid data type(%u)!", unsigned(req.byDataType));
        return;
    }
}
