// The page's template, its start from the settings, the protocol options, the default slave
// address check, the mode questions and what the page stores when its window ends.
#include "PageRig.h"

namespace uitest {
namespace {

// Checks the page's template data first, then runs the live page from settings to controls and
// back. The live tests fill config, open a sheet through PageRig, act as the user does, and read
// the result from the controls, the recorded message boxes and config. The page stores at several
// moments: on some clicks, on OK, and when its window ends, even by Cancel. Settings must
// therefore be in place before Open, and a test that reuses config for another case resets it
// first.
TEST(PageTemplate, EditorStartsDisabledAndTheBitBoxHidden) {
    const AFX_DLGTEMPLATE& t = ModbusPageTemplate();
    EXPECT_EQ(t.nID, 136u);
    EXPECT_STREQ(t.caption, "Modbus");
    EXPECT_EQ(t.items.size(), 36u);
    const int disabled[] = {1025, 1010, 1026, 1011, 1027, 1012, 1028, 1013, 1029,
                            1014, 1018, 1019, 1020, 1021, 1023, 1024, 1037};
    // Compares in both directions: a control in the list must start disabled, and one outside it
    // must not.
    for (const AFX_DLGITEM& item : t.items) {
        bool shouldBeDisabled = false;
        for (int id : disabled)
            shouldBeDisabled |= item.nID == id;
        EXPECT_EQ((item.state & AFX_STATE_DISABLED) != 0, shouldBeDisabled) << item.nID;
        // The bit box shares its place in the editor with the Data box, so only one of the two is
        // to be seen at a time.
        EXPECT_EQ((item.state & AFX_STATE_HIDDEN) != 0, item.nID == IDC_BIT) << item.nID;
    }
}

// The page as shown is template 136, every control where the template puts it, and below them
// the groups of the demotion settings, of the requests in flight and of the broadcast turnaround;
// the page is taller by them.
TEST(PageTemplate, TheShownPageAddsItsGroupsBelowTemplate136) {
    const AFX_DLGTEMPLATE& t = ModbusPageTemplate();
    const AFX_DLGTEMPLATE& shown = ModbusPageLayout();
    EXPECT_EQ(shown.nID, t.nID);
    EXPECT_STREQ(shown.caption, t.caption);
    EXPECT_EQ(shown.cx, t.cx);
    EXPECT_GT(shown.cy, t.cy);
    ASSERT_EQ(shown.items.size(), t.items.size() + 14);
    int bottom = 0;
    for (size_t i = 0; i < t.items.size(); ++i) {
        const AFX_DLGITEM &a = t.items[i], &b = shown.items[i];
        EXPECT_EQ(a.nID, b.nID);
        EXPECT_EQ(a.kind, b.kind);
        EXPECT_EQ(std::vector<int>({a.x, a.y, a.cx, a.cy}), std::vector<int>({b.x, b.y, b.cx, b.cy}))
            << a.nID;
        EXPECT_EQ(a.state, b.state);
        // Combo boxes count their dropped list in their height.
        if (a.kind != AFX_CTL_COMBO_LIST && a.kind != AFX_CTL_COMBO_EDIT)
            bottom = std::max(bottom, a.y + a.cy);
    }
    for (size_t i = t.items.size(); i < shown.items.size(); ++i) {
        const AFX_DLGITEM& g = shown.items[i];
        EXPECT_GT(g.y, bottom) << g.nID;
        EXPECT_LE(g.y + g.cy, shown.cy) << g.nID;
        EXPECT_LE(g.x + g.cx, shown.cx) << g.nID;
        EXPECT_EQ(g.state, 0u) << g.nID;
    }
}

class PageStart : public PageRig {};

// One round of settings and what the controls must show for them. Keys are put as text, as in the
// settings; the numbers are check states and the index of the mode, the last three strings are the
// texts shown.
struct StartCase {
    const char* what;
    std::vector<std::pair<const char*, const char*>> keys;
    int older, mode, useSwap, waitSilence, force;
    const char* swapDelay;
    const char* defaultSlave;
    const char* modeText;
};

// With no keys, waiting for silence is the one option that starts ticked; the other boxes are
// clear, the mode is RTU and both numbers are 0.
TEST_F(PageStart, ControlsShowTheSettingsAndDefaultsForMissingKeys) {
    const StartCase cases[] = {
        {"no keys", {}, 0, 0, 0, 1, 0, "0", "0", "RTU Mode"},
        {"every key",
         {{"Varnel.Olderaddr", "1"},
          {"Varnel.ModbusMode", "2"},
          {"Varnel.UseSwapAddressDelay", "1"},
          {"Varnel.SwapAddressDelay", "25"},
          {"Varnel.WaitSilenceOnError", "0"},
          {"Varnel.DefaultSlaveAddress", "17"},
          {"Varnel.UseDefaultSlaveAddress", "1"}},
         1,
         2,
         1,
         0,
         1,
         "25",
         "17",
         "ModbusTCP"},
        {"ASCII only", {{"Varnel.ModbusMode", "1"}}, 0, 1, 0, 1, 0, "0", "0", "ASCII Mode"},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from empty settings, or keys of the round before would hide a wrong default.
        config = CConfigData();
        for (const auto& kv : c.keys)
            config.PutStr(kv.first, kv.second);
        Open();
        EXPECT_EQ(Button(IDC_OLDER_ADDRESS)->GetCheck(), c.older);
        EXPECT_EQ(Combo(IDC_MODBUS_MODE)->GetCurSel(), c.mode);
        EXPECT_STREQ(Text(IDC_MODBUS_MODE), c.modeText);
        EXPECT_EQ(Button(IDC_USE_SWAP_DELAY)->GetCheck(), c.useSwap);
        EXPECT_EQ(Button(IDC_WAIT_SILENCE)->GetCheck(), c.waitSilence);
        EXPECT_EQ(Button(IDC_FORCE_DEFAULT)->GetCheck(), c.force);
        EXPECT_STREQ(Text(IDC_SWAP_DELAY), c.swapDelay);
        EXPECT_STREQ(Text(IDC_DEFAULT_SLAVE), c.defaultSlave);
        // The delay and its unit must follow the box at the start too, not only after a click on
        // it: a stored 1 opens them enabled.
        EXPECT_EQ(Item(IDC_SWAP_DELAY)->IsWindowEnabled() != FALSE, c.useSwap != 0);
        EXPECT_EQ(Item(IDC_SWAP_DELAY_UNIT)->IsWindowEnabled() != FALSE, c.useSwap != 0);
        // No function table at all: an empty list and the proposal for a first function.
        EXPECT_EQ(List()->GetItemCount(), 0);
        EXPECT_STREQ(Text(IDC_FUNCTION), "01");
        EXPECT_TRUE(ListEnabled());
        EXPECT_FALSE(Item(IDC_EDITOR_OK)->IsWindowEnabled());
        EXPECT_TRUE(ui.messageBoxes.empty());
        sheet->PressButton(PSBTN_CANCEL);
    }
}

TEST_F(PageStart, DefaultTableShowsOneRowLoadedByTheListsFocus) {
    // Two spaces after the colon and leading zeros must be read as well: "Function:  01" gives the
    // same row as "Function: 1".
    config.PutStr("Varnel.ConfigFile",
                  "[Functions]\r\nFunction:  01\r\nRead:  03\r\nWrite:  16\r\nType:  06\r\n"
                  "Size:  02\r\nFrameOrder:  00\r\nByteOrder:  00\r\nWordOrder:  00\r\n"
                  "DWordOrder:  00\r\n[End]\r\n");
    Open();
    ASSERT_EQ(Rows(), (std::vector<std::vector<std::string>>{{"01", "03", "16", "word", "02"}}));
    // The sheet gives the list the first focus, which loads its last row.
    EXPECT_EQ(CWnd::GetFocus(), List());
    EXPECT_EQ(List()->GetSelectionMark(), 0);
    EXPECT_STREQ(Text(IDC_FUNCTION), "01");
    EXPECT_STREQ(Text(IDC_READ), "03");
    EXPECT_STREQ(Text(IDC_WRITE), "16");
    EXPECT_STREQ(Text(IDC_DATA), "word");
    EXPECT_FALSE(Item(IDC_BIT)->IsWindowVisible());
    EXPECT_TRUE(Item(IDC_DATA)->IsWindowVisible());
    // A refill (here by the import of the same table) shows the proposal for a new row: the first
    // free number with "01", "05" and "char", a bit pair in the bit layout.
    TempDir dir;
    // The imported table equals the one shown, so any change in the editor comes from the refill
    // and not from new data.
    WriteFile(dir.File("same.ini"), FunctionsText(Words({1})));
    ui.fileAnswers.push_back({TRUE, dir.File("same.ini").c_str()});
    Click(IDC_IMPORT);
    // 01 is taken by the only row, so 02 is the first free number.
    EXPECT_STREQ(Text(IDC_FUNCTION), "02");
    EXPECT_STREQ(Text(IDC_READ), "01");
    EXPECT_STREQ(Text(IDC_WRITE), "05");
    EXPECT_STREQ(Text(IDC_DATA), "char");
    EXPECT_STREQ(Text(IDC_SIZE), "1");
    // In the bit layout the bit box stands in for the Data box, and the size with its label is
    // hidden, though the size text is still set to 1.
    EXPECT_TRUE(Item(IDC_BIT)->IsWindowVisible());
    EXPECT_STREQ(Text(IDC_BIT), "Bit");
    EXPECT_FALSE(Item(IDC_DATA)->IsWindowVisible());
    EXPECT_FALSE(Item(IDC_SIZE)->IsWindowVisible());
    EXPECT_FALSE(Item(IDC_LABEL_SIZE)->IsWindowVisible());
}

TEST_F(PageStart, UnparsableTableGivesAnEmptyListAndIsReplacedByAnEmptyTable) {
    // The cut at 60 characters falls right after "Size:" of function 1: the lines up to Type take
    // 13 + 13 + 9 + 11 + 9 = 55 characters with their CR LF, and "Size:" takes 5 more. No
    // definition is complete, so neither function may show.
    config.PutStr("Varnel.ConfigFile", (FunctionsText(Words({1, 2})) + "junk").substr(0, 60).c_str());
    Open();
    EXPECT_EQ(List()->GetItemCount(), 0);
    EXPECT_TRUE(ui.messageBoxes.empty());
    // Closing with OK writes the table the page holds, which is empty, over the text that could
    // not be read.
    EXPECT_TRUE(CloseAndStored().empty());
    CString text;
    config.GetStr("Varnel.ConfigFile", text);
    EXPECT_STREQ(text, "[Functions]\r\n[End]\r\n");
}

// ---------------------------------------------------------------------------------------------

class DefaultSlave : public PageRig {};

TEST_F(DefaultSlave, LeavingTheEditChecksTheAddressWhileThePageIsVisible) {
    const struct {
        // Covers both ends of the range, 1 and 255, with their neighbours 0 and 256. An empty edit
        // is refused as well, and "007" is accepted, so leading zeros do no harm.
        const char* text;
        bool refused;
    } cases[] = {{"0", true}, {"", true}, {"256", true}, {"1", false}, {"255", false}, {"007", false}};
    Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ui.messageBoxes.clear();
        // The check runs when the edit loses the focus, so it must have it before the text is
        // typed.
        AfxUserFocus(Item(IDC_DEFAULT_SLAVE));
        AfxPumpMessages();
        Type(IDC_DEFAULT_SLAVE, c.text);
        // Moving to another control takes the focus from the edit and so starts the check.
        AfxUserFocus(Item(IDC_MODBUS_MODE));
        AfxPumpMessages();
        if (c.refused) {
            ASSERT_EQ(ui.messageBoxes.size(), 1u);
            const auto& m = ui.messageBoxes[0];
            EXPECT_STREQ(
                m.text,
                "Invalid default slave address: address must be from 1 to 255!\nPlease specify an valid "
                "address!");
            EXPECT_STREQ(m.title, kModbusDriverName);
            EXPECT_EQ(m.icon, UINT(MB_ICONERROR));
            EXPECT_EQ(m.buttons, UINT(MB_OK));
            EXPECT_EQ(m.pOwner, page.get());
            // After a refusal the focus goes back to the edit, although the user had already moved
            // on to the mode box.
            EXPECT_EQ(CWnd::GetFocus(), Item(IDC_DEFAULT_SLAVE));
            EXPECT_STREQ(Text(IDC_DEFAULT_SLAVE), c.text); // the text stays as typed
        } else {
            EXPECT_TRUE(ui.messageBoxes.empty());
        }
    }
}

TEST_F(DefaultSlave, GainingTheFocusSelectsAllItsText) {
    config.PutUInt("Varnel.DefaultSlaveAddress", 123);
    Open();
    AfxUserFocus(Item(IDC_DEFAULT_SLAVE));
    AfxPumpMessages();
    // -1 is no valid position, so the values compared below must come from GetSel. For "123" the
    // whole text is 0 to 3.
    int start = -1, end = -1;
    Edit(IDC_DEFAULT_SLAVE)->GetSel(start, end);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 3);
}

