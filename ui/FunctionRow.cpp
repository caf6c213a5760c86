// Conversions between the rows of the function list and function table entries.
#include "FunctionRow.h"

#include <climits>
#include <cstring>

namespace mbui {

namespace {

const char kUnnamedPrefix[] = "type ";

// The code behind a "type <n>" text, or -1 when the text is not of that form.
int UnnamedTypeCode(const char* text) {
    const size_t n = sizeof kUnnamedPrefix - 1;
    if (!text || std::strncmp(text, kUnnamedPrefix, n) != 0) return -1;
    const char* digits = text + n;
    if (*digits < '0' || *digits > '9') return -1;
    const int32_t v = DecimalValue(digits);
    return v <= 255 ? int(v) : -1;
}

} // namespace

int32_t DecimalValue(const char* text) {
    if (!text) return 0;
    while (*text == ' ' || *text == '\t')
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        v = v * 10 + (*text - '0');
        if (v > INT32_MAX) {
            v = int64_t(INT32_MAX) + 1;
            if (!negative) return INT32_MAX;
        }
    }
    if (negative) return v > INT32_MAX ? INT32_MIN : int32_t(-v);
    return int32_t(v);
}

CString CodeToText(unsigned code) {
    CString s;
    if (code >= 61 && code <= 63)
        s.Format("65 %02d", int(code - 60));
    else if (code == 65)
        s = "065";
    else
        s.Format("%02d", int(code));
    return s;
}

bool TextToCode(const char* text, uint8_t& code, std::string& why) {
    return functext::ParseCode(text ? text : "", code, why);
}

unsigned TypeSizeOfName(const char* name) {
    const int code = DataTypeCode(name);
    return code < 0 ? 0 : fnmodel::NaturalSize(unsigned(code));
}

CString TypeText(unsigned code) {
    if (const char* name = DataTypeName(code)) return CString(name);
    // Codes above 11 have no name (12 is the host's packed-coil marker); show the number so the
    // entry stays recognisable and is stored back unchanged.
    CString s;
    s.Format("%s%u", kUnnamedPrefix, code);
    return s;
}

CFunctionRow RowFromEntry(const CModbusFunction& entry) {
    CFunctionRow row;
    row.strFunction.Format("%02d", int(entry.wFunction));
    row.strRead = CodeToText(entry.byReadCode);
    row.strWrite = CodeToText(entry.byWriteCode);
    row.strDataType = TypeText(entry.byDataType);
    row.strSize.Format("%02d", int(entry.byDataTypeSize));
    row.nReverseFrame = int(entry.FrameOrder);
    row.nSwapByte = int(entry.ByteOrder);
    row.nSwapWord = int(entry.WordOrder);
    row.nSwapDWord = int(entry.DWordOrder);
    return row;
}

CModbusFunction EntryFromRow(const CFunctionRow& row) {
    CModbusFunction e = {};
    e.wFunction = uint16_t(DecimalValue(row.strFunction));
    // The editor takes only texts that name a code; any other stands for no code (0).
    std::string why;
    if (!TextToCode(row.strRead, e.byReadCode, why)) e.byReadCode = 0;
    if (!TextToCode(row.strWrite, e.byWriteCode, why)) e.byWriteCode = 0;
    const int code = DataTypeCode(row.strDataType);
    if (code == DT_STRING || code == DT_BCD) {
        e.byDataType = uint8_t(code);
        e.byDataTypeSize = uint8_t(DecimalValue(row.strSize));
    } else if (code >= 0) {
        e.byDataType = uint8_t(code);
        e.byDataTypeSize = uint8_t(fnmodel::NaturalSize(unsigned(code)));
    } else if (const int unnamed = UnnamedTypeCode(row.strDataType); unnamed >= 0) {
        // An entry whose type has no name keeps its code and size.
        e.byDataType = uint8_t(unnamed);
        e.byDataTypeSize = uint8_t(DecimalValue(row.strSize));
    }
    // Any other text names no type: code 0, size 0 (the zero of the entry).
    e.FrameOrder = uint32_t(row.nReverseFrame);
    e.ByteOrder = uint32_t(row.nSwapByte);
    e.WordOrder = uint32_t(row.nSwapWord);
    e.DWordOrder = uint32_t(row.nSwapDWord);
    return e;
}

} // namespace mbui
