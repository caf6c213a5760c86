// A Modbus page on a modeless sheet with scripted message boxes and file dialogs, and helpers to
// act on its controls as the user does.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ui/ModbusConfigPage.h"

namespace uitest {

// One definition of a "[Functions]" text.
struct Def {
    int id, read, write, type, size;
    int frame = 0, byte = 0, word = 0, dword = 0;
};

inline std::string FunctionsText(const std::vector<Def>& defs, const char* eol = "\r\n") {
    std::ostringstream t;
    t << "[Functions]" << eol;
    for (const Def& d : defs) {
        t << "Function: " << d.id << eol << "Read: ";
        if (d.read >= 61 && d.read <= 63)
            t << "65 " << d.read - 60;
        else
            t << d.read;
        t << eol << "Write: ";
        if (d.write >= 61 && d.write <= 63)
            t << "65 " << d.write - 60;
        else
            t << d.write;
        t << eol << "Type: " << d.type << eol << "Size: " << d.size << eol << "FrameOrder: " << d.frame << eol
          << "ByteOrder: " << d.byte << eol << "WordOrder: " << d.word << eol << "DWordOrder: " << d.dword
          << eol;
    }
    t << "[End]" << eol;
    return t.str();
}

inline std::vector<Def> Words(std::initializer_list<int> ids) {
    std::vector<Def> defs;
    for (int id : ids)
        defs.push_back({id, 3, 16, 6, 2});
    return defs;
}

// Parses a stored text into a table of its own, leaving the process table as it was.
inline std::vector<CModbusFunction> Parse(const CString& text, bool* ok = nullptr) {
    std::vector<CModbusFunction> table(FUNCTION_TABLE_SIZE);
    const int r = ReadConfigText(text, table.data());
    if (ok) *ok = r != 0;
    std::vector<CModbusFunction> used;
    for (const auto& e : table)
        if (e.wFunction) used.push_back(e);
    return used;
}

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/mbdrv-ui-XXXXXX";
        const char* p = mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string File(const char* name) const { return path + "/" + name; }
    std::string path;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}
inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// An empty page of its own template, so the Modbus page can be the one never shown.
class CBlankPage : public CPropertyPage {
  public:
    CBlankPage() : CPropertyPage(&Template()) {}
    static const AFX_DLGTEMPLATE& Template() {
        static const AFX_DLGTEMPLATE t = {
            900,
            "Other",
            "MS Sans Serif",
            8,
            100,
            60,
            WS_CHILD | WS_DISABLED | WS_CAPTION,
            {{901, AFX_CTL_CHECKBOX, "Something", 5, 5, 60, 10, BS_AUTOCHECKBOX, 0, {}}}};
        return t;
    }
};

class PageRig : public ::testing::Test {
  protected:
    // Settings the page starts with; the Modbus page first unless behindBlank.
    void Open(bool behindBlank = false) {
        // A sheet of an earlier round goes before its pages.
        sheet.reset();
        blank.reset();
        page = std::make_unique<CModbusConfigPage>(&config);
        sheet = std::make_unique<CPropertySheet>("Modbus Extra Configuration");
        if (behindBlank) {
            blank = std::make_unique<CBlankPage>();
            sheet->AddPage(blank.get());
        }
        sheet->AddPage(page.get());
        ASSERT_TRUE(sheet->Create());
        AfxPumpMessages();
    }
    void OpenWith(const std::vector<Def>& defs) {
        config.PutStr("Varnel.ConfigFile", FunctionsText(defs).c_str());
        Open();
    }
    void TearDown() override {
        if (sheet && sheet->IsOpen()) sheet->PressButton(PSBTN_CANCEL);
        sheet.reset();
    }

    CWnd* Item(int id) const { return page->GetDlgItem(id); }
    CComboBox* Combo(int id) const { return static_cast<CComboBox*>(Item(id)); }
    CEdit* Edit(int id) const { return static_cast<CEdit*>(Item(id)); }
    CButton* Button(int id) const { return static_cast<CButton*>(Item(id)); }
    CListCtrl* List() const { return static_cast<CListCtrl*>(Item(IDC_FUNCTION_LIST)); }

    CString Text(int id) const {
        CString s;
        Item(id)->GetWindowText(s);
        return s;
    }
    void Click(int id) {
        AfxUserClick(Item(id));
        AfxPumpMessages();
    }
    void Pick(int id, int index) {
        AfxUserSelect(Combo(id), index);
        AfxPumpMessages();
    }
    void Type(int id, const char* text) {
        AfxUserType(Item(id), text);
        AfxPumpMessages();
    }
    void ClickRow(int row) {
        AfxUserClickItem(List(), row);
        AfxPumpMessages();
    }
    // Texts of every row, column by column, as the list shows them.
    std::vector<std::vector<std::string>> Rows() const {
        std::vector<std::vector<std::string>> rows;
        for (int i = 0; i < List()->GetItemCount(); ++i) {
            std::vector<std::string> r;
            for (int c = 0; c < 5; ++c)
                r.push_back(List()->GetItemText(i, c).str());
            rows.push_back(r);
        }
        return rows;
    }
    std::vector<std::string> Numbers() const {
        std::vector<std::string> n;
        for (const auto& r : Rows())
            n.push_back(r[0]);
        return n;
    }
    // Closes the sheet with OK (page windows destroyed, so the page has stored) and gives the
    // stored table.
    std::vector<CModbusFunction> CloseAndStored() {
        sheet->PressButton(PSBTN_OK);
        AfxPumpMessages();
        EXPECT_FALSE(sheet->IsOpen());
        CString text;
        config.GetStr("Varnel.ConfigFile", text, "");
        bool ok = false;
        auto table = Parse(text, &ok);
        EXPECT_TRUE(ok) << text.c_str();
        return table;
    }
    // Adds a row through the editor: Read, Write, Data picks (-1 leaves a box alone), size text,
    // number text (null keeps the proposal).
    void AddRow(int readIndex, int writeIndex, int dataIndex, const char* size, const char* number) {
        Click(IDC_ADD);
        if (readIndex >= 0) Pick(IDC_READ, readIndex);
        if (writeIndex >= 0) Pick(IDC_WRITE, writeIndex);
        if (dataIndex >= 0) Pick(IDC_DATA, dataIndex);
        if (size) Type(IDC_SIZE, size);
        if (number) Type(IDC_FUNCTION, number);
        Click(IDC_EDITOR_OK);
    }
    std::vector<std::string> MessageTexts() const {
        std::vector<std::string> t;
        for (const auto& m : ui.messageBoxes)
            t.push_back(m.text.str());
        return t;
    }
    bool ListEnabled() const { return List()->IsWindowEnabled() != FALSE; }

    CScriptedUserInterface ui;
    CConfigData config;
    std::unique_ptr<CModbusConfigPage> page;
    std::unique_ptr<CBlankPage> blank;
    std::unique_ptr<CPropertySheet> sheet;
};

} // namespace uitest
