// The status properties "LOG" and "LOGFILE": read and switch the driver log of the running host.
// The log lines quote the property name with %s; they read the same as the host's "%hs" texts.
//
// They use neither the link nor the protocol layer, so they do not wait for the host's turn: a
// diagnostics thread is not held up by the transactions of the polling threads. They hold
// m_ConfigLock, which the configuration write holds too, and the log keeps its own lines whole.
#include "DriverHost.h"

#include <cstring>
#include <mutex>

HRESULT CDriverHost::GetStatusProperty(const char* name, HVALUE hValue) {
    hvClear(hValue);
    std::lock_guard<std::mutex> guard(m_ConfigLock);
    if (name && std::strcmp(name, "LOG") == 0) {
        const int32_t v = m_Config.GetInt("IO.Log.Enable", 0);
        if (hvSetInt(hValue, v)) {
            Log(logDriver, "drvGetStatus('%s') = %d (%s)", name, int(v), v ? "ON" : "OFF");
            return S_OK;
        }
    } else if (name && std::strcmp(name, "LOGFILE") == 0) {
        CString file;
        m_Config.GetStr("IO.Log.Filename", file);
        if (hvSetStr(hValue, file)) {
            Log(logDriver, "drvGetStatus('%s') = '%s'", name, file.c_str());
            return S_OK;
        }
    }
    // Unknown names, and a value handle that does not take the answer.
    Log(logDriver, "drvGetStatus('%s') = error, invalid parameter", name ? name : "");
    return E_INVALIDARG;
}

HRESULT CDriverHost::SetStatusProperty(const char* name, HVALUE hValue) {
    std::lock_guard<std::mutex> guard(m_ConfigLock);
    if (name && std::strcmp(name, "LOG") == 0) {
        int32_t v = 0;
        if (hvGetInt(hValue, &v) && m_Config.PutInt("IO.Log.Enable", v)) {
            // Said while the old log is still open; "ON" is said into the newly opened one.
            if (v == 0) Log(logDriver, "drvSetStatus('%s') = OFF", name);
            ApplyLogSettings();
            if (v != 0) Log(logDriver, "drvSetStatus('%s') = ON", name);
            return S_OK;
        }
    } else if (name && std::strcmp(name, "LOGFILE") == 0) {
        const char* file = nullptr;
        if (hvGetStr(hValue, &file) && file) {
            // Copied before the bag changes: the text belongs to the host's value.
            const CString newName(file);
            if (m_Config.PutStr("IO.Log.Filename", newName)) {
                Log(logDriver, "drvSetStatus('%s') = '%s' (before apply)", name, newName.c_str());
                ApplyLogSettings();
                Log(logDriver, "drvSetStatus('%s') = '%s' (after apply)", name, newName.c_str());
                return S_OK;
            }
        }
    }
    // Unknown names, and values of the wrong kind: the settings stay as they were.
    Log(logDriver, "drvSetStatus('%s') = error, invalid parameter", name ? name : "");
    return E_INVALIDARG;
}
