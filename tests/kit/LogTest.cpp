// The driver log: nothing while closed, line format, files, trace output, frame lines, capture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "halvex.h"

namespace {

// A directory of its own, removed with its files at scope end.
class TempDir {
  public:
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array and not a
    // pointer to a literal. On failure it returns null and m_path stays empty, which Ok() reports.
    TempDir() {
        char tmpl[] = "/tmp/kitlog-XXXXXX";
        const char* d = mkdtemp(tmpl);
        if (d) m_path = d;
    }
    // The check keeps the command from running for a directory that was never created. In the
    // fixture this destructor runs after TearDown, so the log has already been closed when its
    // files go.
    ~TempDir() {
        if (!m_path.empty()) std::system(("rm -rf '" + m_path + "'").c_str());
    }
    // An empty name gives the directory itself with a trailing slash, which one test uses as a
    // path that cannot be opened for writing. With no directory the result would lie in the root,
    // so SetUp checks Ok() first.
    std::string File(const char* name) const { return m_path + "/" + name; }
    bool Ok() const { return !m_path.empty(); }

  private:
    std::string m_path;
};

// A missing file gives no lines, the same as an empty one; the trace test counts on that for its
// closed-log cases. A line feed directly after another one shows up as an empty string.
std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(in, l))
        lines.push_back(l);
    return lines;
}

// The match includes the blank after the milliseconds: 10 characters of date, a blank, 12 of time
// and a blank make 24.
const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");

// The message of a file line, after checking its timestamp.
std::string Message(const std::string& line) {
    std::smatch m;
    // A marker instead of a failure here: the caller's comparison then fails at its own place and
    // prints the offending line.
    if (!std::regex_search(line, m, kStamp)) return "<no timestamp: " + line + ">";
    return line.substr(size_t(m.length(0)));
}

// Standard error redirected into a file for the scope.
class StderrToFile {
  public:
    // Text already buffered is flushed to the old destination first. Descriptor 2 then refers to
    // the file and keeps it open, so fd itself can be closed. O_TRUNC makes each redirection start
    // with an empty file.
    explicit StderrToFile(const std::string& path) {
        std::fflush(stderr);
        m_saved = dup(2);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    // The flush has to come before dup2, or text still buffered would go to the restored stream
    // instead of the file.
    ~StderrToFile() {
        std::fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
    }

  private:
    int m_saved;
};

// Built before the log is first used, so destroyed after the log's own state: it logs the way
// a driver's static destructors do when a host unloads it. Each call must find the log closed.
struct LogsAtExit {
    // There are no assertions because the tests are over by now; a failure would show only as a
    // crash or a sanitizer report.
    ~LogsAtExit() {
        Log(logDriver, "at exit %d", 1);
        T("trace at exit");
        const uint8_t b[] = {1, 2};
        LogFrame("TX", b, 2);
        LogToFile("/dev/null");
        LogCaptureBegin();
        LogCaptureEnd();
        LogClose();
    }
} g_logsAtExit;

// Leaves a capture with lines running when the process ends, so the logging above would write
// into the freed capture if it reached the destroyed state (seen by the address sanitizer).
TEST(LogAtExit, CaptureLeftRunning) {
    // A plain TEST without the fixture, so no TearDown ends the capture afterwards.
    LogCaptureBegin();
    Log(logDriver, "kept until exit");
    EXPECT_TRUE(LogIsOpen());
}

class LogTest : public ::testing::Test {
  protected:
    // Brings the log to a known state, closed and without a capture, whatever an earlier test left
    // behind. The variable is cleared too, since the environment of the test run may have it set.
    void SetUp() override {
        ASSERT_TRUE(m_dir.Ok());
        LogClose();
        LogCaptureEnd();
        m_mode = LogGetMode();
        unsetenv("MODBUSDRV_TRACE");
    }
    // Closing comes first because m_dir, and with it the log file, is removed once the fixture is
    // destroyed. The mode outlives a test, so the saved one is put back.
    void TearDown() override {
        LogClose();
        LogCaptureEnd();
        LogMode(m_mode);
        unsetenv("MODBUSDRV_TRACE");
    }
    TempDir m_dir;
    // If SetUp stops at its assertion, TearDown still runs and restores this value, so it must be
    // a usable mode.
    int m_mode = 1;
};

TEST_F(LogTest, NothingIsFormattedWhileClosed) {
    // Must be an ASSERT: with an open log the calls below would follow the bad pointer.
    ASSERT_FALSE(LogIsOpen());
    // Formatting this argument would crash: the calls must return before touching it.
    const char* poison = reinterpret_cast<const char*>(uintptr_t(1));
    Log(logDriver, "%s", poison);
    // With MODBUSDRV_TRACE set, T formats even while the log is closed, so this line depends on
    // SetUp having removed the variable.
    T("%s", poison);
    LogFrame("TX", reinterpret_cast<const uint8_t*>(poison), 8);
    SUCCEED();
}

TEST_F(LogTest, LineIsTimestampBlankMessage) {
    const std::string path = m_dir.File("a.log");
    ASSERT_TRUE(LogToFile(path.c_str()));
    EXPECT_TRUE(LogIsOpen());
    Log(logDriver, "value %d of '%s'\n", 5, "x");
    Log(logDriver, "no line feed");
    // Only one trailing line feed is dropped. The second stays in the message and ends a line of
    // its own, so four calls give five lines and lines[3] is empty without a timestamp.
    Log(logDriver, "two line feeds\n\n");
    Log(logDriver, "%s", "");
    // Flushed at once: readable while the file is still open.
    const std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(Message(lines[0]), "value 5 of 'x'");
    EXPECT_EQ(Message(lines[1]), "no line feed");
    EXPECT_EQ(Message(lines[2]), "two line feeds");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(Message(lines[4]), "");
    // 24 characters of timestamp and blank, then 14 for: value 5 of 'x'.
    EXPECT_EQ(lines[0].size(), 24u + 14u);
}

TEST_F(LogTest, LongMessagesAreWrittenWhole) {
    const std::string path = m_dir.File("long.log");
    ASSERT_TRUE(LogToFile(path.c_str()));
    // The brackets around the 5000 characters make a cut at either end visible in the comparison.
    const std::string big(5000, 'q');
    Log(logDriver, "<%s>", big.c_str());
    const std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Message(lines[0]), "<" + big + ">");
}

