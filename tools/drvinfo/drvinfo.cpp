// drvinfo: loads the driver library like a host does and shows what it says about itself: its
// name, its capability mask and the settings it gives an unconfigured driver.
//   drvinfo [path-to-libmodbusdrv.so]
#include <cinttypes>
#include <cstdio>
#include <string>

#include <dlfcn.h>

#include "zelvor.h"

namespace {

// CR and LF shown as \r and \n, so that one setting stays on one line.
std::string Visible(const char* s) {
    std::string out;
    for (; *s; ++s) {
        if (*s == '\r')
            out += "\\r";
        else if (*s == '\n')
            out += "\\n";
        else
            out += *s;
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : MODBUSDRV_LIBRARY;
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [driver library]\n", argv[0]);
        return 2;
    }
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* e = dlerror();
        std::fprintf(stderr, "drvinfo: cannot load %s: %s\n", path, e ? e : "unknown error");
        return 1;
    }
    auto getName = reinterpret_cast<const char* (*)()>(dlsym(lib, "drvGetDriverName"));
    auto getCaps = reinterpret_cast<uint32_t (*)()>(dlsym(lib, "drvGetCaps"));
    auto setSettings = reinterpret_cast<void (*)(HVALUE)>(dlsym(lib, "drvSetSettingsHandle"));
    if (!getName || !getCaps || !setSettings) {
        std::fprintf(stderr, "drvinfo: %s is not a driver (missing drv* exports)\n", path);
        return 1;
    }

    const char* name = getName();
    std::printf("Driver name: %s\n", name ? name : "(null)");
    std::printf("Caps: 0x%08" PRIX32 "\n", getCaps());

    HVALUE settings = hvCreate();
    if (!settings) {
        std::fprintf(stderr, "drvinfo: cannot create a value\n");
        return 1;
    }
    setSettings(settings);
    std::printf("Default settings:\n");
    const uint16_t n = hvIsArray(settings) ? hvGetCount(settings) : 0;
    for (uint16_t i = 0; i < n; ++i) {
        const char* text = nullptr;
        if (hvGetElemStr(settings, i, &text) && text)
            std::printf("%s\n", Visible(text).c_str());
        else
            std::printf("(element %u is not a text)\n", unsigned(i));
    }
    // The driver keeps the handle it was given; take it back before the value goes.
    setSettings(0);
    hvRelease(settings);
    return 0;
}
