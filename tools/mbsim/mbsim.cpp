// mbsim: a Modbus slave for trying the driver without hardware. It serves coils, discrete inputs,
// holding and input registers with recognisable contents over ModbusTCP (loopback by default),
// Modbus RTU or ASCII (a serial device, or a pty pair it creates itself), or RTU or ASCII frames
// over TCP, as behind a serial-to-Ethernet gateway.
#include "BuildInfo.h"

#include <CLI/CLI.hpp>
#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// The handler does nothing but set this flag, of a type that a signal handler may write. The serve
// loops test it at the top of each turn, so a turn already begun is finished before the program
// stops.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) {
    g_stop = 1;
}

// The monotonic clock does not jump when the system time is set, so frame gaps and animation steps
// keep their length. The values are good only for differences.
double MonotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Owns one file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // The source is left at -1 and closes nothing later. The client vector in ServeTcp needs this
    // when it grows and moves its elements.
    Fd(Fd&& o) noexcept : m_fd(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        // The descriptor held so far is closed before the new one is taken over. Erasing a client
        // from the vector in ServeTcp relies on it, because the later elements are moved down over
        // the erased one.
        if (this != &o) reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // A negative value means that nothing is held. Do not pass the descriptor already held: it
    // would be closed first and then stored.
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

  private:
    int m_fd = -1;
};

// modbus_free() releases the context but does not close its socket. Descriptors therefore need an
// owner of their own: an Fd, or modbus_close() in the serial branch of main.
struct ModbusFree {
    void operator()(modbus_t* ctx) const { modbus_free(ctx); }
};
struct MappingFree {
    void operator()(modbus_mapping_t* m) const { modbus_mapping_free(m); }
};
using ModbusPtr = std::unique_ptr<modbus_t, ModbusFree>;
using MappingPtr = std::unique_ptr<modbus_mapping_t, MappingFree>;

// Any occurs in exception rules only. RequestSpans names a definite table for each span it
// returns.
enum class Table { Any, Coils, Discrete, Holding, Input };

const char* TableName(Table t) {
    switch (t) {
    case Table::Coils:
        return "coils";
    case Table::Discrete:
        return "discrete inputs";
    case Table::Holding:
        return "holding registers";
    case Table::Input:
        return "input registers";
    default:
        return "any table";
    }
}

// After ParseExceptionRule the address is 0 to 65535 and the code 1 to 255. The default code 0
// marks a rule not filled in yet.
struct ExceptionRule {
    Table table = Table::Any;
    unsigned address = 0;
    unsigned code = 0;
};

// "[TABLE:]ADDR:CODE" with TABLE one of coil, di, hr, ir (or 0x, 1x, 4x, 3x).
ExceptionRule ParseExceptionRule(const std::string& text) {
    // Empty pieces are kept, so "hr:5:2" gives three parts and "5:" gives "5" and "". The empty
    // one is refused by number() below.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t p = text.find(':', start);
        parts.push_back(text.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    if (parts.size() < 2 || parts.size() > 3) throw std::invalid_argument("expected [TABLE:]ADDR:CODE");
    ExceptionRule r;
    if (parts.size() == 3) {
        static const std::map<std::string, Table> names = {
            {"coil", Table::Coils},  {"coils", Table::Coils}, {"0x", Table::Coils},
            {"di", Table::Discrete}, {"1x", Table::Discrete}, {"hr", Table::Holding},
            {"4x", Table::Holding},  {"ir", Table::Input},    {"3x", Table::Input}};
        auto it = names.find(parts[0]);
        if (it == names.end())
            throw std::invalid_argument("unknown table '" + parts[0] + "' (coil, di, hr, ir)");
        r.table = it->second;
        // With the table name gone, both forms have the address in parts[0] and the code in
        // parts[1].
        parts.erase(parts.begin());
    }
    // Signs and spaces are refused before std::stoul sees the text. A number too long for unsigned
    // long makes stoul throw std::out_of_range, which main catches along with the errors thrown
    // here.
    auto number = [](const std::string& s, unsigned long max, const char* what) {
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
            throw std::invalid_argument(std::string("bad ") + what + " '" + s + "'");
        unsigned long v = std::stoul(s);
        if (v > max) throw std::invalid_argument(std::string(what) + " out of range: " + s);
        return static_cast<unsigned>(v);
    };
    r.address = number(parts[0], 65535, "address");
    r.code = number(parts[1], 255, "exception code");
    if (r.code == 0) throw std::invalid_argument("exception code must be 1 to 255");
    return r;
}

// "1,2,5-7"
std::vector<int> ParseIds(const std::string& text) {
    std::set<int> ids;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t dash = item.find('-');
        auto num = [&](const std::string& s) {
            if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 3)
                throw std::invalid_argument("bad slave id '" + item + "'");
            int v = std::stoi(s);
            // 255 is the unit many ModbusTCP devices answer to (a serial line has no such address).
            if ((v < 1 || v > 247) && v != 255)
                throw std::invalid_argument("slave id out of range 1-247 (or 255 over ModbusTCP): " + s);
            return v;
        };
        int lo = num(dash == std::string::npos ? item : item.substr(0, dash));
        int hi = dash == std::string::npos ? lo : num(item.substr(dash + 1));
        if (hi < lo) throw std::invalid_argument("bad slave id range '" + item + "'");
        for (int i = lo; i <= hi; ++i)
            ids.insert(i);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return {ids.begin(), ids.end()};
}

// The seeded layout; printed at start so that a user knows what to read.
constexpr int kText = 30;
// Seed copies exactly 16 characters, two to a register, into holding registers 30 to 37. A
// different text must keep that length, or the loop there has to change with it.
constexpr const char* kTextValue = "HELLO FROM MBSIM";
constexpr float kPi = 3.14159265f;

// Writes two registers, high word first, so regs must have room for both. Example: 21.5 has the
// bit pattern 0x41AC0000 and gives 0x41AC, 0x0000. The memcpy reads the bits without breaking the
// aliasing rules.
void SetFloatAbcd(uint16_t* regs, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    regs[0] = static_cast<uint16_t>(u >> 16);
    regs[1] = static_cast<uint16_t>(u & 0xFFFF);
}

