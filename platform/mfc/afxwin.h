// The visual part of the MFC-like layer: windows, controls, property pages and sheets, data
// exchange, message maps, posted messages, file dialogs and message boxes.
//
// No Qt or Windows header is included here: windows are opaque handles (HWND) whose records live
// in the implementation, so the driver frame can delete pages through this header and a build
// without a user interface stays possible. Each platform has its backend: platform/mfc/qt/ (Qt 6
// Widgets, library mfcqt) and platform/mfc/win32/ (user32 and comctl32, library mfcwin32); what both
// share is in platform/mfc/*.cpp.
//
// The types, constants and records below have the values and layouts of the Windows headers. The
// Win32 backend includes <windows.h>, <commctrl.h> and <commdlg.h> first and defines
// AFX_NATIVE_WIN32; it then gets the system's own definitions instead, and since every record that
// appears in a declaration here carries the system's tag name, both sides name the same functions.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "afx.h"
#include "../../driverkit/kittypes.h"

// ---------------------------------------------------------------------------------------------
// Scalar types and helpers.
#ifndef AFX_NATIVE_WIN32
typedef unsigned int UINT;
typedef long LONG;
#if defined(_WIN32) && !defined(_WIN64)
// The Windows types exactly (LONG_PTR is long there), so the functions below have one name.
typedef unsigned int WPARAM;
typedef long LPARAM;
typedef long LRESULT;
typedef int INT_PTR;
typedef unsigned int UINT_PTR;
typedef unsigned long DWORD_PTR;
#else
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef uintptr_t DWORD_PTR;
#endif
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef char* LPTSTR;
typedef const char* LPCTSTR;
typedef struct HWND__* HWND; // opaque window record of the implementation

#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define MAKEWPARAM(lo, hi) ((WPARAM)(DWORD)(((WORD)(lo)) | (((DWORD)(WORD)(hi)) << 16)))
#define MAKELPARAM(lo, hi) ((LPARAM)(DWORD)(((WORD)(lo)) | (((DWORD)(WORD)(hi)) << 16)))

struct tagPOINT {
    LONG x;
    LONG y;
};
typedef tagPOINT POINT;
struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
typedef tagRECT RECT;

// A queued message, as the system's message loop hands it on.
struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
typedef tagMSG MSG;

// ---------------------------------------------------------------------------------------------
// Messages and notification codes.
#define WM_DESTROY 0x0002
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_CLOSE 0x0010
#define WM_NEXTDLGCTL 0x0028
#define WM_NOTIFY 0x004E
#define WM_KEYDOWN 0x0100
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_USER 0x0400
#define WM_APP 0x8000
#define PSM_PRESSBUTTON (WM_USER + 113)

// Virtual keys.
#define VK_RETURN 0x0D
#define VK_ESCAPE 0x1B

#define EM_GETSEL 0x00B0
#define EM_SETSEL 0x00B1
#define EM_SCROLLCARET 0x00B7
#define EM_LIMITTEXT 0x00C5

// WM_COMMAND codes (high word of wParam; the low word is the control id).
#define BN_CLICKED 0
#define BN_SETFOCUS 6
#define BN_KILLFOCUS 7
#define EN_SETFOCUS 0x0100
#define EN_KILLFOCUS 0x0200
#define EN_CHANGE 0x0300
#define CBN_SELCHANGE 1
#define CBN_DBLCLK 2
#define CBN_SETFOCUS 3
#define CBN_KILLFOCUS 4
#define CBN_EDITCHANGE 5
#define CBN_DROPDOWN 7

// WM_NOTIFY codes.
#define NM_FIRST (0U - 0U)
#define NM_CLICK (NM_FIRST - 2U)
#define NM_DBLCLK (NM_FIRST - 3U)
#define NM_RETURN (NM_FIRST - 4U)
#define NM_RCLICK (NM_FIRST - 5U)
#define NM_SETFOCUS (NM_FIRST - 7U)
#define NM_KILLFOCUS (NM_FIRST - 8U)
#define LVN_FIRST (0U - 100U)
#define LVN_ITEMCHANGED (LVN_FIRST - 1U)
#define LVN_INSERTITEM (LVN_FIRST - 2U)
#define LVN_DELETEITEM (LVN_FIRST - 3U)
#define LVN_DELETEALLITEMS (LVN_FIRST - 4U)
#define LVN_BEGINLABELEDIT (LVN_FIRST - 5U)
#define LVN_ENDLABELEDIT (LVN_FIRST - 6U)
#define LVN_GETDISPINFO (LVN_FIRST - 50U)

// ---------------------------------------------------------------------------------------------
// Styles. Kind-specific bits go into AFX_DLGITEM::style; the window bits below are understood by
// every control.
#define WS_TABSTOP 0x00010000L
#define WS_GROUP 0x00020000L
#define WS_HSCROLL 0x00100000L
#define WS_VSCROLL 0x00200000L
#define WS_BORDER 0x00800000L
#define WS_CAPTION 0x00C00000L
#define WS_DISABLED 0x08000000L
#define WS_VISIBLE 0x10000000L
#define WS_CHILD 0x40000000L

