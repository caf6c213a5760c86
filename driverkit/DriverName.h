// The driver's name as hosts show it, and the value library's line of the start banner. The
// Windows DLL keeps the answers its hosts have always had; elsewhere both say the platform and the
// real build (version, commit and its date).
#pragma once

#ifdef _WIN32
#define MODBUSDRV_DRIVER_NAME "Modbus driver v2.00 (Sep 14 2005 16:48:25)"
#define MODBUSDRV_LIBRARY_BANNER "HalvexLib version 1.09 of Aug 26 2005 17:17:44 (Win32)"
#else
#include "BuildInfo.h"
#define MODBUSDRV_DRIVER_NAME "Modbus driver v2.00 (" MODBUSDRV_PLATFORM ", build " MODBUSDRV_BUILD ")"
#define MODBUSDRV_LIBRARY_BANNER "HalvexLib version 1.09 of " MODBUSDRV_BUILD_DATE " (" MODBUSDRV_PLATFORM ")"
#endif
