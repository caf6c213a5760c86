// Runs of elements between the driver and the host's value: one call into the value library per
// run where the loaded library offers runs (hvSetElems*, hvGetElems*), one call per element where
// it does not. A host's own value library may have only the classic element calls, so the driver
// never links to the run functions: they are looked up once, at run time, in the library that
// holds hvCreate.
#pragma once

#include <cstdint>

#include "../driverkit/zelvor.h"

namespace valueruns {

// The run functions of the value library; null where it does not offer one.
struct Functions {
    decltype(&hvSetElemsI8) setI8;
    decltype(&hvSetElemsU8) setU8;
    decltype(&hvSetElemsI16) setI16;
    decltype(&hvSetElemsU16) setU16;
    decltype(&hvSetElemsI32) setI32;
    decltype(&hvSetElemsU32) setU32;
    decltype(&hvSetElemsFloat) setFloat;
    decltype(&hvSetElemsDouble) setDouble;
    decltype(&hvGetElemsU8) getU8;
    decltype(&hvGetElemsU16) getU16;
    decltype(&hvGetElemsU32) getU32;
    decltype(&hvGetElemsFloat) getFloat;
    decltype(&hvGetElemsDouble) getDouble;
};

// Those of the library the driver's value calls go to, looked up on first use (thread-safe).
const Functions& Get();
// Looks the run functions up in the module that holds anchor (the address of a function of a
// value library); a name that the module itself does not export stays null.
Functions Resolve(const void* anchor);
// For tests: while on, every element goes through its own call, as with a host's library that has
// no runs.
void UseElementCallsOnly(bool on);

// The calls for one element, by its type.
inline void StoreOne(HVALUE h, uint16_t i, int8_t v) {
    hvSetElemI8(h, i, v);
}
inline void StoreOne(HVALUE h, uint16_t i, uint8_t v) {
    hvSetElemU8(h, i, v);
}
inline void StoreOne(HVALUE h, uint16_t i, int16_t v) {
    hvSetElemI16(h, i, v);
}
inline void StoreOne(HVALUE h, uint16_t i, uint16_t v) {
    hvSetElemU16(h, i, v);
}
inline void StoreOne(HVALUE h, uint16_t i, int32_t v) {
    hvSetElemI32(h, i, v);
}
inline void StoreOne(HVALUE h, uint16_t i, uint32_t v) {
    hvSetElemU32(h, i, v);
}
inline void StoreOne(HVALUE h, uint16_t i, float v) {
    hvSetElemFloat(h, i, v);
}
inline void StoreOne(HVALUE h, uint16_t i, double v) {
    hvSetElemDouble(h, i, v);
}
inline void LoadOne(HVALUE h, uint16_t i, uint8_t* v) {
    hvGetElemU8(h, i, v);
}
inline void LoadOne(HVALUE h, uint16_t i, uint16_t* v) {
    hvGetElemU16(h, i, v);
}
inline void LoadOne(HVALUE h, uint16_t i, uint32_t* v) {
    hvGetElemU32(h, i, v);
}
inline void LoadOne(HVALUE h, uint16_t i, float* v) {
    hvGetElemFloat(h, i, v);
}
inline void LoadOne(HVALUE h, uint16_t i, double* v) {
    hvGetElemDouble(h, i, v);
}

// Two or more elements: through the library's run where it has one, else one call each.
void StoreRun(HVALUE h, uint16_t first, uint32_t n, const int8_t* v);
void StoreRun(HVALUE h, uint16_t first, uint32_t n, const uint8_t* v);
void StoreRun(HVALUE h, uint16_t first, uint32_t n, const int16_t* v);
void StoreRun(HVALUE h, uint16_t first, uint32_t n, const uint16_t* v);
void StoreRun(HVALUE h, uint16_t first, uint32_t n, const int32_t* v);
void StoreRun(HVALUE h, uint16_t first, uint32_t n, const uint32_t* v);
void StoreRun(HVALUE h, uint16_t first, uint32_t n, const float* v);
void StoreRun(HVALUE h, uint16_t first, uint32_t n, const double* v);
void LoadRun(HVALUE h, uint16_t first, uint32_t n, uint8_t* v);
void LoadRun(HVALUE h, uint16_t first, uint32_t n, uint16_t* v);
void LoadRun(HVALUE h, uint16_t first, uint32_t n, uint32_t* v);
void LoadRun(HVALUE h, uint16_t first, uint32_t n, float* v);
void LoadRun(HVALUE h, uint16_t first, uint32_t n, double* v);

// v[0] .. v[n - 1] stored in the elements from first on; the index wraps at 65536, as the 16-bit
// index of an element call does. A single element costs less through its own call than through a
// run (the look-up of the run and its longer way in).
template <typename T> void Store(HVALUE h, uint16_t first, uint32_t n, const T* v) {
    if (n == 1)
        StoreOne(h, first, *v);
    else
        StoreRun(h, first, n, v);
}
// The elements from first on read into v[0] .. v[n - 1]; where the element's getter refuses (no
// number there), v[k] keeps what it held.
template <typename T> void Load(HVALUE h, uint16_t first, uint32_t n, T* v) {
    if (n == 1)
        LoadOne(h, first, v);
    else
        LoadRun(h, first, n, v);
}

// Room of one run on the stack.
constexpr uint32_t kRunBytes = 1024;

// n elements stored from index first on, a run at a time: fill(run, i, m) writes elements i to
// i + m - 1 into run[0] .. run[m - 1], called for i = 0, m, 2m ... in order.
template <typename T, typename Fill> void StoreInRuns(HVALUE h, uint16_t first, uint32_t n, Fill fill) {
    constexpr uint32_t kMax = kRunBytes / sizeof(T);
    T run[kMax];
    for (uint32_t i = 0; i < n;) {
        const uint32_t m = n - i < kMax ? n - i : kMax;
        fill(run, i, m);
        Store(h, uint16_t(first + i), m, run);
        i += m;
    }
}

// The n elements from index first on, read a run at a time as T (0 where there is no number),
// given to use(v) in order.
template <typename T, typename Use> void LoadInRuns(HVALUE h, uint16_t first, uint32_t n, Use use) {
    constexpr uint32_t kMax = kRunBytes / sizeof(T);
    T run[kMax];
    for (uint32_t i = 0; i < n;) {
        const uint32_t m = n - i < kMax ? n - i : kMax;
        for (uint32_t j = 0; j < m; ++j)
            run[j] = T(0);
        Load(h, uint16_t(first + i), m, run);
        for (uint32_t j = 0; j < m; ++j)
            use(run[j]);
        i += m;
    }
}

} // namespace valueruns
