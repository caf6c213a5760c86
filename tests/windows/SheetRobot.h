// What the newer Windows test hosts do with the driver's settings dialog from a thread of their
// own while the host's thread is in drvDriverDialog: find the sheet, type, press its buttons and
// answer message boxes, every wait bounded.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

namespace wintest {

const char kSheetTitle[] = "Modbus Extra Configuration";
const DWORD kSheetWaitMs = 10000;

template <class F> bool WaitUntil(F done, DWORD ms = kSheetWaitMs) {
    const ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
        if (done()) return true;
        if (GetTickCount64() > end) return false;
        Sleep(20);
    }
}

inline std::string WindowText(HWND h) {
    char buf[1024] = "";
    SendMessageTimeoutA(h, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 5000,
                        nullptr);
    buf[sizeof buf - 1] = '\0';
    return buf;
}

// The visible dialogs (class #32770) of this process (other test programs may show theirs at the
// same time) other than the given one.
struct DialogSearch {
    HWND except;
    std::vector<HWND> found;
    static BOOL CALLBACK Add(HWND h, LPARAM l) {
        auto* s = reinterpret_cast<DialogSearch*>(l);
        DWORD pid = 0;
        char name[16] = "";
        GetWindowThreadProcessId(h, &pid);
        if (pid != GetCurrentProcessId() || h == s->except || !IsWindowVisible(h)) return TRUE;
        GetClassNameA(h, name, int(sizeof name));
        if (lstrcmpA(name, "#32770") == 0) s->found.push_back(h);
        return TRUE;
    }
};
inline std::vector<HWND> OtherDialogs(HWND except) {
    DialogSearch search{except, {}};
    EnumWindows(&DialogSearch::Add, reinterpret_cast<LPARAM>(&search));
    return search.found;
}
// The sheet of this process, or null.
inline HWND FindOwnSheet() {
    for (HWND h : OtherDialogs(nullptr))
        if (WindowText(h) == kSheetTitle) return h;
    return nullptr;
}

class CSheetRobot {
  public:
    HWND sheet = nullptr;

    bool FindSheet() {
        return WaitUntil([&] {
            sheet = FindOwnSheet();
            return sheet != nullptr;
        });
    }
    HWND Page() const { return reinterpret_cast<HWND>(SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0)); }
    bool SelectPage(int index) {
        SendMessageA(sheet, PSM_SETCURSEL, WPARAM(index), 0);
        return WaitUntil(
            [&] {
                return SendMessageA(sheet, PSM_HWNDTOINDEX, reinterpret_cast<WPARAM>(Page()), 0) == index;
            },
            3000);
    }
    HWND Item(int id) const { return GetDlgItem(Page(), id); }
    void Type(int id, const char* text) const {
        SendMessageA(Item(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
    }
    // Posted: a button may open a modal window, and a sent click would wait for it to close.
    void PostClick(int id) const { PostMessageA(Item(id), BM_CLICK, 0, 0); }
    void PressSheet(int id) const { PostMessageA(sheet, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }
    bool SheetGone() const {
        return WaitUntil([&] { return !IsWindow(sheet) || !IsWindowVisible(sheet); });
    }
    // The next dialog of this process beside the sheet (a message box or a file dialog).
    HWND WaitOtherDialog() const {
        HWND found = nullptr;
        WaitUntil([&] {
            const std::vector<HWND> d = OtherDialogs(sheet);
            found = d.empty() ? nullptr : d.front();
            return found != nullptr;
        });
        return found;
    }
    // A message box's text (its static that is no icon).
    static std::string BoxText(HWND box) {
        for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            char name[16] = "";
            GetClassNameA(c, name, int(sizeof name));
            if (lstrcmpiA(name, "Static") == 0 && !(GetWindowLongA(c, GWL_STYLE) & SS_ICON) &&
                !WindowText(c).empty())
                return WindowText(c);
        }
        return std::string();
    }
    static void Answer(HWND box, int id) {
        PostMessageA(GetDlgItem(box, id), BM_CLICK, 0, 0);
        WaitUntil([&] { return !IsWindow(box); });
    }
    // Whatever is still open is cancelled, so that a failed test does not hang.
    void Rescue() const {
        for (int round = 0; round < 50 && IsWindow(sheet) && IsWindowVisible(sheet); ++round) {
            for (HWND d : OtherDialogs(sheet)) {
                for (int id : {IDNO, IDCANCEL, IDOK})
                    if (HWND b = GetDlgItem(d, id)) PostMessageA(b, BM_CLICK, 0, 0);
                PostMessageA(d, WM_CLOSE, 0, 0);
            }
            PressSheet(IDCANCEL);
            Sleep(100);
        }
    }
};

} // namespace wintest
