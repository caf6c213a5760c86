// Window records, the operations of CWnd on the system's windows, and the page's message routing
// helpers shared by the other files of this backend.
#include "AfxInternal.h"

#include <memory>
#include <unordered_map>

namespace {

// Windows belong to the thread that made them, and so do their records.
using RecordMap = std::unordered_map<HWND, afxw::WindowRecord>;
thread_local afxw::ThreadTable<RecordMap> t_records;

std::string ClassOf(HWND h) {
    // A failed call leaves the name empty, which matches none of the class names tested here.
    char name[64] = "";
    GetClassNameA(h, name, int(sizeof name));
    return name;
}

bool IsClass(HWND h, const char* name) {
    return h && lstrcmpiA(ClassOf(h).c_str(), name) == 0;
}

} // namespace

namespace afxw {

namespace {
// A count rather than a flag, so that the end of an inner scope does not end an outer one.
thread_local int g_programText = 0;
}
ProgramTextScope::ProgramTextScope() {
    ++g_programText;
}
ProgramTextScope::~ProgramTextScope() {
    --g_programText;
}
// True while a ProgramTextScope is alive on this thread, which covers whatever the system sends
// synchronously during the text change.
bool ProgramSetsText() {
    return g_programText > 0;
}

WindowRecord* Find(HWND h) {
    RecordMap* records = t_records.Find();
    if (!records) return nullptr;
    auto it = records->find(h);
    return it == records->end() ? nullptr : &it->second;
}

WindowRecord& Record(HWND h) {
    return t_records.Get()[h];
}

void Forget(HWND h) {
    RecordMap* records = t_records.Find();
    if (!records) return;
    auto it = records->find(h);
    if (it == records->end()) return;
    if (it->second.attached && it->second.attached->m_hWnd == h) it->second.attached->m_hWnd = nullptr;
    std::unique_ptr<CWnd> wrapper(it->second.wrapper);
    if (wrapper) wrapper->m_hWnd = nullptr;
    records->erase(it);
    t_records.ReleaseIfEmpty();
}

void Sweep() {
    RecordMap* records = t_records.Find();
    if (!records) return;
    std::vector<HWND> gone;
    for (const auto& r : *records)
        if (!IsWindow(r.first)) gone.push_back(r.first);
    for (HWND h : gone)
        Forget(h);
}

// The inner windows of a control stand for the control.
HWND OuterControl(HWND h) {
    HWND parent = h ? GetParent(h) : nullptr;
    if (parent && (IsCombo(parent) || IsListView(parent))) return parent;
    return h;
}

bool IsCombo(HWND h) {
    return IsClass(h, WC_COMBOBOXA);
}

bool IsEditableCombo(HWND h) {
    // The two low bits hold a number, not separate flags: CBS_DROPDOWNLIST (3) contains the bit of
    // CBS_DROPDOWN (2), so only a comparison of the masked value tells them apart.
    return IsCombo(h) && (GetWindowLongA(h, GWL_STYLE) & 3) == CBS_DROPDOWN;
}

bool IsListView(HWND h) {
    return IsClass(h, WC_LISTVIEWA);
}

AFX_CTLKIND KindOf(HWND h) {
    if (IsClass(h, "Edit")) return AFX_CTL_EDIT;
    if (IsCombo(h)) return IsEditableCombo(h) ? AFX_CTL_COMBO_EDIT : AFX_CTL_COMBO_LIST;
    if (IsListView(h)) return AFX_CTL_LISTVIEW;
    if (IsClass(h, "Button")) {
        // The button type is a number in the low four bits. A style of 0x50010003 gives 3,
        // BS_AUTOCHECKBOX, hence a check box; types not listed, radio buttons among them, count as
        // push buttons.
        switch (GetWindowLongA(h, GWL_STYLE) & 0xF) {
        case BS_GROUPBOX:
            return AFX_CTL_GROUPBOX;
        case BS_CHECKBOX:
        case BS_AUTOCHECKBOX:
        case BS_3STATE:
        case BS_AUTO3STATE:
            return AFX_CTL_CHECKBOX;
        default:
            return AFX_CTL_PUSHBUTTON;
        }
    }
    // Also the answer for every class not recognized above, so it does not prove that the window
    // is a Static.
    return AFX_CTL_LABEL;
}

std::string TextOf(HWND h) {
    // The reported length may exceed the real one, so the string is cut to what was copied. For
    // "Speed" the buffer has 6 characters, one for the terminator, and 5 remain.
    const int n = GetWindowTextLengthA(h);
    if (n <= 0) return std::string();
    std::string s(size_t(n) + 1, '\0');
    const int got = GetWindowTextA(h, &s[0], n + 1);
    s.resize(size_t(got > 0 ? got : 0));
    return s;
}

} // namespace afxw

