// The slave (mbsim, started and stopped by its pid) and the two comparison clients: libmodbus and
// a raw client that sends a prebuilt request with one write and reads the exact answer with one read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <sys/types.h>
#include <vector>

#include "drvapi.h"

// A program the benchmark starts (the slave, the line), its standard output on a pipe; ended by its
// process id.
class CChild {
  public:
    CChild(const char* exe, const std::vector<std::string>& args);
    ~CChild() { Stop(); }
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;
    // What follows tag on the first line of output that holds it ("" when none within 10 s).
    std::string After(const std::string& tag);
    // SIGTERM, then waits for the end.
    void Stop();

  private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_text;
};

// mbsim as a child process; its first lines tell the port or the pty it serves.
class CSimulator {
  public:
    // tcp: ModbusTCP on a free loopback port; otherwise RTU on a pty pair of its own. extra: further
    // arguments of mbsim (the slaves served, exceptions).
    explicit CSimulator(bool tcp, const std::vector<std::string>& extra = {});
    // RTU on this device (one end of a line), at this baud rate with even parity.
    CSimulator(const std::string& device, unsigned baud);
    bool Ok() const { return m_port || !m_device.empty(); }
    int Port() const { return m_port; }
    const std::string& Device() const { return m_device; }

  private:
    CChild m_child;
    int m_port = 0;
    std::string m_device;
};

// A drvIO record of function 1 of the benchmark's function table (holding registers, read with
// code 3, written with 16): count registers of slave n1 from address n4.
DRV_IO_REQUEST HoldingRegisters(bool write, uint16_t n1, uint16_t n4, uint16_t count);

// RTU's silence before each request on mbsim's pty (115200 baud), which the driver keeps by itself:
// the other clients keep it through CSilence, so that every client does the same work.
std::chrono::nanoseconds PtySilence();

// Keeps a silence after each answer (or failure) before the next request.
class CSilence {
  public:
    explicit CSilence(std::chrono::nanoseconds silence = {}) : m_silence(silence) {}
    template <class F> bool Around(F&& request) {
        if (m_silence.count()) std::this_thread::sleep_until(m_last + m_silence);
        const bool ok = request();
        if (m_silence.count()) m_last = std::chrono::steady_clock::now();
        return ok;
    }

  private:
    std::chrono::nanoseconds m_silence;
    std::chrono::steady_clock::time_point m_last{};
};

// One Modbus request kind, as every client sends it: slave 1, holding registers from address 0.
struct Job {
    bool write = false;
    uint16_t count = 0; // registers of this one request
};

class CClient {
  public:
    virtual ~CClient() = default;
    // Called before a series of the same requests (the raw client prebuilds its frames here).
    virtual void Prepare(const std::vector<Job>& jobs) = 0;
    // Request i of the prepared series and its answer; false on any failure.
    virtual bool Run(size_t i) = 0;
};

struct _modbus;
class CLibmodbusClient final : public CClient {
  public:
    CLibmodbusClient(bool tcp, int port, const std::string& device);
    ~CLibmodbusClient() override;
    bool Ok() const { return m_ok; }
    void Prepare(const std::vector<Job>& jobs) override;
    bool Run(size_t i) override;
    // One holding register of a slave, with the given response time-out: true when answered.
    bool ReadOf(int slave, uint16_t address, uint32_t timeoutMs);

  private:
    _modbus* m_ctx = nullptr;
    bool m_ok = false;
    bool m_tcp;
    std::vector<Job> m_jobs;
    uint16_t m_regs[256] = {};
};

class CRawClient final : public CClient {
  public:
    CRawClient(bool tcp, int port, const std::string& device);
    ~CRawClient() override;
    bool Ok() const { return m_fd >= 0; }
    void Prepare(const std::vector<Job>& jobs) override;
    bool Run(size_t i) override;

  private:
    struct Frame {
        std::vector<uint8_t> request;
        size_t answerLength = 0;
    };
    bool m_tcp;
    int m_fd = -1;
    std::vector<Frame> m_frames;
    uint8_t m_answer[512] = {};
};
