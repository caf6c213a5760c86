// Exceptions of a MinGW DLL that work whatever libgcc the host process has loaded.
//
// The DLL links libgcc statically and unwinds with DWARF-2 tables, which an unwinder finds only
// once they are registered with it. MinGW's start-up code (crtbegin.o) registers them with
// libgcc_s_dw2-1.dll instead of the DLL's own copy whenever the process has loaded that DLL before
// us (any other MinGW plug-in does): our throw and catch run in our own libgcc, which then finds
// no frame and ends the process. So right after the start-up code, while the DLL is being loaded,
// our own libgcc gets the tables when it cannot find them; they go again when the DLL is unloaded.
#include <windows.h>

extern "C" {
// libgcc's registry of unwind tables (unwind-dw2-fde.h).
void __register_frame(void* begin);
void __deregister_frame(void* begin);
struct dwarf_eh_bases {
    void* tbase;
    void* dbase;
    void* func;
};
const void* _Unwind_Find_FDE(void* pc, dwarf_eh_bases* bases);
}

namespace {

// Empty, in the DLL's unwind table section: where that section lies in memory. The tables begin
// with the section (crtend.o ends them), so the section's start is what libgcc is given.
__attribute__((section(".eh_frame"), used, aligned(4))) const char kInTables[0] = {};

void* g_registered = nullptr;

// The start of the section of this module that holds the address.
void* SectionStart(const void* inside) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(inside), &self))
        return nullptr;
    auto* base = reinterpret_cast<unsigned char*>(self);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_SECTION_HEADER* s = IMAGE_FIRST_SECTION(nt);
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
        unsigned char* begin = base + s[i].VirtualAddress;
        if (inside >= begin && inside < begin + s[i].Misc.VirtualSize) return begin;
    }
    return nullptr;
}

// Priority 101: before every other constructor of the DLL (which may throw and catch), after the
// start-up code's own registration (priority 0).
__attribute__((constructor(101))) void RegisterOwnUnwindTables() {
    dwarf_eh_bases bases;
    if (_Unwind_Find_FDE(reinterpret_cast<void*>(&SectionStart), &bases)) return; // ours has them
    void* begin = SectionStart(kInTables);
    if (!begin) return;
    __register_frame(begin);
    g_registered = begin;
}

__attribute__((destructor(101))) void DeregisterOwnUnwindTables() {
    if (g_registered) __deregister_frame(g_registered);
    g_registered = nullptr;
}

} // namespace