namespace afxbackend {

bool IsWindowAlive(HWND h) {
    return h && IsWindow(h);
}

bool HasEdit(HWND h) {
    return IsWindow(h) && (afxw::KindOf(h) == AFX_CTL_EDIT || afxw::IsEditableCombo(h));
}

} // namespace afxbackend

// ---------------------------------------------------------------------------------------------
// CWnd.
CWnd::~CWnd() {
    if (afxw::WindowRecord* r = m_hWnd ? afxw::Find(m_hWnd) : nullptr)
        if (r->attached == this) r->attached = nullptr;
    m_hWnd = nullptr;
}

// An attached object takes precedence over the wrapper. The wrapper is made once and kept in the
// record, so repeated calls return the same pointer until Forget deletes it; callers must not
// delete it.
CWnd* CWnd::FromHandle(HWND h) {
    if (!h || !IsWindow(h)) return nullptr;
    afxw::WindowRecord& r = afxw::Record(h);
    if (r.attached) return r.attached;
    if (!r.wrapper) {
        // The wrapper's type follows the control kind, so a cast to the control class is safe.
        const bool control = (GetWindowLongA(h, GWL_STYLE) & WS_CHILD) != 0;
        switch (control ? afxw::KindOf(h) : AFX_CTL_LABEL) {
        case AFX_CTL_EDIT:
            r.wrapper = new CEdit;
            break;
        case AFX_CTL_PUSHBUTTON:
        case AFX_CTL_CHECKBOX:
        case AFX_CTL_GROUPBOX:
            r.wrapper = new CButton;
            break;
        case AFX_CTL_COMBO_EDIT:
        case AFX_CTL_COMBO_LIST:
            r.wrapper = new CComboBox;
            break;
        case AFX_CTL_LISTVIEW:
            r.wrapper = new CListCtrl;
            break;
        default:
            r.wrapper = control && IsClass(h, "Static") ? static_cast<CWnd*>(new CStatic) : new CWnd;
            break;
        }
        // The handle is set directly, not through Attach, so the record's attached stays null and
        // a program's object can still take the window.
        r.wrapper->m_hWnd = h;
    }
    return r.wrapper;
}

BOOL CWnd::Attach(HWND hWnd) {
    if (!hWnd || !IsWindow(hWnd) || m_hWnd) return FALSE;
    afxw::WindowRecord& r = afxw::Record(hWnd);
    if (r.attached && r.attached != this) return FALSE;
    r.attached = this;
    m_hWnd = hWnd;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND h = m_hWnd;
    if (afxw::WindowRecord* r = h ? afxw::Find(h) : nullptr)
        if (r->attached == this) r->attached = nullptr;
    m_hWnd = nullptr;
    return h;
}

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd* pParent) {
    if (!pParent) return FALSE;
    CWnd* item = pParent->GetDlgItem(int(nID));
    if (!item) return FALSE;
    // Attach would refuse here, because this object already holds a handle.
    if (item == this) return TRUE;
    return Attach(item->m_hWnd);
}

int CWnd::GetDlgCtrlID() const {
    return m_hWnd ? ::GetDlgCtrlID(m_hWnd) : 0;
}

CWnd* CWnd::GetDlgItem(int nID) const {
    return m_hWnd ? FromHandle(::GetDlgItem(m_hWnd, nID)) : nullptr;
}

CWnd* CWnd::GetParent() const {
    return m_hWnd ? FromHandle(::GetParent(m_hWnd)) : nullptr;
}

DWORD CWnd::GetStyle() const {
    return m_hWnd ? DWORD(GetWindowLongA(m_hWnd, GWL_STYLE)) : 0;
}

void CWnd::SetWindowText(LPCTSTR lpszString) {
    if (!m_hWnd) return;
    const char* text = lpszString ? lpszString : "";
    if (afxw::IsCombo(m_hWnd)) {
        // A list-only box has no text of its own to set.
        if (!afxw::IsEditableCombo(m_hWnd)) return;
        // A text the program sets is not a pick from the list unless it is the selected item.
        const int sel = int(::SendMessageA(m_hWnd, CB_GETCURSEL, 0, 0));
        // When the selected item and the shown text both equal the new text, the selection stays.
        // Otherwise it is dropped first, since CB_SETCURSEL with -1 also clears the edit field and
        // would wipe a text set before it.
        if (sel >= 0) {
            CString item;
            static_cast<CComboBox*>(this)->GetLBText(sel, item);
            if (item == text && afxw::TextOf(m_hWnd) == text) return;
            ::SendMessageA(m_hWnd, CB_SETCURSEL, WPARAM(-1), 0);
        }
        afxw::ProgramTextScope program;
        SetWindowTextA(m_hWnd, text);
        return;
    }
    SetWindowTextA(m_hWnd, text);
}

