// The controls: buttons, edits, combo boxes and the report list view, built from templates.
#include <QAbstractTableModel>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QTreeView>
#include <algorithm>
#include <cstring>

#include "AfxInternal.h"

// ---------------------------------------------------------------------------------------------
// List view over a model that asks its owner for texts.
class AfxListModel : public QAbstractTableModel {
  public:
    explicit AfxListModel(HWND h) : m_h(h) {}

    struct Column {
        QString heading;
        int fmt;
    };
    std::vector<Column> columns;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : int(m_h->items.size());
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : std::max<int>(1, int(columns.size()));
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || size_t(index.row()) >= m_h->items.size()) return QVariant();
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return QString::fromStdString(afx::ListCellText(m_h, index.row(), index.column()));
        if (role == Qt::TextAlignmentRole && size_t(index.column()) < columns.size())
            return QVariant(Alignment(columns[size_t(index.column())].fmt));
        return QVariant();
    }
    QVariant headerData(int section, Qt::Orientation o, int role) const override {
        if (o != Qt::Horizontal || size_t(section) >= columns.size()) return QVariant();
        if (role == Qt::DisplayRole) return columns[size_t(section)].heading;
        if (role == Qt::TextAlignmentRole) return QVariant(Alignment(columns[size_t(section)].fmt));
        return QVariant();
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        if (index.column() == 0 && (m_h->style & LVS_EDITLABELS)) f |= Qt::ItemIsEditable;
        return f;
    }
    bool setData(const QModelIndex& index, const QVariant& value, int role) override {
        if (role != Qt::EditRole || !index.isValid() || index.column() != 0) return false;
        const std::string text = value.toString().toStdString();
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        NMLVDISPINFO info{};
        info.hdr.code = LVN_ENDLABELEDIT;
        info.item.mask = LVIF_TEXT;
        info.item.iItem = index.row();
        info.item.pszText = buf.data();
        info.item.cchTextMax = int(buf.size());
        info.item.lParam = LPARAM(m_h->items[size_t(index.row())].data);
        const LRESULT keep = afx::NotifyParent(m_h, &info.hdr);
        // The owner decides; a text it supplies itself is never stored here.
        if (!keep || !afx::IsUsable(m_h) || size_t(index.row()) >= m_h->items.size()) return false;
        AfxListCell& cell = m_h->items[size_t(index.row())].cells[0];
        if (!cell.text) return false;
        cell.text = text;
        emit dataChanged(index, index);
        return true;
    }

    void BeginInsert(int row) { beginInsertRows(QModelIndex(), row, row); }
    void EndInsert() { endInsertRows(); }
    void BeginRemove(int first, int last) { beginRemoveRows(QModelIndex(), first, last); }
    void EndRemove() { endRemoveRows(); }
    void BeginReset() { beginResetModel(); }
    void EndReset() { endResetModel(); }
    void AddColumn(int at, const Column& c) {
        const bool first = columns.empty();
        if (!first)
            beginInsertColumns(QModelIndex(), at, at);
        else
            beginResetModel();
        columns.insert(columns.begin() + at, c);
        if (!first)
            endInsertColumns();
        else
            endResetModel();
    }
    void RemoveColumn(int at) {
        beginResetModel();
        columns.erase(columns.begin() + at);
        endResetModel();
    }
    void Changed(int first, int last) {
        if (first > last || columns.empty()) return;
        emit dataChanged(index(first, 0), index(last, int(columns.size()) - 1));
    }

  private:
    static Qt::Alignment Alignment(int fmt) {
        const int f = fmt & 3;
        return Qt::AlignVCenter | (f == LVCFMT_RIGHT    ? Qt::AlignRight
                                   : f == LVCFMT_CENTER ? Qt::AlignHCenter
                                                        : Qt::AlignLeft);
    }
    HWND m_h;
};

class AfxListView : public QTreeView {
  public:
    explicit AfxListView(QWidget* parent) : QTreeView(parent) {}
    HWND h = nullptr;

