// The layer's controls, data exchange, message routing, posted messages and focus notifications,
// on a small page shown in a modeless sheet.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/mfc/afxwin.h"

namespace {

// Shows one template-built page in a modeless sheet and checks how its controls react to program
// calls and to simulated user input. TestPage binds members to the controls during data exchange,
// and its message map leads notifications to handlers that append short texts to one shared event
// log. Tests act through the AfxUser functions or through direct calls, then compare the log, the
// control state or the exchanged values. Posted messages need AfxPumpMessages before they show up
// in the log, and the log is often cleared between preparation and the step under test.
enum {
    IDC_EDIT = 10,
    IDC_CODE = 11, // editable combo
    IDC_TYPE = 12, // list-only combo
    IDC_CHECK = 13,
    IDC_BUTTON = 14,
    IDC_LIST = 15,
    IDC_LABEL = 16,
};

// Tests depend on the order here. The edit comes first and so receives the initial focus. In the
// editable combo, "01x" at index 4 shares its prefix with "01" at index 0, which lets a search
// that begins after a given item be told from one that begins at the top.
const AFX_DLGTEMPLATE kTemplate = {
    901,
    "Test",
    "MS Sans Serif",
    8,
    200,
    150,
    0,
    {
        {IDC_EDIT, AFX_CTL_EDIT, "", 10, 10, 40, 12, ES_NUMBER | WS_BORDER, 0, {}},
        {IDC_CODE, AFX_CTL_COMBO_EDIT, "", 60, 10, 40, 80, WS_VSCROLL, 0, {"01", "02", "03", "65 03", "01x"}},
        {IDC_TYPE, AFX_CTL_COMBO_LIST, "", 110, 10, 40, 80, WS_VSCROLL, 0, {"char", "byte", "int16"}},
        {IDC_CHECK, AFX_CTL_CHECKBOX, "Chec&k", 10, 30, 50, 10, 0, 0, {}},
        {IDC_BUTTON, AFX_CTL_PUSHBUTTON, "Go", 70, 30, 30, 14, 0, 0, {}},
        {IDC_LIST,
         AFX_CTL_LISTVIEW,
         "",
         10,
         50,
         150,
         80,
         LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_EDITLABELS | WS_BORDER,
         0,
         {}},
        {IDC_LABEL, AFX_CTL_LABEL, "Si&ze", 110, 30, 30, 8, 0, AFX_STATE_DISABLED, {}},
    },
};

// One list row as the owner stores it; the index into cols is the subitem number, so cols[1] is
// the text under column B.
struct Row {
    std::string cols[2];
};

class TestPage : public CPropertyPage {
  public:
    TestPage() : CPropertyPage(&kTemplate) {}

    // Runs in both directions, chosen by pDX. The DDX_Control lines come first so that the members
    // are bound to their windows before values move and before a handler or test uses them.
    void DoDataExchange(CDataExchange* pDX) override {
        DDX_Control(pDX, IDC_LIST, m_list);
        DDX_Control(pDX, IDC_CODE, m_code);
        DDX_Control(pDX, IDC_TYPE, m_type);
        DDX_Control(pDX, IDC_EDIT, m_edit);
        DDX_Text(pDX, IDC_EDIT, m_strEdit);
        DDX_CBString(pDX, IDC_CODE, m_strCode);
        DDX_CBString(pDX, IDC_TYPE, m_strType);
        DDX_Check(pDX, IDC_CHECK, m_nCheck);
    }
    BOOL OnInitDialog() override {
        // The base call has to come first: it runs the data exchange that binds m_list, and the
        // column calls below need that window.
        CPropertyPage::OnInitDialog();
        m_list.InsertColumn(0, "A", LVCFMT_LEFT, 40);
        m_list.InsertColumn(1, "B", LVCFMT_LEFT, 40);
        return TRUE;
    }
    // Grows the owner's rows first and the list second, so a text request during insertion already
    // finds its row. Items hold no text of their own, just a callback mark and the data value i +
    // 100; AddRows(3) gives the values 100, 101 and 102.
    void AddRows(int n) {
        for (int i = 0; i < n; ++i) {
            rows.push_back(Row{{"r" + std::to_string(i), "s" + std::to_string(i)}});
        }
        for (size_t i = 0; i < rows.size(); ++i) {
            // Rows that already have an item are skipped. With 3 items present and 5 rows stored,
            // only rows 3 and 4 are inserted.
            if (size_t(m_list.GetItemCount()) > i) continue;
            const int at = m_list.InsertItem(LVIF_TEXT | LVIF_PARAM, int(i), LPSTR_TEXTCALLBACK, 0, 0, 0,
                                             LPARAM(i + 100));
            EXPECT_EQ(at, int(i));
        }
    }

