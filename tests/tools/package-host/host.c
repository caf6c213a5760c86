/* A host as a user of the installed -dev package writes one: it links the driver and the value
   library, gives the driver its settings, starts it and reads two holding registers of slave 1 on
   the ModbusTCP port given. Exit status 0 when they hold what mbsim seeds (1111 and 2222). */
#include <drvapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    char port[64];
    snprintf(port, sizeof port, "IO.Ethernet.MainPort=%s", argv[1]);
    const char* settings[] = {
        "IO.Type=Ethernet",
        "IO.Ethernet.MainIP=127.0.0.1",
        port,
        "IO.TimeoutMs=1000",
        "Varnel.ModbusMode=2",
        "Varnel.Olderaddr=0",
        "Varnel.ConfigFile=[Functions]\r\nFunction: 1 Read: 3 Write: 16 Type: 6 Size: 2 FrameOrder: 0 "
        "ByteOrder: 0 WordOrder: 0 DWordOrder: 0\r\n[End]\r\n"};
    const uint16_t count = (uint16_t)(sizeof settings / sizeof settings[0]);
    HVALUE h = hvCreate();
    if (!h || !hvDim(h, HV_TYPE_VARIANT_ARRAY, count)) return 1;
    for (uint16_t i = 0; i < count; ++i)
        if (!hvSetElemStr(h, i, settings[i])) return 1;
    printf("driver: %s\n", drvGetDriverName());
    drvSetSettingsHandle(h);
    if (drvStartComm(0, 0, 0, 0) != 1) {
        fprintf(stderr, "drvStartComm failed\n");
        return 1;
    }
    DRV_IO_REQUEST r;
    memset(&r, 0, sizeof r);
    r.wVersion = DRV_IO_REQUEST_VERSION;
    r.wOperation = DRV_OP_BLOCK_READ;
    r.wCount = 2;
    r.wSize = 2;
    r.N1 = 1;
    r.N2 = 1;
    r.N4 = 1;
    HVALUE data = hvCreate();
    const int16_t rc = drvIO(&r, data);
    uint16_t v[2] = {0, 0};
    const int ok = rc == 1 && hvGetElemU16(data, 0, &v[0]) && hvGetElemU16(data, 1, &v[1]);
    printf("registers 1 and 2 of slave 1: %u %u\n", (unsigned)v[0], (unsigned)v[1]);
    drvStopComm(0, 0, 0, 0);
    hvRelease(data);
    drvSetSettingsHandle(0);
    hvRelease(h);
    return ok && v[0] == 1111 && v[1] == 2222 ? 0 : 1;
}
