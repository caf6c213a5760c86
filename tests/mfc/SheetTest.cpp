// The property sheet rules, the settings dialog over the bag, the scripted message boxes and
// file dialogs, rendering to a PNG and the refusal without a display.
#include <gtest/gtest.h>

#include <thread>

#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "halvex.h"
#include "platform/kit/dialog/KitIOPage.h"
#include "platform/mfc/afxwin.h"

extern char** environ;

namespace {

enum { IDC_VALUE = 20 };

const AFX_DLGTEMPLATE kPageTemplate = {
    902,
    "Probe",
    "MS Sans Serif",
    8,
    120,
    60,
    0,
    {{IDC_VALUE, AFX_CTL_EDIT, "", 10, 10, 60, 12, WS_BORDER, 0, {}}},
};

// A page that records what the sheet asks of it, in one log shared by all pages.
class ProbePage : public CPropertyPage {
  public:
    ProbePage(const char* name, std::vector<std::string>* log)
        : CPropertyPage(&kPageTemplate), m_name(name), m_log(log) {
        SetTitle(name);
    }
    void DoDataExchange(CDataExchange* pDX) override { DDX_Text(pDX, IDC_VALUE, value); }
    BOOL OnInitDialog() override {
        Note("init");
        return CPropertyPage::OnInitDialog();
    }
    BOOL OnKillActive() override {
        Note("kill");
        return CPropertyPage::OnKillActive();
    }
    BOOL OnApply() override {
        Note("apply");
        if (refuseApply) {
            --refuseApply;
            return FALSE;
        }
        return TRUE;
    }
    afx_msg void OnDestroy() override {
        Note("destroy");
        CPropertyPage::OnDestroy();
    }
    void Note(const char* what) { m_log->push_back(m_name + " " + what); }

    CString value;
    int refuseApply = 0;