#define ES_LEFT 0x0000L
#define ES_AUTOHSCROLL 0x0080L
#define ES_NOHIDESEL 0x0100L
#define ES_READONLY 0x0800L
#define ES_NUMBER 0x2000L

#define BS_PUSHBUTTON 0x0L
#define BS_DEFPUSHBUTTON 0x1L
#define BS_AUTOCHECKBOX 0x3L
#define BS_GROUPBOX 0x7L
#define BST_UNCHECKED 0
#define BST_CHECKED 1

#define CBS_DROPDOWN 0x0002L
#define CBS_DROPDOWNLIST 0x0003L
#define CB_ERR (-1)

#define LVS_REPORT 0x0001
#define LVS_SINGLESEL 0x0004
#define LVS_SHOWSELALWAYS 0x0008
#define LVS_EDITLABELS 0x0200
#define LVS_EX_GRIDLINES 0x00000001
#define LVS_EX_FULLROWSELECT 0x00000020

#define LVIF_TEXT 0x0001
#define LVIF_IMAGE 0x0002
#define LVIF_PARAM 0x0004
#define LVIF_STATE 0x0008
#define LVIS_FOCUSED 0x0001
#define LVIS_SELECTED 0x0002
#define LVNI_ALL 0x0000
#define LVNI_FOCUSED 0x0001
#define LVNI_SELECTED 0x0002
#define LVCF_FMT 0x0001
#define LVCF_WIDTH 0x0002
#define LVCF_TEXT 0x0004
#define LVCF_SUBITEM 0x0008
#define LVCFMT_LEFT 0x0000
#define LVCFMT_RIGHT 0x0001
#define LVCFMT_CENTER 0x0002
// An item whose text is asked of the owner through LVN_GETDISPINFO each time it is needed.
#define LPSTR_TEXTCALLBACK ((LPSTR)(intptr_t)-1)

#define SW_HIDE 0
#define SW_SHOW 5

// Message boxes: buttons in the low nibble, icon in the next.
#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_YESNOCANCEL 0x00000003L
#define MB_YESNO 0x00000004L
#define MB_RETRYCANCEL 0x00000005L
#define MB_TYPEMASK 0x0000000FL
#define MB_ICONERROR 0x00000010L
#define MB_ICONHAND MB_ICONERROR
#define MB_ICONSTOP MB_ICONERROR
#define MB_ICONQUESTION 0x00000020L
#define MB_ICONWARNING 0x00000030L
#define MB_ICONEXCLAMATION MB_ICONWARNING
#define MB_ICONINFORMATION 0x00000040L
#define MB_ICONMASK 0x000000F0L
#define IDOK 1
#define IDCANCEL 2
#define IDRETRY 4
#define IDYES 6
#define IDNO 7

// File dialog flags.
#define OFN_READONLY 0x00000001
#define OFN_OVERWRITEPROMPT 0x00000002
#define OFN_HIDEREADONLY 0x00000004
#define OFN_NOCHANGEDIR 0x00000008
#define OFN_PATHMUSTEXIST 0x00000800
#define OFN_FILEMUSTEXIST 0x00001000

// Property sheet buttons for CPropertySheet::PressButton.
#define PSBTN_OK 3
#define PSBTN_APPLYNOW 4
#define PSBTN_CANCEL 5

// ---------------------------------------------------------------------------------------------
// Notification records.
struct tagNMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};
typedef tagNMHDR NMHDR;

// The leading members of the system's records, in its order; the rest is never used here.
struct tagLVITEMA {
    UINT mask;
    int iItem;
    int iSubItem;
    UINT state;
    UINT stateMask;
    LPSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam; // item data
};
typedef tagLVITEMA LVITEMA;
typedef tagLVITEMA LVITEM;

struct tagLVCOLUMNA {
    UINT mask;
    int fmt;
    int cx;
    LPSTR pszText;
    int cchTextMax;
    int iSubItem;
};
typedef tagLVCOLUMNA LVCOLUMN;

// LVN_GETDISPINFO: the owner copies the text of item.iItem / item.iSubItem into item.pszText
// (room for item.cchTextMax characters including the terminating zero); item.lParam is the item
// data. LVN_BEGINLABELEDIT / LVN_ENDLABELEDIT: item.pszText is the edited text (null when the edit
// was cancelled); a non-zero result of LVN_ENDLABELEDIT keeps the new text, zero discards it.
struct NMLVDISPINFO {
    NMHDR hdr;
    LVITEM item;
};
typedef NMLVDISPINFO LV_DISPINFO;

// NM_CLICK, NM_DBLCLK: iItem is the item under the pointer, -1 for none.
struct NMITEMACTIVATE {
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
    UINT uKeyFlags;
};

