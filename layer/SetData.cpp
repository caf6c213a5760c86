// Value encoding: the data field of a write request, from the host's value handle to wire order.
#include "ByteOrderValues.h"
#include "ModbusLayer.h"

namespace {

// n elements from wFirst on as registers from out on; one loop per byte order, so each is a
// read call, two stores and nothing else. An element without a number is sent as 0.
template <bool bHighFirst> void LoadWhole(uint8_t* out, uint32_t n, HVALUE hValue, uint16_t wFirst) {
    for (uint32_t i = 0; i < n; ++i, out += 2) {
        uint16_t v = 0;
        hvGetElemU16(hValue, uint16_t(wFirst + i), &v);
        out[bHighFirst ? 0 : 1] = uint8_t(v >> 8);
        out[bHighFirst ? 1 : 0] = uint8_t(v);
    }
}

} // namespace

void CModbusLayer::SetData(CModbusFunction req, HVALUE hValue, CBuffer& frame, uint16_t wFirst) {
    CHeldValue hold(hValue);

    CWordValue word;
    word.SetOrder(req);

    const uint16_t wEnd = uint16_t(wFirst + req.wCount);
    const unsigned size = req.byDataTypeSize;
    uint8_t wire[8];

    // Registers, the bulk of all writes, in a loop of their own where the bytes are appended as
    // they are: the same bytes, the same stop on overflow, only without the per-element dispatch.
    if (bPlainBytes && (req.byDataType == DT_INT16 || req.byDataType == DT_WORD)) {
        const uint32_t n = wEnd > wFirst ? uint32_t(wEnd - wFirst) : 0;
        uint8_t* out = nullptr;
        if (!frame.m_bOverflow && 2 * n <= frame.Room() && SUCCEEDED(frame.GrowAlloc(2 * n, &out))) {
            // Room for all of them: written in place, counted once.
            if (word.bExchangeBytes)
                LoadWhole<true>(out, n, hValue, wFirst);
            else
                LoadWhole<false>(out, n, hValue, wFirst);
            return;
        }
        for (uint16_t k = wFirst; k < wEnd && !frame.m_bOverflow; ++k) {
            uint16_t v = 0;
            hvGetElemU16(hValue, k, &v);
            word.wValue = v;
            word.ToWire(wire);
            frame.Append(wire[0]);
            frame.Append(wire[1]);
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

    BOOL bNewGroup = TRUE;
    unsigned nBit = 0;
    uint8_t byPacked = 0;

    for (uint16_t k = wFirst; k < wEnd; ++k) {
        // A frame that has run out of room loses every further byte; stop instead of walking
        // the rest of the elements. The caller sees the overflow flag.
        if (frame.m_bOverflow) break;

        switch (req.byDataType) {
        case DT_BIT:
            // A single-coil write carries one value: only the first element counts.
            if (k == wFirst) {
                uint16_t v = 0;
                hvGetElemU16(hValue, k, &v);
                EmitByte(v ? 0xFF : 0x00, frame);
                EmitByte(0x00, frame);
            }
            break;

        case DT_CHAR:
        case DT_BYTE:
        case DT_INT8: {
            uint8_t v = 0;
            hvGetElemU8(hValue, k, &v);
            EmitByte(v, frame);
            break;
        }

        case DT_INT16:
        case DT_WORD: {
            uint16_t v = 0;
            hvGetElemU16(hValue, k, &v);
            word.wValue = v;
            word.ToWire(wire);
            EmitByte(wire[0], frame);
            EmitByte(wire[1], frame);
            break;
        }

        case DT_INT32:
        case DT_DWORD: {
            uint32_t v = 0;
            hvGetElemU32(hValue, k, &v);
            dword.dwValue = v;
            dword.ToWire(wire);
            for (unsigned p = 0; p < 4; ++p)
                EmitByte(wire[p], frame);
            break;
        }

        case DT_FLOAT: {
            float v = 0.0f;
            hvGetElemFloat(hValue, k, &v);
            dword.SetFloat(v);
            dword.ToWire(wire);
            for (unsigned p = 0; p < 4; ++p)
                EmitByte(wire[p], frame);
            break;
        }

        case DT_DOUBLE: {
            double v = 0.0;
            hvGetElemDouble(hValue, k, &v);
            qword.SetDouble(v);
            qword.ToWire(wire);
            for (unsigned p = 0; p < 8; ++p)
                EmitByte(wire[p], frame);
            break;
        }

        case DT_STRING: {
            const char* s = "";
            if (!hvGetElemStr(hValue, k, &s) || !s) s = "";
            // The text is cut to the field and exchanged there; the field fills whole registers
            // (an odd size gets one more byte), and every byte of it is sent, so a character that
            // an exchange moved behind a zero still reaches the device.
            text.SetText(s, size);
            for (unsigned j = 0; j < StringFieldBytes(size); ++j)
                EmitByte(text.At(j), frame);
            break;
        }

        case DT_BCD:
            if (size == 2) {
                uint16_t v = 0;
                hvGetElemU16(hValue, k, &v);
                word.wValue = bcd.Write16(v);
                word.ToWire(wire);
                EmitByte(wire[0], frame);
                EmitByte(wire[1], frame);
            } else if (size == 4) {
                uint32_t v = 0;
                hvGetElemU32(hValue, k, &v);
                dword.dwValue = bcd.Write32(int32_t(v));
                dword.ToWire(wire);
                for (unsigned p = 0; p < 4; ++p)
                    EmitByte(wire[p], frame);
            } else {
                Log(logDriver, "CModbusLayer::SetData error: invalid byDataTypeSize in type BCD (%u)!\n",
                    size);
                return;
            }
            break;

        case DT_PACKED_COILS: {
            if (bNewGroup) {
                byPacked = 0;
                nBit = 0;
                bNewGroup = FALSE;
            }
            uint16_t v = 0;
            hvGetElemU16(hValue, k, &v);
            if (v) byPacked = uint8_t(byPacked | (1u << nBit));
            ++nBit;
            if (nBit == 8 || uint16_t(k + 1) == wEnd) {
                EmitByte(byPacked, frame);
                bNewGroup = TRUE;
            }
            break;
        }

        default:
            Log(logDriver, "CModbusLayer::SetData error: invalid byDataType!\n");
            return;
        }
    }
}
