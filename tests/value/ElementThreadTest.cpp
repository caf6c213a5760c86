// Element stores and reads from several threads at once, contended and not, and element calls
// made before the process has any value at all.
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

} // namespace
