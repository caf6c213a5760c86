// Include around the system's Windows headers, with syswin_end.h after them:
//   #include "syswin_begin.h"
//   #include <windows.h>   (and the others the file needs)
//   #include "syswin_end.h"
// windows.h declares ULONG, DWORD, HRESULT and IID, which the kit's Windows-style types
// (kittypes.h) also declare, with the same sizes but as other C++ types. The system's names are
// renamed in between (SysDWORD, ...) so that both sets can live side by side; after syswin_end.h,
// DWORD and the others are the kit's.
#define ULONG SysULONG
#define DWORD SysDWORD
#define HRESULT SysHRESULT
#define IID SysIID
