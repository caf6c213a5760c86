// Property pages built from templates, and the property sheet that shows them.
#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "AfxInternal.h"

namespace {

// Runs property sheets as Qt dialogs: each page gets a container widget in a tab, and its own
// window is built inside that container the first time the page is activated. Buttons, Esc and the
// close box all lead to PressButton, which asks the pages and then calls EndSheet, while tab
// clicks lead to ActivatePage. A modal sheet is destroyed by DoModal once its event loop has
// returned; a modeless one is destroyed from EndSheet. The widgets of a sheet live in a map keyed
// by its address, where a container's index must equal the index of its page in m_pages.
class AfxSheetDialog : public QDialog {
  public:
    CPropertySheet* sheet = nullptr;
    void reject() override {
        if (sheet) sheet->PressButton(PSBTN_CANCEL);
    }
    void accept() override {
        if (sheet) sheet->PressButton(PSBTN_OK);
    }
};

QFont TemplateFont(const AFX_DLGTEMPLATE* t) {
    QFont f;
    // The template's font where it exists, else faces of about its width.
    f.setFamilies({QString::fromUtf8(t && t->fontName ? t->fontName : "MS Sans Serif"),
                   "Microsoft Sans Serif", "Liberation Sans", "Arial", "DejaVu Sans Condensed",
                   "DejaVu Sans"});
    f.setStyleHint(QFont::SansSerif);
    // Point size at 96 dpi, in pixels, so that texts fit the template's dialog units.
    const int pt = (t && t->pointSize > 0) ? t->pointSize : 8;
    // Adding 36, half of the divisor 72, rounds to the nearest pixel: 8 points give (768 + 36) /
    // 72 = 11, and 10 points give 996 / 72 = 13.
    f.setPixelSize((pt * 96 + 36) / 72);
    return f;
}

// A tab is as large as its page's template, so the sheet looks like the template before and after
// the page's window exists.
void SizeContainer(QWidget* c, const CPropertyPage* p) {
    const AFX_DLGTEMPLATE* t = p->GetTemplate();
    // A page without a template leaves its tab at the size the layout gives it.
    if (!t) return;
    RECT r{0, 0, t->cx, t->cy};
    // Converts the template's dialog units to pixels in place, by the same call that
    // CreatePageWindow uses, so the container and the page agree in size.
    AfxMapDialogRect(t, &r);
    c->setMinimumSize(int(r.right), int(r.bottom));
}

} // namespace

struct AfxSheetAccess {
    QTabWidget* tabs = nullptr;
    std::vector<HWND> containers;
    std::vector<QPushButton*> buttons; // OK, Cancel, Apply
    bool switching = false;
    QPointer<QWindow> foreignParent;
    QPointer<QWidget> host; // the host's window, when it is one of this application

