// What a Modbus function is, in one place: for every function code (and the sub-functions of 65)
// the layout of its request, the quantity one request may carry, what its answer holds, and which
// data types and sizes it serves. The "[Functions]" reader, the settings page, mbhost's checks,
// the request builder, the planner that cuts a tag into requests and the answer check all ask
// here, so that none of them keeps a rule of its own. The C++ standard library only.
//
// A table entry is judged once per direction (Judge): the verdict tells the layout, the data type
// its requests carry and what one element takes on the wire, or why no request of it can be built.
// Nothing here allocates except the texts of a refusal.
#pragma once

#include <cstdint>
#include <string>

namespace fnmodel {

// The table holds the functions 1 to 500.
constexpr unsigned kTableSize = 500;

// The function number whose entry a tag's N2 reaches: N2 itself from 256 to 500 when the table
// defines it, else its low byte (older tags rely on it: N2 1000 takes function 232); 0 names none.
template <typename Defined> unsigned EntryOfTag(unsigned n2, Defined defined) {
    if (n2 > 0xFF && n2 <= kTableSize && defined(n2)) return n2;
    return n2 & 0xFFu;
}

// Data-type codes of a table entry. 12 marks the packed coils of a multiple-coil write; it is
// never stored in a table.
enum DataType : uint8_t {
    kBit = 0,
    kChar = 1,
    kByte = 2,
    kInt8 = 3,
    kInt16 = 4,
    kInt32 = 5,
    kWord = 6,
    kDword = 7,
    kFloat = 8,
    kDouble = 9,
    kString = 10,
    kBcd = 11,
    kPackedCoils = 12,
    kNamedTypes = 12, // codes 0 to 11 have names
};

// Names of the codes 0 to 11, as the page shows them and the text's readers take them.
inline constexpr const char* kDataTypeNames[kNamedTypes] = {
    "bit", "char", "byte", "int8", "int16", "int32", "word", "dword", "float", "double", "string", "bcd"};
const char* TypeName(unsigned type); // nullptr for a code without a name
int TypeCode(const char* name);      // exact, case-sensitive; -1 when unknown

// The size in bytes a type has by itself (char 1 ... double 8); 0 for bit and for the types whose
// size the user gives (string, bcd).
unsigned NaturalSize(unsigned type);
// Bytes one string or bcd element of the given size takes on the wire: whole registers.
constexpr unsigned FieldBytes(unsigned size) {
    return size + (size & 1u);
}
// Largest element size of a string or bcd entry that the page's editor takes.
constexpr unsigned kMaxElementSize = 250;

// Codes 61, 62 and 63 of a table stand for function 65 with the sub-function 1, 2 or 3.
constexpr bool IsSubFunctionCode(unsigned code) {
    return code >= 61 && code <= 63;
}
// A function code whose low byte is 1, 2, 5 or 15 transfers bits, whatever the entry's type.
bool IsBitCode(unsigned code);
// "3", or "65 03" for 61 to 63.
std::string CodeText(unsigned code);

// The request layouts. The layout follows from the function code alone (and the direction).
enum class Layout : uint8_t {
    None,            // no request: code 0, or a code with bit 7 set (which marks exception answers)
    ReadBits,        // 1, 2: address, quantity; answer: byte count, packed bits
    ReadRegisters,   // 3, 4: address, quantity; answer: byte count, registers
    ExceptionStatus, // 7: nothing; answer: one byte of eight status bits
    FileRead,        // 20: one sub-request; answer: byte count, length, reference type, records
    UserRead,        // "65 03": sub-function, address, quantity; answer: sub, byte count, data
    QuantityRead,    // every other read code (a code of the user's own): quantity; answer: byte count, data
    WriteCoil,       // 5: address, FF 00 or 00 00; answer: echo
    WriteRegister,   // 6: address, value; answer: echo
    WriteCoils,      // 15: address, quantity, byte count, packed bits; answer: address, quantity
    WriteRegisters,  // 16: address, quantity, byte count, registers; answer: address, quantity
    FileWrite,       // 21: one sub-request with its records; answer: echo of the request
    MaskWrite,       // 22: address, AND mask, OR mask; answer: echo
    UserCommand,     // "65 01", "65 02": sub-function and one byte 1; answer: sub, byte count, data
    QuantityWrite,   // every other write code: address, quantity, byte count, data; answer: address, quantity
};

// One function code as the wire sees it.
struct Function {
    Layout layout = Layout::None;
    uint8_t wireCode = 0;     // the code on the wire: 65 for 61 to 63
    uint8_t sub = 0;          // the sub-function after 65, else 0
    uint16_t maxQuantity = 0; // units (coils, registers, records) one request may carry; 0: not counted
    bool split = false;       // a tag larger than one request is cut into requests at successive addresses
};

// The function of a read code, and of a write code, as a table stores them.
Function ReadFunction(uint8_t code);
Function WriteFunction(uint8_t code);

// Why a direction of an entry cannot be served.
enum class Fault : uint8_t {
    None,
    NoCode,          // function code 0: the entry has no function in this direction
    ExceptionCode,   // bit 7 set
    NotReadable,     // 15: packed coils can be written only
    TypeWithoutName, // a data type code above 11
    BitOnRegisters,  // type bit with a register function
    SizeOfType,      // a fixed-size type with another size
    StringSize,      // a string of size 0
    BcdSize,         // bcd of a size the direction cannot encode
    TypeOfCode,      // the function carries fewer bytes than one element of the type
};

// How the elements of a request map onto its coils or registers.
enum class Shape : uint8_t {
    None,     // no address (exception status, 65 01 and 65 02)
    Register, // the tag's register itself (a mask write)
    OneEach,  // one coil, bit or record per element
    Pairs,    // two 8-bit elements to a register, the first in the high byte
    Multiple, // a fixed number of registers per element
};

// What a table entry makes of one direction. The figures below are worked out once, by Judge, so
// that the requests of a tag ask nothing of the model but read them.
struct Verdict {
    Function fn;
    Fault fault = Fault::None;
    uint8_t code = 0; // as stored (61 to 63 for 65 xx)
    uint8_t type = 0; // the type its requests carry: bits for a bit code, words for file records
    uint8_t size = 0; // one element's size in bytes (the natural size for fixed types; 0 for bits)
    bool write = false;
    Shape shape = Shape::None;
    uint8_t wireBytes = 0;    // one element in the data field (whole registers for strings); 0: bits
    uint8_t registers = 0;    // registers per element for Shape::Multiple
    uint16_t maxElements = 0; // within the protocol's limits (even for 8-bit types); 0: no elements
    uint16_t maxQuantity =
        0; // the quantity field's limit of one request (bits of a code of the user's own: 2000)
    bool buildable = false; // a request of the stored type can be laid out (see Judge)