  protected:
    void mousePressEvent(QMouseEvent* e) override {
        const QModelIndex idx = indexAt(e->pos());
        QTreeView::mousePressEvent(e);
        // A click on an item selects it as the user does, even when it was selected already.
        if (idx.isValid() && afx::IsUsable(h)) h->selectionMark = idx.row();
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        const QModelIndex idx = indexAt(e->pos());
        QTreeView::mouseReleaseEvent(e);
        if (m_afterDoubleClick) {
            m_afterDoubleClick = false;
            return;
        }
        Activate(NM_CLICK, idx);
    }
    void mouseDoubleClickEvent(QMouseEvent* e) override {
        const QModelIndex idx = indexAt(e->pos());
        QTreeView::mouseDoubleClickEvent(e);
        m_afterDoubleClick = true;
        Activate(NM_DBLCLK, idx);
    }
    void focusInEvent(QFocusEvent* e) override {
        QTreeView::focusInEvent(e);
        if (e->reason() != Qt::PopupFocusReason) Notify(NM_SETFOCUS);
    }
    void focusOutEvent(QFocusEvent* e) override {
        QTreeView::focusOutEvent(e);
        if (e->reason() != Qt::PopupFocusReason) Notify(NM_KILLFOCUS);
    }
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override {
        if (!index.isValid() || index.column() != 0 || !(h->style & LVS_EDITLABELS)) return false;
        if (trigger != AllEditTriggers && !(editTriggers() & trigger)) return false;
        NMLVDISPINFO info{};
        info.hdr.code = LVN_BEGINLABELEDIT;
        info.item.mask = LVIF_TEXT | LVIF_PARAM;
        info.item.iItem = index.row();
        info.item.lParam = LPARAM(h->items[size_t(index.row())].data);
        if (afx::NotifyParent(h, &info.hdr)) return false; // the owner refused the edit
        return QTreeView::edit(index, AllEditTriggers, event);
    }
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override {
        const int row = currentIndex().row();
        QTreeView::closeEditor(editor, hint);
        if (hint == QAbstractItemDelegate::RevertModelCache && afx::IsUsable(h) && row >= 0 &&
            size_t(row) < h->items.size()) {
            NMLVDISPINFO info{};
            info.hdr.code = LVN_ENDLABELEDIT;
            info.item.iItem = row;
            info.item.pszText = nullptr; // cancelled
            info.item.lParam = LPARAM(h->items[size_t(row)].data);
            afx::NotifyParent(h, &info.hdr);
        }
    }

  private:
    void Activate(UINT code, const QModelIndex& idx) {
        NMITEMACTIVATE info{};
        info.hdr.code = code;
        info.iItem = idx.isValid() ? idx.row() : -1;
        info.iSubItem = idx.isValid() ? idx.column() : 0;
        afx::NotifyParent(h, &info.hdr);
    }
    void Notify(UINT code) {
        NMHDR hdr{};
        hdr.code = code;
        afx::NotifyParent(h, &hdr);
    }
    bool m_afterDoubleClick = false;
};