TEST_F(LogTest, FilesAreAppendedAndSwitched) {
    const std::string a = m_dir.File("a.log"), b = m_dir.File("b.log");
    { std::ofstream(a) << "earlier line\n"; }
    ASSERT_TRUE(LogToFile(a.c_str()));
    Log(logDriver, "into a");
    ASSERT_TRUE(LogToFile(b.c_str()));
    Log(logDriver, "into b");
    ASSERT_TRUE(LogToFile(b.c_str())); // the same file again: still appended
    Log(logDriver, "into b again");
    LogClose();
    EXPECT_FALSE(LogIsOpen());
    // Both files are counted below, so this line would be noticed in either of them.
    Log(logDriver, "nowhere");
    const std::vector<std::string> la = ReadLines(a), lb = ReadLines(b);
    ASSERT_EQ(la.size(), 2u);
    EXPECT_EQ(la[0], "earlier line");
    EXPECT_EQ(Message(la[1]), "into a");
    ASSERT_EQ(lb.size(), 2u);
    EXPECT_EQ(Message(lb[0]), "into b");
    EXPECT_EQ(Message(lb[1]), "into b again");
}

TEST_F(LogTest, AFileThatCannotBeOpenedLeavesTheLogClosed) {
    const std::string a = m_dir.File("a.log");
    // Three ways to fail: a directory that does not exist, an empty name, and a name that is a
    // directory.
    const std::string bad[] = {m_dir.File("missing/dir/x.log"), "", m_dir.File("")};
    for (const std::string& name : bad) {
        // Opened again in every round, so the failing call has a working log to close. If the old
        // file stayed in use, "lost" would turn up in it.
        ASSERT_TRUE(LogToFile(a.c_str()));
        EXPECT_FALSE(LogToFile(name.c_str())) << "'" << name << "'";
        EXPECT_FALSE(LogIsOpen()) << "'" << name << "'";
        Log(logDriver, "lost");
    }
    EXPECT_FALSE(LogToFile(nullptr));
    EXPECT_TRUE(ReadLines(a).empty());
}

TEST_F(LogTest, TraceGoesToTheLogAndToStandardErrorWhenAsked) {
    const std::string logPath = m_dir.File("t.log"), errPath = m_dir.File("err.txt");
    struct Case {
        const char* name;
        bool logOpen;
        bool env;
        bool inLog;
        bool onStderr;
    };
    const Case cases[] = {
        {"log open, no trace variable", true, false, true, false},
        {"log open, trace variable", true, true, true, true},
        {"log closed, trace variable", false, true, false, true},
        {"log closed, no trace variable", false, false, false, false},
    };
    for (const Case& c : cases) {
        // LogToFile appends, so without this the second case would find two lines.
        std::remove(logPath.c_str());
        if (c.logOpen) {
            ASSERT_TRUE(LogToFile(logPath.c_str()));
        }
        // The variable changes between cases within one process, so T must look at it anew and not
        // remember its first answer.
        if (c.env) setenv("MODBUSDRV_TRACE", "1", 1);
        {
            // The inner scope ends before the files are read: the destructor flushes the text and
            // gives standard error back to the test output.
            StderrToFile redirect(errPath);
            T("trace %d\n", 7);
        }
        unsetenv("MODBUSDRV_TRACE");
        LogClose();
        const std::vector<std::string> inLog = ReadLines(logPath), onErr = ReadLines(errPath);
        ASSERT_EQ(inLog.size(), c.inLog ? 1u : 0u) << c.name;
        if (c.inLog) {
            EXPECT_EQ(Message(inLog[0]), "trace 7") << c.name;
        }
        ASSERT_EQ(onErr.size(), c.onStderr ? 1u : 0u) << c.name;
        if (c.onStderr) {
            EXPECT_EQ(Message(onErr[0]), "trace 7") << c.name;
        }
    }
}

