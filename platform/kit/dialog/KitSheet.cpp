// The settings dialog's sheet, shared by the platforms' hosting of it.
#include "KitSheet.h"

#include <cstdlib>
#include <cstring>

#include "KitIOPage.h"

namespace {

const char kSnapshotVar[] = "MODBUSDRV_DIALOG_SNAPSHOT";
const char kSnapshotPageVar[] = "MODBUSDRV_DIALOG_SNAPSHOT_PAGE";

// The page index of the variable; false for a text that is not a small decimal number.
bool SnapshotPage(int* page) {
    const char* v = std::getenv(kSnapshotPageVar);
    *page = 0;
    if (!v || !*v) return true;
    const size_t n = std::strlen(v);
    if (n > 4 || std::strspn(v, "0123456789") != n) return false;
    *page = std::atoi(v);
    return true;
}

void AddPages(CPropertySheet& sheet, CPropertyPage& kitPage, CPtrList& pages) {
    sheet.AddPage(&kitPage);
    for (void* p : pages)
        if (p) sheet.AddPage(static_cast<CPropertyPage*>(p));
}

// The pages write into the bag as the user works, also after an Apply and on a cancel; what the
// sheet applied is the bag as it was when the pages last accepted an apply.
class CKitSheet : public CPropertySheet {
  public:
    CKitSheet(const char* title, const CConfigData& config) : CPropertySheet(title), m_config(config) {}
    const CConfigData* AppliedSettings() const { return m_bApplied ? &m_applied : nullptr; }

  protected:
    void OnApplied() override {
        m_applied = m_config;
        m_bApplied = true;
    }

  private:
    const CConfigData& m_config;
    CConfigData m_applied;
    bool m_bApplied = false;
};

} // namespace

bool KitSnapshotRequested() {
    const char* v = std::getenv(kSnapshotVar);
    return v && *v;
}

int KitRenderSnapshot(CConfigData& config, const char* title, CPtrList& pages) {
    int page = 0;
    if (!SnapshotPage(&page)) {
        Log(logDriver, "IOConfigDialog: %s \"%s\" is not a page number, no snapshot written",
            kSnapshotPageVar, std::getenv(kSnapshotPageVar));
        return -1;
    }
    const char* pngPath = std::getenv(kSnapshotVar);
    // The pages store into the bag when their windows are destroyed, as on a cancel; the -1 tells
    // the caller to drop the bag, as it does after a cancel.
    if (IORenderConfigDialog(config, title, pages, page, pngPath) == 0)
        Log(logDriver, "IOConfigDialog: page %d of the settings dialog written to \"%s\", settings unchanged",
            page, pngPath);
    return -1;
}

int KitRunSheet(CConfigData& config, void* hwndParent, const char* title, CPtrList& pages) {
    CKitIOPage kitPage(&config);
    CKitSheet sheet(title ? title : "", config);
    AddPages(sheet, kitPage, pages);
    sheet.SetNativeParent(hwndParent);
    // Accepted when an apply stood, whatever ended the sheet (OK by any road, or Apply before a
    // cancel): the caller gets exactly what was applied; with nothing applied, nothing.
    sheet.DoModal();
    const CConfigData* applied = sheet.AppliedSettings();
    if (!applied) return -1;
    config = *applied;
    return 1;
}

int KitRenderSheet(CConfigData& config, const char* title, CPtrList& pages, int pageIndex,
                   const char* pngPath) {
    if (!pngPath || !*pngPath) {
        Log(logDriver, "IORenderConfigDialog: no file name given");
        return -1;
    }
    int result = 0;
    // Nobody can answer a message box here: one that comes up anyway is answered at once (OK, No
    // or Cancel) and logged, so a rendering never waits.
    CScriptedUserInterface nobody;
    {
        CKitIOPage kitPage(&config);
        // The chosen page is the start page: shown directly, without asking the pages before it
        // to take their values.
        CPropertySheet sheet(title ? title : "", nullptr, UINT(pageIndex < 0 ? 0 : pageIndex));
        AddPages(sheet, kitPage, pages);
        if (pageIndex < 0 || pageIndex >= sheet.GetPageCount()) {
            Log(logDriver, "IORenderConfigDialog: no page %d (the sheet has %d)", pageIndex,
                sheet.GetPageCount());
            return -1;
        }
        sheet.Create();
        if (sheet.GetActiveIndex() != pageIndex) {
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
    for (const auto& box : nobody.messageBoxes)
        Log(logDriver, "IORenderConfigDialog: message box answered at once: %s", box.text.c_str());
    return result;
}