namespace afx {

std::string ListCellText(HWND h, int item, int sub) {
    if (!IsUsable(h) || item < 0 || size_t(item) >= h->items.size() || sub < 0) return std::string();
    AfxListItem& it = h->items[size_t(item)];
    if (size_t(sub) < it.cells.size() && it.cells[size_t(sub)].text) return *it.cells[size_t(sub)].text;
    // No stored text: the owner supplies it into a buffer of ours, cut to its size.
    char buf[264];
    buf[0] = '\0';
    NMLVDISPINFO info{};
    info.hdr.code = LVN_GETDISPINFO;
    info.item.mask = LVIF_TEXT;
    info.item.iItem = item;
    info.item.iSubItem = sub;
    info.item.pszText = buf;
    info.item.cchTextMax = 260;
    info.item.lParam = LPARAM(it.data);
    NotifyParent(h, &info.hdr);
    buf[259] = '\0';
    const char* text = info.item.pszText;
    if (!text || text == LPSTR_TEXTCALLBACK) return std::string();
    if (text == buf) return std::string(buf);
    return std::string(text); // the owner pointed at a text of its own
}

void ListSetProgrammatic(HWND h, bool on) {
    h->programmatic += on ? 1 : -1;
}

namespace {

// Enter or Escape without a modifier (the keypad's Enter too); 0 for other keys.
UINT SheetKeyOf(const QKeyEvent* k) {
    if ((k->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return 0;
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) return VK_RETURN;
    return k->key() == Qt::Key_Escape ? VK_ESCAPE : 0;
}

// Focus changes of edits, combo boxes and buttons become the parent's notifications; Enter and
// Escape on any control go to the sheet (an open drop-down list gets its keys itself).
class FocusFilter : public QObject {
    QObject* m_inside = nullptr; // the event being delivered to the widget itself

  public:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::KeyPress) {
            const UINT vk = SheetKeyOf(static_cast<QKeyEvent*>(e));
            QVariant v = o->property("afx_hwnd");
            if (!vk || !v.isValid()) return false;
            HWND h = static_cast<HWND>(v.value<void*>());
            // A label being edited in a list keeps its keys (they reach the list when it lets them go).
            if (IsUsable(h) && h->kind == AFX_CTL_LISTVIEW && QApplication::focusWidget() != o) return false;
            return SheetKey(h, vk);
        }
        if (e->type() != QEvent::FocusIn && e->type() != QEvent::FocusOut) return false;
        auto* fe = static_cast<QFocusEvent*>(e);
        if (fe->reason() == Qt::PopupFocusReason) return false;
        QVariant v = o->property("afx_hwnd");
        if (!v.isValid()) return false;
        HWND h = static_cast<HWND>(v.value<void*>());
        if (!IsUsable(h)) return false;
        const bool in = e->type() == QEvent::FocusIn;
        UINT code;
        switch (h->kind) {
        case AFX_CTL_EDIT:
            code = in ? EN_SETFOCUS : EN_KILLFOCUS;
            break;
        case AFX_CTL_COMBO_EDIT:
        case AFX_CTL_COMBO_LIST:
            code = in ? CBN_SETFOCUS : CBN_KILLFOCUS;
            break;
        case AFX_CTL_PUSHBUTTON:
        case AFX_CTL_CHECKBOX:
            code = in ? BN_SETFOCUS : BN_KILLFOCUS;
            break;
        default:
            return false;
        }
        // After Qt has handled the event, as a window procedure would.
        QPointer<QObject> guard(o);
        const uint64_t serial = h->serial;
        if (m_inside == o) return false;
        QObject* outer = m_inside;
        m_inside = o;
        QCoreApplication::sendEvent(o, e);
        m_inside = outer;
        if (guard && IsAlive(h, serial)) NotifyCommand(h, code);
        return true;
    }
};

FocusFilter* Filter() {
    static FocusFilter* f = nullptr;
    if (!f) {
        f = new FocusFilter;
        // Freed with the application, which may be made again later.
        f->setParent(QCoreApplication::instance());
        QObject::connect(QCoreApplication::instance(), &QObject::destroyed, []() { f = nullptr; });
    }
    return f;
}

} // namespace

void HookControl(HWND h) {
    QWidget* w = h->widget;
    w->installEventFilter(Filter());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        QObject::connect(b, &QAbstractButton::clicked, b, [h]() { NotifyCommand(h, BN_CLICKED); });
    } else if (auto* c = qobject_cast<QComboBox*>(w)) {
        // activated is the user's pick only; the program's changes do not raise it.
        QObject::connect(c, &QComboBox::activated, c, [h](int i) {
            if (!IsUsable(h)) return;
            h->curSel = i;
            NotifyCommand(h, CBN_SELCHANGE);
        });
        if (c->lineEdit())
            QObject::connect(c->lineEdit(), &QLineEdit::textEdited, c, [h](const QString&) {
                if (!IsUsable(h)) return;
                h->curSel = -1; // typed, not picked from the list
                NotifyCommand(h, CBN_EDITCHANGE);
            });
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
        QObject::connect(e, &QLineEdit::textEdited, e, [h](const QString&) { NotifyCommand(h, EN_CHANGE); });
    } else if (h->view) {
        QObject::connect(h->view->selectionModel(), &QItemSelectionModel::currentChanged, h->view,
                         [h](const QModelIndex& cur, const QModelIndex&) {
                             if (IsUsable(h) && h->programmatic == 0 && cur.isValid())
                                 h->selectionMark = cur.row();
                         });
    }
}

// Another face than the template's may be wider: a caption that would be cut gets a smaller size.
static void FitText(QWidget* w, int width) {
    QString text;
    int room = width;
    if (auto* l = qobject_cast<QLabel*>(w)) {
        text = l->text();
    } else if (auto* c = qobject_cast<QCheckBox*>(w)) {
        text = c->text();
        room -= c->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, c) +
                c->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, c) + 2;
    } else if (auto* b = qobject_cast<QPushButton*>(w)) {
        text = b->text();
        room -= 8;
    } else {
        return;
    }
    text.remove(QRegularExpression("&(?!&)"));
    QFont f = w->font();
    for (int px = f.pixelSize(); px > 8 && QFontMetrics(f).horizontalAdvance(text) > room; --px)
        f.setPixelSize(px - 1);
    if (f.pixelSize() != w->font().pixelSize()) w->setFont(f);
}

