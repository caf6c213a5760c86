// A host that unloads the driver with FreeLibrary while it still works (a hurried shutdown, a
// "reload driver" command), without drvStopComm: the process must go on. Each case runs in a
// process of its own (this program again, with --case NAME), as a module kept in memory by a
// running link would carry over into the next case; the test checks that process's exit status
// (an access violation ends it with 5).
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DriverDll.h"
#include "SheetRobot.h"

namespace {

using namespace wintest;

// A TCP listener on loopback that takes every connection and holds it, so the link is up.
class CListener {
  public:
    CListener() {
        WSADATA d;
        if (WSAStartup(MAKEWORD(2, 2), &d) != 0) return;
        m_s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof a;
        if (bind(m_s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(m_s, 8) == 0 &&
            getsockname(m_s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~CListener() {
        if (m_s != INVALID_SOCKET) closesocket(m_s);
        WSACleanup();
    }
    CListener(const CListener&) = delete;
    CListener& operator=(const CListener&) = delete;
    int Port() const { return m_port; }

  private:
    SOCKET m_s = INVALID_SOCKET;
    int m_port = 0;
};

// The driver's settings: a TCP link to the listener, reopened every second when it goes.
void UseLink(CDriverDll& dll, Value& settings, int port) {
    const std::string elements[] = {"IO.Type=Ethernet",
                                    "IO.Ethernet.MainIP=127.0.0.1",
                                    "IO.Ethernet.MainPort=" + std::to_string(port),
                                    "IO.Ethernet.PingTimeoutMs=500",
                                    "IO.RecoverPeriodSec=1",
                                    "Varnel.ModbusMode=2",
                                    "Varnel.ConfigFile=[Functions]\r\n[End]\r\n"};
    hvDim(settings.h, HV_TYPE_VARIANT_ARRAY, uint16_t(std::size(elements)));
    for (uint16_t i = 0; i < std::size(elements); ++i)
        hvSetElemStr(settings.h, i, elements[i].c_str());
    dll.e.setSettingsHandle(settings.h);
}

// The dialog on this thread, cancelled by a robot thread; true when it came and went.
bool ShowDialogOnce(CDriverDll& dll) {
    std::atomic<bool> seen{false};
    std::thread user([&] {
        CSheetRobot robot;
        if (robot.FindSheet()) {
            seen = true;
            robot.PressSheet(IDCANCEL);
            robot.SheetGone();
        }
        robot.Rescue();
    });
    const int16_t result = dll.e.driverDialog(nullptr);
    user.join();
    return seen && result == -1;
}

int Fail(const char* why) {
    std::fprintf(stderr, "winunloadhost: %s\n", why);
    return 1;
}

// The module's link threads would wake a few times in this span (every 200 ms, a reconnect every
// second), and the worker's loop every tick.
void LetThreadsRun() {
    Sleep(1500);
}

int RunCase(const std::string& name) {
    CListener listener;
    if (listener.Port() <= 0) return Fail("no listener");
    auto dll = std::make_unique<CDriverDll>();
    if (!dll->Loaded() || !dll->missing.empty()) return Fail("modbusdrv.dll not loaded");
    Value settings;
    UseLink(*dll, settings, listener.Port());
    if (name == "running-link" || name == "dialog-then-running-link") {
        if (name == "dialog-then-running-link" && !ShowDialogOnce(*dll)) return Fail("no dialog");
        if (dll->e.startComm(0, 0, 0, 0) != 1) return Fail("no start");
        dll.reset(); // FreeLibrary, the link still running
        LetThreadsRun();
        return 0;
    }
    if (name == "dialog-on-a-thread-then-unload") {
        // The dialog on a host thread that outlives the host's reference: the thread ends after the
        // FreeLibrary.
        HANDLE unloaded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        std::atomic<bool> shown{false};
        std::thread host([&] {
            shown = ShowDialogOnce(*dll);
            WaitForSingleObject(unloaded, 10000);
        });
        WaitUntil([&] { return shown.load(); }, 30000);
        Sleep(200);
        dll.reset();
        SetEvent(unloaded);
        host.join();
        CloseHandle(unloaded);
        // The dialog's per-thread records keep the module until that thread has ended; then it goes.
        if (!WaitUntil([] { return GetModuleHandleA("modbusdrv.dll") == nullptr; }, 5000))
            return Fail("the driver stayed loaded after the dialog's thread ended");
        // The host goes on making windows and taking messages.
        HWND w = CreateWindowExA(0, "STATIC", "after", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                 nullptr, nullptr);
        MSG msg;
        for (int i = 0; i < 20; ++i) {
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageA(&msg);
            Sleep(20);
        }
        DestroyWindow(w);
        return shown ? 0 : Fail("no dialog");
    }
    if (name == "unload-then-reload") {
        if (dll->e.startComm(0, 0, 0, 0) != 1) return Fail("no start");
        dll.reset();
        LetThreadsRun();
        // Loaded again: the same module, kept by the link, which a start or stop now ends.
        dll = std::make_unique<CDriverDll>();
        if (!dll->Loaded()) return Fail("modbusdrv.dll not loaded again");
        UseLink(*dll, settings, listener.Port());
        if (dll->e.startComm(0, 0, 0, 0) != 1) return Fail("no second start");
        if (dll->e.stopComm(0, 0, 0, 0) != 1) return Fail("no stop");
        dll.reset();
        // The last reference of the link's thread goes as the thread ends.
        const bool gone = WaitUntil([] { return GetModuleHandleA("modbusdrv.dll") == nullptr; }, 5000);
        return gone ? 0 : Fail("the driver stayed loaded after its stop");
    }
    return Fail("unknown case");
}

// This program once more, with --case name; its exit status (or -1 when it did not end in time).
DWORD RunChild(const std::string& name) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string command = "\"" + std::string(self) + "\" --case " + name;
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return DWORD(-2);
    DWORD status = DWORD(-1);
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &status);
    else
        TerminateProcess(pi.hProcess, 99);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return status;
}

class Unload : public ::testing::TestWithParam<const char*> {};

TEST_P(Unload, LeavesTheHostRunning) {
    EXPECT_EQ(RunChild(GetParam()), 0u) << "case " << GetParam() << " (5: an access violation)";
}

INSTANTIATE_TEST_SUITE_P(Cases, Unload,
                         ::testing::Values("running-link", "dialog-then-running-link",
                                           "dialog-on-a-thread-then-unload", "unload-then-reload"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             std::string n = p.param;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--case") == 0) return RunCase(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
