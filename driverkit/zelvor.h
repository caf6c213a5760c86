/* Host value library: reference-counted values behind 32-bit handles.
 *
 * A handle is an index with a generation into a process-wide, thread-safe table, never a pointer:
 * a released, stale or forged handle makes every operation fail (0, or a null result) instead of
 * touching freed memory.
 *
 * Value kinds: empty, scalar (integer or text), type-138 array (elements are variants: signed or
 * unsigned 8/16/32-bit integers, float, double, text) and type-12 array (elements are values,
 * filled by hvAppend). Every value carries a timestamp (seconds since 1970-01-01 UTC, with fraction).
 *
 * Getters convert between numeric kinds as a C cast would; a numeric getter on a text element, a
 * text getter on a number, or any getter on an element never set fails and leaves the target
 * untouched. Returned texts are owned by the value and stay valid until it is changed or freed.
 *
 * A new value and a value after hvClear are alike: empty, with the timestamp 0 (never stamped).
 * Element setters never grow an array; the index must be below the count given to hvDim.
 *
 * Additions beyond the classic interface: hvGetElemType, the signed element getters and
 * hvGetElemValue, so that a host can read back what a driver stored; and the runs hvSetElems* and
 * hvGetElems*, which store or read many elements of one type in one call (see there).
 */
#ifndef ZELVOR_H
#define ZELVOR_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(ZELVOR_BUILD)
#define ZELVOR_API __declspec(dllexport)
#else
#define ZELVOR_API __declspec(dllimport)
#endif
#else
#define ZELVOR_API __attribute__((visibility("default")))
#endif

/* The calling convention of every function, spelled out so that a host compiled with another
   default (/Gz: stdcall) still calls them right: cdecl, as they have always been. */
#if defined(_WIN32)
#define ZELVOR_CALL __cdecl
#else
#define ZELVOR_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t HVALUE;

#define HV_TYPE_VALUE_ARRAY 12    /* array of values, filled by hvAppend */
#define HV_TYPE_VARIANT_ARRAY 138 /* array of variant elements */

/* element kinds answered by hvGetElemType */
#define HV_ELEM_NONE 0
#define HV_ELEM_I8 1
#define HV_ELEM_U8 2
#define HV_ELEM_I16 3
#define HV_ELEM_U16 4
#define HV_ELEM_I32 5
#define HV_ELEM_U32 6
#define HV_ELEM_FLOAT 7
#define HV_ELEM_DOUBLE 8
#define HV_ELEM_TEXT 9
#define HV_ELEM_VALUE 10

#pragma pack(push, 1)
typedef struct HVTIME {
    uint32_t dwSeconds;
    uint16_t wMilliseconds;
} HVTIME;

typedef struct HVTIMEFIELDS {
    uint16_t wYear;
    uint8_t byMonth;
    uint8_t byDay;
    uint8_t byHour;
    uint8_t byMinute;
    uint8_t bySecond;
    uint16_t wMilliseconds;
} HVTIMEFIELDS;
#pragma pack(pop)

ZELVOR_API HVALUE ZELVOR_CALL hvCreate(void);
ZELVOR_API void ZELVOR_CALL hvAddRef(HVALUE h);
ZELVOR_API void ZELVOR_CALL hvRelease(HVALUE h);
ZELVOR_API void ZELVOR_CALL hvClear(HVALUE h);
ZELVOR_API int32_t ZELVOR_CALL hvDim(HVALUE h, uint16_t type, uint16_t count);
ZELVOR_API int32_t ZELVOR_CALL hvIsArray(HVALUE h);
ZELVOR_API uint16_t ZELVOR_CALL hvGetCount(HVALUE h);
ZELVOR_API int32_t ZELVOR_CALL hvAppend(HVALUE array, HVALUE element);

ZELVOR_API int32_t ZELVOR_CALL hvSetInt(HVALUE h, int32_t v);
ZELVOR_API int32_t ZELVOR_CALL hvGetInt(HVALUE h, int32_t* v);
ZELVOR_API int32_t ZELVOR_CALL hvGetLong(HVALUE h, int32_t* v);
ZELVOR_API int32_t ZELVOR_CALL hvSetStr(HVALUE h, const char* s);
ZELVOR_API int32_t ZELVOR_CALL hvGetStr(HVALUE h, const char** s);

ZELVOR_API double ZELVOR_CALL hvNow(void);
ZELVOR_API int32_t ZELVOR_CALL hvSetTime(HVALUE h, double t);
ZELVOR_API double ZELVOR_CALL hvGetTime(HVALUE h);
ZELVOR_API void ZELVOR_CALL hvTimeToFields(const HVTIME* t, HVTIMEFIELDS* f);

