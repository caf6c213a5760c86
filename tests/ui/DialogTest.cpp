// The page inside the kit's real settings dialog, reached through drvDriverDialog: what reaches
// the settings handle on OK and on Cancel, and a function added on the page that the driver
// library then reads from a libmodbus slave on loopback.
#include "PageRig.h"

#include <chrono>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "ChildProcess.h"
#include "drvapi.h"
#include "platform/kit/dialog/KitIOPage.h"
#include "zelvor.h"

namespace uitest {
namespace {

// A settings value of "Name=Value" texts.
class Settings {
  public:
    explicit Settings(const std::vector<std::pair<std::string, std::string>>& s) : h(hvCreate()) {
        hvDim(h, HV_TYPE_VARIANT_ARRAY, uint16_t(s.size()));
        for (size_t i = 0; i < s.size(); ++i)
            hvSetElemStr(h, uint16_t(i), (s[i].first + "=" + s[i].second).c_str());
    }
    ~Settings() { hvRelease(h); }
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    std::vector<std::string> Texts() const {
        std::vector<std::string> t;
        for (uint16_t i = 0; i < hvGetCount(h); ++i) {
            const char* s = nullptr;
            t.push_back(hvGetElemStr(h, i, &s) && s ? s : "");
        }
        return t;
    }
    HVALUE h;
};

// Runs the dialog with a script that acts on the Modbus page once the sheet is up.
class DriverDialog : public ::testing::Test {
  protected:
    int16_t Run(HVALUE settings, std::function<void(CPropertySheet*, CModbusConfigPage*)> script,
                void* hwndParent = nullptr) {
        drvSetSettingsHandle(settings);
        ui.onSheetShown = [script](CPropertySheet* sheet) {
            CModbusConfigPage* page = nullptr;
            for (int i = 0; i < sheet->GetPageCount() && !page; ++i)
                page = dynamic_cast<CModbusConfigPage*>(sheet->GetPage(i));
            ASSERT_NE(page, nullptr);
            ASSERT_TRUE(sheet->SetActivePage(page));
            AfxPumpMessages();
            script(sheet, page);
        };
        return drvDriverDialog(hwndParent);
    }
    static void AddWordFunction(CModbusConfigPage* page) {
        auto item = [page](int id) { return page->GetDlgItem(id); };
        AfxUserClick(item(IDC_ADD));
        AfxUserSelect(static_cast<CComboBox*>(item(IDC_READ)), 2); // "03", Write follows to "16"
        AfxUserSelect(static_cast<CComboBox*>(item(IDC_DATA)), 5); // "word"
        AfxUserClick(item(IDC_EDITOR_OK));
        AfxPumpMessages();
    }
    CScriptedUserInterface ui;
};

TEST_F(DriverDialog, OkStoresThePageAndCancelLeavesTheHandleAlone) {
    for (int button : {PSBTN_OK, PSBTN_CANCEL}) {
        SCOPED_TRACE(button == PSBTN_OK ? "OK" : "Cancel");
        Settings settings({{"IO.Type", "Serial"},
                           {"Varnel.ModbusMode", "0"},
                           {"Varnel.Olderaddr", "0"},
                           {"Varnel.ConfigFile", FunctionsText(Words({1}))}});
        const auto before = settings.Texts();
        const int16_t result = Run(settings.h, [button](CPropertySheet* sheet, CModbusConfigPage* page) {
            AfxUserClick(page->GetDlgItem(IDC_OLDER_ADDRESS));
            AddWordFunction(page);
            sheet->PressButton(button);
        });
        EXPECT_FALSE(ui.sheetLeftOpen);
        if (button == PSBTN_CANCEL) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(settings.Texts(), before);
            continue;
        }
        EXPECT_EQ(result, 1);
        CConfigData stored(settings.h);
        EXPECT_EQ(stored.GetInt("Varnel.Olderaddr", -1), 1);
        CString text;
        stored.GetStr("Varnel.ConfigFile", text);
        const auto table = Parse(text);
        ASSERT_EQ(table.size(), 2u);
        EXPECT_EQ(table[1].wFunction, 2);
        EXPECT_EQ(table[1].byReadCode, 3);
        EXPECT_EQ(table[1].byWriteCode, 16);
        EXPECT_EQ(table[1].byDataType, DT_WORD);
    }
}

TEST_F(DriverDialog, OkIntoAValueThatIsGoneIsNotAnAcceptance) {
    // The host's settings value was released: nothing can be stored, so OK must not answer 1.
    const HVALUE gone = hvCreate();
    hvRelease(gone);
    const int16_t result =
        Run(gone, [](CPropertySheet* sheet, CModbusConfigPage*) { sheet->PressButton(PSBTN_OK); });
    EXPECT_FALSE(ui.sheetLeftOpen);
    EXPECT_EQ(result, -1);
}

TEST_F(DriverDialog, QuestionAnsweredNoKeepsTheSheetOpen) {
    Settings settings({{"IO.Type", "Serial"}, {"Varnel.ModbusMode", "2"}});
    const auto before = settings.Texts();
    ui.messageBoxAnswers = {IDNO};
    bool openAfterNo = false;
    const int16_t result = Run(settings.h, [&](CPropertySheet* sheet, CModbusConfigPage*) {
        sheet->PressButton(PSBTN_OK);
        openAfterNo = sheet->IsOpen() != FALSE;
        sheet->PressButton(PSBTN_CANCEL);
    });
    EXPECT_TRUE(openAfterNo);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(settings.Texts(), before);
}

// ---------------------------------------------------------------------------------------------
// Every way to end the sheet, as the user, a program or the system ends it.

// The sheet's own window and buttons, as the user sees them.
QDialog* SheetWindow() {
    return qobject_cast<QDialog*>(QApplication::activeModalWidget());
}
QPushButton* SheetButton(const char* text) {
    QDialog* d = SheetWindow();
    for (QPushButton* b :
         d ? d->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly) : QList<QPushButton*>())
        if (b->text() == text) return b;
    ADD_FAILURE() << "no sheet button " << text;
    return nullptr;
}
void Press(QPushButton* b) {
    if (b) QTest::mouseClick(b, Qt::LeftButton);
    AfxPumpMessages();
}
// A key where the focus is, as the keyboard gives it.
void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr) << "no focus for the key";
    QTest::keyClick(focus->window()->windowHandle(), key, modifiers);
    AfxPumpMessages();
}