// Fills whole tables with a plain pattern first and then puts the fixed values over it, so the
// order of the two parts matters. PrintLayout describes the same contents in words and must be
// changed together with this.
void Seed(modbus_mapping_t* m, int slave) {
    // The byte is read from its low bit upwards, the order in which Modbus packs coils. Reading
    // eight coils from address 0 therefore returns the data byte 0xCD.
    for (int i = 0; i < m->nb_bits; ++i)
        m->tab_bits[i] = (0xCD >> (i % 8)) & 1; // 1,0,1,1,0,0,1,1
    for (int i = 0; i < m->nb_input_bits; ++i)
        m->tab_input_bits[i] = (i % 2) == 0;
    // The cast wraps in large tables: address 64535 holds 65535 and address 64536 holds 0.
    for (int i = 0; i < m->nb_input_registers; ++i)
        m->tab_input_registers[i] = static_cast<uint16_t>(1000 + i);
    uint16_t* hr = m->tab_registers;
    int n = m->nb_registers;
    for (int i = 0; i < n; ++i)
        hr[i] = static_cast<uint16_t>(i);
    // The highest fixed entry is register 99, so 100 entries are the least that can hold them all.
    // Animator::Step and PrintLayout test against the same limit.
    if (n < 100) return; // a tiny table keeps the plain address pattern
    hr[0] = 0;
    for (int i = 1; i <= 9; ++i)
        hr[i] = static_cast<uint16_t>(1111 * i);
    const uint32_t plus = 123456789u;                         // 0x075BCD15
    const uint32_t minus = static_cast<uint32_t>(-123456789); // 0xF8A432EB
    hr[10] = plus >> 16, hr[11] = plus & 0xFFFF;              // high word first
    // The shift is done in int and the cast cuts off the excess: 0xF8A4 becomes 0xA4F8. Registers
    // 12 and 13 thus hold 0xA4F8, 0xEB32, while 14 and 15 hold 0x32EB, 0xF8A4 for the same number.
    auto swap = [](uint16_t w) { return static_cast<uint16_t>((w << 8) | (w >> 8)); };
    hr[12] = swap(minus >> 16), hr[13] = swap(minus & 0xFFFF); // bytes swapped in each word
    hr[14] = minus & 0xFFFF, hr[15] = minus >> 16;             // low word first
    SetFloatAbcd(&hr[20], kPi);
    SetFloatAbcd(&hr[22], 21.5f);
    // The first character of each pair goes into the high byte: 'H' and 'E' give 0x4845 in
    // register 30.
    for (int i = 0; i < 8; ++i)
        hr[kText + i] = static_cast<uint16_t>((kTextValue[2 * i] << 8) | kTextValue[2 * i + 1]);
    hr[40] = 0x1234, hr[41] = 0x5678; // BCD
    hr[50] = 0;
    // With several ids served, this register shows a master which slave's table it has reached.
    hr[99] = static_cast<uint16_t>(slave);
}

void PrintLayout(int size) {
    std::printf("mbsim: tables of %d entries per slave, addresses counted from 0:\n", size);
    std::printf("  coils          pattern 1,0,1,1,0,0,1,1 repeated\n");
    std::printf("  discrete in.   1,0,1,0 ...\n");
    std::printf("  input regs     1000 + address (0 counts when animated)\n");
    if (size < 100) {
        std::printf("  holding regs   the address\n");
        return;
    }
    std::printf("  holding 0      counter (animated)\n");
    std::printf("  holding 1-9    1111, 2222, ... 9999\n");
    std::printf("  holding 10-11  int32 123456789, high word first\n");
    std::printf("  holding 12-13  int32 -123456789, bytes swapped in each word\n");
    std::printf("  holding 14-15  int32 -123456789, low word first\n");
    std::printf("  holding 20-21  float 3.14159265, high word first\n");
    std::printf("  holding 22-23  float 21.5 (a sine around it when animated)\n");
    std::printf("  holding 30-37  text \"%s\", high byte first\n", kTextValue);
    std::printf("  holding 40-41  BCD 0x1234 0x5678\n");
    std::printf("  holding 50     seconds since start (animated)\n");
    std::printf("  holding 99     the slave id; every other register holds its address\n");
}

// Changes table entries over time without a thread or timer: the serve loops call Step on each
// turn and use SecondsToNext to bound their wait. Since next begins equal to start, the first turn
// with animation enabled already makes a step.
struct Animator {
    double start = MonotonicSeconds();
    double next = start;
    double period = 1.0;
    bool enabled = false;

    void Step(const std::map<int, MappingPtr>& slaves) {
        double now = MonotonicSeconds();
        if (!enabled || now < next) return;
        // Counted from now and not from the time that was due, so a late turn makes one step and
        // no burst of steps to catch up.
        next = now + period;
        double t = now - start;
        for (auto& kv : slaves) {
            modbus_mapping_t* m = kv.second.get();
            // The registers are 16 bits wide, so the counters go from 65535 back to 0.
            if (m->nb_registers > 0) ++m->tab_registers[0];
            if (m->nb_input_registers > 0) ++m->tab_input_registers[0];
            // Entry 100 exists only in tables of at least 101 entries, hence "> 100" here but ">=
            // 100" for the registers up to 99 below.
            if (m->nb_bits > 100) m->tab_bits[100] ^= 1;
            if (m->nb_input_bits > 100) m->tab_input_bits[100] ^= 1;
            if (m->nb_registers >= 100) {
                // Swings between 16.5 and 26.5; one full wave takes about 63 seconds (20 times
                // pi). Both words are written between requests, so a master reading the pair in
                // one request gets a matching float.
                SetFloatAbcd(&m->tab_registers[22], static_cast<float>(21.5 + 5.0 * std::sin(t / 10.0)));
                m->tab_registers[50] = static_cast<uint16_t>(t);
            }
        }
    }
    // Returns 0 for a step that is overdue, which turns the next wait into a mere poll. The 1.0
    // without animation has no special meaning, as Wait shortens it anyway.
    double SecondsToNext() const {
        if (!enabled) return 1.0;
        double d = next - MonotonicSeconds();
        return d < 0 ? 0 : d;
    }
};

// Addresses a request touches, by table; empty for functions without data addresses.
struct Span {
    Table table;
    unsigned first;
    unsigned count;
};

