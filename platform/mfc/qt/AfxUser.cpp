// Message boxes, file dialogs, the scriptable user interface and the user actions for tests.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTreeView>

#include "AfxInternal.h"

namespace {

// Shows message boxes and file dialogs through Qt, and acts on windows the way a user would, for
// tests. The actions find the widget through the window's HWND and do nothing when it is unusable,
// disabled or hidden. They move the focus first, as a real click or key would, and then send
// events, call the widget or emit its signal. Focus and mouse events can run program handlers that
// destroy the window, so the list actions test the handle again between steps. AfxPumpMessages
// then lets posted work finish.
QWidget* OwnerWidget(CWnd* owner) {
    if (owner && afx::IsUsable(owner->m_hWnd)) return owner->m_hWnd->widget->window();
    return QApplication::activeWindow();
}

class QtUserInterface : public IAfxUserInterface {
  public:
    int MessageBox(CWnd* pOwner, const char* text, const char* title, UINT nType) override {
        QWidget* parent = OwnerWidget(pOwner);
        QMessageBox box(parent);
        box.setText(QString::fromUtf8(text ? text : ""));
        QString caption = QString::fromUtf8(title ? title : "");
        // A null title takes the parent window's title, while an empty string stays an empty
        // caption.
        if (!title) caption = parent ? parent->windowTitle() : QString();
        box.setWindowTitle(caption);
        // nType packs the icon and the button set into one number, so each is masked out before it
        // is compared.
        switch (nType & MB_ICONMASK) {
        case MB_ICONERROR:
            box.setIcon(QMessageBox::Critical);
            break;
        case MB_ICONQUESTION:
            box.setIcon(QMessageBox::Question);
            break;
        case MB_ICONWARNING:
            box.setIcon(QMessageBox::Warning);
            break;
        case MB_ICONINFORMATION:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            break;
        }
        switch (nType & MB_TYPEMASK) {
        case MB_OKCANCEL:
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            break;
        case MB_YESNOCANCEL:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
            break;
        case MB_YESNO:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            break;
        case MB_RETRYCANCEL:
            box.setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel);
            break;
        // MB_OK and button sets not listed above get a single OK button.
        default:
            box.setStandardButtons(QMessageBox::Ok);
            break;
        }
        // Cancel has no case of its own: it reaches the default branch, which returns IDCANCEL for
        // the sets that have that button.
        switch (box.exec()) {
        case QMessageBox::Ok:
            return IDOK;
        case QMessageBox::Yes:
            return IDYES;
        case QMessageBox::No:
            return IDNO;
        case QMessageBox::Retry:
            return IDRETRY;
        default:
            // Closing a Yes/No box without an answer counts as No, as it has no Cancel.
            return (nType & MB_TYPEMASK) == MB_YESNO ? IDNO
                                                     : ((nType & MB_TYPEMASK) == MB_OK ? IDOK : IDCANCEL);
        }
    }

    BOOL FileDialog(const AfxFileDialogRequest& r, CString& path) override {
        // Unlike the message box, a file dialog without a usable owner gets no parent; the active
        // window is not used instead.
        QFileDialog dlg(r.pOwner && afx::IsUsable(r.pOwner->m_hWnd) ? r.pOwner->m_hWnd->widget->window()
                                                                    : nullptr);
        dlg.setAcceptMode(r.bOpen ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        // Only an open dialog with OFN_FILEMUSTEXIST insists on an existing file; otherwise a new
        // name may be typed.
        dlg.setFileMode(r.bOpen && (r.flags & OFN_FILEMUSTEXIST) ? QFileDialog::ExistingFile
                                                                 : QFileDialog::AnyFile);
        // Qt asks before overwriting by default, so the question is switched off unless the flag
        // requests it.
        if (!(r.flags & OFN_OVERWRITEPROMPT)) dlg.setOption(QFileDialog::DontConfirmOverwrite, true);
        if (!r.defExt.IsEmpty()) dlg.setDefaultSuffix(QString::fromUtf8(r.defExt.c_str()));
        if (!r.filter.IsEmpty()) {
            // "Name|pattern|Name|pattern||" as the platform writes it.
            const QStringList parts = QString::fromUtf8(r.filter.c_str()).split('|', Qt::SkipEmptyParts);
            QStringList filters;
            // Takes the parts in pairs and ignores a last name without a pattern.
            // "Text|*.txt;*.log||" splits into two parts and becomes "Text (*.txt *.log)", as Qt
            // separates patterns by spaces. A name that already has a bracket is passed on
            // unchanged.
            for (int i = 0; i + 1 < parts.size(); i += 2) {
                QString pattern = parts[i + 1];
                pattern.replace(';', ' ');
                filters << (parts[i].contains('(') ? parts[i] : parts[i] + " (" + pattern + ")");
            }
            dlg.setNameFilters(filters);
        }
        if (!r.fileName.IsEmpty()) dlg.selectFile(QString::fromUtf8(r.fileName.c_str()));
        // On cancel the caller's path is left as it was.
        if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return FALSE;
        path = dlg.selectedFiles().first().toStdString();
        return TRUE;
    }
};

} // namespace