    bool Ok() const { return fault == Fault::None; }
    bool Bits() const { return type == kBit || type == kPackedCoils; }
    unsigned WireBytes() const { return wireBytes; }
    // Registers one element takes; 0 for bits and for 8-bit types (two share one register).
    unsigned RegistersPerElement() const { return registers; }
    // The refusal in words: "type float takes 4 bytes, not 2" (empty when Ok).
    std::string Reason() const;
};

// The verdict of one direction of an entry: code, type and size as stored. Whatever its fault, a
// request is buildable when its code has a layout and its stored type one the layout can state
// (a named type; packed coils with 15 only; bits only with a code that counts them): the request
// builder lays out such a request even where the planner would refuse the entry.
Verdict Judge(bool write, uint8_t code, uint8_t type, uint8_t size);

// What keeps a whole entry's tags from working, for the checks of a table (empty when both
// directions can be served; a direction with code 0 is one the entry does not have):
// "cannot be read: type float takes 4 bytes, not 2".
std::string EntryProblem(uint8_t readCode, uint8_t writeCode, uint8_t type, uint8_t size);

// Units (coils or registers) and their start of count elements that begin offset elements after
// address, as one request states them. Not cut to 16 bits: a range that runs past 65535 stays
// visible. For 8-bit types two elements share a register, the first in the high byte.
struct Span {
    uint32_t start = 0;
    uint32_t quantity = 0;
};
inline Span SpanOf(const Verdict& v, uint16_t address, uint32_t offset, uint32_t count) {
    switch (v.shape) {
    case Shape::None:
        return Span{};
    case Shape::Register:
        return Span{address, 1}; // whatever element the write starts at
    case Shape::OneEach:
        return Span{address + offset, count};
    case Shape::Pairs:
        // An odd offset starts in the register that holds it.
        return Span{address + offset / 2, (count + 1) / 2};
    case Shape::Multiple:
        break;
    }
    return Span{address + v.registers * offset, v.registers * count};
}
// True when the units of the span lie within the 65536 addresses of a table.
inline bool WithinAddresses(const Span& s) {
    return uint64_t(s.start) + s.quantity <= 0x10000u;
}

// The most elements one request of the verdict's function may carry within the protocol's limits
// (for 8-bit types an even number); 0 for layouts without elements. The framings may allow fewer.
inline uint32_t MaxElements(const Verdict& v) {
    return v.maxElements;
}
// Elements that dataBytes of a request's data field (or of an answer's) hold, even for 8-bit types.
inline uint32_t ElementsInBytes(const Verdict& v, uint32_t dataBytes) {
    if (v.Bits()) return 8 * dataBytes;
    if (v.shape == Shape::Pairs) return dataBytes & ~1u;
    return v.wireBytes ? dataBytes / v.wireBytes : 0;
}

// What the answer to a request holds, as far as the request tells it.
struct AnswerData {
    // Data bytes the answer must carry: exactly (standard functions) or at least (the user's own
    // functions, whose answers state their byte count); 0 with neither for answers without data.
    uint32_t bytes = 0;
    bool exact = true;
};
inline AnswerData AnswerDataOf(const Verdict& v, uint32_t quantity) {
    AnswerData a;
    switch (v.fn.layout) {
    case Layout::ReadBits:
        a.bytes = (quantity + 7) / 8;
        break;
    case Layout::ReadRegisters:
    case Layout::FileRead:
        a.bytes = 2 * quantity;
        break;
    case Layout::ExceptionStatus:
        a.bytes = 1;
        break;
    case Layout::UserRead:
    case Layout::QuantityRead:
        // Codes of the user's own state their byte count; an answer that holds the elements asked
        // for is taken, whatever follows them.
        a.bytes = v.Bits() ? (quantity + 7) / 8 : 2 * quantity;
        a.exact = false;
        break;
    case Layout::UserCommand:
    case Layout::QuantityWrite:
        // A byte count and data of the device's own.
        a.exact = false;
        break;
    default:
        break; // echoes: no data
    }
    return a;
}

} // namespace fnmodel
