// The function list and its editor: proposals, checks, pairing, bit rows, codes of function 65,
// limits, states, and the process table left alone.
#include "PageRig.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace uitest {
namespace {

// Item indexes of the editor's boxes.
enum { R01 = 0, R02, R03, R04, R07, R20, R6503, R200 };
enum { W05 = 0, W06, W15, W16, W21, W6501, W6502 };
enum { D_CHAR = 0, D_BYTE, D_INT8, D_INT16, D_INT32, D_WORD, D_DWORD, D_FLOAT, D_DOUBLE, D_STRING, D_BCD };

const char kTooLarge[] =
    "Error: invalid type size!\nThe maximum size allowed is 250 bytes.\nPlease enter a smaller size.";
const char kNullSize[] =
    "Error: invalid type size! The type size cannot be null.\nPlease enter a valid size.";
const char kBcdSize[] = "Error: type BCD only allows sizes 2 or 4.\nPlease modify the size.";
const char kNoType[] = "Please select a data type!";
const char kBadNumber[] = "Error: invalid function number!\nThe function number must be from 1 to "
                          "500.\nPlease enter another number.";
const char kListFull[] =
    "Error: the function list is full!\nAt most 500 functions can be stored.\nPlease remove a "
    "function before adding another one.";

class Editor : public PageRig {};

TEST_F(Editor, FreeNumberProposal) {
    const struct {
        std::vector<int> ids;
        const char* proposal;
    } cases[] = {{{1, 2, 4}, "03"}, {{}, "01"}, {{2, 3}, "01"}, {{1, 2, 3}, "04"}, {{100}, "01"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposal);
        config = CConfigData();
        std::vector<Def> defs;
        for (int id : c.ids)
            defs.push_back({id, 3, 16, 6, 2});
        OpenWith(defs);
        EXPECT_EQ(page->FirstFreeFunctionNumber(), uint16_t(std::atoi(c.proposal)));
        Click(IDC_ADD);
        EXPECT_STREQ(Text(IDC_FUNCTION), c.proposal);
        sheet->PressButton(PSBTN_CANCEL);
    }
}

TEST_F(Editor, ColumnTextsAndLabelEditsDiscarded) {
    OpenWith({{7, 63, 16, 8, 4}, {120, 4, 61, 10, 17}, {9, 1, 15, 0, 0}, {4, 3, 16, 14, 6}});
    EXPECT_EQ(Rows(), (std::vector<std::vector<std::string>>{{"04", "03", "16", "type 14", "06"},
                                                             {"07", "65 03", "16", "float", "04"},
                                                             {"09", "01", "15", "bit", "00"},
                                                             {"120", "04", "65 01", "string", "17"}}));
    AfxUserEditLabel(List(), 1, "99");
    AfxPumpMessages();
    EXPECT_EQ(Rows()[1][0], "07");
    // A type without a name survives the page unchanged.
    const auto stored = CloseAndStored();
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[0].wFunction, 4);
    EXPECT_EQ(stored[0].byDataType, 14);
    EXPECT_EQ(stored[0].byDataTypeSize, 6);
}

TEST_F(Editor, AddingAWordFunctionStoresIt) {
    OpenWith(Words({1}));
    AddRow(R04, -1, D_DWORD, nullptr, nullptr);
    EXPECT_TRUE(ui.messageBoxes.empty()) << MessageTexts()[0];
    EXPECT_EQ(Rows().back(), (std::vector<std::string>{"02", "04", "16", "dword", "04"}));
    EXPECT_TRUE(ListEnabled());
    const auto stored = CloseAndStored();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].wFunction, 2);
    EXPECT_EQ(stored[1].byReadCode, 4);
    EXPECT_EQ(stored[1].byWriteCode, 16);
    EXPECT_EQ(stored[1].byDataType, DT_DWORD);
    EXPECT_EQ(stored[1].byDataTypeSize, 4);
}

