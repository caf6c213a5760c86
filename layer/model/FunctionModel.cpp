#include "FunctionModel.h"

#include <cstring>

namespace fnmodel {

namespace {

// Natural sizes of the named types, by code; string and bcd are sized by the user.
constexpr uint8_t kSizes[kNamedTypes] = {0, 1, 1, 1, 2, 4, 2, 4, 4, 8, 0, 0};

// The protocol's limits per request. A PDU holds at most 253 bytes (function code and data):
// 250 data bytes of an answer after code and byte count; 246 of a multiple write after code,
// address, quantity and byte count.
constexpr uint16_t kReadBits = 2000;
constexpr uint16_t kReadRegisters = 125;
constexpr uint16_t kWriteCoils = 1968;
constexpr uint16_t kWriteRegisters = 123;
// A file record answer: code, data length, then one sub-response of length, reference type and the
// records: 4 + 2n bytes. A file record write: code, length, reference type, file, record, record
// length and the records: 9 + 2n bytes.
constexpr uint16_t kFileReadRecords = 124;
constexpr uint16_t kFileWriteRecords = 122;
// The status byte of function 7 holds eight bits.
constexpr uint16_t kStatusBits = 8;

bool IsEightBit(unsigned type) {
    return type == kChar || type == kByte || type == kInt8;
}

std::string TypeText(unsigned type) {
    const char* name = TypeName(type);
    return name ? std::string("type ") + name : "data type " + std::to_string(type);
}

} // namespace

const char* TypeName(unsigned type) {
    return type < kNamedTypes ? kDataTypeNames[type] : nullptr;
}

int TypeCode(const char* name) {
    if (!name) return -1;
    for (unsigned i = 0; i < kNamedTypes; ++i)
        if (std::strcmp(name, kDataTypeNames[i]) == 0) return int(i);
    return -1;
}

unsigned NaturalSize(unsigned type) {
    return type < kNamedTypes ? kSizes[type] : 0;
}

bool IsBitCode(unsigned code) {
    switch (code & 0xFFu) {
    case 1:
    case 2:
    case 5:
    case 15:
        return true;
    default:
        return false;
    }
}

std::string CodeText(unsigned code) {
    if (IsSubFunctionCode(code)) return "65 0" + std::to_string(code - 60);
    return std::to_string(code);
}

Function ReadFunction(uint8_t code) {
    Function f;
    f.wireCode = code;
    // Bit 7 marks an exception answer: an answer to such a code is never a normal one.
    if (code == 0 || (code & 0x80)) return f;
    switch (code) {
    case 1:
    case 2:
        f.layout = Layout::ReadBits;
        f.maxQuantity = kReadBits;
        f.split = true;
        break;
    case 3:
    case 4:
        f.layout = Layout::ReadRegisters;
        f.maxQuantity = kReadRegisters;
        f.split = true;
        break;
    case 7:
        f.layout = Layout::ExceptionStatus;
        f.maxQuantity = kStatusBits;
        break;
    case 20:
        f.layout = Layout::FileRead;
        f.maxQuantity = kFileReadRecords;
        f.split = true;
        break;
    case 63:
        f.layout = Layout::UserRead;
        f.wireCode = 65;
        f.sub = 3;
        f.maxQuantity = kReadRegisters;
        break;
    default:
        // 61 and 62 on the read side go out as they are, like any code of the user's own.
        f.layout = Layout::QuantityRead;
        f.maxQuantity = kReadRegisters;
        break;
    }
    return f;
}

Function WriteFunction(uint8_t code) {
    Function f;
    f.wireCode = code;
    if (code == 0 || (code & 0x80)) return f;
    switch (code) {
    case 5:
        f.layout = Layout::WriteCoil;
        f.maxQuantity = 1;
        f.split = true;
        break;
    case 6:
        f.layout = Layout::WriteRegister;
        f.maxQuantity = 1;
        f.split = true;
        break;
    case 15:
        f.layout = Layout::WriteCoils;
        f.maxQuantity = kWriteCoils;
        f.split = true;
        break;
    case 16:
        f.layout = Layout::WriteRegisters;
        f.maxQuantity = kWriteRegisters;
        f.split = true;
        break;
    case 21:
        f.layout = Layout::FileWrite;
        f.maxQuantity = kFileWriteRecords;
        f.split = true;
        break;
    case 22:
        f.layout = Layout::MaskWrite;
        break;
    case 61:
    case 62:
        f.layout = Layout::UserCommand;
        f.wireCode = 65;
        f.sub = uint8_t(code - 60);
        break;
    default:
        f.layout = Layout::QuantityWrite;
        f.maxQuantity = kWriteRegisters;
        break;
    }
    return f;
}

namespace {

// The type and size a direction carries, or its fault.
Verdict JudgeTypes(bool write, uint8_t code, uint8_t type, uint8_t size) {
    Verdict v;
    v.fn = write ? WriteFunction(code) : ReadFunction(code);
    v.code = code;
    v.write = write;
    v.type = type;
    v.size = size;
    const auto fail = [&v](Fault f) {
        v.fault = f;
        return v;
    };
    if (code == 0) return fail(Fault::NoCode);
    if (v.fn.layout == Layout::None) return fail(Fault::ExceptionCode);
    // A bit code transfers bits whatever the entry says: single bits, or the packed coils of a
    // multiple-coil write.
    if (IsBitCode(code)) {
        if (code == 15 && !write) return fail(Fault::NotReadable);
        v.type = code == 15 ? uint8_t(kPackedCoils) : uint8_t(kBit);
        v.size = 0;
    }
    switch (v.fn.layout) {
    case Layout::ReadBits:
    case Layout::WriteCoil:
    case Layout::WriteCoils:
        return v;
    case Layout::FileRead:
    case Layout::FileWrite:
        // A file record counts registers whatever the entry says: its data are words.
        v.type = kWord;
        v.size = 2;
        return v;
    case Layout::MaskWrite:
    case Layout::UserCommand:
        // Two masks, or no value at all: the type plays no part.
        return v;
    default:
        break;
    }
    if (v.type == kBit) {
        // Bits from a code of the user's own: its quantity counts them, like a bit code's.
        if (v.fn.layout == Layout::QuantityRead || v.fn.layout == Layout::ExceptionStatus) return v;
        return fail(Fault::BitOnRegisters);
    }
    if (v.type >= kNamedTypes) return fail(Fault::TypeWithoutName);
    if (v.type == kString) {
        if (v.size == 0) return fail(Fault::StringSize);
    } else if (v.type == kBcd) {
        const bool ok = v.size == 2 || v.size == 4 || (v.size == 8 && !write);
        if (!ok) return fail(Fault::BcdSize);
    } else {
        // A fixed-size type takes its own size; 0 stands for it (an entry that was never given one).
        if (v.size != 0 && v.size != kSizes[v.type]) return fail(Fault::SizeOfType);
        v.size = kSizes[v.type];
    }
    if (v.fn.layout == Layout::ExceptionStatus && !IsEightBit(v.type)) return fail(Fault::TypeOfCode);
    if (v.fn.layout == Layout::WriteRegister &&
        FieldBytes(NaturalSize(v.type) ? NaturalSize(v.type) : v.size) > 2)
        return fail(Fault::TypeOfCode);
    return v;
}

// The figures of a verdict's requests: how elements map onto units, their bytes, how many fit.
void Measure(Verdict& v) {
    const bool bits = v.Bits();
    v.wireBytes = uint8_t(bits                                    ? 0
                          : (v.type == kString || v.type == kBcd) ? FieldBytes(v.size)
                                                                  : NaturalSize(v.type));
    v.registers = uint8_t(bits || IsEightBit(v.type) ? 0 : (v.wireBytes + 1) / 2);
    switch (v.fn.layout) {
    case Layout::ExceptionStatus:
    case Layout::UserCommand:
        v.shape = Shape::None;
        break;
    case Layout::MaskWrite:
        v.shape = Shape::Register;
        break;
    case Layout::FileRead:
    case Layout::FileWrite:
        v.shape = Shape::OneEach;
        break;
    default:
        v.shape = bits ? Shape::OneEach : IsEightBit(v.type) ? Shape::Pairs : Shape::Multiple;
        break;
    }
    const uint32_t q = v.fn.maxQuantity;
    uint32_t most = 0;
    switch (v.fn.layout) {
    case Layout::MaskWrite:
        most = 2; // the AND and the OR mask
        break;
    case Layout::UserCommand:
        break;
    case Layout::ExceptionStatus:
        most = bits ? q : 1;
        break;
    default:
        if (bits)
            most = v.fn.layout == Layout::QuantityRead ? kReadBits : q;
        else if (IsEightBit(v.type))
            most = 2 * q;
        else
            most = v.registers ? q / v.registers : 0;
        break;
    }
    v.maxElements = uint16_t(most);
    v.maxQuantity = bits && v.fn.layout == Layout::QuantityRead ? kReadBits : v.fn.maxQuantity;
}

} // namespace

Verdict Judge(bool write, uint8_t code, uint8_t type, uint8_t size) {
    Verdict v = JudgeTypes(write, code, type, size);
    Measure(v);
    const bool named = type < kNamedTypes || (write && type == kPackedCoils && code == 15);
    v.buildable = v.fn.layout != Layout::None && named && v.fault != Fault::BitOnRegisters &&
                  v.fault != Fault::NotReadable;
    return v;
}

std::string Verdict::Reason() const {
    const std::string codeText = "function code " + CodeText(code);
    switch (fault) {
    case Fault::None:
        return std::string();
    case Fault::NoCode:
        return write ? "it has no write function (code 0)" : "it has no read function (code 0)";
    case Fault::ExceptionCode:
        return codeText + " has bit 7 set, which marks exception answers: no slave answers it";
    case Fault::NotReadable:
        return codeText + " writes coils, it reads nothing";
    case Fault::TypeWithoutName:
        return TypeText(type) + " has no name (the types are 0 bit to 11 bcd)";
    case Fault::BitOnRegisters:
        return std::string("type bit is ") +
               (write ? "written with function code 5 or 15" : "read with function code 1 or 2") + ", not " +
               CodeText(code);
    case Fault::SizeOfType:
        return TypeText(type) + " takes " + std::to_string(NaturalSize(type)) + " bytes, not " +
               std::to_string(size);
    case Fault::StringSize:
        return "type string needs a size of 1 byte or more, not 0";
    case Fault::BcdSize:
        return write ? "type bcd writes 2 or 4 bytes, not " + std::to_string(size)
                     : "type bcd reads 2, 4 or 8 bytes, not " + std::to_string(size);
    case Fault::TypeOfCode:
        if (fn.layout == Layout::ExceptionStatus)
            return codeText + " answers one byte, " + TypeText(type) + " takes " +
                   std::to_string(WireBytes());
        return codeText + " writes one register, " + TypeText(type) + " takes " +
               std::to_string(RegistersPerElement());
    }
    return std::string();
}

std::string EntryProblem(uint8_t readCode, uint8_t writeCode, uint8_t type, uint8_t size) {
    if (readCode == 0 && writeCode == 0) return "has no read and no write function (codes 0)";
    const Verdict r = Judge(false, readCode, type, size);
    const Verdict w = Judge(true, writeCode, type, size);
    const bool badRead = readCode != 0 && !r.Ok();
    const bool badWrite = writeCode != 0 && !w.Ok();
    if (badRead && badWrite && r.Reason() == w.Reason()) return "cannot be read or written: " + r.Reason();
    std::string out;
    if (badRead) out = "cannot be read: " + r.Reason();
    if (badWrite) out += (out.empty() ? "" : "; ") + std::string("cannot be written: ") + w.Reason();
    return out;
}

} // namespace fnmodel