// LVN_ITEMCHANGED.
struct NMLISTVIEW {
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
};
#endif // AFX_NATIVE_WIN32

#define afx_msg
#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

// ---------------------------------------------------------------------------------------------
// Dialog templates given as data. Positions and sizes are in dialog units of the template font;
// the page converts them with the font's base units (MS Sans Serif 8 pt: about 6 x 13 pixels,
// so x px = du * 6 / 4 and y px = du * 13 / 8).
enum AFX_CTLKIND {
    AFX_CTL_LABEL,      // static text
    AFX_CTL_EDIT,       // single-line edit; ES_NUMBER for digits only, ES_NOHIDESEL
    AFX_CTL_PUSHBUTTON, // push button (BS_DEFPUSHBUTTON in style for the default one)
    AFX_CTL_CHECKBOX,   // auto check box
    AFX_CTL_GROUPBOX,   // frame with an optional caption
    AFX_CTL_COMBO_EDIT, // drop-down combo box: an edit with a list (CBS_DROPDOWN)
    AFX_CTL_COMBO_LIST, // drop-down list combo box: pick from the list only (CBS_DROPDOWNLIST)
    AFX_CTL_LISTVIEW,   // list view; LVS_REPORT, LVS_SINGLESEL, LVS_SHOWSELALWAYS, LVS_EDITLABELS
};

#define AFX_STATE_DISABLED 0x0001u // created disabled
#define AFX_STATE_HIDDEN 0x0002u   // created hidden

struct AFX_DLGITEM {
    int nID; // IDC_STATIC (-1) for controls nobody addresses
    AFX_CTLKIND kind;
    const char* text;               // caption; '&' marks the mnemonic ("&&" is a plain '&'); may be null
    int x, y, cx, cy;               // dialog units; for combo boxes cy includes the dropped list
    DWORD style;                    // WS_BORDER, WS_VSCROLL, ES_NUMBER, ES_NOHIDESEL, LVS_* ...
    UINT state;                     // AFX_STATE_* bits; 0 = enabled and visible
    std::vector<const char*> items; // combo box items, in order
};

struct AFX_DLGTEMPLATE {
    UINT nID;
    const char* caption;  // the page's tab title
    const char* fontName; // e.g. "MS Sans Serif"
    int pointSize;        // e.g. 8
    int cx, cy;           // dialog units
    DWORD style;
    std::vector<AFX_DLGITEM> items; // in tab order
};

// Makes a template known by its id, for CPropertyPage(UINT). The template must outlive its pages.
void AfxRegisterDialogTemplate(const AFX_DLGTEMPLATE* pTemplate);
const AFX_DLGTEMPLATE* AfxFindDialogTemplate(UINT nID);
// Dialog units of a template to pixels (rounded as MulDiv does).
void AfxMapDialogRect(const AFX_DLGTEMPLATE* pTemplate, RECT* pRect);
// Base units (pixels per 4 horizontal / 8 vertical dialog units) of a template's font.
void AfxGetDialogBaseUnits(const AFX_DLGTEMPLATE* pTemplate, int* pBaseX, int* pBaseY);

// ---------------------------------------------------------------------------------------------
// Message maps. A handler is reached through a small thunk that knows its exact type, so a
// handler with the wrong signature does not compile.
class CCmdTarget;
class CWnd;
class CDataExchange;
class CPropertySheet;

typedef LRESULT (*AFX_PTHUNK)(CCmdTarget* target, WPARAM wParam, LPARAM lParam);

struct AFX_MSGMAP_ENTRY {
    UINT nMessage; // WM_COMMAND, WM_NOTIFY, WM_DESTROY or any other message
    UINT nCode;    // notification code for WM_COMMAND / WM_NOTIFY
    UINT nID;      // control id for WM_COMMAND / WM_NOTIFY
    UINT nLastID;
    AFX_PTHUNK pfn; // null ends the table
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

template <class M> struct AfxMemberOf;
template <class C, class R, class... A> struct AfxMemberOf<R (C::*)(A...)> { typedef C type; };

template <auto F> LRESULT AfxThunkVoid(CCmdTarget* p, WPARAM, LPARAM) {
    typedef typename AfxMemberOf<decltype(F)>::type C;
    (static_cast<C*>(p)->*F)();
    return 0;
}
template <auto F> LRESULT AfxThunkNotify(CCmdTarget* p, WPARAM, LPARAM l) {
    typedef typename AfxMemberOf<decltype(F)>::type C;
    LRESULT result = 0;
    (static_cast<C*>(p)->*F)(reinterpret_cast<NMHDR*>(l), &result);
    return result;
}
template <auto F> LRESULT AfxThunkMessage(CCmdTarget* p, WPARAM w, LPARAM l) {
    typedef typename AfxMemberOf<decltype(F)>::type C;
    return (static_cast<C*>(p)->*F)(w, l);
}

#define DECLARE_MESSAGE_MAP()                                                                                \
  protected:                                                                                                 \
    static const AFX_MSGMAP* GetThisMessageMap();                                                            \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                               \
    const AFX_MSGMAP* theClass::GetMessageMap() const {                                                      \
        return GetThisMessageMap();                                                                          \
    }                                                                                                        \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {                                                        \
        typedef theClass ThisClass;                                                                          \
        typedef baseClass TheBaseClass;                                                                      \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {

#define END_MESSAGE_MAP()                                                                                    \
    { 0, 0, 0, 0, nullptr }                                                                                  \
    }                                                                                                        \
    ;                                                                                                        \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]};            \
    return &messageMap;                                                                                      \
    }

