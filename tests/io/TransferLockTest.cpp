// Reads made from inside a transfer skip the link's lock; a read from any other thread must still
// wait for the transfer to end and never take bytes of its answer.
#include <gtest/gtest.h>

#include "LinkTestSupport.h"

using namespace linktest;

namespace {

// Starts a read of its own on a second thread while it reads the answer on the first.
class NeighbourHost : public TestHost {
  public:
    HRESULT IOReceiveBuffer(CBuffer& answer, CBuffer& request) override {
        neighbour = std::thread([this] {
            uint8_t b = 0;
            neighbourResult = io->ReadBytes(&b, 1);
            neighbourByte = b;
        });
        // Gives the neighbour every chance to come first; it must wait nonetheless.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return TestHost::IOReceiveBuffer(answer, request);
    }
    std::thread neighbour;
    std::atomic<HRESULT> neighbourResult{S_OK};
    std::atomic<uint8_t> neighbourByte{0};
};

TEST(TransferLock, AnotherThreadsReadWaitsAndTakesNothingOfTheAnswer) {
    TcpPeer peer;
    const std::string answer = "\x01\x03\x04\xAA\xBB\xCC\xDD";
    peer.SetScript({{answer}});
    NeighbourHost host;
    CConfigData c = Settings({
        {"IO.Type", "Ethernet"},
        {"IO.Ethernet.MainIP", "127.0.0.1"},
        {"IO.Ethernet.MainPort", std::to_string(peer.Port())},
        {"IO.Ethernet.PingTimeoutMs", "1000"},
        {"IO.TimeoutMs", "300"},
    });
    LinkRef link;
    ASSERT_EQ(IOCreateIOInterface2(c, &host, &link.p), S_OK);
    host.io = link.p;
    host.answerLength = answer.size();
    for (bool byteByByte : {false, true}) {
        SCOPED_TRACE(byteByByte ? "byte by byte" : "whole");
        host.byteByByte = byteByByte;
        CBuffer req, ans;
        Fill(req, std::string("\x01\x03\x00\x00\x00\x02", 6));
        uint32_t context[5] = {};
        EXPECT_EQ(link->Transfer(&req, &ans, context), S_OK);
        ASSERT_TRUE(host.neighbour.joinable());
        host.neighbour.join();
        EXPECT_EQ(TestHost::Answer(ans), answer);
        // Nothing follows the answer, so the neighbour's read, once let in, finds nothing.
        EXPECT_TRUE(FAILED(host.neighbourResult.load()));
    }
}

} // namespace
