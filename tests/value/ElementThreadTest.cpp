// Element stores and reads from several threads at once, contended and not, racing with the
// release and the re-dimensioning of their value and with the growth of the handle table, and
// element calls made before the process has any value at all.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zelvor.h"

namespace {

// Run in a process of its own (as ctest runs every case), this is the process's first call into
// the library: a handle that names nothing is refused, and the library works normally afterwards.
TEST(ElementCalls, BeforeAnyValueExistsRefuseAndLeaveTheLibraryUsable) {
    const HVALUE forged = (1u << 20) | 5u;
    uint16_t w = 0x5A5A;
    double d = 7.5;
    EXPECT_FALSE(hvGetElemU16(forged, 0, &w));
    EXPECT_FALSE(hvSetElemU16(forged, 0, 1));
    EXPECT_FALSE(hvSetElemDouble(forged, 0, 1.0));
    EXPECT_FALSE(hvGetElemDouble(forged, 0, &d));
    EXPECT_EQ(w, 0x5A5A);
    EXPECT_EQ(d, 7.5);

    const HVALUE h = hvCreate();
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, 2));
    EXPECT_TRUE(hvSetElemU16(h, 1, 0xBEEF));
    EXPECT_TRUE(hvGetElemU16(h, 1, &w));
    EXPECT_EQ(w, 0xBEEF);
    hvRelease(h);
}

// Each worker owns a slice of one shared array and checks every store by reading it back, while
// another thread keeps the lock busy with texts and re-dimensioning of a value of its own: every
// element call meets a taken lock now and then, and none may lose or mix up a store.
TEST(ElementCalls, ConcurrentStoresAndReadsKeepEveryElement) {
    constexpr int kWorkers = 4;
    constexpr uint16_t kSlice = 64;
    constexpr int kRounds = 300;
    const HVALUE shared = hvCreate();
    ASSERT_TRUE(hvDim(shared, HV_TYPE_VARIANT_ARRAY, uint16_t(kWorkers * kSlice)));

    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::thread churn([&] {
        const HVALUE own = hvCreate();
        for (uint16_t n = 1; !stop.load(); n = uint16_t(n % 200 + 1)) {
            hvDim(own, HV_TYPE_VARIANT_ARRAY, n);
            hvSetElemStr(own, 0, "a text long enough to live outside the string object itself");
            hvSetElemU32(own, uint16_t(n - 1), n);
        }
        hvRelease(own);
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            const uint16_t base = uint16_t(w * kSlice);
            for (int r = 0; r < kRounds; ++r)
                for (uint16_t k = 0; k < kSlice; ++k) {
                    const uint16_t i = uint16_t(base + k);
                    const uint16_t v = uint16_t(w << 12 | ((r + k) & 0xFFF));
                    uint16_t got = 0;
                    double real = 0;
                    if (r % 2 == 0) {
                        if (!hvSetElemU16(shared, i, v) || !hvGetElemU16(shared, i, &got) || got != v)
                            ++mismatches;
                    } else {
                        if (!hvSetElemDouble(shared, i, v + 0.5) || !hvGetElemDouble(shared, i, &real) ||
                            real != v + 0.5)
                            ++mismatches;
                    }
                }
        });
    for (std::thread& t : workers)
        t.join();
    stop = true;
    churn.join();
    EXPECT_EQ(mismatches.load(), 0);

    // What the last round stored is still there, each element its own worker's.
    for (int w = 0; w < kWorkers; ++w)
        for (uint16_t k = 0; k < kSlice; ++k) {
            double real = 0;
            ASSERT_TRUE(hvGetElemDouble(shared, uint16_t(w * kSlice + k), &real));
            EXPECT_EQ(real, double(uint16_t(w << 12 | ((kRounds - 1 + k) & 0xFFF))) + 0.5);
        }
    hvRelease(shared);
}

// What every racing writer below stores in element k: a reader that gets an element at all must
// get exactly this, as a word or as a double (never a mix of an old and a new element, never
// memory of something freed).
uint16_t Pattern(uint16_t k) {
    return uint16_t(k * 3 + 1);
}

