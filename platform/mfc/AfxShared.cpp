// The platform-neutral part of the MFC-like layer, written against afxwin.h only: dialog templates,
// message maps and routing, data exchange, the page protocol's defaults, the helpers that need no
// more than the controls' own operations, file dialogs and the user interface seam.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <strings.h>

#include "AfxBackend.h"
#include "platform/kit/TextPath.h"

namespace {

std::map<UINT, const AFX_DLGTEMPLATE*>& Templates() {
    static std::map<UINT, const AFX_DLGTEMPLATE*> t;
    return t;
}

int g_dispatchDepth = 0;

IAfxUserInterface* g_pUserInterface = nullptr;

} // namespace

namespace afx {

int DispatchDepth() {
    return g_dispatchDepth;
}
DispatchScope::DispatchScope() {
    ++g_dispatchDepth;
}
DispatchScope::~DispatchScope() {
    --g_dispatchDepth;
}

} // namespace afx

// ---------------------------------------------------------------------------------------------
// Templates and dialog units.
void AfxRegisterDialogTemplate(const AFX_DLGTEMPLATE* pTemplate) {
    if (pTemplate) Templates()[pTemplate->nID] = pTemplate;
}

const AFX_DLGTEMPLATE* AfxFindDialogTemplate(UINT nID) {
    auto it = Templates().find(nID);
    return it == Templates().end() ? nullptr : it->second;
}

void AfxGetDialogBaseUnits(const AFX_DLGTEMPLATE* pTemplate, int* pBaseX, int* pBaseY) {
    // MS Sans Serif 8 pt at 96 dpi has base units of 6 x 13 pixels; other sizes scale with it.
    const int pt = (pTemplate && pTemplate->pointSize > 0) ? pTemplate->pointSize : 8;
    if (pBaseX) *pBaseX = (6 * pt + 4) / 8;
    if (pBaseY) *pBaseY = (13 * pt + 4) / 8;
}

static LONG MulDivRound(LONG a, LONG b, LONG c) {
    const long long p = (long long)a * b;
    return LONG(p >= 0 ? (p + c / 2) / c : -((-p + c / 2) / c));
}

void AfxMapDialogRect(const AFX_DLGTEMPLATE* pTemplate, RECT* r) {
    if (!r) return;
    int bx = 6, by = 13;
    AfxGetDialogBaseUnits(pTemplate, &bx, &by);
    r->left = MulDivRound(r->left, bx, 4);
    r->right = MulDivRound(r->right, bx, 4);
    r->top = MulDivRound(r->top, by, 8);
    r->bottom = MulDivRound(r->bottom, by, 8);
}

// ---------------------------------------------------------------------------------------------
// Message maps.
const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const {
    return GetThisMessageMap();
}

BOOL CCmdTarget::OnCmdMsg(UINT nMessage, UINT nCode, UINT nID, WPARAM wParam, LPARAM lParam,
                          LRESULT* pResult) {
    const bool routed = nMessage == WM_COMMAND || nMessage == WM_NOTIFY;
    for (const AFX_MSGMAP* map = GetMessageMap(); map;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e && e->pfn; ++e) {
            if (e->nMessage != nMessage) continue;
            if (routed && (e->nCode != nCode || nID < e->nID || nID > e->nLastID)) continue;
            afx::DispatchScope depth;
            LRESULT r = e->pfn(this, wParam, lParam);
            if (pResult) *pResult = r;
            return TRUE;
        }
    }
    return FALSE;
}

// ---------------------------------------------------------------------------------------------
// CWnd: what rests on the other operations.
int CWnd::GetWindowText(LPTSTR buf, int nMaxCount) const {
    if (!buf || nMaxCount <= 0) return 0;
    CString s;
    GetWindowText(s);
    const int n = std::min(s.GetLength(), nMaxCount - 1);
    std::memcpy(buf, s.c_str(), size_t(n));
    buf[n] = '\0';
    return n;
}

int CWnd::GetWindowTextLength() const {
    CString s;
    GetWindowText(s);
    return s.GetLength();
}

