// The settings dialog's sheet as every platform shows and renders it: the kit's "Communication"
// page first, then the caller's pages. Each platform's IOConfigDialog and IORenderConfigDialog
// (dialog/qt/, dialog/win32/) check what their windows need and then call these.
#pragma once

#include "halvex.h"

// Snapshot mode: a host that can only call drvDriverDialog (mbhost, scripts making pictures for
// the documentation) asks for a picture instead of a dialog through two variables of its process:
//   MODBUSDRV_DIALOG_SNAPSHOT=<file.png>   render the sheet to this PNG instead of showing it
//   MODBUSDRV_DIALOG_SNAPSHOT_PAGE=<n>     the page made active first: 0 the kit's "Communication"
//                                          page (the default), 1 the driver's first page, ...
// The sheet ends as a cancel: the result is -1 and the caller's settings stay as they were, so a
// forgotten variable can never change a configuration.
bool KitSnapshotRequested();
int KitRenderSnapshot(CConfigData& config, const char* title, CPtrList& pages);

// The modal sheet, owned by the given native window (or none): 1 when the pages accepted an apply
// (OK, or Apply before the sheet was cancelled or closed), with the bag as it was then; -1 and the
// bag of no use otherwise.
int KitRunSheet(CConfigData& config, void* hwndParent, const char* title, CPtrList& pages);

// Shows the sheet without waiting for anyone, with the page of that index made active first,
// writes it to a PNG file and ends it as a cancel: 0 on success, -1 with a log line.
int KitRenderSheet(CConfigData& config, const char* title, CPtrList& pages, int pageIndex,
                   const char* pngPath);