    // Tab goes from the tabs through the controls of the pages made so far, each page in its
    // template's order, to the sheet's buttons, as the system's sheets have it. Qt would put each
    // page's controls wherever its window joined the focus chain.
    void OrderTabs(const std::vector<CPropertyPage*>& pages) {
        QWidget* before = tabs->tabBar();
        auto follow = [&before](QWidget* w) {
            if (w->focusPolicy() == Qt::NoFocus) return;
            QWidget::setTabOrder(before, w);
            before = w;
        };
        for (const CPropertyPage* p : pages)
            if (afx::IsUsable(p->m_hWnd))
                for (QWidget* c :
                     p->m_hWnd->widget->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
                    follow(c);
        for (QPushButton* b : buttons)
            follow(b);
    }
};

// Looking a sheet up with [] creates an empty entry when there is none. References to an entry
// stay valid while other sheets are added, so callers may hold one across calls that open another
// sheet.
static std::unordered_map<const CPropertySheet*, AfxSheetAccess>& SheetState() {
    static std::unordered_map<const CPropertySheet*, AfxSheetAccess> s;
    return s;
}

namespace afx {

bool SheetKey(HWND control, UINT vk) {
    // A key is a message: windows it ends go once it has been handled.
    DispatchScope depth;
    if (OfferKey(control, vk)) return true;
    if (!IsUsable(control) || !IsUsable(control->parent) || control->parent->wndKind != AFX_WND_PAGE)
        return false;
    auto* page = dynamic_cast<CPropertyPage*>(control->parent->owner);
    CPropertySheet* sheet = page ? page->GetParentSheet() : nullptr;
    if (!sheet || !sheet->IsOpen()) return false;
    // Whichever control has the focus (an editable box would keep Enter, a push button take it
    // as its own press): the sheet's buttons, as the system's sheets do for their pages.
    sheet->PressButton(vk == VK_RETURN ? PSBTN_OK : PSBTN_CANCEL);
    return true;
}

} // namespace afx

// ---------------------------------------------------------------------------------------------
// CPropertyPage.
CPropertyPage::~CPropertyPage() {
    // Normally the sheet has destroyed the window already; a late one goes without handlers,
    // since the derived part of the page no longer exists.
    if (afx::IsUsable(m_hWnd) && m_hWnd->owner == this) {
        m_hWnd->owner = nullptr;
        // Marked dead and detached before the delete, because the record is freed together with
        // the widget and must not be reached through m_hWnd afterwards.
        m_hWnd->dead = true;
        QWidget* w = m_hWnd->widget;
        m_hWnd = nullptr;
        delete w;
    }
}

void CPropertyPage::MapDialogRect(RECT* lpRect) const {
    AfxMapDialogRect(m_pTemplate, lpRect);
}

void CPropertyPage::GotoDlgCtrl(CWnd* pWndCtrl) {
    if (!pWndCtrl || !afx::IsUsable(pWndCtrl->m_hWnd)) return;
    pWndCtrl->SetFocus();
    // The range 0 to -1 selects the whole text of an edit, so that typing replaces it.
    if (pWndCtrl->m_hWnd->kind == AFX_CTL_EDIT) pWndCtrl->SendMessage(EM_SETSEL, 0, -1);
}

void CPropertyPage::NextDlgCtrl() {
    if (QWidget* f = QApplication::focusWidget()) f->nextInFocusChain()->setFocus(Qt::TabFocusReason);
}

void CPropertyPage::PrevDlgCtrl() {
    if (QWidget* f = QApplication::focusWidget()) f->previousInFocusChain()->setFocus(Qt::BacktabFocusReason);
}

LRESULT CPropertyPage::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NEXTDLGCTL) {
        // A nonzero lParam means wParam is the handle of the control to focus. Otherwise wParam is
        // a direction: nonzero goes back, zero goes forward.
        if (lParam)
            GotoDlgCtrl(FromHandle(reinterpret_cast<HWND>(wParam)));
        else if (wParam)
            PrevDlgCtrl();
        else
            NextDlgCtrl();
        return 0;
    }
    return CWnd::DefWindowProc(message, wParam, lParam);
}

BOOL CPropertyPage::CreatePageWindow(HWND hParent) {
    if (m_hWnd || !m_pTemplate || !afx::IsUsable(hParent) || !afx::EnsureApplication()) return FALSE;
    auto* w = new QWidget(hParent->widget);
    w->setFont(TemplateFont(m_pTemplate));
    RECT r{0, 0, m_pTemplate->cx, m_pTemplate->cy};
    AfxMapDialogRect(m_pTemplate, &r);
    w->setFixedSize(int(r.right), int(r.bottom));
    // The widget sits inside the tab's container, but the record names the sheet as parent when
    // the sheet has a window; the container is only the fallback.
    HWND h = afx::Register(w, AFX_WND_PAGE, m_pSheet && m_pSheet->m_hWnd ? m_pSheet->m_hWnd : hParent, this);
    h->id = int(m_pTemplate->nID);
    h->text = GetTitle().str();
    // Set before the controls are built and OnInitDialog runs, so that page code called from there
    // already finds its window.
    m_hWnd = h;
    m_bFirstSetActive = TRUE;
    afx::BuildControls(w, h, m_pTemplate);
    w->show();
    // A FALSE from OnInitDialog means that the page has placed the focus itself. The handler may
    // also have destroyed the window, hence the second test here and the one in the return value.
    if (OnInitDialog() && afx::IsUsable(h)) {
        // The dialog manager's choice: the first control that takes the focus.
        for (QWidget* c : w->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            // Tests isHidden() and not isVisible(), since the first page is built before the
            // dialog is shown and none of its controls would count as visible yet.
            if (c->isEnabled() && !c->isHidden() && (c->focusPolicy() & Qt::TabFocus)) {
                c->setFocus(Qt::TabFocusReason);
                break;
            }
        }
    }
    return afx::IsUsable(h);
}

