// Request PDUs: slave address, function code, the function's fields and, for writes, the data. The
// request is built once, in binary, into the layer's request of the transaction; the framings wrap
// it (CRC; ':', hex digits, LRC and CR LF; MBAP header), and its answer is checked against it.
#include "ByteOrderValues.h"
#include "ModbusLayer.h"

namespace {

// A PDU holds at most 253 bytes (function code and data), so that an RTU frame with its slave
// address and CRC fits the 256 bytes of a serial line's frame, and a ModbusTCP frame the 260 of
// its own.
constexpr uint32_t MAX_PDU_BYTES = 253;
// Bytes of a write PDU before its data field: code, address, quantity, byte count; for a file
// record code, request data length, reference type, file, record and record length.
constexpr uint32_t WRITE_HEADER_BYTES = 6;
constexpr uint32_t FILE_RECORD_WRITE_HEADER_BYTES = 9;
// The request data length of a file record write counts reference type, file number, record
// number and record length before the record data.
constexpr uint32_t FILE_RECORD_SUB_REQUEST_BYTES = 7;

void PutWord(CBuffer& pdu, uint16_t w) {
    pdu.Append(uint8_t(w >> 8));
    pdu.Append(uint8_t(w & 0xFF));
}

// Start register (or coil) S and quantity Q of a request by data type. S wraps at 16 bits, as
// the address field does; Q is the quantity asked for, whether or not its field can state it.
// False for a type code without a rule.
bool Registers(const CModbusFunction& req, bool bWrite, uint16_t& S, uint32_t& Q) {
    const uint32_t size = req.byDataTypeSize;
    const uint32_t count = req.wCount;
    switch (req.byDataType) {
    case DT_BIT:
        // A bit is written alone (function 5, no quantity); several go as packed coils. A bit
        // type paired with another write code has quantity 0 and two data bytes, which the
        // request check refuses.
        S = uint16_t(req.wAddress + req.wOffset);
        Q = bWrite ? 0 : count;
        return true;
    case DT_CHAR:
    case DT_BYTE:
    case DT_INT8:
        // Two 8-bit elements share one register, so an odd offset starts in the register holding it.
        S = uint16_t(req.wAddress + req.wOffset / 2);
        Q = (count + 1) / 2;
        return true;
    case DT_INT16:
    case DT_WORD:
        S = uint16_t(req.wAddress + req.wOffset);
        Q = count;
        return true;
    case DT_INT32:
    case DT_DWORD:
    case DT_FLOAT:
        S = uint16_t(req.wAddress + 2u * req.wOffset);
        Q = 2 * count;
        return true;
    case DT_DOUBLE:
        S = uint16_t(req.wAddress + 4u * req.wOffset);
        Q = 4 * count;
        return true;
    case DT_STRING:
    case DT_BCD:
        // An element takes (size + 1) / 2 registers, so the element at wOffset starts that many
        // registers per element further on (rounding down would start an odd-size element inside
        // its predecessor).
        S = uint16_t(req.wAddress + ((size + 1) / 2) * req.wOffset);
        Q = ((size + 1) / 2) * count;
        return true;
    case DT_PACKED_COILS:
        if (!bWrite) return false;
        S = uint16_t(req.wAddress + req.wOffset);
        Q = count;
        return true;
    default:
        return false;
    }
}

// A file record counts registers whatever the definition says: record number and length from the
// request's address, offset and count, and the data decoded (or encoded) as words.
void FileRecordRegisters(CModbusFunction& req, uint16_t& S, uint32_t& Q) {
    Q = req.wCount;
    S = uint16_t(req.wAddress + req.wOffset);
    req.byDataType = DT_WORD;
}

// The length, count and quantity fields of a request, as the request asks for them (before they
// are cut to their field), and the data that follow them. NOT_SENT for a field the request lacks.
struct RequestFields {
    static constexpr uint32_t NOT_SENT = 0xFFFFFFFFu;
    uint8_t code = 0;
    uint32_t quantity = NOT_SENT;
    uint32_t byteCount = NOT_SENT;  // of the data that follow
    uint32_t dataLength = NOT_SENT; // request data length of a file record write
    uint32_t valueBytes = NOT_SENT; // the value field of a single coil or register write
    uint32_t dataBytes = 0;         // bytes after the header
};

// The one place that refuses a request whose fields cannot be right: a quantity, byte count or
// length that does not fit its field or does not agree with what follows, a single write without
// its one value, or a PDU beyond 253 bytes. Such a request would be misread by every device, or
// taken for another one.
bool CheckRequestFields(const RequestFields& f, uint32_t pduBytes) {
    const unsigned code = f.code;
    if (f.quantity != RequestFields::NOT_SENT && f.quantity > 0xFFFFu) {
        Log(logDriver,
            "BuildFrame error: invalid quantity(%u) of function %u, the field holds at most 65535!",
            f.quantity, code);
        return false;
    }
    if (f.byteCount != RequestFields::NOT_SENT) {
        if (f.byteCount > 0xFFu) {
            Log(logDriver,
                "BuildFrame error: invalid byte count(%u) of function %u, the field holds at most 255!",
                f.byteCount, code);
            return false;
        }
        if (f.byteCount != f.dataBytes) {
            Log(logDriver, "BuildFrame error: invalid byte count(%u) of function %u, %u data bytes follow!",
                f.byteCount, code, f.dataBytes);
            return false;
        }
    }
    if (f.dataLength != RequestFields::NOT_SENT) {
        if (f.dataLength > 0xFFu) {
            Log(logDriver,
                "BuildFrame error: invalid request data length(%u) of function %u, the field holds at most "
                "255!",
                f.dataLength, code);
            return false;
        }
        if (f.dataLength != FILE_RECORD_SUB_REQUEST_BYTES + f.dataBytes) {
            Log(logDriver,
                "BuildFrame error: invalid request data length(%u) of function %u, %u record data bytes "
                "follow!",
                f.dataLength, code, f.dataBytes);
            return false;
        }
    }
    if (f.valueBytes != RequestFields::NOT_SENT && f.valueBytes != f.dataBytes) {
        Log(logDriver, "BuildFrame error: invalid value of function %u, %u bytes instead of %u!", code,
            f.dataBytes, f.valueBytes);
        return false;
    }
    if (pduBytes > MAX_PDU_BYTES) {
        Log(logDriver, "BuildFrame error: invalid PDU size(%u) of function %u, at most %u bytes!", pduBytes,
            code, MAX_PDU_BYTES);
        return false;
    }
    return true;
}

} // namespace

