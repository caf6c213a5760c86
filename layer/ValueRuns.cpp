#include "ValueRuns.h"

#include <atomic>

#if defined(_WIN32)
#include "../driverkit/syswin_begin.h"
#include <windows.h>
#include "../driverkit/syswin_end.h"
#else
#include <dlfcn.h>
#endif

namespace valueruns {

namespace {

std::atomic<bool> g_elementCallsOnly{false};

#if defined(_WIN32)
// The module itself answers by name: a host's own Zelvor.dll may export by ordinal only, and an
// ordinal of ours may mean something else there.
class Module {
  public:
    explicit Module(const void* anchor) {
        if (!anchor || !::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                 GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                             static_cast<LPCSTR>(anchor), &m_module))
            m_module = nullptr;
    }
    void* Find(const char* name) const {
        return m_module ? reinterpret_cast<void*>(::GetProcAddress(m_module, name)) : nullptr;
    }

  private:
    HMODULE m_module = nullptr;
};
#else
// The object that defines the anchor, and only it: a host may put a value library of its own in
// front of ours, and a run must reach the library that holds the values. A name found through the
// handle is taken only when it lies in that same object (a handle also searches its dependencies,
// the main program's the whole global scope).
class Module {
  public:
    explicit Module(const void* anchor) {
        if (!anchor || !::dladdr(anchor, &m_where) || !m_where.dli_fbase) return;
        if (m_where.dli_fname) m_handle = ::dlopen(m_where.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
        if (!m_handle) m_handle = ::dlopen(nullptr, RTLD_LAZY); // the anchor lies in the main program
    }
    ~Module() {
        if (m_handle) ::dlclose(m_handle);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    void* Find(const char* name) const {
        if (!m_handle) return nullptr;
        void* p = ::dlsym(m_handle, name);
        Dl_info at{};
        return p && ::dladdr(p, &at) && at.dli_fbase == m_where.dli_fbase ? p : nullptr;
    }

  private:
    Dl_info m_where{};
    void* m_handle = nullptr;
};
#endif

template <typename F> void Take(const Module& m, const char* name, F& f) {
    f = reinterpret_cast<F>(m.Find(name));
}

// The call for one element: a store from a constant element, a read into a writable one.
template <typename T> void ElementCall(HVALUE h, uint16_t i, const T* v) {
    StoreOne(h, i, *v);
}
template <typename T> void ElementCall(HVALUE h, uint16_t i, T* v) {
    LoadOne(h, i, v);
}

// Elements first .. first + n - 1: through the library's run (which: the member of Functions that
// holds it), in pieces that end where the 16-bit index wraps (element calls wrap there), or one
// element call each.
template <typename P, typename Run>
void Apply(Run Functions::*which, HVALUE h, uint16_t first, uint32_t n, P v) {
    const Run run = Get().*which;
    if (!run) {
        for (uint32_t i = 0; i < n; ++i)
            ElementCall(h, uint16_t(first + i), v + i);
        return;
    }
    for (uint32_t done = 0; done < n;) {
        const uint16_t at = uint16_t(first + done);
        uint32_t m = n - done;
        if (m > 0x10000u - at) m = 0x10000u - at;
        if (m > 0xFFFFu) m = 0xFFFFu;
        run(h, at, uint16_t(m), v + done);
        done += m;
    }
}

} // namespace

Functions Resolve(const void* anchor) {
    const Module m(anchor);
    Functions f{};
    Take(m, "hvSetElemsI8", f.setI8);
    Take(m, "hvSetElemsU8", f.setU8);
    Take(m, "hvSetElemsI16", f.setI16);
    Take(m, "hvSetElemsU16", f.setU16);
    Take(m, "hvSetElemsI32", f.setI32);
    Take(m, "hvSetElemsU32", f.setU32);
    Take(m, "hvSetElemsFloat", f.setFloat);
    Take(m, "hvSetElemsDouble", f.setDouble);
    Take(m, "hvGetElemsU8", f.getU8);
    Take(m, "hvGetElemsU16", f.getU16);
    Take(m, "hvGetElemsU32", f.getU32);
    Take(m, "hvGetElemsFloat", f.getFloat);
    Take(m, "hvGetElemsDouble", f.getDouble);
    return f;
}

const Functions& Get() {
    static const Functions none{};
    // The library that this driver's hvCreate calls reach: its handles are the host's values.
    static const Functions resolved = Resolve(reinterpret_cast<const void*>(&hvCreate));
    return g_elementCallsOnly.load(std::memory_order_relaxed) ? none : resolved;
}

void UseElementCallsOnly(bool on) {
    g_elementCallsOnly.store(on, std::memory_order_relaxed);
}

void StoreRun(HVALUE h, uint16_t first, uint32_t n, const int8_t* v) {
    Apply(&Functions::setI8, h, first, n, v);
}
void StoreRun(HVALUE h, uint16_t first, uint32_t n, const uint8_t* v) {
    Apply(&Functions::setU8, h, first, n, v);
}
void StoreRun(HVALUE h, uint16_t first, uint32_t n, const int16_t* v) {
    Apply(&Functions::setI16, h, first, n, v);
}
void StoreRun(HVALUE h, uint16_t first, uint32_t n, const uint16_t* v) {
    Apply(&Functions::setU16, h, first, n, v);
}
void StoreRun(HVALUE h, uint16_t first, uint32_t n, const int32_t* v) {
    Apply(&Functions::setI32, h, first, n, v);
}
void StoreRun(HVALUE h, uint16_t first, uint32_t n, const uint32_t* v) {
    Apply(&Functions::setU32, h, first, n, v);
}
void StoreRun(HVALUE h, uint16_t first, uint32_t n, const float* v) {
    Apply(&Functions::setFloat, h, first, n, v);
}
void StoreRun(HVALUE h, uint16_t first, uint32_t n, const double* v) {
    Apply(&Functions::setDouble, h, first, n, v);
}

void LoadRun(HVALUE h, uint16_t first, uint32_t n, uint8_t* v) {
    Apply(&Functions::getU8, h, first, n, v);
}
void LoadRun(HVALUE h, uint16_t first, uint32_t n, uint16_t* v) {
    Apply(&Functions::getU16, h, first, n, v);
}
void LoadRun(HVALUE h, uint16_t first, uint32_t n, uint32_t* v) {
    Apply(&Functions::getU32, h, first, n, v);
}
void LoadRun(HVALUE h, uint16_t first, uint32_t n, float* v) {
    Apply(&Functions::getFloat, h, first, n, v);
}
void LoadRun(HVALUE h, uint16_t first, uint32_t n, double* v) {
    Apply(&Functions::getDouble, h, first, n, v);
}

} // namespace valueruns