// pdu[0] is the function code; address and quantity follow with the high byte first. Anything
// shorter than five bytes cannot hold both and gives no span.
std::vector<Span> RequestSpans(const uint8_t* pdu, int n) {
    if (n < 5) return {};
    unsigned addr = unsigned(pdu[1] << 8 | pdu[2]);
    unsigned qty = unsigned(pdu[3] << 8 | pdu[4]);
    switch (pdu[0]) {
    case 1:
        return {{Table::Coils, addr, qty}};
    case 2:
        return {{Table::Discrete, addr, qty}};
    case 3:
        return {{Table::Holding, addr, qty}};
    case 4:
        return {{Table::Input, addr, qty}};
    // For functions 5 and 6 the second word is the value to write, not a quantity, so the count is
    // fixed at one.
    case 5:
        return {{Table::Coils, addr, 1}};
    case 6:
        return {{Table::Holding, addr, 1}};
    case 15:
        return {{Table::Coils, addr, qty}};
    case 16:
        return {{Table::Holding, addr, qty}};
    case 22:
        return {{Table::Holding, addr, 1}};
    // Function 23 reads one range and writes another, so a rule may match either. If the request
    // is too short to hold the write range, only the read range is returned.
    case 23:
        if (n < 9) return {{Table::Holding, addr, qty}};
        return {{Table::Holding, addr, qty},
                {Table::Holding, static_cast<unsigned>((pdu[5] << 8) | pdu[6]),
                 static_cast<unsigned>((pdu[7] << 8) | pdu[8])}};
    default:
        return {};
    }
}

// The first match wins: spans in request order, and within a span the rules in command-line order.
// Example: a read of 10 holding registers from 100 covers 100 to 109 and meets a rule for 105. A
// quantity of 0 is treated as one address. The pointer returned refers into rules.
const ExceptionRule* FindException(const std::vector<ExceptionRule>& rules, const uint8_t* pdu, int n) {
    for (const Span& s : RequestSpans(pdu, n))
        for (const ExceptionRule& r : rules)
            if ((r.table == Table::Any || r.table == s.table) && r.address >= s.first &&
                r.address < s.first + (s.count ? s.count : 1))
                return &r;
    return nullptr;
}