TEST_F(DefaultSlave, NoMessageWhileThePageIsHidden) {
    // With the blank page in front, the Modbus page is page 1 and has to be activated before its
    // controls can be used.
    Open(true);
    ASSERT_TRUE(sheet->SetActivePage(1));
    AfxPumpMessages();
    AfxUserFocus(Item(IDC_DEFAULT_SLAVE));
    Type(IDC_DEFAULT_SLAVE, "0");
    // The edit loses the focus while its page is hidden (as when another page comes up).
    page->ShowWindow(SW_HIDE);
    // Sends the notification directly, as the edit's parent would get it. The text "0" is refused
    // on a visible page, so the missing message is due to the page being hidden.
    page->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_DEFAULT_SLAVE, EN_KILLFOCUS),
                      LPARAM(Item(IDC_DEFAULT_SLAVE)->m_hWnd));
    AfxPumpMessages();
    EXPECT_TRUE(ui.messageBoxes.empty());
}

// Cancel does not discard these two settings: the page stores them as its window ends, whichever
// button closed the sheet.
TEST_F(DefaultSlave, StoredWhenTheWindowEndsEvenOnCancel) {
    Open();
    Type(IDC_DEFAULT_SLAVE, "42");
    Click(IDC_FORCE_DEFAULT);
    sheet->PressButton(PSBTN_CANCEL);
    EXPECT_EQ(config.GetUInt("Varnel.DefaultSlaveAddress", 0), 42u);
    EXPECT_EQ(config.GetInt("Varnel.UseDefaultSlaveAddress", 0), 1);
}

