// The function model by itself: which code, type and size a direction serves (and why not), what
// one request of it may carry, the addresses it covers and what its answer must hold. The builder,
// the planner and the answer check are tested through their own suites; these rows pin the rules
// they all ask.
#include <gtest/gtest.h>

#include "FunctionModel.h"

namespace {

using namespace fnmodel;

struct JudgeCase {
    const char* name;
    bool write;
    uint8_t code, type, size;
    Layout layout;
    const char* reason;   // "" when served
    uint32_t maxElements; // one request, within the protocol's limits
    uint32_t wireBytes;   // one element in the data field (0: bits)
};

const JudgeCase kJudged[] = {
    // What works: each family with the types it carries.
    {"coils", false, 1, kWord, 2, Layout::ReadBits, "", 2000, 0},
    {"words", false, 3, kWord, 2, Layout::ReadRegisters, "", 125, 2},
    {"a word of size 0 takes its own size", false, 3, kWord, 0, Layout::ReadRegisters, "", 125, 2},
    {"bytes in pairs", false, 4, kByte, 1, Layout::ReadRegisters, "", 250, 1},
    {"floats", false, 3, kFloat, 4, Layout::ReadRegisters, "", 62, 4},
    {"doubles", false, 3, kDouble, 8, Layout::ReadRegisters, "", 31, 8},
    {"strings of an odd size", false, 3, kString, 5, Layout::ReadRegisters, "", 41, 6},
    {"bcd of 8 bytes is read", false, 3, kBcd, 8, Layout::ReadRegisters, "", 31, 8},
    {"exception status as bits", false, 7, kBit, 0, Layout::ExceptionStatus, "", 8, 0},
    {"exception status as a byte", false, 7, kByte, 1, Layout::ExceptionStatus, "", 1, 1},
    {"file records are words", false, 20, kFloat, 2, Layout::FileRead, "", 124, 2},
    {"65 03", false, 63, kWord, 2, Layout::UserRead, "", 125, 2},
    {"61 on the read side is a code of its own", false, 61, kWord, 2, Layout::QuantityRead, "", 125, 2},
    {"bits from a code of the user's own", false, 100, kBit, 0, Layout::QuantityRead, "", 2000, 0},
    {"single coil", true, 5, kFloat, 4, Layout::WriteCoil, "", 1, 0},
    {"single register of two bytes", true, 6, kChar, 1, Layout::WriteRegister, "", 2, 1},
    {"coils", true, 15, kWord, 2, Layout::WriteCoils, "", 1968, 0},
    {"registers", true, 16, kDword, 4, Layout::WriteRegisters, "", 61, 4},
    {"file records", true, 21, kWord, 2, Layout::FileWrite, "", 122, 2},
    {"mask write whatever the size", true, 22, kDouble, 3, Layout::MaskWrite, "", 2, 8},
    {"65 01 carries nothing", true, 61, kString, 0, Layout::UserCommand, "", 0, 0},
    {"a code of the user's own", true, 100, kWord, 2, Layout::QuantityWrite, "", 123, 2},
    // What cannot be served, and why.
    {"no code", false, 0, kWord, 2, Layout::None, "it has no read function (code 0)", 0, 2},
    {"code with bit 7", false, 200, kWord, 2, Layout::None,
     "function code 200 has bit 7 set, which marks exception answers: no slave answers it", 0, 2},
    {"coils cannot be read with 15", false, 15, kWord, 2, Layout::QuantityRead,
     "function code 15 writes coils, it reads nothing", 125, 2},
    {"float of 2 bytes", false, 3, kFloat, 2, Layout::ReadRegisters, "type float takes 4 bytes, not 2", 62,
     4},
    {"double of 4 bytes", false, 3, kDouble, 4, Layout::ReadRegisters, "type double takes 8 bytes, not 4", 31,
     8},
    {"bcd of 3 bytes", false, 3, kBcd, 3, Layout::ReadRegisters, "type bcd reads 2, 4 or 8 bytes, not 3", 62,
     4},
    {"bcd of 8 bytes is not written", true, 16, kBcd, 8, Layout::WriteRegisters,
     "type bcd writes 2 or 4 bytes, not 8", 30, 8},
    {"string of no size", false, 3, kString, 0, Layout::ReadRegisters,
     "type string needs a size of 1 byte or more, not 0", 0, 0},
    {"type without a name", false, 3, 13, 2, Layout::ReadRegisters,
     "data type 13 has no name (the types are 0 bit to 11 bcd)", 0, 0},
    {"bits from registers", false, 3, kBit, 0, Layout::ReadRegisters,
     "type bit is read with function code 1 or 2, not 3", 125, 0},
    {"bits to registers", true, 16, kBit, 0, Layout::WriteRegisters,
     "type bit is written with function code 5 or 15, not 16", 123, 0},
    {"exception status as a word", false, 7, kWord, 2, Layout::ExceptionStatus,
     "function code 7 answers one byte, type word takes 2", 1, 2},
    {"single register of a dword", true, 6, kDword, 4, Layout::WriteRegister,
     "function code 6 writes one register, type dword takes 2", 0, 4},
};

TEST(FunctionModel, WhatEachDirectionServes) {
    for (const JudgeCase& c : kJudged) {
        SCOPED_TRACE(c.name);
        const Verdict v = Judge(c.write, c.code, c.type, c.size);
        EXPECT_EQ(v.fn.layout, c.layout);
        EXPECT_EQ(v.Reason(), c.reason);
        EXPECT_EQ(v.Ok(), *c.reason == '\0');
        EXPECT_EQ(MaxElements(v), c.maxElements);
        EXPECT_EQ(v.WireBytes(), c.wireBytes);
    }
}

TEST(FunctionModel, WireCodesAndWhatSplits) {
    EXPECT_EQ(ReadFunction(63).wireCode, 65);
    EXPECT_EQ(ReadFunction(63).sub, 3);
    EXPECT_EQ(WriteFunction(62).wireCode, 65);
    EXPECT_EQ(WriteFunction(62).sub, 2);
    EXPECT_EQ(ReadFunction(62).wireCode, 62);
    for (uint8_t code : {1, 2, 3, 4, 20})
        EXPECT_TRUE(ReadFunction(code).split) << int(code);
    for (uint8_t code : {5, 6, 15, 16, 21})
        EXPECT_TRUE(WriteFunction(code).split) << int(code);
    // No address to step through, or a layout of its own: one request holds the whole tag.
    for (uint8_t code : {7, 63, 100})
        EXPECT_FALSE(ReadFunction(code).split) << int(code);
    for (uint8_t code : {22, 61, 100})
        EXPECT_FALSE(WriteFunction(code).split) << int(code);
}

TEST(FunctionModel, SpansAreNeverCutTo16Bits) {
    const struct {
        const char* name;
        Verdict v;
        uint16_t address;
        uint32_t offset, count;
        uint32_t start, quantity;
        bool within;
    } cases[] = {
        {"words", Judge(false, 3, kWord, 2), 100, 2, 3, 102, 3, true},
        {"dwords by element", Judge(false, 3, kDword, 4), 100, 2, 3, 104, 6, true},
        {"odd offset of bytes", Judge(false, 3, kByte, 1), 10, 3, 5, 11, 3, true},
        {"strings of 5", Judge(false, 3, kString, 5), 0, 1, 2, 3, 6, true},
        {"the last register", Judge(false, 3, kWord, 2), 0xFFFF, 0, 1, 0xFFFF, 1, true},
        {"one past it", Judge(false, 3, kWord, 2), 0xFFFF, 1, 1, 0x10000, 1, false},
        {"a dword across it", Judge(false, 4, kDword, 4), 0xFFFF, 0, 1, 0xFFFF, 2, false},
        {"coils up to the last", Judge(false, 1, kBit, 0), 0xFFF0, 0, 16, 0xFFF0, 16, true},
        {"mask write ignores the offset", Judge(true, 22, kWord, 2), 0x20, 5, 2, 0x20, 1, true},
        {"exception status has no address", Judge(false, 7, kBit, 0), 0xFFFF, 9, 8, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Span s = SpanOf(c.v, c.address, c.offset, c.count);
        EXPECT_EQ(s.start, c.start);
        EXPECT_EQ(s.quantity, c.quantity);
        EXPECT_EQ(WithinAddresses(s), c.within);
    }
}

TEST(FunctionModel, WhatAnAnswerMustHold) {
    const struct {
        const char* name;
        Verdict v;
        uint32_t quantity;
        uint32_t bytes;
        bool exact;
    } cases[] = {
        {"17 coils", Judge(false, 1, kBit, 0), 17, 3, true},
        {"10 registers", Judge(false, 3, kWord, 2), 10, 20, true},
        {"the status byte", Judge(false, 7, kByte, 1), 0, 1, true},
        {"4 records", Judge(false, 20, kWord, 2), 4, 8, true},
        {"65 03: at least the registers", Judge(false, 63, kWord, 2), 2, 4, false},
        {"a code of the user's own: at least the registers", Judge(false, 100, kWord, 2), 3, 6, false},
        {"an echo holds no data", Judge(true, 16, kWord, 2), 10, 0, true},
        {"65 01: whatever it says", Judge(true, 61, kWord, 2), 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AnswerData a = AnswerDataOf(c.v, c.quantity);
        EXPECT_EQ(a.bytes, c.bytes);
        EXPECT_EQ(a.exact, c.exact);
    }
}

TEST(FunctionModel, EntryProblemsNameTheDirection) {
    EXPECT_EQ(EntryProblem(3, 16, kWord, 2), "");
    EXPECT_EQ(EntryProblem(3, 0, kWord, 2), ""); // read only
    EXPECT_EQ(EntryProblem(0, 0, kWord, 2), "has no read and no write function (codes 0)");
    EXPECT_EQ(EntryProblem(3, 16, kFloat, 2), "cannot be read or written: type float takes 4 bytes, not 2");
    EXPECT_EQ(EntryProblem(7, 16, kWord, 2),
              "cannot be read: function code 7 answers one byte, type word takes 2");
    EXPECT_EQ(EntryProblem(3, 16, kBcd, 8), "cannot be written: type bcd writes 2 or 4 bytes, not 8");
    EXPECT_EQ(
        EntryProblem(200, 6, kDword, 4),
        "cannot be read: function code 200 has bit 7 set, which marks exception answers: no slave answers "
        "it; cannot be written: function code 6 writes one register, type dword takes 2");
}

} // namespace
