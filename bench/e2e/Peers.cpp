#include "Peers.h"

#include <modbus.h>

#include "platform/kit/io/LineTiming.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

uint16_t Crc16(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

} // namespace

DRV_IO_REQUEST HoldingRegisters(bool write, uint16_t n1, uint16_t n4, uint16_t count) {
    DRV_IO_REQUEST r{};
    r.wVersion = DRV_IO_REQUEST_VERSION;
    r.wOperation = write ? DRV_OP_WRITE : DRV_OP_READ;
    r.wCount = r.wSize = count;
    r.N1 = n1;
    r.N2 = 1;
    r.N4 = n4;
    return r;
}

std::chrono::nanoseconds PtySilence() {
    using halvex_io::CLineTiming;
    return CLineTiming::FrameGap(115200, CLineTiming::CharTime(115200, 8, 0, 0));
}

CChild::CChild(const char* exe, const std::vector<std::string>& args) {
    std::vector<std::string> all = {exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int pipeFd[2];
    if (pipe(pipeFd) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
        dup2(pipeFd[1], 1);
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
        close(pipeFd[0]);
        close(pipeFd[1]);
        execv(exe, argv.data());
        _exit(127);
    }
    close(pipeFd[1]);
    m_out = pipeFd[0];
}

std::string CChild::After(const std::string& tag) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_pid > 0) {
        const size_t at = m_text.find(tag);
        const size_t eol = at == std::string::npos ? at : m_text.find('\n', at);
        if (eol != std::string::npos) return m_text.substr(at + tag.size(), eol - at - tag.size());
        if (std::chrono::steady_clock::now() >= until) break;
        pollfd p{m_out, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(m_out, buf, sizeof buf);
        if (n <= 0) break;
        m_text.append(buf, size_t(n));
    }
    return std::string();
}

void CChild::Stop() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    if (m_out >= 0) close(m_out);
    m_out = -1;
}

namespace {

std::vector<std::string> SimArgs(bool tcp, const std::vector<std::string>& extra) {
    std::vector<std::string> args;
    if (tcp)
        args = {"--host", "127.0.0.1", "-p", "0", "--size", "10000"};
    else
        args = {"--pty", "-b", "115200", "--size", "10000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

} // namespace

CSimulator::CSimulator(bool tcp, const std::vector<std::string>& extra)
    : m_child(MBSIM_EXE, SimArgs(tcp, extra)) {
    // The banner names the port or the device.
    const std::string value =
        m_child.After(tcp ? "serving ModbusTCP on 127.0.0.1:" : "serving Modbus RTU on ");
    if (tcp)
        m_port = std::atoi(value.c_str());
    else
        m_device = value;
}

CSimulator::CSimulator(const std::string& device, unsigned baud)
    : m_child(MBSIM_EXE,
              {"--rtu", device, "-b", std::to_string(baud), "--parity", "even", "--size", "10000"}) {
    if (!m_child.After("serving Modbus RTU on ").empty()) m_device = device;
}

CLibmodbusClient::CLibmodbusClient(bool tcp, int port, const std::string& device) : m_tcp(tcp) {
    m_ctx = tcp ? modbus_new_tcp("127.0.0.1", port) : modbus_new_rtu(device.c_str(), 115200, 'N', 8, 1);
    if (!m_ctx) return;
    modbus_set_slave(m_ctx, 1);
    modbus_set_response_timeout(m_ctx, 1, 0);
    m_ok = modbus_connect(m_ctx) == 0;
    for (unsigned i = 0; i < 256; ++i)
        m_regs[i] = uint16_t(i * 7);
}

CLibmodbusClient::~CLibmodbusClient() {
    if (m_ctx) {
        modbus_close(m_ctx);
        modbus_free(m_ctx);
    }
}

void CLibmodbusClient::Prepare(const std::vector<Job>& jobs) {
    m_jobs = jobs;
    if (!m_tcp) {
        // The pty's terminal settings are shared with the other clients: take libmodbus's own again.
        modbus_close(m_ctx);
        m_ok = modbus_connect(m_ctx) == 0;
    }
}

bool CLibmodbusClient::Run(size_t i) {
    const Job& job = m_jobs[i];
    if (job.write) return modbus_write_registers(m_ctx, 0, job.count, m_regs) == job.count;
    return modbus_read_registers(m_ctx, 0, job.count, m_regs) == job.count;
}

bool CLibmodbusClient::ReadOf(int slave, uint16_t address, uint32_t timeoutMs) {
    modbus_set_slave(m_ctx, slave);
    modbus_set_response_timeout(m_ctx, timeoutMs / 1000, (timeoutMs % 1000) * 1000);
    return modbus_read_registers(m_ctx, address, 1, m_regs) == 1;
}

CRawClient::CRawClient(bool tcp, int port, const std::string& device) : m_tcp(tcp) {
    if (tcp) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(m_fd);
            m_fd = -1;
        }
        return;
    }
    m_fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_fd < 0) return;
    termios t{};
    tcgetattr(m_fd, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(m_fd, TCSANOW, &t);
}