void CWnd::SetDlgItemText(int nID, LPCTSTR s) {
    if (CWnd* w = GetDlgItem(nID)) w->SetWindowText(s);
}

int CWnd::GetDlgItemText(int nID, CString& s) const {
    s.Empty();
    if (CWnd* w = GetDlgItem(nID)) w->GetWindowText(s);
    return s.GetLength();
}

void CWnd::CheckDlgButton(int nID, UINT nCheck) {
    if (CWnd* w = GetDlgItem(nID)) static_cast<CButton*>(w)->SetCheck(int(nCheck));
}

UINT CWnd::IsDlgButtonChecked(int nID) const {
    CWnd* w = GetDlgItem(nID);
    return w ? UINT(static_cast<CButton*>(w)->GetCheck()) : 0;
}

int CWnd::MessageBox(LPCTSTR text, LPCTSTR caption, UINT nType) {
    return AfxGetUserInterface()->MessageBox(this, text ? text : "", caption, nType);
}

BOOL CWnd::UpdateData(BOOL bSaveAndValidate) {
    CDataExchange dx(this, bSaveAndValidate);
    try {
        DoDataExchange(&dx);
    } catch (const CUserException&) {
        if (afxbackend::IsWindowAlive(dx.m_hWndLastControl)) {
            CWnd* c = FromHandle(dx.m_hWndLastControl);
            c->SetFocus();
            if (afxbackend::HasEdit(dx.m_hWndLastControl)) c->SendMessage(EM_SETSEL, 0, -1);
        }
        return FALSE;
    }
    return TRUE;
}

void CWnd::DoDataExchange(CDataExchange*) {}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT r = 0;
    if (message == WM_COMMAND) return OnCommand(wParam, lParam) ? 0 : DefWindowProc(message, wParam, lParam);
    if (message == WM_NOTIFY) return OnNotify(wParam, lParam, &r) ? r : 0;
    if (OnCmdMsg(message, 0, 0, wParam, lParam, &r)) return r;
    if (message == WM_DESTROY) {
        OnDestroy();
        return 0;
    }
    return DefWindowProc(message, wParam, lParam);
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
    LRESULT r = 0;
    return OnCmdMsg(WM_COMMAND, HIWORD(wParam), LOWORD(wParam), wParam, lParam, &r);
}

BOOL CWnd::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    const NMHDR* hdr = reinterpret_cast<const NMHDR*>(lParam);
    if (!hdr) return FALSE;
    return OnCmdMsg(WM_NOTIFY, hdr->code, UINT(hdr->idFrom), wParam, lParam, pResult);
}

// ---------------------------------------------------------------------------------------------
// Data exchange.
HWND CDataExchange::PrepareCtrl(int nIDC) {
    CWnd* c = m_pDlgWnd ? m_pDlgWnd->GetDlgItem(nIDC) : nullptr;
    if (!c) {
        // A missing control is a programming error of the page; fail the exchange visibly.
        AfxMessageBox("Internal error: dialog control not found.", MB_ICONERROR);
        Fail();
    }
    m_hWndLastControl = c->m_hWnd;
    return c->m_hWnd;
}

void CDataExchange::Fail() {
    throw CUserException();
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl) {
    if (rControl.m_hWnd) return;
    HWND h = pDX->PrepareCtrl(nIDC);
    if (!rControl.Attach(h)) pDX->Fail();
}

void DDX_Text(CDataExchange* pDX, int nIDC, CString& value) {
    CWnd* c = CWnd::FromHandle(pDX->PrepareCtrl(nIDC));
    if (pDX->m_bSaveAndValidate)
        c->GetWindowText(value);
    else
        c->SetWindowText(value);
}

