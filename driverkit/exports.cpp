// The driver's nine C entry points. The host calls them from one thread; the module-wide state
// they share (descriptor, settings handle, running host) is therefore unguarded.
#include "DriverDescriptor.h"
#include "DriverHost.h"
#include "drvapi.h"

#ifdef MODBUSDRV_HAVE_UI
#include "platform/mfc/afxwin.h"
#endif

namespace {

// Settings saved under the kit's former key names, renamed in this order.
const char* const kRenamedKeys[][2] = {
    {"IO.msTimeout", "IO.TimeoutMs"},
    {"IO.RecoverPeriod", "IO.RecoverPeriodSec"},
    {"IO.InactivityPeriod", "IO.InactivityPeriodSec"},
    {"IO.Serial.DelayBefore", "IO.Serial.DelayBeforeMs"},
    {"IO.Serial.DelayAfter", "IO.Serial.DelayAfterMs"},
    {"IO.Serial.CTSTimeout", "IO.Serial.CTSTimeoutMs"},
    {"IO.Ethernet.PingTimeout", "IO.Ethernet.PingTimeoutMs"},
    {"IO.RAS.CommandTimeout", "IO.RAS.CommandTimeoutSec"},
};

void DeletePages(CPtrList& pages) {
#ifdef MODBUSDRV_HAVE_UI
    while (!pages.IsEmpty())
        delete static_cast<CPropertyPage*>(pages.RemoveHead());
#else
    // Without the UI no descriptor page exists (CreatePage answers null), so there is nothing to free.
    pages.RemoveAll();
#endif
}

} // namespace

extern "C" {

DRV_API const char* drvGetDriverName(void) {
    return g_pDescriptor ? g_pDescriptor->GetDriverName() : "Unknown driver name";
}

DRV_API uint32_t drvGetCaps(void) {
    return (g_pDescriptor ? g_pDescriptor->GetCaps() : 0) | 0x27u;
}

DRV_API void drvSetSettingsHandle(HVALUE hSettings) {
    g_hSettings = hSettings;
    // A null handle has nothing to fill or migrate.
    if (!hSettings) return;
    CConfigData config(hSettings);
    if (config.IsEmpty()) {
        IOLoadStandardSettings(config);
        if (g_pDescriptor) g_pDescriptor->LoadDefaultSettings(config);
        config.CopyToHVALUE(hSettings);
    } else if (config.PropertyExists("IO.msTimeout")) {
        for (const auto& keys : kRenamedKeys)
            config.RenameProperty(keys[0], keys[1]);
        config.CopyToHVALUE(hSettings);
    }
}

DRV_API int16_t drvDriverDialog(void* hwndParent) {
    CConfigData config(g_hSettings);
    CPtrList pages(10);
    const char* title = g_pDescriptor ? g_pDescriptor->GetDialogTitle() : "Driver Properties";
    if (g_pDescriptor) {
        for (int32_t i = 0;; ++i) {
            CPropertyPage* page = g_pDescriptor->CreatePage(&config, i);
            if (!page) break;
            pages.AddTail(page);
        }
    }
    const int result = IOConfigDialog(config, hwndParent, title, pages);
    DeletePages(pages);
    if (result < 0) return -1;
    // Accepted, but kept only if the host's value takes the settings (a released or missing
    // handle does not): the host must not believe its settings were changed.
    if (!config.CopyToHVALUE(g_hSettings)) {
        Log(logDriver, "drvDriverDialog: the settings could not be stored in the host's value!");
        return -1;
    }
    return 1;
}

DRV_API int16_t drvStopComm(uint16_t p1, uint16_t p2, uint16_t p3, uint16_t p4) {
    if (g_pHost) {
        Log(logDriver, "drvStopComm(%u,%u,%u,%u)", unsigned(p1), unsigned(p2), unsigned(p3), unsigned(p4));
        g_pHost->StopIO();
        g_pHost->Release();
        g_pHost = nullptr;
    }
    return 1;
}

DRV_API int16_t drvStartComm(uint16_t p1, uint16_t p2, uint16_t p3, uint16_t p4) {
    drvStopComm(p1, p2, p3, p4);
    if (!g_pDescriptor) return -1;
    g_pHost = g_pDescriptor->CreateHost(g_hSettings, p1, p2, p3, p4);
    if (!g_pHost) return -1;

    Log(logDriver, "drvStartComm(%u,%u,%u,%u)", unsigned(p1), unsigned(p2), unsigned(p3), unsigned(p4));
    Log(logDriver, "Driver name:  %s", drvGetDriverName());
    const char* kit = IOGetKitVersionString();
    Log(logDriver, "%s", kit ? kit : "");
    Log(logDriver, "HalvexLib version 1.09 of Aug 26 2005 17:17:44 (Win32)");

    // An offline start (IO.StartOffline) answers 1 and counts as started.
    if (FAILED(g_pHost->StartIO(false))) {
        drvStopComm(p1, p2, p3, p4);
        return -1;
    }
    return 1;
}

DRV_API int16_t drvIO(DRV_IO_REQUEST* pRequest, HVALUE hData) {
    return DriverIORequest(g_pHost, pRequest, hData);
}

DRV_API int16_t drvGetStatus(const char* szName, HVALUE hValue) {
    if (!szName || !hValue || !g_pHost) return -1;
    return SUCCEEDED(g_pHost->GetStatusProperty(szName, hValue)) ? 1 : -1;
}

DRV_API int16_t drvSetStatus(const char* szName, HVALUE hValue) {
    if (!szName || !hValue || !g_pHost) return -1;
    return SUCCEEDED(g_pHost->SetStatusProperty(szName, hValue)) ? 1 : -1;
}

} // extern "C"
