// Property pages made from in-memory templates and the sheet that shows them: comctl32's property
// sheet, always created modeless; DoModal runs the modal loop itself, so that both ways share one
// path. What the sheet answers comes from the pages' PSN_APPLY, whichever message pressed a button.
#include "AfxInternal.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace {

const UINT kSheetShown = WM_APP + 0x3F00; // posted to the sheet once its modal loop runs
const UINT_PTR kSheetSubclass = 0xAF5;

// The templates in the system's form, one per page object, alive as long as the page's window.
struct PageData {
    std::vector<WORD> dialog;
    std::string title;
};

// A page's window procedure's notifications arrive with the page found through its record.
CPropertyPage* PageOf(HWND hDlg) {
    afxw::WindowRecord* r = afxw::Find(hDlg);
    return r ? dynamic_cast<CPropertyPage*>(r->attached) : nullptr;
}

// Runs a message through the page's WindowProc; FALSE when nothing of the layer handled it.
INT_PTR Dispatch(HWND hDlg, CPropertyPage* page, UINT message, WPARAM wParam, LPARAM lParam) {
    bool unhandled = false;
    bool* outer = afxw::g_pUnhandled;
    afxw::g_pUnhandled = &unhandled;
    LRESULT r;
    {
        afx::DispatchScope depth;
        r = page->WindowProc(message, wParam, lParam);
    }
    afxw::g_pUnhandled = outer;
    if (unhandled) return FALSE;
    SetWindowLongPtrA(hDlg, DWLP_MSGRESULT, r);
    return TRUE;
}

INT_PTR Result(HWND hDlg, LONG_PTR value) {
    SetWindowLongPtrA(hDlg, DWLP_MSGRESULT, value);
    return TRUE;
}

// The sheet's current page; none once OK or Cancel has ended a modeless sheet.
HWND CurrentPage(HWND sheet) {
    return reinterpret_cast<HWND>(::SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
}

thread_local CPropertySheet* g_pCreating = nullptr; // the sheet whose window is being made

// What this backend keeps per sheet beside the object.
struct SheetState {
    unsigned applies = 0;                        // applies that stood
    HWND ownerDisabled = nullptr;                // the owner the modal loop disabled
    std::vector<const CPropertyPage*> accepting; // the pages that accepted the apply under way
};
thread_local afxw::ThreadTable<std::unordered_map<const CPropertySheet*, SheetState>> t_states;
SheetState& StateOf(const CPropertySheet* sheet) {
    return t_states.Get()[sheet];
}
void ForgetState(const CPropertySheet* sheet) {
    if (auto* states = t_states.Find()) states->erase(sheet);
    t_states.ReleaseIfEmpty();
}

} // namespace

struct AfxSheetAccess {
    static INT_PTR CALLBACK PageProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);
    static int CALLBACK SheetCallback(HWND hDlg, UINT message, LPARAM lParam);
    static LRESULT CALLBACK SheetSubclass(HWND h, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                          DWORD_PTR data);
    static HPROPSHEETPAGE MakePage(CPropertyPage* page);
    static bool Ended(const CPropertySheet* sheet) {
        return !sheet->m_hWnd || !IsWindow(sheet->m_hWnd) || !CurrentPage(sheet->m_hWnd);
    }
    static void Finish(CPropertySheet* sheet);
    static void PageApplied(CPropertySheet* sheet, const CPropertyPage* page, bool accepted);
    static bool SheetKey(CPropertySheet* sheet, const MSG& msg);
    // Apply stays enabled: the pages here never report changes, and a disabled Apply could not be
    // used (comctl32 disables it after each apply).
    static void KeepApplyEnabled(const CPropertySheet* sheet) {
        for (const CPropertyPage* p : sheet->m_pages)
            if (p->m_hWnd) ::SendMessageA(sheet->m_hWnd, PSM_CHANGED, reinterpret_cast<WPARAM>(p->m_hWnd), 0);
    }
    static void NoteEnd(CPropertySheet* sheet) {
        sheet->m_bEnding = true;
        sheet->m_nResult = sheet->Outcome();
    }
    // The parent object's window, or the host's native window.
    static HWND Owner(const CPropertySheet* sheet) {
        HWND owner = (sheet->m_pParentWnd && sheet->m_pParentWnd->m_hWnd)
                         ? sheet->m_pParentWnd->m_hWnd
                         : static_cast<HWND>(sheet->m_pNativeParent);
        return owner && IsWindow(owner) ? GetAncestor(owner, GA_ROOT) : nullptr;
    }
};