uint32_t CModbusLayer::MaxWriteDataBytes(uint8_t byCode) {
    if (byCode == 21) return MAX_PDU_BYTES - FILE_RECORD_WRITE_HEADER_BYTES;
    return MAX_PDU_BYTES - WRITE_HEADER_BYTES;
}

HRESULT CModbusLayer::BuildRequest(CModbusFunction& req, BOOL bWrite, HVALUE hValue, uint16_t wFirst) {
    CBuffer& pdu = m_request.pdu;
    pdu.Clear();
    m_request.bySub = 0;
    m_request.wQuantity = 0;
    RequestFields fields;
    uint16_t S = 0;
    uint32_t Q = 0;

    pdu.Append(req.byCpu);
    byCpu = req.byCpu;

    if (!bWrite) {
        bReverseFrame = req.FrameOrder != 0;
        const uint8_t code = req.byReadCode;
        m_request.byCode = code == 63 ? 65 : code;
        if (code == 63) {
            pdu.Append(65);
            pdu.Append(3);
        } else {
            pdu.Append(code);
        }
        if (code == 20) {
            pdu.Append(7); // byte count of one sub-request
            pdu.Append(6); // reference type
            PutWord(pdu, req.N3);
        }
        if (!Registers(req, false, S, Q)) {
            Log(logDriver, "BuildFrame error: invalid data type!");
            return E_FAIL;
        }
        if (code == 20) FileRecordRegisters(req, S, Q);
        switch (code) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 20:
        case 63:
            PutWord(pdu, S);
            break;
        default:
            break;
        }
        if (code != 7) {
            fields.quantity = Q;
            PutWord(pdu, uint16_t(Q));
        }
    } else {
        const uint8_t code = req.byWriteCode;
        if (code == 61 || code == 62) {
            // "65 01" and "65 02": sub-function and one byte, no value.
            m_request.byCode = 65;
            pdu.Append(65);
            pdu.Append(uint8_t(code - 60));
            pdu.Append(1);
        } else if (req.N2 == 1000) {
            // Address, AND mask, OR mask: the layout of a mask write.
            m_request.byCode = code;
            pdu.Append(code);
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
            PutWord(pdu, req.wAddress);
            PutWord(pdu, v0);
            PutWord(pdu, v1);
        } else {
            m_request.byCode = code;
            pdu.Append(code);
            if (code == 21) {
                fields.dataLength = 2u * req.wCount + FILE_RECORD_SUB_REQUEST_BYTES;
                pdu.Append(uint8_t(fields.dataLength));
                pdu.Append(6); // reference type
                PutWord(pdu, req.N3);
            }
            if (!Registers(req, true, S, Q)) {
                Log(logDriver, "CModbusLayer::BuildFrame error: invalid byDataType!");
                return E_FAIL;
            }
            if (code == 21) FileRecordRegisters(req, S, Q);
            PutWord(pdu, S);
            if (code == 5 || code == 6) {
                fields.valueBytes = 2;
            } else {
                fields.quantity = Q;
                PutWord(pdu, uint16_t(Q));
                if (code != 21) {
                    fields.byteCount = req.byDataType == DT_PACKED_COILS ? (Q + 7) / 8 : 2 * Q;
                    pdu.Append(uint8_t(fields.byteCount));
                }
            }
            const uint32_t dataStart = pdu.m_dwCount;
            // A data field that cannot be encoded has been logged there; such a request never goes out.
            if (!SetData(req, hValue, pdu, wFirst)) return E_FAIL;
            fields.dataBytes = pdu.m_dwCount - dataStart;
        }
    }

    m_request.wQuantity = uint16_t(Q);
    fields.code = m_request.byCode;
    // Whatever layout built it, a request of code 65 carries its sub-function after the code.
    if (m_request.byCode == 65) m_request.bySub = pdu[2];
    // The slave address is no part of the PDU.
    const uint32_t pduBytes = pdu.m_bOverflow ? uint32_t(CBuffer::CAPACITY) : pdu.m_dwCount - 1;
    return CheckRequestFields(fields, pduBytes) ? S_OK : E_FAIL;
}

HRESULT CModbusLayer::BuildFrame(CModbusFunction& req, CBuffer& frame, BOOL bWrite, HVALUE hValue,
                                 uint16_t wFirst) {
    // Without a framing the frame is the request itself; what was built before a failure stays.
    const HRESULT hr = BuildRequest(req, bWrite, hValue, wFirst);
    frame.AppendUpToCapacity(m_request.pdu.Data(), m_request.pdu.m_dwCount);
    return hr;
}
