// Dimensioning a value again to a count it already has room for, as a host does before every
// read: every element is "never set" afterwards, whatever it held, however often it is done.
#include <gtest/gtest.h>

#include <string>

#include "zelvor.h"

namespace {

TEST(Redim, WithinTheRoomLeavesEveryElementNeverSet) {
    struct Case {
        uint16_t first, second;
    };
    const Case cases[] = {{125, 125}, {125, 1}, {10, 0}, {64, 40}, {3, 3}};
    const std::string longText(200, 'x'); // beyond any in-object text storage
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " -> " + std::to_string(c.second));
        const HVALUE h = hvCreate();
        ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, c.first));
        for (uint16_t i = 0; i < c.first; ++i) {
            switch (i % 4) {
            case 0:
                ASSERT_TRUE(hvSetElemU16(h, i, uint16_t(i + 1)));
                break;
            case 1:
                ASSERT_TRUE(hvSetElemDouble(h, i, -1.5));
                break;
            case 2:
                ASSERT_TRUE(hvSetElemStr(h, i, longText.c_str()));
                break;
            default:
                ASSERT_TRUE(hvSetElemStr(h, i, "short"));
                break;
            }
        }
        ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, c.second));
        EXPECT_EQ(hvGetCount(h), c.second);
        for (uint16_t i = 0; i < c.second; ++i) {
            EXPECT_EQ(hvGetElemType(h, i), HV_ELEM_NONE) << i;
            double d = 9.0;
            const char* s = "untouched";
            EXPECT_FALSE(hvGetElemDouble(h, i, &d)) << i;
            EXPECT_FALSE(hvGetElemStr(h, i, &s)) << i;
            EXPECT_EQ(d, 9.0);
            EXPECT_STREQ(s, "untouched");
        }
        EXPECT_EQ(hvGetElemType(h, c.second), -1) << "beyond the new count";
        // The elements take new content of any kind.
        if (c.second > 0) {
            ASSERT_TRUE(hvSetElemStr(h, 0, "new"));
            const char* s = nullptr;
            ASSERT_TRUE(hvGetElemStr(h, 0, &s));
            EXPECT_STREQ(s, "new");
            uint16_t w = 0;
            ASSERT_TRUE(hvSetElemU16(h, uint16_t(c.second - 1), 77));
            ASSERT_TRUE(hvGetElemU16(h, uint16_t(c.second - 1), &w));
            EXPECT_EQ(w, 77);
        }
        hvRelease(h);
    }
}

// A value dimensioned again for every read of a long run: more times than any counter of
// dimensionings a value could keep in a few bits, an element stored once stays "never set" after
// every later hvDim, and one stored after the last hvDim is there.
TEST(Redim, EveryOneOfManyRedimensionsLeavesTheElementsNeverSet) {
    const HVALUE h = hvCreate();
    ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, 4));
    ASSERT_TRUE(hvSetElemU16(h, 1, 11));
    ASSERT_TRUE(hvSetElemStr(h, 2, "once"));
    for (int n = 1; n <= 3 * 65536 + 3; ++n) {
        ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, 4));
        ASSERT_EQ(hvGetElemType(h, 1), HV_ELEM_NONE) << "after " << n << " redimensions";
        ASSERT_EQ(hvGetElemType(h, 2), HV_ELEM_NONE) << "after " << n << " redimensions";
        if (n % 4096 == 0) {
            // A store now and then, so element 3 carries stamps from all over the range.
            ASSERT_TRUE(hvSetElemU16(h, 3, uint16_t(n)));
            uint16_t w = 0;
            ASSERT_TRUE(hvGetElemU16(h, 3, &w));
            ASSERT_EQ(w, uint16_t(n));
        } else {
            ASSERT_EQ(hvGetElemType(h, 3), HV_ELEM_NONE) << "after " << n << " redimensions";
        }
    }
    ASSERT_TRUE(hvSetElemDouble(h, 0, 2.5));
    double d = 0;
    EXPECT_TRUE(hvGetElemDouble(h, 0, &d));
    EXPECT_EQ(d, 2.5);
    hvRelease(h);
}

} // namespace
