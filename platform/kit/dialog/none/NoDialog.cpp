// The settings dialog of builds without a user interface: there is nothing to show, so the
// dialog counts as cancelled and the caller's settings stay as they were.
#include "halvex.h"

int IOConfigDialog(CConfigData& /*config*/, void* /*hwndParent*/, const char* /*title*/,
                   CPtrList& /*pages*/) {
    Log(logDriver, "IOConfigDialog: no settings dialog in this build");
    return -1;
}

// Nor is there a sheet to render; a caller asking for a picture learns why none was written.
int IORenderConfigDialog(CConfigData& /*config*/, const char* /*title*/, CPtrList& /*pages*/,
                         int /*pageIndex*/, const char* /*pngPath*/) {
    Log(logDriver, "IORenderConfigDialog: no settings dialog in this build, nothing rendered");
    return -1;
}
