/* A host built with stdcall as its default calling convention (-mrtd, as /Gz does for MSVC): the
   headers name the convention of every function, so its calls link and keep the stack balanced.
   Without the convention in the headers this program does not link (it would look for the
   stdcall names _drvGetCaps@0, ...), and a call through a pointer would leave the stack off by
   the size of the arguments on every call. Exit status 0: every call answered as expected. */
#include <stdio.h>
#include <string.h>

#include "drvapi.h"

typedef int16_t(DRVAPI_CALL* StartComm)(uint16_t, uint16_t, uint16_t, uint16_t);

/* The stack pointer where the program stands. */
#define READ_SP(v) __asm__ volatile("movl %%esp, %0" : "=r"(v))

int __cdecl main(void) {
    int failed = 0;
    const HVALUE settings = hvCreate();
    const char* name;
    int i;
    unsigned long first = 0, now = 0;
    StartComm stop = &drvStopComm;
    drvSetSettingsHandle(settings); /* the defaults of a new configuration */
    if (hvGetCount(settings) == 0) failed |= 1;
    name = drvGetDriverName();
    if (!name || strncmp(name, "Modbus driver", 13) != 0) failed |= 2;
    if (drvGetCaps() != 0x3Fu) failed |= 4;
    /* Calls with arguments through a pointer: the stack pointer must stand where it stood. */
    for (i = 0; i < 100; ++i) {
        READ_SP(now);
        if (i == 0) first = now;
        if (now != first) failed |= 8;
        if (stop(1, 2, 3, 4) != 1) failed |= 16;
    }
    hvRelease(settings);
    if (failed) fprintf(stderr, "stdcallhost: failed checks %d\n", failed);
    return failed;
}
