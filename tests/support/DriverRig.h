// Test support for the suites that load the driver library as a host does: its nine exports
// (bound by name), value handles, a temp dir of the test's own and a socat pty pair for the serial
// framings. The peers are started here and stopped by their process id.
#pragma once

#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "ChildProcess.h"
#include "ScopedValue.h"
#include "drvapi.h"

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/mbdrv-it-XXXXXX";
        const char* p = mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~TempDir() {
        if (!path.empty() && !std::getenv("MODBUSDRV_KEEP_TEMP"))
            std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string path;
};

using Peer = ChildProcess;

// A pty pair made by socat: the driver opens one end, the slave the other.
struct PtyPair {
    explicit PtyPair(const std::string& dir)
        : driverEnd(dir + "/drv"), slaveEnd(dir + "/slv"),
          socat({"/usr/bin/socat", "pty,raw,echo=0,link=" + driverEnd, "pty,raw,echo=0,link=" + slaveEnd}) {
        for (int i = 0; i < 100 && !(Exists(driverEnd) && Exists(slaveEnd)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    static bool Exists(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }
    bool Ready() const { return Exists(driverEnd) && Exists(slaveEnd); }
    std::string driverEnd, slaveEnd;
    Peer socat;
};

// The driver, through its nine exports. Loaded for good (RTLD_NODELETE), as hosts load drivers:
// the Qt libraries the driver brings along keep static data that an unload would leave behind,
// which the leak checker reports.
struct Driver {
    explicit Driver(const char* path) {
        lib = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!lib) return;
        name = reinterpret_cast<decltype(name)>(dlsym(lib, "drvGetDriverName"));
        setSettings = reinterpret_cast<decltype(setSettings)>(dlsym(lib, "drvSetSettingsHandle"));
        start = reinterpret_cast<decltype(start)>(dlsym(lib, "drvStartComm"));
        stop = reinterpret_cast<decltype(stop)>(dlsym(lib, "drvStopComm"));
        io = reinterpret_cast<decltype(io)>(dlsym(lib, "drvIO"));
        getStatus = reinterpret_cast<decltype(getStatus)>(dlsym(lib, "drvGetStatus"));
        setStatus = reinterpret_cast<decltype(setStatus)>(dlsym(lib, "drvSetStatus"));
    }
    ~Driver() {
        if (lib) dlclose(lib);
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    bool Ok() const { return lib && name && setSettings && start && stop && io && getStatus && setStatus; }
    void* lib = nullptr;
    const char* (*name)() = nullptr;
    void (*setSettings)(HVALUE) = nullptr;
    int16_t (*start)(uint16_t, uint16_t, uint16_t, uint16_t) = nullptr;
    int16_t (*stop)(uint16_t, uint16_t, uint16_t, uint16_t) = nullptr;
    int16_t (*io)(DRV_IO_REQUEST*, HVALUE) = nullptr;
    int16_t (*getStatus)(const char*, HVALUE) = nullptr;
    int16_t (*setStatus)(const char*, HVALUE) = nullptr;
};
