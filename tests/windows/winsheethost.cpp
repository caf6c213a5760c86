// A host without a manifest of its own (as many older programs are) that opens the driver's
// settings dialog: the sheet uses the driver's own manifest (common controls 6), the DLLs carry
// their version information, and an owner window is taken only from the calling thread.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "DriverDll.h"
#include "SheetRobot.h"

namespace {

using namespace wintest;

const int kFunctionList = 1008;

class Sheet : public ::testing::Test {
  protected:
    // Started offline on a closed port, so that the log is open.
    void SetUp() override {
        ASSERT_TRUE(m_dll.Loaded()) << "LoadLibrary(modbusdrv.dll) failed: " << GetLastError();
        m_log = m_dir.File("modbus.log");
        const std::string elements[] = {
            "IO.Type=Ethernet",       "IO.Ethernet.MainIP=127.0.0.1",
            "IO.Ethernet.MainPort=1", "IO.StartOffline=1",
            "IO.Log.Enable=1",        "IO.Log.Filename=" + m_log,
            "Varnel.ModbusMode=2",    "Varnel.ConfigFile=[Functions]\r\n[End]\r\n"};
        hvDim(m_settings.h, HV_TYPE_VARIANT_ARRAY, uint16_t(std::size(elements)));
        for (uint16_t i = 0; i < std::size(elements); ++i)
            hvSetElemStr(m_settings.h, i, elements[i].c_str());
        m_dll.e.setSettingsHandle(m_settings.h);
        ASSERT_EQ(m_dll.e.startComm(0, 0, 0, 0), 1);
    }
    void TearDown() override { m_dll.e.stopComm(0, 0, 0, 0); }
    // The dialog on this thread with the given owner, worked by the script on the robot's thread
    // (which finds the sheet first); the dialog's result. found tells whether a sheet came.
    int16_t Run(const std::function<void(CSheetRobot&)>& script, HWND owner, bool* found = nullptr) {
        std::atomic<bool> seen{false};
        std::thread user([&] {
            CSheetRobot robot;
            if (robot.FindSheet()) {
                seen = true;
                script(robot);
                robot.PressSheet(IDCANCEL);
                robot.SheetGone();
            }
            robot.Rescue();
        });
        const int16_t result = m_dll.e.driverDialog(owner);
        user.join();
        if (found) *found = seen;
        return result;
    }
    std::string Log() const {
        std::ifstream f(m_log);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }

    CDriverDll m_dll;
    Value m_settings;
    CTempDir m_dir;
    std::string m_log;
};

// The module that holds a window's procedure, by its file name ("comctl32.dll", "user32.dll").
std::string ProcedureModule(HWND h) {
    const auto proc = reinterpret_cast<LPCWSTR>(GetWindowLongPtrW(h, GWLP_WNDPROC));
    HMODULE m = nullptr;
    char path[MAX_PATH] = "";
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            proc, &m) ||
        !GetModuleFileNameA(m, path, MAX_PATH))
        return "<unknown>";
    std::string name = path;
    name = name.substr(name.find_last_of('\\') + 1);
    for (char& c : name)
        c = char(tolower(static_cast<unsigned char>(c)));
    return name;
}

