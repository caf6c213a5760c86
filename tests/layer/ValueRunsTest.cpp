// The value library's runs as the driver finds them: looked up in the library that holds the
// values and nowhere else, and stored or read with exactly what element calls give. (The whole
// layer suite runs once more with element calls only: layer_tests_element_calls.)
#if defined(_WIN32)
#include "syswin_begin.h"
#include <windows.h>
#include "syswin_end.h"
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "ValuesSupport.h"
#include "layer/ValueRuns.h"

namespace {

std::vector<const void*> Pointers(const valueruns::Functions& f) {
    return {reinterpret_cast<const void*>(f.setI8),    reinterpret_cast<const void*>(f.setU8),
            reinterpret_cast<const void*>(f.setI16),   reinterpret_cast<const void*>(f.setU16),
            reinterpret_cast<const void*>(f.setI32),   reinterpret_cast<const void*>(f.setU32),
            reinterpret_cast<const void*>(f.setFloat), reinterpret_cast<const void*>(f.setDouble),
            reinterpret_cast<const void*>(f.getU8),    reinterpret_cast<const void*>(f.getU16),
            reinterpret_cast<const void*>(f.getU32),   reinterpret_cast<const void*>(f.getFloat),
            reinterpret_cast<const void*>(f.getDouble)};
}

TEST(ValueRuns, AreFoundInTheLibraryThatHoldsTheValues) {
    const valueruns::Functions ours = {hvSetElemsI8,    hvSetElemsU8,  hvSetElemsI16,   hvSetElemsU16,
                                       hvSetElemsI32,   hvSetElemsU32, hvSetElemsFloat, hvSetElemsDouble,
                                       hvGetElemsU8,    hvGetElemsU16, hvGetElemsU32,   hvGetElemsFloat,
                                       hvGetElemsDouble};
    EXPECT_EQ(Pointers(valueruns::Resolve(reinterpret_cast<const void*>(&hvCreate))), Pointers(ours));
    EXPECT_EQ(Pointers(valueruns::Get()), Pointers(ours));
    valueruns::UseElementCallsOnly(true);
    EXPECT_EQ(Pointers(valueruns::Get()), std::vector<const void*>(13, nullptr));
    valueruns::UseElementCallsOnly(false);
    EXPECT_EQ(Pointers(valueruns::Get()), Pointers(ours));
}

// A host's value library without runs: the names are not taken from anywhere else in the process,
// although ours, which has them, is loaded (its handles would not be the host's values).
TEST(ValueRuns, AreNotTakenFromAnotherModule) {
#if defined(_WIN32)
    const void* elsewhere = reinterpret_cast<const void*>(&::GetTickCount);
#else
    const void* elsewhere = reinterpret_cast<const void*>(&std::fclose);
#endif
    EXPECT_EQ(Pointers(valueruns::Resolve(elsewhere)), std::vector<const void*>(13, nullptr));
    EXPECT_EQ(Pointers(valueruns::Resolve(nullptr)), std::vector<const void*>(13, nullptr));
}

// Both roads side by side on two values: a run inside the count, one past it, and one that wraps at
// index 65536 as the 16-bit index of an element call does.
TEST(ValueRuns, StoreAndLoadGiveWhatElementCallsGive) {
    struct Case {
        uint16_t count, first;
        uint32_t n;
    };
    const Case cases[] = {{10, 2, 5}, {10, 8, 5}, {3, 65534, 4}, {0, 0, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "count " << c.count << " first " << c.first << " n " << c.n);
        OwnedValue byRun, byElement;
        ASSERT_TRUE(hvDim(byRun.h, HV_TYPE_VARIANT_ARRAY, c.count));
        ASSERT_TRUE(hvDim(byElement.h, HV_TYPE_VARIANT_ARRAY, c.count));
        for (uint16_t i = 0; i < c.count; i += 3) { // texts in the way of both
            hvSetElemStr(byRun.h, i, "t");
            hvSetElemStr(byElement.h, i, "t");
        }
        std::vector<float> v(c.n);
        for (uint32_t k = 0; k < c.n; ++k)
            v[k] = 1.5f + float(k);
        valueruns::Store(byRun.h, c.first, c.n, v.data());
        valueruns::UseElementCallsOnly(true);
        valueruns::Store(byElement.h, c.first, c.n, v.data());
        std::vector<uint32_t> loadedByElement(c.n + 1, 7u), loadedByRun(c.n + 1, 7u);
        valueruns::Load(byElement.h, uint16_t(c.first - 1), c.n + 1, loadedByElement.data());
        valueruns::UseElementCallsOnly(false);
        valueruns::Load(byRun.h, uint16_t(c.first - 1), c.n + 1, loadedByRun.data());
        EXPECT_EQ(loadedByRun, loadedByElement);
        for (uint16_t i = 0; i < c.count; ++i)
            EXPECT_EQ(GetElem(byRun.h, i), GetElem(byElement.h, i)) << "element " << i;
    }
}

} // namespace
