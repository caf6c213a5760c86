// A Windows host that opens the driver's settings dialog: the main thread calls drvDriverDialog as
// a host does, while a robot thread of this process finds the sheet by its title and the controls
// by their ids and works them with window messages, as a user would. Every wait of the robot is
// bounded; whatever it leaves open is cancelled, so a test fails instead of hanging.
//
// The read after the dialog needs the ModbusTCP slave that with-slave.sh starts (ctest does).
// Run with --render <page> <png> <functions.ini> [Name=Value ...] it writes a picture of a page
// instead (docs/render-dialog-windows.sh).
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DialogKeys.h"
#include "DriverDll.h"

namespace {

using namespace wintest;

const char kTitle[] = "Modbus Extra Configuration";
const char kDriverName[] = "Modbus driver v2.00 (Sep 14 2005 16:48:25)";
const DWORD kWaitMs = 10000; // for a window or a state to come

// Control ids of the two pages and of the sheet.
enum {
    CTL_KIT_TYPE = 1101,
    CTL_KIT_BAUD = 1104,
    CTL_KIT_RETRIES = 1118,
    CTL_LIST = 1008,
    CTL_OLDER = 1009,
    CTL_FUNCTION = 1010,
    CTL_READ = 1011,
    CTL_WRITE = 1012,
    CTL_DATA = 1013,
    CTL_SIZE = 1014,
    CTL_ADD = 1015,
    CTL_SWAP_WORD = 1020,
    CTL_EDITOR_OK = 1023,
    CTL_IMPORT = 1031,
    CTL_DEFAULT_SLAVE = 1032,
    CTL_EXPORT = 1033,
    CTL_USE_SWAP_DELAY = 1039,
    CTL_SWAP_DELAY = 1040,
    CTL_FILE_NAME = 0x47C, // the file name box of the standard file dialogs
};

template <class F> bool WaitFor(F done, DWORD ms = kWaitMs) {
    const ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
        if (done()) return true;
        if (GetTickCount64() > end) return false;
        Sleep(20);
    }
}

std::string Text(HWND h) {
    char buf[4096] = "";
    // Through a message, which a window of another thread answers as well.
    SendMessageTimeoutA(h, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 5000,
                        nullptr);
    buf[sizeof buf - 1] = '\0';
    return buf;
}

std::string ClassName(HWND h) {
    char name[64] = "";
    GetClassNameA(h, name, int(sizeof name));
    return name;
}

// The visible top-level dialog windows of this process.
BOOL CALLBACK AddDialog(HWND h, LPARAM l) {
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if (pid == GetCurrentProcessId() && IsWindowVisible(h) && ClassName(h) == "#32770")
        reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
    return TRUE;
}

std::vector<HWND> Dialogs() {
    std::vector<HWND> found;
    EnumWindows(&AddDialog, reinterpret_cast<LPARAM>(&found));
    return found;
}

HWND FindDialog(const std::function<bool(HWND)>& match) {
    for (HWND h : Dialogs())
        if (match(h)) return h;
    return nullptr;
}

// A message box as the robot sees it.
struct Box {
    HWND hwnd = nullptr;
    std::string title, text;
    bool errorIcon = false, warningIcon = false;
    std::vector<int> buttons; // of IDOK, IDCANCEL, IDYES, IDNO that it has
};

// What the user does with the sheet, from the robot's thread.
class CRobot {
  public:
    HWND sheet = nullptr;