namespace afxbackend {

IAfxUserInterface& DefaultUserInterface() {
    // Created on the first call and shared by all callers, who get a reference and must not delete
    // it.
    static QtUserInterface defaultInterface;
    return defaultInterface;
}

// Ends the dialog without going through EndSheet, so m_bEnding stays false and DoModal destroys
// the pages itself and returns IDCANCEL. No page is asked. The sheet pointer must not be null.
void ForceEndModalSheet(CPropertySheet* sheet) {
    if (afx::IsUsable(sheet->m_hWnd)) static_cast<QDialog*>(sheet->m_hWnd->widget.data())->done(0);
}

} // namespace afxbackend

// ---------------------------------------------------------------------------------------------
// User actions.
void AfxPumpMessages() {
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Deletions requested by deleteLater() can stay pending after processEvents, so they are
        // asked for by type.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

static QWidget* WidgetOf(CWnd* w) {
    return (w && afx::IsUsable(w->m_hWnd)) ? w->m_hWnd->widget.data() : nullptr;
}

static void FocusAsUser(QWidget* w, Qt::FocusReason reason) {
    if (!w || !w->isEnabled() || !w->isVisible()) return;
    QWidget* top = w->window();
    // A widget receives the keyboard focus only in the active window. Setting the active window in
    // Qt as well avoids waiting for the window system to answer.
    if (QApplication::activeWindow() != top) {
        top->activateWindow();
        QApplication::setActiveWindow(top);
    }
    // A widget that accepts no focus leaves it where it is, though its window has been activated.
    if (w->focusPolicy() != Qt::NoFocus) w->setFocus(reason);
}

void AfxUserFocus(CWnd* pWnd) {
    FocusAsUser(WidgetOf(pWnd), Qt::TabFocusReason);
}

void AfxUserClick(CWnd* pButton) {
    auto* b = qobject_cast<QAbstractButton*>(WidgetOf(pButton));
    if (!b || !b->isEnabled() || !b->isVisible()) return;
    // A button that takes no focus on a click must leave it where it was, so that the control
    // being edited does not see a focus loss a real click would not cause.
    if (b->focusPolicy() & Qt::ClickFocus) FocusAsUser(b, Qt::MouseFocusReason);
    b->click();
}

void AfxUserSelect(CComboBox* pCombo, int nIndex) {
    auto* c = qobject_cast<QComboBox*>(WidgetOf(pCombo));
    if (!c || !c->isEnabled() || !c->isVisible() || nIndex < 0 || nIndex >= c->count()) return;
    FocusAsUser(c, Qt::MouseFocusReason);
    c->setCurrentIndex(nIndex);
    // When the index does not change, setCurrentIndex leaves typed text in the edit, so the item's
    // text is put back explicitly.
    if (c->isEditable()) c->setEditText(c->itemText(nIndex));
    // Qt emits activated only for a choice by the user, not for setCurrentIndex, so it is emitted
    // here, even when the same item is chosen again.
    emit c->activated(nIndex);
}

void AfxUserType(CWnd* pEditOrCombo, LPCTSTR lpszText) {
    QWidget* w = WidgetOf(pEditOrCombo);
    QLineEdit* e = pEditOrCombo ? afx::EditOf(pEditOrCombo->m_hWnd) : nullptr;
    if (!w || !e || !w->isEnabled() || !w->isVisible()) return;
    FocusAsUser(w, Qt::MouseFocusReason);
    // Selecting everything and sending Delete clears the old text, so a null or empty lpszText
    // leaves the edit empty.
    e->selectAll();
    // Key by key through the edit, so its validator and notifications act as for typing.
    QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    QCoreApplication::sendEvent(e, &del);
    const QString text = QString::fromUtf8(lpszText ? lpszText : "");
    for (QChar ch : text) {
        // The key code is 0, because the edit inserts the event's text and does not need the code
        // for ordinary characters.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
        QCoreApplication::sendEvent(e, &press);
    }
}

static QTreeView* ViewOf(CListCtrl* pList) {
    // AfxListView is only declared in the header, so a static_cast is not possible here. The cast
    // holds as long as QTreeView is its first base class.
    return (pList && afx::IsUsable(pList->m_hWnd)) ? reinterpret_cast<QTreeView*>(pList->m_hWnd->view)
                                                   : nullptr;
}

// Returns a point in viewport coordinates. An index outside the rows, such as -1, asks for the
// empty area, which is how a click beside the items is made.
static QPoint ItemPoint(QTreeView* v, int nItem) {
    if (nItem >= 0 && nItem < v->model()->rowCount()) {
        const QModelIndex idx = v->model()->index(nItem, 0);
        // Scrolls first, since the rectangle of a row depends on the scroll position and a row out
        // of view could not be hit.
        v->scrollTo(idx);
        return v->visualRect(idx).center();
    }
    // Below the last item, or at the bottom of the list when the items fill it.
    const int n = v->model()->rowCount();
    int y = n > 0 ? v->visualRect(v->model()->index(n - 1, 0)).bottom() + 4 : 4;
    // With the last row ending at 119 and a viewport 300 high, y is 123. If the row ends at 299, y
    // is limited to 298 and stays inside the viewport.
    y = std::min(y, v->viewport()->height() - 2);
    return QPoint(4, y);
}

static void Mouse(QWidget* target, QEvent::Type type, QPoint pos) {
    // The buttons argument tells what is still held after the event, hence none on release but the
    // left one on press and double click.
    QMouseEvent e(type, QPointF(pos), QPointF(target->mapToGlobal(pos)), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &e);
}

void AfxUserClickItem(CListCtrl* pList, int nItem) {
    QTreeView* v = ViewOf(pList);
    if (!v || !v->isEnabled() || !v->isVisible()) return;
    FocusAsUser(v, Qt::MouseFocusReason);
    // The focus change may have made another control's handler close the window, in which case v
    // is no longer valid.
    if (!afx::IsUsable(pList->m_hWnd)) return;
    const QPoint p = ItemPoint(v, nItem);
    Mouse(v->viewport(), QEvent::MouseButtonPress, p);
    // A press can already change the selection and notify the owner, so the window is tested again
    // before the release.
    if (!afx::IsUsable(pList->m_hWnd)) return;
    Mouse(v->viewport(), QEvent::MouseButtonRelease, p);
}

void AfxUserDoubleClickItem(CListCtrl* pList, int nItem) {
    QTreeView* v = ViewOf(pList);
    if (!v || !v->isEnabled() || !v->isVisible()) return;
    // Follows the order of real input: press, release, double click, release. The first click
    // therefore selects the item and sends its notifications before the double click arrives.
    AfxUserClickItem(pList, nItem);
    if (!afx::IsUsable(pList->m_hWnd) || !v->isEnabled()) return;
    // The point is worked out anew, because handlers of the first click may have changed the rows
    // or scrolled the list.
    const QPoint p = ItemPoint(v, nItem);
    Mouse(v->viewport(), QEvent::MouseButtonDblClick, p);
    if (!afx::IsUsable(pList->m_hWnd)) return;
    Mouse(v->viewport(), QEvent::MouseButtonRelease, p);
}

void AfxUserKeySelect(CListCtrl* pList, int nItem) {
    QTreeView* v = ViewOf(pList);
    if (!v || !v->isEnabled() || !v->isVisible() || nItem < 0 || nItem >= v->model()->rowCount()) return;
    FocusAsUser(v, Qt::TabFocusReason);
    if (!afx::IsUsable(pList->m_hWnd)) return;
    // Moves the current item and the selection together, as an arrow key does, leaving just this
    // row selected. No key event is sent.
    v->selectionModel()->setCurrentIndex(v->model()->index(nItem, 0),
                                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void AfxUserEditLabel(CListCtrl* pList, int nItem, LPCTSTR lpszText) {
    QTreeView* v = ViewOf(pList);
    if (!v || !v->isEnabled() || !v->isVisible() || nItem < 0 || nItem >= v->model()->rowCount()) return;
    AfxUserKeySelect(pList, nItem);
    if (!afx::IsUsable(pList->m_hWnd)) return;
    const QModelIndex idx = v->model()->index(nItem, 0);
    // Opens the editor in place if the item allows it; indexWidget then returns that editor, or
    // null when none was opened.
    v->edit(idx);
    auto* editor = qobject_cast<QLineEdit*>(v->indexWidget(idx));
    if (!editor) return; // the owner refused the edit
    if (lpszText) editor->setText(QString::fromUtf8(lpszText));
    // Return commits the text and Escape abandons the edit. Only a null lpszText means Escape; an
    // empty string is committed as an empty label.
    QKeyEvent key(QEvent::KeyPress, lpszText ? Qt::Key_Return : Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(editor, &key);
}