// What the platform sends when the window's close box is pressed.
void CloseBox() {
    QCloseEvent close;
    QCoreApplication::sendEvent(SheetWindow()->windowHandle(), &close);
    AfxPumpMessages();
}

// The user's two changes on the Modbus page: one before an Apply, one after it.
void FirstChange(CModbusConfigPage* page) {
    AfxUserClick(page->GetDlgItem(IDC_OLDER_ADDRESS)); // "Use Older Address" ticked off
    AfxPumpMessages();
}
void SecondChange(CModbusConfigPage* page) {
    AfxUserType(page->GetDlgItem(IDC_DEFAULT_SLAVE), "9");
    AfxUserFocus(page->GetDlgItem(IDC_FUNCTION_LIST));
    AfxPumpMessages();
}

enum Stored { NOTHING, FIRST, BOTH };

struct Ending {
    const char* name;
    std::function<void(CPropertySheet*, CModbusConfigPage*)> end; // after the first change
    int16_t answer;
    Stored stored;
};

const Ending kEndings[] = {
    {"the OK button",
     [](CPropertySheet*, CModbusConfigPage* p) {
         SecondChange(p);
         Press(SheetButton("OK"));
     },
     1, BOTH},
    {"Enter",
     [](CPropertySheet*, CModbusConfigPage* p) {
         SecondChange(p);
         AfxUserFocus(p->GetDlgItem(IDC_DEFAULT_SLAVE));
         Key(Qt::Key_Return);
     },
     1, BOTH},
    {"PSM_PRESSBUTTON OK",
     [](CPropertySheet* s, CModbusConfigPage* p) {
         SecondChange(p);
         s->SendMessage(PSM_PRESSBUTTON, PSBTN_OK);
     },
     1, BOTH},
    {"PSM_PRESSBUTTON OK from the page",
     [](CPropertySheet*, CModbusConfigPage* p) {
         SecondChange(p);
         p->GetParent()->SendMessage(PSM_PRESSBUTTON, PSBTN_OK);
     },
     1, BOTH},
    {"the Cancel button",
     [](CPropertySheet*, CModbusConfigPage* p) {
         SecondChange(p);
         Press(SheetButton("Cancel"));
     },
     -1, NOTHING},
    {"Escape",
     [](CPropertySheet*, CModbusConfigPage* p) {
         SecondChange(p);
         Key(Qt::Key_Escape);
     },
     -1, NOTHING},
    {"the close box",
     [](CPropertySheet*, CModbusConfigPage* p) {
         SecondChange(p);
         CloseBox();
     },
     -1, NOTHING},
    {"WM_CLOSE",
     [](CPropertySheet* s, CModbusConfigPage* p) {
         SecondChange(p);
         s->SendMessage(WM_CLOSE);
     },
     -1, NOTHING},
    {"PSM_PRESSBUTTON Cancel",
     [](CPropertySheet* s, CModbusConfigPage* p) {
         SecondChange(p);
         s->SendMessage(PSM_PRESSBUTTON, PSBTN_CANCEL);
     },
     -1, NOTHING},
    {"Apply then Cancel",
     [](CPropertySheet*, CModbusConfigPage* p) {
         Press(SheetButton("&Apply"));
         SecondChange(p);
         Press(SheetButton("Cancel"));
     },
     1, FIRST},
    {"Apply then the close box",
     [](CPropertySheet* s, CModbusConfigPage* p) {
         s->SendMessage(PSM_PRESSBUTTON, PSBTN_APPLYNOW);
         SecondChange(p);
         CloseBox();
     },
     1, FIRST},
    {"Apply then OK",
     [](CPropertySheet*, CModbusConfigPage* p) {
         Press(SheetButton("&Apply"));
         SecondChange(p);
         Press(SheetButton("OK"));
     },
     1, BOTH},
    {"a page refuses OK: the mode question answered No",
     [](CPropertySheet* s, CModbusConfigPage* p) {
         SecondChange(p);
         // ModbusTCP on a serial line: the question, answered No, keeps the sheet open.
         AfxUserSelect(static_cast<CComboBox*>(p->GetDlgItem(IDC_MODBUS_MODE)), 2);
         Press(SheetButton("OK"));
         EXPECT_TRUE(s->IsOpen());
         Press(SheetButton("Cancel"));
     },
     -1, NOTHING},
    {"a page refuses OK: a number out of range",
     [](CPropertySheet* s, CModbusConfigPage* p) {
         SecondChange(p);
         ASSERT_TRUE(s->SetActivePage(0));
         AfxUserType(s->GetPage(0)->GetDlgItem(CKitIOPage::IDC_PORT), "0");
         Press(SheetButton("OK"));
         EXPECT_TRUE(s->IsOpen());
         Press(SheetButton("Cancel"));
     },
     -1, NOTHING},
};

