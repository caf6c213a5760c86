// The settings dialog's snapshot mode inside a host process: the variables turn drvDriverDialog's
// dialog into a picture that is never an accepted dialog.
#include "halvex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each test gets its own directory and points the snapshot variable at a file in it that does not
// exist yet, so a picture found there was made by the test itself. The variables are process-wide,
// hence the cleanup in TearDown.
class Snapshot : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "mbsnap-XXXXXX").string();
        // mkdtemp replaces the X's in the buffer itself, so m_dir must be copied afterwards.
        ASSERT_NE(mkdtemp(&t[0]), nullptr);
        m_dir = t;
        IOLoadStandardSettings(m_config);
        m_config.PutStr("IO.Type", "Ethernet");
        m_png = m_dir + "/sheet.png";
        setenv("MODBUSDRV_DIALOG_SNAPSHOT", m_png.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("MODBUSDRV_DIALOG_SNAPSHOT");
        unsetenv("MODBUSDRV_DIALOG_SNAPSHOT_PAGE");
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string m_dir, m_png;
    CConfigData m_config;
    CPtrList m_pages;
};

// The call answers -1 even though the picture was written; the log line, compared whole, is what
// tells success from a refusal.
TEST_F(Snapshot, WritesThePictureLogsOneLineAndIsNeverAccepted) {
    // Without QT_QPA_PLATFORM and without a display: the snapshot needs neither.
    for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        unsetenv(v);
    setenv("MODBUSDRV_DIALOG_SNAPSHOT_PAGE", "0", 1);
    LogCaptureBegin();
    EXPECT_EQ(IOConfigDialog(m_config, nullptr, "Title", m_pages), -1);
    EXPECT_EQ(LogCaptureEnd(), (std::vector<std::string>{"IOConfigDialog: page 0 of the settings dialog "
                                                         "written to \"" +
                                                         m_png + "\", settings unchanged"}));
    const std::string bytes = Slurp(m_png);
    EXPECT_GT(bytes.size(), 8u);
    // The eight-byte PNG signature; a shorter file compares unequal.
    EXPECT_EQ(bytes.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    CString type;
    m_config.GetStr("IO.Type", type);
    EXPECT_STREQ(type, "Ethernet");
}

// The first four values fail as page numbers: text, a negative, trailing characters and one too
// large for a 32-bit int. The value 3 parses and is refused a step later by the renderer, hence
// the other prefix; m_pages is empty here, and the sheet then has just page 0.
TEST_F(Snapshot, BadPageVariablesAreRefusedWithoutAPicture) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    struct Case {
        const char* page;
        const char* line;
    } cases[] = {
        {"one", "IOConfigDialog: MODBUSDRV_DIALOG_SNAPSHOT_PAGE \"one\" is not a page number, no snapshot "
                "written"},
        {"-1", "IOConfigDialog: MODBUSDRV_DIALOG_SNAPSHOT_PAGE \"-1\" is not a page number, no snapshot "
               "written"},
        {"1x", "IOConfigDialog: MODBUSDRV_DIALOG_SNAPSHOT_PAGE \"1x\" is not a page number, no snapshot "
               "written"},
        {"99999999999",
         "IOConfigDialog: MODBUSDRV_DIALOG_SNAPSHOT_PAGE \"99999999999\" is not a page number, "
         "no snapshot written"},
        {"3", "IORenderConfigDialog: no page 3 (the sheet has 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        setenv("MODBUSDRV_DIALOG_SNAPSHOT_PAGE", c.page, 1);
        LogCaptureBegin();
        EXPECT_EQ(IOConfigDialog(m_config, nullptr, "Title", m_pages), -1);
        EXPECT_EQ(LogCaptureEnd(), (std::vector<std::string>{c.line}));
        // Checked after each case, so that a picture names the case that wrote it.
        EXPECT_FALSE(fs::exists(m_png));
    }
}

TEST_F(Snapshot, ARenderingWithoutAFileNameIsRefused) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Calls the renderer directly, since the file name is an argument there; null and empty must
    // give the same line.
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(name ? "empty" : "null");
        LogCaptureBegin();
        EXPECT_EQ(IORenderConfigDialog(m_config, "Title", m_pages, 0, name), -1);
        EXPECT_EQ(LogCaptureEnd(), (std::vector<std::string>{"IORenderConfigDialog: no file name given"}));
    }
}

} // namespace