std::string Hex(const uint8_t* p, int n) {
    std::string s;
    // Room for a space, two digits and the terminating zero.
    char b[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// The CRC of Modbus RTU: start value 0xFFFF, each byte taken low bit first. The low byte of the
// result goes on the line first, which ServeRtu and ServeAscii have to respect.
uint16_t Crc16(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// Length of a complete RTU request from its first bytes: >0 the length, 0 not known yet (more
// bytes needed), -1 a function whose length only the silence after it tells.
int RtuRequestLength(const uint8_t* b, size_t n) {
    // The lengths include the slave id, the function code and the two CRC bytes. A read request is
    // 1 + 1 + 4 + 2 = 8 bytes.
    if (n < 2) return 0;
    switch (b[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 8:
        return 8;
    case 7:
    case 11:
    case 12:
    case 17:
        return 4;
    case 15:
    case 16:
        // The byte count stands at index 6, after id, function, address and quantity; those 7
        // bytes and the CRC make 9. Writing two registers has a count of 4 and so 13 bytes. A
        // count of 255 gives 264, more than an RTU frame may have, which ServeRtu checks for.
        return n < 7 ? 0 : 9 + b[6];
    case 20:
    case 21:
        return n < 3 ? 0 : 5 + b[2];
    case 22:
        return 10;
    case 23:
        // Four words lie between the function code and the byte count at index 10, so 11 bytes
        // plus the CRC come on top of the data.
        return n < 11 ? 0 : 13 + b[10];
    case 24:
        return 6;
    case 43:
        return 7;
    default:
        return -1;
    }
}

// What a line with the wrong baud rate or parity does to answers, on purpose: every answer of a
// serial framing goes out damaged, to show what a master makes of it.
enum class Damage { None, Checksum, Count };

Damage ParseDamage(const std::string& text) {
    if (text.empty()) return Damage::None;
    if (text == "checksum") return Damage::Checksum;
    if (text == "count") return Damage::Count;
    throw std::runtime_error("--damage takes checksum or count, got '" + text + "'");
}

// An RTU answer (address, PDU, CRC) with one byte fewer of data than its byte count promised, the
// count lowered to match and the CRC made anew: a well-formed frame that does not fit the request.
// Answers without a byte count (writes, exceptions) lose their last PDU byte instead.
void ShortenAnswer(std::vector<uint8_t>& a) {
    if (a.size() < 5) return;
    a.resize(a.size() - 2); // the CRC
    const uint8_t fn = a[1];
    if (fn >= 1 && fn <= 4 && a[2] > 0) --a[2];
    a.pop_back();
    const uint16_t crc = Crc16(a.data(), a.size());
    a.push_back(static_cast<uint8_t>(crc & 0xFF));
    a.push_back(static_cast<uint8_t>(crc >> 8));
}

class Server {
  public:
    Server(std::map<int, MappingPtr>& slaves, std::vector<ExceptionRule> rules, bool verbose, Animator& anim)
        : m_slaves(slaves), m_rules(std::move(rules)), m_verbose(verbose), m_anim(anim) {}

    static bool IsWriteCode(uint8_t code) {
        return code == 5 || code == 6 || code == 15 || code == 16 || code == 21 || code == 22 || code == 23;
    }

    // Answers one complete request. pdu points at the function code; the request stays in req for
    // libmodbus, which takes the whole ADU.
    void Handle(modbus_t* ctx, const uint8_t* req, int len, int headerLen) {
        int unit = req[headerLen - 1];
        const uint8_t* pdu = req + headerLen;
        int pduLen = len - headerLen;
        if (m_verbose) std::fprintf(stderr, "mbsim: <- %s\n", Hex(req, len).c_str());
        ++m_requests;
        const bool tcp = headerLen > 1;
        // Over ModbusTCP a read of unit 0 is meant for the device itself (as many devices take it):
        // the first slave answers it. A write to unit 0 stays the broadcast.
        if (unit == 0 && tcp && pduLen > 0 && !IsWriteCode(pdu[0]) && !m_slaves.empty())
            unit = m_slaves.begin()->first;
        if (unit == 0) {
            // Broadcast: every slave takes the write, nobody answers. libmodbus withholds the
            // reply itself on RTU only; on ModbusTCP the replies go into a sink, or the master
            // would find one answer per slave waiting on its connection.
            const int socket = modbus_get_socket(ctx);
            if (tcp && !OpenSink()) return;
            for (auto& kv : m_slaves) {
                if (tcp) modbus_set_socket(ctx, m_sink[0]);
                modbus_set_slave(ctx, 0);
                modbus_reply(ctx, req, len, kv.second.get());
                if (tcp) DrainSink();
            }
            if (tcp) modbus_set_socket(ctx, socket);
            return;
        }
        auto it = m_slaves.find(unit);
        if (it == m_slaves.end()) {
            // Like an absent device on the line: no answer at all.
            if (m_verbose) std::fprintf(stderr, "mbsim: slave %d not served, no answer\n", unit);
            return;
        }
        modbus_set_slave(ctx, unit);
        if (const ExceptionRule* r = FindException(m_rules, pdu, pduLen)) {
            if (m_verbose)
                std::fprintf(stderr, "mbsim: -> exception %u (address %u of %s)\n", r->code, r->address,
                             TableName(r->table));
            modbus_reply_exception(ctx, req, r->code);
            return;
        }
        if (modbus_reply(ctx, req, len, it->second.get()) < 0 && m_verbose)
            std::fprintf(stderr, "mbsim: reply failed: %s\n", modbus_strerror(errno));
    }

    // Handles a request and gives back what the slave answered instead of sending it: the ASCII
    // framing wraps libmodbus's RTU answer itself.
    std::vector<uint8_t> HandleCaptured(modbus_t* ctx, const uint8_t* req, int len, int headerLen = 1) {
        std::vector<uint8_t> answer;
        if (!OpenSink()) return answer;
        const int line = modbus_get_socket(ctx);
        modbus_set_socket(ctx, m_sink[0]);
        Handle(ctx, req, len, headerLen);
        modbus_set_socket(ctx, line);
        uint8_t chunk[512];
        for (ssize_t n; (n = read(m_sink[1], chunk, sizeof chunk)) > 0;)
            answer.insert(answer.end(), chunk, chunk + n);
        return answer;
    }

    // The answer to a serial request with the damage asked for (RTU: address, PDU, CRC); the
    // checksum damage is done by the framing that sends it, which owns the checksum.
    std::vector<uint8_t> Answer(modbus_t* ctx, const uint8_t* req, int len) {
        std::vector<uint8_t> answer = HandleCaptured(ctx, req, len);
        if (m_damage == Damage::Count) ShortenAnswer(answer);
        return answer;
    }
    void SetDamage(Damage d) { m_damage = d; }
    Damage GetDamage() const { return m_damage; }

    unsigned long Requests() const { return m_requests; }
    Animator& Anim() { return m_anim; }
    std::map<int, MappingPtr>& Slaves() { return m_slaves; }

    // A copy would close the sink descriptors a second time.
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() {
        for (int fd : m_sink)
            if (fd >= 0) close(fd);
    }

  private:
    bool OpenSink() {
        // The pair is made on first use and then kept until the destructor; -1 in the first
        // element means not made yet.
        if (m_sink[0] >= 0) return true;
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, m_sink) != 0) {
            std::perror("mbsim: socketpair");
            m_sink[0] = m_sink[1] = -1;
            return false;
        }
        fcntl(m_sink[1], F_SETFL, O_NONBLOCK);
        return true;
    }
    void DrainSink() {
        uint8_t scratch[512];
        while (read(m_sink[1], scratch, sizeof scratch) > 0) {
        }
    }

    std::map<int, MappingPtr>& m_slaves;
    std::vector<ExceptionRule> m_rules;
    bool m_verbose;
    Animator& m_anim;
    unsigned long m_requests = 0;
    int m_sink[2] = {-1, -1};
    Damage m_damage = Damage::None;
};

// Waits until fds are readable, a signal arrives or the animation is due. SIGINT and SIGTERM are
// blocked outside this wait, so a signal can never slip in between the stop check and the wait.
int Wait(fd_set* set, int maxfd, double seconds, const sigset_t& waitMask) {
    // Caps the wait at 0.2 seconds whatever the caller asks for, so an idle serve loop still turns
    // about five times a second.
    if (seconds > 0.2) seconds = 0.2;
    timespec ts{static_cast<time_t>(seconds),
                static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    return pselect(maxfd + 1, set, nullptr, nullptr, &ts, &waitMask);
}

// One turn of a serve loop: wait for input or the next animation step, then step the animation.
// -1: the wait failed (said on stderr); 0: nothing to read (time-out or a signal); > 0: input.
int WaitAndAnimate(Server& srv, fd_set* set, int maxfd, double seconds, const sigset_t& waitMask) {
    const int rc = Wait(set, maxfd, seconds, waitMask);
    // Stepping comes before the caller reads its input, so a request that arrives together with a
    // due step already sees the new values.
    srv.Anim().Step(srv.Slaves());
    if (rc >= 0) return rc;
    // An interrupted wait looks like a time-out to the callers, which then come round to their
    // test of g_stop.
    if (errno == EINTR) return 0;
    std::perror("mbsim: select");
    return -1;
}

// How a ModbusTCP slave treats several requests that arrive together (a master that keeps several
// in flight), and answers it loses or repeats: the behaviours of real devices, for the driver's tests.
struct TcpBehaviour {
    bool reverse = false;              // the answers of requests that came together, last first
    bool firstOnly = false;            // of requests that came together only the first is answered
    bool closeOnSeveral = false;       // requests that came together: the first answered, then the close
    std::set<unsigned long> drop;      // requests (counted from 1) left without an answer
    std::set<unsigned long> duplicate; // requests answered twice
    bool Any() const { return reverse || firstOnly || closeOnSeveral || !drop.empty() || !duplicate.empty(); }
};

std::set<unsigned long> ParseNumbers(const std::string& text, const char* option) {
    std::set<unsigned long> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.empty() || item.size() > 9 || item.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(item) == 0)
            throw std::invalid_argument(std::string(option) + " takes request numbers from 1, e.g. 3 or 2,5");
        out.insert(std::stoul(item));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

bool Pending(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    return bytes.empty() || write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Serves what has arrived on one client's connection as the behaviour says; false when the
// connection is to be closed.
bool ServeTcpBurst(Server& srv, modbus_t* ctx, int fd, std::vector<uint8_t>& query, const TcpBehaviour& how) {
    std::vector<std::vector<uint8_t>> held; // reverse: the answers of this burst
    bool first = true;
    bool keep = true;
    for (;;) {
        const int n = modbus_receive(ctx, query.data());
        if (n < 0) return false;
        if (n == 0) break;
        const bool more = Pending(fd);
        const unsigned long number = srv.Requests() + 1;
        std::vector<uint8_t> answer = srv.HandleCaptured(ctx, query.data(), n, modbus_get_header_length(ctx));
        if (how.drop.count(number)) answer.clear();
        if (how.duplicate.count(number)) {
            const std::vector<uint8_t> once = answer;
            answer.insert(answer.end(), once.begin(), once.end());
        }
        if (how.reverse)
            held.push_back(answer);
        else if (!WriteAll(fd, answer))
            return false;
        if (first && more && how.closeOnSeveral) {
            keep = false;
            break;
        }
        if (first && more && how.firstOnly) {
            // What else came is dropped unread, as by a device that reads one request at a time.
            uint8_t scratch[4096];
            while (Pending(fd) && read(fd, scratch, sizeof scratch) > 0) {
            }
            break;
        }
        first = false;
        if (!more) break;
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        if (!WriteAll(fd, *it)) return false;
    return keep;
}

// What a TCP client's bytes are: ModbusTCP frames, or the frames of a serial line behind a gateway.
class ClientFraming {
  public:
    virtual ~ClientFraming() = default;
    virtual const char* Name() const = 0;
    virtual void Opened(int /*fd*/) {}
    // Reads what the client sent and answers it; false when the client is gone.
    virtual bool Serve(int fd, double now) = 0;
    virtual void Closed(int /*fd*/) {}
    // Time passing without input: the longest wait, and what is due after it.
    virtual double Wait(double wait) const { return wait; }
    virtual void Tick(double /*now*/) {}
};

int ServeTcp(Server& srv, const std::string& host, int port, ClientFraming& framing, const sigset_t& waitMask,
             const std::function<void()>& banner) {
    ModbusPtr ctx(modbus_new_tcp(host.c_str(), port));
    if (!ctx) {
        std::fprintf(stderr, "mbsim: %s\n", modbus_strerror(errno));
        return 1;
    }
    Fd listener(modbus_tcp_listen(ctx.get(), 8));
    if (listener.get() < 0) {
        std::fprintf(stderr, "mbsim: cannot listen on %s:%d: %s\n", host.c_str(), port,
                     modbus_strerror(errno));
        return 1;
    }
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &alen);
    std::printf("mbsim: serving %s on %s:%u\n", framing.Name(), host.c_str(), ntohs(addr.sin_port));
    banner();

    std::vector<Fd> clients;
    while (!g_stop) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(listener.get(), &set);
        int maxfd = listener.get();
        for (const Fd& c : clients) {
            FD_SET(c.get(), &set);
            if (c.get() > maxfd) maxfd = c.get();
        }
        const int rc = WaitAndAnimate(srv, &set, maxfd, framing.Wait(srv.Anim().SecondsToNext()), waitMask);
        if (rc < 0) return 1;
        const double now = MonotonicSeconds();
        if (rc > 0 && FD_ISSET(listener.get(), &set)) {
            int fd = accept(listener.get(), nullptr, nullptr);
            // select() can watch descriptors below FD_SETSIZE only.
            if (fd >= FD_SETSIZE) {
                close(fd);
                std::fprintf(stderr, "mbsim: too many clients, connection refused\n");
            } else if (fd >= 0) {
                clients.emplace_back(fd);
                framing.Opened(fd);
                std::fprintf(stderr, "mbsim: client connected\n");
            }
        }
        for (size_t i = 0; rc > 0 && i < clients.size();) {
            if (!FD_ISSET(clients[i].get(), &set) || framing.Serve(clients[i].get(), now)) {
                ++i;
                continue;
            }
            std::fprintf(stderr, "mbsim: client disconnected\n");
            framing.Closed(clients[i].get());
            clients.erase(clients.begin() + static_cast<long>(i));
        }
        framing.Tick(now);
    }
    return 0;
}

// ModbusTCP: libmodbus reads and answers the MBAP frames.
class ModbusTcpClients final : public ClientFraming {
  public:
    ModbusTcpClients(Server& srv, const TcpBehaviour& how)
        : m_srv(srv), m_how(how), m_ctx(modbus_new_tcp("127.0.0.1", 0)), m_query(MODBUS_TCP_MAX_ADU_LENGTH) {}
    bool Ok() const { return m_ctx != nullptr; }
    const char* Name() const override { return "ModbusTCP"; }
    bool Serve(int fd, double) override {
        modbus_set_socket(m_ctx.get(), fd);
        int n = 0;
        if (m_how.Any()) {
            n = ServeTcpBurst(m_srv, m_ctx.get(), fd, m_query, m_how) ? 0 : -1;
        } else {
            n = modbus_receive(m_ctx.get(), m_query.data());
            if (n > 0) m_srv.Handle(m_ctx.get(), m_query.data(), n, modbus_get_header_length(m_ctx.get()));
        }
        modbus_set_socket(m_ctx.get(), -1);
        return n >= 0;
    }

  private:
    Server& m_srv;
    const TcpBehaviour& m_how;
    ModbusPtr m_ctx;
    std::vector<uint8_t> m_query;
};

// RTU requests are cut from the byte stream by the function's length, so that several slave ids
// can share one line (libmodbus itself listens to one id only). One stream per line, or per
// connection of a gateway.
class RtuStream {
  public:
    explicit RtuStream(double gapSeconds) : m_gap(gapSeconds) { m_buf.reserve(512); }
    void Add(const uint8_t* p, size_t n, double now) {
        m_buf.insert(m_buf.end(), p, p + n);
        m_lastByte = now;
    }
    // How long to wait at most before the silence that ends a frame of unknown length is due.
    double Wait(double wait) const { return !m_buf.empty() && wait > m_gap ? m_gap : wait; }
    // Handles every complete request; the answers go out through ctx, or to fd when damaged.
    void Serve(Server& srv, modbus_t* ctx, int fd, double now) {
        const bool silent = !m_buf.empty() && now - m_lastByte >= m_gap;
        for (;;) {
            int need = RtuRequestLength(m_buf.data(), m_buf.size());
            size_t len = 0;
            if (need > 0 && m_buf.size() >= static_cast<size_t>(need))
                len = static_cast<size_t>(need);
            else if ((need < 0 || need > MODBUS_RTU_MAX_ADU_LENGTH) && silent)
                len = m_buf.size();
            if (len == 0) break;
            if (len >= 4 && Crc16(m_buf.data(), len - 2) == (m_buf[len - 2] | (m_buf[len - 1] << 8))) {
                if (srv.GetDamage() == Damage::None) {
                    srv.Handle(ctx, m_buf.data(), static_cast<int>(len), 1);
                } else {
                    std::vector<uint8_t> answer = srv.Answer(ctx, m_buf.data(), static_cast<int>(len));
                    if (srv.GetDamage() == Damage::Checksum && !answer.empty()) answer.back() ^= 0xFF;
                    if (!answer.empty() &&
                        write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
                        std::perror("mbsim: write");
                }
                m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<long>(len));
            } else {
                // A slave stays silent on a damaged frame and waits for the line to go quiet.
                std::fprintf(stderr, "mbsim: bad frame dropped: %s\n",
                             Hex(m_buf.data(), (int)m_buf.size()).c_str());
                m_buf.clear();
            }
        }
        if (silent && !m_buf.empty()) {
            std::fprintf(stderr, "mbsim: incomplete frame dropped: %s\n",
                         Hex(m_buf.data(), (int)m_buf.size()).c_str());
            m_buf.clear();
        }
    }

  private:
    double m_gap;
    std::vector<uint8_t> m_buf;
    double m_lastByte = 0;
};

// Readable and nothing to read: the other end of the line hung up (a pty whose other side
// closed). Said and ended, instead of a loop that no signal could stop.
int LineGone() {
    std::fprintf(stderr, "mbsim: the line hung up\n");
    return 1;
}

int ServeRtu(Server& srv, modbus_t* ctx, int fd, double gapSeconds, const sigset_t& waitMask) {
    RtuStream stream(gapSeconds);
    uint8_t chunk[256];
    while (!g_stop) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        const int rc = WaitAndAnimate(srv, &set, fd, stream.Wait(srv.Anim().SecondsToNext()), waitMask);
        if (rc < 0) return 1;
        const double now = MonotonicSeconds();
        if (rc > 0) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                std::perror("mbsim: read");
                return 1;
            }
            if (n == 0) return LineGone();
            if (n > 0) stream.Add(chunk, size_t(n), now);
        }
        stream.Serve(srv, ctx, fd, now);
    }
    return 0;
}