// void handler()
#define ON_CONTROL(code, id, memberFxn)                                                                      \
    {WM_COMMAND, (UINT)(code), (UINT)(id), (UINT)(id), &AfxThunkVoid<&ThisClass::memberFxn>},
#define ON_COMMAND(id, memberFxn) ON_CONTROL(BN_CLICKED, id, memberFxn)
#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(BN_CLICKED, id, memberFxn)
#define ON_BN_SETFOCUS(id, memberFxn) ON_CONTROL(BN_SETFOCUS, id, memberFxn)
#define ON_BN_KILLFOCUS(id, memberFxn) ON_CONTROL(BN_KILLFOCUS, id, memberFxn)
#define ON_EN_SETFOCUS(id, memberFxn) ON_CONTROL(EN_SETFOCUS, id, memberFxn)
#define ON_EN_KILLFOCUS(id, memberFxn) ON_CONTROL(EN_KILLFOCUS, id, memberFxn)
#define ON_EN_CHANGE(id, memberFxn) ON_CONTROL(EN_CHANGE, id, memberFxn)
#define ON_CBN_SELCHANGE(id, memberFxn) ON_CONTROL(CBN_SELCHANGE, id, memberFxn)
#define ON_CBN_EDITCHANGE(id, memberFxn) ON_CONTROL(CBN_EDITCHANGE, id, memberFxn)
#define ON_CBN_SETFOCUS(id, memberFxn) ON_CONTROL(CBN_SETFOCUS, id, memberFxn)
#define ON_CBN_KILLFOCUS(id, memberFxn) ON_CONTROL(CBN_KILLFOCUS, id, memberFxn)
// void handler(NMHDR* pNMHDR, LRESULT* pResult)
#define ON_NOTIFY(code, id, memberFxn)                                                                       \
    {WM_NOTIFY, (UINT)(code), (UINT)(id), (UINT)(id), &AfxThunkNotify<&ThisClass::memberFxn>},
// LRESULT handler(WPARAM, LPARAM)
#define ON_MESSAGE(message, memberFxn) {(UINT)(message), 0, 0, 0, &AfxThunkMessage<&ThisClass::memberFxn>},
// void OnDestroy()
#define ON_WM_DESTROY() {WM_DESTROY, 0, 0, 0, &AfxThunkVoid<&ThisClass::OnDestroy>},

class CCmdTarget {
  public:
    CCmdTarget() = default;
    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;
    virtual ~CCmdTarget() = default;

    // Finds the handler of a message in this object's map chain (most derived first) and calls
    // it. FALSE when no entry matches.
    BOOL OnCmdMsg(UINT nMessage, UINT nCode, UINT nID, WPARAM wParam, LPARAM lParam, LRESULT* pResult);

  protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
};

// ---------------------------------------------------------------------------------------------
// Data exchange.
struct CUserException {}; // thrown by CDataExchange::Fail, caught by UpdateData

class CDataExchange {
  public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
        : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
    // The control with that id, which failure handling then gives the focus; Fail() when absent.
    HWND PrepareCtrl(int nIDC);
    HWND PrepareEditCtrl(int nIDC) { return PrepareCtrl(nIDC); }
    // Ends the exchange: UpdateData returns FALSE and the last prepared control gets the focus.
    [[noreturn]] void Fail();

    BOOL m_bSaveAndValidate; // TRUE: take (controls to fields), FALSE: show (fields to controls)
    CWnd* m_pDlgWnd;
    HWND m_hWndLastControl = nullptr;
};

// Binds the control object to the dialog's control (once; later calls do nothing).
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);
// Edit (or any window) text.
void DDX_Text(CDataExchange* pDX, int nIDC, CString& value);
// Numbers as edit text; a take of a text that is no number shows "Please enter an integer." and fails.
void DDX_Text(CDataExchange* pDX, int nIDC, int& value);
void DDX_Text(CDataExchange* pDX, int nIDC, UINT& value);
// Take: the box's text. Show: selects the first item (from the top, ignoring case) whose text
// begins with value; when none does, an editable box gets value as its edit text and a list-only
// box keeps its selection.
void DDX_CBString(CDataExchange* pDX, int nIDC, CString& value);
// Take: the selected index, -1 for none. Show: selects that index (-1 clears the selection).
void DDX_CBIndex(CDataExchange* pDX, int nIDC, int& index);
// Check state 0 or 1.
void DDX_Check(CDataExchange* pDX, int nIDC, int& value);

