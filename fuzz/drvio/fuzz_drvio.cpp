// The driver through its exports, as a host that sends nonsense would drive it: a settings value,
// then a sequence of request records of every version and packing, with value handles of every
// shape, and status calls. The link is either off (IO.StartOffline) or a ModbusTCP-style socket to
// a loopback server in this process that answers each request with the next answer of the input.
//
// Input layout:
//   byte 0      flags: bits 0-1 Varnel.ModbusMode (3 leaves it to the settings), bit 2 online
//               through the loopback server, bit 3 driver log on (to /dev/null), bit 4 one retry,
//               bit 5 Varnel.WaitSilenceOnError, bit 6 swap-address pause (1 ms)
//   byte 1      drvStartComm parameter p1
//   then three blocks, each a 2-byte length (low first) and its bytes:
//     settings       elements of the start-up settings value, separated by NUL bytes
//     config write   elements of the value the configuration-write tag carries (same form; an
//                    element starting with 0x01 is stored as a number, 0x02 left unset)
//     answers        the loopback server's answers: flags byte (bit 0: fix the envelope up from the
//                    request), length byte, bytes
//   then commands until the input ends (see RunCommands).
// Settings that would reach outside this process (IO.*: link type, addresses, devices, log file)
// or sleep (Varnel.SwapAddressDelay) are the fuzzer's own and always win over the input's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

#include "drvapi.h"
#include "halvex.h"
#include "layer/ModbusFunction.h"
#include "layer/ModbusLayer.h"