// Accepts both letter cases, though ServeAscii itself sends upper case. Returns -1 for anything
// that is not a hexadecimal digit.
int HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Modbus ASCII: ':' then the address, the PDU and the LRC as hexadecimal pairs, then CR LF. Each
// request goes to libmodbus as the RTU frame it stands for; the RTU answer is sent back in ASCII.
// One stream per line, or per connection of a gateway.
class AsciiStream {
  public:
    void Add(const uint8_t* p, size_t n) { m_text.insert(m_text.end(), p, p + n); }
    // Handles every complete request; the answers are written to fd.
    void Serve(Server& srv, modbus_t* ctx, int fd) {
        for (;;) {
            // A ':' starts a frame wherever it comes; what stood before it was noise.
            const auto colon = std::find(m_text.begin(), m_text.end(), ':');
            if (colon == m_text.end()) {
                m_text.clear();
                return;
            }
            m_text.erase(m_text.begin(), colon);
            const auto lf = std::find(m_text.begin(), m_text.end(), '\n');
            if (lf == m_text.end()) {
                if (m_text.size() > 2 * MODBUS_RTU_MAX_ADU_LENGTH + 4) m_text.clear(); // never ends: drop it
                return;
            }
            std::vector<uint8_t> frame(m_text.begin() + 1, lf);
            m_text.erase(m_text.begin(), lf + 1);
            if (!frame.empty() && frame.back() == '\r') frame.pop_back();
            std::vector<uint8_t> adu;
            bool ok = frame.size() >= 6 && frame.size() % 2 == 0;
            for (size_t i = 0; ok && i < frame.size(); i += 2) {
                const int hi = HexValue(frame[i]), lo = HexValue(frame[i + 1]);
                ok = hi >= 0 && lo >= 0;
                adu.push_back(static_cast<uint8_t>(hi * 16 + lo));
            }
            uint8_t sum = 0;
            for (uint8_t b : adu)
                sum = static_cast<uint8_t>(sum + b);
            if (!ok || sum != 0 || adu.size() > MODBUS_RTU_MAX_ADU_LENGTH) {
                // A slave stays silent on a damaged frame.
                std::fprintf(stderr, "mbsim: bad ASCII frame dropped: :%s\n",
                             std::string(frame.begin(), frame.end()).c_str());
                continue;
            }
            adu.pop_back(); // the LRC
            const uint16_t crc = Crc16(adu.data(), adu.size());
            adu.push_back(static_cast<uint8_t>(crc & 0xFF));
            adu.push_back(static_cast<uint8_t>(crc >> 8));
            const std::vector<uint8_t> answer = srv.Answer(ctx, adu.data(), static_cast<int>(adu.size()));
            if (answer.size() < 4) continue; // no answer (a broadcast, or a slave not served)
            std::string out = ":";
            uint8_t lrc = 0;
            char hex[3];
            for (size_t i = 0; i + 2 < answer.size(); ++i) { // without the CRC
                std::snprintf(hex, sizeof hex, "%02X", answer[i]);
                out += hex;
                lrc = static_cast<uint8_t>(lrc + answer[i]);
            }
            if (srv.GetDamage() == Damage::Checksum) lrc = static_cast<uint8_t>(lrc + 1);
            std::snprintf(hex, sizeof hex, "%02X", static_cast<uint8_t>(-lrc) & 0xFF);
            out += hex;
            out += "\r\n";
            if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
                std::perror("mbsim: write");
        }
    }

