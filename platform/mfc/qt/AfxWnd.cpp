// Window records, message routing, posted messages, data exchange and dialog templates.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>

#include "AfxInternal.h"

namespace {

std::unordered_map<HWND, uint64_t>& Registry() {
    static std::unordered_map<HWND, uint64_t> r;
    return r;
}
uint64_t g_nextSerial = 1;

} // namespace

namespace afx {

HWND Register(QWidget* widget, AfxWndKind wndKind, HWND parent, CWnd* owner) {
    HWND h = new HWND__;
    h->serial = g_nextSerial++;
    h->wndKind = wndKind;
    h->widget = widget;
    h->parent = parent;
    h->owner = owner;
    widget->setProperty("afx_hwnd", QVariant::fromValue<void*>(h));
    Registry()[h] = h->serial;
    QObject::connect(widget, &QObject::destroyed, [h]() {
        Registry().erase(h);
        if (h->attached) h->attached->m_hWnd = nullptr;
        if (h->owner && h->owner->m_hWnd == h) h->owner->m_hWnd = nullptr;
        if (h->wrapper) h->wrapper->m_hWnd = nullptr;
        delete h;
    });
    return h;
}

HWND FromWidget(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        QVariant v = w->property("afx_hwnd");
        if (v.isValid()) {
            HWND h = static_cast<HWND>(v.value<void*>());
            return IsUsable(h) ? h : nullptr;
        }
        // Inner widgets (an editable combo's edit, a list's viewport) belong to their control.
    }
    return nullptr;
}

bool IsAlive(HWND h, uint64_t serial) {
    auto it = Registry().find(h);
    return it != Registry().end() && it->second == serial && !h->dead;
}

bool IsUsable(HWND h) {
    return h && Registry().count(h) && !h->dead && h->widget;
}

void NotifyCommand(HWND control, UINT code) {
    if (!IsUsable(control) || !IsUsable(control->parent)) return;
    CWnd* parent = CWnd::FromHandle(control->parent);
    parent->SendMessage(WM_COMMAND, MAKEWPARAM(control->id, code), LPARAM(control));
}

LRESULT NotifyParent(HWND control, NMHDR* hdr) {
    if (!IsUsable(control) || !IsUsable(control->parent)) return 0;
    hdr->hwndFrom = control;
    hdr->idFrom = UINT_PTR(control->id);
    CWnd* parent = CWnd::FromHandle(control->parent);
    return parent->SendMessage(WM_NOTIFY, WPARAM(control->id), LPARAM(hdr));
}

void DestroyTree(HWND h) {
    if (!IsUsable(h)) return;
    // The window itself first, then its children, while all of them still exist.
    CWnd::FromHandle(h)->SendMessage(WM_DESTROY);
    std::vector<HWND> children;
    for (QWidget* w : h->widget->findChildren<QWidget*>()) {
        QVariant v = w->property("afx_hwnd");
        if (v.isValid()) children.push_back(static_cast<HWND>(v.value<void*>()));
    }
    for (HWND c : children)
        if (IsUsable(c) && c->wndKind == AFX_WND_CONTROL) CWnd::FromHandle(c)->SendMessage(WM_DESTROY);
    // Objects let go at once, so they can be bound again before the widgets are freed.
    children.push_back(h);
    for (HWND c : children) {
        if (!Registry().count(c)) continue;
        c->dead = true;
        if (c->attached) c->attached->m_hWnd = nullptr;
        c->attached = nullptr;
    }
}

QLineEdit* EditOf(HWND h) {
    if (!IsUsable(h)) return nullptr;
    if (auto* e = qobject_cast<QLineEdit*>(h->widget.data())) return e;
    if (auto* c = qobject_cast<QComboBox*>(h->widget.data())) return c->lineEdit();
    return nullptr;
}

QComboBox* ComboOf(HWND h) {
    return IsUsable(h) ? qobject_cast<QComboBox*>(h->widget.data()) : nullptr;
}