// A text with a mnemonic: an '&' before a character other than '&'.
static bool HasMnemonic(const char* s) {
    for (; s && *s; ++s) {
        if (*s != '&') continue;
        if (s[1] != '&' && s[1] != '\0') return true;
        if (s[1] == '&') ++s; // "&&" is a plain '&'
    }
    return false;
}

void BuildControls(QWidget* page, HWND hPage, const AFX_DLGTEMPLATE* tmpl) {
    std::vector<QWidget*> groups;
    HWND mnemonicLabel = nullptr; // a label whose mnemonic leads to the next control that takes the focus
    for (const AFX_DLGITEM& it : tmpl->items) {
        RECT r{it.x, it.y, it.x + it.cx, it.y + it.cy};
        AfxMapDialogRect(tmpl, &r);
        const QString text = QString::fromUtf8(it.text ? it.text : "");
        QWidget* w = nullptr;
        AfxListView* view = nullptr;
        switch (it.kind) {
        case AFX_CTL_LABEL: {
            auto* l = new QLabel(page);
            l->setText(text);
            l->setTextFormat(Qt::PlainText);
            l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            w = l;
            break;
        }
        case AFX_CTL_EDIT: {
            auto* e = new QLineEdit(page);
            e->setFrame((it.style & WS_BORDER) != 0);
            // Digits only for what is typed; the program may still set any text.
            if (it.style & ES_NUMBER)
                e->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), e));
            e->setReadOnly((it.style & ES_READONLY) != 0);
            w = e;
            break;
        }
        case AFX_CTL_PUSHBUTTON: {
            auto* b = new QPushButton(text, page);
            b->setAutoDefault(false); // Enter belongs to the sheet's OK button
            w = b;
            break;
        }
        case AFX_CTL_CHECKBOX:
            w = new QCheckBox(text, page);
            break;
        case AFX_CTL_GROUPBOX: {
            auto* g = new QGroupBox(text, page);
            g->setFocusPolicy(Qt::NoFocus);
            groups.push_back(g);
            w = g;
            break;
        }
        case AFX_CTL_COMBO_EDIT:
        case AFX_CTL_COMBO_LIST: {
            auto* c = new QComboBox(page);
            const bool editable = it.kind == AFX_CTL_COMBO_EDIT;
            c->setEditable(editable);
            if (editable) {
                c->setInsertPolicy(QComboBox::NoInsert); // Enter adds no item
                c->setCompleter(nullptr);
            }
            for (const char* s : it.items)
                c->addItem(QString::fromUtf8(s ? s : ""));
            c->setCurrentIndex(-1);
            if (editable) c->setEditText(QString());
            c->setMaxVisibleItems(std::max(1, int((r.bottom - r.top) / 16)));
            w = c;
            break;
        }
        case AFX_CTL_LISTVIEW: {
            view = new AfxListView(page);
            view->setRootIsDecorated(false);
            view->setItemsExpandable(false);
            view->setUniformRowHeights(true);
            view->setAllColumnsShowFocus(true);
            view->setSelectionBehavior(QAbstractItemView::SelectRows);
            view->setSelectionMode((it.style & LVS_SINGLESEL) ? QAbstractItemView::SingleSelection
                                                              : QAbstractItemView::ExtendedSelection);
            // Label edits start with F2 only, so that clicks never open an editor by accident.
            view->setEditTriggers((it.style & LVS_EDITLABELS) ? QAbstractItemView::EditKeyPressed
                                                              : QAbstractItemView::NoEditTriggers);
            view->header()->setStretchLastSection(false);
            view->header()->setSectionsMovable(false);
            view->setFrameShape((it.style & WS_BORDER) ? QFrame::StyledPanel : QFrame::NoFrame);
            w = view;
            break;
        }
        }
        HWND h = Register(w, AFX_WND_CONTROL, hPage, nullptr);
        h->kind = it.kind;
        h->id = it.nID;
        h->style = it.style;
        h->text = it.text ? it.text : "";
        if (it.kind == AFX_CTL_LABEL) {
            SetLabelText(h);
            if (HasMnemonic(it.text)) mnemonicLabel = h;
        } else if (it.kind != AFX_CTL_GROUPBOX && mnemonicLabel) {
            static_cast<QLabel*>(mnemonicLabel->widget.data())->setBuddy(w);
            SetLabelText(mnemonicLabel);
            mnemonicLabel = nullptr;
        }
        if (view) {
            h->view = view;
            view->h = h;
            h->model = new AfxListModel(h);
            h->model->setParent(view);
            view->setModel(h->model);
        }
        if (it.kind == AFX_CTL_COMBO_EDIT || it.kind == AFX_CTL_COMBO_LIST) {
            h->comboData.assign(it.items.size(), 0);
            // The closed box is as high as an edit; the template height includes the dropped list.
            RECT er{0, 0, 0, 12};
            AfxMapDialogRect(tmpl, &er);
            r.bottom = r.top + er.bottom;
        }
        w->setGeometry(int(r.left), int(r.top), int(r.right - r.left), int(r.bottom - r.top));
        FitText(w, int(r.right - r.left));
        w->setEnabled(!(it.state & AFX_STATE_DISABLED));
        w->setVisible(!(it.state & AFX_STATE_HIDDEN));
        HookControl(h);
    }
    // Frames lie behind the controls they surround, whatever their template order.
    for (QWidget* g : groups)
        g->lower();
}

} // namespace afx

