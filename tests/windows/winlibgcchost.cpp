// A host that has loaded MinGW's shared libgcc (libgcc_s_dw2-1.dll, as any other MinGW plug-in
// brings it) before the driver: the paths of both DLLs that throw and catch must still catch.
// The driver and the value library are loaded only after that libgcc, with LoadLibrary, so this
// program imports neither.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "DriverDll.h"
#include "SheetRobot.h"

namespace {

using namespace wintest;

// The value library's functions this program uses, found in the Zelvor.dll the driver brought.
struct Values {
    HVALUE (*create)();
    void (*release)(HVALUE);
    int32_t (*setStr)(HVALUE, const char*);
    int32_t (*dim)(HVALUE, uint16_t, uint16_t);
    int32_t (*setElemStr)(HVALUE, uint16_t, const char*);
    bool Load() {
        HMODULE m = GetModuleHandleA("Zelvor.dll");
        if (!m) return false;
        Bind(m, "hvCreate", create);
        Bind(m, "hvRelease", release);
        Bind(m, "hvSetStr", setStr);
        Bind(m, "hvDim", dim);
        Bind(m, "hvSetElemStr", setElemStr);
        return create && release && setStr && dim && setElemStr;
    }
};

HMODULE g_libgcc = nullptr;

// Takes the whole free address space of the process for its lifetime, so that every allocation
// the heap cannot serve from what it holds already fails (a large block, a thread's stack). The
// small blocks still come: throwing needs a few, as on a real system that ran out of memory.
class CAddressSpaceHog {
  public:
    CAddressSpaceHog() : m_reserved(new void*[kMax]) {
        for (SIZE_T size = SIZE_T(1) << 30; size >= 0x10000; size /= 2)
            while (m_count < kMax)
                if (void* p = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS))
                    m_reserved[m_count++] = p;
                else
                    break;
    }
    ~CAddressSpaceHog() {
        while (m_count > 0)
            VirtualFree(m_reserved[--m_count], 0, MEM_RELEASE);
    }
    CAddressSpaceHog(const CAddressSpaceHog&) = delete;
    CAddressSpaceHog& operator=(const CAddressSpaceHog&) = delete;

  private:
    static constexpr size_t kMax = 1 << 16;
    std::unique_ptr<void*[]> m_reserved; // made before the address space is taken
    size_t m_count = 0;
};

class PreloadedLibgcc : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(g_libgcc) << "libgcc_s_dw2-1.dll was not loaded";
        ASSERT_TRUE(m_dll.Loaded()) << "LoadLibrary(modbusdrv.dll) failed: " << GetLastError();
        ASSERT_TRUE(m_values.Load()) << "Zelvor.dll's functions not found";
    }
    CDriverDll m_dll;
    Values m_values{};
};

// What makes the rest meaningful: the start-up code of the DLLs did hand their unwind tables to
// the preloaded libgcc, whose unwinder finds their frames.
TEST_F(PreloadedLibgcc, TheStartUpCodeHandedTheTablesToIt) {
    struct Bases {
        void *tbase, *dbase, *func;
    };
    const void* (*find)(void*, Bases*) = nullptr;
    Bind(g_libgcc, "_Unwind_Find_FDE", find);
    ASSERT_TRUE(find);
    Bases bases{};
    EXPECT_TRUE(find(reinterpret_cast<void*>(m_values.setStr), &bases));
    EXPECT_TRUE(find(reinterpret_cast<void*>(m_dll.e.startComm), &bases));
}

// hvSetStr copies the text; the copy's std::bad_alloc is caught inside the library.
TEST_F(PreloadedLibgcc, ValueLibraryRecoversFromMemoryThatCannotBeHad) {
    const std::string big(size_t(4) << 20, 'x');
    const HVALUE h = m_values.create();
    ASSERT_TRUE(h);
    int32_t refused;
    {
        CAddressSpaceHog hog;
        refused = m_values.setStr(h, big.c_str());
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(m_values.setStr(h, big.c_str()), 1);
    m_values.release(h);
}

// An export whose work throws (here: no room for the stack of the link's thread) answers -1 with
// a line; the driver works as before afterwards.
TEST_F(PreloadedLibgcc, ExportAnswersMinusOneWithALineWhenItsWorkThrows) {
    CTempDir dir;
    const std::string log = dir.File("modbus.log");
    const HVALUE settings = m_values.create();
    const std::string elements[] = {"IO.Type=Ethernet",       "IO.Ethernet.MainIP=127.0.0.1",
                                    "IO.Ethernet.MainPort=1", "IO.Ethernet.PingTimeoutMs=200",
                                    "IO.Log.Enable=1",        "IO.Log.Filename=" + log,
                                    "Varnel.ModbusMode=2",    "Varnel.ConfigFile=[Functions]\r\n[End]\r\n"};
    m_values.dim(settings, 138, uint16_t(std::size(elements)));
    for (uint16_t i = 0; i < std::size(elements); ++i)
        m_values.setElemStr(settings, i, elements[i].c_str());
    m_dll.e.setSettingsHandle(settings);
    int16_t during;
    {
        CAddressSpaceHog hog;
        during = m_dll.e.startComm(0, 0, 0, 0);
    }
    EXPECT_EQ(during, -1);
    EXPECT_EQ(m_dll.e.startComm(0, 0, 0, 0), 1);
    EXPECT_EQ(m_dll.e.stopComm(0, 0, 0, 0), 1);
    m_values.release(settings);
    std::ifstream f(log);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("drvStartComm: the call failed on an exception ("), std::string::npos) << all;
}

// A value the page refuses throws inside the dialog's data exchange and is caught there: the
// page says so in a message box and the sheet stays open.
TEST_F(PreloadedLibgcc, DialogRefusesAValueAndStaysOpen) {
    const HVALUE settings = m_values.create();
    m_dll.e.setSettingsHandle(settings);
    std::string text;
    std::atomic<bool> stayedOpen{false};
    CSheetRobot robot;
    std::thread user([&] {
        if (!robot.FindSheet()) return;
        robot.Type(1118, "x"); // retries: not a number
        robot.PressSheet(IDOK);
        if (HWND box = robot.WaitOtherDialog()) {
            text = CSheetRobot::BoxText(box);
            CSheetRobot::Answer(box, IDOK);
        }
        Sleep(200);
        stayedOpen = IsWindowVisible(robot.sheet) != FALSE;
        robot.PressSheet(IDCANCEL);
        robot.SheetGone();
        robot.Rescue();
    });
    const int16_t result = m_dll.e.driverDialog(nullptr);
    user.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(text, "Retries: please enter a number from 0 to 100.");
    EXPECT_TRUE(stayedOpen);
    m_values.release(settings);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The copy of MinGW's runtime beside this program, in a folder of its own (build-time copy).
    // Its own folder first for what it needs in turn (the POSIX-threads build needs winpthread).
    g_libgcc = LoadLibraryExA((ExeDir() + "\\foreign-libgcc\\libgcc_s_dw2-1.dll").c_str(), nullptr,
                              LOAD_WITH_ALTERED_SEARCH_PATH);
    return RUN_ALL_TESTS();
}