bool EnsureApplication() {
    // The layer's windows need a QApplication; the kit's dialog entry points make one.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) return true;
    std::fprintf(stderr, "mfcqt: no QApplication runs, no window is created\n");
    return false;
}

} // namespace afx

namespace afxbackend {

bool IsWindowAlive(HWND h) {
    return afx::IsUsable(h);
}

bool HasEdit(HWND h) {
    return afx::EditOf(h) != nullptr;
}

} // namespace afxbackend

// ---------------------------------------------------------------------------------------------
// CWnd.
CWnd::~CWnd() {
    if (afx::IsUsable(m_hWnd) && m_hWnd->attached == this) m_hWnd->attached = nullptr;
    if (m_hWnd && afx::IsUsable(m_hWnd) && m_hWnd->owner == this) {
        m_hWnd->owner = nullptr;
        afx::DestroyTree(m_hWnd);
        delete m_hWnd->widget.data();
    }
    m_hWnd = nullptr;
}

CWnd* CWnd::FromHandle(HWND h) {
    if (!afx::IsUsable(h)) return nullptr;
    if (h->attached) return h->attached;
    if (h->owner) return h->owner;
    if (!h->wrapper) {
        // The wrapper's type follows the control kind, so a cast to the control class is safe.
        switch (h->kind) {
        case AFX_CTL_EDIT:
            h->wrapper.reset(new CEdit);
            break;
        case AFX_CTL_PUSHBUTTON:
        case AFX_CTL_CHECKBOX:
        case AFX_CTL_GROUPBOX:
            h->wrapper.reset(new CButton);
            break;
        case AFX_CTL_COMBO_EDIT:
        case AFX_CTL_COMBO_LIST:
            h->wrapper.reset(new CComboBox);
            break;
        case AFX_CTL_LISTVIEW:
            h->wrapper.reset(new CListCtrl);
            break;
        default:
            h->wrapper.reset(new CStatic);
            break;
        }
        if (h->wndKind != AFX_WND_CONTROL) h->wrapper.reset(new CWnd);
        h->wrapper->m_hWnd = h;
    }
    return h->wrapper.get();
}

BOOL CWnd::Attach(HWND hWnd) {
    if (!afx::IsUsable(hWnd) || m_hWnd) return FALSE;
    if (hWnd->attached && hWnd->attached != this) return FALSE;
    hWnd->attached = this;
    m_hWnd = hWnd;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND h = m_hWnd;
    if (afx::IsUsable(h) && h->attached == this) h->attached = nullptr;
    m_hWnd = nullptr;
    return h;
}

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd* pParent) {
    if (!pParent) return FALSE;
    CWnd* item = pParent->GetDlgItem(int(nID));
    if (!item) return FALSE;
    HWND h = item->m_hWnd;
    if (h->attached == this) return TRUE;
    return Attach(h);
}

int CWnd::GetDlgCtrlID() const {
    return afx::IsUsable(m_hWnd) ? m_hWnd->id : 0;
}

CWnd* CWnd::GetDlgItem(int nID) const {
    if (!afx::IsUsable(m_hWnd)) return nullptr;
    for (QWidget* w : m_hWnd->widget->findChildren<QWidget*>()) {
        QVariant v = w->property("afx_hwnd");
        if (!v.isValid()) continue;
        HWND h = static_cast<HWND>(v.value<void*>());
        if (afx::IsUsable(h) && h->wndKind == AFX_WND_CONTROL && h->parent == m_hWnd && h->id == nID)
            return FromHandle(h);
    }
    return nullptr;
}

CWnd* CWnd::GetParent() const {
    return afx::IsUsable(m_hWnd) ? FromHandle(m_hWnd->parent) : nullptr;
}

DWORD CWnd::GetStyle() const {
    if (!afx::IsUsable(m_hWnd)) return 0;
    DWORD s = m_hWnd->style & ~DWORD(WS_VISIBLE | WS_DISABLED);
    if (!m_hWnd->widget->isHidden()) s |= WS_VISIBLE;
    if (!m_hWnd->widget->isEnabled()) s |= WS_DISABLED;
    return s;
}

