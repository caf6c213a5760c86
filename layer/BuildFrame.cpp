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
// The request data length of a file record write counts reference type, file number, record
// number and record length before the record data.
constexpr uint32_t FILE_RECORD_SUB_REQUEST_BYTES = 7;

void PutWord(CBuffer& pdu, uint16_t w) {
    pdu.Append(uint8_t(w >> 8));
    pdu.Append(uint8_t(w & 0xFF));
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
    uint32_t maxQuantity = 0;       // the function's limit for the quantity (when it states one)
    bool addressed = false;         // the request names a start address
    fnmodel::Span span;             // the addresses it covers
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
    // Within the function's own limits: a quantity its devices take, and addresses that exist.
    if (f.quantity != RequestFields::NOT_SENT && (f.quantity == 0 || f.quantity > f.maxQuantity)) {
        Log(logDriver, "BuildFrame error: invalid quantity(%u) of function %u, it takes 1 to %u!", f.quantity,
            code, f.maxQuantity);
        return false;
    }
    if (f.addressed && !fnmodel::WithinAddresses(f.span)) {
        Log(logDriver,
            "BuildFrame error: invalid address range(%u to %u) of function %u, addresses end at 65535!",
            f.span.start, f.span.start + f.span.quantity - 1, code);
        return false;
    }
    return true;
}

// A code without a request layout: none at all (0), or one that marks exception answers.
bool HasLayout(const fnmodel::Function& fn, uint8_t code) {
    if (fn.layout != fnmodel::Layout::None) return true;
    if (code == 0)
        Log(logDriver, "BuildFrame error: function code 0 names no function!");
    else
        Log(logDriver, "BuildFrame error: function code %u has bit 7 set, which marks exception answers!",
            unsigned(code));
    return false;
}

} // namespace

HRESULT CModbusLayer::BuildRequest(CModbusFunction& req, BOOL bWrite, HVALUE hValue, uint16_t wFirst) {
    using fnmodel::Layout;
    const ReadKey readKey = {req.wAddress, req.wOffset,    req.wCount,     req.N3,
                             req.byCpu,    req.byReadCode, req.byDataType, req.byDataTypeSize};
    if (!bWrite && m_lastReadValid && readKey == m_lastRead) {
        // The same read as the last request: its PDU, its answer's expectations stand.
        byCpu = req.byCpu;
        bReverseFrame = req.FrameOrder != 0;
        if (m_request.layout == Layout::FileRead) req.byDataType = DT_WORD;
        return S_OK;
    }
    m_lastReadValid = false;
    const HRESULT hr = Build(req, bWrite, hValue, wFirst);
    if (!bWrite && SUCCEEDED(hr)) {
        m_lastRead = readKey;
        m_lastReadValid = true;
    }
    return hr;
}

HRESULT CModbusLayer::Build(CModbusFunction& req, BOOL bWrite, HVALUE hValue, uint16_t wFirst) {
    using fnmodel::Layout;
    CBuffer& pdu = m_request.pdu;
    pdu.Clear();
    m_request.bySub = 0;
    m_request.wQuantity = 0;
    m_request.layout = Layout::None;
    m_request.answer = fnmodel::AnswerData();
    RequestFields fields;

    pdu.Append(req.byCpu);
    byCpu = req.byCpu;

    // The layout is the function code's (the model's), whatever else the request says.
    const fnmodel::Verdict& v = Judged(req, bWrite != FALSE);
    const fnmodel::Function& fn = v.fn;
    const uint8_t code = v.code;
    m_request.byCode = fn.wireCode;
    fields.maxQuantity = v.maxQuantity;
    fnmodel::Span span;
    const auto putSpan = [&](bool withQuantity) {
        span = fnmodel::SpanOf(v, req.wAddress, req.wOffset, req.wCount);
        fields.span = span;
        fields.addressed = true;
        PutWord(pdu, uint16_t(span.start));
        // A single write has no quantity field, but its one value is a quantity of 1 all the same:
        // more elements would go out as the first alone.
        fields.quantity = span.quantity;
        if (withQuantity) PutWord(pdu, uint16_t(span.quantity));
    };

    if (!bWrite) {
        bReverseFrame = req.FrameOrder != 0;
        if (!HasLayout(fn, code)) return E_FAIL;
        pdu.Append(fn.wireCode);
        if (fn.sub) pdu.Append(fn.sub);
        if (fn.layout == Layout::FileRead) {
            pdu.Append(7); // byte count of one sub-request
            pdu.Append(6); // reference type
            PutWord(pdu, req.N3);
        }
        if (!v.buildable) {
            Log(logDriver, "BuildFrame error: invalid data type!");
            return E_FAIL;
        }
        // A file record counts registers whatever the definition says, decoded as words.
        if (fn.layout == Layout::FileRead) req.byDataType = DT_WORD;
        switch (fn.layout) {
        case Layout::ReadBits:
        case Layout::ReadRegisters:
        case Layout::FileRead:
        case Layout::UserRead:
            putSpan(true);
            break;
        case Layout::ExceptionStatus:
            break;
        default: {
            // A code of the user's own: the quantity alone.
            span = fnmodel::SpanOf(v, req.wAddress, req.wOffset, req.wCount);
            fields.quantity = span.quantity;
            PutWord(pdu, uint16_t(span.quantity));
            break;
        }
        }
    } else {
        if (!HasLayout(fn, code)) return E_FAIL;
        pdu.Append(fn.wireCode);
        if (fn.layout == Layout::UserCommand) {
            // "65 01" and "65 02": sub-function and one byte, no value.
            pdu.Append(fn.sub);
            pdu.Append(1);
        } else if (fn.layout == Layout::MaskWrite || req.N2 == 1000) {
            // Address, AND mask, OR mask: the layout of a mask write, which N2 1000 asks for by name.
            if (fn.layout != Layout::MaskWrite) {
                Log(logDriver,
                    "BuildFrame error: the two-value write (N2 1000) is a mask write, function code %u is "
                    "not 22!",
                    unsigned(code));
                return E_FAIL;
            }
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
            if (fn.layout == Layout::FileWrite) {
                fields.dataLength = 2u * req.wCount + FILE_RECORD_SUB_REQUEST_BYTES;
                pdu.Append(uint8_t(fields.dataLength));
                pdu.Append(6); // reference type
                PutWord(pdu, req.N3);
            }
            if (!v.buildable) {
                Log(logDriver, "CModbusLayer::BuildFrame error: invalid byDataType!");
                return E_FAIL;
            }
            if (fn.layout == Layout::FileWrite) req.byDataType = DT_WORD;
            if (fn.layout == Layout::WriteCoil || fn.layout == Layout::WriteRegister) {
                putSpan(false);
                fields.valueBytes = 2;
            } else {
                putSpan(true);
                if (fn.layout != Layout::FileWrite) {
                    fields.byteCount =
                        v.type == DT_PACKED_COILS ? (span.quantity + 7) / 8 : 2 * span.quantity;
                    pdu.Append(uint8_t(fields.byteCount));
                }
            }
            const uint32_t dataStart = pdu.m_dwCount;
            // A data field that cannot be encoded has been logged there; such a request never goes out.
            if (!SetData(req, hValue, pdu, wFirst)) return E_FAIL;
            fields.dataBytes = pdu.m_dwCount - dataStart;
        }
    }

    m_request.wQuantity = uint16_t(span.quantity);
    m_request.layout = fn.layout;
    m_request.answer = fnmodel::AnswerDataOf(v, span.quantity);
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
