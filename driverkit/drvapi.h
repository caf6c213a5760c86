/* The driver's C interface as a host sees it: the tag request record and the nine exports. */
#ifndef DRVAPI_H
#define DRVAPI_H

#include <stddef.h>
#include <stdint.h>

#include "zelvor.h"

#if defined(_WIN32)
#define DRV_API __declspec(dllexport)
#else
#define DRV_API __attribute__((visibility("default")))
#endif

/* The exports' calling convention, spelled out so that a host compiled with another default
   (/Gz: stdcall) still calls them right: cdecl, as they have always been. */
#if defined(_WIN32)
#define DRVAPI_CALL __cdecl
#else
#define DRVAPI_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Current layout (version 3): 40 bytes, little-endian, natural alignment. */
typedef struct DRV_IO_REQUEST {
    uint16_t wVersion;
    uint16_t wOperation;
    uint16_t wCount;
    uint16_t wOffset;
    uint16_t wSize;
    uint16_t N1;
    uint16_t N2;
    uint16_t N3;
    uint16_t N4;
    uint16_t wPad1;
    uint32_t dwAttr1;
    uint32_t dwAttr2;
    uint8_t byAttr1;
    uint8_t byAttr2;
    uint16_t wPad2;
    HVALUE hValue;
    HVALUE hMessage;
} DRV_IO_REQUEST;

#define DRV_IO_REQUEST_VERSION 3

/* operation codes */
#define DRV_OP_READ 5
#define DRV_OP_WRITE 6
#define DRV_OP_BLOCK_READ 9
#define DRV_OP_BLOCK_WRITE 10
#define DRV_OP_READ25 25
#define DRV_OP_WRITE26 26
#define DRV_OP_WRITE_EX38 38
#define DRV_OP_WRITE_EX58 58

/* special tags: N1 = 65535, N2 = 0, N3 = 0, N4 = one of these */
#define DRV_SPECIAL_N1 65535
#define DRV_KIT_EVENTS 1
#define DRV_KIT_INTERFACE 2
#define DRV_KIT_CONFIG 3
#define DRV_KIT_ONLINE 4

/* the per-slave status pseudo-function */
#define DRV_N2_SLAVE_STATUS 9999

/* Events of the driver's own in the events tag, as its elements 0 to 2: DRV_EVENT_SLAVE, one of the
   codes below, the slave address; element 3 is the text. (The link's events have element 0 = 1.) */
#define DRV_EVENT_SLAVE 2
#define DRV_EVENT_SLAVE_DEMOTED 1  /* the slave did not answer Varnel.DemoteAfterTimeouts requests */
#define DRV_EVENT_SLAVE_RESTORED 2 /* a demoted slave answered again */

DRV_API const char* DRVAPI_CALL drvGetDriverName(void);
DRV_API uint32_t DRVAPI_CALL drvGetCaps(void);
DRV_API void DRVAPI_CALL drvSetSettingsHandle(HVALUE hSettings);
DRV_API int16_t DRVAPI_CALL drvDriverDialog(void* hwndParent);
DRV_API int16_t DRVAPI_CALL drvStartComm(uint16_t p1, uint16_t p2, uint16_t p3, uint16_t p4);
DRV_API int16_t DRVAPI_CALL drvStopComm(uint16_t p1, uint16_t p2, uint16_t p3, uint16_t p4);
DRV_API int16_t DRVAPI_CALL drvIO(DRV_IO_REQUEST* pRequest, HVALUE hData);
DRV_API int16_t DRVAPI_CALL drvGetStatus(const char* szName, HVALUE hValue);
DRV_API int16_t DRVAPI_CALL drvSetStatus(const char* szName, HVALUE hValue);

#ifdef __cplusplus
}
static_assert(sizeof(DRV_IO_REQUEST) == 40, "DRV_IO_REQUEST must keep its 40-byte layout");
static_assert(offsetof(DRV_IO_REQUEST, dwAttr1) == 20, "layout");
static_assert(offsetof(DRV_IO_REQUEST, byAttr1) == 28, "layout");
static_assert(offsetof(DRV_IO_REQUEST, hValue) == 32, "layout");
static_assert(offsetof(DRV_IO_REQUEST, hMessage) == 36, "layout");
#endif

#endif /* DRVAPI_H */