CRawClient::~CRawClient() {
    if (m_fd >= 0) close(m_fd);
}

void CRawClient::Prepare(const std::vector<Job>& jobs) {
    m_frames.clear();
    size_t longest = 0;
    for (const Job& job : jobs) {
        std::vector<uint8_t> pdu = {uint8_t(job.write ? 16 : 3), 0, 0, uint8_t(job.count >> 8),
                                    uint8_t(job.count & 0xFF)};
        if (job.write) {
            pdu.push_back(uint8_t(job.count * 2));
            for (unsigned i = 0; i < job.count; ++i) {
                pdu.push_back(uint8_t((i * 7) >> 8));
                pdu.push_back(uint8_t(i * 7));
            }
        }
        // Answer: function code and echo (write) or byte count and data (read).
        const size_t answerPdu = job.write ? 5 : 2 + 2u * job.count;
        Frame f;
        if (m_tcp) {
            const size_t len = pdu.size() + 1;
            f.request = {0, 1, 0, 0, uint8_t(len >> 8), uint8_t(len & 0xFF), 1};
            f.request.insert(f.request.end(), pdu.begin(), pdu.end());
            f.answerLength = 7 + answerPdu;
        } else {
            f.request.push_back(1);
            f.request.insert(f.request.end(), pdu.begin(), pdu.end());
            const uint16_t crc = Crc16(f.request.data(), f.request.size());
            f.request.push_back(uint8_t(crc & 0xFF));
            f.request.push_back(uint8_t(crc >> 8));
            f.answerLength = 1 + answerPdu + 2;
        }
        longest = std::max(longest, f.answerLength);
        m_frames.push_back(std::move(f));
    }
    if (!m_tcp) {
        // One read returns once the whole answer is there (at most 255 bytes, which VMIN can hold);
        // every RTU series here has one request per operation.
        termios t{};
        tcgetattr(m_fd, &t);
        t.c_cc[VMIN] = cc_t(std::min<size_t>(longest, 255));
        t.c_cc[VTIME] = 10; // 1 s between bytes: a lost answer does not hang the benchmark
        tcsetattr(m_fd, TCSANOW, &t);
    }
}

bool CRawClient::Run(size_t i) {
    const Frame& f = m_frames[i];
    if (m_tcp) {
        if (send(m_fd, f.request.data(), f.request.size(), MSG_NOSIGNAL) != ssize_t(f.request.size()))
            return false;
        return recv(m_fd, m_answer, f.answerLength, MSG_WAITALL) == ssize_t(f.answerLength);
    }
    if (write(m_fd, f.request.data(), f.request.size()) != ssize_t(f.request.size())) return false;
    size_t got = 0;
    // Normally one read; a pty that hands the answer over in pieces costs a second one.
    while (got < f.answerLength) {
        const ssize_t n = read(m_fd, m_answer + got, f.answerLength - got);
        if (n <= 0) return false;
        got += size_t(n);
    }
    return true;
}
