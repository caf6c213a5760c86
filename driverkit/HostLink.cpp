// The host base's link: built by the kit from the settings when the host starts its I/O, closed and
// released when it stops. Apart from the rest of the host base, so that code which only reads
// through a host (the protocol layer and its tests and fuzzers) does not pull in the kit's links.
#include "DriverHost.h"

#include <mutex>

HRESULT CDriverHost::StartIO(bool bForce) {
    if (m_pIOInterface) return E_FAIL;
    // The link is built from a copy, so that a status property set meanwhile waits for no connect.
    CConfigData config;
    {
        std::lock_guard<std::mutex> guard(m_ConfigLock);
        if (!bForce && m_Config.GetInt("IO.StartOffline", 0) != 0) {
            Log(logDriver, "I/O Interface not activated, the driver is OFFLINE!!!");
            return 1;
        }
        config = m_Config;
    }
    const HRESULT hr = IOCreateIOInterface2(config, this, &m_pIOInterface);
    if (SUCCEEDED(hr) && m_pIOInterface) OnIOStarted();
    return hr;
}

HRESULT CDriverHost::StopIO() {
    if (m_pIOInterface) {
        m_pIOInterface->Close();
        m_pIOInterface->Release();
        m_pIOInterface = nullptr;
    }
    OnIOStopped();
    return S_OK;
}