// ---------------------------------------------------------------------------------------------
// Windows.
class CWnd : public CCmdTarget {
  public:
    CWnd() = default;
    ~CWnd() override; // detaches; a window created by this object is destroyed

    HWND m_hWnd = nullptr;
    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }

    // The object attached to the window, or a wrapper the window keeps for itself. Null for null.
    static CWnd* FromHandle(HWND hWnd);
    BOOL Attach(HWND hWnd);
    HWND Detach();
    BOOL SubclassDlgItem(UINT nID, CWnd* pParent);

    int GetDlgCtrlID() const;
    CWnd* GetDlgItem(int nID) const;
    CWnd* GetParent() const;
    DWORD GetStyle() const;

    void SetWindowText(LPCTSTR lpszString);
    void GetWindowText(CString& rString) const;
    int GetWindowText(LPTSTR lpszStringBuf, int nMaxCount) const;
    int GetWindowTextLength() const;
    void SetDlgItemText(int nID, LPCTSTR lpszString);
    int GetDlgItemText(int nID, CString& rString) const;
    void CheckDlgButton(int nIDButton, UINT nCheck);
    UINT IsDlgButtonChecked(int nIDButton) const;

    BOOL EnableWindow(BOOL bEnable = TRUE); // returns TRUE when the window was disabled before
    BOOL IsWindowEnabled() const;
    BOOL ShowWindow(int nCmdShow); // returns TRUE when the window was visible before
    // Visible itself and every parent up to its top-level window, which is shown.
    BOOL IsWindowVisible() const;
    void MoveWindow(int x, int y, int nWidth, int nHeight, BOOL bRepaint = TRUE);
    void GetWindowRect(RECT* lpRect) const; // relative to the parent window
    void GetClientRect(RECT* lpRect) const;
    void Invalidate(BOOL bErase = TRUE);
    void UpdateWindow();
    void RedrawWindow() { Invalidate(); }

    // Gives this window the keyboard focus (its top-level window is activated when needed), as a
    // program does; returns the window that had it.
    CWnd* SetFocus();
    static CWnd* GetFocus();

    // Runs the message through this window's WindowProc now.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Queues the message; it is delivered to WindowProc after the current event has been handled
    // (dropped when the window is destroyed before). FALSE for a window that does not exist.
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    // A message box owned by this window, through the current AfxUserInterface.
    int MessageBox(LPCTSTR lpszText, LPCTSTR lpszCaption = nullptr, UINT nType = MB_OK);

    // Runs DoDataExchange in the given direction; FALSE when it failed.
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
    virtual void DoDataExchange(CDataExchange* pDX);

    virtual BOOL DestroyWindow();

    // Enter and Escape pressed on a control (WM_KEYDOWN, VK_RETURN or VK_ESCAPE, hwnd the control),
    // offered to the control's object and then to its parents up to the sheet before the sheet
    // acts on them; TRUE: handled here, the sheet does nothing with it.
    virtual BOOL PreTranslateMessage(MSG* /*pMsg*/) { return FALSE; }

    // Message routing: message map first; WM_COMMAND goes to OnCommand, WM_NOTIFY to OnNotify,
    // WM_DESTROY without a map entry to OnDestroy, the rest to DefWindowProc.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    afx_msg virtual void OnDestroy() {}

  protected:
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult);
    // Built-in behaviour of the control kinds (EM_SETSEL, EM_SCROLLCARET, WM_SETTEXT, WM_GETTEXT,
    // WM_GETTEXTLENGTH, WM_NEXTDLGCTL, WM_CLOSE).
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    friend struct HWND__;
};

class CStatic : public CWnd {};

class CButton : public CWnd {
  public:
    int GetCheck() const; // BST_UNCHECKED or BST_CHECKED
    void SetCheck(int nCheck);
};

class CEdit : public CWnd {
  public:
    // Characters nStart up to nEnd; nEnd -1 means to the end, nStart -1 removes the selection.
    void SetSel(int nStartChar, int nEndChar, BOOL bNoScroll = FALSE);
    void SetSel(DWORD dwSelection, BOOL bNoScroll = FALSE) {
        SetSel(int(short(LOWORD(dwSelection))), int(short(HIWORD(dwSelection))), bNoScroll);
    }
    void GetSel(int& nStartChar, int& nEndChar) const;
    DWORD GetSel() const;
    void ReplaceSel(LPCTSTR lpszNewText, BOOL bCanUndo = FALSE);
    void LimitText(int nChars = 0);
    BOOL SetReadOnly(BOOL bReadOnly = TRUE);
};

