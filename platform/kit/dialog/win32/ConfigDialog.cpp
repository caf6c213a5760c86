// The settings dialog over the system's controls: a modal property sheet with the kit's page and
// the caller's pages, owned by the host's window, on the caller's thread. A window station always
// has a desktop, so the dialog is always shown; only a rendering (snapshot mode) never waits.
#include "../KitSheet.h"

#include "syswin_begin.h"
#include <windows.h>
#include "syswin_end.h"

namespace {

// The activation context of this module's own manifest (resource 2: common controls version 6),
// active on this thread for the object's lifetime: the sheet and every window it opens then get
// those controls, whatever the host's manifest asks for (an old host without one gets 5.82). A
// module without that manifest (a test program linking the kit) leaves the thread's as it is.
class CModuleActivation {
  public:
    CModuleActivation() {
        HMODULE self = nullptr;
        wchar_t file[MAX_PATH];
        if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                      GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  reinterpret_cast<LPCWSTR>(&IOConfigDialog), &self) ||
            !::GetModuleFileNameW(self, file, MAX_PATH) ||
            !::FindResourceW(self, MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(24))) // RT_MANIFEST
            return;
        ACTCTXW ctx{};
        ctx.cbSize = sizeof ctx;
        ctx.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
        ctx.lpSource = file;
        ctx.hModule = self;
        ctx.lpResourceName = MAKEINTRESOURCEW(2);
        m_context = ::CreateActCtxW(&ctx);
        if (m_context != INVALID_HANDLE_VALUE && !::ActivateActCtx(m_context, &m_cookie)) {
            ::ReleaseActCtx(m_context);
            m_context = INVALID_HANDLE_VALUE;
        }
    }
    ~CModuleActivation() {
        if (m_context == INVALID_HANDLE_VALUE) return;
        ::DeactivateActCtx(0, m_cookie);
        ::ReleaseActCtx(m_context);
    }
    CModuleActivation(const CModuleActivation&) = delete;
    CModuleActivation& operator=(const CModuleActivation&) = delete;

  private:
    HANDLE m_context = INVALID_HANDLE_VALUE;
    ULONG_PTR m_cookie = 0;
};

} // namespace

int IOConfigDialog(CConfigData& config, void* hwndParent, const char* title, CPtrList& pages) {
    CModuleActivation activation;
    if (KitSnapshotRequested()) return KitRenderSnapshot(config, title, pages);
    HWND owner = static_cast<HWND>(hwndParent);
    // The desktop is no owner: a modal sheet would disable it.
    if (owner == ::GetDesktopWindow()) owner = nullptr;
    // A window of another thread cannot be disabled safely (its thread may not pump messages, and
    // the activation could not return to it): the dialog runs on the owner's thread or not at all.
    if (owner && ::IsWindow(owner) && ::GetWindowThreadProcessId(owner, nullptr) != ::GetCurrentThreadId()) {
        Log(logDriver, "IOConfigDialog: the owner window belongs to another thread, the dialog is not shown! "
                       "Call drvDriverDialog on the thread of the window.");
        return -1;
    }
    return KitRunSheet(config, owner, title, pages);
}

int IORenderConfigDialog(CConfigData& config, const char* title, CPtrList& pages, int pageIndex,
                         const char* pngPath) {
    CModuleActivation activation;
    return KitRenderSheet(config, title, pages, pageIndex, pngPath);
}