// This program has no manifest: its own buttons are those of user32 (common controls 5.82); the
// sheet's are those of the common controls 6, which the driver's manifest asks for.
TEST_F(Sheet, ControlsAreOfVersion6WhateverTheHostsManifest) {
    HWND own = CreateWindowExA(0, "BUTTON", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(own);
    const std::string ownModule = ProcedureModule(own);
    DestroyWindow(own);
    std::string sheetModule;
    Run([&](CSheetRobot& r) { sheetModule = ProcedureModule(GetDlgItem(r.sheet, IDOK)); }, nullptr);
    EXPECT_EQ(ownModule, "user32.dll");
    EXPECT_EQ(sheetModule, "comctl32.dll");
}

// The pages use the system's dialog font ("MS Shell Dlg" with DS_SHELLFONT, never the raster "MS
// Sans Serif"), and the list's columns are as wide as their dialog units in that font.
TEST_F(Sheet, PagesUseTheShellFontAndColumnsScaleWithIt) {
    std::string faces[2];
    LONG style[2] = {0, 0};
    int column = -1;
    LONG expected = -2;
    Run(
        [&](CSheetRobot& r) {
            for (int page = 0; page < 2; ++page) {
                ASSERT_TRUE(r.SelectPage(page));
                LOGFONTA f{};
                GetObjectA(reinterpret_cast<HFONT>(SendMessageA(r.Page(), WM_GETFONT, 0, 0)), sizeof f, &f);
                faces[page] = f.lfFaceName;
                style[page] = GetWindowLongA(r.Page(), GWL_STYLE);
            }
            column = int(SendMessageA(r.Item(kFunctionList), LVM_GETCOLUMNWIDTH, 0, 0));
            RECT du{0, 0, 27, 0};
            MapDialogRect(r.Page(), &du);
            expected = du.right;
        },
        nullptr);
    for (int page = 0; page < 2; ++page) {
        SCOPED_TRACE(page);
        EXPECT_EQ(faces[page], "MS Shell Dlg");
        EXPECT_EQ(style[page] & DS_SHELLFONT, DS_SHELLFONT);
    }
    EXPECT_EQ(column, expected);
}

// A file's bytes, by its UTF-16 name.
std::string ReadWide(const std::wstring& path) {
    std::string data;
    if (FILE* f = _wfopen(path.c_str(), L"rb")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            data.append(buf, n);
        fclose(f);
    }
    return data;
}

// Chooses the path in the file dialog that comes up, typed as UTF-16.
bool ChooseWide(const CSheetRobot& r, const std::wstring& path) {
    HWND d = nullptr;
    if (!WaitUntil([&] {
            for (HWND h : OtherDialogs(r.sheet))
                if (GetDlgItem(h, 0x47C)) d = h; // the file name box of the standard file dialogs
            return d != nullptr;
        }))
        return false;
    SendMessageW(GetDlgItem(d, 0x47C), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
    PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(d, IDOK)));
    return WaitUntil([&] { return !IsWindow(d); });
}

// Names with characters of the ANSI code page (u-umlaut, the euro sign of 1252) and beyond it
// (Cyrillic): the table is imported from such a folder and exported into it through the dialogs.
TEST_F(Sheet, ImportAndExportTakeFileNamesOfAnyCharacters) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring folder =
        std::wstring(temp) + L"Tabellen \u00FC\u20AC \u0434-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring in = folder + L"\\\u00FCbernahme \u20AC.ini",
                       out = folder + L"\\\u0434\u0430\u043D\u043D\u044B\u0435.ini";
    const std::string table =
        "[Functions]\r\nFunction:\t5\r\nRead:\t3\r\nWrite:\t16\r\nType:\t4\r\nSize:\t2\r\n"
        "FrameOrder:\t0\r\nByteOrder:\t0\r\nWordOrder:\t0\r\nDWordOrder:\t0\r\n[End]\r\n";
    if (FILE* f = _wfopen(in.c_str(), L"wb")) {
        fwrite(table.data(), 1, table.size(), f);
        fclose(f);
    }
    int rows = -1;
    std::string box;
    Run(
        [&](CSheetRobot& r) {
            ASSERT_TRUE(r.SelectPage(1));
            r.PostClick(1031); // Import
            ASSERT_TRUE(ChooseWide(r, in)) << "no file dialog for the import";
            WaitUntil([&] { return SendMessageA(r.Item(kFunctionList), LVM_GETITEMCOUNT, 0, 0) == 1; }, 3000);
            rows = int(SendMessageA(r.Item(kFunctionList), LVM_GETITEMCOUNT, 0, 0));
            for (HWND d : OtherDialogs(r.sheet)) { // "Error opening file!" if it failed
                box = CSheetRobot::BoxText(d);
                CSheetRobot::Answer(d, IDOK);
            }
            r.PostClick(1033); // Export
            ASSERT_TRUE(ChooseWide(r, out)) << "no file dialog for the export";
            WaitUntil([&] { return !ReadWide(out).empty(); }, 3000);
        },
        nullptr);
    EXPECT_EQ(box, "");
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(ReadWide(out), table + "\r\n");
    DeleteFileW(in.c_str());
    DeleteFileW(out.c_str());
    RemoveDirectoryW(folder.c_str());
}

