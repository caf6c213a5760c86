// Import and export of function tables through the scripted file dialogs.
#include "PageRig.h"

namespace uitest {
namespace {

class ImportExport : public PageRig {
  protected:
    void Choose(const std::string& path) { ui.fileAnswers.push_back({TRUE, path.c_str()}); }
    CString Stored() const {
        CString s;
        config.GetStr("Varnel.ConfigFile", s, "");
        return s;
    }
    TempDir dir;
};

TEST_F(ImportExport, FileDialogsAskForModbusIni) {
    OpenWith(Words({1}));
    Click(IDC_IMPORT);
    Click(IDC_EXPORT);
    ASSERT_EQ(ui.fileDialogs.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const AfxFileDialogRequest& r = ui.fileDialogs[i].request;
        EXPECT_EQ(r.bOpen, i == 0 ? TRUE : FALSE);
        EXPECT_STREQ(r.defExt, "ini");
        EXPECT_STREQ(r.fileName, "modbus.ini");
        EXPECT_EQ(r.flags, DWORD(OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT));
        EXPECT_STREQ(r.filter, "");
        EXPECT_EQ(r.pOwner, nullptr);
    }
    // Both were cancelled (the script had no answers): nothing changed.
    EXPECT_EQ(Numbers(), std::vector<std::string>{"01"});
    EXPECT_STREQ(Stored(), FunctionsText(Words({1})).c_str());
    EXPECT_TRUE(ui.messageBoxes.empty());
}

TEST_F(ImportExport, TwoFunctionFileReplacesFiveRows) {
    const std::string file = FunctionsText({{12, 4, 6, 4, 2}, {30, 1, 15, 0, 0}});
    WriteFile(dir.File("two.ini"), file);
    OpenWith(Words({1, 2, 3, 4, 5}));
    Choose(dir.File("two.ini"));
    Click(IDC_IMPORT);
    EXPECT_EQ(Numbers(), (std::vector<std::string>{"12", "30"}));
    // Stored at once, CR LF read as LF.
    EXPECT_STREQ(Stored(), FunctionsText({{12, 4, 6, 4, 2}, {30, 1, 15, 0, 0}}, "\n").c_str());
    EXPECT_STREQ(Text(IDC_FUNCTION), "01");
    const auto stored = CloseAndStored();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].wFunction, 12);
    EXPECT_EQ(stored[0].byDataType, DT_INT16);
    EXPECT_EQ(stored[1].wFunction, 30);
    EXPECT_EQ(stored[1].byReadCode, 1);
}

