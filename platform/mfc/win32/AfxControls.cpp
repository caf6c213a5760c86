// The controls: dialog templates in the system's in-memory form, and buttons, edits, combo boxes
// and the report list view over the system's own controls.
#include "AfxInternal.h"

#include <algorithm>
#include <cstring>

namespace {

void PutWord(std::vector<WORD>& out, unsigned v) {
    out.push_back(WORD(v & 0xFFFFu));
}
void PutDword(std::vector<WORD>& out, uint32_t v) {
    PutWord(out, v & 0xFFFFu);
    PutWord(out, v >> 16);
}
// A zero-terminated UTF-16 string from the template's UTF-8 (ASCII in practice) text.
void PutString(std::vector<WORD>& out, const char* s) {
    if (s && *s) {
        const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
        std::vector<wchar_t> w(size_t(n > 0 ? n : 1), L'\0');
        if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
        for (size_t i = 0; i + 1 < w.size(); ++i)
            PutWord(out, unsigned(w[i]));
    }
    PutWord(out, 0);
}
void AlignDword(std::vector<WORD>& out) {
    if (out.size() % 2) PutWord(out, 0);
}

// The window class and style of a control kind; the template's own bits are added to these.
struct ClassStyle {
    WORD atom;             // predefined class atom, or 0 for a named class
    const char* className; // named class
    uint32_t style;
};

ClassStyle ClassOfKind(AFX_CTLKIND kind) {
    switch (kind) {
    case AFX_CTL_LABEL:
        return {0x0082, nullptr, SS_LEFT};
    case AFX_CTL_EDIT:
        return {0x0081, nullptr, ES_LEFT | ES_AUTOHSCROLL | WS_TABSTOP};
    case AFX_CTL_PUSHBUTTON:
        return {0x0080, nullptr, WS_TABSTOP};
    case AFX_CTL_CHECKBOX:
        return {0x0080, nullptr, BS_AUTOCHECKBOX | WS_TABSTOP};
    case AFX_CTL_GROUPBOX:
        return {0x0080, nullptr, BS_GROUPBOX};
    case AFX_CTL_COMBO_EDIT:
        return {0x0085, nullptr, CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP};
    case AFX_CTL_COMBO_LIST:
        return {0x0085, nullptr, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP};
    case AFX_CTL_LISTVIEW:
        return {0, "SysListView32", WS_TABSTOP};
    }
    return {0x0082, nullptr, SS_LEFT};
}

// Bits of the template's style that mean the same for the system's control of that kind.
uint32_t TemplateBits(const AFX_DLGITEM& it) {
    uint32_t bits = it.style & uint32_t(WS_BORDER | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | WS_GROUP);
    switch (it.kind) {
    case AFX_CTL_EDIT:
        bits |= it.style & uint32_t(ES_NUMBER | ES_NOHIDESEL | ES_READONLY | ES_AUTOHSCROLL);
        break;
    case AFX_CTL_PUSHBUTTON:
        bits |= it.style & uint32_t(BS_DEFPUSHBUTTON);
        break;
    case AFX_CTL_LISTVIEW:
        bits |= it.style & uint32_t(LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_EDITLABELS);
        break;
    default:
        break;
    }
    return bits;
}

} // namespace

