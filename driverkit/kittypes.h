// Windows-style scalar types and COM result codes shared by the driver, the kit and the host tools.
#pragma once

#include <cstdint>
#include <cstring>

typedef int32_t HRESULT;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t ULONG;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define S_OK ((HRESULT)0)
#define E_NOTIMPL ((HRESULT)0x80004001u)
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#define E_POINTER ((HRESULT)0x80004003u)
#define E_FAIL ((HRESULT)0x80004005u)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define E_INVALIDARG ((HRESULT)0x80070057u)

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

// Keeps a function out of its caller: a road that is seldom taken (a failure, a reconnection)
// costs the common one neither code nor saved registers.
#if defined(__GNUC__)
#define KIT_NOINLINE __attribute__((noinline))
#else
#define KIT_NOINLINE __declspec(noinline)
#endif
// Inlines every call inside a function that the compiler can inline (with link-time optimisation,
// across files too), so that a whole transaction runs as one piece of code instead of a dozen
// small calls through the host, the layer, the link and the decoder. For the few functions that
// carry one tag operation; what they call on a seldom road is KIT_NOINLINE.
#if defined(__GNUC__)
#define KIT_FLATTEN __attribute__((flatten))
#else
#define KIT_FLATTEN
#endif

struct IID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
    bool operator==(const IID& o) const { return std::memcmp(this, &o, sizeof(IID)) == 0; }
    bool operator!=(const IID& o) const { return !(*this == o); }
};

// {00000000-0000-0000-C000-000000000046}
constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {5A2819C6-E745-43F1-A465-C3B4EFE51E83}
constexpr IID IID_IIOHost = {0x5A2819C6, 0xE745, 0x43F1, {0xA4, 0x65, 0xC3, 0xB4, 0xEF, 0xE5, 0x1E, 0x83}};