// ---------------------------------------------------------------------------------------------
// CPropertySheet.
CPropertySheet::~CPropertySheet() {
    // The window goes first, while the map entry still exists: a tab signal arriving after the
    // erase would create the entry again.
    DestroyWindow();
    SheetState().erase(this);
    // Pages may outlive the sheet, so their back pointers are cleared, except for a page that has
    // since been added to another sheet.
    for (CPropertyPage* p : m_pages)
        if (p->m_pSheet == this) p->m_pSheet = nullptr;
}

void CPropertySheet::AddPage(CPropertyPage* pPage) {
    if (!pPage) return;
    pPage->m_pSheet = this;
    m_pages.push_back(pPage);
    AfxSheetAccess& st = SheetState()[this];
    // Before CreateSheetWindow has run there are no tabs, and that call makes the containers for
    // the pages collected so far.
    if (st.tabs) {
        auto* c = new QWidget;
        SizeContainer(c, pPage);
        st.containers.push_back(afx::Register(c, AFX_WND_CONTAINER, m_hWnd, nullptr));
        st.tabs->addTab(c, QString::fromStdString(pPage->GetTitle().str()));
    }
}

BOOL CPropertySheet::SetActivePage(int nPage) {
    return ActivatePage(nPage, true);
}

void CPropertySheet::SetTitle(LPCTSTR lpszText) {
    m_strCaption = lpszText;
    if (afx::IsUsable(m_hWnd)) m_hWnd->widget->setWindowTitle(QString::fromUtf8(m_strCaption.c_str()));
}