static thread_local afxw::ThreadTable<std::unordered_map<const CPropertyPage*, std::unique_ptr<PageData>>>
    t_pageTemplates;

static void ForgetTemplate(const CPropertyPage* page) {
    if (auto* templates = t_pageTemplates.Find()) templates->erase(page);
    t_pageTemplates.ReleaseIfEmpty();
}

INT_PTR CALLBACK AfxSheetAccess::PageProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* psp = reinterpret_cast<const PROPSHEETPAGEA*>(lParam);
        auto* page = reinterpret_cast<CPropertyPage*>(psp->lParam);
        afxw::Record(hDlg).attached = page;
        page->m_hWnd = hDlg;
        page->m_bFirstSetActive = TRUE;
        afxw::FinishControls(hDlg, *page->m_pTemplate);
        // TRUE: the dialog manager gives the focus to the first control that takes it.
        return page->OnInitDialog() ? TRUE : FALSE;
    }
    CPropertyPage* page = PageOf(hDlg);
    if (message == WM_NCDESTROY) {
        afxw::Forget(hDlg);
        afxw::Sweep(); // the controls went before their page
        return FALSE;
    }
    if (!page) return FALSE;
    if (message == WM_NOTIFY) {
        const auto* hdr = reinterpret_cast<const NMHDR*>(lParam);
        CPropertySheet* sheet = page->m_pSheet;
        switch (hdr->code) {
        case PSN_SETACTIVE:
            if (sheet)
                for (size_t i = 0; i < sheet->m_pages.size(); ++i)
                    if (sheet->m_pages[i] == page) sheet->m_nActive = int(i);
            return Result(hDlg, page->OnSetActive() ? 0 : -1);
        case PSN_KILLACTIVE:
            return Result(hDlg, page->OnKillActive() ? FALSE : TRUE);
        case PSN_APPLY: {
            const bool accepted = page->OnApply() != FALSE;
            if (sheet) PageApplied(sheet, page, accepted);
            return Result(hDlg, accepted ? PSNRET_NOERROR : PSNRET_INVALID); // refused: the sheet shows it
        }
        case PSN_QUERYCANCEL:
            return Result(hDlg, page->OnQueryCancel() ? FALSE : TRUE);
        case PSN_RESET:
            page->OnReset();
            return Result(hDlg, 0);
        default:
            break;
        }
    }
    if (message == WM_COMMAND && HIWORD(wParam) == CBN_EDITCHANGE)
        afxw::DropComboSelectionForTyping(reinterpret_cast<HWND>(lParam));
    return Dispatch(hDlg, page, message, wParam, lParam);
}

HPROPSHEETPAGE AfxSheetAccess::MakePage(CPropertyPage* page) {
    if (!page->m_pTemplate) return nullptr;
    auto data = std::make_unique<PageData>();
    data->dialog = afxw::BuildTemplate(*page->m_pTemplate);
    data->title = page->GetTitle().str();
    PROPSHEETPAGEA psp{};
    psp.dwSize = sizeof psp;
    psp.dwFlags = PSP_DLGINDIRECT | PSP_USETITLE;
    psp.hInstance = GetModuleHandleA(nullptr);
    psp.pResource = reinterpret_cast<LPCDLGTEMPLATEA>(data->dialog.data());
    psp.pszTitle = data->title.c_str();
    psp.pfnDlgProc = &AfxSheetAccess::PageProc;
    psp.lParam = reinterpret_cast<LPARAM>(page);
    t_pageTemplates.Get()[page] = std::move(data);
    return CreatePropertySheetPageA(&psp);
}

