// The abstract driver descriptor and the module-wide state of the driver frame.
#pragma once

#include "halvex.h"

class CDriverHost;
class CPropertyPage; // platform/mfc/afxwin.h

class CDriverDescriptor {
  public:
    CDriverDescriptor();
    virtual const char* GetDriverName() = 0;
    virtual uint32_t GetCaps() = 0;
    virtual CDriverHost* CreateHost(HVALUE hSettings, uint16_t p1, uint16_t p2, uint16_t p3, uint16_t p4) = 0;
    virtual const char* GetDialogTitle() { return GetDriverName(); }
    virtual void LoadDefaultSettings(CConfigData& /*config*/) {}
    virtual CPropertyPage* CreatePage(CConfigData* /*config*/, int32_t /*index*/) { return nullptr; }

  protected:
    ~CDriverDescriptor() = default;
};

// Module-wide state. g_pDescriptor is set once while the library loads; g_hSettings and g_pHost are
// read and written only by the exports, under their locks (exports.cpp).
extern CDriverDescriptor* g_pDescriptor;
extern HVALUE g_hSettings;
extern CDriverHost* g_pHost;