// Selection changes made by the program (SetCurSel, SelectString) send no CBN_SELCHANGE; only a
// pick by the user does. Text typed into an editable box leaves the box with no selection.
class CComboBox : public CWnd {
  public:
    int GetCount() const;
    int GetCurSel() const;
    int SetCurSel(int nSelect); // -1 clears; CB_ERR for an index out of range (selection cleared)
    int AddString(LPCTSTR lpszString);
    int InsertString(int nIndex, LPCTSTR lpszString); // -1 appends
    int DeleteString(UINT nIndex);                    // remaining count, or CB_ERR
    void ResetContent();
    int GetLBText(int nIndex, LPTSTR lpszText) const; // length, or CB_ERR
    void GetLBText(int nIndex, CString& rString) const;
    int GetLBTextLen(int nIndex) const;
    // Prefix match ignoring case, from the item after nStartAfter (-1: from the top), wrapping.
    int FindString(int nStartAfter, LPCTSTR lpszString) const;
    int FindStringExact(int nIndexStart, LPCTSTR lpszFind) const;
    // As FindString, and selects the item found; CB_ERR and the selection unchanged when none.
    int SelectString(int nStartAfter, LPCTSTR lpszString);
    int SetItemData(int nIndex, DWORD_PTR dwItemData);
    DWORD_PTR GetItemData(int nIndex) const;
    BOOL SetEditSel(int nStartChar, int nEndChar);
};

// A list view in report view. Item texts are either stored or, with LPSTR_TEXTCALLBACK, asked of
// the parent (LVN_GETDISPINFO) whenever they are needed, GetItemText included.
// The selection mark is the item last selected by the user (or set by SetSelectionMark).
class CListCtrl : public CWnd {
  public:
    int InsertColumn(int nCol, LPCTSTR lpszColumnHeading, int nFormat = LVCFMT_LEFT, int nWidth = -1,
                     int nSubItem = -1);
    int InsertColumn(int nCol, const LVCOLUMN* pColumn);
    int GetColumnWidth(int nCol) const;
    BOOL DeleteColumn(int nCol);

    int InsertItem(const LVITEM* pItem); // index, or -1
    int InsertItem(int nItem, LPCTSTR lpszItem);
    int InsertItem(UINT nMask, int nItem, LPCTSTR lpszItem, UINT nState, UINT nStateMask, int nImage,
                   LPARAM lParam);
    BOOL DeleteItem(int nItem);
    BOOL DeleteAllItems();
    int GetItemCount() const;

    BOOL SetItemData(int nItem, DWORD_PTR dwData);
    DWORD_PTR GetItemData(int nItem) const;
    BOOL SetItemText(int nItem, int nSubItem, LPCTSTR lpszText);
    CString GetItemText(int nItem, int nSubItem) const;
    int GetItemText(int nItem, int nSubItem, LPTSTR lpszText, int nLen) const;

    int GetSelectionMark() const;
    int SetSelectionMark(int iIndex); // returns the previous mark
    BOOL SetItemState(int nItem, UINT nState, UINT nMask);
    UINT GetItemState(int nItem, UINT nMask) const;
    int GetNextItem(int nItem, int nFlags) const;
    UINT GetSelectedCount() const;
    BOOL EnsureVisible(int nItem, BOOL bPartialOK);
    BOOL RedrawItems(int nFirst, int nLast);
    BOOL Update(int nItem);
    DWORD SetExtendedStyle(DWORD dwNewStyle);
    DWORD GetExtendedStyle() const;
    // Ends a label edit in progress without keeping its text.
    void CancelEditLabel();
};

// ---------------------------------------------------------------------------------------------
// Property pages and sheets.
//
// A page's window is created from its template when the page is first shown. Leaving a page runs
// OnKillActive (default: UpdateData(TRUE)); a page shown again runs OnSetActive (default:
// UpdateData(FALSE) after the first time). OK and Apply ask OnApply of every page whose window
// exists; FALSE keeps the sheet open on that page. The windows are destroyed (OnDestroy runs)
// before the sheet's DoModal returns, however the sheet ended.
//
// What the sheet answers is decided by what its pages accepted, not by the way it was closed: an
// apply stands once every page with a window has accepted OnApply, whether OK (its button, Enter,
// PressButton, a page pressing it) or Apply asked for it; a cancel, Escape, the close box or
// WM_CLOSE after it keeps what was applied (they drop only what came after).
//
// Keys: Tab and Shift+Tab follow the templates' order; Enter is OK and Escape is Cancel from every
// control of the pages (push buttons included: Space presses those), except in an open drop-down
// list, which keeps both keys, and where a PreTranslateMessage on the way claims them.
class CPropertyPage : public CWnd {
  public:
    explicit CPropertyPage(const AFX_DLGTEMPLATE* pTemplate);
    explicit CPropertyPage(UINT nIDTemplate, UINT nIDCaption = 0); // registered template
    ~CPropertyPage() override;

    virtual BOOL OnInitDialog(); // default: UpdateData(FALSE), TRUE (the sheet picks the focus)
    virtual BOOL OnSetActive();
    virtual BOOL OnKillActive();
    virtual BOOL OnApply(); // default: OnOK(), TRUE
    virtual void OnOK() {}
    virtual void OnCancel() {}
    virtual void OnReset() { OnCancel(); }
    virtual BOOL OnQueryCancel() { return TRUE; }