TEST_F(Editor, DuplicateNumberWhileAddingRestartsAdd) {
    OpenWith(Words({7, 100}));
    AddRow(R03, W16, D_WORD, nullptr, "7");
    ASSERT_EQ(ui.messageBoxes.size(), 1u);
    EXPECT_STREQ(ui.messageBoxes[0].text,
                 "Function 7 already included!\nPlease enter another function code.");
    EXPECT_STREQ(ui.messageBoxes[0].title, "Modbus driver error");
    EXPECT_EQ(ui.messageBoxes[0].icon, UINT(MB_ICONERROR));
    // A fresh proposal, still adding; the boxes keep their picks.
    EXPECT_STREQ(Text(IDC_FUNCTION), "01");
    EXPECT_FALSE(ListEnabled());
    EXPECT_EQ(page->GetEditorMode(), 1);
    EXPECT_EQ(Combo(IDC_READ)->GetCurSel(), R03);
    EXPECT_EQ(Combo(IDC_DATA)->GetCurSel(), D_WORD);
    EXPECT_EQ(List()->GetItemCount(), 2);

    // 10 is not 100.
    Type(IDC_FUNCTION, "10");
    Click(IDC_EDITOR_OK);
    EXPECT_EQ(ui.messageBoxes.size(), 1u);
    EXPECT_EQ(Numbers(), (std::vector<std::string>{"07", "100", "10"}));
}

TEST_F(Editor, DuplicateNumberWhileEditingKeepsTheEditorOpen) {
    OpenWith(Words({3, 5}));
    ClickRow(0);
    Click(IDC_EDIT);
    Click(IDC_EDITOR_OK); // number unchanged: no message
    EXPECT_TRUE(ui.messageBoxes.empty());
    EXPECT_TRUE(ListEnabled());

    ClickRow(0);
    Click(IDC_EDIT);
    Type(IDC_FUNCTION, "5");
    Click(IDC_EDITOR_OK);
    ASSERT_EQ(ui.messageBoxes.size(), 1u);
    EXPECT_STREQ(ui.messageBoxes[0].text,
                 "Function 5 already included!\nPlease enter another function code.");
    EXPECT_FALSE(ListEnabled());
    EXPECT_EQ(CWnd::GetFocus(), Item(IDC_FUNCTION));
    EXPECT_STREQ(Text(IDC_FUNCTION), "05");

    Type(IDC_FUNCTION, "8");
    Click(IDC_EDITOR_OK);
    EXPECT_EQ(Numbers(), (std::vector<std::string>{"08", "05"}));
}

struct CheckCase {
    const char* what;
    int read, write, data; // item indexes; data -1: no type selected
    const char* size;
    const char* number;
    const char* message; // null: accepted
};

TEST_F(Editor, EntryChecksInOrder) {
    const CheckCase cases[] = {
        {"bcd 3", R03, W16, D_BCD, "3", nullptr, kBcdSize},
        {"bcd 2", R03, W16, D_BCD, "2", nullptr, nullptr},
        {"bcd 4", R03, W16, D_BCD, "4", nullptr, nullptr},
        {"string 251", R03, W16, D_STRING, "251", nullptr, kTooLarge},
        {"string 250", R03, W16, D_STRING, "250", nullptr, nullptr},
        {"string 0", R03, W16, D_STRING, "0", nullptr, kNullSize},
        {"string empty", R03, W16, D_STRING, "", nullptr, kNullSize},
        {"no type", R03, W16, -1, "2", nullptr, kNoType},
        {"bit pair skips the checks", R01, W05, -1, nullptr, nullptr, nullptr},
        {"number 0", R03, W16, D_WORD, nullptr, "0", kBadNumber},
        {"number 501", R03, W16, D_WORD, nullptr, "501", kBadNumber},
        {"number 500", R03, W16, D_WORD, nullptr, "500", nullptr},
        {"number 65536", R03, W16, D_WORD, nullptr, "65536", kBadNumber},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.what);
        config = CConfigData();
        ui.messageBoxes.clear();
        OpenWith(Words({1}));
        Click(IDC_ADD);
        Pick(IDC_READ, c.read);
        Pick(IDC_WRITE, c.write);
        if (c.data >= 0)
            Pick(IDC_DATA, c.data);
        else
            Combo(IDC_DATA)->SetCurSel(-1);
        if (c.size) Type(IDC_SIZE, c.size);
        if (c.number) Type(IDC_FUNCTION, c.number);
        Click(IDC_EDITOR_OK);
        if (c.message) {
            ASSERT_EQ(ui.messageBoxes.size(), 1u);
            EXPECT_STREQ(ui.messageBoxes[0].text, c.message);
            EXPECT_STREQ(ui.messageBoxes[0].title, kModbusDriverName);
            EXPECT_EQ(ui.messageBoxes[0].icon, UINT(c.message == kNoType ? MB_ICONWARNING : MB_ICONERROR));
            EXPECT_EQ(List()->GetItemCount(), 1); // nothing added, editor still open
            EXPECT_FALSE(ListEnabled());
            CWnd* expectedFocus = c.message == kNoType      ? Item(IDC_DATA)
                                  : c.message == kBadNumber ? Item(IDC_FUNCTION)
                                                            : Item(IDC_SIZE);
            EXPECT_EQ(CWnd::GetFocus(), expectedFocus);
        } else {
            EXPECT_TRUE(ui.messageBoxes.empty()) << MessageTexts()[0];
            EXPECT_EQ(List()->GetItemCount(), 2);
            EXPECT_TRUE(ListEnabled());
        }
        sheet->PressButton(PSBTN_CANCEL);
    }
}