int CALLBACK AfxSheetAccess::SheetCallback(HWND hDlg, UINT message, LPARAM) {
    if (message == PSCB_INITIALIZED && g_pCreating) {
        g_pCreating->m_hWnd = hDlg;
        afxw::Record(hDlg).attached = g_pCreating;
        SetWindowSubclass(hDlg, &AfxSheetAccess::SheetSubclass, kSheetSubclass,
                          reinterpret_cast<DWORD_PTR>(g_pCreating));
    }
    return 0;
}

// comctl32 asks every page with a window, in page order, and stops at the first that refuses: an
// apply stands once the last of them has accepted.
void AfxSheetAccess::PageApplied(CPropertySheet* sheet, const CPropertyPage* page, bool accepted) {
    SheetState& st = StateOf(sheet);
    if (!accepted) {
        st.accepting.clear();
        return;
    }
    const auto withWindow = [](const CPropertyPage* p) { return p->m_hWnd != nullptr; };
    const auto first = std::find_if(sheet->m_pages.begin(), sheet->m_pages.end(), withWindow);
    if (first != sheet->m_pages.end() && *first == page) st.accepting.clear();
    st.accepting.push_back(page);
    for (const CPropertyPage* p : sheet->m_pages)
        if (withWindow(p) && std::find(st.accepting.begin(), st.accepting.end(), p) == st.accepting.end())
            return;
    st.accepting.clear();
    ++st.applies;
    sheet->Applied();
}

// When the sheet has ended, and the shown notice for the user interface.
LRESULT CALLBACK AfxSheetAccess::SheetSubclass(HWND h, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                               DWORD_PTR data) {
    auto* sheet = reinterpret_cast<CPropertySheet*>(data);
    if (message == kSheetShown) {
        if (sheet->IsOpen()) AfxGetUserInterface()->SheetShown(sheet);
        return 0;
    }
    if (message == WM_NCDESTROY) {
        RemoveWindowSubclass(h, &AfxSheetAccess::SheetSubclass, kSheetSubclass);
        return DefSubclassProc(h, message, wParam, lParam);
    }
    // Only these end a sheet: the buttons and the keys (WM_COMMAND), the close box, WM_CLOSE and
    // PSM_PRESSBUTTON.
    if (message != WM_COMMAND && message != WM_SYSCOMMAND && message != WM_CLOSE &&
        message != PSM_PRESSBUTTON)
        return DefSubclassProc(h, message, wParam, lParam);
    const bool wasOpen = CurrentPage(h) != nullptr;
    const unsigned applies = StateOf(sheet).applies;
    const LRESULT r = DefSubclassProc(h, message, wParam, lParam);
    if (!wasOpen || !IsWindow(h)) return r;
    if (!CurrentPage(h))
        NoteEnd(sheet);
    else if (StateOf(sheet).applies != applies)
        KeepApplyEnabled(sheet);
    return r;
}

// Enter and Escape on a control of the current page. The pages' PreTranslateMessage may claim them;
// otherwise Enter on a push button is the sheet's OK, as on every other control of the pages,
// rather than that button's press (Space presses it). The rest is the dialog manager's: Enter is
// OK, Escape Cancel, and an open drop-down list keeps both.
bool AfxSheetAccess::SheetKey(CPropertySheet* sheet, const MSG& msg) {
    if (msg.message != WM_KEYDOWN || (msg.wParam != VK_RETURN && msg.wParam != VK_ESCAPE)) return false;
    HWND page = CurrentPage(sheet->m_hWnd);
    if (!page || !IsChild(page, msg.hwnd)) return false;
    HWND control = afxw::OuterControl(msg.hwnd);
    if (afx::OfferKey(control, UINT(msg.wParam))) return true;
    if (msg.wParam != VK_RETURN || afxw::KindOf(control) != AFX_CTL_PUSHBUTTON || GetParent(control) != page)
        return false;
    ::SendMessageA(sheet->m_hWnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(sheet->m_hWnd, IDOK)));
    return true;
}