template <class T> static void DDX_Number(CDataExchange* pDX, int nIDC, T& value, bool isSigned) {
    CWnd* c = CWnd::FromHandle(pDX->PrepareCtrl(nIDC));
    if (!pDX->m_bSaveAndValidate) {
        CString s;
        if (isSigned)
            s.Format("%d", int(value));
        else
            s.Format("%u", unsigned(value));
        c->SetWindowText(s);
        return;
    }
    CString s;
    c->GetWindowText(s);
    const char* p = s.c_str();
    while (*p == ' ' || *p == '\t')
        ++p;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(p, &end, 10);
    while (end && (*end == ' ' || *end == '\t'))
        ++end;
    const bool ok = end != p && end && *end == '\0' && errno == 0 &&
                    (isSigned ? (v >= INT32_MIN && v <= INT32_MAX) : (v >= 0 && v <= UINT32_MAX));
    if (!ok) {
        c->GetParent() ? c->GetParent()->MessageBox("Please enter an integer.", nullptr, MB_ICONEXCLAMATION)
                       : AfxMessageBox("Please enter an integer.", MB_ICONEXCLAMATION);
        pDX->Fail();
    }
    value = T(v);
}

void DDX_Text(CDataExchange* pDX, int nIDC, int& value) {
    DDX_Number(pDX, nIDC, value, true);
}

void DDX_Text(CDataExchange* pDX, int nIDC, UINT& value) {
    DDX_Number(pDX, nIDC, value, false);
}

void DDX_CBString(CDataExchange* pDX, int nIDC, CString& value) {
    auto* c = static_cast<CComboBox*>(CWnd::FromHandle(pDX->PrepareCtrl(nIDC)));
    if (pDX->m_bSaveAndValidate) {
        c->GetWindowText(value);
        return;
    }
    if (c->SelectString(-1, value) == CB_ERR) c->SetWindowText(value); // ignored by a list-only box
}

void DDX_CBIndex(CDataExchange* pDX, int nIDC, int& index) {
    auto* c = static_cast<CComboBox*>(CWnd::FromHandle(pDX->PrepareCtrl(nIDC)));
    if (pDX->m_bSaveAndValidate)
        index = c->GetCurSel();
    else
        c->SetCurSel(index);
}

void DDX_Check(CDataExchange* pDX, int nIDC, int& value) {
    auto* c = static_cast<CButton*>(CWnd::FromHandle(pDX->PrepareCtrl(nIDC)));
    if (pDX->m_bSaveAndValidate)
        value = c->GetCheck();
    else
        c->SetCheck(value);
}

// ---------------------------------------------------------------------------------------------
// Controls: the operations made of others.
void CEdit::SetSel(int nStartChar, int nEndChar, BOOL) {
    SendMessage(EM_SETSEL, WPARAM(intptr_t(nStartChar)), LPARAM(nEndChar));
}

void CEdit::GetSel(int& nStartChar, int& nEndChar) const {
    const DWORD s = GetSel();
    nStartChar = LOWORD(s);
    nEndChar = HIWORD(s);
}

DWORD CEdit::GetSel() const {
    return DWORD(const_cast<CEdit*>(this)->SendMessage(EM_GETSEL));
}

void CEdit::LimitText(int nChars) {
    SendMessage(EM_LIMITTEXT, WPARAM(nChars));
}

int CComboBox::AddString(LPCTSTR s) {
    return InsertString(-1, s);
}

static int FindItem(const CComboBox* c, int nStartAfter, LPCTSTR s, bool exact) {
    const int n = c->GetCount();
    if (n <= 0) return CB_ERR;
    const std::string want = s ? s : "";
    const int first = (nStartAfter < 0 || nStartAfter >= n) ? 0 : nStartAfter + 1;
    for (int k = 0; k < n; ++k) {
        const int i = (first + k) % n;
        CString text;
        c->GetLBText(i, text);
        const std::string& item = text.str();
        if (exact ? strcasecmp(item.c_str(), want.c_str()) == 0
                  : (item.size() >= want.size() && strncasecmp(item.c_str(), want.c_str(), want.size()) == 0))
            return i;
    }
    return CB_ERR;
}

int CComboBox::FindString(int nStartAfter, LPCTSTR s) const {
    return FindItem(this, nStartAfter, s, false);
}

int CComboBox::FindStringExact(int nIndexStart, LPCTSTR s) const {
    return FindItem(this, nIndexStart, s, true);
}