// Reads (and rewrites with the same content) every element of h once; counts the elements that
// were refused and those that came back wrong.
struct Sweep {
    int refused = 0;
    int wrong = 0;
    void Run(HVALUE h, uint16_t n) {
        for (uint16_t k = 0; k < n; ++k) {
            uint16_t w = 0;
            double d = 0;
            const int32_t type = hvGetElemType(h, k);
            if (type != -1 && type != HV_ELEM_NONE && type != HV_ELEM_U16 && type != HV_ELEM_DOUBLE) ++wrong;
            if (hvGetElemU16(h, k, &w)) {
                if (w != Pattern(k)) ++wrong;
            } else {
                ++refused;
            }
            if (hvGetElemDouble(h, k, &d) && d != double(Pattern(k))) ++wrong;
            if (k % 8 == 0) hvSetElemU16(h, k, Pattern(k));
        }
    }
};

// Fills the first n elements with the pattern, as words and doubles by turns.
void Fill(HVALUE h, uint16_t n) {
    for (uint16_t k = 0; k < n; ++k)
        if (k % 2)
            hvSetElemDouble(h, k, double(Pattern(k)));
        else
            hvSetElemU16(h, k, Pattern(k));
}

// Readers work on the newest published value and on ones already released, while the owner
// releases each value and makes the next: an element call on a value being released gets the
// element or a refusal, and one on a released value a refusal.
TEST(ElementCalls, RacingWithReleaseGetsTheElementOrARefusal) {
    constexpr uint16_t kCount = 64;
    constexpr int kValues = 300;
    std::atomic<HVALUE> current{0};
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, staleAccepted{0}, sweeps{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            std::vector<HVALUE> seen;
            while (!stop.load()) {
                const HVALUE h = current.load();
                if (h == 0) {
                    std::this_thread::yield();
                    continue;
                }
                if (seen.empty() || seen.back() != h) seen.push_back(h);
                Sweep sweep;
                sweep.Run(h, kCount);
                wrong += sweep.wrong;
                ++sweeps;
                // Every value seen before the current one was released before it was published.
                for (size_t k = 0; k + 1 < seen.size() && k < 4; ++k) {
                    uint16_t w = 0;
                    if (hvGetElemU16(seen[seen.size() - 2 - k], 0, &w)) ++staleAccepted;
                }
            }
        });
    HVALUE previous = 0;
    // However the threads are scheduled, the readers meet some of the releases.
    for (int v = 0; v < kValues || sweeps.load() < 30; ++v) {
        const HVALUE h = hvCreate();
        ASSERT_NE(h, 0u);
        ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, kCount));
        Fill(h, kCount);
        if (previous) hvRelease(previous); // while the readers may be inside it
        current = h;
        previous = h;
    }
    stop = true;
    for (std::thread& t : readers)
        t.join();
    hvRelease(previous);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(staleAccepted.load(), 0);
}

// One value, dimensioned again and again by its owner: to counts within its room (a new epoch),
// beyond it (new element storage), to a value array and back, cleared; every time refilled. The
// readers get the element stored since the last dimensioning or a refusal, nothing else.
TEST(ElementCalls, RacingWithDimGetsTheElementOrARefusal) {
    constexpr uint16_t kMost = 200;
    const HVALUE h = hvCreate();
    ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, 1));
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, refused{0}, reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!stop.load()) {
                Sweep sweep;
                sweep.Run(h, kMost);
                wrong += sweep.wrong;
                refused += sweep.refused;
                reads += kMost;
            }
        });
    // However the threads are scheduled, the readers meet some of the dimensionings.
    for (int round = 0; round < 1500 || reads.load() < 30 * kMost; ++round) {
        const uint16_t n = uint16_t(1 + (round * 37) % kMost);
        switch (round % 10) {
        case 0: // a value array, then variants again: new storage every time
            ASSERT_TRUE(hvDim(h, HV_TYPE_VALUE_ARRAY, 0));
            break;
        case 1:
            hvClear(h);
            break;
        default:
            break;
        }
        ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, n));
        Fill(h, n);
    }
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LT(refused.load(), reads.load()) << "the readers never got an element";
    hvRelease(h);
}