  private:
    std::string m_name;
    std::vector<std::string>* m_log;
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ProbePage, CPropertyPage)
ON_WM_DESTROY()
END_MESSAGE_MAP()

class Sheet : public ::testing::Test {
  protected:
    std::vector<std::string> log;
    ProbePage a{"a", &log}, b{"b", &log};
    CScriptedUserInterface ui;
};

TEST_F(Sheet, PageWindowIsCreatedOnFirstShowAndValuesAreTakenOnLeaving) {
    CPropertySheet sheet("Title");
    sheet.AddPage(&a);
    sheet.AddPage(&b);
    ui.onSheetShown = [&](CPropertySheet* s) {
        EXPECT_NE(a.m_hWnd, nullptr);
        EXPECT_EQ(b.m_hWnd, nullptr);
        a.SetDlgItemText(IDC_VALUE, "typed");
        EXPECT_TRUE(s->SetActivePage(1));
        EXPECT_STREQ(a.value, "typed");
        EXPECT_NE(b.m_hWnd, nullptr);
        EXPECT_FALSE(a.IsWindowVisible());
        EXPECT_TRUE(b.IsWindowVisible());
        s->PressButton(PSBTN_OK);
    };
    EXPECT_EQ(sheet.DoModal(), IDOK);
    EXPECT_FALSE(ui.sheetLeftOpen);
    EXPECT_EQ(log, (std::vector<std::string>{"a init", "a kill", "b init", "b kill", "a apply", "b apply",
                                             "a destroy", "b destroy"}));
    EXPECT_EQ(a.m_hWnd, nullptr);
    EXPECT_EQ(b.m_hWnd, nullptr);
}

TEST_F(Sheet, ApplyRefusedKeepsTheSheetOpenOnThatPage) {
    CPropertySheet sheet("Title");
    sheet.AddPage(&a);
    sheet.AddPage(&b);
    b.refuseApply = 1;
    ui.onSheetShown = [&](CPropertySheet* s) {
        s->SetActivePage(1);
        s->SetActivePage(0);
        EXPECT_FALSE(s->PressButton(PSBTN_OK));
        EXPECT_TRUE(s->IsOpen());
        EXPECT_EQ(s->GetActiveIndex(), 1);
        EXPECT_TRUE(s->PressButton(PSBTN_OK));
    };
    EXPECT_EQ(sheet.DoModal(), IDOK);
    EXPECT_EQ(std::count(log.begin(), log.end(), "b apply"), 2);
}

TEST_F(Sheet, EveryEndDestroysTheCreatedWindowsBeforeReturning) {
    struct Case {
        const char* name;
        std::function<void(CPropertySheet*)> act;
        INT_PTR result;
    } cases[] = {
        {"cancel", [](CPropertySheet* s) { s->PressButton(PSBTN_CANCEL); }, IDCANCEL},
        {"left open", [](CPropertySheet*) {}, IDCANCEL},
        {"apply then cancel",
         [](CPropertySheet* s) {
             s->PressButton(PSBTN_APPLYNOW);
             s->PressButton(PSBTN_CANCEL);
         },
         IDOK}, // what Apply applied stays applied
        {"ok", [](CPropertySheet* s) { s->PressButton(PSBTN_OK); }, IDOK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        CPropertySheet sheet("Title");
        sheet.AddPage(&a);
        sheet.AddPage(&b);
        ui.onSheetShown = c.act;
        EXPECT_EQ(sheet.DoModal(), c.result);
        // b was never shown: it was neither created nor asked, nor destroyed.
        EXPECT_EQ(log.back(), "a destroy");
        EXPECT_EQ(std::count(log.begin(), log.end(), "b init"), 0);
        EXPECT_EQ(a.m_hWnd, nullptr);
    }
}

TEST_F(Sheet, ConfigDialogResultIsNegativeWhenCancelledAndCarriesTheTitle) {
    CConfigData config;
    IOLoadStandardSettings(config);
    CPtrList pages;
    pages.AddTail(&a);
    struct Case {
        int button;
        int result;
    } cases[] = {{PSBTN_OK, 1}, {PSBTN_CANCEL, -1}};
    for (const Case& c : cases) {
        CString title;
        ui.onSheetShown = [&](CPropertySheet* s) {
            s->GetWindowText(title);
            EXPECT_EQ(s->GetPageCount(), 2);
            s->PressButton(c.button);
        };
        EXPECT_EQ(IOConfigDialog(config, nullptr, "Modbus Extra Configuration", pages), c.result);
        EXPECT_STREQ(title, "Modbus Extra Configuration");
    }
}

TEST_F(Sheet, KitPageStoresCheckedValuesAndRefusesBadOnes) {
    CConfigData config;
    IOLoadStandardSettings(config);
    CPtrList pages;
    ui.messageBoxAnswers = {IDOK};
    ui.onSheetShown = [&](CPropertySheet* s) {
        CPropertyPage* kit = s->GetPage(0);
        kit->SetDlgItemText(CKitIOPage::IDC_PORT, "0");
        kit->SetDlgItemText(CKitIOPage::IDC_MAINIP, "10.0.0.9");
        EXPECT_FALSE(s->PressButton(PSBTN_OK));
        ASSERT_EQ(ui.messageBoxes.size(), 1u);
        EXPECT_STREQ(ui.messageBoxes[0].text, "Serial port: please enter a number from 1 to 256.");
        EXPECT_EQ(ui.messageBoxes[0].icon, UINT(MB_ICONERROR));
        EXPECT_EQ(ui.messageBoxes[0].pOwner, kit);
        CString ip;
        config.GetStr("IO.Ethernet.MainIP", ip);
        EXPECT_STREQ(ip, "127.0.0.1"); // a refused take stores nothing
        kit->SetDlgItemText(CKitIOPage::IDC_PORT, "5");
        auto* type = static_cast<CComboBox*>(kit->GetDlgItem(CKitIOPage::IDC_TYPE));
        AfxUserSelect(type, 1);
        EXPECT_FALSE(kit->GetDlgItem(CKitIOPage::IDC_PORT)->IsWindowEnabled());
        EXPECT_TRUE(s->PressButton(PSBTN_OK));
    };
    EXPECT_EQ(IOConfigDialog(config, nullptr, "T", pages), 1);
    EXPECT_EQ(config.GetUInt("IO.Serial.Port"), 5u);
    CString s;
    config.GetStr("IO.Ethernet.MainIP", s);
    EXPECT_STREQ(s, "10.0.0.9");
    config.GetStr("IO.Type", s);
    EXPECT_STREQ(s, "Ethernet");
}

TEST_F(Sheet, KitPageTakesWhatTheLinkTakes) {
    // Values the link accepts (0: the main port, 2000 ms, once a second; port 256) must never keep
    // an untouched sheet from closing, and missing keys must come back as the link would use them.
    CConfigData config;
    IOLoadStandardSettings(config);
    config.PutUInt("IO.Ethernet.PingTimeoutMs", 0);
    config.PutUInt("IO.RecoverPeriodSec", 0);
    config.PutUInt("IO.Serial.Port", 256);
    config.Remove("IO.Ethernet.BackupPort");
    CPtrList pages;
    ui.onSheetShown = [&](CPropertySheet* s) { EXPECT_TRUE(s->PressButton(PSBTN_OK)); };
    EXPECT_EQ(IOConfigDialog(config, nullptr, "T", pages), 1);
    EXPECT_TRUE(ui.messageBoxes.empty()) << ui.messageBoxes[0].text.c_str();
    EXPECT_EQ(config.GetUInt("IO.Ethernet.PingTimeoutMs", 99), 0u);
    EXPECT_EQ(config.GetUInt("IO.RecoverPeriodSec", 99), 0u);
    EXPECT_EQ(config.GetUInt("IO.Serial.Port", 99), 256u);
    EXPECT_EQ(config.GetUInt("IO.Ethernet.BackupPort", 99), 0u);
}

TEST_F(Sheet, KitPageKeepsStoredChoicesItDoesNotKnow) {
    CConfigData config;
    IOLoadStandardSettings(config);
    config.PutStr("IO.Type", "ethernet"); // not one of the page's types
    config.PutUInt("IO.Serial.Parity", 9);
    CPtrList pages;
    ui.onSheetShown = [&](CPropertySheet* s) {
        auto* type = static_cast<CComboBox*>(s->GetPage(0)->GetDlgItem(CKitIOPage::IDC_TYPE));
        EXPECT_EQ(type->GetCurSel(), -1);
        s->PressButton(PSBTN_OK);
    };
    EXPECT_EQ(IOConfigDialog(config, nullptr, "T", pages), 1);
    CString s;
    config.GetStr("IO.Type", s);
    EXPECT_STREQ(s, "ethernet");
    EXPECT_EQ(config.GetUInt("IO.Serial.Parity"), 9u);
}

TEST_F(Sheet, ScriptedMessageBoxesAndFileDialogsRecordAndAnswer) {
    CPropertySheet sheet("Title");
    sheet.AddPage(&a);
    ASSERT_TRUE(sheet.Create());
    ui.messageBoxAnswers = {IDYES};
    ui.fileAnswers = {{TRUE, "/tmp/x.ini"}};
    EXPECT_EQ(a.MessageBox("Sure?", "Modbus driver", MB_ICONWARNING | MB_YESNO), IDYES);
    EXPECT_EQ(a.MessageBox("Again?", "Modbus driver", MB_ICONWARNING | MB_YESNO), IDNO); // unscripted: No
    EXPECT_EQ(AfxMessageBox("Plain"), IDOK);
    ASSERT_EQ(ui.messageBoxes.size(), 3u);
    EXPECT_EQ(ui.messageBoxes[0].pOwner, &a);
    EXPECT_STREQ(ui.messageBoxes[0].title, "Modbus driver");
    EXPECT_STREQ(ui.messageBoxes[0].text, "Sure?");
    EXPECT_EQ(ui.messageBoxes[0].icon, UINT(MB_ICONWARNING));
    EXPECT_EQ(ui.messageBoxes[0].buttons, UINT(MB_YESNO));
    EXPECT_EQ(ui.messageBoxes[2].pOwner, nullptr);

    CFileDialog open(TRUE, "ini", "modbus.ini", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, nullptr, nullptr);
    EXPECT_EQ(open.DoModal(), IDOK);
    EXPECT_STREQ(open.GetPathName(), "/tmp/x.ini");
    EXPECT_STREQ(open.GetFileName(), "x.ini");
    EXPECT_STREQ(open.GetFileExt(), "ini");
    CFileDialog save(FALSE, "ini", "modbus.ini");
    EXPECT_EQ(save.DoModal(), IDCANCEL); // unscripted: cancelled
    EXPECT_STREQ(save.GetPathName(), "");
    ASSERT_EQ(ui.fileDialogs.size(), 2u);
    EXPECT_TRUE(ui.fileDialogs[0].request.bOpen);
    EXPECT_FALSE(ui.fileDialogs[1].request.bOpen);
    EXPECT_STREQ(ui.fileDialogs[0].request.defExt, "ini");
    EXPECT_STREQ(ui.fileDialogs[0].request.fileName, "modbus.ini");
    EXPECT_EQ(ui.fileDialogs[0].request.flags, DWORD(OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT));
    EXPECT_EQ(ui.fileDialogs[0].request.pOwner, nullptr);
    sheet.PressButton(PSBTN_CANCEL);
}

TEST(Render, WritesTheChosenPageToAPng) {
    char dir[] = "/tmp/mfc_render_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::vector<std::string> log;
    ProbePage extra("extra", &log);
    CConfigData config;
    IOLoadStandardSettings(config);
    CPtrList pages;
    pages.AddTail(&extra);
    for (int index : {0, 1}) {
        const std::string path = std::string(dir) + "/page" + std::to_string(index) + ".png";
        ASSERT_EQ(IORenderConfigDialog(config, "Title", pages, index, path.c_str()), 0);
        QImage image(QString::fromStdString(path));
        ASSERT_FALSE(image.isNull());
        EXPECT_GE(image.width(), 518); // the kit page's 345 x 247 dialog units
        EXPECT_GE(image.height(), 401);
        if (!std::getenv("MFC_KEEP_RENDER")) std::remove(path.c_str());
    }
    EXPECT_EQ(std::count(log.begin(), log.end(), "extra destroy"), 1);
    // A later page is shown directly: a value the kit page would refuse on leaving it (no one is
    // there to answer its message) cannot hold the rendering up.
    config.PutUInt("IO.Serial.Port", 999);
    const std::string later = std::string(dir) + "/later.png";
    EXPECT_EQ(IORenderConfigDialog(config, "Title", pages, 1, later.c_str()), 0);
    EXPECT_FALSE(QImage(QString::fromStdString(later)).isNull());
    std::remove(later.c_str());
    LogCaptureBegin();
    EXPECT_EQ(IORenderConfigDialog(config, "Title", pages, 5, (std::string(dir) + "/x.png").c_str()), -1);
    EXPECT_EQ(LogCaptureEnd(),
              (std::vector<std::string>{"IORenderConfigDialog: no page 5 (the sheet has 2)"}));
    rmdir(dir);
}

TEST(OtherThread, DialogAndRenderingAreRefusedOffTheApplicationsThread) {
    // The host's Qt application runs on this thread; a call from another one must not make
    // widgets there.
    CConfigData config;
    IOLoadStandardSettings(config);
    CPtrList pages;
    int shown = 0, rendered = 0;
    std::vector<std::string> lines;
    std::thread other([&] {
        LogCaptureBegin();
        shown = IOConfigDialog(config, nullptr, "T", pages);
        rendered = IORenderConfigDialog(config, "T", pages, 0, "/tmp/never-written.png");
        lines = LogCaptureEnd();
    });
    other.join();
    EXPECT_EQ(shown, -1);
    EXPECT_EQ(rendered, -1);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "IOConfigDialog: called on a thread other than the one of the process's Qt application, "
                  "the settings dialog is not shown",
                  "IORenderConfigDialog: called on a thread other than the one of the process's Qt "
                  "application"}));
}

