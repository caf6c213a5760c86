// The page driven with Qt Test's own input: mouse presses and releases, key presses, Tab and
// double clicks go through Qt's event path to the page's widgets, as a user's do, instead of the
// layer's user actions.
#include <QAbstractItemView>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "PageRig.h"
#include "platform/mfc/qt/AfxInternal.h"

namespace uitest {
namespace {

class PageQtTest : public PageRig {
  protected:
    QWidget* Widget(int id) const { return Item(id)->m_hWnd->widget; }
    QLineEdit* LineEdit(int id) const { return afx::EditOf(Item(id)->m_hWnd); }
    void MouseClick(int id) {
        QTest::mouseClick(Widget(id), Qt::LeftButton);
        AfxPumpMessages();
    }
    // Selects the edit's text with the keyboard and types over it, key by key.
    void KeyIn(int id, const char* text) {
        QLineEdit* e = LineEdit(id);
        QTest::mouseClick(e, Qt::LeftButton);
        QTest::keyClick(e, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(e, text);
        AfxPumpMessages();
    }
    void Tab(int id) {
        QTest::keyClick(Widget(id), Qt::Key_Tab);
        AfxPumpMessages();
    }
    QAbstractItemView* ListView() const {
        return qobject_cast<QAbstractItemView*>(Widget(IDC_FUNCTION_LIST));
    }
};

TEST_F(PageQtTest, MouseOnTheSwapDelayBoxEnablesTheDelay) {
    Open();
    ASSERT_TRUE(qobject_cast<QCheckBox*>(Widget(IDC_USE_SWAP_DELAY)));
    for (bool on : {true, false, true}) {
        MouseClick(IDC_USE_SWAP_DELAY);
        EXPECT_EQ(Item(IDC_SWAP_DELAY)->IsWindowEnabled() != FALSE, on);
        EXPECT_EQ(Item(IDC_SWAP_DELAY_UNIT)->IsWindowEnabled() != FALSE, on);
        EXPECT_EQ(config.GetInt("Varnel.UseSwapAddressDelay", -1), on ? 1 : 0);
    }
}

TEST_F(PageQtTest, TypedDefaultSlaveAddressIsCheckedWhenTabLeavesIt) {
    const struct {
        const char* keys;
        const char* shown; // the edit takes digits only
        bool refused;
    } cases[] = {{"300", "300", true}, {"0", "0", true}, {"4x2", "42", false}, {"255", "255", false}};
    Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        ui.messageBoxes.clear();
        KeyIn(IDC_DEFAULT_SLAVE, c.keys);
        EXPECT_STREQ(Text(IDC_DEFAULT_SLAVE), c.shown);
        Tab(IDC_DEFAULT_SLAVE);
        if (c.refused) {
            ASSERT_EQ(ui.messageBoxes.size(), 1u);
            EXPECT_STREQ(
                ui.messageBoxes[0].text,
                "Invalid default slave address: address must be from 1 to 255!\nPlease specify an valid "
                "address!");
            EXPECT_EQ(CWnd::GetFocus(), Item(IDC_DEFAULT_SLAVE)); // back for a correction
        } else {
            EXPECT_TRUE(ui.messageBoxes.empty());
            EXPECT_NE(CWnd::GetFocus(), Item(IDC_DEFAULT_SLAVE));
        }
    }
}

TEST_F(PageQtTest, AddTypeAndOkWithMouseAndKeys) {
    OpenWith(Words({1, 2}));
    MouseClick(IDC_ADD);
    EXPECT_FALSE(ListEnabled());
    EXPECT_STREQ(Text(IDC_FUNCTION), "03"); // the first free number
    KeyIn(IDC_FUNCTION, "17");
    MouseClick(IDC_EDITOR_OK);
    EXPECT_TRUE(ui.messageBoxes.empty()) << MessageTexts()[0];
    EXPECT_TRUE(ListEnabled());
    EXPECT_EQ(Numbers(), (std::vector<std::string>{"01", "02", "17"}));
    const auto stored = CloseAndStored();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[2].wFunction, 17);
}

TEST_F(PageQtTest, DoubleClickOnARowOpensItForEditing) {
    OpenWith(Words({4, 6}));
    QAbstractItemView* view = ListView();
    ASSERT_TRUE(view);
    const QPoint row = view->visualRect(view->model()->index(1, 0)).center();
    // A double click as Qt delivers it: press, release, double-click press, release.
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, row);
    AfxPumpMessages();
    EXPECT_FALSE(ListEnabled());
    EXPECT_EQ(page->GetEditorMode(), 0);
    EXPECT_STREQ(Text(IDC_FUNCTION), "06");
    MouseClick(IDC_EDITOR_CANCEL);
    EXPECT_TRUE(ListEnabled());
}

} // namespace
} // namespace uitest
