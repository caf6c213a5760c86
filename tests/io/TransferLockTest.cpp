// A read from another thread while a transfer reads its answer waits for the transfer to end and
// never takes bytes of its answer.
#include <gtest/gtest.h>

#include "LinkTestSupport.h"

using namespace linktest;

namespace {

// Starts a read of its own on a second thread as its answer is being decoded on the first.
class NeighbourHost : public TestHost {
  public:
    HRESULT QueryInterface(const IID& iid, void** ppv) override {
        if (iid == IID_IAnswerDecoder && ppv) {
            if (FAILED(TestHost::QueryInterface(iid, reinterpret_cast<void**>(&inner)))) return E_NOINTERFACE;
            *ppv = static_cast<IAnswerDecoder*>(&m_decoder);
            return S_OK;
        }
        return TestHost::QueryInterface(iid, ppv);
    }
    std::thread neighbour;
    std::atomic<HRESULT> neighbourResult{S_OK};
    std::atomic<uint8_t> neighbourByte{0};
    IAnswerDecoder* inner = nullptr;

  private:
    class Decoder final : public IAnswerDecoder {
      public:
        explicit Decoder(NeighbourHost& host) : m_host(host) {}
        AnswerStep Decode(const CBuffer& request, const AnswerBytes& in, CBuffer& answer) override {
            if (in.count == 0 && !in.ended) {
                m_host.neighbour = std::thread([this] {
                    uint8_t b = 0;
                    m_host.neighbourResult = m_host.io->ReadBytes(&b, 1);
                    m_host.neighbourByte = b;
                });
                // Gives the neighbour every chance to come first; it must wait nonetheless.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return m_host.inner->Decode(request, in, answer);
        }

      private:
        NeighbourHost& m_host;
    } m_decoder{*this};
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
