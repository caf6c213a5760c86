// Request PDUs: slave address, function code, the function's fields and, for writes, the data.
#include "ByteOrderValues.h"
#include "ModbusLayer.h"

namespace {

void PutWord(CModbusLayer& layer, uint16_t w, CBuffer& frame) {
    layer.EmitByte(uint8_t(w >> 8), frame);
    layer.EmitByte(uint8_t(w & 0xFF), frame);
}

// Start register (or coil) S and quantity Q of a request by data type; both wrap at 16 bits.
// False for a type code without a rule.
bool Registers(const CModbusFunction& req, bool bWrite, uint16_t& S, uint16_t& Q) {
    const unsigned size = req.byDataTypeSize;
    switch (req.byDataType) {
    case DT_BIT:
        // A bit is written alone (function 5, no quantity); several go as packed coils. A bit
        // type paired with another write code sends quantity 0. Neither the page nor the host
        // refuses such a definition: the slave's exception answer fails the write, with its line.
        S = uint16_t(req.wAddress + req.wOffset);
        Q = bWrite ? 0 : req.wCount;
        return true;
    case DT_CHAR:
    case DT_BYTE:
    case DT_INT8:
        // Two 8-bit elements share one register, so an odd offset starts in the register holding it.
        S = uint16_t(req.wAddress + req.wOffset / 2);
        Q = uint16_t((unsigned(req.wCount) + 1) / 2);
        return true;
    case DT_INT16:
    case DT_WORD:
        S = uint16_t(req.wAddress + req.wOffset);
        Q = req.wCount;
        return true;
    case DT_INT32:
    case DT_DWORD:
    case DT_FLOAT:
        S = uint16_t(req.wAddress + 2u * req.wOffset);
        Q = uint16_t(2u * req.wCount);
        return true;
    case DT_DOUBLE:
        S = uint16_t(req.wAddress + 4u * req.wOffset);
        Q = uint16_t(4u * req.wCount);
        return true;
    case DT_STRING:
    case DT_BCD:
        // An element takes (size + 1) / 2 registers, so the element at wOffset starts that many
        // registers per element further on (rounding down would start an odd-size element inside
        // its predecessor).
        S = uint16_t(req.wAddress + ((size + 1) / 2) * req.wOffset);
        Q = uint16_t(((size + 1) / 2) * req.wCount);
        return true;
    case DT_PACKED_COILS:
        if (!bWrite) return false;
        S = uint16_t(req.wAddress + req.wOffset);
        Q = req.wCount;
        return true;
    default:
        return false;
    }
}

} // namespace

HRESULT CModbusLayer::BuildFrame(CModbusFunction& req, CBuffer& frame, BOOL bWrite, HVALUE hValue,
                                 uint16_t wFirst) {
    uint16_t S = 0;
    uint16_t Q = 0;

    if (!bWrite) {
        bReverseFrame = req.FrameOrder != 0;
        EmitByte(req.byCpu, frame);
        byCpu = req.byCpu;

        const uint8_t code = req.byReadCode;
        if (code == 63) {
            EmitByte(65, frame);
            EmitByte(3, frame);
        } else {
            EmitByte(code, frame);
        }
        if (code == 20) {
            EmitByte(7, frame); // byte count of one sub-request
            EmitByte(6, frame); // reference type
            PutWord(*this, req.N3, frame);
        }
        if (!Registers(req, false, S, Q)) {
            Log(logDriver, "BuildFrame error: invalid data type!");
            return E_FAIL;
        }
        if (code == 20) {
            // A file record counts registers whatever the definition says; the answer is decoded so.
            Q = req.wCount;
            S = uint16_t(req.wAddress + req.wOffset);
            req.byDataType = DT_WORD;
        }
        switch (code) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 20:
        case 63:
            PutWord(*this, S, frame);
            break;
        default:
            break;
        }
        if (code != 7) PutWord(*this, Q, frame);
        return S_OK;
    }

    EmitByte(req.byCpu, frame);
    byCpu = req.byCpu;

    const uint8_t code = req.byWriteCode;
    if (code == 61 || code == 62) {
        EmitByte(65, frame);
        EmitByte(uint8_t(code - 60), frame);
        EmitByte(1, frame);
        return S_OK;
    }
    EmitByte(code, frame);

    if (req.N2 == 1000) {
        // Address, AND mask, OR mask: the layout of a mask write.
        CHeldValue hold(hValue);
        const uint16_t n = hvGetCount(hValue);
        if (n != 2) {
            Log(logDriver, "BuildFrame error: invalid array wSize(%u)!", unsigned(n));
            return E_FAIL;
        }
        uint16_t v0 = 0;
        uint16_t v1 = 0;
        if (!hvGetElemU16(hValue, 0, &v0)) v0 = 0;
        if (!hvGetElemU16(hValue, 1, &v1)) v1 = 0;
        PutWord(*this, req.wAddress, frame);
        PutWord(*this, v0, frame);
        PutWord(*this, v1, frame);
        return S_OK;
    }

    if (code == 21) {
        EmitByte(uint8_t((2u * req.wCount + 7u) % 256u), frame); // request data length of one sub-request
        EmitByte(6, frame);                                      // reference type
        PutWord(*this, req.N3, frame);
    }
    if (!Registers(req, true, S, Q)) {
        Log(logDriver, "CModbusLayer::BuildFrame error: invalid byDataType!");
        return E_FAIL;
    }
    if (code == 21) {
        Q = req.wCount;
        S = uint16_t(req.wAddress + req.wOffset);
        req.byDataType = DT_WORD;
    }
    PutWord(*this, S, frame);
    if (code != 5 && code != 6) {
        PutWord(*this, Q, frame);
        if (code != 21) {
            const unsigned count =
                req.byDataType == DT_PACKED_COILS ? (unsigned(Q) + 7u) / 8u : (2u * Q) % 256u;
            EmitByte(uint8_t(count), frame);
        }
    }
    // A data field SetData cannot encode has been logged there; the header still goes out.
    SetData(req, hValue, frame, wFirst);
    return S_OK;
}