namespace {

// A table with one function of each kind the read and write paths treat differently.
const char kBaseFunctions[] = "[Functions]\r\n"
                              "Function: 1 Read: 03 Write: 16 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 "
                              "WordOrder: 0 DWordOrder: 0\r\n"
                              "Function: 2 Read: 01 Write: 05 Type: 0 Size: 1 FrameOrder: 0 ByteOrder: 0 "
                              "WordOrder: 0 DWordOrder: 0\r\n"
                              "Function: 3 Read: 02 Write: 15 Type: 0 Size: 1 FrameOrder: 0 ByteOrder: 0 "
                              "WordOrder: 0 DWordOrder: 0\r\n"
                              "Function: 4 Read: 04 Write: 16 Type: 8 Size: 4 FrameOrder: 0 ByteOrder: 1 "
                              "WordOrder: 1 DWordOrder: 0\r\n"
                              "Function: 5 Read: 03 Write: 16 Type: 10 Size: 8 FrameOrder: 0 ByteOrder: 0 "
                              "WordOrder: 0 DWordOrder: 0\r\n"
                              "Function: 6 Read: 03 Write: 06 Type: 11 Size: 2 FrameOrder: 0 ByteOrder: 0 "
                              "WordOrder: 0 DWordOrder: 0\r\n"
                              "Function: 7 Read: 20 Write: 21 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 "
                              "WordOrder: 0 DWordOrder: 0\r\n"
                              "Function: 8 Read: 03 Write: 16 Type: 9 Size: 8 FrameOrder: 1 ByteOrder: 0 "
                              "WordOrder: 1 DWordOrder: 1\r\n"
                              "Function: 9 Read: 03 Write: 22 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 "
                              "WordOrder: 0 DWordOrder: 0\r\n"
                              "Function: 10 Read: 63 Write: 62 Type: 5 Size: 4 FrameOrder: 0 ByteOrder: 0 "
                              "WordOrder: 0 DWordOrder: 0\r\n"
                              "Function: 11 Read: 07 Write: 61 Type: 2 Size: 1 FrameOrder: 0 ByteOrder: 0 "
                              "WordOrder: 0 DWordOrder: 0\r\n"
                              "Function: 12 Read: 03 Write: 15 Type: 12 Size: 1 FrameOrder: 0 ByteOrder: 0 "
                              "WordOrder: 0 DWordOrder: 0\r\n"
                              "[End]\r\n";

class Reader {
  public:
    Reader(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
    bool Empty() const { return m_pos >= m_n; }
    uint8_t U8() { return m_pos < m_n ? m_p[m_pos++] : 0; }
    uint16_t U16() {
        const uint16_t lo = U8();
        return uint16_t(lo | (U8() << 8));
    }
    uint32_t U32() {
        const uint32_t lo = U16();
        return lo | (uint32_t(U16()) << 16);
    }
    std::string Bytes(size_t n) {
        n = std::min(n, m_n - std::min(m_pos, m_n));
        std::string s(reinterpret_cast<const char*>(m_p + m_pos), n);
        m_pos += n;
        return s;
    }
    std::string Block() { return Bytes(U16()); }

  private:
    const uint8_t* m_p;
    size_t m_n;
    size_t m_pos = 0;
};

std::vector<std::string> Split(const std::string& block) {
    std::vector<std::string> parts;
    size_t b = 0;
    while (b <= block.size() && !block.empty()) {
        const size_t e = block.find('\0', b);
        parts.push_back(block.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    return parts;
}

bool Guarded(const std::string& element) {
    size_t b = 0;
    while (b < element.size() && (element[b] == ' ' || element[b] == '\t'))
        ++b;
    const char* name = element.c_str() + b;
    return strncasecmp(name, "IO.", 3) == 0 || strncasecmp(name, "Varnel.SwapAddressDelay", 23) == 0;
}

// ---------------------------------------------------------------------------------------------
// The loopback server: one connection at a time; each request read is answered by the next
// answer of the current input, or not at all when there is none left.
struct Answer {
    bool fixUp;
    std::string bytes;
};

class LoopbackServer {
  public:
    LoopbackServer() {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listen, 4) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        m_port = ntohs(a.sin_port);
        std::thread([this] { Run(); }).detach(); // lives as long as the process
    }
    uint16_t Port() const { return m_port; }
    void Script(int mode, std::deque<Answer> answers) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mode = mode;
        m_answers = std::move(answers);
    }

  private:
    void Run() {
        for (;;) {
            const int c = ::accept(m_listen, nullptr, nullptr);
            if (c < 0) continue;
            Serve(c);
            ::close(c);
        }
    }
    void Serve(int c) {
        char buf[1024];
        for (;;) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            Answer next;
            int mode;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_answers.empty()) continue;
                next = std::move(m_answers.front());
                m_answers.pop_front();
                mode = m_mode;
            }
            const std::string out =
                next.fixUp ? FixUp(mode, std::string(buf, size_t(n)), next.bytes) : next.bytes;
            if (!out.empty() && ::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
        }
    }
    // Wraps the answer's bytes in the envelope its request calls for, so that mutations reach the
    // checks behind it: slave address and CRC, hex text with LRC, or MBAP header.
    static std::string FixUp(int mode, const std::string& request, std::string pdu) {
        static const char kHex[] = "0123456789ABCDEF";
        if (mode == 1) {
            std::string bytes(1, request.size() >= 3
                                     ? char(std::strtoul(request.substr(1, 2).c_str(), nullptr, 16))
                                     : '\1');
            bytes += pdu;
            bytes += char(ModbusLRC(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size())));
            std::string f = ":";
            for (unsigned char ch : bytes) {
                f += kHex[ch >> 4];
                f += kHex[ch & 15];
            }
            return f + "\r\n";
        }
        if (mode == 2) {
            pdu = pdu.substr(0, 254);
            std::string f = request.substr(0, 4);
            f.resize(4, '\0');
            f += char(0);
            f += char(pdu.size() + 1);
            f += request.size() > 6 ? request[6] : '\1';
            return f + pdu;
        }
        std::string f(1, request.empty() ? '\1' : request[0]);
        f += pdu;
        const uint16_t crc = ModbusCRC16(reinterpret_cast<const uint8_t*>(f.data()), uint32_t(f.size()));
        f += char(crc & 0xFF);
        f += char(crc >> 8);
        return f;
    }

    int m_listen = -1;
    uint16_t m_port = 0;
    std::mutex m_mutex;
    int m_mode = 0;
    std::deque<Answer> m_answers;
};

LoopbackServer& Server() {
    static LoopbackServer* server = new LoopbackServer; // never destroyed: its thread outlives main
    return *server;
}