int CComboBox::SelectString(int nStartAfter, LPCTSTR s) {
    const int i = FindString(nStartAfter, s);
    if (i != CB_ERR) SetCurSel(i);
    return i;
}

int CListCtrl::InsertColumn(int nCol, const LVCOLUMN* p) {
    if (!p) return -1;
    return InsertColumn(nCol, (p->mask & LVCF_TEXT) ? p->pszText : "",
                        (p->mask & LVCF_FMT) ? p->fmt : LVCFMT_LEFT, (p->mask & LVCF_WIDTH) ? p->cx : -1);
}

int CListCtrl::InsertItem(int nItem, LPCTSTR lpszItem) {
    LVITEM it{};
    it.mask = LVIF_TEXT;
    it.iItem = nItem;
    it.pszText = const_cast<LPSTR>(lpszItem);
    return InsertItem(&it);
}

int CListCtrl::InsertItem(UINT nMask, int nItem, LPCTSTR lpszItem, UINT nState, UINT nStateMask, int nImage,
                          LPARAM lParam) {
    LVITEM it{};
    it.mask = nMask;
    it.iItem = nItem;
    it.pszText = const_cast<LPSTR>(lpszItem);
    it.state = nState;
    it.stateMask = nStateMask;
    it.iImage = nImage;
    it.lParam = lParam;
    return InsertItem(&it);
}

BOOL CListCtrl::Update(int nItem) {
    return RedrawItems(nItem, nItem);
}

// ---------------------------------------------------------------------------------------------
// Pages: the protocol's defaults.
CPropertyPage::CPropertyPage(const AFX_DLGTEMPLATE* pTemplate) : m_pTemplate(pTemplate) {}

CPropertyPage::CPropertyPage(UINT nIDTemplate, UINT) : m_pTemplate(AfxFindDialogTemplate(nIDTemplate)) {}

CString CPropertyPage::GetTitle() const {
    if (!m_strTitle.IsEmpty()) return m_strTitle;
    return CString(m_pTemplate && m_pTemplate->caption ? m_pTemplate->caption : "");
}

BOOL CPropertyPage::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

BOOL CPropertyPage::OnSetActive() {
    // The first activation follows OnInitDialog, which has shown the values already.
    if (m_bFirstSetActive)
        m_bFirstSetActive = FALSE;
    else
        UpdateData(FALSE);
    return TRUE;
}

BOOL CPropertyPage::OnKillActive() {
    return UpdateData(TRUE);
}

BOOL CPropertyPage::OnApply() {
    OnOK();
    return TRUE;
}

CPropertySheet::CPropertySheet(LPCTSTR pszCaption, CWnd* pParentWnd, UINT iSelectPage)
    : m_strCaption(pszCaption), m_pParentWnd(pParentWnd), m_nStartPage(iSelectPage) {}

void CPropertySheet::Applied() {
    m_bApplied = true;
    OnApplied();
}

bool afx::OfferKey(HWND control, UINT vk) {
    MSG msg{};
    msg.hwnd = control;
    msg.message = WM_KEYDOWN;
    msg.wParam = WPARAM(vk);
    // As the framework walks the tree: the control first, the sheet last.
    for (CWnd* w = CWnd::FromHandle(control); w; w = w->GetParent()) {
        if (w->PreTranslateMessage(&msg)) return true;
        if (dynamic_cast<CPropertySheet*>(w)) break;
    }
    return false;
}

CPropertyPage* CPropertySheet::GetPage(int nPage) const {
    return (nPage >= 0 && size_t(nPage) < m_pages.size()) ? m_pages[size_t(nPage)] : nullptr;
}

CPropertyPage* CPropertySheet::GetActivePage() const {
    return GetPage(m_nActive);
}

BOOL CPropertySheet::SetActivePage(CPropertyPage* pPage) {
    for (size_t i = 0; i < m_pages.size(); ++i)
        if (m_pages[i] == pPage) return SetActivePage(int(i));
    return FALSE;
}

