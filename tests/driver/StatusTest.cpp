// The status properties "LOG" and "LOGFILE" on a host's own settings.
#include <gtest/gtest.h>

#include "FakeHost.h"

namespace {

// One read of a status property. The host starts from the settings alone, so an empty list shows
// what a missing key yields: 0 (OFF) for "LOG", an empty text for "LOGFILE".
struct GetCase {
    const char* name;
    Settings settings;
    const char* property;
    HRESULT hr;
    const char* line;
    const char* text; // expected text value, or null
    int32_t number;   // expected integer value when text is null and hr is S_OK
};

// Names match by exact case: "log" is refused although IO.Log.Enable is 1. A non-zero number comes
// back as stored, so 5 gives the value 5 and the line "5 (ON)".
TEST(StatusProperties, Get) {
    const GetCase cases[] = {
        {"log on", {{"IO.Log.Enable", "1"}}, "LOG", S_OK, "drvGetStatus('LOG') = 1 (ON)", nullptr, 1},
        {"log any non-zero",
         {{"IO.Log.Enable", "5"}},
         "LOG",
         S_OK,
         "drvGetStatus('LOG') = 5 (ON)",
         nullptr,
         5},
        {"log off", {{"IO.Log.Enable", "0"}}, "LOG", S_OK, "drvGetStatus('LOG') = 0 (OFF)", nullptr, 0},
        {"log missing", {}, "LOG", S_OK, "drvGetStatus('LOG') = 0 (OFF)", nullptr, 0},
        {"file",
         {{"IO.Log.Filename", "/x/y.log"}},
         "LOGFILE",
         S_OK,
         "drvGetStatus('LOGFILE') = '/x/y.log'",
         "/x/y.log",
         0},
        {"file missing", {}, "LOGFILE", S_OK, "drvGetStatus('LOGFILE') = ''", "", 0},
        {"lower case",
         {{"IO.Log.Enable", "1"}},
         "log",
         E_INVALIDARG,
         "drvGetStatus('log') = error, invalid parameter",
         nullptr,
         0},
        {"other", {}, "LOGS", E_INVALIDARG, "drvGetStatus('LOGS') = error, invalid parameter", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value s, v;
        // A failed ASSERT leaves the whole test, so the remaining cases do not run; a failed
        // EXPECT lets them go on.
        ASSERT_TRUE(WriteSettings(s, c.settings));
        TestHost host(s);
        // An old text in v makes a refused call show that it clears the value, and an accepted one
        // that it replaces it.
        hvSetStr(v, "previous");
        // Capture begins after the host is built, so the lines compared are those of the call
        // itself.
        LogCaptureBegin();
        EXPECT_EQ(c.hr, host.GetStatusProperty(c.property, v));
        auto lines = LogCaptureEnd();
        // Must hold before lines[0] is read.
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(c.line, lines[0]);
        // No case expects -100, so an n left unset cannot pass for a result of 0.
        int32_t n = -100;
        const char* t = nullptr;
        if (c.hr != S_OK) {
            EXPECT_FALSE(hvGetStr(v, &t)) << "the value is cleared";
            EXPECT_FALSE(hvGetInt(v, &n));
        } else if (c.text) {
            // Text() gives "<no text>" for a value without text, so the empty file name must be a
            // real empty text.
            EXPECT_EQ(c.text, Text(v));
        } else {
            EXPECT_TRUE(hvGetInt(v, &n));
            EXPECT_EQ(c.number, n);
        }
    }
}

struct SetCase {
    const char* name;
    const char* property;
    const char* text; // a text value, or null for the integer below
    int32_t number;
    HRESULT hr;
    // Compared whole and in order: a new file name logs its "before apply" line, then "after
    // apply".
    std::vector<std::string> lines;
    const char* key;
    const char* stored; // the key's stored text afterwards; "old" is the first log file
};

// Accepted numbers are stored unchanged (3 stays "3", logged as ON). A wrong type or name must
// leave the starting "7" or old file in place.
TEST(StatusProperties, Set) {
    const SetCase cases[] = {
        {"log off", "LOG", nullptr, 0, S_OK, {"drvSetStatus('LOG') = OFF"}, "IO.Log.Enable", "0"},
        {"log on", "LOG", nullptr, 3, S_OK, {"drvSetStatus('LOG') = ON"}, "IO.Log.Enable", "3"},
        {"log text",
         "LOG",
         "yes",
         0,
         E_INVALIDARG,
         {"drvSetStatus('LOG') = error, invalid parameter"},
         "IO.Log.Enable",
         "7"},
        {"file",
         "LOGFILE",
         "/nonexistent-dir/z.log",
         0,
         S_OK,
         {"drvSetStatus('LOGFILE') = '/nonexistent-dir/z.log' (before apply)",
          "drvSetStatus('LOGFILE') = '/nonexistent-dir/z.log' (after apply)"},
         "IO.Log.Filename",
         "/nonexistent-dir/z.log"},
        {"file number",
         "LOGFILE",
         nullptr,
         4,
         E_INVALIDARG,
         {"drvSetStatus('LOGFILE') = error, invalid parameter"},
         "IO.Log.Filename",
         "old"},
        {"other",
         "Log",
         nullptr,
         1,
         E_INVALIDARG,
         {"drvSetStatus('Log') = error, invalid parameter"},
         "IO.Log.Enable",
         "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the host, so the directory is removed after the host is destroyed.
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        const std::string old = dir.file("old.log");
        Value s, v;
        ASSERT_TRUE(WriteSettings(s, {{"IO.Log.Enable", "7"}, {"IO.Log.Filename", old}}));
        TestHost host(s);
        if (c.text)
            hvSetStr(v, c.text);
        else
            hvSetInt(v, c.number);
        LogCaptureBegin();
        EXPECT_EQ(c.hr, host.SetStatusProperty(c.property, v));
        auto lines = LogCaptureEnd();
        // Comes before dir is deleted at the end of the pass.
        LogClose();
        EXPECT_EQ(c.lines, lines);
        CString stored;
        host.Config().GetStr(c.key, stored);
        // The temporary path is known only at run time, so the table's "old" is swapped for it
        // here.
        EXPECT_EQ(std::string(c.stored) == "old" ? old : std::string(c.stored), stored.str());
    }
}

} // namespace
