// Value encoding: the data field of a write request, from the host's value handle to wire order.
// One pass per request: the data type is looked at once, then every element goes through the same
// loop with its type's encoder; the elements come from the value a run at a time (ValueRuns.h).
#include "ByteOrderValues.h"
#include "ModbusLayer.h"
#include "ValueRuns.h"

namespace {

// Elements wFirst up to (not including) wEnd of h, read as T a run at a time (an element without
// a number as 0), each W bytes on the wire written by encode(value, out). When all of them fit,
// they are written in place in one go; otherwise one by one until the frame is full, the last one
// cut where the frame ends (the overflow flag tells the caller, and the frame shows how far it got).
template <typename T, uint32_t W, typename Encode>
void EncodeAll(CBuffer& frame, HVALUE h, uint16_t wFirst, uint16_t wEnd, Encode encode) {
    const uint32_t n = wEnd > wFirst ? uint32_t(wEnd - wFirst) : 0;
    if (!frame.m_bOverflow && n * W <= frame.Room()) {
        uint8_t* out = frame.Extend(n * W);
        valueruns::LoadInRuns<T>(h, wFirst, n, [&out, &encode](T v) {
            encode(v, out);
            out += W;
        });
        return;
    }
    // Those that fit whole, and the one the frame ends in.
    const uint32_t reached = frame.m_bOverflow ? 0 : frame.Room() / W + 1;
    uint8_t wire[W];
    valueruns::LoadInRuns<T>(h, wFirst, n < reached ? n : reached, [&frame, &wire, &encode](T v) {
        encode(v, wire);
        frame.AppendUpToCapacity(wire, W);
    });
}

// 16-bit registers, the bulk of all writes: the exchange fixed for the whole loop.
template <bool bExchange> void EncodeWords(CBuffer& frame, uint16_t wFirst, uint16_t wEnd, HVALUE h) {
    EncodeAll<uint16_t, 2>(frame, h, wFirst, wEnd,
                           [](uint16_t v, uint8_t* out) { CWordValue::ToWire<bExchange>(v, out); });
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
        if (bAny)
            EncodeAll<uint16_t, 2>(frame, hValue, wFirst, uint16_t(wFirst + 1), [](uint16_t v, uint8_t* out) {
                out[0] = v ? 0xFF : 0x00;
                out[1] = 0x00;
            });
        return TRUE;

    case DT_CHAR:
    case DT_BYTE:
    case DT_INT8:
        EncodeAll<uint8_t, 1>(frame, hValue, wFirst, wEnd, [](uint8_t v, uint8_t* out) { out[0] = v; });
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
        if (req.byDataType == DT_FLOAT) // no range check: the device gets what the host has
            EncodeAll<float, 4>(frame, hValue, wFirst, wEnd, [&dword](float v, uint8_t* out) {
                dword.SetFloat(v);
                dword.ToWire(out);
            });
        else
            EncodeAll<uint32_t, 4>(frame, hValue, wFirst, wEnd, [&dword](uint32_t v, uint8_t* out) {
                dword.dwValue = v;
                dword.ToWire(out);
            });
        return TRUE;
    }

    case DT_DOUBLE: {
        CQWordValue qword;
        qword.SetOrder(req);
        EncodeAll<double, 8>(frame, hValue, wFirst, wEnd, [&qword](double v, uint8_t* out) {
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
            EncodeAll<uint16_t, 2>(frame, hValue, wFirst, wEnd, [&word, &bcd](uint16_t v, uint8_t* out) {
                word.wValue = bcd.Write16(v);
                word.ToWire(out);
            });
            return TRUE;
        }
        if (size == 4) {
            CDWordValue dword;
            CBcdText bcd;
            dword.SetOrder(req);
            EncodeAll<uint32_t, 4>(frame, hValue, wFirst, wEnd, [&dword, &bcd](uint32_t v, uint8_t* out) {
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
        const uint32_t n = bAny ? uint32_t(wEnd - wFirst) : 0;
        uint32_t k = 0;
        valueruns::LoadInRuns<uint16_t>(hValue, wFirst, n, [&](uint16_t v) {
            if (frame.m_bOverflow) return;
            if (v) byPacked = uint8_t(byPacked | (1u << nBit));
            const bool bLast = ++k == n;
            if (++nBit == 8 || bLast) {
                frame.Append(byPacked);
                byPacked = 0;
                nBit = 0;
            }
        });
        return TRUE;
    }

    default:
        if (!bAny || frame.m_bOverflow) return TRUE; // no element to refuse
        Log(logDriver, "CModbusLayer::SetData error: invalid byDataType!\n");
        return FALSE;
    }
}
