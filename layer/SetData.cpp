// Value encoding: the data field of a write request, from the host's value handle to wire order.
// One pass per request: the data type is looked at once, then every element goes through the same
// loop with its type's encoder.
#include "ByteOrderValues.h"
#include "ModbusLayer.h"

namespace {

// Elements wFirst up to (not including) wEnd, each W bytes on the wire written by encode(k, out).
// When all of them fit, they are written in place in one go; otherwise element by element until
// the frame is full, the last one cut where the frame ends (the overflow flag tells the caller,
// and the frame shows how far it got).
template <uint32_t W, typename Encode>
void EncodeAll(CBuffer& frame, uint16_t wFirst, uint16_t wEnd, Encode encode) {
    const uint32_t n = wEnd > wFirst ? uint32_t(wEnd - wFirst) : 0;
    if (!frame.m_bOverflow && n * W <= frame.Room()) {
        uint8_t* out = frame.Extend(n * W);
        for (uint32_t i = 0; i < n; ++i, out += W)
            encode(uint16_t(wFirst + i), out);
        return;
    }
    uint8_t wire[W];
    for (uint32_t i = 0; i < n && !frame.m_bOverflow; ++i) {
        encode(uint16_t(wFirst + i), wire);
        frame.AppendUpToCapacity(wire, W);
    }
}

// 16-bit registers, the bulk of all writes: the exchange fixed for the whole loop. An element
// without a number is sent as 0.
template <bool bExchange> void EncodeWords(CBuffer& frame, uint16_t wFirst, uint16_t wEnd, HVALUE h) {
    EncodeAll<2>(frame, wFirst, wEnd, [h](uint16_t k, uint8_t* out) {
        uint16_t v = 0;
        hvGetElemU16(h, k, &v);
        CWordValue::ToWire<bExchange>(v, out);
    });
}

} // namespace

BOOL CModbusLayer::SetData(CModbusFunction req, HVALUE hValue, CBuffer& frame, uint16_t wFirst) {
    CHeldValue hold(hValue);

    // The end wraps at 16 bits: a first index so large that the end passes 65535 encodes nothing.
    const uint16_t wEnd = uint16_t(wFirst + req.wCount);
    const bool bAny = wFirst < wEnd;
    const unsigned size = req.byDataTypeSize;

    switch (req.byDataType) {
    case DT_BIT:
        // A single-coil write carries one value: only the first element counts.
        if (bAny) {
            uint16_t v = 0;
            hvGetElemU16(hValue, wFirst, &v);
            EncodeAll<2>(frame, wFirst, uint16_t(wFirst + 1), [v](uint16_t, uint8_t* out) {
                out[0] = v ? 0xFF : 0x00;
                out[1] = 0x00;
            });
        }
        return TRUE;

    case DT_CHAR:
    case DT_BYTE:
    case DT_INT8:
        EncodeAll<1>(frame, wFirst, wEnd, [hValue](uint16_t k, uint8_t* out) {
            uint8_t v = 0;
            hvGetElemU8(hValue, k, &v);
            out[0] = v;
        });
        return TRUE;

    case DT_INT16:
    case DT_WORD: {
        CWordValue word;
        word.SetOrder(req);
        if (word.bExchangeBytes)
            EncodeWords<true>(frame, wFirst, wEnd, hValue);
        else
            EncodeWords<false>(frame, wFirst, wEnd, hValue);
        return TRUE;
    }

    case DT_INT32:
    case DT_DWORD:
    case DT_FLOAT: {
        CDWordValue dword;
        dword.SetOrder(req);
        const bool bFloat = req.byDataType == DT_FLOAT;
        EncodeAll<4>(frame, wFirst, wEnd, [hValue, &dword, bFloat](uint16_t k, uint8_t* out) {
            if (bFloat) {
                float v = 0.0f; // no range check: the device gets what the host has
                hvGetElemFloat(hValue, k, &v);
                dword.SetFloat(v);
            } else {
                uint32_t v = 0;
                hvGetElemU32(hValue, k, &v);
                dword.dwValue = v;
            }
            dword.ToWire(out);
        });
        return TRUE;
    }

    case DT_DOUBLE: {
        CQWordValue qword;
        qword.SetOrder(req);
        EncodeAll<8>(frame, wFirst, wEnd, [hValue, &qword](uint16_t k, uint8_t* out) {
            double v = 0.0;
            hvGetElemDouble(hValue, k, &v);
            qword.SetDouble(v);
            qword.ToWire(out);
        });
        return TRUE;
    }

    case DT_STRING: {
        // The text is cut to the field and exchanged there; the field fills whole registers (an
        // odd size gets one more byte), and every byte of it is sent, so a character that an
        // exchange moved behind a zero still reaches the device.
        CStringValue text;
        text.SetOrder(req);
        const uint32_t field = StringFieldBytes(size);
        for (uint16_t k = wFirst; k < wEnd && !frame.m_bOverflow; ++k) {
            const char* s = "";
            if (!hvGetElemStr(hValue, k, &s) || !s) s = "";
            text.SetText(s, size);
            frame.AppendUpToCapacity(reinterpret_cast<const uint8_t*>(text.szText), field);
        }
        return TRUE;
    }

    case DT_BCD:
        if (size == 2) {
            CWordValue word;
            CBcdText bcd;
            word.SetOrder(req);
            EncodeAll<2>(frame, wFirst, wEnd, [hValue, &word, &bcd](uint16_t k, uint8_t* out) {
                uint16_t v = 0;
                hvGetElemU16(hValue, k, &v);
                word.wValue = bcd.Write16(v);
                word.ToWire(out);
            });
            return TRUE;
        }
        if (size == 4) {
            CDWordValue dword;
            CBcdText bcd;
            dword.SetOrder(req);
            EncodeAll<4>(frame, wFirst, wEnd, [hValue, &dword, &bcd](uint16_t k, uint8_t* out) {
                uint32_t v = 0;
                hvGetElemU32(hValue, k, &v);
                dword.dwValue = bcd.Write32(int32_t(v));
                dword.ToWire(out);
            });
            return TRUE;
        }
        if (!bAny || frame.m_bOverflow) return TRUE; // no element to refuse
        Log(logDriver, "CModbusLayer::SetData error: invalid byDataTypeSize in type BCD (%u)!\n", size);
        return FALSE;

    case DT_PACKED_COILS: {
        // Eight elements to a byte, the first in bit 0; the high bits of the last byte stay 0.
        uint8_t byPacked = 0;
        unsigned nBit = 0;
        for (uint16_t k = wFirst; k < wEnd && !frame.m_bOverflow; ++k) {
            uint16_t v = 0;
            hvGetElemU16(hValue, k, &v);
            if (v) byPacked = uint8_t(byPacked | (1u << nBit));
            if (++nBit == 8 || uint16_t(k + 1) == wEnd) {
                frame.Append(byPacked);
                byPacked = 0;
                nBit = 0;
            }
        }
        return TRUE;
    }

    default:
        if (!bAny || frame.m_bOverflow) return TRUE; // no element to refuse
        Log(logDriver, "CModbusLayer::SetData error: invalid byDataType!\n");
        return FALSE;
    }
}