TEST_F(LogTest, FrameLinesTable) {
    struct Case {
        const char* name;
        int mode;
        const char* dir;
        std::vector<uint8_t> bytes;
        std::vector<std::string> expect;
    };
    // Mode 1 writes hex and mode 2 text, where CR and LF appear by name and other unprintable
    // bytes as two hex digits. Modes 0 and 7 write nothing, although LogGetMode still returns the
    // 7.
    const Case cases[] = {
        {"hex", 1, "TX", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}, {"TX: 01 03 00 00 00 01 84 0A"}},
        {"hex answer", 1, "RX", {0xFF}, {"RX: FF"}},
        {"text", 2, "TX", {':', '0', '1', '0', '3', '\r', '\n'}, {"TX: :0103<CR><LF>"}},
        {"text with binary bytes", 2, "RX", {'A', 0x00, 0x7F, 0xFE, 'B'}, {"RX: A<00><7F><FE>B"}},
        {"no frame logging", 0, "TX", {0x01}, {}},
        {"unknown mode", 7, "TX", {0x01}, {}},
    };
    for (const Case& c : cases) {
        LogMode(c.mode);
        EXPECT_EQ(LogGetMode(), c.mode);
        LogCaptureBegin();
        LogFrame(c.dir, c.bytes.data(), uint32_t(c.bytes.size()));
        // Captured lines carry no timestamp, so they are compared directly and not through
        // Message().
        EXPECT_EQ(LogCaptureEnd(), c.expect) << c.name;
    }
}

TEST_F(LogTest, WholeBufferFrameIsOneLine) {
    LogMode(1);
    // The largest frame a CBuffer can hold; in hex it needs three characters per byte after the
    // prefix.
    std::vector<uint8_t> frame(CBuffer::CAPACITY, 0xA5);
    const std::string path = m_dir.File("frame.log");
    ASSERT_TRUE(LogToFile(path.c_str()));
    LogFrame("RX", frame.data(), uint32_t(frame.size()));
    const std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 1u);
    std::string expect = "RX:";
    for (size_t i = 0; i < frame.size(); ++i)
        expect += " A5";
    EXPECT_EQ(Message(lines[0]), expect);
}

TEST_F(LogTest, CaptureKeepsEveryKindOfLineAndCountsAsOpen) {
    LogMode(1);
    LogCaptureBegin();
    EXPECT_TRUE(LogIsOpen());
    Log(logDriver, "log %u", 1u);
    T("trace %s", "two");
    const uint8_t b[] = {0x10};
    LogFrame("TX", b, 1);
    EXPECT_EQ(LogCaptureEnd(), (std::vector<std::string>{"log 1", "trace two", "TX: 10"}));
    EXPECT_FALSE(LogIsOpen());
    LogCaptureBegin();
    EXPECT_TRUE(LogCaptureEnd().empty()); // a new capture starts empty
}

TEST_F(LogTest, LinesOfSeveralThreadsStayWhole) {
    const std::string path = m_dir.File("threads.log");
    ASSERT_TRUE(LogToFile(path.c_str()));
    // As constants these can be used inside the lambda without being captured; t is captured by
    // value because the loop goes on changing it.
    constexpr int kThreads = 4, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                Log(logDriver, "thread %d line %d %s", t, i, "payload-payload-payload");
        });
    for (std::thread& th : threads)
        th.join();
    LogClose();
    std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
    // regex_match needs the whole message to fit, so two lines mixed together fail. The thread
    // number is a single digit, which limits kThreads to 10.
    const std::regex line(R"(thread (\d) line (\d+) payload-payload-payload)");
    for (const std::string& l : ReadLines(path)) {
        std::smatch m;
        const std::string msg = Message(l);
        ASSERT_TRUE(std::regex_match(msg, m, line)) << l;
        seen[size_t(std::stoi(m[1]))][size_t(std::stoi(m[2]))] = true;
    }
    // Intact lines alone are not enough: each pair of thread and line number must have arrived, so
    // a dropped line is found too.
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i)
            EXPECT_TRUE(seen[size_t(t)][size_t(i)]) << t << "/" << i;
}

TEST_F(LogTest, BuildWithoutDialogRefusesTheDialog) {
    CConfigData bag;
    bag.PutStr("IO.Type", "Serial");
    CPtrList pages;
    LogCaptureBegin();
    // The refusal has three visible parts: the result -1, one log line, and a bag that still holds
    // its setting.
    EXPECT_EQ(IOConfigDialog(bag, nullptr, "Title", pages), -1);
    EXPECT_EQ(LogCaptureEnd(),
              (std::vector<std::string>{"IOConfigDialog: no settings dialog in this build"}));
    CString v;
    bag.GetStr("IO.Type", v);
    EXPECT_STREQ(v, "Serial");
}

} // namespace
