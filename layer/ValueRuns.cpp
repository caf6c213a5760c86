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

// Elements first .. first + n - 1: through run(h, index, count, v + done) in pieces that end where
// the 16-bit index wraps (element calls wrap there), or each(index, v + i) one by one.
template <typename P, typename Run, typename Each>
void Apply(Run run, Each each, HVALUE h, uint16_t first, uint32_t n, P v) {
    if (!run) {
        for (uint32_t i = 0; i < n; ++i)
            each(uint16_t(first + i), v + i);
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

template <typename T, typename Run>
void StoreWith(Run run, int32_t (*one)(HVALUE, uint16_t, T), HVALUE h, uint16_t first, uint32_t n,
               const T* v) {
    Apply(
        run, [h, one](uint16_t k, const T* p) { one(h, k, *p); }, h, first, n, v);
}

template <typename T, typename Run>
void LoadWith(Run run, int32_t (*one)(HVALUE, uint16_t, T*), HVALUE h, uint16_t first, uint32_t n, T* v) {
    Apply(
        run, [h, one](uint16_t k, T* p) { one(h, k, p); }, h, first, n, v);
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

void Store(HVALUE h, uint16_t first, uint32_t n, const int8_t* v) {
    StoreWith(Get().setI8, hvSetElemI8, h, first, n, v);
}
void Store(HVALUE h, uint16_t first, uint32_t n, const uint8_t* v) {
    StoreWith(Get().setU8, hvSetElemU8, h, first, n, v);
}
void Store(HVALUE h, uint16_t first, uint32_t n, const int16_t* v) {
    StoreWith(Get().setI16, hvSetElemI16, h, first, n, v);
}
void Store(HVALUE h, uint16_t first, uint32_t n, const uint16_t* v) {
    StoreWith(Get().setU16, hvSetElemU16, h, first, n, v);
}
void Store(HVALUE h, uint16_t first, uint32_t n, const int32_t* v) {
    StoreWith(Get().setI32, hvSetElemI32, h, first, n, v);
}
void Store(HVALUE h, uint16_t first, uint32_t n, const uint32_t* v) {
    StoreWith(Get().setU32, hvSetElemU32, h, first, n, v);
}
void Store(HVALUE h, uint16_t first, uint32_t n, const float* v) {
    StoreWith(Get().setFloat, hvSetElemFloat, h, first, n, v);
}
void Store(HVALUE h, uint16_t first, uint32_t n, const double* v) {
    StoreWith(Get().setDouble, hvSetElemDouble, h, first, n, v);
}

void Load(HVALUE h, uint16_t first, uint32_t n, uint8_t* v) {
    LoadWith(Get().getU8, hvGetElemU8, h, first, n, v);
}
void Load(HVALUE h, uint16_t first, uint32_t n, uint16_t* v) {
    LoadWith(Get().getU16, hvGetElemU16, h, first, n, v);
}
void Load(HVALUE h, uint16_t first, uint32_t n, uint32_t* v) {
    LoadWith(Get().getU32, hvGetElemU32, h, first, n, v);
}
void Load(HVALUE h, uint16_t first, uint32_t n, float* v) {
    LoadWith(Get().getFloat, hvGetElemFloat, h, first, n, v);
}
void Load(HVALUE h, uint16_t first, uint32_t n, double* v) {
    LoadWith(Get().getDouble, hvGetElemDouble, h, first, n, v);
}

} // namespace valueruns
