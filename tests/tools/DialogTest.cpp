// mbhost config --render: pictures of the settings dialog made through drvDriverDialog without a
// display, and the refusals that must leave neither a file nor a changed setting behind.
#include "Process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string kHost = MBHOST_BIN;

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool IsPng(const std::string& bytes) {
    return bytes.size() > 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

class DialogRender : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "mbrender-XXXXXX").string();
        ASSERT_NE(mkdtemp(&t[0]), nullptr);
        m_dir = t;
        // No display at all: the picture must come from the offscreen platform, and a dialog that
        // was shown instead would be refused rather than wait for a user.
        for (const char* v :
             {"DISPLAY", "WAYLAND_DISPLAY", "MODBUSDRV_DIALOG_SNAPSHOT", "MODBUSDRV_DIALOG_SNAPSHOT_PAGE"})
            unsetenv(v);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        std::ofstream(Path("table.ini"), std::ios::binary)
            << "[Functions]\r\n"
               "Function: 1 Read: 3 Write: 16 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 "
               "DWordOrder: 0\r\n"
               "Function: 2 Read: 1 Write: 15 Type: 0 Size: 1 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 "
               "DWordOrder: 0\r\n"
               "[End]\r\n";
        const RunResult r = RunProcess({kHost, "-s", Settings(), "--tcp", "127.0.0.1:1502", "--functions",
                                        Path("table.ini"), "settings", "init"});
        ASSERT_EQ(r.status, 0) << r.err;
        m_settings = Slurp(Settings());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    std::string Settings() const { return Path("dev.settings"); }
    RunResult Host(std::vector<std::string> args) {
        args.insert(args.begin(), {kHost, "-s", Settings()});
        return RunProcess(args, 60000);
    }
    // Files of the directory other than the settings and the table: pictures and leftovers.
    std::vector<std::string> OtherFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_dir)) {
            const std::string n = e.path().filename().string();
            if (n != "dev.settings" && n != "table.ini") names.push_back(n);
        }
        return names;
    }

    std::string m_dir;
    std::string m_settings;
};

TEST_F(DialogRender, EachPageBecomesItsOwnPngAndTheSettingsStayAsTheyWere) {
    std::string pictures[2];
    for (int page : {0, 1}) {
        SCOPED_TRACE(page);
        const std::string out = Path("page" + std::to_string(page) + ".png");
        const RunResult r = Host({"config", "--render", out, "--page", std::to_string(page)});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(out), std::string::npos) << r.out;
        pictures[page] = Slurp(out);
        EXPECT_TRUE(IsPng(pictures[page])) << pictures[page].size() << " bytes";
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_NE(st.st_mode & S_IRGRP, 0u) << "the picture is private like a temporary file";
    }
    // A page variable that did not reach the sheet would give the same picture twice.
    EXPECT_NE(pictures[0], pictures[1]);
    EXPECT_EQ(Slurp(Settings()), m_settings);
    EXPECT_EQ(OtherFiles().size(), 2u) << "a temporary file was left behind";
}