BOOL CPropertySheet::CreateSheetWindow() {
    if (m_hWnd || !afx::EnsureApplication()) return FALSE;
    QWidget* parent =
        (m_pParentWnd && afx::IsUsable(m_pParentWnd->m_hWnd)) ? m_pParentWnd->m_hWnd->widget.data() : nullptr;
    auto* dlg = new AfxSheetDialog;
    if (parent) dlg->setParent(parent, Qt::Dialog);
    dlg->sheet = this;
    dlg->setWindowTitle(QString::fromUtf8(m_strCaption.c_str()));
    HWND h = afx::Register(dlg, AFX_WND_SHEET, nullptr, this);
    m_hWnd = h;
    m_bEnding = false;
    m_bApplied = false;
    m_nResult = IDCANCEL;
    m_nActive = -1;

    AfxSheetAccess& st = SheetState()[this];
    st = AfxSheetAccess();
    auto* layout = new QVBoxLayout(dlg);
    st.tabs = new QTabWidget(dlg);
    layout->addWidget(st.tabs);
    for (CPropertyPage* p : m_pages) {
        auto* c = new QWidget;
        SizeContainer(c, p);
        st.containers.push_back(afx::Register(c, AFX_WND_CONTAINER, h, nullptr));
        st.tabs->addTab(c, QString::fromStdString(p->GetTitle().str()));
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* ok = new QPushButton(QStringLiteral("OK"), dlg);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), dlg);
    auto* apply = new QPushButton(QStringLiteral("&Apply"), dlg);
    ok->setDefault(true);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    buttons->addWidget(apply);
    layout->addLayout(buttons);
    st.buttons = {ok, cancel, apply};
    // Apply stays enabled: the pages here never report changes, and a disabled Apply could not be used.
    QObject::connect(ok, &QPushButton::clicked, dlg, [this]() { PressButton(PSBTN_OK); });
    QObject::connect(cancel, &QPushButton::clicked, dlg, [this]() { PressButton(PSBTN_CANCEL); });
    QObject::connect(apply, &QPushButton::clicked, dlg, [this]() { PressButton(PSBTN_APPLYNOW); });
    QObject::connect(st.tabs, &QTabWidget::currentChanged, dlg, [this](int index) {
        AfxSheetAccess& s = SheetState()[this];
        if (s.switching || index < 0) return;
        ActivatePage(index, true);
    });

    if (m_pNativeParent && !parent) {
        const QString platform = QGuiApplication::platformName();
        // A window of this application is found by its id on every platform: it owns the sheet
        // (which stays above it), and its going away ends the sheet as a cancel would.
        if (QWidget* host = QWidget::find(WId(m_pNativeParent))) {
            st.host = host->window();
            dlg->winId();
            if (dlg->windowHandle() && st.host->windowHandle())
                dlg->windowHandle()->setTransientParent(st.host->windowHandle());
            QObject::connect(st.host, &QObject::destroyed, dlg, [this]() {
                if (IsOpen()) EndSheet();
            });
        } else if (platform == "xcb" || platform == "windows") {
            // Only platforms with foreign windows can make another program's window our parent.
            st.foreignParent = QWindow::fromWinId(WId(m_pNativeParent));
            dlg->winId();
            if (st.foreignParent && dlg->windowHandle())
                dlg->windowHandle()->setTransientParent(st.foreignParent);
        }
    }
    return TRUE;
}

BOOL CPropertySheet::ActivatePage(int nPage, bool askCurrent) {
    AfxSheetAccess& st = SheetState()[this];
    if (!afx::IsUsable(m_hWnd) || m_bEnding || nPage < 0 || size_t(nPage) >= m_pages.size()) return FALSE;
    auto showTab = [&](int i) {
        st.switching = true;
        st.tabs->setCurrentIndex(i);
        st.switching = false;
    };
    CPropertyPage* cur = GetActivePage();
    if (nPage == m_nActive && cur && cur->m_hWnd) {
        showTab(nPage);
        return TRUE;
    }
    if (askCurrent && cur && cur->m_hWnd && !cur->OnKillActive()) {
        showTab(m_nActive); // leaving is refused: the page stays
        return FALSE;
    }
    CPropertyPage* p = m_pages[size_t(nPage)];
    m_nActive = nPage;
    showTab(nPage);
    if (!p->m_hWnd && p->CreatePageWindow(st.containers[size_t(nPage)]) && afx::IsUsable(m_hWnd))
        st.OrderTabs(m_pages);
    if (p->m_hWnd) p->OnSetActive();
    return TRUE;
}

BOOL CPropertySheet::Create() {
    if (!CreateSheetWindow()) return FALSE;
    m_bModal = false;
    QWidget* dlg = m_hWnd->widget;
    // The start page is limited to the last page: 5 with three pages becomes 2. There is no page
    // to leave yet, so none is asked.
    ActivatePage(m_pages.empty() ? -1 : int(std::min<size_t>(m_nStartPage, m_pages.size() - 1)), false);
    dlg->show();
    dlg->activateWindow();
    QApplication::setActiveWindow(dlg);
    return TRUE;
}

