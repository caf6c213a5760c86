// The host's turn: tag requests one at a time in the order they came, calls beside the turn, and a
// stop that sends the waiting calls away, cuts a pause short and waits only for the call in flight.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeHost.h"

namespace {

// Bounded wait for a condition that another thread makes true.
template <class F> bool Eventually(F&& f) {
    for (int i = 0; i < 2000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A free turn is taken without the queue, a taken one queues its callers in the order they came,
// and once the queue has drained the turn is free to take again and queues the next callers anew.
TEST(HostTurn, CallersGetTheTurnInTheOrderTheyCame) {
    CHostTurn turn;
    for (const int n : {6, 2, 3}) {
        ASSERT_TRUE(turn.Enter());
        EXPECT_EQ(turn.Waiting(), 0u);
        std::mutex m;
        std::vector<int> order;
        std::vector<std::thread> callers;
        for (int i = 0; i < n; ++i) {
            callers.emplace_back([&, i] {
                ASSERT_TRUE(turn.Enter());
                {
                    std::lock_guard<std::mutex> g(m);
                    order.push_back(i);
                }
                turn.Leave();
            });
            // The next caller comes only once this one waits.
            ASSERT_TRUE(Eventually([&] { return turn.Waiting() == uint32_t(i + 1); }));
        }
        turn.Leave();
        for (auto& t : callers)
            t.join();
        std::vector<int> expected;
        for (int i = 0; i < n; ++i)
            expected.push_back(i);
        EXPECT_EQ(order, expected) << n;
    }
    // Nobody inside: a stop returns at once and lets nobody in afterwards.
    turn.Stop();
    EXPECT_FALSE(turn.Enter());
}

TEST(HostTurn, NoTwoCallersHoldTheTurnAtOnce) {
    CHostTurn turn;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                ASSERT_TRUE(turn.Enter());
                const int now = ++inside;
                if (now > most) most = now;
                --inside;
                turn.Leave();
                ++done;
            }
        });
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(done.load(), 3000);
}

// The holder's call ends on its own; everybody queued behind it leaves at once, and later callers
// and calls beside the turn are refused.
TEST(HostTurn, StopSendsTheQueueAwayAndWaitsOnlyForTheHolder) {
    CHostTurn turn;
    ASSERT_TRUE(turn.Enter());
    std::atomic<int> refused{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (!turn.Enter())
                ++refused;
            else
                turn.Leave();
        });
    ASSERT_TRUE(Eventually([&] { return turn.Waiting() == 4; }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        turn.Stop();
        stopped = true;
    });
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(refused.load(), 4);
    EXPECT_TRUE(turn.Stopping());
    EXPECT_FALSE(stopped.load()) << "the holder is still inside";
    EXPECT_FALSE(turn.EnterBeside());
    turn.Leave();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_FALSE(turn.Enter());
}

TEST(HostTurn, StopWaitsForTheCallsBesideTheTurn) {
    CHostTurn turn;
    ASSERT_TRUE(turn.EnterBeside());
    ASSERT_TRUE(turn.Enter()) << "beside calls do not hold the turn";
    turn.Leave();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        turn.Stop();
        stopped = true;
    });
    ASSERT_TRUE(Eventually([&] { return turn.Stopping(); }));
    EXPECT_FALSE(stopped.load());
    turn.LeaveBeside();
    stopper.join();
    EXPECT_TRUE(stopped.load());
}

TEST(HostTurn, AStopCutsThePauseShort) {
    CHostTurn turn;
    EXPECT_TRUE(turn.Pause(0));
    EXPECT_TRUE(turn.Pause(1));
    ASSERT_TRUE(turn.Enter());
    std::atomic<bool> paused{false};
    std::thread holder([&] {
        paused = turn.Pause(600000); // ten minutes, unless stopped
        turn.Leave();
    });
    turn.Stop();
    holder.join();
    EXPECT_FALSE(paused.load());
    EXPECT_FALSE(turn.Pause(0)) << "stopped: nothing may be sent any more";
}

// A tag request whose host is stopped before its turn comes is not dispatched: -1 and its line.
TEST(HostTurn, ARequestOfAStoppedHostIsRefusedWithItsLine) {
    TestHost host;
    FakeIO io;
    host.Attach(&io);
    Value data;
    DRV_IO_REQUEST r = Request(DRV_OP_READ, 1, 0, 1, 1, 1, 0, 0);
    ASSERT_TRUE(host.Turn().Enter());
    std::atomic<int> result{0};
    std::thread caller([&] { result = DriverIORequest(&host, &r, data); });
    ASSERT_TRUE(Eventually([&] { return host.Turn().Waiting() == 1; }));
    LogCaptureBegin();
    std::thread stopper([&] { host.Turn().Stop(); });
    caller.join();
    host.Turn().Leave();
    stopper.join();
    const auto lines = LogCaptureEnd();
    EXPECT_EQ(result.load(), -1);
    EXPECT_TRUE(host.routed.empty());
    EXPECT_EQ(lines,
              (std::vector<std::string>{"drvIO: the driver was stopped before the request was sent!"}));
    EXPECT_EQ(DriverIORequest(&host, &r, data), -1);
    EXPECT_TRUE(host.routed.empty());
    host.Detach();
}

} // namespace