  private:
    std::vector<uint8_t> m_text;
};

int ServeAscii(Server& srv, modbus_t* ctx, int fd, const sigset_t& waitMask) {
    AsciiStream stream;
    uint8_t chunk[256];
    while (!g_stop) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        const int rc = WaitAndAnimate(srv, &set, fd, srv.Anim().SecondsToNext(), waitMask);
        if (rc < 0) return 1;
        if (rc == 0) continue;
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            std::perror("mbsim: read");
            return 1;
        }
        if (n == 0) return LineGone();
        if (n > 0) stream.Add(chunk, size_t(n));
        stream.Serve(srv, ctx, fd);
    }
    return 0;
}

// A serial-to-Ethernet gateway: each TCP client's bytes are the frames of a serial line, RTU (cut
// by their length and silence) or ASCII, and so are the answers.
class GatewayClients final : public ClientFraming {
  public:
    GatewayClients(Server& srv, modbus_t* rtu, bool ascii, double gapSeconds)
        : m_srv(srv), m_rtu(rtu), m_ascii(ascii), m_gap(gapSeconds) {}
    const char* Name() const override { return m_ascii ? "Modbus ASCII over TCP" : "Modbus RTU over TCP"; }
    void Opened(int fd) override { m_streams.emplace(fd, Streams{RtuStream(m_gap), AsciiStream()}); }
    void Closed(int fd) override { m_streams.erase(fd); }
    bool Serve(int fd, double now) override {
        uint8_t chunk[256];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
        if (n < 0) return true;
        Streams& st = m_streams.at(fd);
        modbus_set_socket(m_rtu, fd);
        if (m_ascii) {
            st.ascii.Add(chunk, size_t(n));
            st.ascii.Serve(m_srv, m_rtu, fd);
        } else {
            st.rtu.Add(chunk, size_t(n), now);
            st.rtu.Serve(m_srv, m_rtu, fd, now);
        }
        modbus_set_socket(m_rtu, -1);
        return true;
    }
    double Wait(double wait) const override {
        for (const auto& kv : m_streams)
            wait = kv.second.rtu.Wait(wait);
        return wait;
    }
    void Tick(double now) override {
        if (m_ascii) return;
        for (auto& kv : m_streams) {
            modbus_set_socket(m_rtu, kv.first);
            kv.second.rtu.Serve(m_srv, m_rtu, kv.first, now);
        }
        modbus_set_socket(m_rtu, -1);
    }

