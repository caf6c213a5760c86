// The conversions between list rows, their texts and table entries.
#include <gtest/gtest.h>

#include "ui/FunctionRow.h"

namespace {

using namespace mbui;

// Field by field: the record has a padding byte.
bool SameEntry(const CModbusFunction& a, const CModbusFunction& b) {
    return a.wFunction == b.wFunction && a.byReadCode == b.byReadCode && a.byWriteCode == b.byWriteCode &&
           a.byDataType == b.byDataType && a.byDataTypeSize == b.byDataTypeSize &&
           a.FrameOrder == b.FrameOrder && a.ByteOrder == b.ByteOrder && a.WordOrder == b.WordOrder &&
           a.DWordOrder == b.DWordOrder && a.N1 == b.N1 && a.N2 == b.N2 && a.N3 == b.N3 &&
           a.wCount == b.wCount && a.wAddress == b.wAddress && a.wOffset == b.wOffset && a.byCpu == b.byCpu;
}

struct CodeText {
    unsigned code;
    const char* text;
};

TEST(FunctionRowCodes, CodeToTextShowsSubFunctionsOfSixtyFive) {
    const CodeText cases[] = {{1, "01"},     {3, "03"},     {16, "16"}, {61, "65 01"},
                              {62, "65 02"}, {63, "65 03"}, {60, "60"}, {64, "64"},
                              {200, "200"},  {0, "00"},     {65, "065"}};
    for (const auto& c : cases)
        EXPECT_STREQ(CodeToText(c.code), c.text) << c.code;
}

// The Read and Write boxes are read as the "[Functions]" text reads its codes: what does not fit is
// refused, never kept in its low 8 bits.
TEST(FunctionRowCodes, TextToCodeReadsAsTheTextReaderDoes) {
    const struct {
        const char* text;
        int code; // -1: refused
        const char* why;
    } cases[] = {{"65 03", 63, ""},
                 {"65 01", 61, ""},
                 {" 65  02 ", 62, ""},
                 {"200", 200, ""},
                 {"03", 3, ""},
                 {"065", 65, ""},
                 {"x1", 0, ""},
                 {"300", -1, "300 does not fit (0 to 255)"},
                 {"6512", -1, "6512 does not fit (0 to 255)"},
                 {"65", -1, "65 names no sub-function of 65 (1 to 3)"},
                 {"65 04", -1, "65 04 names no sub-function of 65 (1 to 3)"},
                 {"3 4", -1, "3 4 does not fit (0 to 255)"},
                 {"", -1, "is empty"}};
    for (const auto& c : cases) {
        uint8_t code = 0xEE;
        std::string why;
        EXPECT_EQ(TextToCode(c.text, code, why), c.code >= 0) << '"' << c.text << '"';
        if (c.code >= 0)
            EXPECT_EQ(int(code), c.code) << '"' << c.text << '"';
        else
            EXPECT_EQ(why, c.why) << '"' << c.text << '"';
    }
}

TEST(FunctionRowCodes, DecimalValueTakesLeadingDigitsAndSaturates) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {{"", 0},
                 {"abc", 0},
                 {"12ab", 12},
                 {"007", 7},
                 {" 42", 42},
                 {"-5", -5},
                 {"99999999999", INT32_MAX},
                 {"-99999999999", INT32_MIN}};
    for (const auto& c : cases)
        EXPECT_EQ(DecimalValue(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(DecimalValue(nullptr), 0);
}

TEST(FunctionRowTypes, SizesOfNamesAndReadableUnnamedCodes) {
    const struct {
        const char* name;
        unsigned size;
    } sizes[] = {{"bit", 0},    {"char", 1}, {"byte", 1},  {"int8", 1},   {"int16", 2},
                 {"int32", 4},  {"word", 2}, {"dword", 4}, {"float", 4},  {"double", 8},
                 {"string", 0}, {"bcd", 0},  {"Word", 0},  {"type 14", 0}};
    for (const auto& s : sizes)
        EXPECT_EQ(TypeSizeOfName(s.name), s.size) << s.name;
    EXPECT_STREQ(TypeText(6), "word");
    EXPECT_STREQ(TypeText(12), "type 12");
    EXPECT_STREQ(TypeText(14), "type 14");
}

TEST(FunctionRowEntries, EntryRowEntryKeepsEveryField) {
    const CModbusFunction entries[] = {
        {0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 7, 0, DT_DWORD, 4, 3, 16},
        {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 120, 0, DT_STRING, 17, 63, 62},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, DT_BCD, 4, 200, 61},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, DT_BIT, 0, 1, 15},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 14, 6, 3, 16}, // a type without a name survives
    };
    for (const CModbusFunction& e : entries) {
        const CFunctionRow row = RowFromEntry(e);
        const CModbusFunction back = EntryFromRow(row);
        EXPECT_TRUE(SameEntry(e, back)) << row.strFunction.c_str();
    }
}

TEST(FunctionRowEntries, RowTextsOfAnEntry) {
    const CModbusFunction e = {0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 7, 0, DT_FLOAT, 4, 63, 16};
    const CFunctionRow row = RowFromEntry(e);
    EXPECT_STREQ(row.strFunction, "07");
    EXPECT_STREQ(row.strRead, "65 03");
    EXPECT_STREQ(row.strWrite, "16");
    EXPECT_STREQ(row.strDataType, "float");
    EXPECT_STREQ(row.strSize, "04");
    EXPECT_EQ(row.nReverseFrame, 1);
    EXPECT_EQ(row.nSwapDWord, 1);
}

TEST(FunctionRowEntries, NamedTypesTakeTheirNaturalSizeAndUnknownTextsNone) {
    const struct {
        const char* type;
        const char* size;
        unsigned code, storedSize;
    } cases[] = {{"int16", "99", DT_INT16, 2}, {"bit", "01", DT_BIT, 0}, {"string", "251", DT_STRING, 251},
                 {"bcd", "02", DT_BCD, 2},     {"nonsense", "08", 0, 0}, {"type 300", "02", 0, 0}};
    for (const auto& c : cases) {
        CFunctionRow row;
        row.strFunction = "05";
        row.strDataType = c.type;
        row.strSize = c.size;
        const CModbusFunction e = EntryFromRow(row);
        EXPECT_EQ(e.byDataType, c.code) << c.type;
        EXPECT_EQ(e.byDataTypeSize, uint8_t(c.storedSize)) << c.type;
    }
}

} // namespace