// ---------------------------------------------------------------------------------------------
// The user interface seam, message boxes and file dialogs.
IAfxUserInterface* AfxSetUserInterface(IAfxUserInterface* pInterface) {
    IAfxUserInterface* previous = g_pUserInterface;
    g_pUserInterface = pInterface;
    return previous;
}

IAfxUserInterface* AfxGetUserInterface() {
    return g_pUserInterface ? g_pUserInterface : &afxbackend::DefaultUserInterface();
}

int AfxMessageBox(LPCTSTR lpszText, UINT nType, UINT) {
    return AfxGetUserInterface()->MessageBox(nullptr, lpszText ? lpszText : "", nullptr, nType);
}

CFileDialog::CFileDialog(BOOL bOpenFileDialog, LPCTSTR lpszDefExt, LPCTSTR lpszFileName, DWORD dwFlags,
                         LPCTSTR lpszFilter, CWnd* pParentWnd)
    : m_bOpen(bOpenFileDialog), m_strDefExt(lpszDefExt), m_strFileName(lpszFileName), m_strFilter(lpszFilter),
      m_pParent(pParentWnd) {
    m_ofn.Flags = dwFlags;
}

INT_PTR CFileDialog::DoModal() {
    AfxFileDialogRequest r{m_pParent, m_bOpen, m_strDefExt, m_strFileName, m_strFilter, m_ofn.Flags};
    std::filesystem::path path;
    if (!AfxGetUserInterface()->FileDialogPath(r, path)) return IDCANCEL;
    m_path = path;
    m_strPath = halvex::TextFromPath(path);
    return IDOK;
}

BOOL IAfxUserInterface::FileDialogPath(const AfxFileDialogRequest& request, std::filesystem::path& path) {
    CString text;
    if (!FileDialog(request, text)) return FALSE;
    path = halvex::PathFromText(text.str());
    return TRUE;
}

CString CFileDialog::GetFileName() const {
    const std::string& p = m_strPath.str();
    const size_t slash = p.find_last_of("/\\");
    return CString(slash == std::string::npos ? p : p.substr(slash + 1));
}

CString CFileDialog::GetFileExt() const {
    const std::string name = GetFileName().str();
    const size_t dot = name.find_last_of('.');
    return CString(dot == std::string::npos ? std::string() : name.substr(dot + 1));
}

CString CFileDialog::GetFileTitle() const {
    const std::string name = GetFileName().str();
    const size_t dot = name.find_last_of('.');
    return CString(dot == std::string::npos ? name : name.substr(0, dot));
}

int CScriptedUserInterface::MessageBox(CWnd* pOwner, const char* text, const char* title, UINT nType) {
    int answer;
    if (!messageBoxAnswers.empty()) {
        answer = messageBoxAnswers.front();
        messageBoxAnswers.pop_front();
    } else {
        const UINT buttons = nType & MB_TYPEMASK;
        answer = buttons == MB_OK ? IDOK : buttons == MB_YESNO ? IDNO : IDCANCEL;
    }
    MessageBoxCall call{pOwner,
                        CString(title ? title : ""),
                        CString(text ? text : ""),
                        UINT(nType & MB_ICONMASK),
                        UINT(nType & MB_TYPEMASK),
                        answer};
    messageBoxes.push_back(call);
    if (onMessageBox) onMessageBox(call);
    return answer;
}

BOOL CScriptedUserInterface::FileDialog(const AfxFileDialogRequest& request, CString& path) {
    FileAnswer a{FALSE, CString()};
    if (!fileAnswers.empty()) {
        a = fileAnswers.front();
        fileAnswers.pop_front();
    }
    fileDialogs.push_back(FileDialogCall{request, a.choose, a.path});
    if (a.choose) path = a.path;
    return a.choose;
}

void CScriptedUserInterface::SheetShown(CPropertySheet* sheet) {
    if (onSheetShown) onSheetShown(sheet);
    if (sheet->IsOpen()) {
        sheetLeftOpen = true;
        // A page refusing Cancel must not hang a test: end the loop regardless.
        if (!sheet->PressButton(PSBTN_CANCEL)) afxbackend::ForceEndModalSheet(sheet);
    }
}