// Ends a sheet whose pages have agreed: its windows go now, while the pages exist.
void AfxSheetAccess::Finish(CPropertySheet* sheet) {
    HWND h = sheet->m_hWnd;
    sheet->m_bEnding = true;
    if (h && IsWindow(h)) {
        // The owner comes back before the sheet goes, so the activation returns to it.
        SheetState& st = StateOf(sheet);
        if (st.ownerDisabled) {
            ::EnableWindow(st.ownerDisabled, TRUE);
            st.ownerDisabled = nullptr;
        }
        ::DestroyWindow(h);
    }
    afxw::Sweep();
    sheet->m_hWnd = nullptr;
    for (CPropertyPage* p : sheet->m_pages)
        ForgetTemplate(p);
}

// ---------------------------------------------------------------------------------------------
// CPropertyPage.
CPropertyPage::~CPropertyPage() {
    // Normally the sheet has destroyed the window already; a late one goes without handlers,
    // since the derived part of the page no longer exists.
    if (m_hWnd && IsWindow(m_hWnd)) {
        if (afxw::WindowRecord* r = afxw::Find(m_hWnd)) r->attached = nullptr;
        HWND h = m_hWnd;
        m_hWnd = nullptr;
        ::DestroyWindow(h);
    }
    ForgetTemplate(this);
}

void CPropertyPage::MapDialogRect(RECT* lpRect) const {
    if (lpRect && m_hWnd && IsWindow(m_hWnd))
        ::MapDialogRect(m_hWnd, lpRect);
    else
        AfxMapDialogRect(m_pTemplate, lpRect);
}

void CPropertyPage::GotoDlgCtrl(CWnd* pWndCtrl) {
    if (m_hWnd && pWndCtrl && pWndCtrl->m_hWnd)
        ::SendMessageA(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(pWndCtrl->m_hWnd), TRUE);
}

void CPropertyPage::NextDlgCtrl() {
    if (m_hWnd) ::SendMessageA(m_hWnd, WM_NEXTDLGCTL, 0, FALSE);
}

void CPropertyPage::PrevDlgCtrl() {
    if (m_hWnd) ::SendMessageA(m_hWnd, WM_NEXTDLGCTL, 1, FALSE);
}

LRESULT CPropertyPage::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The dialog manager does WM_NEXTDLGCTL and the rest.
    return CWnd::DefWindowProc(message, wParam, lParam);
}