// ---------------------------------------------------------------------------------------------
// The handles one input works with; every one it creates is released at its end.
class Handles {
  public:
    ~Handles() {
        for (HVALUE h : m_owned)
            hvRelease(h);
    }
    HVALUE New() {
        const HVALUE h = hvCreate();
        if (h) m_owned.push_back(h);
        return h;
    }
    // A type-138 array of elements of the kinds the input picks (some left unset).
    HVALUE Array(Reader& in) {
        const HVALUE h = New();
        const uint16_t count = uint16_t(in.U16() % 600);
        hvDim(h, HV_TYPE_VARIANT_ARRAY, count);
        const uint8_t pattern = in.U8();
        for (uint16_t i = 0; i < count; ++i) {
            switch ((pattern + i * (pattern >> 4)) % 6) {
            case 0:
                break;
            case 1:
                hvSetElemU16(h, i, uint16_t(i * 7919u));
                break;
            case 2:
                hvSetElemI32(h, i, -int32_t(i) * 100003);
                break;
            case 3:
                hvSetElemFloat(h, i, float(i) * 1.5f - 3.0f);
                break;
            case 4:
                hvSetElemDouble(h, i, 1e300 * double(i));
                break;
            default:
                hvSetElemStr(h, i, i % 2 ? "ABCDEFGHIJ" : "1234");
                break;
            }
        }
        return h;
    }
    // A settings value from NUL-separated elements, with the fuzzer's own settings after them.
    HVALUE Settings(const std::string& block, const std::vector<std::string>& own) {
        std::vector<std::string> elements;
        for (const std::string& e : Split(block))
            if (!Guarded(e)) elements.push_back(e);
        const HVALUE h = New();
        hvDim(h, HV_TYPE_VARIANT_ARRAY, uint16_t(elements.size() + own.size()));
        uint16_t i = 0;
        for (const std::string& e : elements) {
            if (!e.empty() && e[0] == '\x01')
                hvSetElemI32(h, i, int32_t(e.size()));
            else if (e.empty() || e[0] != '\x02')
                hvSetElemStr(h, i, e.c_str());
            ++i;
        }
        for (const std::string& e : own)
            hvSetElemStr(h, i++, e.c_str());
        return h;
    }

  private:
    std::vector<HVALUE> m_owned;
};

// DRVIO_LOG names a file for the driver log when an input is replayed to see what it does.
std::string LogFile() {
    const char* file = std::getenv("DRVIO_LOG");
    return file && *file ? file : "/dev/null";
}

std::vector<std::string> OwnSettings(uint8_t flags) {
    std::vector<std::string> own = {
        "IO.StartOffline=" + std::string((flags & 4) ? "0" : "1"),
        "IO.Type=Ethernet",
        "IO.Ethernet.MainIP=127.0.0.1",
        "IO.Ethernet.MainPort=" + std::to_string(Server().Port()),
        "IO.Ethernet.BackupIP=",
        "IO.Ethernet.PingTimeoutMs=200",
        "IO.TimeoutMs=3",
        "IO.TransferTimeoutMs=40",
        "IO.RecoverPeriodSec=0",
        "IO.InactivityPeriodSec=0",
        std::string("IO.Retries=") + ((flags & 16) ? "1" : "0"),
        std::string("IO.Log.Enable=") + ((flags & 8) ? "1" : "0"),
        "IO.Log.Filename=" + LogFile(),
        "Varnel.SwapAddressDelay=1",
    };
    if ((flags & 3) != 3) own.push_back("Varnel.ModbusMode=" + std::to_string(flags & 3));
    return own;
}