TEST_F(DialogRender, LinkSettingsAtTheirLimitsDoNotHoldThePictureUp) {
    // Values the link takes (0 for its default) once made the first page refuse to be left, with a
    // message box nobody could answer, and the rendering of page 1 never ended.
    ASSERT_EQ(Host({"settings", "set", "IO.Ethernet.PingTimeoutMs=0", "IO.Ethernet.BackupPort=0",
                    "IO.RecoverPeriodSec=0"})
                  .status,
              0);
    const std::string out = Path("limits.png");
    const RunResult r = Host({"config", "--render", out, "--page", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(IsPng(Slurp(out)));
}

TEST_F(DialogRender, DefaultPageIsTheFirstOne) {
    ASSERT_EQ(Host({"config", "--render", Path("default.png")}).status, 0);
    ASSERT_EQ(Host({"config", "--render", Path("first.png"), "--page", "0"}).status, 0);
    EXPECT_TRUE(IsPng(Slurp(Path("default.png"))));
    EXPECT_EQ(Slurp(Path("default.png")), Slurp(Path("first.png")));
}

TEST_F(DialogRender, FailureExitsOneWithTheReasonAndKeepsAnOlderPicture) {
    const std::string out = Path("old.png");
    std::ofstream(out, std::ios::binary) << "an older picture";
    const RunResult r = Host({"config", "--render", out, "--page", "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no page 5"), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(out), "an older picture");
    EXPECT_EQ(OtherFiles(), std::vector<std::string>{"old.png"}) << "a temporary file was left behind";
    EXPECT_EQ(Slurp(Settings()), m_settings);
}

TEST_F(DialogRender, UnwritablePlaceAndMisusedOptionsAreRefused) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"missing directory", {"config", "--render", Path("no/such/dir/x.png")}},
        {"page without render", {"config", "--page", "1"}},
        {"page out of range", {"config", "--render", Path("x.png"), "--page", "-1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = Host(c.args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_TRUE(OtherFiles().empty());
    EXPECT_EQ(Slurp(Settings()), m_settings);
}

// A snapshot variable left in the shell must not turn the interactive dialog into a picture.
TEST_F(DialogRender, PlainConfigIgnoresTheSnapshotVariables) {
    unsetenv("QT_QPA_PLATFORM"); // no display: the dialog is refused instead of shown
    setenv("MODBUSDRV_DIALOG_SNAPSHOT", Path("stray.png").c_str(), 1);
    const RunResult r = Host({"config"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no display"), std::string::npos) << r.err;
    EXPECT_TRUE(OtherFiles().empty());
}

// The interactive dialog on a virtual X display, driven like a user with xdotool: OK saves what was
// edited and nothing of mbhost's own run; Cancel saves nothing. It clicks at fixed places and
// depends on the window manager's timing, so it runs only when asked for
// (MODBUSDRV_DISPLAY_TESTS=1) and where the tools are installed.
class DialogOnDisplay : public DialogRender {
  protected:
    void SetUp() override {
        const char* asked = std::getenv("MODBUSDRV_DISPLAY_TESTS");
        if (!asked || std::string(asked) != "1")
            GTEST_SKIP() << "interactive display test; set MODBUSDRV_DISPLAY_TESTS=1 to run it";
        if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0)
            GTEST_SKIP() << "needs Xvfb and xdotool (Debian: xvfb, xdotool)";
        DialogRender::SetUp();
        m_x = std::make_unique<Background>(std::vector<std::string>{kXvfb, "-displayfd", "1", "-screen", "0",
                                                                    "1024x768x24", "-nolisten", "tcp"});
        const std::string number = m_x->WaitForLine("", 20000);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        setenv("DISPLAY", (":" + number).c_str(), 1);
        unsetenv("QT_QPA_PLATFORM");
    }
    void TearDown() override {
        m_dialog.reset();
        if (m_x) m_x->Stop();
        DialogRender::TearDown();
    }
    // Opens the dialog; returns its window's position on the display.
    bool Open(int* x, int* y) {
        m_dialog = std::make_unique<Background>(std::vector<std::string>{kHost, "-s", Settings(), "config"});
        const RunResult found = RunProcess(
            {kXdotool, "search", "--sync", "--onlyvisible", "--name", "Modbus Extra Configuration"}, 30000);
        m_window = found.out.substr(0, found.out.find('\n'));
        if (found.status != 0 || m_window.empty()) return false;
        const RunResult geo = RunProcess({kXdotool, "getwindowgeometry", "--shell", m_window});
        const size_t px = geo.out.find("X="), py = geo.out.find("Y=");
        if (px == std::string::npos || py == std::string::npos) return false;
        *x = std::stoi(geo.out.substr(px + 2)), *y = std::stoi(geo.out.substr(py + 2));
        return RunProcess({kXdotool, "windowfocus", "--sync", m_window}).status == 0;
    }
    void Xdo(std::vector<std::string> args) {
        args.insert(args.begin(), kXdotool);
        EXPECT_EQ(RunProcess(args).status, 0) << args[1];
    }
    // mbhost's last line once it has ended ("" when it does not end within the bound).
    std::string Outcome(const std::string& marker) { return m_dialog->WaitForLine(marker, 30000); }

    static constexpr const char* kXvfb = "/usr/bin/Xvfb";
    static constexpr const char* kXdotool = "/usr/bin/xdotool";
    std::unique_ptr<Background> m_x, m_dialog;
    std::string m_window;
};

TEST_F(DialogOnDisplay, OkSavesTheEditedValueAndNothingElse) {
    int x = 0, y = 0;
    ASSERT_TRUE(Open(&x, &y));
    // The main port field of the Communication page (dialog units 258, 100 of the kit's template).
    Xdo({"mousemove", std::to_string(x + 400), std::to_string(y + 150), "click", "1"});
    Xdo({"key", "ctrl+a"});
    Xdo({"type", "1600"});
    Xdo({"key", "Return"});
    EXPECT_NE(Outcome("settings saved").find("settings saved"), std::string::npos) << m_dialog->Output();
    EXPECT_EQ(m_dialog->Stop(), 0);
    std::string expected = m_settings;
    const size_t at = expected.find("IO.Ethernet.MainPort=1502\n");
    ASSERT_NE(at, std::string::npos);
    expected.replace(at, 25, "IO.Ethernet.MainPort=1600");
    EXPECT_EQ(Slurp(Settings()), expected);
}

TEST_F(DialogOnDisplay, CancelSavesNothing) {
    int x = 0, y = 0;
    ASSERT_TRUE(Open(&x, &y));
    Xdo({"mousemove", std::to_string(x + 400), std::to_string(y + 150), "click", "1"});
    Xdo({"type", "99"});
    Xdo({"key", "Escape"});
    Outcome("\x01"); // no such line: reads to mbhost's end
    EXPECT_EQ(m_dialog->Stop(), 1) << m_dialog->Output();
    EXPECT_EQ(Slurp(Settings()), m_settings);
}

TEST(DialogRenderHelp, NamesTheOptionsAndTheVariables) {
    const RunResult r = RunProcess({kHost, "config", "--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* word : {"--render", "--page"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    const RunResult all = RunProcess({kHost, "--help"});
    for (const char* word : {"MODBUSDRV_DIALOG_SNAPSHOT=", "MODBUSDRV_DIALOG_SNAPSHOT_PAGE="})
        EXPECT_NE(all.out.find(word), std::string::npos) << word;
}

} // namespace
