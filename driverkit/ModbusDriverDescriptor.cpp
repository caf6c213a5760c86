// The Modbus driver's descriptor: its name, capabilities, default settings, host and page.
#include "DriverDescriptor.h"
#include "DriverName.h"
#include "host/ModbusDriverHost.h"

#ifdef MODBUSDRV_HAVE_UI
#include "ui/ModbusConfigPageFactory.h"
#endif

#include <cstdlib>
#include <string>
#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#include <vector>
#endif

namespace {

// The log file a new configuration names. Windows keeps the root of drive C:, as its hosts know
// it. Elsewhere "C:\Modbus.log" would be a file of that very name in whatever directory the host
// runs in, so it is Modbus.log in the home directory of the user the host runs as: a place that
// exists, that the user may write and finds again (without a home: /tmp). Stored settings keep the
// name they have.
std::string DefaultLogFile() {
#ifdef _WIN32
    return "C:\\Modbus.log";
#else
    const char* home = std::getenv("HOME");
    std::string dir = home && home[0] == '/' ? home : "";
    if (dir.empty()) {
        struct passwd pw {};
        struct passwd* found = nullptr;
        std::vector<char> buf(16384);
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir &&
            pw.pw_dir[0] == '/')
            dir = pw.pw_dir;
    }
    if (dir.empty()) dir = "/tmp";
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return (dir == "/" ? std::string() : dir) + "/Modbus.log";
#endif
}

// The function table a new configuration starts with: function 1 reads with code 3 and writes
// with code 16 one word of two bytes, no reordering.
const char kDefaultFunctionTable[] = "[Functions]\r\n"
                                     "Function:  01\r\n"
                                     "Read:  03\r\n"
                                     "Write:  16\r\n"
                                     "Type:  06\r\n"
                                     "Size:  02\r\n"
                                     "FrameOrder:  00\r\n"
                                     "ByteOrder:  00\r\n"
                                     "WordOrder:  00\r\n"
                                     "DWordOrder:  00\r\n"
                                     "[End]\r\n";

class CModbusDriverDescriptor : public CDriverDescriptor {
  public:
    const char* GetDriverName() override { return MODBUSDRV_DRIVER_NAME; }
    // The frame's bits and the Modbus driver's own; the host knows what they mean.
    uint32_t GetCaps() override { return 0x3F; }

    CDriverHost* CreateHost(HVALUE hSettings, uint16_t p1, uint16_t p2, uint16_t p3, uint16_t p4) override {
        return CModbusDriverHost::Create(hSettings, p1, p2, p3, p4);
    }

    const char* GetDialogTitle() override { return "Modbus Extra Configuration"; }

    // Overrides the kit's values for the same keys; the order is the one stored settings show.
    void LoadDefaultSettings(CConfigData& config) override {
        config.PutStr("IO.Type", "Serial");
        config.PutUInt("IO.Serial.Port", 1);
        config.PutUInt("IO.Serial.Baudrate", 9600);
        config.PutUInt("IO.Serial.DataBits", 8);
        config.PutUInt("IO.Serial.Parity", 0);
        config.PutUInt("IO.Serial.StopBits", 0);
        config.PutUInt("IO.Ethernet.MainPort", 502);
        config.PutStr("IO.Log.Filename", DefaultLogFile().c_str());
        config.PutUInt("IO.TimeoutMs", 1000);
        config.PutInt("Varnel.ModbusMode", 0);
        config.PutInt("Varnel.Olderaddr", 1);
        config.PutStr("Varnel.ConfigFile", kDefaultFunctionTable);
        config.PutInt("Varnel.UseDefaultSlaveAddress", 0);
        config.PutUInt("Varnel.DefaultSlaveAddress", 1);
        config.PutInt("Varnel.UseSwapAddressDelay", 0);
        config.PutInt("Varnel.SwapAddressDelay", 0);
        config.PutInt("Varnel.WaitSilenceOnError", 1);
        // Keys added later follow the ones above, so that a stored configuration keeps its order. They
        // are written (though their values are the ones used when missing) so that the settings a
        // host or mbhost shows name them: demotion is off.
        config.PutUInt("Varnel.DemoteAfterTimeouts", 0);
        config.PutUInt("Varnel.DemotePeriodMs", 10000);
        // One request in flight: several only for slaves known to take them.
        config.PutUInt("Varnel.MaxRequestsInFlight", 1);
        config.PutUInt("Varnel.TurnaroundMs", 100);
    }

    // One page, the "Modbus" page. Its widgets are built in code, so there is no module resource
    // context to switch here; without the UI there are no pages at all.
    CPropertyPage* CreatePage(CConfigData* config, int32_t index) override {
#ifdef MODBUSDRV_HAVE_UI
        if (index == 0) return CreateModbusConfigPage(config);
#else
        (void)config;
        (void)index;
#endif
        return nullptr;
    }
};

// The one descriptor; its constructor registers it in g_pDescriptor when the library is loaded.
CModbusDriverDescriptor g_ModbusDriverDescriptor;

} // namespace