// Runs this test program as a child with the display variables removed and `extra` added; the
// child shows the settings dialog without an application and prints what it saw.
std::string RunDialogChild(const std::vector<std::string>& extra, int* exitStatus) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("QT_QPA_PLATFORM=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 ||
            v.rfind("WAYLAND_DISPLAY=", 0) == 0)
            continue;
        env.push_back(v);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (std::string& v : env)
        envp.push_back(&v[0]);
    envp.push_back(nullptr);
    char out[] = "/tmp/mfc_nodisplay_XXXXXX";
    const int fd = mkstemp(out);
    if (fd < 0) return "mkstemp failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    char flag[] = "--no-display-child";
    char* argv[] = {self, flag, nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    std::string text;
    if (spawned == 0) {
        int status = 0;
        bool done = false;
        for (int i = 0; i < 300 && !done; ++i) { // at most 30 s
            done = waitpid(pid, &status, WNOHANG) == pid;
            if (!done) usleep(100000);
        }
        if (!done) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            text = "timeout\n";
        }
        *exitStatus = status;
        char buf[512];
        lseek(fd, 0, SEEK_SET);
        for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;)
            text.append(buf, size_t(r));
    } else {
        text = "spawn failed";
    }
    close(fd);
    unlink(out);
    return text;
}

TEST(NoDisplay, DialogIsRefusedWithOneLogLineAndTheProcessLives) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        const char* line;
    } cases[] = {
        {"nothing set",
         {},
         "IOConfigDialog: no display (QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY are not set), "
         "the settings dialog is not shown"},
        // Qt would end the whole process on a display it cannot open.
        {"X display absent",
         {"DISPLAY=:987"},
         "IOConfigDialog: the display \":987\" cannot be reached, the settings dialog is not shown"},
        {"Wayland display absent",
         {"WAYLAND_DISPLAY=wayland-987", "XDG_RUNTIME_DIR=/nonexistent"},
         "IOConfigDialog: the Wayland display \"wayland-987\" cannot be used, the settings dialog is not "
         "shown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = -1;
        const std::string text = RunDialogChild(c.env, &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(text, std::string("result=-1\nline=") + c.line + "\n");
    }
}

} // namespace