TEST_F(Editor, FiveHundredRowsRefuseAnother) {
    std::vector<Def> defs;
    for (int id = 1; id <= 500; ++id)
        defs.push_back({id, 3, 16, 6, 2});
    OpenWith(defs);
    ASSERT_EQ(List()->GetItemCount(), 500);
    Click(IDC_ADD);
    ASSERT_EQ(ui.messageBoxes.size(), 1u);
    EXPECT_STREQ(ui.messageBoxes[0].text, kListFull);
    EXPECT_EQ(ui.messageBoxes[0].icon, UINT(MB_ICONERROR));
    EXPECT_TRUE(ListEnabled()); // still browsing
    EXPECT_EQ(CloseAndStored().size(), 500u);
}

struct PairCase {
    const char* what;
    int box, startRead, startWrite, pick;
    int read, write;
    bool bitLayout;
};

TEST_F(Editor, ReadAndWritePicksStayPaired) {
    const PairCase cases[] = {
        {"read 03 while write 05", IDC_READ, R01, W05, R03, R03, W16, false},
        {"write 15 while read 03", IDC_WRITE, R03, W16, W15, R01, W15, true},
        {"read 02 while write 15", IDC_READ, R01, W15, R02, R02, W15, true},
        {"write 16 while read 01", IDC_WRITE, R01, W05, W16, R03, W16, false},
        {"read 01 while write 16", IDC_READ, R03, W16, R01, R01, W15, true},
        {"write 06 while read 04", IDC_WRITE, R04, W16, W06, R04, W06, false},
        {"read 6503 while write 6501", IDC_READ, R03, W6501, R6503, R6503, W6501, false},
    };
    OpenWith(Words({1}));
    Click(IDC_ADD);
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.what);
        Combo(IDC_READ)->SetCurSel(c.startRead); // the page's own selections raise nothing
        Combo(IDC_WRITE)->SetCurSel(c.startWrite);
        AfxPumpMessages();
        EXPECT_EQ(Combo(IDC_READ)->GetCurSel(), c.startRead);
        EXPECT_EQ(Combo(IDC_WRITE)->GetCurSel(), c.startWrite);
        Pick(c.box, c.pick);
        EXPECT_EQ(Combo(IDC_READ)->GetCurSel(), c.read);
        EXPECT_EQ(Combo(IDC_WRITE)->GetCurSel(), c.write);
        EXPECT_EQ(Item(IDC_BIT)->IsWindowVisible() != FALSE, c.bitLayout);
        EXPECT_EQ(Item(IDC_DATA)->IsWindowVisible() != FALSE, !c.bitLayout);
        EXPECT_EQ(Item(IDC_SIZE)->IsWindowVisible() != FALSE, !c.bitLayout);
        EXPECT_EQ(Item(IDC_LABEL_SIZE)->IsWindowVisible() != FALSE, !c.bitLayout);
        EXPECT_TRUE(Item(IDC_LABEL_DATA)->IsWindowVisible());
    }
}

TEST_F(Editor, TypedCodesChangeNeitherLayoutNorTheOtherBox) {
    OpenWith(Words({1}));
    Click(IDC_ADD);
    Pick(IDC_READ, R03);
    Type(IDC_WRITE, "05");
    EXPECT_EQ(Combo(IDC_READ)->GetCurSel(), R03);
    EXPECT_TRUE(Item(IDC_DATA)->IsWindowVisible());
}