TEST_F(DriverDialog, EveryEndingAnswersAndStoresWhatThePagesAccepted) {
    for (const Ending& e : kEndings) {
        SCOPED_TRACE(e.name);
        Settings settings({{"IO.Type", "Serial"},
                           {"IO.Serial.Port", "1"},
                           {"Varnel.ModbusMode", "0"},
                           {"Varnel.Olderaddr", "1"},
                           {"Varnel.DefaultSlaveAddress", "1"},
                           {"Varnel.ConfigFile", FunctionsText(Words({1}))}});
        const auto before = settings.Texts();
        QWidget host;
        host.setWindowTitle("Host");
        host.show();
        host.activateWindow();
        QApplication::setActiveWindow(&host);
        bool ownedAndBlocking = false;
        ui.messageBoxes.clear();
        const int16_t answer = Run(
            settings.h,
            [&](CPropertySheet* sheet, CModbusConfigPage* page) {
                QDialog* d = SheetWindow();
                ownedAndBlocking =
                    d && d->windowHandle()->transientParent() == host.windowHandle() && d->isModal();
                FirstChange(page);
                e.end(sheet, page);
            },
            reinterpret_cast<void*>(host.winId()));
        AfxPumpMessages();
        EXPECT_FALSE(ui.sheetLeftOpen);
        EXPECT_TRUE(ownedAndBlocking) << "the sheet was not the host's modal window";
        EXPECT_EQ(answer, e.answer);
        CConfigData stored(settings.h);
        if (e.stored == NOTHING) {
            EXPECT_EQ(settings.Texts(), before);
        } else {
            EXPECT_EQ(stored.GetInt("Varnel.Olderaddr", -1), 0);
            EXPECT_EQ(stored.GetUInt("Varnel.DefaultSlaveAddress", 0), e.stored == BOTH ? 9u : 1u);
        }
        EXPECT_TRUE(host.isEnabled());
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_EQ(QApplication::activeWindow(), &host) << "the host's window is not active again";
    }
}

TEST_F(DriverDialog, OwnerWindowGoingAwayEndsTheSheetAsACancel) {
    Settings settings({{"IO.Type", "Serial"}, {"Varnel.Olderaddr", "1"}});
    const auto before = settings.Texts();
    auto* host = new QWidget;
    host->show();
    bool pageWindowsGone = false;
    const int16_t answer = Run(
        settings.h,
        [&](CPropertySheet* sheet, CModbusConfigPage* page) {
            FirstChange(page);
            delete host;
            pageWindowsGone = !sheet->IsOpen() && page->m_hWnd == nullptr;
        },
        reinterpret_cast<void*>(host->winId()));
    EXPECT_TRUE(pageWindowsGone);
    EXPECT_FALSE(ui.sheetLeftOpen);
    EXPECT_EQ(answer, -1);
    EXPECT_EQ(settings.Texts(), before);
}