// ---------------------------------------------------------------------------------------------

class ProtocolOptions : public PageRig {};

TEST_F(ProtocolOptions, SwapDelayBoxEnablesTheDelayAndItsUnit) {
    Open();
    // The box starts clear, so three clicks give on, off, on. The value is in the settings after
    // each click, without OK; the default of -1 tells a missing key from a stored 0.
    for (int expected : {1, 0, 1}) {
        Click(IDC_USE_SWAP_DELAY);
        EXPECT_EQ(Item(IDC_SWAP_DELAY)->IsWindowEnabled() != FALSE, expected == 1);
        EXPECT_EQ(Item(IDC_SWAP_DELAY_UNIT)->IsWindowEnabled() != FALSE, expected == 1);
        EXPECT_EQ(config.GetInt("Varnel.UseSwapAddressDelay", -1), expected);
    }
}

TEST_F(ProtocolOptions, ATakeStoresTheFiveOptions) {
    Open();
    Pick(IDC_MODBUS_MODE, 1);
    // Ticked before the delay is typed, because the delay edit is disabled until then.
    Click(IDC_USE_SWAP_DELAY);
    Type(IDC_SWAP_DELAY, "150");
    // This box starts ticked when its key is missing, so one click clears it and 0 is stored.
    Click(IDC_WAIT_SILENCE);
    Click(IDC_OLDER_ADDRESS); // takes
    EXPECT_EQ(config.GetInt("Varnel.ModbusMode", -1), 1);
    EXPECT_EQ(config.GetInt("Varnel.SwapAddressDelay", -1), 150);
    EXPECT_EQ(config.GetInt("Varnel.WaitSilenceOnError", -1), 0);
    EXPECT_EQ(config.GetInt("Varnel.Olderaddr", -1), 1);
    EXPECT_EQ(config.GetInt("Varnel.UseSwapAddressDelay", -1), 1);
}

