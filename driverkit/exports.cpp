// The driver's nine C entry points. A host may call them from any number of threads at once:
// - starts and stops go one at a time, so racing starts never leave two hosts or a leaked one;
// - every call that uses the running host holds a reference on it for its whole duration, so a stop
//   never frees a host, its link or its layer under a running call;
// - the tag requests of one host take its turn one after the other (DriverIORequest); a stop lets
//   none in any more, sends the waiting ones away with -1 and a line, and waits only for the
//   transaction in flight;
// - the settings handle is read and written as a whole under one lock;
// - nothing a call's work throws leaves the call: it answers its failure with one line (Guarded).
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "DriverDescriptor.h"
#include "DriverHost.h"
#include "DriverName.h"
#include "drvapi.h"

#ifdef MODBUSDRV_HAVE_UI
#include "platform/mfc/afxwin.h"
#endif

namespace {

// Capability bits every driver of this frame reports, whatever its descriptor adds; what each bit
// means is the host's.
constexpr uint32_t FRAME_CAPS = 0x27u;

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

// Mutual exclusion for a few instructions: every tag request takes it to pick up the running host,
// so it costs one exchange when free; a caller that finds it taken yields until it is free.
class CShortLock {
  public:
    void lock() {
        while (m_held.exchange(true, std::memory_order_acquire))
            while (m_held.load(std::memory_order_relaxed))
                std::this_thread::yield();
    }
    void unlock() { m_held.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> m_held{false};
};

// Lock order: g_lifecycleLock, then g_settingsLock, then g_hostLock. None is held across a dialog,
// nor by a tag request while it waits for its turn or runs.
std::mutex g_lifecycleLock; // drvStartComm and drvStopComm, one at a time
std::mutex g_settingsLock;  // g_hSettings and the settings value while it is read or written whole
CShortLock g_hostLock;      // g_pHost, and the reference a call takes from it: held for nothing else

// A reference on the running host for one call; null when none runs.
class CRunningHost {
  public:
    CRunningHost() {
        std::lock_guard<CShortLock> guard(g_hostLock);
        m_p = g_pHost;
        if (m_p) m_p->AddRef();
    }
    ~CRunningHost() {
        if (m_p) m_p->Release();
    }
    CRunningHost(const CRunningHost&) = delete;
    CRunningHost& operator=(const CRunningHost&) = delete;
    CDriverHost* get() const { return m_p; }