void afx::SetLabelText(HWND label) {
    auto* l = qobject_cast<QLabel*>(label->widget.data());
    if (!l) return;
    // With a buddy, the mnemonic is shown and moves the focus there; without, the marks go.
    if (l->buddy()) {
        l->setText(QString::fromStdString(label->text));
        return;
    }
    std::string out;
    const std::string& s = label->text;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '&' && i + 1 < s.size()) ++i;
        out += s[i];
    }
    l->setText(QString::fromStdString(out));
}

void CWnd::SetWindowText(LPCTSTR lpszString) {
    if (!afx::IsUsable(m_hWnd)) return;
    const QString text = QString::fromUtf8(lpszString ? lpszString : "");
    QWidget* w = m_hWnd->widget;
    if (m_hWnd->wndKind == AFX_WND_SHEET) {
        w->setWindowTitle(text);
    } else if (auto* c = afx::ComboOf(m_hWnd)) {
        if (c->isEditable()) {
            c->setEditText(text);
            // A text the program sets is not a pick from the list unless it is the selected item.
            if (m_hWnd->curSel < 0 || c->itemText(m_hWnd->curSel) != text) m_hWnd->curSel = -1;
        }
        // A list-only box has no text of its own to set.
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
        e->setText(text);
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        b->setText(text);
    } else if (qobject_cast<QLabel*>(w)) {
        m_hWnd->text = text.toStdString();
        afx::SetLabelText(m_hWnd);
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
        m_hWnd->text = text.toStdString();
        g->setTitle(text);
    } else {
        m_hWnd->text = text.toStdString();
        w->setWindowTitle(text);
    }
}

void CWnd::GetWindowText(CString& rString) const {
    rString.Empty();
    if (!afx::IsUsable(m_hWnd)) return;
    QWidget* w = m_hWnd->widget;
    if (m_hWnd->wndKind == AFX_WND_SHEET)
        rString = w->windowTitle().toStdString();
    else if (auto* c = afx::ComboOf(m_hWnd))
        rString = c->isEditable()
                      ? c->currentText().toStdString()
                      : (m_hWnd->curSel >= 0 ? c->itemText(m_hWnd->curSel).toStdString() : std::string());
    else if (auto* e = qobject_cast<QLineEdit*>(w))
        rString = e->text().toStdString();
    else if (auto* b = qobject_cast<QAbstractButton*>(w))
        rString = b->text().toStdString();
    else
        rString = m_hWnd->text;
}

