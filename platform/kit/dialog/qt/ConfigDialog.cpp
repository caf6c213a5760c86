// The settings dialog over Qt: a modal property sheet with the kit's page and the caller's pages.
// It runs on the caller's thread and reuses the process's QApplication, or makes one for the time
// of the dialog.
#include <QApplication>
#include <cstdlib>
#include <memory>

#include "KitIOPage.h"
#include "halvex.h"
#include "platform/mfc/afxwin.h"

namespace {

bool EnvSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// The application of one dialog; kept alive (with its arguments) exactly as long as needed.
class ApplicationScope {
  public:
    // forceOffscreen: used only for rendering to a file, where no window is ever shown.
    explicit ApplicationScope(bool forceOffscreen) {
        if (QCoreApplication::instance()) return;
        m_argc = 1;
        if (forceOffscreen && !EnvSet("QT_QPA_PLATFORM")) {
            m_argv[m_argc++] = m_platformArg;
            m_argv[m_argc++] = m_platformName;
        }
        m_argv[m_argc] = nullptr;
        m_app = std::make_unique<QApplication>(m_argc, m_argv);
    }
    // A QCoreApplication without widgets cannot show a dialog.
    bool Usable() const { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

  private:
    int m_argc = 0;
    char m_name[16] = "modbusdrv";
    char m_platformArg[16] = "-platform";
    char m_platformName[16] = "offscreen";
    char* m_argv[4] = {m_name, nullptr, nullptr, nullptr};
    std::unique_ptr<QApplication> m_app;
};

void AddPages(CPropertySheet& sheet, CPropertyPage& kitPage, CPtrList& pages) {
    sheet.AddPage(&kitPage);
    for (void* p : pages)
        if (p) sheet.AddPage(static_cast<CPropertyPage*>(p));
}

} // namespace

int IOConfigDialog(CConfigData& config, void* hwndParent, const char* title, CPtrList& pages) {
    if (!QCoreApplication::instance() && !EnvSet("QT_QPA_PLATFORM") && !EnvSet("DISPLAY") &&
        !EnvSet("WAYLAND_DISPLAY")) {
        // Never offscreen by itself: a modal dialog nobody can see would hang the host.
        Log(logDriver,
            "IOConfigDialog: no display (QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY are not set), "
            "the settings dialog is not shown");
        return -1;
    }
    ApplicationScope app(false);
    if (!app.Usable()) {
        Log(logDriver,
            "IOConfigDialog: the process runs a Qt application without widgets, the settings dialog "
            "is not shown");
        return -1;
    }
    int result;
    {
        CKitIOPage kitPage(&config);
        CPropertySheet sheet(title ? title : "");
        AddPages(sheet, kitPage, pages);
        sheet.SetNativeParent(hwndParent);
        result = sheet.DoModal() == IDOK ? 1 : -1;
    }
    return result;
}

int IORenderConfigDialog(CConfigData& config, const char* title, CPtrList& pages, int pageIndex,
                         const char* pngPath) {
    if (!pngPath || !*pngPath) {
        Log(logDriver, "IORenderConfigDialog: no file name given");
        return -1;
    }
    ApplicationScope app(true);
    if (!app.Usable()) {
        Log(logDriver, "IORenderConfigDialog: the process runs a Qt application without widgets");
        return -1;
    }
    int result = 0;
    {
        CKitIOPage kitPage(&config);
        CPropertySheet sheet(title ? title : "");
        AddPages(sheet, kitPage, pages);
        if (pageIndex < 0 || pageIndex >= sheet.GetPageCount()) {
            Log(logDriver, "IORenderConfigDialog: no page %d (the sheet has %d)", pageIndex,
                sheet.GetPageCount());
            return -1;
        }
        sheet.Create();
        if (pageIndex != 0 && !sheet.SetActivePage(pageIndex)) {
            Log(logDriver, "IORenderConfigDialog: page %d could not be shown", pageIndex);
            result = -1;
        }
        AfxPumpMessages();
        if (result == 0 && !sheet.SaveImage(pngPath)) {
            Log(logDriver, "IORenderConfigDialog: cannot write \"%s\"", pngPath);
            result = -1;
        }
        // Ends as a cancel would, so every page's window is destroyed while its page exists.
        sheet.PressButton(PSBTN_CANCEL);
        if (sheet.IsOpen()) sheet.DestroyWindow();
        AfxPumpMessages();
    }
    return result;
}