// ---------------------------------------------------------------------------------------------
// CButton, CEdit.
int CButton::GetCheck() const {
    auto* b = afx::IsUsable(m_hWnd) ? qobject_cast<QAbstractButton*>(m_hWnd->widget.data()) : nullptr;
    return (b && b->isCheckable() && b->isChecked()) ? BST_CHECKED : BST_UNCHECKED;
}

void CButton::SetCheck(int nCheck) {
    auto* b = afx::IsUsable(m_hWnd) ? qobject_cast<QAbstractButton*>(m_hWnd->widget.data()) : nullptr;
    if (b && b->isCheckable()) b->setChecked(nCheck != BST_UNCHECKED);
}

void CEdit::ReplaceSel(LPCTSTR lpszNewText, BOOL) {
    if (QLineEdit* e = afx::EditOf(m_hWnd)) e->insert(QString::fromUtf8(lpszNewText ? lpszNewText : ""));
}

BOOL CEdit::SetReadOnly(BOOL bReadOnly) {
    QLineEdit* e = afx::EditOf(m_hWnd);
    if (!e) return FALSE;
    e->setReadOnly(bReadOnly != FALSE);
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// CComboBox.
int CComboBox::GetCount() const {
    QComboBox* c = afx::ComboOf(m_hWnd);
    return c ? c->count() : CB_ERR;
}

int CComboBox::GetCurSel() const {
    return afx::ComboOf(m_hWnd) ? m_hWnd->curSel : CB_ERR;
}

int CComboBox::SetCurSel(int nSelect) {
    QComboBox* c = afx::ComboOf(m_hWnd);
    if (!c) return CB_ERR;
    const bool valid = nSelect >= 0 && nSelect < c->count();
    m_hWnd->curSel = valid ? nSelect : -1;
    c->setCurrentIndex(m_hWnd->curSel);
    // The edit shows the item even when Qt's own index did not change.
    if (c->isEditable()) c->setEditText(valid ? c->itemText(nSelect) : QString());
    return valid ? nSelect : CB_ERR;
}

int CComboBox::InsertString(int nIndex, LPCTSTR s) {
    QComboBox* c = afx::ComboOf(m_hWnd);
    if (!c || nIndex < -1 || nIndex > c->count()) return CB_ERR;
    const int at = nIndex < 0 ? c->count() : nIndex;
    const QString keep = c->currentText();
    c->insertItem(at, QString::fromUtf8(s ? s : ""));
    m_hWnd->comboData.insert(m_hWnd->comboData.begin() + at, 0);
    if (m_hWnd->curSel >= at) ++m_hWnd->curSel;
    c->setCurrentIndex(m_hWnd->curSel);
    if (c->isEditable()) c->setEditText(keep);
    return at;
}

int CComboBox::DeleteString(UINT nIndex) {
    QComboBox* c = afx::ComboOf(m_hWnd);
    if (!c || int(nIndex) >= c->count()) return CB_ERR;
    const QString keep = c->currentText();
    c->removeItem(int(nIndex));
    m_hWnd->comboData.erase(m_hWnd->comboData.begin() + nIndex);
    if (m_hWnd->curSel == int(nIndex))
        m_hWnd->curSel = -1;
    else if (m_hWnd->curSel > int(nIndex))
        --m_hWnd->curSel;
    c->setCurrentIndex(m_hWnd->curSel);
    if (c->isEditable()) c->setEditText(keep);
    return c->count();
}

void CComboBox::ResetContent() {
    QComboBox* c = afx::ComboOf(m_hWnd);
    if (!c) return;
    c->clear();
    m_hWnd->comboData.clear();
    m_hWnd->curSel = -1;
    if (c->isEditable()) c->setEditText(QString());
}

int CComboBox::GetLBText(int nIndex, LPTSTR lpszText) const {
    QComboBox* c = afx::ComboOf(m_hWnd);
    if (!c || nIndex < 0 || nIndex >= c->count() || !lpszText) return CB_ERR;
    const std::string s = c->itemText(nIndex).toStdString();
    std::memcpy(lpszText, s.c_str(), s.size() + 1);
    return int(s.size());
}

void CComboBox::GetLBText(int nIndex, CString& rString) const {
    QComboBox* c = afx::ComboOf(m_hWnd);
    rString = (c && nIndex >= 0 && nIndex < c->count()) ? c->itemText(nIndex).toStdString() : std::string();
}

int CComboBox::GetLBTextLen(int nIndex) const {
    QComboBox* c = afx::ComboOf(m_hWnd);
    if (!c || nIndex < 0 || nIndex >= c->count()) return CB_ERR;
    return int(c->itemText(nIndex).toStdString().size());
}

int CComboBox::SetItemData(int nIndex, DWORD_PTR d) {
    if (!afx::ComboOf(m_hWnd) || nIndex < 0 || size_t(nIndex) >= m_hWnd->comboData.size()) return CB_ERR;
    m_hWnd->comboData[size_t(nIndex)] = d;
    return 0;
}

DWORD_PTR CComboBox::GetItemData(int nIndex) const {
    if (!afx::ComboOf(m_hWnd) || nIndex < 0 || size_t(nIndex) >= m_hWnd->comboData.size())
        return DWORD_PTR(CB_ERR);
    return m_hWnd->comboData[size_t(nIndex)];
}

BOOL CComboBox::SetEditSel(int nStartChar, int nEndChar) {
    if (!afx::ComboOf(m_hWnd) || !afx::EditOf(m_hWnd)) return FALSE;
    SendMessage(EM_SETSEL, WPARAM(intptr_t(nStartChar)), LPARAM(nEndChar));
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// CListCtrl.
static bool IsList(HWND h) {
    return afx::IsUsable(h) && h->view && h->model;
}

int CListCtrl::InsertColumn(int nCol, LPCTSTR heading, int nFormat, int nWidth, int) {
    if (!IsList(m_hWnd) || nCol < 0) return -1;
    const int at = std::min<int>(nCol, int(m_hWnd->model->columns.size()));
    m_hWnd->model->AddColumn(at, {QString::fromUtf8(heading ? heading : ""), nFormat});
    if (nWidth >= 0) m_hWnd->view->setColumnWidth(at, nWidth);
    return at;
}

int CListCtrl::GetColumnWidth(int nCol) const {
    if (!IsList(m_hWnd) || nCol < 0 || size_t(nCol) >= m_hWnd->model->columns.size()) return 0;
    return m_hWnd->view->columnWidth(nCol);
}

BOOL CListCtrl::DeleteColumn(int nCol) {
    if (!IsList(m_hWnd) || nCol < 0 || size_t(nCol) >= m_hWnd->model->columns.size()) return FALSE;
    m_hWnd->model->RemoveColumn(nCol);
    return TRUE;
}

int CListCtrl::InsertItem(const LVITEM* p) {
    if (!IsList(m_hWnd) || !p || p->iSubItem != 0) return -1;
    const int n = int(m_hWnd->items.size());
    const int at = (p->iItem < 0 || p->iItem > n) ? n : p->iItem;
    AfxListItem item;
    item.cells.resize(1);
    if ((p->mask & LVIF_TEXT) && p->pszText != LPSTR_TEXTCALLBACK)
        item.cells[0].text = p->pszText ? p->pszText : "";
    if (p->mask & LVIF_PARAM) item.data = DWORD_PTR(p->lParam);
    m_hWnd->model->BeginInsert(at);
    m_hWnd->items.insert(m_hWnd->items.begin() + at, std::move(item));
    m_hWnd->model->EndInsert();
    if (m_hWnd->selectionMark >= at) ++m_hWnd->selectionMark;
    if ((p->mask & LVIF_STATE) && p->stateMask) SetItemState(at, p->state, p->stateMask);
    return at;
}

BOOL CListCtrl::DeleteItem(int nItem) {
    if (!IsList(m_hWnd) || nItem < 0 || size_t(nItem) >= m_hWnd->items.size()) return FALSE;
    afx::ListSetProgrammatic(m_hWnd, true);
    m_hWnd->model->BeginRemove(nItem, nItem);
    m_hWnd->items.erase(m_hWnd->items.begin() + nItem);
    m_hWnd->model->EndRemove();
    afx::ListSetProgrammatic(m_hWnd, false);
    // The mark follows its item; it is gone with it.
    if (m_hWnd->selectionMark == nItem)
        m_hWnd->selectionMark = -1;
    else if (m_hWnd->selectionMark > nItem)
        --m_hWnd->selectionMark;
    return TRUE;
}

BOOL CListCtrl::DeleteAllItems() {
    if (!IsList(m_hWnd)) return FALSE;
    afx::ListSetProgrammatic(m_hWnd, true);
    m_hWnd->model->BeginReset();
    m_hWnd->items.clear();
    m_hWnd->model->EndReset();
    afx::ListSetProgrammatic(m_hWnd, false);
    m_hWnd->selectionMark = -1;
    return TRUE;
}

int CListCtrl::GetItemCount() const {
    return IsList(m_hWnd) ? int(m_hWnd->items.size()) : 0;
}

BOOL CListCtrl::SetItemData(int nItem, DWORD_PTR d) {
    if (!IsList(m_hWnd) || nItem < 0 || size_t(nItem) >= m_hWnd->items.size()) return FALSE;
    m_hWnd->items[size_t(nItem)].data = d;
    return TRUE;
}

DWORD_PTR CListCtrl::GetItemData(int nItem) const {
    if (!IsList(m_hWnd) || nItem < 0 || size_t(nItem) >= m_hWnd->items.size()) return 0;
    return m_hWnd->items[size_t(nItem)].data;
}

BOOL CListCtrl::SetItemText(int nItem, int nSubItem, LPCTSTR s) {
    if (!IsList(m_hWnd) || nItem < 0 || size_t(nItem) >= m_hWnd->items.size() || nSubItem < 0) return FALSE;
    auto& cells = m_hWnd->items[size_t(nItem)].cells;
    if (cells.size() <= size_t(nSubItem)) cells.resize(size_t(nSubItem) + 1);
    if (s == LPSTR_TEXTCALLBACK)
        cells[size_t(nSubItem)].text.reset();
    else
        cells[size_t(nSubItem)].text = s ? s : "";
    m_hWnd->model->Changed(nItem, nItem);
    return TRUE;
}

CString CListCtrl::GetItemText(int nItem, int nSubItem) const {
    return CString(afx::ListCellText(m_hWnd, nItem, nSubItem));
}

int CListCtrl::GetItemText(int nItem, int nSubItem, LPTSTR buf, int nLen) const {
    if (!buf || nLen <= 0) return 0;
    const std::string s = afx::ListCellText(m_hWnd, nItem, nSubItem);
    const int n = std::min<int>(int(s.size()), nLen - 1);
    std::memcpy(buf, s.data(), size_t(n));
    buf[n] = '\0';
    return n;
}

int CListCtrl::GetSelectionMark() const {
    return IsList(m_hWnd) ? m_hWnd->selectionMark : -1;
}

int CListCtrl::SetSelectionMark(int iIndex) {
    if (!IsList(m_hWnd)) return -1;
    const int previous = m_hWnd->selectionMark;
    m_hWnd->selectionMark = (iIndex >= 0 && size_t(iIndex) < m_hWnd->items.size()) ? iIndex : -1;
    return previous;
}

BOOL CListCtrl::SetItemState(int nItem, UINT nState, UINT nMask) {
    if (!IsList(m_hWnd)) return FALSE;
    const int n = int(m_hWnd->items.size());
    if (nItem >= n || nItem < -1) return FALSE;
    QItemSelectionModel* sel = m_hWnd->view->selectionModel();
    afx::ListSetProgrammatic(m_hWnd, true);
    const int first = nItem < 0 ? 0 : nItem, last = nItem < 0 ? n - 1 : nItem;
    for (int i = first; i <= last; ++i) {
        const QModelIndex idx = m_hWnd->model->index(i, 0);
        if (nMask & LVIS_SELECTED) {
            QItemSelectionModel::SelectionFlags f = QItemSelectionModel::Rows;
            if (nState & LVIS_SELECTED)
                f |= (m_hWnd->style & LVS_SINGLESEL) ? QItemSelectionModel::ClearAndSelect
                                                     : QItemSelectionModel::Select;
            else
                f |= QItemSelectionModel::Deselect;
            sel->select(idx, f);
        }
        if ((nMask & LVIS_FOCUSED) && (nState & LVIS_FOCUSED))
            sel->setCurrentIndex(idx, QItemSelectionModel::NoUpdate);
    }
    afx::ListSetProgrammatic(m_hWnd, false);
    return TRUE;
}

UINT CListCtrl::GetItemState(int nItem, UINT nMask) const {
    if (!IsList(m_hWnd) || nItem < 0 || size_t(nItem) >= m_hWnd->items.size()) return 0;
    const QModelIndex idx = m_hWnd->model->index(nItem, 0);
    UINT s = 0;
    if (m_hWnd->view->selectionModel()->isRowSelected(nItem, QModelIndex())) s |= LVIS_SELECTED;
    if (m_hWnd->view->selectionModel()->currentIndex().row() == idx.row() &&
        m_hWnd->view->selectionModel()->currentIndex().isValid())
        s |= LVIS_FOCUSED;
    return s & nMask;
}

int CListCtrl::GetNextItem(int nItem, int nFlags) const {
    if (!IsList(m_hWnd)) return -1;
    const int n = int(m_hWnd->items.size());
    for (int i = nItem < 0 ? 0 : nItem + 1; i < n; ++i) {
        const UINT s = GetItemState(i, LVIS_SELECTED | LVIS_FOCUSED);
        if ((nFlags & LVNI_SELECTED) && !(s & LVIS_SELECTED)) continue;
        if ((nFlags & LVNI_FOCUSED) && !(s & LVIS_FOCUSED)) continue;
        return i;
    }
    return -1;
}

UINT CListCtrl::GetSelectedCount() const {
    if (!IsList(m_hWnd)) return 0;
    return UINT(m_hWnd->view->selectionModel()->selectedRows().size());
}

BOOL CListCtrl::EnsureVisible(int nItem, BOOL) {
    if (!IsList(m_hWnd) || nItem < 0 || size_t(nItem) >= m_hWnd->items.size()) return FALSE;
    m_hWnd->view->scrollTo(m_hWnd->model->index(nItem, 0));
    return TRUE;
}

BOOL CListCtrl::RedrawItems(int nFirst, int nLast) {
    if (!IsList(m_hWnd)) return FALSE;
    m_hWnd->model->Changed(std::max(0, nFirst), std::min(nLast, int(m_hWnd->items.size()) - 1));
    m_hWnd->view->viewport()->update();
    return TRUE;
}

DWORD CListCtrl::SetExtendedStyle(DWORD dwNewStyle) {
    if (!IsList(m_hWnd)) return 0;
    const DWORD previous = m_hWnd->exStyle;
    m_hWnd->exStyle = dwNewStyle;
    m_hWnd->view->setAllColumnsShowFocus(true);
    return previous;
}

DWORD CListCtrl::GetExtendedStyle() const {
    return IsList(m_hWnd) ? m_hWnd->exStyle : 0;
}

void CListCtrl::CancelEditLabel() {
    if (!IsList(m_hWnd)) return;
    QWidget* editor = m_hWnd->view->indexWidget(m_hWnd->view->currentIndex());
    if (!editor) editor = m_hWnd->view->focusWidget() != m_hWnd->view ? m_hWnd->view->focusWidget() : nullptr;
    if (editor && m_hWnd->view->isAncestorOf(editor))
        QMetaObject::invokeMethod(
            m_hWnd->view, "closeEditor", Q_ARG(QWidget*, editor),
            Q_ARG(QAbstractItemDelegate::EndEditHint, QAbstractItemDelegate::RevertModelCache));
}