TEST_F(Editor, DataPickSetsTheSize) {
    const struct {
        int data;
        const char* size;
        bool editable;
    } cases[] = {{D_INT16, "2", false}, {D_DOUBLE, "8", false}, {D_CHAR, "1", false},
                 {D_STRING, "0", true}, {D_BCD, "0", true},     {D_FLOAT, "4", false}};
    OpenWith(Words({1}));
    Click(IDC_ADD);
    Pick(IDC_READ, R03);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Pick(IDC_DATA, c.data);
        EXPECT_STREQ(Text(IDC_SIZE), c.size);
        EXPECT_EQ(Item(IDC_SIZE)->IsWindowEnabled() != FALSE, c.editable);
    }
}

TEST_F(Editor, BitRows) {
    OpenWith({{1, 3, 16, 6, 2}, {2, 1, 15, 0, 0}});
    ClickRow(1);
    EXPECT_TRUE(Item(IDC_BIT)->IsWindowVisible());
    EXPECT_STREQ(Text(IDC_BIT), "Bit");
    EXPECT_FALSE(Item(IDC_DATA)->IsWindowVisible());
    EXPECT_FALSE(Item(IDC_SIZE)->IsWindowVisible());
    EXPECT_EQ(Combo(IDC_DATA)->GetCurSel(), -1);
    EXPECT_EQ(Combo(IDC_READ)->GetCurSel(), R01);
    EXPECT_EQ(Combo(IDC_WRITE)->GetCurSel(), W15);

    // A word row shows its type again.
    ClickRow(0);
    EXPECT_EQ(Combo(IDC_DATA)->GetCurSel(), D_WORD);
    EXPECT_TRUE(Item(IDC_DATA)->IsWindowVisible());

    // Adding "01"/"05": no checks, the row reads "bit", stored with type 0 and size 0.
    AddRow(R01, W05, -1, nullptr, nullptr);
    EXPECT_TRUE(ui.messageBoxes.empty());
    const auto row = Rows().back();
    EXPECT_EQ(row[0], "03");
    EXPECT_EQ(row[3], "bit");
    const auto stored = CloseAndStored();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[2].byReadCode, 1);
    EXPECT_EQ(stored[2].byWriteCode, 5);
    EXPECT_EQ(stored[2].byDataType, DT_BIT);
    EXPECT_EQ(stored[2].byDataTypeSize, 0);
}

TEST_F(Editor, CodesOfFunction65) {
    OpenWith({{1, 63, 16, 6, 2}});
    EXPECT_EQ(Rows()[0][1], "65 03");
    ClickRow(0);
    EXPECT_EQ(Combo(IDC_READ)->GetCurSel(), R6503);
    AddRow(R6503, W6501, D_WORD, nullptr, nullptr);
    AddRow(R04, W6502, D_WORD, nullptr, nullptr);
    EXPECT_TRUE(ui.messageBoxes.empty()) << MessageTexts()[0];
    const auto stored = CloseAndStored();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].byReadCode, 63);
    EXPECT_EQ(stored[1].byReadCode, 63);
    EXPECT_EQ(stored[1].byWriteCode, 61);
    EXPECT_EQ(stored[2].byReadCode, 4);
    EXPECT_EQ(stored[2].byWriteCode, 62);
}

