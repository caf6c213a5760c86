// Private to the Win32 implementation of the MFC-like layer: the system headers beside afxwin.h,
// and the records the layer keeps for the windows it knows.
#pragma once

// The system's headers beside the kit's types (see syswin_begin.h): DWORD in afxwin.h is the kit's in
// every file of the layer.
#include "syswin_begin.h"
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include "syswin_end.h"
// Member names of the layer's classes that the system headers make macros of (A/W variants).
#undef SendMessage
#undef PostMessage
#undef MessageBox
#undef GetWindowText
#undef SetWindowText
#undef GetWindowTextLength
#undef SetDlgItemText
#undef GetDlgItemText
#undef DefWindowProc
#undef GetFileTitle

#define AFX_NATIVE_WIN32 1
#include "../AfxBackend.h"

#include <string>
#include <vector>

namespace afxw {

// What the layer knows of a window: the object bound to it (a page, a sheet or a control object
// after Attach), or a wrapper it made for FromHandle.
struct WindowRecord {
    CWnd* attached = nullptr;
    CWnd* wrapper = nullptr; // owned
};

// A table of this thread's (windows, sheets, page templates), made on first use and freed as
// soon as it is empty again, which it is once a sheet's windows have gone. A thread_local object
// with a destructor would keep the DLL loaded until the thread ends (the C++ runtime takes a
// reference for it) and then unload it from inside the thread's exit, which deadlocks a host that
// has freed the DLL meanwhile. So the thread_local part is a plain pointer.
template <class Map> class ThreadTable {
  public:
    Map& Get() {
        if (!m_map) m_map = new Map; // owned here, freed by ReleaseIfEmpty (see above)
        return *m_map;
    }
    Map* Find() const { return m_map; }
    void ReleaseIfEmpty() {
        if (m_map && m_map->empty()) {
            delete m_map;
            m_map = nullptr;
        }
    }

  private:
    Map* m_map = nullptr;
};

// The records of this thread's windows. Entries of windows that no longer exist are let go (the
// objects' m_hWnd cleared, wrappers freed) by Sweep, which runs after each page window is gone.
WindowRecord* Find(HWND h);
WindowRecord& Record(HWND h);
void Forget(HWND h);
void Sweep();

// The control an inner window belongs to (an editable combo box's edit, a list view's header or
// label edit), or the window itself.
HWND OuterControl(HWND h);

// The control kind of a window of ours, from its class and style.
AFX_CTLKIND KindOf(HWND h);
bool IsCombo(HWND h);
bool IsEditableCombo(HWND h);
bool IsListView(HWND h);
// The text of a window (any length).
std::string TextOf(HWND h);

// A dialog template in the system's in-memory form (DLGTEMPLATEEX and DLGITEMTEMPLATEEX records),
// made from the layer's table: a property sheet page, or a plain visible child.
std::vector<WORD> BuildTemplate(const AFX_DLGTEMPLATE& t, bool plainChild = false);
// After the dialog manager made the controls: combo box items, list view style, tab stops.
void FinishControls(HWND hPage, const AFX_DLGTEMPLATE& t);
// Turns a typed text in an editable combo box into "no selection", as a typed text is no pick;
// texts the program sets (within a ProgramTextScope) are left to the program.
void DropComboSelectionForTyping(HWND hCombo);
struct ProgramTextScope {
    ProgramTextScope();
    ~ProgramTextScope();
    ProgramTextScope(const ProgramTextScope&) = delete;
    ProgramTextScope& operator=(const ProgramTextScope&) = delete;
};
bool ProgramSetsText();

// Set while a page's dialog procedure runs the page's WindowProc: CWnd::DefWindowProc marks the
// message as not handled by the layer, so the dialog manager's default handling applies.
extern thread_local bool* g_pUnhandled;

// Writes 32-bit top-down BGRA pixels as a PNG file (stored deflate blocks, no compression).
bool WritePng(const char* path, const unsigned char* bgra, int width, int height);

} // namespace afxw