// A file that holds no table the driver can read is refused with where and why; the list and the
// setting stay as they were, so OK cannot store an empty table in its place.
TEST_F(ImportExport, FilesWithoutATableAreRefused) {
    const struct {
        const char* what;
        const char* text;
        const char* reason;
    } cases[] = {
        {"empty file", "", "line 1: '[Functions]' expected as the first word, but the text is empty"},
        {"no [Functions]", "Function: 1\n", "line 1: '[Functions]' expected, found 'Function:'"},
        {"cut short", "[Functions]\nFunction: 3\n", "line 2: 'Read:' expected, but the text ends"},
        {"value that does not fit", "[Functions]\nFunction: 1\nRead: 3\nWrite: 272\n",
         "line 4: function 1: Write: 272 does not fit (0 to 255)"},
        // A good definition before the error does not make the rest importable.
        {"second definition cut short",
         "[Functions]\nFunction: 1\nRead: 3\nWrite: 16\nType: 6\nSize: 2\n"
         "FrameOrder: 0\nByteOrder: 0\nWordOrder: 0\nDWordOrder: 0\n"
         "Function: 2\n",
         "line 11: 'Read:' expected, but the text ends"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        config = CConfigData();
        ui.messageBoxes.clear();
        WriteFile(dir.File("t.ini"), c.text);
        OpenWith(Words({1, 2}));
        const std::string before(Stored());
        Choose(dir.File("t.ini"));
        Click(IDC_IMPORT);
        EXPECT_EQ(Numbers(), (std::vector<std::string>{"01", "02"}));
        EXPECT_EQ(MessageTexts(),
                  std::vector<std::string>{"Error: the file holds no function table!\n" +
                                           std::string(c.reason) + ".\nNothing was imported."});
        EXPECT_EQ(std::string(Stored()), before);
        EXPECT_EQ(CloseAndStored().size(), 2u);
    }
}

// Entries the text holds but no request can serve come in as they are and are named.
TEST_F(ImportExport, EntriesNoTagCanUseAreImportedAndNamed) {
    WriteFile(dir.File("t.ini"),
              "[Functions]\nFunction: 4 Read: 3 Write: 16 Type: 8 Size: 2 FrameOrder: 0 "
              "ByteOrder: 0 WordOrder: 0 DWordOrder: 0\nFunction: 5 Read: 3 Write: 16 "
              "Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\n[End]\n");
    OpenWith(Words({1}));
    Choose(dir.File("t.ini"));
    Click(IDC_IMPORT);
    EXPECT_EQ(Numbers(), (std::vector<std::string>{"04", "05"}));
    EXPECT_EQ(MessageTexts(),
              std::vector<std::string>{"Imported, but no tag can use these functions:\nline 2: "
                                       "function 4 cannot be read or written: type float takes "
                                       "4 bytes, not 2\n"});
}

TEST_F(ImportExport, ImportKeepsTheEditorState) {
    WriteFile(dir.File("one.ini"), FunctionsText(Words({8})));
    OpenWith(Words({1}));
    Click(IDC_ADD);
    Choose(dir.File("one.ini"));
    Click(IDC_IMPORT);
    EXPECT_EQ(Numbers(), std::vector<std::string>{"08"});
    EXPECT_FALSE(ListEnabled());
    EXPECT_TRUE(Item(IDC_EDITOR_OK)->IsWindowEnabled());
}

TEST_F(ImportExport, ExportAfterImportWritesCrLfAndReimportsTheSameRows) {
    // Mixed line ends in the file: LF alone and CR LF.
    const std::string mixed = "[Functions]\nFunction: 4\r\nRead: 65 3\nWrite: 16\nType: 8\nSize: 4\n"
                              "FrameOrder: 0\nByteOrder: 1\nWordOrder: 0\nDWordOrder: 0\n[End]";
    WriteFile(dir.File("in.ini"), mixed);
    OpenWith(Words({1, 2}));
    Choose(dir.File("in.ini"));
    Click(IDC_IMPORT);
    const auto imported = Rows();
    Choose(dir.File("out.ini"));
    Click(IDC_EXPORT);
    EXPECT_TRUE(ui.messageBoxes.empty());
    EXPECT_EQ(ReadFile(dir.File("out.ini")),
              "[Functions]\r\nFunction: 4\r\nRead: 65 3\r\nWrite: 16\r\nType: 8\r\nSize: 4\r\n"
              "FrameOrder: 0\r\nByteOrder: 1\r\nWordOrder: 0\r\nDWordOrder: 0\r\n[End]\r\n");
    Choose(dir.File("out.ini"));
    Click(IDC_IMPORT);
    EXPECT_EQ(Rows(), imported);
    EXPECT_EQ(Rows(), (std::vector<std::vector<std::string>>{{"04", "65 03", "16", "float", "04"}}));
}

TEST_F(ImportExport, ExportWritesTheStoredTextNotTheRows) {
    OpenWith(Words({1}));
    AddRow(3, 3, 5, nullptr, nullptr); // read 04, write 16, word: row 02
    ASSERT_EQ(List()->GetItemCount(), 2);
    Choose(dir.File("a.ini"));
    Click(IDC_EXPORT);
    EXPECT_EQ(ReadFile(dir.File("a.ini")), FunctionsText(Words({1})) + "\r\n");

    // After OK and a new page on the same settings, the export holds the row.
    CloseAndStored();
    Open();
    Choose(dir.File("b.ini"));
    Click(IDC_EXPORT);
    bool ok = false;
    const auto table = Parse(ReadFile(dir.File("b.ini")).c_str(), &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1].wFunction, 2);
}

TEST_F(ImportExport, FilesThatCannotBeUsedAreRefused) {
    const struct {
        bool import;
        std::string path;
        const char* message;
    } cases[] = {
        {false, dir.File("missing/dir/out.ini"), "Error opening file!"},
        {false, dir.path, "Error opening file!"},
        {false, "/dev/full", "Error writing file!"},
        {true, dir.File("does-not-exist.ini"), "Error opening file!"},
        {true, dir.path, "Error opening file!"},
        {true, "/dev/zero", "Error opening file!"}, // never ends
        {true, dir.File("huge.ini"), "Error: the file is too large for a function table!"},
    };
    WriteFile(dir.File("huge.ini"), FunctionsText(Words({1})) + std::string(2 << 20, ' '));
    OpenWith(Words({1, 2}));
    const CString before = Stored();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ui.messageBoxes.clear();
        Choose(c.path);
        Click(c.import ? IDC_IMPORT : IDC_EXPORT);
        ASSERT_EQ(ui.messageBoxes.size(), 1u);
        EXPECT_STREQ(ui.messageBoxes[0].text, c.message);
        EXPECT_STREQ(ui.messageBoxes[0].title, kModbusDriverName);
        EXPECT_EQ(ui.messageBoxes[0].icon, UINT(MB_ICONERROR));
        EXPECT_EQ(Numbers(), (std::vector<std::string>{"01", "02"}));
        EXPECT_STREQ(Stored(), before);
    }
}

} // namespace
} // namespace uitest
