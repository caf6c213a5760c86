// The page driven with Qt Test's own input: mouse presses and releases, key presses, Tab and
// double clicks go through Qt's event path to the page's widgets, as a user's do, instead of the
// layer's user actions.
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cctype>
#include <functional>
#include <map>

#include "DialogKeys.h"
#include "PageRig.h"
#include "platform/kit/dialog/KitIOPage.h"
#include "platform/mfc/qt/AfxInternal.h"

namespace uitest {
namespace {

class PageQtTest : public PageRig {
  protected:
    QWidget* Widget(int id) const { return Item(id)->m_hWnd->widget; }
    QLineEdit* LineEdit(int id) const { return afx::EditOf(Item(id)->m_hWnd); }
    void MouseClick(int id) {
        QTest::mouseClick(Widget(id), Qt::LeftButton);
        AfxPumpMessages();
    }
    // Selects the edit's text with the keyboard and types over it, key by key.
    void KeyIn(int id, const char* text) {
        QLineEdit* e = LineEdit(id);
        QTest::mouseClick(e, Qt::LeftButton);
        QTest::keyClick(e, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(e, text);
        AfxPumpMessages();
    }
    void Tab(int id) {
        QTest::keyClick(Widget(id), Qt::Key_Tab);
        AfxPumpMessages();
    }
    QAbstractItemView* ListView() const {
        return qobject_cast<QAbstractItemView*>(Widget(IDC_FUNCTION_LIST));
    }
};

TEST_F(PageQtTest, MouseOnTheSwapDelayBoxEnablesTheDelay) {
    Open();
    ASSERT_TRUE(qobject_cast<QCheckBox*>(Widget(IDC_USE_SWAP_DELAY)));
    for (bool on : {true, false, true}) {
        MouseClick(IDC_USE_SWAP_DELAY);
        EXPECT_EQ(Item(IDC_SWAP_DELAY)->IsWindowEnabled() != FALSE, on);
        EXPECT_EQ(Item(IDC_SWAP_DELAY_UNIT)->IsWindowEnabled() != FALSE, on);
        EXPECT_EQ(config.GetInt("Varnel.UseSwapAddressDelay", -1), on ? 1 : 0);
    }
}

TEST_F(PageQtTest, TypedDefaultSlaveAddressIsCheckedWhenTabLeavesIt) {
    const struct {
        const char* keys;
        const char* shown; // the edit takes digits only
        bool refused;
    } cases[] = {{"300", "300", true}, {"0", "0", true}, {"4x2", "42", false}, {"255", "255", false}};
    Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        ui.messageBoxes.clear();
        KeyIn(IDC_DEFAULT_SLAVE, c.keys);
        EXPECT_STREQ(Text(IDC_DEFAULT_SLAVE), c.shown);
        Tab(IDC_DEFAULT_SLAVE);
        if (c.refused) {
            ASSERT_EQ(ui.messageBoxes.size(), 1u);
            EXPECT_STREQ(
                ui.messageBoxes[0].text,
                "Invalid default slave address: address must be from 1 to 255!\nPlease specify an valid "
                "address!");
            EXPECT_EQ(CWnd::GetFocus(), Item(IDC_DEFAULT_SLAVE)); // back for a correction
        } else {
            EXPECT_TRUE(ui.messageBoxes.empty());
            EXPECT_NE(CWnd::GetFocus(), Item(IDC_DEFAULT_SLAVE));
        }
    }
}

TEST_F(PageQtTest, AddTypeAndOkWithMouseAndKeys) {
    OpenWith(Words({1, 2}));
    MouseClick(IDC_ADD);
    EXPECT_FALSE(ListEnabled());
    EXPECT_STREQ(Text(IDC_FUNCTION), "03"); // the first free number
    KeyIn(IDC_FUNCTION, "17");
    MouseClick(IDC_EDITOR_OK);
    EXPECT_TRUE(ui.messageBoxes.empty()) << MessageTexts()[0];
    EXPECT_TRUE(ListEnabled());
    EXPECT_EQ(Numbers(), (std::vector<std::string>{"01", "02", "17"}));
    const auto stored = CloseAndStored();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[2].wFunction, 17);
}

TEST_F(PageQtTest, DoubleClickOnARowOpensItForEditing) {
    OpenWith(Words({4, 6}));
    QAbstractItemView* view = ListView();
    ASSERT_TRUE(view);
    const QPoint row = view->visualRect(view->model()->index(1, 0)).center();
    // A double click as Qt delivers it: press, release, double-click press, release.
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, row);
    AfxPumpMessages();
    EXPECT_FALSE(ListEnabled());
    EXPECT_EQ(page->GetEditorMode(), 0);
    EXPECT_STREQ(Text(IDC_FUNCTION), "06");
    MouseClick(IDC_EDITOR_CANCEL);
    EXPECT_TRUE(ListEnabled());
}