    void SetModified(BOOL bChanged = TRUE) { m_bModified = bChanged; }
    BOOL IsModified() const { return m_bModified; }
    const AFX_DLGTEMPLATE* GetTemplate() const { return m_pTemplate; }
    CString GetTitle() const; // the template's caption unless SetTitle gave another
    void SetTitle(LPCTSTR lpszTitle) { m_strTitle = lpszTitle; }
    CPropertySheet* GetParentSheet() const { return m_pSheet; }
    // Dialog units to pixels: with the font the page's window has (Windows: also its DPI) once it
    // exists, else with the template's.
    void MapDialogRect(RECT* lpRect) const;
    // Focus to that control (an edit's text is then selected), as the dialog manager does.
    void GotoDlgCtrl(CWnd* pWndCtrl);
    void NextDlgCtrl();
    void PrevDlgCtrl();

    // Creates the window as a child of the given window; the sheet does this on first show.
    BOOL CreatePageWindow(HWND hParent);

  protected:
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

  private:
    friend class CPropertySheet;
    friend struct AfxSheetAccess;
    const AFX_DLGTEMPLATE* m_pTemplate;
    CString m_strTitle;
    CPropertySheet* m_pSheet = nullptr;
    BOOL m_bModified = FALSE;
    BOOL m_bFirstSetActive = TRUE;
};

class CPropertySheet : public CWnd {
  public:
    explicit CPropertySheet(LPCTSTR pszCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);
    ~CPropertySheet() override; // destroys its window; the pages belong to the caller

    void AddPage(CPropertyPage* pPage);
    int GetPageCount() const { return int(m_pages.size()); }
    CPropertyPage* GetPage(int nPage) const;
    CPropertyPage* GetActivePage() const;
    int GetActiveIndex() const { return m_nActive; }
    // As the user choosing a tab: the current page's OnKillActive must agree first.
    BOOL SetActivePage(int nPage);
    BOOL SetActivePage(CPropertyPage* pPage);
    void SetTitle(LPCTSTR lpszText);
    // A native window (X11 window id, HWND, ...) the sheet stays on top of; null for none.
    void SetNativeParent(void* hwndNative) { m_pNativeParent = hwndNative; }

    // Modal: IDOK when an apply stood before the sheet ended (OK by any road, or Apply before a
    // cancel), IDCANCEL when nothing was applied. Every page window is destroyed on return.
    INT_PTR DoModal();
    // Modeless (tests, rendering): shows the sheet and its start page; returns at once.
    BOOL Create();
    BOOL IsOpen() const { return m_hWnd != nullptr && !m_bEnding; }
    // The buttons, as the user presses them. OK and Cancel end the sheet when allowed (a modeless
    // sheet is destroyed then; its result is GetResult()).
    BOOL PressButton(int nButton);
    INT_PTR GetResult() const { return m_nResult; }
    BOOL DestroyWindow() override;
    // Writes the sheet, as shown, to a PNG file.
    BOOL SaveImage(LPCTSTR lpszPngPath);

  protected:
    // Runs each time an apply stands (every page with a window accepted OnApply), while the
    // windows still exist: what the pages hold now is what the sheet applied.
    virtual void OnApplied() {}

  private:
    BOOL CreateSheetWindow();
    BOOL ActivatePage(int nPage, bool askCurrent);
    BOOL Apply();
    void EndSheet();
    // Every page with a window accepted the apply under way.
    void Applied();
    // The answer of the sheet as it stands: IDOK once an apply stood.
    INT_PTR Outcome() const { return m_bApplied ? IDOK : IDCANCEL; }
    friend struct AfxSheetAccess;

    CString m_strCaption;
    CWnd* m_pParentWnd;
    void* m_pNativeParent = nullptr;
    std::vector<CPropertyPage*> m_pages;
    int m_nActive = -1;
    UINT m_nStartPage;
    INT_PTR m_nResult = IDCANCEL;
    bool m_bModal = false;
    bool m_bEnding = false;
    bool m_bApplied = false;
};

// ---------------------------------------------------------------------------------------------
// File dialogs.
class CFileDialog {
  public:
    explicit CFileDialog(BOOL bOpenFileDialog, LPCTSTR lpszDefExt = nullptr, LPCTSTR lpszFileName = nullptr,
                         DWORD dwFlags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCTSTR lpszFilter = nullptr,
                         CWnd* pParentWnd = nullptr);
    virtual ~CFileDialog() = default;

    // IDOK with a chosen path, IDCANCEL when cancelled; through the current AfxUserInterface.
    virtual INT_PTR DoModal();
    CString GetPathName() const { return m_strPath; }
    // The chosen path exactly, for opening the file: on Windows its UTF-16 form, which the text of
    // GetPathName (in the ANSI code page) may not hold whole.
    const std::filesystem::path& GetPath() const { return m_path; }
    CString GetFileName() const;  // the last component of the path
    CString GetFileExt() const;   // without the dot
    CString GetFileTitle() const; // file name without extension