// A row click loads the protocol options from the settings again, so the pick of mode 2, not
// stored yet, gives way to the stored 0.
TEST_F(ProtocolOptions, ClickingARowShowsTheStoredModeAgain) {
    config.PutInt("Varnel.ModbusMode", 0);
    OpenWith(Words({1, 2}));
    Pick(IDC_MODBUS_MODE, 2);
    ClickRow(0);
    EXPECT_EQ(Combo(IDC_MODBUS_MODE)->GetCurSel(), 0);
}

// A page behind the blank one that never gets a window must not check, ask or store, even when the
// sheet is closed with OK. The settings are chosen so that a shown page would react: a mode that
// does not fit the layer, address 0, and a text that is no table.
TEST_F(ProtocolOptions, PageNeverShownChangesNothing) {
    config.PutStr("IO.Type", "Ethernet"); // would ask a question if the page had a window
    config.PutInt("Varnel.ModbusMode", 0);
    config.PutUInt("Varnel.DefaultSlaveAddress", 0);
    config.PutStr("Varnel.ConfigFile", "not a table");
    const CConfigData before = config;
    Open(true);
    sheet->PressButton(PSBTN_OK);
    EXPECT_FALSE(sheet->IsOpen());
    EXPECT_EQ(sheet->GetResult(), IDOK);
    EXPECT_TRUE(ui.messageBoxes.empty());
    // The counts must agree before the entries are compared by index; the comparison also covers
    // their order.
    ASSERT_EQ(config.Count(), before.Count());
    for (size_t i = 0; i < config.Count(); ++i) {
        EXPECT_EQ(config.NameAt(i), before.NameAt(i));
        EXPECT_EQ(config.ValueAt(i), before.ValueAt(i));
    }
}