  private:
    struct Streams {
        RtuStream rtu;
        AsciiStream ascii;
    };
    Server& m_srv;
    modbus_t* m_rtu;
    bool m_ascii;
    double m_gap;
    std::map<int, Streams> m_streams;
};

// Gives the letter that modbus_new_rtu() takes for the parity. Words are matched in lower case
// only, single letters in either case.
char ParityChar(const std::string& p) {
    if (p == "none" || p == "N" || p == "n") return 'N';
    if (p == "even" || p == "E" || p == "e") return 'E';
    if (p == "odd" || p == "O" || p == "o") return 'O';
    throw std::invalid_argument("parity must be none, even or odd");
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"mbsim: a Modbus slave simulator (ModbusTCP or RTU) for trying the Modbus driver without "
                 "hardware.\nIt prints what it serves and stops cleanly on SIGINT or SIGTERM."};
    app.set_version_flag("--version",
                         "mbsim " MODBUSDRV_VERSION " (" MODBUSDRV_PLATFORM ", build " MODBUSDRV_BUILD ")");
    std::string host = "127.0.0.1";
    int port = 1502;
    std::string rtuDevice;
    bool pty = false;
    std::string ptyLink;
    int baud = 9600;
    std::string parity = "none";
    int dataBits = 8, stopBits = 1;
    std::string ids = "1";
    int size = 10000;
    bool animate = false;
    int animateMs = 1000;
    std::vector<std::string> exceptionTexts;
    bool verbose = false;
    std::string damageText;
    TcpBehaviour tcpHow;
    std::string dropText, duplicateText;

    app.add_option("--host", host, "address to listen on for ModbusTCP")->capture_default_str();
    app.add_option("-p,--port", port, "TCP port; 0 picks a free one (printed at start)")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    auto* rtuOpt =
        app.add_option("--rtu", rtuDevice, "serve Modbus RTU on this serial device instead of TCP");
    auto* ptyOpt =
        app.add_flag("--pty", pty, "serve Modbus RTU on a new pty pair; the device to open is printed");
    ptyOpt->excludes(rtuOpt);
    bool ascii = false;
    app.add_flag("--ascii", ascii, "with --pty, --rtu or --gateway: serve Modbus ASCII instead of RTU");
    bool gateway = false;
    auto* gatewayOpt =
        app.add_flag("--gateway", gateway,
                     "serve Modbus RTU frames (with --ascii: ASCII) over TCP on --host and --port, "
                     "as a serial-to-Ethernet gateway does");
    gatewayOpt->excludes(rtuOpt)->excludes(ptyOpt);
    app.add_option("--pty-link", ptyLink, "with --pty: also make this symbolic link to the pty device")
        ->needs(ptyOpt);
    app.add_option("-b,--baud", baud, "RTU baud rate")->capture_default_str();
    app.add_option("--parity", parity, "RTU parity: none, even, odd")->capture_default_str();
    app.add_option("--data-bits", dataBits, "RTU data bits")->capture_default_str()->check(CLI::Range(5, 8));
    app.add_option("--stop-bits", stopBits, "RTU stop bits")->capture_default_str()->check(CLI::Range(1, 2));
    app.add_option("-a,--id", ids, "slave id(s) served, e.g. 1 or 1,2,10-12")->capture_default_str();
    app.add_option("--size", size, "entries per table (coils, inputs, registers)")
        ->capture_default_str()
        ->check(CLI::Range(1, 65536));
    app.add_flag("--animate", animate, "let counters, a float and some bits change over time");
    app.add_option("--animate-ms", animateMs, "animation period in milliseconds")
        ->capture_default_str()
        ->check(CLI::Range(10, 3600000));
    app.add_option("-e,--exception", exceptionTexts,
                   "answer requests touching ADDR with exception CODE; [TABLE:]ADDR:CODE, TABLE one of coil, "
                   "di, hr, ir (default: every table); may be repeated");
    app.add_option(
        "--damage", damageText,
        "with --pty, --rtu or --gateway: send every answer damaged, as a wrong baud rate or parity does: "
        "checksum (a wrong CRC or LRC) or count (one data byte short of the request)");
    app.add_flag("--reverse", tcpHow.reverse,
                 "ModbusTCP: requests that arrive together are answered last first (answers out of order)");
    app.add_flag("--first-only", tcpHow.firstOnly,
                 "ModbusTCP: of requests that arrive together only the first is answered, the others are "
                 "dropped (a device that takes one request at a time)");
    app.add_flag("--close-on-several", tcpHow.closeOnSeveral,
                 "ModbusTCP: when requests arrive together, the first is answered, then the connection is "
                 "closed");
    app.add_option(
        "--drop-answer", dropText,
        "ModbusTCP: leave these requests unanswered, counted from 1 in the order they arrive, e.g. 5 "
        "or 2,7");
    app.add_option("--duplicate-answer", duplicateText,
                   "ModbusTCP: answer these requests twice (counted as for --drop-answer)");
    app.add_flag("-v,--verbose", verbose, "print every request to standard error");
    CLI11_PARSE(app, argc, argv);
    if (ascii && !pty && rtuDevice.empty() && !gateway) {
        std::fprintf(stderr, "mbsim: --ascii needs a serial framing: --pty, --rtu DEVICE or --gateway\n");
        return 1;
    }
    if ((tcpHow.reverse || tcpHow.firstOnly || tcpHow.closeOnSeveral || !dropText.empty() ||
         !duplicateText.empty()) &&
        (pty || !rtuDevice.empty() || gateway)) {
        std::fprintf(stderr, "mbsim: --reverse, --first-only, --close-on-several, --drop-answer and "
                             "--duplicate-answer are for ModbusTCP\n");
        return 1;
    }
    if (!damageText.empty() && !pty && rtuDevice.empty() && !gateway) {
        std::fprintf(stderr, "mbsim: --damage needs a serial framing: --pty, --rtu DEVICE or --gateway\n");
        return 1;
    }

    std::vector<ExceptionRule> rules;
    std::vector<int> idList;
    char parityChar = 'N';
    Damage damage = Damage::None;
    try {
        for (const auto& t : exceptionTexts)
            rules.push_back(ParseExceptionRule(t));
        idList = ParseIds(ids);
        parityChar = ParityChar(parity);
        damage = ParseDamage(damageText);
        tcpHow.drop = ParseNumbers(dropText, "--drop-answer");
        tcpHow.duplicate = ParseNumbers(duplicateText, "--duplicate-answer");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mbsim: %s\n", e.what());
        return 1;
    }

    if ((pty || !rtuDevice.empty()) && std::find(idList.begin(), idList.end(), 255) != idList.end()) {
        std::fprintf(stderr, "mbsim: unit 255 is for ModbusTCP; a serial line takes slave ids 1 to 247\n");
        return 1;
    }
    std::map<int, MappingPtr> slaves;
    for (int id : idList) {
        MappingPtr m(modbus_mapping_new(size, size, size, size));
        if (!m) {
            std::fprintf(stderr, "mbsim: out of memory for the tables\n");
            return 1;
        }
        Seed(m.get(), id);
        slaves.emplace(id, std::move(m));
    }
    Animator anim;
    anim.enabled = animate;
    anim.period = animateMs / 1000.0;
    Server srv(slaves, rules, verbose, anim);
    srv.SetDamage(damage);

    // SIGINT/SIGTERM are only delivered inside the wait (pselect), see Wait().
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t block, waitMask;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);

    std::string idText;
    for (int id : idList)
        idText += (idText.empty() ? "" : ",") + std::to_string(id);
    auto banner = [&]() {
        std::printf("mbsim: slave id(s) %s%s\n", idText.c_str(), animate ? ", animated" : "");
        for (const auto& r : rules)
            std::printf("mbsim: exception %u for address %u of %s\n", r.code, r.address, TableName(r.table));
        if (damage != Damage::None) std::printf("mbsim: every answer damaged (%s)\n", damageText.c_str());
        PrintLayout(size);
        std::fflush(stdout);
    };

    // Time of silence that ends an RTU frame: 3.5 characters, but never below what a pty, a USB
    // adapter or a TCP connection needs to pass one write on in one piece.
    const double gap = std::max(0.05, 3.5 * 11.0 / std::max(baud, 1));
    int rc = 0;
    if (gateway) {
        // Answers leave through an RTU context that is never opened: its socket is the client's.
        ModbusPtr rtu(modbus_new_rtu("/dev/null", baud, parityChar, dataBits, stopBits));
        if (!rtu) {
            std::fprintf(stderr, "mbsim: %s\n", modbus_strerror(errno));
            return 1;
        }
        GatewayClients clients(srv, rtu.get(), ascii, gap);
        rc = ServeTcp(srv, host, port, clients, waitMask, banner);
    } else if (!pty && rtuDevice.empty()) {
        ModbusTcpClients clients(srv, tcpHow);
        if (!clients.Ok()) {
            std::fprintf(stderr, "mbsim: %s\n", modbus_strerror(errno));
            return 1;
        }
        rc = ServeTcp(srv, host, port, clients, waitMask, banner);
    } else {
        if (pty) {
            Fd master(posix_openpt(O_RDWR | O_NOCTTY));
            if (master.get() < 0 || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
                std::perror("mbsim: posix_openpt");
                return 1;
            }
            std::string slavePath = ptsname(master.get());
            // Holding the slave side open keeps the master readable while the driver reopens it;
            // raw mode so that no byte is translated or echoed before the driver sets its own mode.
            Fd slaveSide(open(slavePath.c_str(), O_RDWR | O_NOCTTY));
            termios tio{};
            if (slaveSide.get() < 0 || tcgetattr(slaveSide.get(), &tio) != 0) {
                std::perror("mbsim: pty");
                return 1;
            }
            cfmakeraw(&tio);
            tcsetattr(slaveSide.get(), TCSANOW, &tio);
            if (!ptyLink.empty()) {
                unlink(ptyLink.c_str());
                if (symlink(slavePath.c_str(), ptyLink.c_str()) != 0) {
                    std::fprintf(stderr, "mbsim: cannot make link %s: %s\n", ptyLink.c_str(),
                                 strerror(errno));
                    return 1;
                }
            }
            ModbusPtr ctx(modbus_new_rtu(slavePath.c_str(), baud, parityChar, dataBits, stopBits));
            if (!ctx) {
                std::fprintf(stderr, "mbsim: %s\n", modbus_strerror(errno));
                return 1;
            }
            modbus_set_socket(ctx.get(), master.get());
            std::printf("mbsim: serving Modbus %s on %s\n", ascii ? "ASCII" : "RTU", slavePath.c_str());
            banner();
            rc = ascii ? ServeAscii(srv, ctx.get(), master.get(), waitMask)
                       : ServeRtu(srv, ctx.get(), master.get(), gap, waitMask);
            modbus_set_socket(ctx.get(), -1);
            if (!ptyLink.empty()) unlink(ptyLink.c_str());
        } else {
            ModbusPtr ctx(modbus_new_rtu(rtuDevice.c_str(), baud, parityChar, dataBits, stopBits));
            if (!ctx || modbus_connect(ctx.get()) != 0) {
                std::fprintf(stderr, "mbsim: cannot open %s: %s\n", rtuDevice.c_str(),
                             modbus_strerror(errno));
                return 1;
            }
            std::printf("mbsim: serving Modbus %s on %s (%d %d%c%d)\n", ascii ? "ASCII" : "RTU",
                        rtuDevice.c_str(), baud, dataBits, parityChar, stopBits);
            banner();
            rc = ascii ? ServeAscii(srv, ctx.get(), modbus_get_socket(ctx.get()), waitMask)
                       : ServeRtu(srv, ctx.get(), modbus_get_socket(ctx.get()), gap, waitMask);
            modbus_close(ctx.get());
        }
    }
    std::printf("mbsim: stopped after %lu requests\n", srv.Requests());
    return rc;
}