    // Logs on both sides of the post, so the log shows whether OnPosted ran inside PostMessage or
    // later. The message number must match the ON_MESSAGE entry in the map.
    afx_msg void OnGo() {
        events.push_back("clicked");
        PostMessage(WM_USER + 1, 7, 9);
        events.push_back("after-post");
    }
    afx_msg void OnCheck() { events.push_back("check"); }
    afx_msg void OnEditSetFocus() { events.push_back("edit-setfocus"); }
    afx_msg void OnEditKillFocus() { events.push_back("edit-killfocus"); }
    afx_msg void OnCodeSelChange() {
        events.push_back("code-selchange " + std::to_string(m_code.GetCurSel()));
    }
    afx_msg void OnTypeSelChange() {
        events.push_back("type-selchange " + std::to_string(m_type.GetCurSel()));
    }
    afx_msg void OnCodeSetFocus() { events.push_back("code-setfocus"); }
    afx_msg LRESULT OnPosted(WPARAM w, LPARAM l) {
        events.push_back("posted " + std::to_string(w) + " " + std::to_string(l));
        return 0;
    }
    // Answers the list's request for a callback text by turning the item data back into a row
    // number: data 102 with subitem 1 gives rows[2].cols[1], which is "s2". The data value is
    // recorded before the checks, so requests that get no text are logged too.
    afx_msg void OnGetDispInfo(NMHDR* pNMHDR, LRESULT* pResult) {
        auto* info = reinterpret_cast<NMLVDISPINFO*>(pNMHDR);
        dispInfoData.push_back(info->item.lParam);
        // Data below 100 wraps to a huge unsigned number, so the single comparison with
        // rows.size() rejects it as well as values past the end.
        const size_t row = size_t(info->item.lParam - 100);
        if ((info->item.mask & LVIF_TEXT) && row < rows.size() && info->item.iSubItem < 2) {
            std::strncpy(info->item.pszText, rows[row].cols[info->item.iSubItem].c_str(),
                         size_t(info->item.cchTextMax) - 1);
            // strncpy writes no terminator when the source fills the space, so the last place is
            // set by hand. A buffer of 4 turns "changed" into "cha".
            info->item.pszText[info->item.cchTextMax - 1] = '\0';
        }
        *pResult = 0;
    }
    // Reads the mark while the notification is being handled, which proves that the list has moved
    // the mark before it tells the parent about the click.
    afx_msg void OnListClick(NMHDR* pNMHDR, LRESULT*) {
        events.push_back("click " + std::to_string(reinterpret_cast<NMITEMACTIVATE*>(pNMHDR)->iItem) +
                         " mark " + std::to_string(m_list.GetSelectionMark()));
    }
    afx_msg void OnListDblClick(NMHDR* pNMHDR, LRESULT*) {
        events.push_back("dblclick " + std::to_string(reinterpret_cast<NMITEMACTIVATE*>(pNMHDR)->iItem));
    }
    afx_msg void OnListSetFocus(NMHDR*, LRESULT*) { events.push_back("list-setfocus"); }
    // A null text means the user cancelled the edit, and it must be replaced before a std::string
    // is built from it. The value put into *pResult decides whether the list stores the new label.
    afx_msg void OnEndLabelEdit(NMHDR* pNMHDR, LRESULT* pResult) {
        auto* info = reinterpret_cast<NMLVDISPINFO*>(pNMHDR);
        events.push_back(std::string("endlabel ") + (info->item.pszText ? info->item.pszText : "(null)"));
        *pResult = keepLabels;
    }
    afx_msg void OnDestroy() override {
        events.push_back("destroy");
        CPropertyPage::OnDestroy();
    }