// The two demotion settings and the turnaround: shown from the bag (the driver's defaults when
// missing), stored with every take, and refused on OK when the driver would not start with them.
class Demotion : public PageRig {};

TEST_F(Demotion, ShownStoredAndCheckedOnOk) {
    Open();
    EXPECT_STREQ(Text(IDC_DEMOTE_AFTER), "0");
    EXPECT_STREQ(Text(IDC_DEMOTE_PERIOD), "10000");
    EXPECT_STREQ(Text(IDC_TURNAROUND), "100");
    sheet->PressButton(PSBTN_CANCEL);

    config.PutStr("Varnel.DemoteAfterTimeouts", "3");
    config.PutStr("Varnel.DemotePeriodMs", "20000");
    config.PutStr("Varnel.TurnaroundMs", "150");
    Open();
    EXPECT_STREQ(Text(IDC_DEMOTE_AFTER), "3");
    EXPECT_STREQ(Text(IDC_DEMOTE_PERIOD), "20000");
    EXPECT_STREQ(Text(IDC_TURNAROUND), "150");
    Type(IDC_DEMOTE_AFTER, "5");
    Type(IDC_DEMOTE_PERIOD, "2500");
    Type(IDC_TURNAROUND, "0");
    Click(IDC_OLDER_ADDRESS); // takes
    EXPECT_EQ(config.GetInt("Varnel.DemoteAfterTimeouts", -1), 5);
    EXPECT_EQ(config.GetInt("Varnel.DemotePeriodMs", -1), 2500);
    EXPECT_EQ(config.GetInt("Varnel.TurnaroundMs", -1), 0);
    sheet->PressButton(PSBTN_OK);
    EXPECT_FALSE(sheet->IsOpen());
    EXPECT_TRUE(ui.messageBoxes.empty());

    struct Case {
        int id;
        const char* text;
        const char* message;
    } cases[] = {
        {IDC_DEMOTE_AFTER, "101", "Demote a slave after: please enter a number from 0 to 100."},
        {IDC_DEMOTE_PERIOD, "99", "Demotion period: please enter a number from 100 to 3600000."},
        {IDC_DEMOTE_PERIOD, "", "Demotion period: please enter a number from 100 to 3600000."},
        {IDC_DEMOTE_PERIOD, "3600001", "Demotion period: please enter a number from 100 to 3600000."},
        {IDC_TURNAROUND, "10001", "Turnaround after a broadcast: please enter a number from 0 to 10000."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ui.messageBoxes.clear();
        config = CConfigData();
        Open();
        Type(c.id, c.text);
        sheet->PressButton(PSBTN_OK);
        AfxPumpMessages();
        ASSERT_EQ(ui.messageBoxes.size(), 1u);
        EXPECT_STREQ(ui.messageBoxes[0].text, c.message);
        EXPECT_STREQ(ui.messageBoxes[0].title, kModbusDriverName);
        EXPECT_EQ(ui.messageBoxes[0].icon, UINT(MB_ICONERROR));
        EXPECT_TRUE(sheet->IsOpen());
        sheet->PressButton(PSBTN_CANCEL);
    }
}

// The requests in flight over ModbusTCP: shown from the bag (1 when missing), stored with every
// take, refused on OK outside 1 to 16.
TEST_F(Demotion, RequestsInFlightShownStoredAndCheckedOnOk) {
    Open();
    EXPECT_STREQ(Text(IDC_IN_FLIGHT), "1");
    Type(IDC_IN_FLIGHT, "16");
    Click(IDC_OLDER_ADDRESS); // takes
    EXPECT_EQ(config.GetInt("Varnel.MaxRequestsInFlight", -1), 16);
    sheet->PressButton(PSBTN_OK);
    EXPECT_FALSE(sheet->IsOpen());
    EXPECT_TRUE(ui.messageBoxes.empty());
    for (const char* text : {"0", "17", ""}) {
        SCOPED_TRACE(text);
        ui.messageBoxes.clear();
        config = CConfigData();
        Open();
        Type(IDC_IN_FLIGHT, text);
        sheet->PressButton(PSBTN_OK);
        AfxPumpMessages();
        ASSERT_EQ(ui.messageBoxes.size(), 1u);
        EXPECT_STREQ(ui.messageBoxes[0].text, "Requests in flight: please enter a number from 1 to 16.");
        EXPECT_TRUE(sheet->IsOpen());
        sheet->PressButton(PSBTN_CANCEL);
    }
}

// ---------------------------------------------------------------------------------------------

class ApplyQuestions : public PageRig {};

// One pairing of mode and physical layer, the user's answer, and whether OK then closes the sheet.
// The modes are 0 for RTU, 1 for ASCII and 2 for ModbusTCP.
struct ApplyCase {
    int mode;
    const char* ioType;
    int answer;           // 0: no question expected
    const char* question; // null: none
    bool closes;
};

// The texts are compared whole. This one has no line end, while the two Ethernet questions end
// with one.
const char kTcpQuestion[] =
    "You have selected the ModbusTCP mode without the Ethernet TCP/IP layer. That is not a "
    "default choice. Are you sure you want to use ModbusTCP without Ethernet TCP/IP?";
const char kEthernetQuestionRtu[] =
    "You have selected the Ethernet TCP/IP layer without the ModbusTCP mode. That is "
    "not a default choice. Are you sure you want to use Ethernet TCP/IP layer with "
    "RTU mode?\n";
const char kEthernetQuestionAscii[] =
    "You have selected the Ethernet TCP/IP layer without the ModbusTCP mode. That "
    "is not a default choice. Are you sure you want to use Ethernet TCP/IP layer "
    "with ASCII mode?\n";

// The layer name is matched with its case: "ethernet" does not count as Ethernet, so mode 2 asks
// with it and mode 0 does not. Yes lets the sheet close, No keeps it open.
TEST_F(ApplyQuestions, ModeAndPhysicalLayerMustFitOrBeConfirmed) {
    const ApplyCase cases[] = {
        {2, "Serial", IDNO, kTcpQuestion, false},
        {2, "Serial", IDYES, kTcpQuestion, true},
        {2, "ethernet", IDNO, kTcpQuestion, false},
        {2, "Ethernet", 0, nullptr, true},
        {0, "Ethernet", IDNO, kEthernetQuestionRtu, false},
        {0, "Ethernet", IDYES, kEthernetQuestionRtu, true},
        {1, "Ethernet", IDNO, kEthernetQuestionAscii, false},
        {1, "Ethernet", IDYES, kEthernetQuestionAscii, true},
        {0, "ethernet", 0, nullptr, true},
        {1, "Serial", 0, nullptr, true},
    };
    for (const ApplyCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.ioType + " " + std::to_string(c.answer));
        config = CConfigData();
        config.PutStr("IO.Type", c.ioType);
        config.PutInt("Varnel.ModbusMode", c.mode);
        ui.messageBoxes.clear();
        // Drops answers left from an earlier round, so that the question gets the answer of its
        // own case.
        ui.messageBoxAnswers.clear();
        // With 0 nothing is queued, and the check below expects no message box at all.
        if (c.answer) ui.messageBoxAnswers.push_back(c.answer);
        Open();
        sheet->PressButton(PSBTN_OK);
        AfxPumpMessages();
        if (c.question) {
            ASSERT_EQ(ui.messageBoxes.size(), 1u);
            EXPECT_STREQ(ui.messageBoxes[0].text, c.question);
            EXPECT_STREQ(ui.messageBoxes[0].title, kModbusDriverName);
            EXPECT_EQ(ui.messageBoxes[0].icon, UINT(MB_ICONWARNING));
            EXPECT_EQ(ui.messageBoxes[0].buttons, UINT(MB_YESNO));
        } else {
            EXPECT_TRUE(ui.messageBoxes.empty());
        }
        EXPECT_EQ(sheet->IsOpen(), !c.closes);
        if (c.closes) {
            EXPECT_EQ(sheet->GetResult(), IDOK);
        }
        // A No leaves the sheet open; it is cancelled here so the next round starts from a closed
        // one.
        if (sheet->IsOpen()) sheet->PressButton(PSBTN_CANCEL);
    }
}

TEST_F(ApplyQuestions, ModeChangedOnThePageIsTheOneAsked) {
    config.PutStr("IO.Type", "Serial");
    // The stored mode 0 fits the serial layer and would raise no question. The TCP question shows
    // that OK checks the mode picked on the page, not the one it was opened with.
    config.PutInt("Varnel.ModbusMode", 0);
    ui.messageBoxAnswers.push_back(IDNO);
    Open();
    Pick(IDC_MODBUS_MODE, 2);
    sheet->PressButton(PSBTN_OK);
    ASSERT_EQ(ui.messageBoxes.size(), 1u);
    EXPECT_STREQ(ui.messageBoxes[0].text, kTcpQuestion);
    EXPECT_TRUE(sheet->IsOpen());
}

} // namespace
} // namespace uitest