// Values in use keep every element while other threads make thousands of values (new segments
// of the handle table) and free them again; handles of a generation no slot has yet, probed all
// over the growing table, are refused, in slots made a moment ago as in slots not yet made.
TEST(ElementCalls, TableGrowthKeepsEveryLiveValueAndRefusesForgedHandles) {
    constexpr uint16_t kCount = 32;
    std::vector<HVALUE> live;
    for (int v = 0; v < 8; ++v) {
        live.push_back(hvCreate());
        ASSERT_TRUE(hvDim(live.back(), HV_TYPE_VARIANT_ARRAY, kCount));
        Fill(live.back(), kCount);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, refused{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            while (!stop.load())
                for (HVALUE h : live) {
                    Sweep sweep;
                    sweep.Run(h, kCount);
                    wrong += sweep.wrong;
                    refused += sweep.refused;
                }
        });
    std::atomic<int> forgedAccepted{0};
    readers.emplace_back([&] {
        while (!stop.load())
            for (uint32_t index = 0; index < 16384; ++index) {
                const HVALUE forged = (0xFFFu << 20) | index;
                uint16_t w = 0;
                if (hvGetElemU16(forged, 1, &w) || hvSetElemU16(forged, 1, 1) || hvGetCount(forged))
                    ++forgedAccepted;
            }
    });
    std::vector<std::thread> makers;
    for (int m = 0; m < 2; ++m)
        makers.emplace_back([&] {
            for (int round = 0; round < 2; ++round) {
                std::vector<HVALUE> made;
                for (int i = 0; i < 6000; ++i) {
                    made.push_back(hvCreate());
                    hvDim(made.back(), HV_TYPE_VARIANT_ARRAY, 2);
                    hvSetElemU16(made.back(), 1, uint16_t(i));
                }
                for (HVALUE h : made)
                    hvRelease(h);
            }
        });
    for (std::thread& t : makers)
        t.join();
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(forgedAccepted.load(), 0);
    for (HVALUE h : live)
        hvRelease(h);
}

// Each thread remembers the slot of the handle it used last. A handle released by another thread,
// and its slot reused by a new value, must still be refused by a thread that used it just before;
// the new value's handle, in the same slot, must work in that thread at once.
TEST(ElementCalls, AHandleReleasedElsewhereIsRefusedWhereItWasUsedLast) {
    const HVALUE old = hvCreate();
    ASSERT_TRUE(hvDim(old, HV_TYPE_VARIANT_ARRAY, 4));
    std::atomic<int> step{0};
    std::atomic<HVALUE> fresh{0};
    std::thread user([&] {
        uint16_t w = 0;
        EXPECT_TRUE(hvSetElemU16(old, 1, 7));
        EXPECT_TRUE(hvGetElemU16(old, 1, &w));
        step = 1;
        while (step.load() != 2)
            std::this_thread::yield();
        w = 0x5A5A;
        EXPECT_FALSE(hvSetElemU16(old, 1, 8));
        EXPECT_FALSE(hvGetElemU16(old, 1, &w));
        EXPECT_EQ(w, 0x5A5A);
        EXPECT_FALSE(hvDim(old, HV_TYPE_VARIANT_ARRAY, 4));
        EXPECT_TRUE(hvSetElemU16(fresh.load(), 0, 9));
        EXPECT_TRUE(hvGetElemU16(fresh.load(), 0, &w));
        EXPECT_EQ(w, 9);
        EXPECT_FALSE(hvGetElemU16(old, 0, &w)); // and the old one again, after the new one
    });
    while (step.load() != 1)
        std::this_thread::yield();
    hvRelease(old);
    // Freed slots are reused oldest first once enough of them wait: cycle until the old slot holds
    // a new value (other tests of this process may have freed many slots before it).
    const uint32_t index = old & ((1u << 20) - 1);
    std::vector<HVALUE> made;
    HVALUE same = 0;
    for (int i = 0; i < 4000000 && !same; ++i) {
        const HVALUE h = hvCreate();
        if (!h) break;
        if ((h & ((1u << 20) - 1)) == index)
            same = h;
        else
            made.push_back(h);
        if (made.size() > 1100) {
            for (HVALUE m : made)
                hvRelease(m);
            made.clear();
        }
    }
    if (same) hvDim(same, HV_TYPE_VARIANT_ARRAY, 4);
    fresh = same;
    step = 2;
    user.join();
    ASSERT_NE(same, 0u) << "the old slot was not reused";
    EXPECT_NE(same, old);
    hvRelease(same);
    for (HVALUE m : made)
        hvRelease(m);
}

} // namespace
