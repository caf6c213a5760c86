// The settings dialog over the system's controls: a modal property sheet with the kit's page and
// the caller's pages, owned by the host's window, on the caller's thread. A window station always
// has a desktop, so the dialog is always shown; only a rendering (snapshot mode) never waits.
#include "../KitSheet.h"

int IOConfigDialog(CConfigData& config, void* hwndParent, const char* title, CPtrList& pages) {
    if (KitSnapshotRequested()) return KitRenderSnapshot(config, title, pages);
    return KitRunSheet(config, hwndParent, title, pages);
}

int IORenderConfigDialog(CConfigData& config, const char* title, CPtrList& pages, int pageIndex,
                         const char* pngPath) {
    return KitRenderSheet(config, title, pages, pageIndex, pngPath);
}