BOOL CWnd::EnableWindow(BOOL bEnable) {
    if (!afx::IsUsable(m_hWnd)) return FALSE;
    const BOOL wasDisabled = !m_hWnd->widget->isEnabled();
    m_hWnd->widget->setEnabled(bEnable != FALSE);
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const {
    return afx::IsUsable(m_hWnd) && m_hWnd->widget->isEnabled();
}

BOOL CWnd::ShowWindow(int nCmdShow) {
    if (!afx::IsUsable(m_hWnd)) return FALSE;
    const BOOL wasVisible = !m_hWnd->widget->isHidden();
    m_hWnd->widget->setVisible(nCmdShow != SW_HIDE);
    return wasVisible;
}

BOOL CWnd::IsWindowVisible() const {
    return afx::IsUsable(m_hWnd) && m_hWnd->widget->isVisible();
}

void CWnd::MoveWindow(int x, int y, int nWidth, int nHeight, BOOL) {
    if (afx::IsUsable(m_hWnd)) m_hWnd->widget->setGeometry(x, y, nWidth, nHeight);
}

void CWnd::GetWindowRect(RECT* r) const {
    if (!r) return;
    *r = RECT{0, 0, 0, 0};
    if (!afx::IsUsable(m_hWnd)) return;
    const QRect g = m_hWnd->widget->geometry();
    *r = RECT{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
}

void CWnd::GetClientRect(RECT* r) const {
    if (!r) return;
    *r = RECT{0, 0, 0, 0};
    if (afx::IsUsable(m_hWnd)) *r = RECT{0, 0, m_hWnd->widget->width(), m_hWnd->widget->height()};
}

void CWnd::Invalidate(BOOL) {
    if (afx::IsUsable(m_hWnd)) m_hWnd->widget->update();
}

void CWnd::UpdateWindow() {
    if (afx::IsUsable(m_hWnd)) m_hWnd->widget->repaint();
}

CWnd* CWnd::SetFocus() {
    CWnd* previous = GetFocus();
    if (!afx::IsUsable(m_hWnd)) return previous;
    QWidget* w = m_hWnd->widget;
    QWidget* top = w->window();
    // As on Windows, focusing a window of this thread activates its top-level window.
    if (top->isVisible() && QApplication::activeWindow() != top) {
        top->activateWindow();
        QApplication::setActiveWindow(top);
    }
    w->setFocus(Qt::OtherFocusReason);
    return previous;
}

CWnd* CWnd::GetFocus() {
    QWidget* f = QApplication::focusWidget();
    return f ? FromHandle(afx::FromWidget(f)) : nullptr;
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    afx::DispatchScope depth;
    return WindowProc(message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (!afx::IsUsable(m_hWnd)) return FALSE;
    HWND h = m_hWnd;
    const uint64_t serial = h->serial;
    // Queued on the event loop: it runs after the event being handled now has completed.
    QTimer::singleShot(0, h->widget.data(), [h, serial, message, wParam, lParam]() {
        if (!afx::IsAlive(h, serial)) return;
        if (CWnd* w = CWnd::FromHandle(h)) w->SendMessage(message, wParam, lParam);
    });
    return TRUE;
}

BOOL CWnd::DestroyWindow() {
    if (!afx::IsUsable(m_hWnd)) return FALSE;
    HWND h = m_hWnd;
    afx::DestroyTree(h);
    QWidget* w = h->widget;
    w->hide();
    if (afx::DispatchDepth() > 0)
        w->deleteLater();
    else
        delete w;
    m_hWnd = nullptr;
    return TRUE;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (afx::IsUsable(m_hWnd) && m_hWnd->wndKind == AFX_WND_SHEET) {
        // As the system's sheet: WM_CLOSE is its close box, PSM_PRESSBUTTON presses a button.
        if (message == WM_CLOSE) {
            m_hWnd->widget->close();
            return 0;
        }
        if (message == PSM_PRESSBUTTON)
            if (auto* sheet = dynamic_cast<CPropertySheet*>(FromHandle(m_hWnd)))
                return sheet->PressButton(int(wParam));
    }
    switch (message) {
    case WM_SETTEXT:
        SetWindowText(reinterpret_cast<LPCTSTR>(lParam));
        return TRUE;
    case WM_GETTEXT:
        return GetWindowText(reinterpret_cast<LPTSTR>(lParam), int(wParam));
    case WM_GETTEXTLENGTH:
        return GetWindowTextLength();
    case EM_SETSEL: {
        QLineEdit* e = afx::EditOf(m_hWnd);
        if (!e) return 0;
        const int len = int(e->text().length());
        int start = int(intptr_t(wParam)), end = int(lParam);
        if (start < 0) {
            e->deselect();
            return TRUE;
        }
        if (end < 0 || end > len) end = len;
        if (start > len) start = len;
        if (start > end) std::swap(start, end);
        e->setSelection(start, end - start);
        return TRUE;
    }
    case EM_GETSEL: {
        QLineEdit* e = afx::EditOf(m_hWnd);
        if (!e) return 0;
        int start = e->hasSelectedText() ? e->selectionStart() : e->cursorPosition();
        int end = e->hasSelectedText() ? start + int(e->selectedText().length()) : start;
        return LRESULT(MAKELPARAM(start, end));
    }
    case EM_SCROLLCARET:
        return TRUE; // a Qt line edit keeps its cursor in view by itself
    case EM_LIMITTEXT:
        if (QLineEdit* e = afx::EditOf(m_hWnd)) e->setMaxLength(wParam ? int(wParam) : 32767);
        return 0;
    default:
        return 0;
    }
}