// ---------------------------------------------------------------------------------------------
// The keyboard alone on both pages of the dialog.

class DialogKeys : public ::testing::Test {
  protected:
    void Open(int startPage = 1) {
        sheet.reset();
        kit = std::make_unique<CKitIOPage>(&config);
        page = std::make_unique<CModbusConfigPage>(&config);
        sheet = std::make_unique<CPropertySheet>("Modbus Extra Configuration", nullptr, UINT(startPage));
        sheet->AddPage(kit.get());
        sheet->AddPage(page.get());
        ASSERT_TRUE(sheet->Create());
        AfxPumpMessages();
    }
    void TearDown() override {
        if (sheet && sheet->IsOpen()) sheet->PressButton(PSBTN_CANCEL);
        sheet.reset();
    }
    CWnd* Item(int id) const { return page->GetDlgItem(id); }
    QWidget* Widget(CWnd* w) const { return w->m_hWnd->widget; }
    // A key where the focus is, as the keyboard gives it (an open drop-down list gets it first).
    void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr) << "nothing has the focus";
        QTest::keyClick(focus->window()->windowHandle(), key, modifiers);
        AfxPumpMessages();
    }
    void Keys(const char* text) {
        for (const char* c = text; *c; ++c)
            Key(Qt::Key(QChar(*c).toUpper().unicode()));
    }
    int FocusId() const {
        CWnd* f = CWnd::GetFocus();
        return f ? f->GetDlgCtrlID() : 0;
    }
    // Tab once for each control, which must then have the focus.
    void TabTo(std::initializer_list<int> ids) {
        for (int id : ids) {
            Key(Qt::Key_Tab);
            ASSERT_EQ(FocusId(), id);
        }
    }
    // From the control first in the tab order, Tab round the whole sheet: the page's controls in the
    // order Tab reached them, and what it passed outside the page.
    std::vector<int> TabRound(CPropertyPage* p, int firstId, std::vector<std::string>* outside) {
        AfxUserFocus(p->GetDlgItem(firstId));
        std::vector<int> ids{FocusId()};
        for (int i = 0; i < 100; ++i) {
            Key(Qt::Key_Tab);
            CWnd* f = CWnd::GetFocus();
            if (f && f->GetParent() == p) {
                if (f->GetDlgCtrlID() == firstId) break;
                ids.push_back(f->GetDlgCtrlID());
            } else if (auto* b = qobject_cast<QPushButton*>(QApplication::focusWidget())) {
                outside->push_back(b->text().toStdString());
            } else {
                outside->push_back(QApplication::focusWidget() ? "tabs" : "nothing");
            }
        }
        return ids;
    }
    void Prepare(dialogkeys::Entry entry) {
        if (entry == dialogkeys::BROWSING) return;
        AfxUserClick(Item(IDC_ADD));
        AfxUserSelect(static_cast<CComboBox*>(Item(IDC_READ)), 2); // "03", Write follows to "16"
        if (entry == dialogkeys::STRING_ENTRY) AfxUserSelect(static_cast<CComboBox*>(Item(IDC_DATA)), 9);
        AfxPumpMessages();
    }
    // The sheet open on the state's page, in that state; the page.
    CPropertyPage* OpenIn(const dialogkeys::PageState& state) {
        config.PutStr("IO.Type", state.ioType);
        config.PutUInt("Varnel.DefaultSlaveAddress", 1);
        Open(state.page);
        Prepare(state.entry);
        return sheet->GetPage(state.page);
    }

    CScriptedUserInterface ui;
    CConfigData config;
    std::unique_ptr<CKitIOPage> kit;
    std::unique_ptr<CModbusConfigPage> page;
    std::unique_ptr<CPropertySheet> sheet;
};