// The Read and Write boxes are read as the "[Functions]" text reads its codes, and an entry that
// no request could serve is refused before it becomes a row: the editor stays open on the box.
TEST_F(Editor, CodesAreReadAsTheTextReadsThemAndCheckedByTheModel) {
    const struct {
        const char* what;
        int readIndex;
        const char* readText; // typed over the pick when given
        int writeIndex;
        int dataIndex;
        const char* message; // null: accepted
        int readCode, writeCode;
    } cases[] = {
        {"65 alone", -1, "65", W16, D_WORD,
         "Error: function 2: Read: 65 names no sub-function of 65 (1 to 3)!\nPlease enter a code from 0 to "
         "255, or 65 01 to 65 03.",
         0, 0},
        {"6512", -1, "6512", W16, D_WORD,
         "Error: function 2: Read: 6512 does not fit (0 to 255)!\nPlease enter a code from 0 to 255, or 65 "
         "01 to 65 03.",
         0, 0},
        {"200 marks exception answers", R200, nullptr, W16, D_WORD,
         "Error: function 2 cannot be read: function code 200 has bit 7 set, which marks exception answers: "
         "no slave answers it!\nPlease change the function's codes or data type.",
         0, 0},
        {"exception status as a word", R07, nullptr, W16, D_WORD,
         "Error: function 2 cannot be read: function code 7 answers one byte, type word takes 2!\nPlease "
         "change the function's codes or data type.",
         0, 0},
        {"single register write of a float", R03, nullptr, W06, D_FLOAT,
         "Error: function 2 cannot be written: function code 6 writes one register, type float takes 2!"
         "\nPlease change the function's codes or data type.",
         0, 0},
        {"exception status as a byte", R07, nullptr, W16, D_BYTE, nullptr, 7, 16},
        {"code 65 itself", -1, "065", W16, D_WORD, nullptr, 65, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ui.messageBoxes.clear();
        OpenWith(Words({1}));
        Click(IDC_ADD);
        if (c.readIndex >= 0) Pick(IDC_READ, c.readIndex);
        Pick(IDC_WRITE, c.writeIndex);
        Pick(IDC_DATA, c.dataIndex);
        if (c.readText) Type(IDC_READ, c.readText);
        Click(IDC_EDITOR_OK);
        if (c.message) {
            EXPECT_EQ(MessageTexts(), std::vector<std::string>{c.message});
            EXPECT_TRUE(Item(IDC_EDITOR_OK)->IsWindowEnabled()) << "the editor stays open";
            EXPECT_EQ(CloseAndStored().size(), 1u);
        } else {
            EXPECT_TRUE(ui.messageBoxes.empty()) << MessageTexts()[0];
            const auto stored = CloseAndStored();
            ASSERT_EQ(stored.size(), 2u);
            EXPECT_EQ(stored[1].byReadCode, c.readCode);
            EXPECT_EQ(stored[1].byWriteCode, c.writeCode);
        }
    }
}

TEST_F(Editor, TypedCodeSurvivesLoadingAndEditingItsRow) {
    OpenWith(Words({1}));
    Click(IDC_ADD);
    Pick(IDC_READ, R03);
    Pick(IDC_DATA, D_WORD);
    Type(IDC_READ, "17");
    Click(IDC_EDITOR_OK);
    ASSERT_EQ(Rows().back()[1], "17");
    ClickRow(1);
    EXPECT_STREQ(Text(IDC_READ), "17");
    Click(IDC_EDIT);
    Click(IDC_EDITOR_OK);
    EXPECT_EQ(Rows().back()[1], "17");
    EXPECT_EQ(CloseAndStored().back().byReadCode, 17);
}

TEST_F(Editor, EditingChangesTheSelectedRow) {
    OpenWith({{1, 3, 16, 6, 2}, {2, 3, 16, 4, 2}});
    ClickRow(0);
    Click(IDC_EDIT);
    EXPECT_EQ(page->GetEditorMode(), 0);
    Pick(IDC_DATA, D_FLOAT);
    Click(IDC_SWAP_WORD);
    Click(IDC_EDITOR_OK);
    EXPECT_EQ(Rows()[0], (std::vector<std::string>{"01", "03", "16", "float", "04"}));
    const auto stored = CloseAndStored();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].byDataType, DT_FLOAT);
    EXPECT_EQ(stored[0].WordOrder, 1u);
    EXPECT_EQ(stored[1].byDataType, DT_INT16);
}

TEST_F(Editor, DoubleClickEdits) {
    OpenWith(Words({4, 6}));
    AfxUserDoubleClickItem(List(), 0);
    AfxPumpMessages();
    EXPECT_FALSE(ListEnabled());
    EXPECT_EQ(page->GetEditorMode(), 0);
    EXPECT_TRUE(Item(IDC_EDITOR_OK)->IsWindowEnabled());
    EXPECT_FALSE(Item(IDC_ADD)->IsWindowEnabled());
}