TEST_F(DriverDialog, QuitAskedOfTheApplicationEndsTheSheetAsACancelAndStaysForItsLoop) {
    // The host's own loop runs and opens the dialog from it, as a host's menu entry does.
    Settings settings({{"IO.Type", "Serial"}, {"Varnel.Olderaddr", "1"}});
    const auto before = settings.Texts();
    int16_t answer = 0;
    QTimer::singleShot(0, [&] {
        answer = Run(settings.h, [](CPropertySheet*, CModbusConfigPage* page) {
            FirstChange(page);
            QCoreApplication::exit(7);
        });
    });
    // A loop that the quit did not reach would wait here for ever: a watchdog ends it.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(20000);
    EXPECT_EQ(QApplication::exec(), 7);
    EXPECT_EQ(answer, -1);
    EXPECT_EQ(settings.Texts(), before);
}

// ---------------------------------------------------------------------------------------------
// Round trip: the page's table drives the driver library against a slave.

// The libmodbus slave of the integration tests, on a free loopback port ("READY <port>").
struct Slave : ChildProcess {
    Slave() : ChildProcess({LIBMODBUS_SLAVE, "tcp"}) {}
    int Port() { return WaitReady(); }
};

// The driver library as a host loads it.
struct Library {
    Library() : lib(dlopen(MODBUSDRV_SO, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
        if (!lib) return;
        setSettings = reinterpret_cast<decltype(setSettings)>(dlsym(lib, "drvSetSettingsHandle"));
        start = reinterpret_cast<decltype(start)>(dlsym(lib, "drvStartComm"));
        stop = reinterpret_cast<decltype(stop)>(dlsym(lib, "drvStopComm"));
        io = reinterpret_cast<decltype(io)>(dlsym(lib, "drvIO"));
    }
    ~Library() {
        if (lib) dlclose(lib);
    }
    bool Ok() const { return lib && setSettings && start && stop && io; }
    void* lib;
    void (*setSettings)(HVALUE) = nullptr;
    int16_t (*start)(uint16_t, uint16_t, uint16_t, uint16_t) = nullptr;
    int16_t (*stop)(uint16_t, uint16_t, uint16_t, uint16_t) = nullptr;
    int16_t (*io)(DRV_IO_REQUEST*, HVALUE) = nullptr;
};

TEST_F(DriverDialog, FunctionAddedOnThePageIsReadFromASlave) {
    Slave slave;
    const int port = slave.Port();
    ASSERT_GT(port, 0);
    Settings settings({{"IO.Type", "Ethernet"},
                       {"IO.Ethernet.MainIP", "127.0.0.1"},
                       {"IO.Ethernet.MainPort", std::to_string(port)},
                       {"IO.TimeoutMs", "1000"},
                       {"IO.TransferTimeoutMs", "3000"},
                       {"IO.Retries", "0"},
                       {"Varnel.ModbusMode", "2"},
                       {"Varnel.Olderaddr", "0"},
                       {"Varnel.ConfigFile", FunctionsText({{1, 1, 15, 0, 0}})}});
    const int16_t result = Run(settings.h, [](CPropertySheet* sheet, CModbusConfigPage* page) {
        AddWordFunction(page);
        sheet->PressButton(PSBTN_OK);
    });
    ASSERT_EQ(result, 1);
    EXPECT_TRUE(ui.messageBoxes.empty());

    Library driver;
    ASSERT_TRUE(driver.Ok()) << dlerror();
    driver.setSettings(settings.h);
    ASSERT_EQ(driver.start(0, 0, 0, 0), 1);
    HVALUE value = hvCreate();
    DRV_IO_REQUEST r{};
    r.wVersion = DRV_IO_REQUEST_VERSION;
    r.wOperation = DRV_OP_BLOCK_READ;
    r.wCount = 3;
    r.wSize = 3;
    r.N1 = 1;
    r.N2 = 2; // the function added on the page
    r.N4 = 20;
    const int16_t read = driver.io(&r, value);
    driver.stop(0, 0, 0, 0);
    EXPECT_EQ(read, 1);
    for (uint16_t i = 0; i < 3; ++i) {
        uint32_t v = 0;
        EXPECT_TRUE(hvGetElemU32(value, i, &v));
        EXPECT_EQ(v, 30020u + i) << i;
    }
    hvRelease(value);
}

} // namespace
} // namespace uitest