// Commands, each starting with a byte whose low three bits choose it:
//   0-3  drvIO: shape byte (bits 0-1 version 3/1/2/raw, bit 2 packed, bits 3-4 tag kind: ordinary,
//        special N1 65535 N2 0 N3 0, status N2 9999, raw), hData/hValue/hMessage selectors, the
//        first 18 bytes of the record, 10 attribute bytes
//   4    drvGetStatus: name selector, value selector
//   5    drvSetStatus: name selector, value selector ("LOGFILE" gets names of the fuzzer's own)
//   6    drvStopComm + drvStartComm
//   7    a new array for the pool
void RunCommands(Reader& in, Handles& handles, std::vector<HVALUE>& pool) {
    static const char* const kNames[] = {"LOG", "LOGFILE", "log", "", "LOG ", nullptr, "XYZ"};
    static const char* const kLogFiles[] = {"/dev/null", "", "/nonexistent-drvio-dir/x.log"};
    const auto pick = [&pool](uint8_t sel) { return pool[sel % pool.size()]; };
    for (int steps = 0; steps < 48 && !in.Empty(); ++steps) {
        const uint8_t cmd = in.U8();
        switch (cmd & 7) {
        case 4: {
            const char* name = kNames[in.U8() % 7];
            drvGetStatus(name, pick(in.U8()));
            break;
        }
        case 5: {
            const uint8_t n = in.U8();
            const char* name = kNames[n % 7];
            HVALUE v = pick(in.U8());
            if (name && std::strcmp(name, "LOGFILE") == 0 && hvIsArray(v) == 0) {
                v = handles.New();
                if ((n >> 3) % 4 == 3)
                    hvSetInt(v, 1);
                else
                    hvSetStr(v, kLogFiles[(n >> 3) % 4]);
            }
            drvSetStatus(name, v);
            break;
        }
        case 6:
            drvStopComm(0, 0, 0, 0);
            drvStartComm(in.U8(), 0, 0, 0);
            break;
        case 7:
            pool.push_back(handles.Array(in));
            break;
        default: {
            const uint8_t shape = in.U8();
            const HVALUE hData = pick(in.U8());
            const HVALUE hValue = pick(in.U8());
            const HVALUE hMessage = pick(in.U8());
            uint8_t raw[40] = {};
            const std::string head = in.Bytes(18);
            std::memcpy(raw, head.data(), head.size());
            const std::string attrs = in.Bytes(10);
            const bool packed = (shape & 4) != 0;
            std::memcpy(raw + (packed ? 18 : 20), attrs.data(), attrs.size());
            const uint16_t versions[] = {3, 1, 2, uint16_t(raw[0] | (raw[1] << 8))};
            const uint16_t version = versions[shape & 3];
            raw[0] = uint8_t(version);
            raw[1] = uint8_t(version >> 8);
            DRV_IO_REQUEST r;
            std::memcpy(&r, raw, sizeof r);
            switch ((shape >> 3) & 3) {
            case 1:
                r.N1 = DRV_SPECIAL_N1, r.N2 = 0, r.N3 = uint16_t(r.N3 % 7);
                break;
            case 2:
                r.N2 = DRV_N2_SLAVE_STATUS;
                break;
            default:
                break;
            }
            if (version == 3 || !packed) {
                r.hValue = hValue;
                r.hMessage = hMessage;
            } else {
                // Packed older layout: hValue at 28, hMessage at 32.
                std::memcpy(reinterpret_cast<uint8_t*>(&r) + 28, &hValue, 4);
                std::memcpy(reinterpret_cast<uint8_t*>(&r) + 32, &hMessage, 4);
            }
            drvIO(&r, hData);
            break;
        }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The base table must be one the reader takes, or most of the input would never get past it.
    if (!ReadConfigFile(kBaseFunctions, nullptr)) std::abort();
    Server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Reader in(data, size);
    const uint8_t flags = in.U8();
    const uint8_t p1 = in.U8();
    const std::string settingsBlock = in.Block();
    const std::string configBlock = in.Block();
    std::deque<Answer> answers;
    {
        const std::string answerBlock = in.Block();
        Reader a(reinterpret_cast<const uint8_t*>(answerBlock.data()), answerBlock.size());
        while (!a.Empty() && answers.size() < 64) {
            const uint8_t f = a.U8();
            answers.push_back({(f & 1) != 0, a.Bytes(a.U8())});
        }
    }
    Server().Script((flags & 3) == 3 ? 0 : flags & 3, std::move(answers));
    std::memset(FunctionTable, 0, sizeof FunctionTable);

    {
        Handles handles;
        std::vector<std::string> own = OwnSettings(flags);
        own.push_back(std::string("Varnel.WaitSilenceOnError=") + ((flags & 32) ? "1" : "0"));
        own.push_back(std::string("Varnel.UseSwapAddressDelay=") + ((flags & 64) ? "1" : "0"));
        // The base table goes first, so an input's own Varnel.ConfigFile replaces it.
        const HVALUE settings =
            handles.Settings(std::string("Varnel.ConfigFile=") + kBaseFunctions + '\0' + settingsBlock, own);
        drvSetSettingsHandle(settings);

        const HVALUE stale = hvCreate();
        hvRelease(stale);
        const HVALUE scalarInt = handles.New();
        hvSetInt(scalarInt, int32_t(p1) - 1);
        const HVALUE scalarStr = handles.New();
        hvSetStr(scalarStr, "1");
        const HVALUE values = handles.New();
        hvDim(values, HV_TYPE_VALUE_ARRAY, 0);
        std::vector<HVALUE> pool = {0,
                                    scalarInt,
                                    scalarStr,
                                    values,
                                    stale,
                                    handles.Settings(configBlock, OwnSettings(flags)),
                                    handles.New(),
                                    0xFFFFFFFFu};
        drvStartComm(p1, 0, 0, 0);
        RunCommands(in, handles, pool);
        drvStopComm(0, 0, 0, 0);
        drvSetSettingsHandle(0);
    }
    LogClose();
    Server().Script(0, {});
    return 0;
}