TEST_F(Editor, EditOfAnOversizedRowWarnsAtOnce) {
    OpenWith({{1, 3, 16, 10, 251}});
    ClickRow(0);
    Click(IDC_EDIT);
    ASSERT_EQ(ui.messageBoxes.size(), 1u);
    EXPECT_STREQ(ui.messageBoxes[0].text, kTooLarge);
    EXPECT_EQ(CWnd::GetFocus(), Item(IDC_SIZE));
}

TEST_F(Editor, StatesOfTheControls) {
    OpenWith(Words({1, 2, 3}));
    // The size edit follows the data type (enabled for "string" and "bcd" only), so it is not here.
    const int editor[] = {IDC_FUNCTION,    IDC_READ,          IDC_WRITE,          IDC_DATA,
                          IDC_REV_FRAME,   IDC_SWAP_BYTE,     IDC_SWAP_WORD,      IDC_SWAP_DWORD,
                          IDC_EDITOR_OK,   IDC_EDITOR_CANCEL, IDC_LABEL_FUNCTION, IDC_LABEL_READ,
                          IDC_LABEL_WRITE, IDC_LABEL_DATA,    IDC_LABEL_SIZE};
    const int browse[] = {IDC_ADD, IDC_EDIT, IDC_REMOVE};
    auto expectState = [&](bool editing) {
        EXPECT_EQ(ListEnabled(), !editing);
        for (int id : editor)
            EXPECT_EQ(Item(id)->IsWindowEnabled() != FALSE, editing) << id;
        for (int id : browse)
            EXPECT_EQ(Item(id)->IsWindowEnabled() != FALSE, !editing) << id;
        EXPECT_TRUE(Item(IDC_IMPORT)->IsWindowEnabled());
        EXPECT_TRUE(Item(IDC_EXPORT)->IsWindowEnabled());
    };
    expectState(false);
    Click(IDC_ADD);
    expectState(true);
    Click(IDC_EDITOR_CANCEL);
    expectState(false);
    // After Cancel the list has the focus with its last row selected and loaded.
    EXPECT_EQ(CWnd::GetFocus(), List());
    EXPECT_EQ(List()->GetSelectionMark(), 2);
    EXPECT_STREQ(Text(IDC_FUNCTION), "03");
    EXPECT_EQ(List()->GetItemCount(), 3);

    ClickRow(0);
    Click(IDC_EDIT);
    expectState(true);
    Click(IDC_EDITOR_OK);
    expectState(false);
    EXPECT_EQ(List()->GetSelectionMark(), 2);
    EXPECT_STREQ(Text(IDC_FUNCTION), "03");
}

TEST_F(Editor, KeyboardSelectionDoesNotLoadTheRow) {
    OpenWith({{1, 3, 16, 6, 2}, {5, 4, 6, 4, 2}});
    ClickRow(0);
    ASSERT_STREQ(Text(IDC_FUNCTION), "01");
    AfxUserKeySelect(List(), 1);
    AfxPumpMessages();
    EXPECT_STREQ(Text(IDC_FUNCTION), "01");
}

TEST_F(Editor, EditAfterKeyboardSelectionEditsThatRowAndCannotDuplicateANumber) {
    // The editor held row 0 ("01") while the keyboard moved the selection to row 1: Edit starts from
    // row 1 itself, so that a user without a mouse never writes row 0's values into it.
    OpenWith({{1, 3, 16, 6, 2}, {5, 4, 6, 4, 2}, {7, 3, 16, 7, 4}});
    ClickRow(0);
    AfxUserKeySelect(List(), 1);
    AfxPumpMessages();
    Click(IDC_EDIT);
    EXPECT_STREQ(Text(IDC_FUNCTION), "05");
    EXPECT_STREQ(Text(IDC_DATA), "int16");
    // The number of another row is refused, as ever.
    Type(IDC_FUNCTION, "1");
    Click(IDC_EDITOR_OK);
    ASSERT_EQ(ui.messageBoxes.size(), 1u);
    EXPECT_STREQ(ui.messageBoxes[0].text,
                 "Function 1 already included!\nPlease enter another function code.");
    EXPECT_EQ(CWnd::GetFocus(), Item(IDC_FUNCTION));
    Type(IDC_FUNCTION, "9");
    Click(IDC_EDITOR_OK);
    EXPECT_EQ(Numbers(), (std::vector<std::string>{"01", "09", "07"}));
    const auto stored = CloseAndStored();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[2].wFunction, 9); // read again at the entry of its number
    EXPECT_EQ(stored[2].byReadCode, 4);
    EXPECT_EQ(stored[2].byDataType, DT_INT16);
}