TEST_F(DialogKeys, TabFollowsTheLayoutOfEachPageThenTheSheetsButtons) {
    for (const dialogkeys::PageState& state : dialogkeys::PageStates()) {
        SCOPED_TRACE(state.what);
        CPropertyPage* p = OpenIn(state);
        const std::vector<int>& order = state.tabOrder;
        std::vector<std::string> outside;
        EXPECT_EQ(TabRound(p, order.front(), &outside), order);
        EXPECT_EQ(outside, dialogkeys::SheetTabOrder());
        // Shift+Tab goes back the same way.
        AfxUserFocus(p->GetDlgItem(order[1]));
        Key(Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(FocusId(), order[0]);
    }
}

TEST(DialogMnemonics, AreUniqueOnEachPageWithTheSheetsButtons) {
    CConfigData config;
    CKitIOPage kit(&config);
    CModbusConfigPage modbus(&config);
    for (const CPropertyPage* p :
         {static_cast<const CPropertyPage*>(&kit), static_cast<const CPropertyPage*>(&modbus)}) {
        SCOPED_TRACE(p->GetTitle().c_str());
        std::map<char, std::string> seen = {{'a', "&Apply"}};
        for (const AFX_DLGITEM& it : p->GetTemplate()->items) {
            for (const char* c = it.text; c && *c; ++c) {
                if (*c != '&' || !c[1]) continue;
                if (c[1] == '&') {
                    ++c;
                    continue;
                }
                const char letter = char(std::tolower(static_cast<unsigned char>(c[1])));
                EXPECT_EQ(seen.count(letter), 0u) << it.text << " and " << seen[letter];
                seen[letter] = it.text;
            }
        }
    }
}

TEST_F(DialogKeys, EachMnemonicReachesItsControl) {
    for (const dialogkeys::PageState& state : dialogkeys::PageStates()) {
        SCOPED_TRACE(state.what);
        CPropertyPage* p = OpenIn(state);
        for (const dialogkeys::Mnemonic& m : state.mnemonics) {
            SCOPED_TRACE(m.letter);
            CWnd* target = p->GetDlgItem(m.id);
            auto* box = m.toggles ? static_cast<CButton*>(target) : nullptr;
            const int before = box ? box->GetCheck() : 0;
            Key(Qt::Key(QChar(m.letter).toUpper().unicode()), Qt::AltModifier);
            QTest::qWait(m.toggles ? 200 : 0); // a mnemonic presses a button as a short click
            AfxPumpMessages();
            EXPECT_EQ(CWnd::GetFocus(), target);
            if (box) {
                EXPECT_NE(box->GetCheck(), before);
            }
        }
    }
}

// Enter is OK and Escape Cancel from every kind of control; an open drop-down list keeps both keys,
// and on the editor's own buttons they work the editor.
TEST_F(DialogKeys, EnterAndEscapeEndTheSheetFromEveryControlButTheOpenListAndTheEditorsButtons) {
    using namespace dialogkeys;
    for (const KeyCase& c : EnterAndEscapeCases()) {
        SCOPED_TRACE(std::string(c.what) + (c.key == ESCAPE ? ", Escape" : ", Enter"));
        config.PutStr("IO.Type", "Serial");
        config.PutUInt("Varnel.DefaultSlaveAddress", 1);
        config.PutStr("Varnel.ConfigFile", FunctionsText(Words({1})).c_str());
        Open(c.page);
        Prepare(c.entry);
        CWnd* target = sheet->GetPage(c.page)->GetDlgItem(c.id);
        AfxUserFocus(target);
        AfxPumpMessages();
        ASSERT_EQ(CWnd::GetFocus(), target);
        auto* combo = qobject_cast<QComboBox*>(Widget(target));
        if (c.dropped) {
            combo->showPopup();
            AfxPumpMessages();
            ASSERT_TRUE(combo->view()->isVisible());
        }
        Key(c.key == ESCAPE ? Qt::Key_Escape : Qt::Key_Return);
        const bool closed = !sheet->IsOpen();
        EXPECT_EQ(closed, c.outcome == SHEET_OK || c.outcome == SHEET_CANCEL);
        if (closed) {
            EXPECT_EQ(sheet->GetResult(), c.outcome == SHEET_OK ? IDOK : IDCANCEL);
            continue;
        }
        EXPECT_TRUE(ui.messageBoxes.empty()) << ui.messageBoxes[0].text.c_str();
        switch (c.outcome) {
        case ENTRY_ADDED:
        case ENTRY_CANCELLED:
            EXPECT_TRUE(Item(IDC_FUNCTION_LIST)->IsWindowEnabled()) << "the editor is still open";
            EXPECT_EQ(page->GetRowCount(), c.outcome == ENTRY_ADDED ? 2 : 1);
            break;
        default:
            EXPECT_FALSE(combo->view()->isVisible());
            EXPECT_EQ(CWnd::GetFocus(), target);
            break;
        }
        sheet->PressButton(PSBTN_CANCEL);
    }
}

// Adding, editing and removing functions with nothing but keys.
TEST_F(DialogKeys, TheFunctionEditorWorksWithoutAMouse) {
    config.PutUInt("Varnel.DefaultSlaveAddress", 1);
    config.PutStr("Varnel.ConfigFile", FunctionsText({{1, 3, 16, 6, 2}, {5, 3, 16, 4, 2}}).c_str());
    Open();
    // The page starts in its first control, the list, which selects its last row.
    ASSERT_EQ(FocusId(), IDC_FUNCTION_LIST);
    auto texts = [this](int row) {
        std::string t;
        for (int c = 0; c < 5; ++c)
            t += (c ? " " : "") + static_cast<CListCtrl*>(Item(IDC_FUNCTION_LIST))->GetItemText(row, c).str();
        return t;
    };

    // Edit the first row: up to it, Tab to Edit, Space.
    Key(Qt::Key_Up);
    ASSERT_NO_FATAL_FAILURE(TabTo({IDC_ADD, IDC_EDIT}));
    Key(Qt::Key_Space);
    ASSERT_EQ(FocusId(), IDC_FUNCTION); // the entry starts in its number, which is selected
    int start = -1, end = -1;
    static_cast<CEdit*>(Item(IDC_FUNCTION))->GetSel(start, end);
    EXPECT_EQ(std::make_pair(start, end), std::make_pair(0, 2));
    Keys("7");
    ASSERT_NO_FATAL_FAILURE(TabTo({IDC_READ}));
    Key(Qt::Key_Down); // "03" to "04", a word code: Write stays "16"
    ASSERT_NO_FATAL_FAILURE(TabTo({IDC_DATA, IDC_WRITE, IDC_SIZE, IDC_REV_FRAME, IDC_SWAP_BYTE}));
    Key(Qt::Key_Space);
    ASSERT_NO_FATAL_FAILURE(TabTo({IDC_SWAP_WORD, IDC_SWAP_DWORD, IDC_EDITOR_OK}));
    Key(Qt::Key_Return);
    EXPECT_EQ(texts(0), "07 04 16 word 02");
    EXPECT_EQ(FocusId(), IDC_FUNCTION_LIST);

    // Add a function: Tab to Add, Space, a number, Space on the editor's OK.
    ASSERT_NO_FATAL_FAILURE(TabTo({IDC_ADD}));
    Key(Qt::Key_Space);
    ASSERT_EQ(FocusId(), IDC_FUNCTION);
    Keys("12");
    ASSERT_NO_FATAL_FAILURE(TabTo({IDC_READ, IDC_DATA, IDC_WRITE, IDC_REV_FRAME, IDC_SWAP_BYTE, IDC_SWAP_WORD,
                                   IDC_SWAP_DWORD, IDC_EDITOR_OK}));
    Key(Qt::Key_Space);
    ASSERT_EQ(page->GetRowCount(), 3);
    EXPECT_EQ(texts(2), "12 03 16 int16 02");

    // An entry given up with Escape on the editor's Cancel: the dialog stays.
    ASSERT_NO_FATAL_FAILURE(TabTo({IDC_ADD}));
    Key(Qt::Key_Space);
    ASSERT_NO_FATAL_FAILURE(TabTo({IDC_READ, IDC_DATA, IDC_WRITE, IDC_REV_FRAME, IDC_SWAP_BYTE, IDC_SWAP_WORD,
                                   IDC_SWAP_DWORD, IDC_EDITOR_OK, IDC_EDITOR_CANCEL}));
    Key(Qt::Key_Escape);
    EXPECT_TRUE(sheet->IsOpen());
    EXPECT_EQ(page->GetRowCount(), 3);

    // Remove the first row: up to it, Tab to Remove, Space.
    ASSERT_EQ(FocusId(), IDC_FUNCTION_LIST);
    Key(Qt::Key_Up);
    Key(Qt::Key_Up);
    ASSERT_NO_FATAL_FAILURE(TabTo({IDC_ADD, IDC_EDIT, IDC_REMOVE}));
    Key(Qt::Key_Space);
    ASSERT_EQ(page->GetRowCount(), 2);
    EXPECT_EQ(texts(0), "05 03 16 int16 02");

    // Enter in the list ends the dialog with OK: the rows are stored.
    Key(Qt::Key_Return);
    ASSERT_FALSE(sheet->IsOpen());
    CString stored;
    config.GetStr("Varnel.ConfigFile", stored, "");
    const auto table = Parse(stored);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].wFunction, 5);
    EXPECT_EQ(table[1].wFunction, 12);
}

} // namespace
} // namespace uitest