void CWnd::GetWindowText(CString& rString) const {
    rString = m_hWnd ? afxw::TextOf(m_hWnd) : std::string();
}

BOOL CWnd::EnableWindow(BOOL bEnable) {
    if (!m_hWnd) return FALSE;
    // The result is the earlier state, not success: TRUE means the window was disabled before the
    // call.
    return ::EnableWindow(m_hWnd, bEnable) ? TRUE : FALSE;
}

BOOL CWnd::IsWindowEnabled() const {
    return m_hWnd && ::IsWindowEnabled(m_hWnd) ? TRUE : FALSE;
}

BOOL CWnd::ShowWindow(int nCmdShow) {
    if (!m_hWnd) return FALSE;
    // Every command but SW_HIDE becomes a plain SW_SHOW. The result tells whether the window was
    // visible before.
    return ::ShowWindow(m_hWnd, nCmdShow == SW_HIDE ? SW_HIDE : SW_SHOW) ? TRUE : FALSE;
}

BOOL CWnd::IsWindowVisible() const {
    return m_hWnd && ::IsWindowVisible(m_hWnd) ? TRUE : FALSE;
}

void CWnd::MoveWindow(int x, int y, int nWidth, int nHeight, BOOL bRepaint) {
    if (m_hWnd) ::MoveWindow(m_hWnd, x, y, nWidth, nHeight, bRepaint);
}

// With the parent's client area starting at screen point (100, 50), a control at (110, 70)-(160,
// 90) gives (10, 20)-(60, 40). A window without parent or owner keeps screen coordinates.
void CWnd::GetWindowRect(RECT* r) const {
    if (!r) return;
    *r = RECT{0, 0, 0, 0};
    if (!m_hWnd) return;
    ::GetWindowRect(m_hWnd, r);
    // Relative to the parent, as the layer's other backend gives it.
    if (HWND parent = ::GetParent(m_hWnd))
        MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(r), 2);
}

void CWnd::GetClientRect(RECT* r) const {
    if (!r) return;
    *r = RECT{0, 0, 0, 0};
    if (m_hWnd) ::GetClientRect(m_hWnd, r);
}

void CWnd::Invalidate(BOOL bErase) {
    if (m_hWnd) InvalidateRect(m_hWnd, nullptr, bErase);
}

void CWnd::UpdateWindow() {
    if (m_hWnd) ::UpdateWindow(m_hWnd);
}

CWnd* CWnd::SetFocus() {
    // Read before the focus moves; null when no window of this thread's queue has it.
    CWnd* previous = GetFocus();
    if (m_hWnd) ::SetFocus(m_hWnd); // activates the top-level window when it is not active
    return previous;
}

CWnd* CWnd::GetFocus() {
    return FromHandle(afxw::OuterControl(::GetFocus()));
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return m_hWnd ? ::SendMessageA(m_hWnd, message, wParam, lParam) : 0;
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (!m_hWnd || !IsWindow(m_hWnd)) return FALSE;
    return ::PostMessageA(m_hWnd, message, wParam, lParam) ? TRUE : FALSE;
}

BOOL CWnd::DestroyWindow() {
    if (!m_hWnd || !IsWindow(m_hWnd)) return FALSE;
    HWND h = m_hWnd;
    const BOOL ok = ::DestroyWindow(h) ? TRUE : FALSE;
    afxw::Sweep();
    m_hWnd = nullptr;
    return ok;
}

// The system's window procedure does the rest; the page's dialog procedure learns from this that
// nothing of ours handled the message.
namespace afxw {
// Points to a flag of whoever is dispatching on this thread, or is null when nobody asks.
thread_local bool* g_pUnhandled = nullptr;
}

LRESULT CWnd::DefWindowProc(UINT, WPARAM, LPARAM) {
    if (afxw::g_pUnhandled) *afxw::g_pUnhandled = true;
    return 0;
}

void AfxPumpMessages() {
    MSG msg;
    // The limit lets the call return even when handlers keep posting new messages.
    for (int i = 0; i < 1000 && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
        if (msg.message == WM_QUIT) {
            // PeekMessageA has already removed the quit message, so it is posted again; without
            // the break the next round would take it once more.
            PostQuitMessage(int(msg.wParam)); // for the loop that asked for it
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}
