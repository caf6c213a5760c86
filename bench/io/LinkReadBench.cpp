// A 255-byte answer from a loopback TCP peer, read byte by byte through the kit's link (as the
// driver's sgetc does), against raw socket reads of the same bytes. Reports system calls and time
// per answer; the link's calls come from its own counter.
#include <benchmark/benchmark.h>

#include <netinet/tcp.h>

#include "IOLink.h"
#include "LinkTestSupport.h"

using namespace linktest;

namespace {

constexpr size_t kAnswer = 255;
const std::string kRequest = "\x01\x03\x00\x00\x00\x7f";

std::string Answer() {
    std::string s(kAnswer, '\0');
    for (size_t i = 0; i < kAnswer; ++i)
        s[i] = char(i);
    return s;
}

void LinkBench(benchmark::State& state, bool byteByByte) {
    TcpPeer peer;
    peer.SetScript({{Answer()}});
    CConfigData c = Settings({{"IO.Type", "Ethernet"},
                              {"IO.Ethernet.MainIP", "127.0.0.1"},
                              {"IO.Ethernet.MainPort", std::to_string(peer.Port())},
                              {"IO.TimeoutMs", "1000"}});
    TestHost host;
    LinkRef link;
    if (FAILED(IOCreateIOInterface2(c, &host, &link.p))) {
        state.SkipWithError("link not created");
        return;
    }
    host.io = link.p;
    host.answerLength = kAnswer;
    host.byteByByte = byteByByte;
    halvex_io::CIOLink* raw = halvex_io::AsLink(link.p);
    CBuffer req, ans;
    Fill(req, kRequest);
    // One transaction outside the measurement: the first one after connecting also drains.
    link->Transfer(&req, &ans, nullptr);
    const uint64_t calls0 = raw->SystemCalls();
    for (auto _ : state) {
        ans.Clear();
        if (FAILED(link->Transfer(&req, &ans, nullptr)) || ans.m_dwCount != kAnswer) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.counters["syscalls_per_answer"] =
        benchmark::Counter(double(raw->SystemCalls() - calls0), benchmark::Counter::kAvgIterations);
}

// The same exchange on a plain socket: one send, then blocking recv until the answer is complete
// (perByte: one recv per byte, the naive way).
void RawBench(benchmark::State& state, bool perByte) {
    TcpPeer peer;
    peer.SetScript({{Answer()}});
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(peer.Port());
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        state.SkipWithError("connect failed");
        ::close(fd);
        return;
    }
    uint8_t buf[kAnswer];
    uint64_t calls = 0;
    for (auto _ : state) {
        ++calls;
        if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) < 0) {
            state.SkipWithError("send failed");
            break;
        }
        size_t got = 0;
        while (got < kAnswer) {
            ++calls;
            const ssize_t n = ::recv(fd, buf + got, perByte ? 1 : kAnswer - got, 0);
            if (n <= 0) break;
            got += size_t(n);
        }
        if (got != kAnswer) {
            state.SkipWithError("short answer");
            break;
        }
    }
    state.counters["syscalls_per_answer"] =
        benchmark::Counter(double(calls), benchmark::Counter::kAvgIterations);
    ::close(fd);
}

} // namespace

BENCHMARK_CAPTURE(LinkBench, link_read_byte, true)->UseRealTime();
BENCHMARK_CAPTURE(LinkBench, link_read_bytes, false)->UseRealTime();
BENCHMARK_CAPTURE(RawBench, raw_recv_whole, false)->UseRealTime();
BENCHMARK_CAPTURE(RawBench, raw_recv_per_byte, true)->UseRealTime();

BENCHMARK_MAIN();
