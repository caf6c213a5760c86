// The driver log: one timestamped line per call, appended to a file and flushed at once.
//
// Log and LogFrame sit on hot paths (every request and every frame), so while neither a file is
// open nor a capture runs they test one atomic flag and return before any formatting. Lines are
// formatted into stack buffers; only a message longer than the buffer takes a heap string.
//
// Decisions of this log:
// - Timestamps are local time, as a person reading the file next to the machine expects.
// - Frame mode 0 logs no frames; 1 (the default) hex bytes; 2 the frame's text, where CR and LF
//   read <CR> and <LF> and any other byte outside printable ASCII reads <xx> in hex, so a
//   binary byte can never break a log line.
#include "halvex.h"
#include "LogPlatform.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

uint16_t logDriver = 1;

// File open or capture running; trivially destructible, so readable during static destruction.
std::atomic<bool> halvex_log::g_active{false};
using halvex_log::g_active;

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Outside the state and trivially destructible, so it stays readable during static destruction:
// the state has been destroyed.
std::atomic<bool> g_gone{false};
std::atomic<int> g_mode{1};

struct LogState {
    std::mutex lock;
    std::unique_ptr<std::FILE, FileCloser> file;
    bool capturing = false;
    std::vector<std::string> captured;

    void UpdateActive() { g_active.store(file != nullptr || capturing, std::memory_order_release); }
    // Lines logged by static destructors that run after this one find the log closed.
    ~LogState() {
        g_gone.store(true, std::memory_order_release);
        g_active.store(false, std::memory_order_release);
    }
};

// A function-local static, so a host that unloads the driver gets the state (and the open log
// file) back instead of leaking it on every load; the link threads that log are joined by Close
// long before static destruction.
LogState& state() {
    static LogState s;
    return s;
}

constexpr size_t kLineBuffer = 1024;
constexpr size_t kStampLength = 24; // "YYYY-MM-DD HH:MM:SS.mmm "
constexpr size_t kStampBuffer = 64; // room for any int the format could print

// out holds at least kStampBuffer bytes; the stamp is kStampLength characters.
void Stamp(char* out) {
    const halvex_log::LocalTime t = halvex_log::LocalNow();
    std::snprintf(out, kStampBuffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", t.year % 10000, t.month % 100,
                  t.day % 100, t.hour % 100, t.minute % 100, t.second % 100, t.millisecond % 1000);
}

// Writes one message: to the file when open, to the capture when running, to standard error
// when asked. The message is written as is; the line feed is ours.
void Emit(const char* msg, size_t len, bool toStderr) {
    char stamp[kStampBuffer];
    Stamp(stamp);
    LogState& s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.file) {
            std::fwrite(stamp, 1, kStampLength, s.file.get());
            std::fwrite(msg, 1, len, s.file.get());
            std::fputc('\n', s.file.get());
            std::fflush(s.file.get());
        }
        if (s.capturing) s.captured.emplace_back(msg, len);
    }
    if (toStderr) {
        // one write per line, so lines of several threads do not interleave
        std::string line;
        line.reserve(kStampLength + len + 1);
        line.append(stamp, kStampLength).append(msg, len).push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

void EmitFormatted(const char* fmt, va_list ap, bool toLog, bool toStderr) {
    if (!fmt) return;
    char small[kLineBuffer];
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return;
    std::string large;
    const char* msg = small;
    size_t len = size_t(n);
    if (len >= sizeof small) {
        large.resize(len + 1);
        std::vsnprintf(&large[0], len + 1, fmt, ap);
        msg = large.data();
    }
    if (len > 0 && msg[len - 1] == '\n') --len; // the line feed is ours
    if (!toLog) {
        // trace to standard error only: keep the log file and capture out of it
        char stamp[kStampBuffer];
        Stamp(stamp);
        std::string line;
        line.append(stamp, kStampLength).append(msg, len).push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
        return;
    }
    Emit(msg, len, toStderr);
}

bool TraceToStderr() {
    const char* v = std::getenv("MODBUSDRV_TRACE");
    return v != nullptr;
}

} // namespace

void LogLine(uint16_t /*category: the driver writes only logDriver*/, const char* fmt, ...) {
    if (!g_active.load(std::memory_order_acquire)) return;
    va_list ap;
    va_start(ap, fmt);
    EmitFormatted(fmt, ap, true, false);
    va_end(ap);
}

void T(const char* fmt, ...) {
    const bool toLog = g_active.load(std::memory_order_acquire);
    const bool toStderr = TraceToStderr();
    if (!toLog && !toStderr) return;
    va_list ap;
    va_start(ap, fmt);
    EmitFormatted(fmt, ap, toLog, toStderr);
    va_end(ap);
}

void LogMode(int mode) {
    g_mode.store(mode, std::memory_order_relaxed);
}

int LogGetMode() {
    return g_mode.load(std::memory_order_relaxed);
}

bool LogToFile(const char* filename) {
    if (g_gone.load(std::memory_order_acquire)) return false;
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.file.reset();
    if (filename && *filename) s.file.reset(halvex_log::OpenAppend(filename));
    s.UpdateActive();
    return s.file != nullptr;
}

void LogClose() {
    if (g_gone.load(std::memory_order_acquire)) return;
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.file.reset();
    s.UpdateActive();
}

void LogFrame(const char* dir, const uint8_t* data, uint32_t n) {
    if (!g_active.load(std::memory_order_acquire)) return;
    const int mode = g_mode.load(std::memory_order_relaxed);
    if ((mode != 1 && mode != 2) || (!data && n)) return;
    static const char hex[] = "0123456789ABCDEF";

    // Worst case per byte: "<xx>" in text mode, " xx" in hex mode.
    char small[kLineBuffer];
    std::string large;
    const size_t dirLen = dir ? std::strlen(dir) : 0;
    const size_t need = dirLen + 2 + size_t(n) * 4 + 1;
    char* out = small;
    if (need > sizeof small) {
        large.resize(need);
        out = &large[0];
    }
    size_t len = 0;
    if (dirLen) std::memcpy(out, dir, dirLen);
    len = dirLen;
    out[len++] = ':';
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t b = data[i];
        if (mode == 1) {
            out[len++] = ' ';
            out[len++] = hex[b >> 4];
            out[len++] = hex[b & 15];
            continue;
        }
        if (i == 0) out[len++] = ' ';
        if (b == '\r') {
            std::memcpy(out + len, "<CR>", 4);
            len += 4;
        } else if (b == '\n') {
            std::memcpy(out + len, "<LF>", 4);
            len += 4;
        } else if (b < 0x20 || b > 0x7E) {
            out[len++] = '<';
            out[len++] = hex[b >> 4];
            out[len++] = hex[b & 15];
            out[len++] = '>';
        } else {
            out[len++] = char(b);
        }
    }
    Emit(out, len, false);
}

void LogCaptureBegin() {
    if (g_gone.load(std::memory_order_acquire)) return;
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.captured.clear();
    s.capturing = true;
    s.UpdateActive();
}

std::vector<std::string> LogCaptureEnd() {
    if (g_gone.load(std::memory_order_acquire)) return {};
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    std::vector<std::string> lines;
    lines.swap(s.captured);
    s.capturing = false;
    s.UpdateActive();
    return lines;
}