// A log name without a folder goes into the user's folder, not the host's current one.
TEST(LogFile, RelativeNameIsInTheUsersFolder) {
    CDriverDll dll;
    ASSERT_TRUE(dll.Loaded());
    const std::string name = "winsheethost-" + std::to_string(GetCurrentProcessId()) + ".log";
    const std::string elements[] = {"IO.Type=Ethernet",       "IO.Ethernet.MainIP=127.0.0.1",
                                    "IO.Ethernet.MainPort=1", "IO.StartOffline=1",
                                    "IO.Log.Enable=1",        "IO.Log.Filename=" + name,
                                    "Varnel.ModbusMode=2",    "Varnel.ConfigFile=[Functions]\r\n[End]\r\n"};
    Value settings;
    hvDim(settings.h, HV_TYPE_VARIANT_ARRAY, uint16_t(std::size(elements)));
    for (uint16_t i = 0; i < std::size(elements); ++i)
        hvSetElemStr(settings.h, i, elements[i].c_str());
    dll.e.setSettingsHandle(settings.h);
    ASSERT_EQ(dll.e.startComm(0, 0, 0, 0), 1);
    dll.e.stopComm(0, 0, 0, 0);
    const char* profile = std::getenv("USERPROFILE");
    ASSERT_TRUE(profile);
    const std::string inProfile = std::string(profile) + "\\" + name;
    EXPECT_NE(ReadWide(std::wstring(inProfile.begin(), inProfile.end())).find("drvStartComm(0,0,0,0)"),
              std::string::npos)
        << inProfile;
    EXPECT_EQ(GetFileAttributesA(name.c_str()), INVALID_FILE_ATTRIBUTES) << "written to the current folder";
    DeleteFileA(inProfile.c_str());
    DeleteFileA(name.c_str());
}

std::string VersionValue(const std::string& dll, const char* name) {
    const std::string path = ExeDir() + "\\" + dll;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (!size) return "<no version information>";
    std::string data(size, '\0');
    if (!GetFileVersionInfoA(path.c_str(), 0, size, &data[0])) return "<unreadable>";
    char* value = nullptr;
    UINT length = 0;
    const std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueA(data.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) || !length)
        return "<no " + std::string(name) + ">";
    return std::string(value);
}

TEST(VersionInformation, BothDllsCarryIt) {
    for (const char* dll : {"modbusdrv.dll", "Zelvor.dll"}) {
        SCOPED_TRACE(dll);
        EXPECT_EQ(VersionValue(dll, "FileVersion"), "2.0.0.0");
        EXPECT_EQ(VersionValue(dll, "ProductName"), "Modbus master driver");
        EXPECT_EQ(VersionValue(dll, "OriginalFilename"), dll);
    }
}

// A window of another thread as the owner: refused at once with a line, no sheet.
TEST_F(Sheet, OwnerOfAnotherThreadIsRefused) {
    HWND other = nullptr;
    HANDLE made = CreateEventA(nullptr, TRUE, FALSE, nullptr),
           done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread owner([&] {
        other = CreateWindowExA(0, "STATIC", "owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                                nullptr, nullptr, nullptr, nullptr);
        SetEvent(made);
        // This thread takes no messages while the test waits: a sheet that disabled its window
        // would hang here.
        WaitForSingleObject(done, 20000);
        DestroyWindow(other);
    });
    WaitForSingleObject(made, 10000);
    ASSERT_TRUE(other);
    bool found = true;
    const int16_t result = Run([](CSheetRobot&) {}, other, &found);
    SetEvent(done);
    owner.join();
    CloseHandle(made);
    CloseHandle(done);
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(found) << "a sheet was shown";
    EXPECT_NE(
        Log().find("IOConfigDialog: the owner window belongs to another thread, the dialog is not shown!"),
        std::string::npos)
        << Log();
}

// The desktop window as the owner stands for none: the sheet comes without an owner and the
// desktop stays enabled.
TEST_F(Sheet, DesktopWindowIsNoOwner) {
    bool found = false;
    HWND sheetOwner = reinterpret_cast<HWND>(1);
    bool desktopEnabled = false;
    Run(
        [&](CSheetRobot& r) {
            sheetOwner = GetWindow(r.sheet, GW_OWNER);
            desktopEnabled = IsWindowEnabled(GetDesktopWindow()) != FALSE;
        },
        GetDesktopWindow(), &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(sheetOwner, nullptr);
    EXPECT_TRUE(desktopEnabled);
    EXPECT_TRUE(IsWindowEnabled(GetDesktopWindow()));
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