    CListCtrl m_list;
    CComboBox m_code, m_type;
    CEdit m_edit;
    CString m_strEdit, m_strCode, m_strType;
    int m_nCheck = 0;
    std::vector<Row> rows;
    // Written by nearly all handlers in the order they run; the tests compare it whole or filter
    // it by text.
    std::vector<std::string> events;
    // Item data of each text request in order of arrival, kept apart from events so that display
    // requests do not disturb the event sequence.
    std::vector<LPARAM> dispInfoData;
    BOOL keepLabels = FALSE;

    DECLARE_MESSAGE_MAP()
};

// Both combos use the same notification codes and are told apart by control id alone. The edit has
// a kill-focus entry but the editable combo has none, so leaving that combo adds nothing to the
// log.
BEGIN_MESSAGE_MAP(TestPage, CPropertyPage)
ON_BN_CLICKED(IDC_BUTTON, OnGo)
ON_BN_CLICKED(IDC_CHECK, OnCheck)
ON_EN_SETFOCUS(IDC_EDIT, OnEditSetFocus)
ON_EN_KILLFOCUS(IDC_EDIT, OnEditKillFocus)
ON_CBN_SELCHANGE(IDC_CODE, OnCodeSelChange)
ON_CBN_SELCHANGE(IDC_TYPE, OnTypeSelChange)
ON_CBN_SETFOCUS(IDC_CODE, OnCodeSetFocus)
ON_MESSAGE(WM_USER + 1, OnPosted)
ON_NOTIFY(LVN_GETDISPINFO, IDC_LIST, OnGetDispInfo)
ON_NOTIFY(NM_CLICK, IDC_LIST, OnListClick)
ON_NOTIFY(NM_DBLCLK, IDC_LIST, OnListDblClick)
ON_NOTIFY(NM_SETFOCUS, IDC_LIST, OnListSetFocus)
ON_NOTIFY(LVN_ENDLABELEDIT, IDC_LIST, OnEndLabelEdit)
ON_WM_DESTROY()
END_MESSAGE_MAP()

class Controls : public ::testing::Test {
  protected:
    // Opening the sheet can already log events, for instance when the first control takes the
    // focus. Pumping and then clearing gives each test an empty log.
    void SetUp() override {
        sheet.AddPage(&page);
        ASSERT_TRUE(sheet.Create());
        AfxPumpMessages();
        ASSERT_NE(page.m_hWnd, nullptr);
        page.events.clear();
    }
    void TearDown() override {
        // Some tests close the sheet themselves, so the button is pressed only while it is still
        // open.
        if (sheet.IsOpen()) sheet.PressButton(PSBTN_CANCEL);
        AfxPumpMessages();
    }
    // Declaration order matters: members are destroyed in reverse, so the sheet goes before the
    // page it refers to, and the scripted interface outlives both.
    CScriptedUserInterface ui;
    TestPage page;
    CPropertySheet sheet{"Sheet"};
};

// ---------------------------------------------------------------------------------------------
struct CBStringCase {
    const char* name;
    int id;
    // Selection set before the exchange, with -1 for none. It differs from the expected one in
    // most cases, so that a kept selection can be told from a changed one.
    int preselect;
    const char* field;
    int expectSel;
    const char* expectText;
};

// The two combo kinds differ when nothing matches: the editable one drops its selection and shows
// "99", while the list-only one stays on "byte". An empty text is a prefix of every item and
// therefore selects index 0.
TEST_F(Controls, CBStringShowSelectsFirstPrefixMatchIgnoringCase) {
    const CBStringCase cases[] = {
        {"editable prefix", IDC_CODE, -1, "0", 0, "01"},
        {"editable longer prefix", IDC_CODE, -1, "65", 3, "65 03"},
        {"editable exact beats nothing later", IDC_CODE, 2, "01", 0, "01"},
        {"editable no match keeps the text", IDC_CODE, 1, "99", -1, "99"},
        {"list-only ignores case", IDC_TYPE, -1, "INT", 2, "int16"},
        {"list-only no match keeps selection", IDC_TYPE, 1, "zz", 1, "byte"},
        {"empty text selects the first item", IDC_TYPE, 2, "", 0, "char"},
    };
    for (const CBStringCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto* box = static_cast<CComboBox*>(page.GetDlgItem(c.id));
        ASSERT_NE(box, nullptr);
        box->SetCurSel(c.preselect);
        CString field(c.field);
        // FALSE is the direction from the variable to the control, so the field serves as input
        // here.
        CDataExchange dx(&page, FALSE);
        DDX_CBString(&dx, c.id, field);
        EXPECT_EQ(box->GetCurSel(), c.expectSel);
        CString text;
        box->GetWindowText(text);
        EXPECT_STREQ(text, c.expectText);
    }
}

TEST_F(Controls, TakeReadsTextsIndexesAndChecks) {
    AfxUserType(&page.m_code, "77");
    AfxUserType(&page.m_edit, "12a3"); // digits only: the letter is not accepted
    AfxUserClick(page.GetDlgItem(IDC_CHECK));
    ASSERT_TRUE(page.UpdateData(TRUE));
    EXPECT_STREQ(page.m_strCode, "77");
    EXPECT_EQ(page.m_code.GetCurSel(), -1); // typed, not picked
    EXPECT_STREQ(page.m_strEdit, "123");
    EXPECT_EQ(page.m_nCheck, 1);

    // Starts at 5, a value neither exchange produces, so the -1 read below must have been written
    // by the take.
    int index = 5;
    page.m_type.SetCurSel(-1);
    CDataExchange take(&page, TRUE);
    DDX_CBIndex(&take, IDC_TYPE, index);
    EXPECT_EQ(index, -1);
    index = 2;
    CDataExchange show(&page, FALSE);
    DDX_CBIndex(&show, IDC_TYPE, index);
    EXPECT_EQ(page.m_type.GetCurSel(), 2);
    // A program may put any text into a digits-only edit.
    page.m_edit.SetWindowText("x1");
    CString t;
    page.m_edit.GetWindowText(t);
    EXPECT_STREQ(t, "x1");
}

// The edit accepts digits only from the user, but SetWindowText can still put "4x" into it. An
// empty text and 99999999999, which is above the int maximum of 2147483647, are refused too.
TEST_F(Controls, NumberExchangeRefusesTextsThatAreNoNumbers) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    } cases[] = {{"42", true, 42}, {"", false, 0}, {"4x", false, 0}, {"99999999999", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        page.m_edit.SetWindowText(c.text);
        // A marker that no case yields: finding -7 afterwards shows that a refused exchange left
        // the variable untouched.
        int value = -7;
        CDataExchange dx(&page, TRUE);
        bool ok = true;
        try {
            DDX_Text(&dx, IDC_EDIT, value);
        } catch (const CUserException&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(value, c.ok ? c.value : -7);
    }
}

// The search begins at the item after start and wraps. From 0, "01" passes indexes 1 to 3 and
// finds "01x" at 4; from 4 it wraps to 0. From 2, "0" skips "65 03" because a match must begin the
// text. A start of 10, past the end, searches from the top.
TEST_F(Controls, SelectStringSearchesAfterStartWrappingByPrefix) {
    struct Case {
        int start;
        const char* text;
        int expect;
    } cases[] = {{-1, "01", 0}, {0, "01", 4},       {4, "01", 0}, {2, "0", 4},
                 {1, "65", 3},  {-1, "zz", CB_ERR}, {10, "02", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " " + c.text);
        // No case expects index 2, so finding it afterwards means that a failed search left the
        // selection alone.
        page.m_code.SetCurSel(2);
        EXPECT_EQ(page.m_code.FindString(c.start, c.text), c.expect);
        EXPECT_EQ(page.m_code.SelectString(c.start, c.text), c.expect);
        EXPECT_EQ(page.m_code.GetCurSel(), c.expect == CB_ERR ? 2 : c.expect);
    }
}

// Program calls change the selection silently; a simulated user pick notifies the page, and the
// handler already reads the new index.
TEST_F(Controls, OnlyTheUsersPickNotifiesASelectionChange) {
    page.m_type.SetCurSel(1);
    page.m_code.SelectString(-1, "03");
    EXPECT_TRUE(page.events.empty());
    AfxUserSelect(&page.m_type, 2);
    AfxUserSelect(&page.m_code, 3);
    std::vector<std::string> picks;
    for (const std::string& e : page.events)
        if (e.find("selchange") != std::string::npos) picks.push_back(e);
    EXPECT_EQ(picks, (std::vector<std::string>{"type-selchange 2", "code-selchange 3"}));
    CString text;
    page.m_code.GetWindowText(text);
    EXPECT_STREQ(text, "65 03");
}

TEST_F(Controls, PostedMessagesArriveAfterTheCurrentEvent) {
    // Focus is moved to the button beforehand and the log cleared, so that the click adds no focus
    // events of its own.
    AfxUserFocus(page.GetDlgItem(IDC_BUTTON));
    page.events.clear();
    AfxUserClick(page.GetDlgItem(IDC_BUTTON));
    EXPECT_EQ(page.events, (std::vector<std::string>{"clicked", "after-post"}));
    AfxPumpMessages();
    EXPECT_EQ(page.events, (std::vector<std::string>{"clicked", "after-post", "posted 7 9"}));
}

// The message is still queued when the cancel destroys the window, so the later pump must not
// deliver it. Once the window is gone, posting itself reports failure.
TEST_F(Controls, MessagePostedToADestroyedWindowIsDropped) {
    ASSERT_TRUE(page.PostMessage(WM_USER + 1, 1, 2));
    sheet.PressButton(PSBTN_CANCEL);
    AfxPumpMessages();
    EXPECT_EQ(page.events, (std::vector<std::string>{"destroy"}));
    EXPECT_FALSE(page.PostMessage(WM_USER + 1, 1, 2));
}

TEST_F(Controls, FocusChangesNotifyTheParent) {
    EXPECT_EQ(CWnd::GetFocus(), &page.m_edit); // the page's first control takes the focus at start
    // The edit already has the focus, so it is moved away first; otherwise focusing the edit would
    // be no change and would log nothing.
    AfxUserFocus(page.GetDlgItem(IDC_CHECK));
    page.events.clear();
    AfxUserFocus(&page.m_edit);
    AfxUserFocus(&page.m_code);
    AfxUserFocus(&page.m_list);
    EXPECT_EQ(page.events, (std::vector<std::string>{"edit-setfocus", "edit-killfocus", "code-setfocus",
                                                     "list-setfocus"}));
    EXPECT_EQ(CWnd::GetFocus(), &page.m_list);
}

// Each text read sends one request carrying that item's data, hence 101 for item 1 and 102 for
// item 2. The list keeps no copy, so changed owner data appears without any call to the list.
TEST_F(Controls, ListTextsComeFromTheOwnerWithTheItemData) {
    page.AddRows(3);
    page.dispInfoData.clear();
    EXPECT_STREQ(page.m_list.GetItemText(1, 0), "r1");
    EXPECT_STREQ(page.m_list.GetItemText(2, 1), "s2");
    EXPECT_EQ(page.dispInfoData, (std::vector<LPARAM>{101, 102}));
    EXPECT_EQ(page.m_list.GetItemData(2), DWORD_PTR(102));
    // A later change of the owner's data shows at the next request.
    page.rows[0].cols[0] = "changed";
    EXPECT_STREQ(page.m_list.GetItemText(0, 0), "changed");
    char small[4];
    // The returned length leaves out the terminator: 4 bytes hold 3 characters and the closing
    // zero.
    EXPECT_EQ(page.m_list.GetItemText(0, 0, small, sizeof small), 3);
    EXPECT_STREQ(small, "cha");
    EXPECT_STREQ(page.m_list.GetItemText(7, 0), ""); // no such item: nothing asked, nothing read
}

// Clicks and key selection move the mark, SetItemState does not. Key selection sends no click, so
// item 2 is absent from the event list, and a double click reports a plain click first.
TEST_F(Controls, SelectionMarkIsTheItemTheUserSelectedLast) {
    page.AddRows(4);
    page.m_list.SetItemState(3, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    EXPECT_EQ(page.m_list.GetSelectionMark(), -1); // the program's selection is no mark
    EXPECT_EQ(page.m_list.GetNextItem(-1, LVNI_SELECTED), 3);
    page.events.clear();
    AfxUserClickItem(&page.m_list, 1);
    EXPECT_EQ(page.m_list.GetSelectionMark(), 1);
    EXPECT_EQ(page.m_list.GetNextItem(-1, LVNI_SELECTED), 1);
    AfxUserKeySelect(&page.m_list, 2);
    EXPECT_EQ(page.m_list.GetSelectionMark(), 2);
    AfxUserDoubleClickItem(&page.m_list, 0);
    std::vector<std::string> listEvents;
    for (const std::string& e : page.events)
        if (e.rfind("click", 0) == 0 || e.rfind("dblclick", 0) == 0) listEvents.push_back(e);
    EXPECT_EQ(listEvents, (std::vector<std::string>{"click 1 mark 1", "click 0 mark 0", "dblclick 0"}));

    // The mark follows its item when items before it go, and is gone with its item.
    page.m_list.SetSelectionMark(2);
    page.m_list.DeleteItem(0);
    EXPECT_EQ(page.m_list.GetSelectionMark(), 1);
    page.m_list.DeleteItem(1);
    EXPECT_EQ(page.m_list.GetSelectionMark(), -1);
    page.m_list.SetSelectionMark(0);
    page.m_list.DeleteAllItems();
    EXPECT_EQ(page.m_list.GetSelectionMark(), -1);
    // SetSelectionMark returns the previous mark, which is -1 because the list was just emptied.
    EXPECT_EQ(page.m_list.SetSelectionMark(5), -1);
    EXPECT_EQ(page.m_list.GetSelectionMark(), -1); // out of range marks nothing
}

// The item holds its own text here instead of a callback, so the list itself must keep or drop the
// edit. The cancelled edit runs while keepLabels is still TRUE, which shows that agreement without
// a text changes nothing.
TEST_F(Controls, LabelEditsAreKeptOnlyWhenTheOwnerAgrees) {
    page.m_list.InsertItem(0, "stored");
    page.m_list.InsertColumn(2, "C", LVCFMT_LEFT, 10);
    page.keepLabels = FALSE;
    AfxUserEditLabel(&page.m_list, 0, "edited");
    AfxPumpMessages();
    EXPECT_STREQ(page.m_list.GetItemText(0, 0), "stored");
    page.keepLabels = TRUE;
    AfxUserEditLabel(&page.m_list, 0, "kept");
    AfxPumpMessages();
    EXPECT_STREQ(page.m_list.GetItemText(0, 0), "kept");
    AfxUserEditLabel(&page.m_list, 0, nullptr); // cancelled
    AfxPumpMessages();
    std::vector<std::string> ends;
    for (const std::string& e : page.events)
        if (e.rfind("endlabel", 0) == 0) ends.push_back(e);
    EXPECT_EQ(ends, (std::vector<std::string>{"endlabel edited", "endlabel kept", "endlabel (null)"}));
    EXPECT_STREQ(page.m_list.GetItemText(0, 0), "kept");
}

TEST_F(Controls, TemplateStatesTextsAndDialogUnits) {
    CWnd* label = page.GetDlgItem(IDC_LABEL);
    ASSERT_NE(label, nullptr);
    EXPECT_FALSE(label->IsWindowEnabled());
    CString text;
    label->GetWindowText(text);
    EXPECT_STREQ(text, "Si&ze"); // the text keeps its mnemonic mark
    EXPECT_EQ(page.GetDlgItem(999), nullptr);
    RECT r{};
    page.m_edit.GetWindowRect(&r);
    EXPECT_EQ(r.left, 15); // 10 du * 6 / 4
    EXPECT_EQ(r.top, 16);  // 10 du * 13 / 8, rounded
    EXPECT_EQ(r.right - r.left, 60);
    // 12 du * 13 / 8 is 19.5, which rounds up to 20.
    EXPECT_EQ(r.bottom - r.top, 20);
    EXPECT_TRUE(page.IsWindowVisible());
    // EnableWindow returns whether the window was disabled before the call: FALSE the first time,
    // TRUE when it is enabled again.
    EXPECT_TRUE(page.m_edit.EnableWindow(FALSE) == FALSE);
    EXPECT_TRUE(page.m_edit.EnableWindow(TRUE) == TRUE);
}

// Horizontal values scale by 6/4 and vertical ones by 13/8, each side on its own and rounded to
// the nearest pixel: 345 gives 517.5 and so 518, 247 gives 401.375 and so 401. Negative
// coordinates scale alike, -8 to -13. No window is needed.
TEST(DialogUnits, MapToPixelsFromTheTemplateFont) {
    struct Case {
        RECT du;
        RECT px;
    } cases[] = {
        {{0, 0, 345, 247}, {0, 0, 518, 401}},
        {{17, 25, 182, 157}, {26, 41, 273, 255}},
        {{-4, -8, 4, 8}, {-6, -13, 6, 13}},
    };
    for (const Case& c : cases) {
        RECT r = c.du;
        AfxMapDialogRect(&kTemplate, &r);
        EXPECT_EQ(r.left, c.px.left);
        EXPECT_EQ(r.top, c.px.top);
        EXPECT_EQ(r.right, c.px.right);
        EXPECT_EQ(r.bottom, c.px.bottom);
    }
}

} // namespace

namespace {

// The page outlives each sheet. Closing must detach m_list from its window, or the second round
// could not bind it to the new one; a count of 1 in both rounds shows that no item carries over.
TEST(ControlsAgain, APageShownInASecondSheetBindsItsControlsAgain) {
    CScriptedUserInterface ui;
    TestPage page;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        CPropertySheet sheet("Sheet");
        sheet.AddPage(&page);
        ASSERT_TRUE(sheet.Create());
        ASSERT_NE(page.m_list.m_hWnd, nullptr);
        // The handle must lead back to the member itself and not to some other wrapper object.
        EXPECT_EQ(CWnd::FromHandle(page.m_list.m_hWnd), &page.m_list);
        page.m_list.InsertItem(0, "x");
        EXPECT_EQ(page.m_list.GetItemCount(), 1);
        sheet.PressButton(PSBTN_CANCEL);
        EXPECT_EQ(page.m_list.m_hWnd, nullptr);
        EXPECT_EQ(page.m_list.GetItemCount(), 0); // no window: nothing to count, no crash
    }
}

} // namespace