    bool FindSheet() {
        return WaitFor(
            [&] { return (sheet = FindWindowA("#32770", kTitle)) != nullptr && IsWindowVisible(sheet); });
    }
    HWND Page() const { return reinterpret_cast<HWND>(SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0)); }
    int PageIndex() const {
        return int(SendMessageA(sheet, PSM_HWNDTOINDEX, reinterpret_cast<WPARAM>(Page()), 0));
    }
    // As clicking the page's tab.
    bool SelectPage(int index) {
        SendMessageA(sheet, PSM_SETCURSEL, WPARAM(index), 0);
        return WaitFor([&] { return PageIndex() == index; }, 3000);
    }
    HWND Item(int id) const { return GetDlgItem(Page(), id); }
    std::string ItemText(int id) const { return Text(Item(id)); }
    void Click(int id) const { SendMessageA(Item(id), BM_CLICK, 0, 0); }
    // For buttons that open a modal window: a sent click would wait for it to close.
    void PostClick(int id) const { PostMessageA(Item(id), BM_CLICK, 0, 0); }
    void Type(int id, const char* text) const {
        SendMessageA(Item(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
    }
    // As picking an item from the box's list.
    void Pick(int id, int index) const {
        HWND h = Item(id);
        SendMessageA(h, CB_SETCURSEL, WPARAM(index), 0);
        SendMessageA(Page(), WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(h));
    }
    int Selected(int id) const { return int(SendMessageA(Item(id), CB_GETCURSEL, 0, 0)); }
    bool Checked(int id) const { return SendMessageA(Item(id), BM_GETCHECK, 0, 0) == BST_CHECKED; }
    int Rows() const { return int(SendMessageA(Item(CTL_LIST), LVM_GETITEMCOUNT, 0, 0)); }
    std::string Cell(int row, int column) const {
        char buf[256] = "";
        LVITEMA it{};
        it.iSubItem = column;
        it.pszText = buf;
        it.cchTextMax = int(sizeof buf);
        SendMessageA(Item(CTL_LIST), LVM_GETITEMTEXTA, WPARAM(row), reinterpret_cast<LPARAM>(&it));
        return buf;
    }
    // OK and Cancel of the sheet, posted: OK may ask a question first.
    void PressSheet(int id) const { PostMessageA(sheet, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

    // The keyboard, through SendInput as a keyboard types (Wine delivers it to the foreground
    // window's thread, and the sheet is in front): the sheet's message loop gets the keys as it
    // gets typed ones, with the state of Shift and Alt.
    HWND Focus() const {
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        return GetGUIThreadInfo(GetWindowThreadProcessId(sheet, nullptr), &info) ? info.hwndFocus : nullptr;
    }
    // The control that has the focus (an editable combo box's edit stands for the box).
    HWND FocusControl() const {
        HWND f = Focus();
        HWND parent = f ? GetParent(f) : nullptr;
        return parent && ClassName(parent) == "ComboBox" ? parent : f;
    }
    int FocusId() const { return FocusControl() ? GetDlgCtrlID(FocusControl()) : 0; }
    // Presses the keys in order and lets them go in reverse order.
    void Keys(std::initializer_list<WORD> vks) const {
        if (GetForegroundWindow() != sheet) SetForegroundWindow(sheet);
        std::vector<INPUT> in;
        for (WORD vk : vks) {
            INPUT i{};
            i.type = INPUT_KEYBOARD;
            i.ki.wVk = vk;
            in.push_back(i);
        }
        for (auto vk = vks.end(); vk != vks.begin();) {
            INPUT i{};
            i.type = INPUT_KEYBOARD;
            i.ki.wVk = *--vk;
            i.ki.dwFlags = KEYEVENTF_KEYUP;
            in.push_back(i);
        }
        SendInput(UINT(in.size()), in.data(), sizeof(INPUT));
    }
    void Key(WORD vk) const { Keys({vk}); }
    // Tab, and the focus has moved on.
    bool Tab() const {
        HWND before = Focus();
        Key(VK_TAB);
        return WaitFor([&] { return Focus() != before; }, 3000);
    }
    void Chars(const char* digits) const {
        for (const char* c = digits; *c; ++c)
            Key(WORD(*c)); // a digit's virtual key is the digit
    }
    // Alt and a letter.
    void Mnemonic(char letter) const {
        Keys({VK_MENU, WORD(std::toupper(static_cast<unsigned char>(letter)))});
    }
    // The focus to a control of the current page, as Tab or a click would put it there.
    bool FocusOn(int id) const {
        PostMessageA(Page(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(id)), TRUE);
        return WaitFor([&] { return FocusId() == id; }, 3000);
    }
    // The sheet's own button that has the focus, by its text ("tabs" for the tabs).
    std::string FocusOutsidePage() const {
        HWND f = Focus();
        if (!f) return "nothing";
        if (ClassName(f) == "SysTabControl32") return "tabs";
        return Text(f);
    }
    bool SheetGone() const {
        return WaitFor([&] { return !IsWindow(sheet) || !IsWindowVisible(sheet); });
    }

    // The next message box of this process (a dialog other than the sheet with a text and buttons).
    bool WaitBox(Box& box) {
        HWND h = nullptr;
        const bool seen = WaitFor([&] {
            h = FindDialog(
                [&](HWND d) { return d != sheet && !GetDlgItem(d, CTL_FILE_NAME) && HasButton(d); });
            return h != nullptr;
        });
        if (!seen) return false;
        box = Box();
        box.hwnd = h;
        box.title = Text(h);
        const HICON error = LoadIconA(nullptr, IDI_ERROR), warning = LoadIconA(nullptr, IDI_WARNING);
        for (HWND c = GetWindow(h, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            if (ClassName(c) != "Static") continue;
            if (GetWindowLongA(c, GWL_STYLE) & SS_ICON) {
                const auto icon = reinterpret_cast<HICON>(SendMessageA(c, STM_GETICON, 0, 0));
                box.errorIcon = box.errorIcon || icon == error;
                box.warningIcon = box.warningIcon || icon == warning;
            } else if (!Text(c).empty()) {
                box.text = Text(c);
            }
        }
        for (int id : {IDOK, IDCANCEL, IDYES, IDNO})
            if (HWND b = GetDlgItem(h, id); b && IsWindowVisible(b)) box.buttons.push_back(id);
        return true;
    }
    void Answer(const Box& box, int id) const {
        PostMessageA(GetDlgItem(box.hwnd, id), BM_CLICK, 0, 0);
        WaitFor([&] { return !IsWindow(box.hwnd); });
    }

    // Chooses a path in the file dialog that comes up.
    bool ChooseFile(const std::string& path) {
        HWND d = nullptr;
        if (!WaitFor([&] {
                return (d = FindDialog([](HWND h) { return GetDlgItem(h, CTL_FILE_NAME) != nullptr; }));
            }))
            return false;
        SendMessageA(GetDlgItem(d, CTL_FILE_NAME), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
        PostMessageA(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(d, IDOK)));
        return WaitFor([&] { return !IsWindow(d); });
    }

    // Whatever is still open is cancelled (message boxes answered first), bounded.
    void Rescue() {
        for (int round = 0; round < 50 && IsWindow(sheet) && IsWindowVisible(sheet); ++round) {
            for (HWND d : Dialogs()) {
                if (d == sheet) continue;
                for (int id : {IDNO, IDCANCEL, IDOK})
                    if (HWND b = GetDlgItem(d, id)) PostMessageA(b, BM_CLICK, 0, 0);
                PostMessageA(d, WM_CLOSE, 0, 0);
            }
            PressSheet(IDCANCEL);
            Sleep(100);
        }
    }

  private:
    static bool HasButton(HWND d) {
        for (int id : {IDOK, IDYES, IDNO})
            if (GetDlgItem(d, id)) return true;
        return false;
    }
};

using Settings = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> Elements(HVALUE h) {
    std::vector<std::string> out;
    for (uint16_t i = 0, n = hvGetCount(h); i < n; ++i) {
        const char* s = nullptr;
        out.push_back(hvGetElemStr(h, i, &s) && s ? s : "?");
    }
    return out;
}

std::string ValueOf(const std::vector<std::string>& elements, const std::string& name) {
    for (const std::string& e : elements)
        if (e.compare(0, name.size() + 1, name + "=") == 0) return e.substr(name.size() + 1);
    return "<missing>";
}

// The elements with these settings replaced (or appended), in order.
std::vector<std::string> With(std::vector<std::string> elements, const Settings& changes) {
    for (const auto& c : changes) {
        bool found = false;
        for (std::string& e : elements)
            if (e.compare(0, c.first.size() + 1, c.first + "=") == 0) {
                e = c.first + "=" + c.second;
                found = true;
            }
        if (!found) elements.push_back(c.first + "=" + c.second);
    }
    return elements;
}

// One function as the driver writes its table.
std::string Function(int number, int read, int write, int type, int size, int wordOrder = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "Function:\t%d\r\nRead:\t%d\r\nWrite:\t%d\r\nType:\t%d\r\nSize:\t%d\r\n"
                  "FrameOrder:\t0\r\nByteOrder:\t0\r\nWordOrder:\t%d\r\nDWordOrder:\t0\r\n",
                  number, read, write, type, size, wordOrder);
    return buf;
}
std::string Table(const std::string& functions) {
    return "[Functions]\r\n" + functions + "[End]\r\n";
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

class DriverDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_dll.Loaded()) << "LoadLibrary(modbusdrv.dll) failed: " << GetLastError();
        ASSERT_TRUE(m_dll.missing.empty()) << "missing export " << m_dll.missing.front();
        // An empty configuration: the driver fills in the kit's and its own defaults.
        m_dll.e.setSettingsHandle(m_settings.h);
        m_before = Elements(m_settings.h);
        ASSERT_FALSE(m_before.empty());
    }
    void TearDown() override {
        if (m_started) m_dll.e.stopComm(0, 0, 0, 0);
    }

    void Use(const Settings& s) {
        hvDim(m_settings.h, HV_TYPE_VARIANT_ARRAY, uint16_t(s.size()));
        for (size_t i = 0; i < s.size(); ++i)
            hvSetElemStr(m_settings.h, uint16_t(i), (s[i].first + "=" + s[i].second).c_str());
        m_dll.e.setSettingsHandle(m_settings.h);
        m_before = Elements(m_settings.h);
    }

    // drvDriverDialog on this thread, the script on the robot's; the dialog's result.
    int16_t Run(const std::function<void(CRobot&)>& script, HWND parent = nullptr) {
        CRobot robot;
        std::thread user([&] {
            if (robot.FindSheet()) {
                script(robot);
                EXPECT_TRUE(robot.SheetGone()) << "the sheet is still open after the script";
            } else {
                ADD_FAILURE() << "no window titled \"" << kTitle << "\" within " << kWaitMs << " ms";
            }
            robot.Rescue();
        });
        const int16_t result = m_dll.e.driverDialog(parent);
        user.join();
        return result;
    }

    CDriverDll m_dll;
    Value m_settings;
    std::vector<std::string> m_before;
    CTempDir m_dir;
    bool m_started = false;
};

TEST_F(DriverDialog, CancelLeavesTheSettingsAsTheyWere) {
    const int16_t result = Run([](CRobot& r) {
        EXPECT_EQ(r.PageIndex(), 0);
        r.Type(CTL_KIT_BAUD, "19200");
        ASSERT_TRUE(r.SelectPage(1));
        r.Click(CTL_OLDER);
        r.Type(CTL_DEFAULT_SLAVE, "9");
        r.PressSheet(IDCANCEL);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(Elements(m_settings.h), m_before);
}

TEST_F(DriverDialog, OkStoresTheChangesOfBothPagesAndTheAddedFunction) {
    const int16_t result = Run([](CRobot& r) {
        r.Type(CTL_KIT_BAUD, "19200");
        r.Type(CTL_KIT_RETRIES, "2");
        ASSERT_TRUE(r.SelectPage(1));
        EXPECT_EQ(r.Rows(), 1);
        EXPECT_EQ(r.Cell(0, 0) + " " + r.Cell(0, 1) + " " + r.Cell(0, 2) + " " + r.Cell(0, 3) + " " +
                      r.Cell(0, 4),
                  "01 03 16 word 02");
        EXPECT_TRUE(r.Checked(CTL_OLDER));
        r.Click(CTL_OLDER);
        r.Type(CTL_DEFAULT_SLAVE, "7");
        // Digits only: a letter typed into the address is refused.
        SendMessageA(r.Item(CTL_DEFAULT_SLAVE), WM_CHAR, 'x', 0);
        EXPECT_EQ(r.ItemText(CTL_DEFAULT_SLAVE), "7");
        EXPECT_FALSE(IsWindowEnabled(r.Item(CTL_SWAP_DELAY)));
        r.Click(CTL_USE_SWAP_DELAY);
        EXPECT_TRUE(IsWindowEnabled(r.Item(CTL_SWAP_DELAY)));
        r.Type(CTL_SWAP_DELAY, "25");

        r.Click(CTL_ADD);
        EXPECT_EQ(r.ItemText(CTL_FUNCTION), "02");
        r.Pick(CTL_READ, 3); // "04": a word code, so Write leaves its bit code
        EXPECT_EQ(r.Selected(CTL_WRITE), 3);
        r.Pick(CTL_DATA, 7); // "float"
        EXPECT_EQ(r.ItemText(CTL_SIZE), "4");
        r.Click(CTL_SWAP_WORD);
        r.PostClick(CTL_EDITOR_OK);
        EXPECT_TRUE(WaitFor([&] { return r.Rows() == 2; })) << "the function was not added";
        EXPECT_EQ(r.Cell(1, 0) + " " + r.Cell(1, 1) + " " + r.Cell(1, 2) + " " + r.Cell(1, 3) + " " +
                      r.Cell(1, 4),
                  "02 04 16 float 04");
        r.PressSheet(IDOK);
    });
    ASSERT_EQ(result, 1);
    const std::vector<std::string> expected =
        With(m_before, {{"IO.Serial.Baudrate", "19200"},
                        {"IO.Retries", "2"},
                        {"Varnel.Olderaddr", "0"},
                        {"Varnel.ConfigFile", Table(Function(1, 3, 16, 6, 2) + Function(2, 4, 16, 8, 4, 1))},
                        {"Varnel.DefaultSlaveAddress", "7"},
                        {"Varnel.UseSwapAddressDelay", "1"},
                        {"Varnel.SwapAddressDelay", "25"}});
    EXPECT_EQ(Elements(m_settings.h), expected);
}

TEST_F(DriverDialog, DuplicateNumberIsRefusedWithItsMessageBox) {
    const int16_t result = Run([](CRobot& r) {
        ASSERT_TRUE(r.SelectPage(1));
        r.Click(CTL_ADD);
        r.Type(CTL_FUNCTION, "1");
        r.PostClick(CTL_EDITOR_OK);
        Box box;
        ASSERT_TRUE(r.WaitBox(box)) << "no message box";
        EXPECT_EQ(box.title, "Modbus driver error");
        EXPECT_EQ(box.text, "Function 1 already included!\nPlease enter another function code.");
        EXPECT_TRUE(box.errorIcon);
        EXPECT_EQ(box.buttons, std::vector<int>{IDOK});
        EXPECT_EQ(GetWindow(box.hwnd, GW_OWNER), r.sheet) << "the box is owned by the dialog";
        r.Answer(box, IDOK);
        // Add starts again with a free number; the list is unchanged.
        EXPECT_TRUE(WaitFor([&] { return r.ItemText(CTL_FUNCTION) == "02"; })) << r.ItemText(CTL_FUNCTION);
        EXPECT_EQ(r.Rows(), 1);
        r.PressSheet(IDCANCEL);
    });
    EXPECT_EQ(result, -1);
}

TEST_F(DriverDialog, ModeQuestionKeepsTheDialogOpenOnNoAndClosesOnYes) {
    const int16_t result = Run([](CRobot& r) {
        r.Pick(CTL_KIT_TYPE, 1); // Ethernet, while the mode stays RTU
        ASSERT_TRUE(r.SelectPage(1));
        for (int answer : {IDNO, IDYES}) {
            r.PressSheet(IDOK);
            Box box;
            ASSERT_TRUE(r.WaitBox(box)) << "no question";
            EXPECT_EQ(box.title, kDriverName);
            EXPECT_EQ(box.text,
                      "You have selected the Ethernet TCP/IP layer without the ModbusTCP mode. That is "
                      "not a default choice. Are you sure you want to use Ethernet TCP/IP layer with "
                      "RTU mode?\n");
            EXPECT_TRUE(box.warningIcon);
            EXPECT_EQ(box.buttons, (std::vector<int>{IDYES, IDNO}));
            r.Answer(box, answer);
            if (answer == IDNO) {
                Sleep(200);
                EXPECT_TRUE(IsWindowVisible(r.sheet)) << "No closed the dialog";
                EXPECT_EQ(r.PageIndex(), 1);
            }
        }
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(ValueOf(Elements(m_settings.h), "IO.Type"), "Ethernet");
}

TEST_F(DriverDialog, ImportAndExportThroughTheFileDialogsKeepTheText) {
    const std::string table = Table(Function(5, 3, 16, 4, 2) + Function(9, 1, 15, 0, 0));
    const std::string in = m_dir.File("in.ini"), out = m_dir.File("out.ini");
    std::ofstream(in, std::ios::binary) << table;
    const int16_t result = Run([&](CRobot& r) {
        ASSERT_TRUE(r.SelectPage(1));
        r.PostClick(CTL_IMPORT);
        ASSERT_TRUE(r.ChooseFile(in)) << "no file dialog for the import";
        EXPECT_TRUE(WaitFor([&] { return r.Rows() == 2; })) << r.Rows() << " rows after the import";
        EXPECT_EQ(r.Cell(0, 0) + " " + r.Cell(1, 0) + " " + r.Cell(1, 3), "05 09 bit");
        r.PostClick(CTL_EXPORT);
        ASSERT_TRUE(r.ChooseFile(out)) << "no file dialog for the export";
        EXPECT_TRUE(WaitFor([&] { return !ReadFile(out).empty(); }));
        r.PressSheet(IDOK);
    });
    EXPECT_EQ(result, 1);
    // The stored text with CR LF line ends, and one more CR LF.
    EXPECT_EQ(ReadFile(out), table + "\r\n");
    EXPECT_EQ(ValueOf(Elements(m_settings.h), "Varnel.ConfigFile"), table);
}

LRESULT CALLBACK HostProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    return DefWindowProcA(h, m, w, l);
}

TEST_F(DriverDialog, IsOwnedByTheHostsWindowWhichWaitsForIt) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = &HostProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "WinDialogTestHost";
    RegisterClassA(&wc);
    HWND host = CreateWindowExA(0, wc.lpszClassName, "Host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300,
                                200, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_TRUE(host);
    std::atomic<bool> owned{false}, disabled{false};
    const int16_t result = Run(
        [&](CRobot& r) {
            owned = GetWindow(r.sheet, GW_OWNER) == host;
            disabled = !IsWindowEnabled(host);
            r.PressSheet(IDCANCEL);
        },
        host);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(owned) << "the sheet's owner is not the host's window";
    EXPECT_TRUE(disabled) << "the host's window took input while the dialog was open";
    EXPECT_TRUE(IsWindowEnabled(host));
    DestroyWindow(host);
}

TEST_F(DriverDialog, ReadPathWorksAfterTheDialog) {
    const char* port = std::getenv("MODBUSDRV_TEST_SLAVE_PORT");
    if (!port) GTEST_SKIP() << "no slave: run through with-slave.sh (ctest does)";
    Use({{"IO.Type", "Ethernet"},
         {"IO.Ethernet.MainIP", "127.0.0.1"},
         {"IO.Ethernet.MainPort", port},
         {"IO.TimeoutMs", "400"},
         {"Varnel.ModbusMode", "2"},
         {"Varnel.Olderaddr", "0"},
         {"Varnel.ConfigFile", Table(Function(1, 3, 16, 6, 2))}});
    const int16_t result = Run([](CRobot& r) {
        ASSERT_TRUE(r.SelectPage(1));
        r.PressSheet(IDOK);
    });
    ASSERT_EQ(result, 1);
    ASSERT_EQ(m_dll.e.startComm(0, 0, 0, 0), 1);
    m_started = true;
    DRV_IO_REQUEST req{};
    req.wVersion = DRV_IO_REQUEST_VERSION;
    req.wOperation = DRV_OP_BLOCK_READ;
    req.wCount = req.wSize = 3;
    req.N1 = 1;
    req.N2 = 1;
    Value v;
    ASSERT_EQ(m_dll.e.io(&req, v.h), 1);
    uint32_t third = 0;
    EXPECT_TRUE(hvGetElemU32(v.h, 2, &third));
    EXPECT_EQ(third, 17u); // register k of the slave holds 7k + 3
}

// A scoped variable of the C runtime the driver shares with this program.
struct ScopedEnv {
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        _putenv((m_name + "=" + value).c_str());
    }
    ~ScopedEnv() { _putenv((m_name + "=").c_str()); }
    std::string m_name;
};

TEST_F(DriverDialog, SnapshotWritesThePageAsAPngWithoutWaitingAndChangesNothing) {
    for (int page : {0, 1}) {
        SCOPED_TRACE(page);
        const std::string png = m_dir.File("page" + std::to_string(page) + ".png");
        ScopedEnv file("MODBUSDRV_DIALOG_SNAPSHOT", png);
        ScopedEnv index("MODBUSDRV_DIALOG_SNAPSHOT_PAGE", std::to_string(page));
        // A shown sheet would wait for input: the watchdog cancels it and the test fails.
        std::atomic<bool> done{false}, shown{false};
        std::thread watchdog([&] {
            if (WaitFor([&] { return done || FindWindowA("#32770", kTitle); }, 15000) && !done) {
                if (WaitFor([&] { return done.load(); }, 5000)) return;
                shown = true;
                CRobot r;
                r.sheet = FindWindowA("#32770", kTitle);
                r.Rescue();
            }
        });
        const int16_t result = m_dll.e.driverDialog(nullptr);
        done = true;
        watchdog.join();
        EXPECT_FALSE(shown) << "the rendering waited for input";
        EXPECT_EQ(result, -1);
        EXPECT_EQ(Elements(m_settings.h), m_before);
        const std::string data = ReadFile(png);
        ASSERT_GT(data.size(), 33u) << "no picture in " << png;
        EXPECT_EQ(data.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        EXPECT_EQ(data.substr(12, 4), "IHDR");
        const auto be32 = [&](size_t at) {
            return uint32_t(uint8_t(data[at])) << 24 | uint32_t(uint8_t(data[at + 1])) << 16 |
                   uint32_t(uint8_t(data[at + 2])) << 8 | uint32_t(uint8_t(data[at + 3]));
        };
        // At least the page's 345 x 247 dialog units.
        EXPECT_GT(be32(16), 345u);
        EXPECT_GT(be32(20), 247u);
    }
}

// ---------------------------------------------------------------------------------------------
// Every way to end the sheet, each with the host's window owning it.

class DialogEnding : public DriverDialog {
  protected:
    void SetUp() override {
        DriverDialog::SetUp();
        WNDCLASSA wc{};
        wc.lpfnWndProc = &HostProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "WinDialogEndingHost";
        RegisterClassA(&wc);
        m_host = CreateWindowExA(0, wc.lpszClassName, "Host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300,
                                 200, nullptr, nullptr, wc.hInstance, nullptr);
        ASSERT_TRUE(m_host);
        SetActiveWindow(m_host);
    }
    void TearDown() override {
        if (IsWindow(m_host)) DestroyWindow(m_host);
        DriverDialog::TearDown();
    }
    HWND m_host = nullptr;
};

// The user's two changes on the Modbus page: one before an Apply, one after it.
void FirstChange(CRobot& r) {
    r.Click(CTL_OLDER); // "Use Older Address" ticked off
}
void SecondChange(CRobot& r) {
    r.Type(CTL_DEFAULT_SLAVE, "9");
}
// Apply, pressed and done before the robot goes on.
void PressApply(CRobot& r) {
    SendMessageA(GetDlgItem(r.sheet, 0x3021), BM_CLICK, 0, 0);
}
void PostClick(HWND button) {
    PostMessageA(button, BM_CLICK, 0, 0);
}

enum Stored { NOTHING, FIRST, BOTH };

struct Ending {
    const char* name;
    std::function<void(CRobot&)> end; // after the first change
    int16_t answer;
    Stored stored;
};

const Ending kEndings[] = {
    {"the OK button",
     [](CRobot& r) {
         SecondChange(r);
         PostClick(GetDlgItem(r.sheet, IDOK));
     },
     1, BOTH},
    {"Enter",
     [](CRobot& r) {
         SecondChange(r);
         ASSERT_TRUE(r.FocusOn(CTL_DEFAULT_SLAVE));
         r.Key(VK_RETURN);
     },
     1, BOTH},
    {"PSM_PRESSBUTTON OK",
     [](CRobot& r) {
         SecondChange(r);
         PostMessageA(r.sheet, PSM_PRESSBUTTON, PSBTN_OK, 0);
     },
     1, BOTH},
    {"the Cancel button",
     [](CRobot& r) {
         SecondChange(r);
         PostClick(GetDlgItem(r.sheet, IDCANCEL));
     },
     -1, NOTHING},
    {"Escape",
     [](CRobot& r) {
         SecondChange(r);
         ASSERT_TRUE(r.FocusOn(CTL_LIST));
         r.Key(VK_ESCAPE);
     },
     -1, NOTHING},
    {"the close box",
     [](CRobot& r) {
         SecondChange(r);
         PostMessageA(r.sheet, WM_SYSCOMMAND, SC_CLOSE, 0);
     },
     -1, NOTHING},
    {"WM_CLOSE",
     [](CRobot& r) {
         SecondChange(r);
         PostMessageA(r.sheet, WM_CLOSE, 0, 0);
     },
     -1, NOTHING},
    {"PSM_PRESSBUTTON Cancel",
     [](CRobot& r) {
         SecondChange(r);
         PostMessageA(r.sheet, PSM_PRESSBUTTON, PSBTN_CANCEL, 0);
     },
     -1, NOTHING},
    {"Apply then Cancel",
     [](CRobot& r) {
         PressApply(r);
         SecondChange(r);
         r.PressSheet(IDCANCEL);
     },
     1, FIRST},
    {"Apply then the close box",
     [](CRobot& r) {
         PressApply(r);
         SecondChange(r);
         PostMessageA(r.sheet, WM_SYSCOMMAND, SC_CLOSE, 0);
     },
     1, FIRST},
    {"Apply then OK",
     [](CRobot& r) {
         PressApply(r);
         SecondChange(r);
         r.PressSheet(IDOK);
     },
     1, BOTH},
    {"a page refuses OK: the mode question answered No",
     [](CRobot& r) {
         SecondChange(r);
         r.Pick(dialogkeys::MB_MODE, 2); // ModbusTCP on a serial line
         r.PressSheet(IDOK);
         Box box;
         ASSERT_TRUE(r.WaitBox(box)) << "no question";
         r.Answer(box, IDNO);
         Sleep(200);
         EXPECT_TRUE(IsWindowVisible(r.sheet)) << "No closed the dialog";
         r.PressSheet(IDCANCEL);
     },
     -1, NOTHING},
    {"a page refuses OK: a number out of range",
     [](CRobot& r) {
         SecondChange(r);
         ASSERT_TRUE(r.SelectPage(0));
         r.Type(dialogkeys::KIT_PORT, "0");
         r.PressSheet(IDOK);
         Box box;
         ASSERT_TRUE(r.WaitBox(box)) << "no refusal";
         EXPECT_EQ(box.text, "Serial port: please enter a number from 1 to 256.");
         r.Answer(box, IDOK);
         Sleep(200);
         EXPECT_TRUE(IsWindowVisible(r.sheet)) << "the refused OK closed the dialog";
         r.PressSheet(IDCANCEL);
     },
     -1, NOTHING},
};

TEST_F(DialogEnding, EveryEndingAnswersAndStoresWhatThePagesAccepted) {
    for (const Ending& e : kEndings) {
        SCOPED_TRACE(e.name);
        Use({{"IO.Type", "Serial"},
             {"IO.Serial.Port", "1"},
             {"Varnel.ModbusMode", "0"},
             {"Varnel.Olderaddr", "1"},
             {"Varnel.DefaultSlaveAddress", "1"},
             {"Varnel.ConfigFile", Table(Function(1, 3, 16, 6, 2))}});
        std::atomic<bool> disabled{false};
        const int16_t answer = Run(
            [&](CRobot& r) {
                disabled = !IsWindowEnabled(m_host);
                ASSERT_TRUE(r.SelectPage(1));
                FirstChange(r);
                e.end(r);
            },
            m_host);
        EXPECT_TRUE(disabled) << "the host's window took input while the dialog was open";
        EXPECT_EQ(answer, e.answer);
        const std::vector<std::string> now = Elements(m_settings.h);
        if (e.stored == NOTHING) {
            EXPECT_EQ(now, m_before);
        } else {
            // The kit's page stores every value it shows; the Modbus page its table as it writes it.
            EXPECT_EQ(ValueOf(now, "Varnel.Olderaddr"), "0");
            EXPECT_EQ(ValueOf(now, "Varnel.DefaultSlaveAddress"), e.stored == BOTH ? "9" : "1");
            EXPECT_EQ(ValueOf(now, "Varnel.ConfigFile"), Table(Function(1, 3, 16, 6, 2)));
        }
        EXPECT_TRUE(IsWindowEnabled(m_host));
        EXPECT_EQ(GetActiveWindow(), m_host) << "the host's window is not active again";
    }
}

TEST_F(DialogEnding, OwnerWindowDestroyedEndsTheSheetAsACancel) {
    const int16_t answer = Run(
        [&](CRobot& r) {
            ASSERT_TRUE(r.SelectPage(1));
            FirstChange(r);
            // Its own thread destroys it (WM_CLOSE's default), and the sheet it owns with it.
            PostMessageA(m_host, WM_CLOSE, 0, 0);
        },
        m_host);
    EXPECT_FALSE(IsWindow(m_host));
    EXPECT_EQ(answer, -1);
    EXPECT_EQ(Elements(m_settings.h), m_before);
}

TEST_F(DialogEnding, QuitPostedToTheThreadEndsTheSheetAsACancelAndStaysForItsLoop) {
    const DWORD self = GetCurrentThreadId();
    const int16_t answer = Run(
        [&](CRobot& r) {
            ASSERT_TRUE(r.SelectPage(1));
            FirstChange(r);
            PostThreadMessageA(self, WM_QUIT, 5, 0);
        },
        m_host);
    EXPECT_EQ(answer, -1);
    EXPECT_EQ(Elements(m_settings.h), m_before);
    EXPECT_TRUE(IsWindowEnabled(m_host));
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the quit request was lost";
    EXPECT_EQ(msg.wParam, WPARAM(5));
}

// ---------------------------------------------------------------------------------------------
// The keyboard alone.

// The editor as the case wants it, with the robot's clicks and picks.
void Prepare(CRobot& r, dialogkeys::Entry entry) {
    if (entry == dialogkeys::BROWSING) return;
    r.Click(dialogkeys::MB_ADD);
    r.Pick(dialogkeys::MB_READ, 2); // "03", Write follows to "16"
    if (entry == dialogkeys::STRING_ENTRY) r.Pick(dialogkeys::MB_DATA, 9);
}

class DialogKeys : public DriverDialog {
  protected:
    // drvDriverDialog on the state's page in that state; the script runs there.
    void RunIn(const dialogkeys::PageState& state, const std::function<void(CRobot&)>& script) {
        Use({{"IO.Type", state.ioType}, {"Varnel.DefaultSlaveAddress", "1"}});
        Run([&](CRobot& r) {
            ASSERT_TRUE(r.SelectPage(state.page));
            Prepare(r, state.entry);
            script(r);
            r.PressSheet(IDCANCEL);
        });
    }
};

TEST_F(DialogKeys, TabFollowsTheLayoutOfEachPageThenTheSheetsButtons) {
    for (const dialogkeys::PageState& state : dialogkeys::PageStates()) {
        SCOPED_TRACE(state.what);
        const std::vector<int>& order = state.tabOrder;
        std::vector<int> ids;
        std::vector<std::string> outside;
        RunIn(state, [&](CRobot& r) {
            ASSERT_TRUE(r.FocusOn(order.front()));
            ids.push_back(r.FocusId());
            for (int i = 0; i < 100 && r.Tab(); ++i) {
                if (IsChild(r.Page(), r.Focus())) {
                    if (r.FocusId() == order.front()) break;
                    ids.push_back(r.FocusId());
                } else {
                    outside.push_back(r.FocusOutsidePage());
                }
            }
            // Shift+Tab goes back the same way.
            ASSERT_TRUE(r.FocusOn(order[1]));
            r.Keys({VK_SHIFT, VK_TAB});
            EXPECT_TRUE(WaitFor([&] { return r.FocusId() == order[0]; }, 3000))
                << "Shift+Tab to " << r.FocusId();
        });
        EXPECT_EQ(ids, order);
        EXPECT_EQ(outside, dialogkeys::SheetTabOrder());
    }
}

TEST_F(DialogKeys, EachMnemonicReachesItsControl) {
    for (const dialogkeys::PageState& state : dialogkeys::PageStates()) {
        SCOPED_TRACE(state.what);
        RunIn(state, [&](CRobot& r) {
            for (const dialogkeys::Mnemonic& m : state.mnemonics) {
                SCOPED_TRACE(m.letter);
                const bool before = r.Checked(m.id);
                r.Mnemonic(m.letter);
                EXPECT_TRUE(WaitFor([&] { return r.FocusId() == m.id; }, 3000)) << "focus on " << r.FocusId();
                if (m.toggles) {
                    EXPECT_TRUE(WaitFor([&] { return r.Checked(m.id) != before; }, 3000));
                }
            }
        });
    }
}

// Enter is OK and Escape Cancel from every kind of control; an open drop-down list keeps both keys,
// and on the editor's own buttons they work the editor.
TEST_F(DialogKeys, EnterAndEscapeEndTheSheetFromEveryControlButTheOpenListAndTheEditorsButtons) {
    using namespace dialogkeys;
    for (const KeyCase& c : EnterAndEscapeCases()) {
        SCOPED_TRACE(std::string(c.what) + (c.key == ESCAPE ? ", Escape" : ", Enter"));
        Use({{"IO.Type", "Serial"},
             {"Varnel.DefaultSlaveAddress", "1"},
             {"Varnel.Olderaddr", "1"},
             {"Varnel.ConfigFile", Table(Function(1, 3, 16, 6, 2))}});
        const int16_t answer = Run([&](CRobot& r) {
            ASSERT_TRUE(r.SelectPage(c.page));
            Prepare(r, c.entry);
            ASSERT_TRUE(r.FocusOn(c.id));
            HWND box = r.Item(c.id);
            if (c.dropped) {
                SendMessageA(box, CB_SHOWDROPDOWN, TRUE, 0);
                ASSERT_TRUE(SendMessageA(box, CB_GETDROPPEDSTATE, 0, 0));
            }
            r.Key(c.key == ESCAPE ? VK_ESCAPE : VK_RETURN);
            if (c.outcome == SHEET_OK || c.outcome == SHEET_CANCEL) return; // Run waits for the end
            if (c.outcome == LIST_CLOSED) {
                EXPECT_TRUE(WaitFor([&] { return !SendMessageA(box, CB_GETDROPPEDSTATE, 0, 0); }, 3000));
            } else {
                EXPECT_TRUE(WaitFor([&] { return IsWindowEnabled(r.Item(MB_LIST)) != FALSE; }, 3000))
                    << "the editor is still open";
                EXPECT_EQ(r.Rows(), c.outcome == ENTRY_ADDED ? 2 : 1);
            }
            Sleep(200);
            EXPECT_TRUE(IsWindowVisible(r.sheet)) << "the key ended the dialog";
            r.PressSheet(IDCANCEL);
        });
        EXPECT_EQ(answer, c.outcome == SHEET_OK ? 1 : -1);
    }
}

// Adding, editing and removing functions with nothing but keys.
TEST_F(DialogKeys, TheFunctionEditorWorksWithoutAMouse) {
    using namespace dialogkeys;
    Use({{"IO.Type", "Serial"},
         {"Varnel.DefaultSlaveAddress", "1"},
         {"Varnel.ConfigFile", Table(Function(1, 3, 16, 6, 2) + Function(5, 3, 16, 4, 2))}});
    const int16_t answer = Run([](CRobot& r) {
        ASSERT_TRUE(r.SelectPage(1));
        auto row = [&r](int i) {
            return r.Cell(i, 0) + " " + r.Cell(i, 1) + " " + r.Cell(i, 2) + " " + r.Cell(i, 3) + " " +
                   r.Cell(i, 4);
        };
        auto tabTo = [&r](std::initializer_list<int> ids) {
            for (int id : ids) {
                ASSERT_TRUE(r.Tab());
                ASSERT_EQ(r.FocusId(), id);
            }
        };
        auto space = [&r] { r.Key(VK_SPACE); };
        // The list takes the focus and selects its last row; edit the first: up to it, Tab to Edit.
        ASSERT_TRUE(r.FocusOn(MB_LIST));
        r.Key(VK_UP);
        tabTo({MB_ADD, MB_EDIT});
        space();
        ASSERT_TRUE(WaitFor([&] { return r.FocusId() == MB_FUNCTION; }, 3000))
            << "the entry starts elsewhere";
        EXPECT_EQ(r.ItemText(MB_FUNCTION), "01");
        r.Chars("7"); // over the selected number
        ASSERT_TRUE(WaitFor([&] { return r.ItemText(MB_FUNCTION) == "7"; }, 3000)) << r.ItemText(MB_FUNCTION);
        tabTo({MB_READ});
        r.Key(VK_DOWN); // "03" to "04", a word code: Write stays "16"
        ASSERT_TRUE(WaitFor([&] { return r.Selected(MB_READ) == 3; }, 3000));
        tabTo({MB_DATA, MB_WRITE, MB_SIZE, MB_REV_FRAME, MB_SWAP_BYTE});
        space();
        tabTo({MB_SWAP_WORD, MB_SWAP_DWORD, MB_EDITOR_OK});
        r.Key(VK_RETURN);
        ASSERT_TRUE(WaitFor([&] { return row(0) == "07 04 16 word 02"; }, 3000)) << row(0);
        EXPECT_TRUE(WaitFor([&] { return r.FocusId() == MB_LIST; }, 3000));

        // Add a function: Tab to Add, Space, a number, Space on the editor's OK.
        tabTo({MB_ADD});
        space();
        ASSERT_TRUE(WaitFor([&] { return r.FocusId() == MB_FUNCTION; }, 3000));
        r.Chars("12");
        ASSERT_TRUE(WaitFor([&] { return r.ItemText(MB_FUNCTION) == "12"; }, 3000));
        tabTo({MB_READ, MB_DATA, MB_WRITE, MB_REV_FRAME, MB_SWAP_BYTE, MB_SWAP_WORD, MB_SWAP_DWORD,
               MB_EDITOR_OK});
        space();
        ASSERT_TRUE(WaitFor([&] { return r.Rows() == 3; }, 3000));
        EXPECT_EQ(row(2), "12 03 16 int16 02");

        // An entry given up with Escape on the editor's Cancel: the dialog stays.
        ASSERT_TRUE(WaitFor([&] { return r.FocusId() == MB_LIST; }, 3000));
        tabTo({MB_ADD});
        space();
        ASSERT_TRUE(WaitFor([&] { return r.FocusId() == MB_FUNCTION; }, 3000));
        tabTo({MB_READ, MB_DATA, MB_WRITE, MB_REV_FRAME, MB_SWAP_BYTE, MB_SWAP_WORD, MB_SWAP_DWORD,
               MB_EDITOR_OK, MB_EDITOR_CANCEL});
        r.Key(VK_ESCAPE);
        ASSERT_TRUE(WaitFor([&] { return r.FocusId() == MB_LIST; }, 3000));
        EXPECT_TRUE(IsWindowVisible(r.sheet));
        EXPECT_EQ(r.Rows(), 3);

        // Remove the first row: up to it, Tab to Remove, Space.
        r.Key(VK_UP);
        r.Key(VK_UP);
        tabTo({MB_ADD, MB_EDIT, MB_REMOVE});
        space();
        ASSERT_TRUE(WaitFor([&] { return r.Rows() == 2; }, 3000));
        EXPECT_EQ(row(0), "05 03 16 int16 02");

        // Enter ends the dialog with OK: the rows are stored.
        r.Key(VK_RETURN);
    });
    ASSERT_EQ(answer, 1);
    EXPECT_EQ(ValueOf(Elements(m_settings.h), "Varnel.ConfigFile"),
              Table(Function(5, 3, 16, 4, 2) + Function(12, 3, 16, 4, 2)));
}

} // namespace

// --render <page> <png> <functions.ini> [Name=Value ...]: the page as a picture, on the driver's
// defaults with the given function table and settings.
int Render(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: windialoghost --render <page> <png> <functions.ini> [Name=Value ...]\n");
        return 2;
    }
    CDriverDll dll;
    if (!dll.Loaded() || !dll.missing.empty()) {
        std::fprintf(stderr, "windialoghost: cannot load modbusdrv.dll\n");
        return 1;
    }
    std::string table = ReadFile(argv[4]);
    std::string crlf;
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i] == '\n' && (i == 0 || table[i - 1] != '\r')) crlf += '\r';
        crlf += table[i];
    }
    Value settings;
    dll.e.setSettingsHandle(settings.h);
    Settings changes = {{"Varnel.ConfigFile", crlf}};
    for (int i = 5; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (eq) changes.push_back({std::string(argv[i], size_t(eq - argv[i])), eq + 1});
    }
    const std::vector<std::string> elements = With(Elements(settings.h), changes);
    hvDim(settings.h, HV_TYPE_VARIANT_ARRAY, uint16_t(elements.size()));
    for (size_t i = 0; i < elements.size(); ++i)
        hvSetElemStr(settings.h, uint16_t(i), elements[i].c_str());
    ScopedEnv file("MODBUSDRV_DIALOG_SNAPSHOT", argv[3]);
    ScopedEnv index("MODBUSDRV_DIALOG_SNAPSHOT_PAGE", argv[2]);
    dll.e.driverDialog(nullptr);
    if (ReadFile(argv[3]).empty()) {
        std::fprintf(stderr, "windialoghost: no picture written to %s\n", argv[3]);
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--render") == 0) return Render(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
