// A Modbus slave on libmodbus with known contents, for the driver's integration tests.
//   libmodbus_slave tcp          listens on 127.0.0.1, a free port
//   libmodbus_slave rtu DEVICE   serves the serial device (a pty) as unit 1
// Prints "READY <port>" (0 for serial) once it serves; stops on SIGTERM or when stdin closes.
#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnTerm(int) {
    g_stop = 1;
}

struct CtxFree {
    void operator()(modbus_t* c) const {
        modbus_close(c);
        modbus_free(c);
    }
};
struct MapFree {
    void operator()(modbus_mapping_t* m) const { modbus_mapping_free(m); }
};

constexpr int kSize = 600;

void Fill(modbus_mapping_t* m) {
    for (int i = 0; i < kSize; ++i) {
        m->tab_registers[i] = uint16_t(30000 + i);
        m->tab_input_registers[i] = uint16_t(5000 + i);
        m->tab_bits[i] = (i % 4 == 0) ? 1 : 0;
        m->tab_input_bits[i] = (i % 2 == 0) ? 1 : 0;
    }
    // A float 2.5 (0x40200000) and a dword 0xA1B2C3D4 in the usual word order.
    m->tab_registers[10] = 0x4020;
    m->tab_registers[11] = 0x0000;
    m->tab_registers[12] = 0xA1B2;
    m->tab_registers[13] = 0xC3D4;
}

// Serves requests until stopped or the peer goes away; false when the link is gone for good.
void Serve(modbus_t* ctx, modbus_mapping_t* map) {
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!g_stop) {
        int rc = modbus_receive(ctx, query);
        if (rc > 0) {
            modbus_reply(ctx, query, rc, map);
        } else if (rc == -1 && errno != EMBBADCRC && errno != ETIMEDOUT) {
            return;
        }
    }
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    struct sigaction sa {};
    sa.sa_handler = OnTerm;
    sigaction(SIGTERM, &sa, nullptr);
    std::unique_ptr<modbus_mapping_t, MapFree> map(modbus_mapping_new(kSize, kSize, kSize, kSize));
    if (!map) return 1;
    Fill(map.get());
    const std::string mode = argv[1];
    if (mode == "tcp") {
        std::unique_ptr<modbus_t, CtxFree> ctx(modbus_new_tcp("127.0.0.1", 0));
        if (!ctx) return 1;
        int listener = modbus_tcp_listen(ctx.get(), 1);
        if (listener < 0) return 1;
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        std::printf("READY %u\n", unsigned(ntohs(addr.sin_port)));
        std::fflush(stdout);
        while (!g_stop) {
            int s = listener;
            if (modbus_tcp_accept(ctx.get(), &s) < 0) break;
            Serve(ctx.get(), map.get());
            close(s);
            modbus_set_socket(ctx.get(), -1);
        }
        close(listener);
        return 0;
    }
    if (mode == "rtu" && argc >= 3) {
        std::unique_ptr<modbus_t, CtxFree> ctx(modbus_new_rtu(argv[2], 9600, 'N', 8, 1));
        if (!ctx) return 1;
        modbus_set_slave(ctx.get(), 1);
        if (modbus_connect(ctx.get()) < 0) return 1;
        std::printf("READY 0\n");
        std::fflush(stdout);
        while (!g_stop)
            Serve(ctx.get(), map.get());
        return 0;
    }
    return 2;
}