  private:
    CDriverHost* m_p;
};

// Under g_lifecycleLock, for a host that no new call can find: the calls waiting for its turn
// leave, the one in flight ends within its own bound, and only then is the link closed. The host is
// destroyed with the last reference, which a call that waited may still hold for a moment.
void StopHost(CDriverHost* host, uint16_t p1, uint16_t p2, uint16_t p3, uint16_t p4) {
    Log(logDriver, "drvStopComm(%u,%u,%u,%u)", unsigned(p1), unsigned(p2), unsigned(p3), unsigned(p4));
    host->Turn().Stop();
    host->StopIO();
    host->Release();
}

// Takes the running host out of g_pHost first, so that no new call finds it, then stops it.
void StopRunningHost(uint16_t p1, uint16_t p2, uint16_t p3, uint16_t p4) {
    CDriverHost* host;
    {
        std::lock_guard<CShortLock> guard(g_hostLock);
        host = g_pHost;
        g_pHost = nullptr;
    }
    if (host) StopHost(host, p1, p2, p3, p4);
}

// drvGetStatus and drvSetStatus: beside the turn of the running host (they touch its settings and
// the log, not the link). A host that is being stopped answers as if none ran.
int16_t StatusCall(const char* szName, HVALUE hValue, HRESULT (CDriverHost::*property)(const char*, HVALUE)) {
    if (!szName || !hValue) return -1;
    CRunningHost host;
    if (!host.get()) return -1;
    CHostTurnScope beside(host.get()->Turn(), CHostTurnScope::BESIDE);
    if (!beside.Held()) return -1;
    return SUCCEEDED((host.get()->*property)(szName, hValue)) ? 1 : -1;
}

// The descriptor's pages of one dialog, deleted with it however the dialog ends.
struct CDialogPages {
    CPtrList list;
    CDialogPages() : list(10) {}
    CDialogPages(const CDialogPages&) = delete;
    CDialogPages& operator=(const CDialogPages&) = delete;
    ~CDialogPages() {
#ifdef MODBUSDRV_HAVE_UI
        while (!list.IsEmpty())
            delete static_cast<CPropertyPage*>(list.RemoveHead());
#else
        // Without the UI no descriptor page exists (CreatePage answers null), so there is nothing to free.
        list.RemoveAll();
#endif
    }
};

// One line for the exception being handled.
void LogCurrentException(const char* name) noexcept {
    try {
        try {
            throw;
        } catch (const std::exception& e) {
            Log(logDriver, "%s: the call failed on an exception (%s)!", name, e.what());
        } catch (...) {
            Log(logDriver, "%s: the call failed on an exception (not a standard one)!", name);
        }
    } catch (...) {
        // Not even the line could be written; the answer still says that the call failed.
    }
}

// Whatever the work of an export throws (memory that cannot be had, a thread that cannot be made)
// ends here: the host gets the export's failure answer and the log one line, never an exception,
// which would end the host's process.
template <class R, class F> R Guarded(const char* name, R failed, F&& work) noexcept {
    try {
        return work();
    } catch (...) {
        LogCurrentException(name);
    }
    return failed;
}

} // namespace

extern "C" {

DRV_API const char* DRVAPI_CALL drvGetDriverName(void) {
    return Guarded("drvGetDriverName", "Unknown driver name",
                   [] { return g_pDescriptor ? g_pDescriptor->GetDriverName() : "Unknown driver name"; });
}

DRV_API uint32_t DRVAPI_CALL drvGetCaps(void) {
    return Guarded("drvGetCaps", FRAME_CAPS,
                   [] { return (g_pDescriptor ? g_pDescriptor->GetCaps() : 0) | FRAME_CAPS; });
}

DRV_API void DRVAPI_CALL drvSetSettingsHandle(HVALUE hSettings) {
    Guarded("drvSetSettingsHandle", false, [&] {
        std::lock_guard<std::mutex> guard(g_settingsLock);
        g_hSettings = hSettings;
        // A null handle has nothing to fill or migrate.
        if (!hSettings) return true;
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
        return true;
    });
}

DRV_API int16_t DRVAPI_CALL drvDriverDialog(void* hwndParent) {
    return Guarded("drvDriverDialog", int16_t(-1), [&]() -> int16_t {
        // The dialog edits a copy and holds no lock while it is open. An accepted dialog writes back
        // into the value it was opened on: a handle the host passed meanwhile has settings of its own,
        // which edits of the former ones must not overwrite.
        HVALUE hSettings;
        CConfigData config;
        {
            std::lock_guard<std::mutex> guard(g_settingsLock);
            hSettings = g_hSettings;
            config = CConfigData(hSettings);
        }
        CDialogPages pages;
        const char* title = g_pDescriptor ? g_pDescriptor->GetDialogTitle() : "Driver Properties";
        if (g_pDescriptor) {
            for (int32_t i = 0;; ++i) {
                CPropertyPage* page = g_pDescriptor->CreatePage(&config, i);
                if (!page) break;
                pages.list.AddTail(page);
            }
        }
        if (IOConfigDialog(config, hwndParent, title, pages.list) < 0) return -1;
        // Accepted, but kept only if the host's value takes the settings (a released or missing
        // handle does not): the host must not believe its settings were changed.
        bool bStored;
        {
            std::lock_guard<std::mutex> guard(g_settingsLock);
            bStored = config.CopyToHVALUE(hSettings);
        }
        if (!bStored) {
            Log(logDriver, "drvDriverDialog: the settings could not be stored in the host's value!");
            return -1;
        }
        return 1;
    });
}

DRV_API int16_t DRVAPI_CALL drvStopComm(uint16_t p1, uint16_t p2, uint16_t p3, uint16_t p4) {
    return Guarded("drvStopComm", int16_t(-1), [&]() -> int16_t {
        std::lock_guard<std::mutex> lifecycle(g_lifecycleLock);
        StopRunningHost(p1, p2, p3, p4);
        return 1;
    });
}

DRV_API int16_t DRVAPI_CALL drvStartComm(uint16_t p1, uint16_t p2, uint16_t p3, uint16_t p4) {
    return Guarded("drvStartComm", int16_t(-1), [&]() -> int16_t {
        std::lock_guard<std::mutex> lifecycle(g_lifecycleLock);
        StopRunningHost(p1, p2, p3, p4);
        if (!g_pDescriptor) return -1;
        CDriverHost* host;
        {
            std::lock_guard<std::mutex> guard(g_settingsLock);
            host = g_pDescriptor->CreateHost(g_hSettings, p1, p2, p3, p4);
        }
        if (!host) return -1;

        Log(logDriver, "drvStartComm(%u,%u,%u,%u)", unsigned(p1), unsigned(p2), unsigned(p3), unsigned(p4));
        Log(logDriver, "Driver name:  %s", drvGetDriverName());
        const char* kit = IOGetKitVersionString();
        Log(logDriver, "%s", kit ? kit : "");
        Log(logDriver, "%s", MODBUSDRV_LIBRARY_BANNER);

        // An offline start (IO.StartOffline) answers 1 and counts as started. The host is handed out
        // only once started: a call that comes meanwhile finds no host, as before the start. A start
        // that throws (its link's thread cannot be made) says so while the host's log is open, then
        // stops what it began.
        HRESULT started;
        try {
            started = host->StartIO(false);
        } catch (...) {
            LogCurrentException("drvStartComm");
            StopHost(host, p1, p2, p3, p4);
            return -1;
        }
        if (FAILED(started)) {
            StopHost(host, p1, p2, p3, p4);
            return -1;
        }
        std::lock_guard<CShortLock> guard(g_hostLock);
        g_pHost = host;
        return 1;
    });
}

DRV_API int16_t DRVAPI_CALL drvIO(DRV_IO_REQUEST* pRequest, HVALUE hData) {
    return Guarded("drvIO", int16_t(-1), [&] {
        CRunningHost host;
        return DriverIORequest(host.get(), pRequest, hData);
    });
}

DRV_API int16_t DRVAPI_CALL drvGetStatus(const char* szName, HVALUE hValue) {
    return Guarded("drvGetStatus", int16_t(-1),
                   [&] { return StatusCall(szName, hValue, &CDriverHost::GetStatusProperty); });
}

DRV_API int16_t DRVAPI_CALL drvSetStatus(const char* szName, HVALUE hValue) {
    return Guarded("drvSetStatus", int16_t(-1),
                   [&] { return StatusCall(szName, hValue, &CDriverHost::SetStatusProperty); });
}

} // extern "C"