BOOL CPropertyPage::CreatePageWindow(HWND hParent) {
    if (m_hWnd || !m_pTemplate || !hParent || !IsWindow(hParent)) return FALSE;
    auto data = std::make_unique<PageData>();
    data->dialog = afxw::BuildTemplate(*m_pTemplate, true); // a plain child here, not a sheet's page
    PROPSHEETPAGEA psp{};
    psp.dwSize = sizeof psp;
    psp.lParam = reinterpret_cast<LPARAM>(this);
    const auto* tmpl = reinterpret_cast<LPCDLGTEMPLATEA>(data->dialog.data());
    t_pageTemplates.Get()[this] = std::move(data);
    HWND h = CreateDialogIndirectParamA(GetModuleHandleA(nullptr), tmpl, hParent, &AfxSheetAccess::PageProc,
                                        reinterpret_cast<LPARAM>(&psp));
    return h && IsWindow(h) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------------------------
// CPropertySheet.
CPropertySheet::~CPropertySheet() {
    DestroyWindow();
    ForgetState(this);
    for (CPropertyPage* p : m_pages)
        if (p->m_pSheet == this) p->m_pSheet = nullptr;
}

void CPropertySheet::AddPage(CPropertyPage* pPage) {
    if (!pPage) return;
    pPage->m_pSheet = this;
    m_pages.push_back(pPage);
    if (m_hWnd && IsWindow(m_hWnd))
        if (HPROPSHEETPAGE h = AfxSheetAccess::MakePage(pPage))
            ::SendMessageA(m_hWnd, PSM_ADDPAGE, 0, reinterpret_cast<LPARAM>(h));
}

BOOL CPropertySheet::SetActivePage(int nPage) {
    if (!IsOpen() || nPage < 0 || size_t(nPage) >= m_pages.size()) return FALSE;
    // As the user choosing a tab: the current page's PSN_KILLACTIVE may refuse.
    return ::SendMessageA(m_hWnd, PSM_SETCURSEL, WPARAM(nPage), 0) ? TRUE : FALSE;
}

void CPropertySheet::SetTitle(LPCTSTR lpszText) {
    m_strCaption = lpszText;
    if (m_hWnd) SetWindowTextA(m_hWnd, m_strCaption.c_str());
}

BOOL CPropertySheet::CreateSheetWindow() {
    if (m_hWnd) return FALSE;
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LISTVIEW_CLASSES | ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    std::vector<HPROPSHEETPAGE> pages;
    for (CPropertyPage* p : m_pages)
        if (HPROPSHEETPAGE h = AfxSheetAccess::MakePage(p)) pages.push_back(h);
    HWND owner = AfxSheetAccess::Owner(this);
    PROPSHEETHEADERA psh{};
    psh.dwSize = sizeof psh;
    psh.dwFlags = PSH_MODELESS | PSH_USECALLBACK | PSH_NOCONTEXTHELP;
    psh.hwndParent = owner;
    psh.hInstance = GetModuleHandleA(nullptr);
    psh.pszCaption = m_strCaption.c_str();
    psh.nPages = UINT(pages.size());
    psh.nStartPage = pages.empty() ? 0 : UINT(std::min<size_t>(m_nStartPage, pages.size() - 1));
    psh.phpage = pages.data();
    psh.pfnCallback = &AfxSheetAccess::SheetCallback;
    m_nResult = IDCANCEL;
    m_nActive = -1;
    m_bEnding = false;
    m_bApplied = false;
    StateOf(this) = SheetState();
    CPropertySheet* outer = g_pCreating;
    g_pCreating = this;
    const INT_PTR made = PropertySheetA(&psh);
    g_pCreating = outer;
    if (made <= 0 || !m_hWnd) {
        m_hWnd = nullptr;
        return FALSE;
    }
    AfxSheetAccess::KeepApplyEnabled(this);
    return TRUE;
}

BOOL CPropertySheet::ActivatePage(int nPage, bool) {
    return SetActivePage(nPage);
}

BOOL CPropertySheet::Create() {
    if (!CreateSheetWindow()) return FALSE;
    m_bModal = false;
    ShowWindow(SW_SHOW);
    SetForegroundWindow(m_hWnd);
    return TRUE;
}

INT_PTR CPropertySheet::DoModal() {
    // The owner takes no input from before the sheet is shown until it has gone.
    HWND owner = AfxSheetAccess::Owner(this);
    const bool disable = owner && ::IsWindowEnabled(owner);
    if (disable) ::EnableWindow(owner, FALSE);
    if (!CreateSheetWindow()) {
        if (disable) ::EnableWindow(owner, TRUE);
        return IDCANCEL;
    }
    if (disable) StateOf(this).ownerDisabled = owner;
    m_bModal = true;
    ::ShowWindow(m_hWnd, SW_SHOW);
    ::PostMessageA(m_hWnd, kSheetShown, 0, 0);
    bool quit = false;
    int quitCode = 0;
    MSG msg;
    while (!AfxSheetAccess::Ended(this)) {
        const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got <= 0) {
            // The thread is asked to end: the sheet ends as a cancel would; the request stays for its
            // loop.
            quit = got == 0;
            quitCode = int(msg.wParam);
            break;
        }
        if (AfxSheetAccess::SheetKey(this, msg)) continue;
        if (!::SendMessageA(m_hWnd, PSM_ISDIALOGMESSAGE, 0, reinterpret_cast<LPARAM>(&msg))) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    // Also when it ended from outside (its window went away, the thread was asked to end): the
    // answer is what was applied so far.
    AfxSheetAccess::NoteEnd(this);
    AfxSheetAccess::Finish(this);
    if (owner && IsWindow(owner)) SetActiveWindow(owner);
    m_bModal = false;
    if (quit) PostQuitMessage(quitCode);
    return m_nResult;
}

// The documented message, as a program or a page presses a button. Whether comctl32 presses it at
// once or posts the command it makes of it, the press is over when this returns.
static void SendPress(HWND sheet, int nButton) {
    ::SendMessageA(sheet, PSM_PRESSBUTTON, WPARAM(nButton), 0);
    MSG msg;
    while (IsWindow(sheet) && PeekMessageA(&msg, sheet, WM_COMMAND, WM_COMMAND, PM_REMOVE))
        DispatchMessageA(&msg);
}

BOOL CPropertySheet::Apply() {
    // Refused by a page's PSN_APPLY, or by the current page's PSN_KILLACTIVE before it.
    const unsigned before = StateOf(this).applies;
    SendPress(m_hWnd, PSBTN_APPLYNOW);
    return StateOf(this).applies != before ? TRUE : FALSE;
}

BOOL CPropertySheet::PressButton(int nButton) {
    if (!IsOpen()) return FALSE;
    if (nButton == PSBTN_APPLYNOW) return Apply();
    if (nButton != PSBTN_OK && nButton != PSBTN_CANCEL) return FALSE;
    SendPress(m_hWnd, nButton);
    if (!AfxSheetAccess::Ended(this)) return FALSE;
    EndSheet();
    return TRUE;
}

void CPropertySheet::EndSheet() {
    AfxSheetAccess::NoteEnd(this);
    // The modal loop sees the end itself; a modeless sheet goes at once.
    if (!m_bModal) AfxSheetAccess::Finish(this);
}

BOOL CPropertySheet::DestroyWindow() {
    if (!m_hWnd) return FALSE;
    const bool existed = IsWindow(m_hWnd) != FALSE;
    AfxSheetAccess::Finish(this);
    return existed ? TRUE : FALSE;
}

BOOL CPropertySheet::SaveImage(LPCTSTR lpszPngPath) {
    if (!m_hWnd || !IsWindow(m_hWnd) || !lpszPngPath) return FALSE;
    ::RedrawWindow(m_hWnd, nullptr, nullptr,
                   RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    AfxPumpMessages();
    RECT r;
    ::GetWindowRect(m_hWnd, &r);
    const int width = int(r.right - r.left), height = int(r.bottom - r.top);
    if (width <= 0 || height <= 0) return FALSE;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height; // top-down rows
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    HDC window = GetWindowDC(m_hWnd);
    if (!window) return FALSE;
    HDC memory = CreateCompatibleDC(window);
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(window, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = false;
    if (memory && bitmap && bits) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        ok = BitBlt(memory, 0, 0, width, height, window, 0, 0, SRCCOPY) != FALSE;
        GdiFlush();
        if (ok) ok = afxw::WritePng(lpszPngPath, static_cast<const unsigned char*>(bits), width, height);
        SelectObject(memory, old);
    }
    if (bitmap) DeleteObject(bitmap);
    if (memory) DeleteDC(memory);
    ReleaseDC(m_hWnd, window);
    return ok ? TRUE : FALSE;
}