    struct {
        DWORD Flags;
    } m_ofn;

  private:
    BOOL m_bOpen;
    CString m_strDefExt;
    CString m_strFileName;
    CString m_strFilter;
    CWnd* m_pParent;
    CString m_strPath;
    std::filesystem::path m_path;
};

// A message box owned by no window (the active one, if any).
int AfxMessageBox(LPCTSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);

// ---------------------------------------------------------------------------------------------
// The user-facing modal parts go through this interface, so that tests can script them. The
// default implementation uses QMessageBox and QFileDialog.
struct AfxFileDialogRequest {
    CWnd* pOwner;
    BOOL bOpen; // TRUE open, FALSE save
    CString defExt;
    CString fileName;
    CString filter;
    DWORD flags;
};

class IAfxUserInterface {
  public:
    virtual ~IAfxUserInterface() = default;
    // Returns IDOK, IDCANCEL, IDYES, IDNO, ...
    virtual int MessageBox(CWnd* pOwner, const char* text, const char* title, UINT nType) = 0;
    // TRUE with the chosen path, FALSE when cancelled.
    virtual BOOL FileDialog(const AfxFileDialogRequest& request, CString& path) = 0;
    // The same, with the path as the file system has it; by default the text of FileDialog's. A
    // backend whose dialogs give paths that a text may not hold whole answers this one itself.
    virtual BOOL FileDialogPath(const AfxFileDialogRequest& request, std::filesystem::path& path);
    // Called once a modal sheet is shown and its event loop runs.
    virtual void SheetShown(CPropertySheet* /*sheet*/) {}
};

// Sets the interface used from now on (not owned); null restores the default. Returns the previous.
IAfxUserInterface* AfxSetUserInterface(IAfxUserInterface* pInterface);
IAfxUserInterface* AfxGetUserInterface();

// A scripted interface for tests: records every message box and file dialog and answers from
// queues. An empty queue answers IDOK for MB_OK boxes, IDNO for Yes/No boxes, IDCANCEL otherwise,
// and cancels file dialogs. A modal sheet runs onSheetShown; if the sheet is still open after it,
// it is cancelled (sheetLeftOpen records that), so a test never hangs on a dialog.
class CScriptedUserInterface : public IAfxUserInterface {
  public:
    struct MessageBoxCall {
        CWnd* pOwner;
        CString title;
        CString text;
        UINT icon;    // nType & MB_ICONMASK
        UINT buttons; // nType & MB_TYPEMASK
        int answer;
    };
    struct FileDialogCall {
        AfxFileDialogRequest request;
        BOOL chosen;
        CString path;
    };
    struct FileAnswer {
        BOOL choose; // FALSE: cancel
        CString path;
    };

    CScriptedUserInterface() : m_pPrevious(AfxSetUserInterface(this)) {}
    ~CScriptedUserInterface() override { AfxSetUserInterface(m_pPrevious); }

    int MessageBox(CWnd* pOwner, const char* text, const char* title, UINT nType) override;
    BOOL FileDialog(const AfxFileDialogRequest& request, CString& path) override;
    void SheetShown(CPropertySheet* sheet) override;

    std::deque<int> messageBoxAnswers;
    std::deque<FileAnswer> fileAnswers;
    std::function<void(CPropertySheet*)> onSheetShown;
    // Runs inside a message box call, after it has been recorded (e.g. to look at the page).
    std::function<void(const MessageBoxCall&)> onMessageBox;

    std::vector<MessageBoxCall> messageBoxes;
    std::vector<FileDialogCall> fileDialogs;
    bool sheetLeftOpen = false;

  private:
    IAfxUserInterface* m_pPrevious;
};

// ---------------------------------------------------------------------------------------------
// Delivers posted messages and pending events (both backends).
void AfxPumpMessages();
// Acting as the user, for tests of the Qt backend: each goes through the same path as real input,
// so the same notifications arise (and only those). The Windows tests drive the real windows with
// window messages instead.
void AfxUserClick(CWnd* pButton);                       // push button, check box (toggles)
void AfxUserSelect(CComboBox* pCombo, int nIndex);      // picks an item from the list
void AfxUserType(CWnd* pEditOrCombo, LPCTSTR lpszText); // replaces the text as typed
void AfxUserFocus(CWnd* pWnd); // moves the keyboard focus there (as with the mouse or Tab)
void AfxUserClickItem(CListCtrl* pList, int nItem); // -1 clicks below the last item
void AfxUserDoubleClickItem(CListCtrl* pList, int nItem);
void AfxUserKeySelect(CListCtrl* pList, int nItem); // moves the selection with the keyboard
// Edits an item's label in place and commits it (null text: the edit is cancelled).
void AfxUserEditLabel(CListCtrl* pList, int nItem, LPCTSTR lpszText);