TEST_F(Editor, RemoveTheOnlyRow) {
    OpenWith(Words({4}));
    ClickRow(0);
    Click(IDC_REMOVE);
    EXPECT_EQ(List()->GetItemCount(), 0);
    EXPECT_EQ(page->GetRowCount(), 0);
    EXPECT_STREQ(Text(IDC_FUNCTION), "01");
    EXPECT_TRUE(ui.messageBoxes.empty());
    EXPECT_TRUE(CloseAndStored().empty());
}

TEST_F(Editor, RemoveTheSelectedRowOfSeveral) {
    OpenWith(Words({1, 2, 3}));
    ClickRow(1);
    Click(IDC_REMOVE);
    EXPECT_EQ(Numbers(), (std::vector<std::string>{"01", "03"}));
    EXPECT_STREQ(Text(IDC_FUNCTION), "03"); // the list took the focus: last row loaded
}

TEST_F(Editor, SheetOkWhileAnEntryIsOpenStoresWithoutIt) {
    for (bool adding : {true, false}) {
        SCOPED_TRACE(adding ? "adding" : "editing");
        config = CConfigData();
        OpenWith(Words({1, 2}));
        if (adding) {
            Click(IDC_ADD);
            Pick(IDC_READ, R03);
            Pick(IDC_DATA, D_WORD);
        } else {
            ClickRow(0);
            Click(IDC_EDIT);
            Type(IDC_FUNCTION, "9");
        }
        const auto stored = CloseAndStored();
        ASSERT_EQ(stored.size(), 2u);
        EXPECT_EQ(stored[0].wFunction, 1);
        EXPECT_EQ(stored[1].wFunction, 2);
    }
}

TEST_F(Editor, ProcessTableUntouchedByThePage) {
    // What a running host would be reading.
    for (int i = 0; i < FUNCTION_TABLE_SIZE; ++i) {
        FunctionTable[i] = CModbusFunction{};
        FunctionTable[i].wFunction = uint16_t(i + 1);
        FunctionTable[i].byReadCode = 4;
        FunctionTable[i].byDataType = DT_INT32;
    }
    std::vector<CModbusFunction> before(FunctionTable, FunctionTable + FUNCTION_TABLE_SIZE);
    auto same = [&] { return std::memcmp(before.data(), FunctionTable, sizeof FunctionTable) == 0; };

    OpenWith(Words({3, 9}));
    EXPECT_TRUE(same());
    AddRow(R03, W16, D_WORD, nullptr, nullptr);
    EXPECT_TRUE(same());
    // A text that stops halfway would clear the process table if it were parsed there.
    TempDir dir;
    WriteFile(dir.File("bad.ini"), "[Functions]\r\nFunction: 1\r\nRead: 3\r\n");
    ui.fileAnswers.push_back({TRUE, dir.File("bad.ini").c_str()});
    Click(IDC_IMPORT);
    EXPECT_EQ(List()->GetItemCount(), 3); // refused: the list stays
    EXPECT_TRUE(same());
    CloseAndStored();
    EXPECT_TRUE(same());
}

TEST_F(Editor, ProcessTableNeverChangesWhileThePageWorks) {
    // A host polling on a thread of its own reads the process table at any moment, also while
    // the page parses and stores: it must never see anything but its own table.
    for (int i = 0; i < FUNCTION_TABLE_SIZE; ++i) {
        FunctionTable[i] = CModbusFunction{};
        FunctionTable[i].wFunction = uint16_t(i + 1);
        FunctionTable[i].byReadCode = 4;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> changed{0};
    std::thread host([&] {
        while (!stop) {
            for (int i = 0; i < FUNCTION_TABLE_SIZE; ++i)
                if (FunctionTable[i].wFunction != i + 1 || FunctionTable[i].byReadCode != 4) ++changed;
        }
    });
    for (int round = 0; round < 20; ++round) {
        config = CConfigData();
        OpenWith(Words({3, 9, 12}));
        CloseAndStored();
    }
    stop = true;
    host.join();
    EXPECT_EQ(changed.load(), 0);
}

} // namespace
} // namespace uitest