ZELVOR_API int32_t ZELVOR_CALL hvSetElemI8(HVALUE h, uint16_t i, int8_t v);
ZELVOR_API int32_t ZELVOR_CALL hvSetElemU8(HVALUE h, uint16_t i, uint8_t v);
ZELVOR_API int32_t ZELVOR_CALL hvSetElemI16(HVALUE h, uint16_t i, int16_t v);
ZELVOR_API int32_t ZELVOR_CALL hvSetElemU16(HVALUE h, uint16_t i, uint16_t v);
ZELVOR_API int32_t ZELVOR_CALL hvSetElemI32(HVALUE h, uint16_t i, int32_t v);
ZELVOR_API int32_t ZELVOR_CALL hvSetElemU32(HVALUE h, uint16_t i, uint32_t v);
ZELVOR_API int32_t ZELVOR_CALL hvSetElemFloat(HVALUE h, uint16_t i, float v);
ZELVOR_API int32_t ZELVOR_CALL hvSetElemDouble(HVALUE h, uint16_t i, double v);
ZELVOR_API int32_t ZELVOR_CALL hvSetElemStr(HVALUE h, uint16_t i, const char* s);

ZELVOR_API int32_t ZELVOR_CALL hvGetElemI8(HVALUE h, uint16_t i, int8_t* v);
ZELVOR_API int32_t ZELVOR_CALL hvGetElemU8(HVALUE h, uint16_t i, uint8_t* v);
ZELVOR_API int32_t ZELVOR_CALL hvGetElemI16(HVALUE h, uint16_t i, int16_t* v);
ZELVOR_API int32_t ZELVOR_CALL hvGetElemU16(HVALUE h, uint16_t i, uint16_t* v);
ZELVOR_API int32_t ZELVOR_CALL hvGetElemI32(HVALUE h, uint16_t i, int32_t* v);
ZELVOR_API int32_t ZELVOR_CALL hvGetElemU32(HVALUE h, uint16_t i, uint32_t* v);
ZELVOR_API int32_t ZELVOR_CALL hvGetElemFloat(HVALUE h, uint16_t i, float* v);
ZELVOR_API int32_t ZELVOR_CALL hvGetElemDouble(HVALUE h, uint16_t i, double* v);
ZELVOR_API int32_t ZELVOR_CALL hvGetElemStr(HVALUE h, uint16_t i, const char** s);

ZELVOR_API int32_t ZELVOR_CALL hvGetElemType(HVALUE h, uint16_t i);
ZELVOR_API HVALUE ZELVOR_CALL hvGetElemValue(HVALUE h, uint16_t i);

/* Runs: elements first to first + n - 1 of a type-138 array in one call, under one look-up of the
 * handle, each with exactly what the call for that one element gives.
 * - hvSetElems* stores v[0] .. v[n - 1] as the setter of one element of that type does, and answers
 *   the number stored: n, or fewer when the run reaches past the count (the elements from the count
 *   on are refused, as their own calls would be; there is none past index 65535). A number stored
 *   over a text element replaces it.
 * - hvGetElems* reads each element into v[0] .. v[n - 1] as the getter of one element of that type
 *   does (converting between numeric kinds) and answers the number read. An element that getter
 *   refuses (a text, one never set since the last hvDim, one past the count) leaves its v[k] as
 *   it was, and the run goes on with the next.
 * Both answer 0 for a handle that names no live value, a value that is not a type-138 array, v
 * null, or n 0. A host's own value library may lack them: a driver looks them up at run time and
 * falls back to the calls for one element. Texts have no runs. */
ZELVOR_API int32_t hvSetElemsI8(HVALUE h, uint16_t first, uint16_t n, const int8_t* v);
ZELVOR_API int32_t hvSetElemsU8(HVALUE h, uint16_t first, uint16_t n, const uint8_t* v);
ZELVOR_API int32_t hvSetElemsI16(HVALUE h, uint16_t first, uint16_t n, const int16_t* v);
ZELVOR_API int32_t hvSetElemsU16(HVALUE h, uint16_t first, uint16_t n, const uint16_t* v);
ZELVOR_API int32_t hvSetElemsI32(HVALUE h, uint16_t first, uint16_t n, const int32_t* v);
ZELVOR_API int32_t hvSetElemsU32(HVALUE h, uint16_t first, uint16_t n, const uint32_t* v);
ZELVOR_API int32_t hvSetElemsFloat(HVALUE h, uint16_t first, uint16_t n, const float* v);
ZELVOR_API int32_t hvSetElemsDouble(HVALUE h, uint16_t first, uint16_t n, const double* v);

ZELVOR_API int32_t hvGetElemsU8(HVALUE h, uint16_t first, uint16_t n, uint8_t* v);
ZELVOR_API int32_t hvGetElemsU16(HVALUE h, uint16_t first, uint16_t n, uint16_t* v);
ZELVOR_API int32_t hvGetElemsU32(HVALUE h, uint16_t first, uint16_t n, uint32_t* v);
ZELVOR_API int32_t hvGetElemsFloat(HVALUE h, uint16_t first, uint16_t n, float* v);
ZELVOR_API int32_t hvGetElemsDouble(HVALUE h, uint16_t first, uint16_t n, double* v);

#ifdef __cplusplus
}
#endif

#endif /* ZELVOR_H */