INT_PTR CPropertySheet::DoModal() {
    if (!CreateSheetWindow()) return IDCANCEL;
    m_bModal = true;
    auto* dlg = static_cast<QDialog*>(m_hWnd->widget.data());
    dlg->setModal(true);
    ActivatePage(m_pages.empty() ? -1 : int(std::min<size_t>(m_nStartPage, m_pages.size() - 1)), false);
    QTimer::singleShot(0, dlg, [this]() {
        if (IsOpen()) AfxGetUserInterface()->SheetShown(this);
    });
    QPointer<QDialog> guard(dlg);
    QPointer<QWidget> host = SheetState()[this].host;
    dlg->exec();
    if (!m_bEnding) {
        // Ended from outside (its window went away, the application was told to quit): the answer
        // is what was applied so far.
        m_nResult = Outcome();
        for (CPropertyPage* p : m_pages)
            if (p->m_hWnd) p->DestroyWindow();
    }
    // Out of the dialog's own event loop, so it can go at once.
    if (guard && afx::IsUsable(m_hWnd)) {
        afx::DestroyTree(m_hWnd);
        delete guard.data();
    }
    m_hWnd = nullptr;
    m_bModal = false;
    // The host's window takes input again and is the active one, as before the sheet.
    if (host && host->isVisible()) {
        host->activateWindow();
        QApplication::setActiveWindow(host);
    }
    return m_nResult;
}

BOOL CPropertySheet::Apply() {
    CPropertyPage* cur = GetActivePage();
    if (cur && cur->m_hWnd && !cur->OnKillActive()) return FALSE;
    for (size_t i = 0; i < m_pages.size(); ++i) {
        CPropertyPage* p = m_pages[i];
        if (!p->m_hWnd) continue; // a page never shown has nothing to apply
        if (!p->OnApply()) {
            if (int(i) != m_nActive) ActivatePage(int(i), false);
            return FALSE;
        }
    }
    Applied();
    return TRUE;
}

BOOL CPropertySheet::PressButton(int nButton) {
    if (!IsOpen()) return FALSE;
    switch (nButton) {
    case PSBTN_OK:
        if (!Apply()) return FALSE;
        EndSheet();
        return TRUE;
    case PSBTN_APPLYNOW:
        return Apply();
    case PSBTN_CANCEL: {
        CPropertyPage* cur = GetActivePage();
        if (cur && cur->m_hWnd && !cur->OnQueryCancel()) return FALSE;
        for (CPropertyPage* p : m_pages)
            if (p->m_hWnd) p->OnReset();
        EndSheet();
        return TRUE;
    }
    default:
        return FALSE;
    }
}

void CPropertySheet::EndSheet() {
    m_nResult = Outcome();
    m_bEnding = true;
    for (CPropertyPage* p : m_pages)
        if (p->m_hWnd) p->DestroyWindow();
    if (m_bModal) {
        if (afx::IsUsable(m_hWnd))
            static_cast<QDialog*>(m_hWnd->widget.data())
                ->done(m_nResult == IDOK ? QDialog::Accepted : QDialog::Rejected);
    } else {
        DestroyWindow();
    }
}

BOOL CPropertySheet::DestroyWindow() {
    // Pages go before the sheet, and only those that still belong to it.
    for (CPropertyPage* p : m_pages)
        if (p->m_hWnd && p->m_pSheet == this) p->DestroyWindow();
    if (!afx::IsUsable(m_hWnd)) {
        m_hWnd = nullptr;
        return FALSE;
    }
    auto* dlg = static_cast<AfxSheetDialog*>(m_hWnd->widget.data());
    // Cuts the link first, so that a close or Esc reaching the dialog during destruction presses
    // no button.
    dlg->sheet = nullptr;
    BOOL ok = CWnd::DestroyWindow();
    return ok;
}

BOOL CPropertySheet::SaveImage(LPCTSTR lpszPngPath) {
    if (!afx::IsUsable(m_hWnd) || !lpszPngPath) return FALSE;
    QWidget* w = m_hWnd->widget;
    // Lets pending layout and update events run, so that the image shows the current state.
    QCoreApplication::processEvents();
    return w->grab().save(QString::fromUtf8(lpszPngPath), "PNG") ? TRUE : FALSE;
}