namespace afxw {

std::vector<WORD> BuildTemplate(const AFX_DLGTEMPLATE& t, bool plainChild) {
    std::vector<WORD> out;
    // An extended template (DLGTEMPLATEEX), as DS_SHELLFONT needs: with "MS Shell Dlg" the pages
    // get the system's dialog font (a TrueType face) instead of a raster font. A property page is a
    // disabled child with a caption; a plain child is visible and enabled.
    const uint32_t kinds =
        plainChild ? uint32_t(WS_CHILD | WS_VISIBLE) : uint32_t(WS_CHILD | WS_CAPTION | WS_DISABLED);
    PutWord(out, 1);      // dlgVer
    PutWord(out, 0xFFFF); // signature
    PutDword(out, 0);     // help id
    PutDword(out, 0);     // extended style
    PutDword(out, kinds | uint32_t(DS_SHELLFONT | DS_CONTROL | DS_3DLOOK));
    PutWord(out, unsigned(t.items.size()));
    PutWord(out, 0);
    PutWord(out, 0);
    PutWord(out, unsigned(t.cx));
    PutWord(out, unsigned(t.cy));
    PutWord(out, 0); // no menu
    PutWord(out, 0); // the dialog class
    PutString(out, t.caption);
    PutWord(out, unsigned(t.pointSize > 0 ? t.pointSize : 8));
    PutWord(out, FW_NORMAL);
    PutWord(out, unsigned(DEFAULT_CHARSET) << 8); // not italic, then the character set
    PutString(out, t.fontName ? t.fontName : "MS Shell Dlg");
    for (const AFX_DLGITEM& it : t.items) {
        AlignDword(out);
        const ClassStyle cs = ClassOfKind(it.kind);
        uint32_t style = uint32_t(WS_CHILD) | cs.style | TemplateBits(it);
        if (!(it.state & AFX_STATE_HIDDEN)) style |= WS_VISIBLE;
        if (it.state & AFX_STATE_DISABLED) style |= WS_DISABLED;
        PutDword(out, 0); // help id
        PutDword(out, 0); // extended style
        PutDword(out, style);
        PutWord(out, unsigned(it.x));
        PutWord(out, unsigned(it.y));
        PutWord(out, unsigned(it.cx));
        PutWord(out, unsigned(it.cy));
        PutDword(out,
                 uint32_t(it.nID) & 0xFFFFu); // IDC_STATIC becomes 0xFFFF, as resource compilers write it
        if (cs.atom) {
            PutWord(out, 0xFFFF);
            PutWord(out, cs.atom);
        } else {
            PutString(out, cs.className);
        }
        PutString(out, it.text);
        PutWord(out, 0); // no creation data
    }
    return out;
}

void FinishControls(HWND hPage, const AFX_DLGTEMPLATE& t) {
    for (const AFX_DLGITEM& it : t.items) {
        if (it.nID == IDC_STATIC && it.kind != AFX_CTL_GROUPBOX) continue;
        HWND c = GetDlgItem(hPage, it.nID);
        if (!c) continue;
        switch (it.kind) {
        case AFX_CTL_COMBO_EDIT:
        case AFX_CTL_COMBO_LIST:
            for (const char* s : it.items)
                SendMessageA(c, CB_ADDSTRING, 0, LPARAM(s ? s : ""));
            SendMessageA(c, CB_SETCURSEL, WPARAM(-1), 0);
            break;
        case AFX_CTL_LISTVIEW:
            SendMessageA(c, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
            break;
        default:
            break;
        }
    }
    // Frames lie behind the controls they surround, whatever their template order; they take no
    // focus, so the tab order of the others stays as the template gives it.
    std::vector<HWND> frames;
    for (HWND c = GetWindow(hPage, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        if (KindOf(c) == AFX_CTL_GROUPBOX) frames.push_back(c);
    for (HWND c : frames)
        SetWindowPos(c, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void DropComboSelectionForTyping(HWND hCombo) {
    if (ProgramSetsText() || !IsEditableCombo(hCombo)) return;
    if (SendMessageA(hCombo, CB_GETCURSEL, 0, 0) < 0) return;
    // Clearing the selection clears the edit as well: the typed text and its caret come back.
    const std::string text = TextOf(hCombo);
    const LRESULT sel = SendMessageA(hCombo, CB_GETEDITSEL, 0, 0);
    ProgramTextScope program;
    SendMessageA(hCombo, CB_SETCURSEL, WPARAM(-1), 0);
    SetWindowTextA(hCombo, text.c_str());
    SendMessageA(hCombo, CB_SETEDITSEL, 0, MAKELPARAM(LOWORD(sel), HIWORD(sel)));
}

} // namespace afxw

// ---------------------------------------------------------------------------------------------
// CButton, CEdit.
int CButton::GetCheck() const {
    if (!m_hWnd || afxw::KindOf(m_hWnd) != AFX_CTL_CHECKBOX) return BST_UNCHECKED;
    return SendMessageA(m_hWnd, BM_GETCHECK, 0, 0) == BST_CHECKED ? BST_CHECKED : BST_UNCHECKED;
}

void CButton::SetCheck(int nCheck) {
    if (m_hWnd && afxw::KindOf(m_hWnd) == AFX_CTL_CHECKBOX)
        SendMessageA(m_hWnd, BM_SETCHECK, nCheck != BST_UNCHECKED ? BST_CHECKED : BST_UNCHECKED, 0);
}

void CEdit::ReplaceSel(LPCTSTR lpszNewText, BOOL bCanUndo) {
    if (m_hWnd) SendMessageA(m_hWnd, EM_REPLACESEL, WPARAM(bCanUndo), LPARAM(lpszNewText ? lpszNewText : ""));
}

BOOL CEdit::SetReadOnly(BOOL bReadOnly) {
    if (!m_hWnd || afxw::KindOf(m_hWnd) != AFX_CTL_EDIT) return FALSE;
    return SendMessageA(m_hWnd, EM_SETREADONLY, WPARAM(bReadOnly), 0) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------------------------
// CComboBox.
static LRESULT Combo(HWND h, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return afxw::IsCombo(h) ? SendMessageA(h, message, wParam, lParam) : LRESULT(CB_ERR);
}

int CComboBox::GetCount() const {
    return int(Combo(m_hWnd, CB_GETCOUNT));
}

int CComboBox::GetCurSel() const {
    return int(Combo(m_hWnd, CB_GETCURSEL));
}

int CComboBox::SetCurSel(int nSelect) {
    // Out of range clears the selection, as -1 does; the edit shows the item (or nothing).
    if (!afxw::IsCombo(m_hWnd)) return CB_ERR;
    const int n = GetCount();
    const bool valid = nSelect >= 0 && nSelect < n;
    afxw::ProgramTextScope program;
    SendMessageA(m_hWnd, CB_SETCURSEL, valid ? WPARAM(nSelect) : WPARAM(-1), 0);
    return valid ? nSelect : CB_ERR;
}

int CComboBox::InsertString(int nIndex, LPCTSTR s) {
    if (!afxw::IsCombo(m_hWnd) || nIndex < -1 || nIndex > GetCount()) return CB_ERR;
    return int(SendMessageA(m_hWnd, CB_INSERTSTRING, WPARAM(nIndex), LPARAM(s ? s : "")));
}

int CComboBox::DeleteString(UINT nIndex) {
    if (!afxw::IsCombo(m_hWnd) || int(nIndex) >= GetCount()) return CB_ERR;
    const int sel = GetCurSel();
    const std::string keep = afxw::TextOf(m_hWnd);
    const int left = int(SendMessageA(m_hWnd, CB_DELETESTRING, nIndex, 0));
    // The edit keeps its text, as the list changed only.
    if (afxw::IsEditableCombo(m_hWnd) && sel != int(nIndex) && afxw::TextOf(m_hWnd) != keep) {
        afxw::ProgramTextScope program;
        SetWindowTextA(m_hWnd, keep.c_str());
    }
    return left;
}

void CComboBox::ResetContent() {
    if (!afxw::IsCombo(m_hWnd)) return;
    SendMessageA(m_hWnd, CB_RESETCONTENT, 0, 0);
    if (afxw::IsEditableCombo(m_hWnd)) {
        afxw::ProgramTextScope program;
        SetWindowTextA(m_hWnd, "");
    }
}

int CComboBox::GetLBText(int nIndex, LPTSTR lpszText) const {
    if (!lpszText || nIndex < 0 || nIndex >= GetCount()) return CB_ERR;
    return int(SendMessageA(m_hWnd, CB_GETLBTEXT, WPARAM(nIndex), LPARAM(lpszText)));
}

void CComboBox::GetLBText(int nIndex, CString& rString) const {
    rString.Empty();
    const int n = GetLBTextLen(nIndex);
    if (n < 0) return;
    std::string s(size_t(n) + 1, '\0');
    const int got = int(SendMessageA(m_hWnd, CB_GETLBTEXT, WPARAM(nIndex), LPARAM(&s[0])));
    s.resize(size_t(got > 0 ? got : 0));
    rString = s;
}

int CComboBox::GetLBTextLen(int nIndex) const {
    if (nIndex < 0 || nIndex >= GetCount()) return CB_ERR;
    return int(SendMessageA(m_hWnd, CB_GETLBTEXTLEN, WPARAM(nIndex), 0));
}

int CComboBox::SetItemData(int nIndex, DWORD_PTR d) {
    if (nIndex < 0 || nIndex >= GetCount()) return CB_ERR;
    return SendMessageA(m_hWnd, CB_SETITEMDATA, WPARAM(nIndex), LPARAM(d)) == CB_ERR ? CB_ERR : 0;
}

DWORD_PTR CComboBox::GetItemData(int nIndex) const {
    if (nIndex < 0 || nIndex >= GetCount()) return DWORD_PTR(CB_ERR);
    return DWORD_PTR(SendMessageA(m_hWnd, CB_GETITEMDATA, WPARAM(nIndex), 0));
}

BOOL CComboBox::SetEditSel(int nStartChar, int nEndChar) {
    if (!afxw::IsEditableCombo(m_hWnd)) return FALSE;
    SendMessageA(m_hWnd, CB_SETEDITSEL, 0, MAKELPARAM(nStartChar, nEndChar));
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// CListCtrl. Every cell without a stored text asks the owner for it (LVN_GETDISPINFO), the sub-items
// included, as the layer promises for both backends.
static LRESULT List(HWND h, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return afxw::IsListView(h) ? SendMessageA(h, message, wParam, lParam) : 0;
}

static int ColumnCount(HWND h) {
    HWND header = reinterpret_cast<HWND>(List(h, LVM_GETHEADER));
    return header ? int(SendMessageA(header, HDM_GETITEMCOUNT, 0, 0)) : 0;
}

static void SetCallbackText(HWND h, int item, int sub) {
    LVITEMA it{};
    it.iSubItem = sub;
    it.pszText = LPSTR_TEXTCALLBACKA;
    List(h, LVM_SETITEMTEXTA, WPARAM(item), LPARAM(&it));
}

int CListCtrl::InsertColumn(int nCol, LPCTSTR heading, int nFormat, int nWidth, int nSubItem) {
    if (!afxw::IsListView(m_hWnd) || nCol < 0) return -1;
    LVCOLUMNA c{};
    c.mask = LVCF_TEXT | LVCF_FMT | LVCF_SUBITEM | (nWidth >= 0 ? LVCF_WIDTH : 0u);
    c.fmt = nFormat;
    c.cx = nWidth;
    c.pszText = const_cast<LPSTR>(heading ? heading : "");
    const int at = std::min(nCol, ColumnCount(m_hWnd));
    c.iSubItem = nSubItem >= 0 ? nSubItem : at;
    const int made = int(SendMessageA(m_hWnd, LVM_INSERTCOLUMNA, WPARAM(at), LPARAM(&c)));
    if (made > 0)
        for (int i = 0, n = GetItemCount(); i < n; ++i)
            SetCallbackText(m_hWnd, i, made);
    return made;
}

int CListCtrl::GetColumnWidth(int nCol) const {
    if (nCol < 0 || nCol >= ColumnCount(m_hWnd)) return 0;
    return int(List(m_hWnd, LVM_GETCOLUMNWIDTH, WPARAM(nCol)));
}

BOOL CListCtrl::DeleteColumn(int nCol) {
    if (nCol < 0 || nCol >= ColumnCount(m_hWnd)) return FALSE;
    return List(m_hWnd, LVM_DELETECOLUMN, WPARAM(nCol)) ? TRUE : FALSE;
}

int CListCtrl::InsertItem(const LVITEM* p) {
    if (!afxw::IsListView(m_hWnd) || !p || p->iSubItem != 0) return -1;
    // Only the members the layer's record has are read: a caller's record may be no larger.
    LVITEMA it{};
    it.mask = p->mask;
    it.iItem = p->iItem < 0 ? GetItemCount() : p->iItem;
    it.state = p->state;
    it.stateMask = p->stateMask;
    it.pszText = p->pszText;
    it.iImage = p->iImage;
    it.lParam = p->lParam;
    if (!(it.mask & LVIF_TEXT)) {
        it.mask |= LVIF_TEXT;
        it.pszText = LPSTR_TEXTCALLBACKA;
    }
    if (it.pszText != LPSTR_TEXTCALLBACKA && !it.pszText) it.pszText = const_cast<LPSTR>("");
    const int at = int(SendMessageA(m_hWnd, LVM_INSERTITEMA, 0, LPARAM(&it)));
    if (at >= 0)
        for (int sub = 1, n = ColumnCount(m_hWnd); sub < n; ++sub)
            SetCallbackText(m_hWnd, at, sub);
    return at;
}

BOOL CListCtrl::DeleteItem(int nItem) {
    if (nItem < 0 || nItem >= GetItemCount()) return FALSE;
    return List(m_hWnd, LVM_DELETEITEM, WPARAM(nItem)) ? TRUE : FALSE;
}

BOOL CListCtrl::DeleteAllItems() {
    if (!afxw::IsListView(m_hWnd)) return FALSE;
    return List(m_hWnd, LVM_DELETEALLITEMS) ? TRUE : FALSE;
}

int CListCtrl::GetItemCount() const {
    return int(List(m_hWnd, LVM_GETITEMCOUNT));
}

BOOL CListCtrl::SetItemData(int nItem, DWORD_PTR dwData) {
    if (nItem < 0 || nItem >= GetItemCount()) return FALSE;
    LVITEMA it{};
    it.mask = LVIF_PARAM;
    it.iItem = nItem;
    it.lParam = LPARAM(dwData);
    return List(m_hWnd, LVM_SETITEMA, 0, LPARAM(&it)) ? TRUE : FALSE;
}

DWORD_PTR CListCtrl::GetItemData(int nItem) const {
    if (nItem < 0 || nItem >= GetItemCount()) return 0;
    LVITEMA it{};
    it.mask = LVIF_PARAM;
    it.iItem = nItem;
    return List(m_hWnd, LVM_GETITEMA, 0, LPARAM(&it)) ? DWORD_PTR(it.lParam) : 0;
}

BOOL CListCtrl::SetItemText(int nItem, int nSubItem, LPCTSTR lpszText) {
    if (nItem < 0 || nItem >= GetItemCount() || nSubItem < 0) return FALSE;
    LVITEMA it{};
    it.iSubItem = nSubItem;
    it.pszText =
        lpszText == LPSTR_TEXTCALLBACK ? LPSTR_TEXTCALLBACKA : const_cast<LPSTR>(lpszText ? lpszText : "");
    return List(m_hWnd, LVM_SETITEMTEXTA, WPARAM(nItem), LPARAM(&it)) ? TRUE : FALSE;
}

int CListCtrl::GetItemText(int nItem, int nSubItem, LPTSTR lpszText, int nLen) const {
    if (!lpszText || nLen <= 0) return 0;
    lpszText[0] = '\0';
    if (nItem < 0 || nItem >= GetItemCount() || nSubItem < 0) return 0;
    LVITEMA it{};
    it.iSubItem = nSubItem;
    it.pszText = lpszText;
    it.cchTextMax = nLen;
    const int n = int(List(m_hWnd, LVM_GETITEMTEXTA, WPARAM(nItem), LPARAM(&it)));
    lpszText[nLen - 1] = '\0';
    return n;
}

CString CListCtrl::GetItemText(int nItem, int nSubItem) const {
    // Grown until the text fits, as a caller of this form expects the whole text.
    for (int size = 264; size <= (1 << 20); size *= 4) {
        std::string buf(size_t(size), '\0');
        const int n = GetItemText(nItem, nSubItem, &buf[0], size);
        if (n < size - 1) return CString(buf.c_str());
    }
    return CString();
}

int CListCtrl::GetSelectionMark() const {
    return afxw::IsListView(m_hWnd) ? int(List(m_hWnd, LVM_GETSELECTIONMARK)) : -1;
}

int CListCtrl::SetSelectionMark(int iIndex) {
    if (!afxw::IsListView(m_hWnd)) return -1;
    const int mark = (iIndex >= 0 && iIndex < GetItemCount()) ? iIndex : -1;
    return int(List(m_hWnd, LVM_SETSELECTIONMARK, 0, LPARAM(mark)));
}

BOOL CListCtrl::SetItemState(int nItem, UINT nState, UINT nMask) {
    if (!afxw::IsListView(m_hWnd) || nItem >= GetItemCount() || nItem < -1) return FALSE;
    LVITEMA it{};
    it.state = nState;
    it.stateMask = nMask;
    return List(m_hWnd, LVM_SETITEMSTATE, WPARAM(nItem), LPARAM(&it)) ? TRUE : FALSE;
}

UINT CListCtrl::GetItemState(int nItem, UINT nMask) const {
    if (nItem < 0 || nItem >= GetItemCount()) return 0;
    return UINT(List(m_hWnd, LVM_GETITEMSTATE, WPARAM(nItem), LPARAM(nMask))) & nMask;
}

int CListCtrl::GetNextItem(int nItem, int nFlags) const {
    return afxw::IsListView(m_hWnd) ? int(List(m_hWnd, LVM_GETNEXTITEM, WPARAM(nItem), MAKELPARAM(nFlags, 0)))
                                    : -1;
}

UINT CListCtrl::GetSelectedCount() const {
    return UINT(List(m_hWnd, LVM_GETSELECTEDCOUNT));
}

BOOL CListCtrl::EnsureVisible(int nItem, BOOL bPartialOK) {
    if (nItem < 0 || nItem >= GetItemCount()) return FALSE;
    return List(m_hWnd, LVM_ENSUREVISIBLE, WPARAM(nItem), LPARAM(bPartialOK)) ? TRUE : FALSE;
}

BOOL CListCtrl::RedrawItems(int nFirst, int nLast) {
    if (!afxw::IsListView(m_hWnd)) return FALSE;
    List(m_hWnd, LVM_REDRAWITEMS, WPARAM(std::max(0, nFirst)), LPARAM(std::min(nLast, GetItemCount() - 1)));
    return TRUE;
}

DWORD CListCtrl::SetExtendedStyle(DWORD dwNewStyle) {
    // Rows are always selected whole, as the page's list is meant.
    return DWORD(List(m_hWnd, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LPARAM(dwNewStyle | LVS_EX_FULLROWSELECT)));
}

DWORD CListCtrl::GetExtendedStyle() const {
    return DWORD(List(m_hWnd, LVM_GETEXTENDEDLISTVIEWSTYLE));
}

void CListCtrl::CancelEditLabel() {
    List(m_hWnd, LVM_CANCELEDITLABEL);
}
