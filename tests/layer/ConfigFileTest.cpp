// The "[Functions]" text: what the reader accepts, stores and refuses, and what the writer puts out.
#include <cstring>

#include "LayerTestSupport.h"

namespace {

const char kDefaultText[] =
    "[Functions]\r\nFunction:  01\r\nRead:  03\r\nWrite:  16\r\nType:  06\r\nSize:  02\r\n"
    "FrameOrder:  00\r\nByteOrder:  00\r\nWordOrder:  00\r\nDWordOrder:  00\r\n[End]\r\n";

struct Def {
    uint16_t id;
    uint8_t read, write, type, size;
    uint32_t frame, byte, word, dword;
};

CModbusFunction Make(const Def& d) {
    CModbusFunction f = {};
    f.wFunction = d.id;
    f.byReadCode = d.read;
    f.byWriteCode = d.write;
    f.byDataType = d.type;
    f.byDataTypeSize = d.size;
    f.FrameOrder = d.frame;
    f.ByteOrder = d.byte;
    f.WordOrder = d.word;
    f.DWordOrder = d.dword;
    return f;
}

std::string Describe(const CModbusFunction& f) {
    char b[160];
    std::snprintf(b, sizeof b, "id %u read %u write %u type %u size %u orders %u %u %u %u", f.wFunction,
                  f.byReadCode, f.byWriteCode, f.byDataType, f.byDataTypeSize, f.FrameOrder, f.ByteOrder,
                  f.WordOrder, f.DWordOrder);
    return b;
}

// Field by field: the padding byte at the end of the record holds whatever was there before.
bool SameFunction(const CModbusFunction& a, const CModbusFunction& b) {
    return a.N1 == b.N1 && a.N2 == b.N2 && a.N3 == b.N3 && a.wCount == b.wCount && a.wAddress == b.wAddress &&
           a.wOffset == b.wOffset && a.FrameOrder == b.FrameOrder && a.ByteOrder == b.ByteOrder &&
           a.WordOrder == b.WordOrder && a.DWordOrder == b.DWordOrder && a.wFunction == b.wFunction &&
           a.byCpu == b.byCpu && a.byDataType == b.byDataType && a.byDataTypeSize == b.byDataTypeSize &&
           a.byReadCode == b.byReadCode && a.byWriteCode == b.byWriteCode;
}

// Every entry of table as expected: the listed definitions at index id - 1, everything else zero.
void ExpectTable(const CModbusFunction* table, const std::vector<Def>& defs) {
    std::vector<CModbusFunction> expected(FUNCTION_TABLE_SIZE, CModbusFunction{});
    for (const Def& d : defs)
        expected[d.id - 1] = Make(d);
    for (int i = 0; i < FUNCTION_TABLE_SIZE; ++i) {
        if (!SameFunction(table[i], expected[i]))
            ADD_FAILURE() << "entry " << i << ": " << Describe(table[i]) << ", expected "
                          << Describe(expected[i]);
    }
}

// One definition in the reader's syntax.
std::string Definition(const char* id, const char* read = "3", const char* write = "16",
                       const char* type = "6", const char* size = "2") {
    return std::string("Function: ") + id + "\nRead: " + read + "\nWrite: " + write + "\nType: " + type +
           "\nSize: " + size + "\nFrameOrder: 0\nByteOrder: 0\nWordOrder: 0\nDWordOrder: 0\n";
}

class ConfigFileTest : public ::testing::Test {
  protected:
    void SetUp() override { std::memset(FunctionTable, 0, sizeof FunctionTable); }
    void TearDown() override { std::memset(FunctionTable, 0, sizeof FunctionTable); }
};

struct ReadCase {
    const char* name;
    std::string text;
    bool ok;
    std::vector<Def> table;          // FunctionTable afterwards (empty after a failure)
    std::vector<std::string> traces; // trace lines written
};

const Def kDefault = {1, 3, 16, 6, 2, 0, 0, 0, 0};

std::string Err(const char* m) {
    return std::string("ReadConfigFile error: ") + m + "!";
}
std::string Skip(const char* id) {
    return std::string("ReadConfigFile warning: function id ") + id +
           " outside 1 to 500, definition skipped!";
}

const std::vector<ReadCase>& ReadCases() {
    static const std::vector<ReadCase> cases = {
        {"default text", kDefaultText, true, {kDefault}, {}},
        {"tabs and runs of white space",
         "\t[Functions]  \n\n Function:\t1 Read:\t\t3\r\rWrite: 16 Type: 6 Size: 2 "
         "FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0 [End]",
         true,
         {kDefault},
         {}},
        {"read 65 3 and write 65 01",
         "[Functions] " + Definition("4", "65 3", "65 01") + "[End]",
         true,
         {{4, 63, 61, 6, 2, 0, 0, 0, 0}},
         {}},
        {"read 65 03 and write 65 2",
         "[Functions] " + Definition("4", "65 03", "65 2") + "[End]",
         true,
         {{4, 63, 62, 6, 2, 0, 0, 0, 0}},
         {}},
        // The sub-functions of 65 that a table holds are 1 to 3 (61 to 63); "65 5" would read as the plain
        // code 65, which is written "065".
        {"65 takes the sub-functions 1 to 3",
         "[Functions] " + Definition("4", "65 5", "065") + "[End]",
         false,
         {},
         {Err("function 4: Read: 65 5 names no sub-function of 65 (1 to 3)")}},
        {"065 is code 65",
         "[Functions] " + Definition("4", "065", "065") + "[End]",
         true,
         {{4, 65, 65, 6, 2, 0, 0, 0, 0}},
         {}},
        {"065 is a plain code",
         "[Functions] " + Definition("4", "065 3") + "[End]",
         false,
         {},
         {Err("'Write:' expected!")}},
        {"65 at the very end",
         "[Functions] Function: 4 Read: 65",
         false,
         {},
         {Err("function 4: the text ends after 'Read:', without its value")}},
        {"missing [End]", "[Functions] " + Definition("1"), false, {}, {Err("'Function:' expected!")}},
        {"header only", "[Functions]", false, {}, {Err("'Function:' expected!")}},
        {"empty table", "[Functions]\r\n[End]\r\n", true, {}, {}},
        // A text cut off inside a definition is refused, however little is missing.
        {"ends right after DWordOrder:",
         "[Functions] Function: 9 Read: 4 Write: 6 Type: 4 Size: 2 FrameOrder: 1 ByteOrder: 1 WordOrder: 1 "
         "DWordOrder:",
         false,
         {},
         {Err("function 9: the text ends after 'DWordOrder:', without its value")}},
        {"ends right after Function:",
         "[Functions] Function:",
         false,
         {},
         {Err("the text ends after 'Function:', without its value")}},
        {"anything after [End] is ignored",
         "[Functions] " + Definition("2") + "[End] Function: x garbage",
         true,
         {{2, 3, 16, 6, 2, 0, 0, 0, 0}},
         {}},
        {"empty text", "", false, {}, {Err("[Functions] not found!")}},
        {"white space only", " \r\n\t ", false, {}, {Err("[Functions] not found!")}},
        {"lower-case header",
         "[functions] " + Definition("1") + "[End]",
         false,
         {},
         {Err("[Functions] not found!")}},
        {"lower-case function",
         "[Functions] function: 1 Read: 3 [End]",
         false,
         {},
         {Err("'Function:' expected!")}},
        {"lower-case read", "[Functions] Function: 1 read: 3 [End]", false, {}, {Err("'Read:' expected!")}},
        {"keyword without colon",
         "[Functions] Function: 1 Read 3 [End]",
         false,
         {},
         {Err("'Read:' expected!")}},
        {"keywords out of order",
         "[Functions] Function: 1 Write: 16 Read: 3 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 "
         "DWordOrder: 0 [End]",
         false,
         {},
         {Err("'Read:' expected!")}},
        {"id 5 twice: the second wins",
         "[Functions] " + Definition("5", "3", "16", "6", "2") + Definition("5", "4", "6", "8", "4") +
             "[End]",
         true,
         {{5, 4, 6, 8, 4, 0, 0, 0, 0}},
         {}},
        {"ids at both ends of the table",
         "[Functions] " + Definition("500", "4") + Definition("1", "3") + "[End]",
         true,
         {{1, 3, 16, 6, 2, 0, 0, 0, 0}, {500, 4, 16, 6, 2, 0, 0, 0, 0}},
         {}},
        {"id 300 is kept",
         "[Functions] " + Definition("300") + "[End]",
         true,
         {{300, 3, 16, 6, 2, 0, 0, 0, 0}},
         {}},
        {"id 0 is skipped, the rest loads",
         "[Functions] " + Definition("0") + Definition("7") + "[End]",
         true,
         {{7, 3, 16, 6, 2, 0, 0, 0, 0}},
         {Skip("0")}},
        {"ids -1 and 501 are skipped",
         "[Functions] " + Definition("-1") + Definition("501") + Definition("8", "4") + "[End]",
         true,
         {{8, 4, 16, 6, 2, 0, 0, 0, 0}},
         {Skip("-1"), Skip("501")}},
        // 2^32 + 1 must not wrap round to id 1, nor 65537 to id 1 of a 16-bit field.
        {"huge ids never wrap into the table",
         "[Functions] " + Definition("4294967297") + Definition("65537") + "[End]",
         true,
         {},
         {Skip("4294967297"), Skip("65537")}},
        {"an id that is no number is skipped",
         "[Functions] " + Definition("one") + "[End]",
         true,
         {},
         {Skip("one")}},
        {"skipped definition still has to be complete",
         "[Functions] Function: 0 Read: 3 Write: 16 Type: 6 [End]",
         false,
         {},
         {Err("'Size:' expected!")}},
        // A value that does not fit its field refuses the text: its low 8 bits would name another code,
        // type or size than the one written.
        {"write code 272",
         "[Functions] " + Definition("3", "3", "272") + "[End]",
         false,
         {},
         {Err("function 3: Write: 272 does not fit (0 to 255)")}},
        {"read code 65 200",
         "[Functions] " + Definition("3", "65 200") + "[End]",
         false,
         {},
         {Err("function 3: Read: 65 200 names no sub-function of 65 (1 to 3)")}},
        {"type 262",
         "[Functions] " + Definition("3", "3", "16", "262") + "[End]",
         false,
         {},
         {Err("function 3: Type: 262 does not fit (0 to 255)")}},
        {"size 258",
         "[Functions] " + Definition("3", "3", "16", "10", "258") + "[End]",
         false,
         {},
         {Err("function 3: Size: 258 does not fit (0 to 255)")}},
        {"size -1",
         "[Functions] " + Definition("3", "3", "16", "10", "-1") + "[End]",
         false,
         {},
         {Err("function 3: Size: -1 does not fit (0 to 255)")}},
        {"order 256",
         "[Functions] Function: 3 Read: 3 Write: 16 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 "
         "DWordOrder: 256 [End]",
         false,
         {},
         {Err("function 3: DWordOrder: 256 does not fit (0 to 255)")}},
        {"largest values fit",
         "[Functions] Function: 3 Read: 255 Write: 65 3 Type: 255 Size: 255 FrameOrder: 255 ByteOrder: 0 "
         "WordOrder: 2 DWordOrder: 1 [End]",
         true,
         {{3, 255, 63, 255, 255, 255, 0, 2, 1}},
         {}},
        {"leading number of a token, 0 without one",
         "[Functions] Function: 3x Read: 4abc Write: +6 Type: x7 Size: 04 FrameOrder: -0 ByteOrder: 1.5 "
         "WordOrder: "
         "- DWordOrder: 12e3 [End]",
         true,
         {{3, 4, 6, 0, 4, 0, 1, 0, 12}},
         {}},
        {"fields are stored unchecked",
         "[Functions] " + Definition("6", "99", "0", "12", "0") + "[End]",
         true,
         {{6, 99, 0, 12, 0, 0, 0, 0, 0}},
         {}},
    };
    return cases;
}

TEST_F(ConfigFileTest, ReaderOnTexts) {
    for (const ReadCase& c : ReadCases()) {
        SCOPED_TRACE(c.name);
        std::memset(FunctionTable, 0xA5, sizeof FunctionTable); // nothing of before may survive
        LogCapture log;
        EXPECT_EQ(ReadConfigFile(c.text.c_str(), FunctionTable), c.ok ? TRUE : FALSE);
        EXPECT_EQ(log.Lines(), c.traces);
        ExpectTable(FunctionTable, c.ok ? c.table : std::vector<Def>{});
    }
}

// Every keyword of a definition in turn replaced by a wrong one names exactly that keyword.
TEST_F(ConfigFileTest, EachMissingKeywordIsNamed) {
    const char* keys[] = {
        "Read:", "Write:", "Type:", "Size:", "FrameOrder:", "ByteOrder:", "WordOrder:", "DWordOrder:"};
    for (const char* missing : keys) {
        SCOPED_TRACE(missing);
        std::string text = "[Functions] Function: 1";
        for (const char* k : keys)
            text += std::string(" ") + (k == missing ? "Other:" : k) + " 1";
        text += " [End]";
        std::memset(FunctionTable, 0xA5, sizeof FunctionTable);
        LogCapture log;
        EXPECT_FALSE(ReadConfigFile(text.c_str(), FunctionTable));
        EXPECT_EQ(log.Lines(),
                  std::vector<std::string>{Err((std::string("'") + missing + "' expected!").c_str())});
        ExpectTable(FunctionTable, {});
    }
}

TEST_F(ConfigFileTest, OtherDestinationIsCopiedToTheProcessTable) {
    std::vector<CModbusFunction> dest(FUNCTION_TABLE_SIZE);
    std::memset(dest.data(), 0x5A, dest.size() * sizeof(CModbusFunction));
    ASSERT_TRUE(ReadConfigFile(kDefaultText, dest.data()));
    ExpectTable(dest.data(), {kDefault});
    ExpectTable(FunctionTable, {kDefault});
}

TEST_F(ConfigFileTest, FailureEmptiesTheProcessTableAndKeepsWhatTheDestinationGot) {
    std::vector<CModbusFunction> dest(FUNCTION_TABLE_SIZE);
    ASSERT_TRUE(ReadConfigFile(kDefaultText, FunctionTable));
    const std::string text = "[Functions] " + Definition("2") + Definition("3") + "Function: 4 Read: 3 [End]";
    EXPECT_FALSE(ReadConfigFile(text.c_str(), dest.data()));
    ExpectTable(FunctionTable, {});
    ExpectTable(dest.data(), {{2, 3, 16, 6, 2, 0, 0, 0, 0}, {3, 3, 16, 6, 2, 0, 0, 0, 0}});
}

TEST_F(ConfigFileTest, MissingHeaderLeavesTheDestinationAlone) {
    std::vector<CModbusFunction> dest(FUNCTION_TABLE_SIZE, Make({12, 3, 16, 6, 2, 0, 0, 0, 0}));
    ASSERT_TRUE(ReadConfigFile(kDefaultText, FunctionTable));
    EXPECT_FALSE(ReadConfigFile("Function: 1", dest.data()));
    ExpectTable(FunctionTable, {});
    for (const CModbusFunction& f : dest)
        ASSERT_EQ(f.wFunction, 12);
}

TEST_F(ConfigFileTest, TextOfATableOfItsOwnLeavesTheProcessTableAlone) {
    ASSERT_TRUE(ReadConfigFile(kDefaultText, FunctionTable));
    std::vector<CModbusFunction> own(FUNCTION_TABLE_SIZE);
    const std::string text = "[Functions] " + Definition("2") + Definition("3") + "[End]";
    ASSERT_TRUE(ReadConfigText(text.c_str(), own.data()));
    ExpectTable(own.data(), {{2, 3, 16, 6, 2, 0, 0, 0, 0}, {3, 3, 16, 6, 2, 0, 0, 0, 0}});
    const std::string bad = "[Functions] " + Definition("4") + "Function: 5 Read: 3 [End]";
    EXPECT_FALSE(ReadConfigText(bad.c_str(), own.data()));
    ExpectTable(own.data(), {{4, 3, 16, 6, 2, 0, 0, 0, 0}}); // what was read before the error
    ExpectTable(FunctionTable, {kDefault});
    // The writer renders the table it is given, in the process table's layout.
    std::vector<CModbusFunction> same(FunctionTable, FunctionTable + FUNCTION_TABLE_SIZE);
    EXPECT_STREQ(WriteConfigText(same.data()), WriteConfigFile());
}

TEST_F(ConfigFileTest, NullTextAndNullDestination) {
    ASSERT_TRUE(ReadConfigFile(kDefaultText, nullptr)); // the process table is the destination
    ExpectTable(FunctionTable, {kDefault});
    EXPECT_FALSE(ReadConfigFile(nullptr, FunctionTable));
    ExpectTable(FunctionTable, {});
}

TEST_F(ConfigFileTest, WriterLayout) {
    struct Case {
        const char* name;
        std::vector<CModbusFunction> entries; // placed at index wFunction - 1
        std::string text;
    };
    CModbusFunction orders = Make({10, 200, 62, 9, 8, 0x12345, 1, 0xFFFF, 256});
    const std::vector<Case> cases = {
        {"empty table", {}, "[Functions]\r\n[End]\r\n"},
        {"default table",
         {Make(kDefault)},
         "[Functions]\r\nFunction:\t1\r\nRead:\t3\r\nWrite:\t16\r\nType:\t6\r\nSize:\t2\r\nFrameOrder:\t0\r\n"
         "ByteOrder:\t0\r\nWordOrder:\t0\r\nDWordOrder:\t0\r\n[End]\r\n"},
        {"function 65 codes and 16-bit orders, ascending ids",
         {orders, Make({3, 63, 61, 0, 1, 0, 0, 0, 0})},
         "[Functions]\r\n"
         "Function:\t3\r\nRead:\t65\t3\r\nWrite:\t65\t1\r\nType:\t0\r\nSize:\t1\r\nFrameOrder:"
         "\t0\r\nByteOrder:\t0\r\n"
         "WordOrder:\t0\r\nDWordOrder:\t0\r\n"
         "Function:\t10\r\nRead:\t200\r\nWrite:\t65\t2\r\nType:\t9\r\nSize:\t8\r\nFrameOrder:\t9029\r\n"
         "ByteOrder:\t1\r\nWordOrder:\t65535\r\nDWordOrder:\t256\r\n"
         "[End]\r\n"},
        {"a plain code 65 keeps its leading zero",
         {Make({2, 65, 65, 6, 2, 0, 0, 0, 0})},
         "[Functions]\r\nFunction:\t2\r\nRead:\t065\r\nWrite:\t065\r\nType:\t6\r\nSize:\t2\r\nFrameOrder:"
         "\t0\r\n"
         "ByteOrder:\t0\r\nWordOrder:\t0\r\nDWordOrder:\t0\r\n[End]\r\n"},
        {"codes around 61 to 63 are plain",
         {Make({500, 60, 64, 0, 0, 0, 0, 0, 0})},
         "[Functions]\r\nFunction:\t500\r\nRead:\t60\r\nWrite:\t64\r\nType:\t0\r\nSize:\t0\r\nFrameOrder:"
         "\t0\r\n"
         "ByteOrder:\t0\r\nWordOrder:\t0\r\nDWordOrder:\t0\r\n[End]\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(FunctionTable, 0, sizeof FunctionTable);
        for (const CModbusFunction& f : c.entries)
            FunctionTable[f.wFunction - 1] = f;
        EXPECT_EQ(WriteConfigFile().str(), c.text);
    }
}

TEST_F(ConfigFileTest, WrittenTextReadsBackToTheSameTable) {
    const std::vector<std::vector<Def>> tables = {
        {kDefault},
        {},
        {{1, 63, 62, 11, 4, 1, 0, 1, 0},
         {2, 61, 61, 10, 255, 255, 255, 255, 255},
         {300, 20, 21, 6, 2, 0, 1, 0, 1},
         {500, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{4, 65, 65, 6, 2, 0, 0, 0, 0}, {5, 64, 66, 6, 2, 0, 0, 0, 0}, {6, 60, 255, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& defs : tables) {
        SCOPED_TRACE(defs.size());
        std::memset(FunctionTable, 0, sizeof FunctionTable);
        for (const Def& d : defs)
            FunctionTable[d.id - 1] = Make(d);
        const CString text = WriteConfigFile();
        std::memset(FunctionTable, 0xA5, sizeof FunctionTable);
        ASSERT_TRUE(ReadConfigFile(text, FunctionTable)) << text.c_str();
        ExpectTable(FunctionTable, defs);
    }
}

TEST_F(ConfigFileTest, DefaultTextRoundTrips) {
    ASSERT_TRUE(ReadConfigFile(kDefaultText, FunctionTable));
    const CString text = WriteConfigFile();
    ASSERT_TRUE(ReadConfigFile(text, FunctionTable));
    ExpectTable(FunctionTable, {kDefault});
    EXPECT_EQ(WriteConfigFile().str(), text.str());
}

} // namespace

namespace {

// The shared reader's own report, which mbhost words for a person: the line, what was expected,
// what was found; and what it takes but no tag could use.
TEST(FunctionTextReport, NamesTheLineAndTheToken) {
    const struct {
        const char* text;
        const char* describe;
    } cases[] = {
        {"", "line 1: '[Functions]' expected as the first word, but the text is empty"},
        {"hello\n", "line 1: '[Functions]' expected, found 'hello'"},
        {"[Functions]\n\nFunction: 1\nRaed: 3\n", "line 4: 'Read:' expected, found 'Raed:'"},
        {"[Functions]\nFunction: 1 Read: 3 Write: 16 Type: 6 Size: 2\nFrameOrder: 0 ByteOrder: 0 WordOrder: "
         "0 "
         "DWordOrder: 0\n\n",
         "line 3: 'Function:' expected, but the text ends (a table ends with [End])"},
        {"[Functions]\nFunction: 5\nRead: 3\nWrite: 272\n",
         "line 4: function 5: Write: 272 does not fit (0 to 255)"},
        {"[Functions]\nFunction: 5\nRead: 3\nWrite:",
         "line 4: function 5: the text ends after 'Write:', without its value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const functext::ParseResult r = functext::Parse(c.text);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.Describe(), c.describe);
    }
    const functext::ParseResult r = functext::Parse("[Functions]\nFunction: 9999 Read: 3 Write: 16 Type: 6 "
                                                    "Size: 2 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 "
                                                    "DWordOrder: 0\nFunction: 2 Read: 3 Write: 16 Type: 99 "
                                                    "Size: 2 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 "
                                                    "DWordOrder: 0\n[End]\n");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(
        functext::Problems(r),
        (std::vector<std::string>{
            "line 2: function id 9999 is outside 1 to 500 (no tag can use it)",
            "line 3: function 2 cannot be read or written: data type 99 has no name (the types are 0 bit "
            "to 11 bcd)",
        }));
}

} // namespace
