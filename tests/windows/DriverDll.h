// What the Windows test hosts share: the driver DLL loaded beside the program with its nine
// entry points, value handles and a temp directory, each released at the end of its scope.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "ScopedValue.h"
#include "drvapi.h"

namespace wintest {

// The nine entry points as the host sees them.
struct Entry {
    const char* (*getDriverName)();
    uint32_t (*getCaps)();
    void (*setSettingsHandle)(HVALUE);
    int16_t (*driverDialog)(void*);
    int16_t (*startComm)(uint16_t, uint16_t, uint16_t, uint16_t);
    int16_t (*stopComm)(uint16_t, uint16_t, uint16_t, uint16_t);
    int16_t (*io)(DRV_IO_REQUEST*, HVALUE);
    int16_t (*getStatus)(const char*, HVALUE);
    int16_t (*setStatus)(const char*, HVALUE);
};

// An export of a loaded module as the function type it has.
template <class F> void Bind(HMODULE module, const char* name, F& f) {
    f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

inline std::string ExeDir() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string p(path, n);
    const size_t slash = p.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

// The driver DLL beside this program, loaded for the lifetime of the object.
class CDriverDll {
  public:
    CDriverDll() {
        m_module = LoadLibraryA((ExeDir() + "\\modbusdrv.dll").c_str());
        if (!m_module) return;
        const std::pair<const char*, void**> names[] = {
            {"drvGetDriverName", reinterpret_cast<void**>(&e.getDriverName)},
            {"drvGetCaps", reinterpret_cast<void**>(&e.getCaps)},
            {"drvSetSettingsHandle", reinterpret_cast<void**>(&e.setSettingsHandle)},
            {"drvDriverDialog", reinterpret_cast<void**>(&e.driverDialog)},
            {"drvStartComm", reinterpret_cast<void**>(&e.startComm)},
            {"drvStopComm", reinterpret_cast<void**>(&e.stopComm)},
            {"drvIO", reinterpret_cast<void**>(&e.io)},
            {"drvGetStatus", reinterpret_cast<void**>(&e.getStatus)},
            {"drvSetStatus", reinterpret_cast<void**>(&e.setStatus)},
        };
        for (const auto& n : names) {
            *n.second = reinterpret_cast<void*>(GetProcAddress(m_module, n.first));
            if (!*n.second) missing.push_back(n.first);
        }
    }
    ~CDriverDll() {
        if (m_module) FreeLibrary(m_module);
    }
    CDriverDll(const CDriverDll&) = delete;
    CDriverDll& operator=(const CDriverDll&) = delete;

    bool Loaded() const { return m_module != nullptr; }
    Entry e{};
    std::vector<std::string> missing;

  private:
    HMODULE m_module = nullptr;
};

// A temp directory of this test's own, removed with its files.
class CTempDir {
  public:
    CTempDir() {
        char base[MAX_PATH];
        GetTempPathA(MAX_PATH, base);
        for (unsigned i = 0; i < 1000 && m_path.empty(); ++i) {
            const std::string p = std::string(base) + "wintesthost-" + std::to_string(GetCurrentProcessId()) +
                                  "-" + std::to_string(i);
            if (CreateDirectoryA(p.c_str(), nullptr)) m_path = p;
        }
    }
    ~CTempDir() {
        for (const std::string& f : m_files)
            DeleteFileA(f.c_str());
        if (!m_path.empty()) RemoveDirectoryA(m_path.c_str());
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    std::string File(const std::string& name) {
        m_files.push_back(m_path + "\\" + name);
        return m_files.back();
    }

  private:
    std::string m_path;
    std::vector<std::string> m_files;
};

} // namespace wintest
