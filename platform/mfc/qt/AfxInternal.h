// Private to the Qt implementation of the MFC-like layer: the window record behind an HWND.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../AfxBackend.h"

class QComboBox;
class QLineEdit;
class AfxListView;
class AfxListModel;

enum AfxWndKind { AFX_WND_CONTROL, AFX_WND_PAGE, AFX_WND_SHEET, AFX_WND_CONTAINER };

struct AfxListCell {
    std::optional<std::string> text; // no value: asked of the owner (LVN_GETDISPINFO)
};
struct AfxListItem {
    std::vector<AfxListCell> cells;
    DWORD_PTR data = 0;
};

struct HWND__ {
    uint64_t serial = 0;
    bool dead = false; // DestroyWindow has run; the widget is going away
    AfxWndKind wndKind = AFX_WND_CONTROL;
    AFX_CTLKIND kind = AFX_CTL_LABEL;
    int id = 0;
    DWORD style = 0;
    std::string text; // labels and group boxes: the text with its '&'
    QPointer<QWidget> widget;
    HWND parent = nullptr;
    CWnd* attached = nullptr;
    std::unique_ptr<CWnd> wrapper; // answers FromHandle when nothing is attached
    CWnd* owner = nullptr;         // object that created this window (page, sheet)

    // Combo boxes: the selection as the program and the user made it (-1: none).
    int curSel = -1;
    std::vector<DWORD_PTR> comboData;

    // List views.
    AfxListView* view = nullptr;
    AfxListModel* model = nullptr;
    std::vector<AfxListItem> items;
    int selectionMark = -1;
    int programmatic = 0; // > 0 while the program changes the selection
    DWORD exStyle = 0;
};

namespace afx {

// Creates the record of a widget; it is freed with the widget.
HWND Register(QWidget* widget, AfxWndKind wndKind, HWND parent, CWnd* owner);
HWND FromWidget(const QWidget* widget);
// The record, when it is alive (serial still matching).
bool IsAlive(HWND h, uint64_t serial);
bool IsUsable(HWND h);
// Sends WM_COMMAND (code) or WM_NOTIFY (record) from a control to its parent window.
void NotifyCommand(HWND control, UINT code);
LRESULT NotifyParent(HWND control, NMHDR* hdr);
// Runs WM_DESTROY through the window and its descendants (parent first) and marks them dead.
void DestroyTree(HWND h);
// Builds the controls of a template into a page widget.
void BuildControls(QWidget* page, HWND hPage, const AFX_DLGTEMPLATE* tmpl);
// Installs the focus, click and selection hooks of a control.
void HookControl(HWND h);
QLineEdit* EditOf(HWND h); // the edit of an edit control or an editable combo
QComboBox* ComboOf(HWND h);
// The text of a list cell (stored, or asked of the owner).
std::string ListCellText(HWND h, int item, int sub);
void ListSetProgrammatic(HWND h, bool on);
int DispatchDepth();
// Enter or Escape pressed on a page's control: offered on the way up (PreTranslateMessage), then
// the OK or Cancel of the page's open sheet; false when neither took it.
bool SheetKey(HWND control, UINT vk);
// Shows a label's text (its record's): with a buddy its mnemonic is underlined and moves the focus
// to the buddy; without, the '&' marks are dropped ("&&" shows one '&').
void SetLabelText(HWND label);
bool EnsureApplication();

} // namespace afx
