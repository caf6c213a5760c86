// Private to the MFC-like layer: what the shared part (AfxShared.cpp) asks of the platform's backend
// (qt/ or win32/), each of which implements these once.
#pragma once

#include "afxwin.h"

namespace afxbackend {

// A window of this thread that still exists.
bool IsWindowAlive(HWND h);
// An edit control, or a combo box with an edit: its text can be selected (EM_SETSEL).
bool HasEdit(HWND h);
// The message boxes and file dialogs of the platform, used while no other interface is set.
IAfxUserInterface& DefaultUserInterface();
// Ends a modal sheet's loop whatever its pages say, so that a scripted test never hangs.
void ForceEndModalSheet(CPropertySheet* sheet);

} // namespace afxbackend

namespace afx {

// How deep message handlers are nested now; 0 outside any (a window may then go at once).
int DispatchDepth();
struct DispatchScope {
    DispatchScope();
    ~DispatchScope();
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;
};

// Offers Enter or Escape (VK_RETURN, VK_ESCAPE) pressed on a control to PreTranslateMessage of the
// control's object and of its parents up to the sheet; true when one of them handled it.
bool OfferKey(HWND control, UINT vk);

} // namespace afx
