// Runs of elements: hvSetElems* and hvGetElems* give every element exactly what the call for that
// one element gives, whatever the run meets (the count, the end of the index range, texts,
// elements never set, values that are no array, stale handles), and another thread sees a run
// whole or not at all.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ScopedValue.h"
#include "zelvor.h"

namespace {

// An element as every getter sees it: its kind, and what each numeric getter and the text getter
// answer (a refused getter leaves its target at the sentinel).
struct Seen {
    int32_t kind;
    double num[8];
    std::string text;
    bool operator==(const Seen& o) const {
        if (kind != o.kind || text != o.text) return false;
        for (int g = 0; g < 8; ++g)
            if (!(num[g] == o.num[g] || (std::isnan(num[g]) && std::isnan(o.num[g])))) return false;
        return true;
    }
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << "{kind " << s.kind << ":";
    for (double d : s.num)
        os << ' ' << d;
    return os << " '" << s.text << "'}";
}

template <typename T> double Got(int32_t (*get)(HVALUE, uint16_t, T*), HVALUE h, uint16_t i) {
    T v = T(99); // the sentinel
    get(h, i, &v);
    return double(v);
}

Seen Look(HVALUE h, uint16_t i) {
    const char* text = "(refused)";
    hvGetElemStr(h, i, &text);
    return {hvGetElemType(h, i),
            {Got(hvGetElemI8, h, i), Got(hvGetElemU8, h, i), Got(hvGetElemI16, h, i), Got(hvGetElemU16, h, i),
             Got(hvGetElemI32, h, i), Got(hvGetElemU32, h, i), Got(hvGetElemFloat, h, i),
             Got(hvGetElemDouble, h, i)},
            text};
}

// Elements of every kind, stored one by one: a number run meets texts, elements never set and
// numbers of other kinds.
void Prefill(HVALUE h) {
    const uint16_t n = hvGetCount(h);
    for (uint16_t i = 0; i < n; ++i) {
        switch (i % 4) {
        case 0:
            hvSetElemStr(h, i, "text");
            break;
        case 1:
            hvSetElemDouble(h, i, -1.5);
            break;
        case 2:
            hvSetElemU32(h, i, 4000000000u);
            break;
        default:
            break; // never set
        }
    }
}

struct Layout {
    uint16_t count, first, n;
};
// Inside, at an offset, past the count, wholly past it, empty, against the end of the index range.
const Layout kLayouts[] = {{8, 0, 8}, {8, 3, 4}, {8, 6, 5},         {8, 8, 2},
                           {8, 0, 0}, {0, 0, 3}, {65535, 65530, 10}};

template <typename T>
void CheckSetterRun(const char* name, int32_t (*one)(HVALUE, uint16_t, T),
                    int32_t (*run)(HVALUE, uint16_t, uint16_t, const T*), const std::vector<T>& samples) {
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(::testing::Message()
                     << name << " count " << l.count << " first " << l.first << " n " << l.n);
        Value byRun, byElement;
        ASSERT_TRUE(hvDim(byRun.h, HV_TYPE_VARIANT_ARRAY, l.count));
        ASSERT_TRUE(hvDim(byElement.h, HV_TYPE_VARIANT_ARRAY, l.count));
        Prefill(byRun.h);
        Prefill(byElement.h);
        std::vector<T> v(l.n);
        for (size_t k = 0; k < v.size(); ++k)
            v[k] = samples[k % samples.size()];
        int32_t stored = 0;
        for (uint32_t k = l.first; k < uint32_t(l.first) + l.n && k <= 0xFFFF; ++k)
            stored += one(byElement.h, uint16_t(k), v[k - l.first]);
        EXPECT_EQ(run(byRun.h, l.first, l.n, v.data()), stored);
        for (uint32_t i = 0; i < l.count; ++i)
            ASSERT_EQ(Look(byRun.h, uint16_t(i)), Look(byElement.h, uint16_t(i))) << "element " << i;
    }
}

TEST(Runs, SettersStoreWhatTheCallsForOneElementStore) {
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    CheckSetterRun<int8_t>("I8", hvSetElemI8, hvSetElemsI8, {-128, 127, -1, 0, 5});
    CheckSetterRun<uint8_t>("U8", hvSetElemU8, hvSetElemsU8, {0, 255, 128, 7});
    CheckSetterRun<int16_t>("I16", hvSetElemI16, hvSetElemsI16, {-32768, 32767, -1, 300});
    CheckSetterRun<uint16_t>("U16", hvSetElemU16, hvSetElemsU16, {0, 65535, 0x8000, 0x1234});
    CheckSetterRun<int32_t>("I32", hvSetElemI32, hvSetElemsI32, {INT32_MIN, INT32_MAX, -1, 70000});
    CheckSetterRun<uint32_t>("U32", hvSetElemU32, hvSetElemsU32, {0, UINT32_MAX, 0x80000000u, 42});
    CheckSetterRun<float>("Float", hvSetElemFloat, hvSetElemsFloat,
                          {1.5f, -2.25f, float(nan), float(inf), 1e-40f});
    CheckSetterRun<double>("Double", hvSetElemDouble, hvSetElemsDouble, {1e300, -0.5, nan, -inf, 4e9});
}

template <typename T>
void CheckGetterRun(const char* name, int32_t (*one)(HVALUE, uint16_t, T*),
                    int32_t (*run)(HVALUE, uint16_t, uint16_t, T*), HVALUE h) {
    for (const Layout& l : kLayouts) {
        if (l.count != hvGetCount(h)) continue;
        SCOPED_TRACE(::testing::Message() << name << " first " << l.first << " n " << l.n);
        std::vector<T> byRun(l.n, T(77)), byElement(l.n, T(77));
        int32_t read = 0;
        for (uint32_t k = l.first; k < uint32_t(l.first) + l.n && k <= 0xFFFF; ++k)
            read += one(h, uint16_t(k), &byElement[k - l.first]);
        EXPECT_EQ(run(h, l.first, l.n, byRun.data()), read);
        for (size_t k = 0; k < byRun.size(); ++k)
            EXPECT_TRUE(std::memcmp(&byRun[k], &byElement[k], sizeof(T)) == 0)
                << "element " << l.first + k << ": " << double(byRun[k]) << " and " << double(byElement[k]);
    }
}

// Elements of every kind and range, read with every getter that has a run: conversions, texts and
// elements never set are refused or converted as one element's getter does it.
TEST(Runs, GettersReadWhatTheCallsForOneElementRead) {
    for (uint16_t count : {uint16_t(8), uint16_t(0), uint16_t(65535)}) {
        Value v;
        const HVALUE h = v.h;
        ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, count));
        const uint16_t base = count == 65535 ? 65527 : 0;
        if (count) {
            hvSetElemI8(h, uint16_t(base + 0), -5);
            hvSetElemStr(h, uint16_t(base + 1), "12");
            hvSetElemFloat(h, uint16_t(base + 2), -1e30f);
            hvSetElemI32(h, uint16_t(base + 3), -2000000000);
            hvSetElemDouble(h, uint16_t(base + 4), std::numeric_limits<double>::quiet_NaN());
            hvSetElemU32(h, uint16_t(base + 5), 4000000000u);
            hvSetElemDouble(h, uint16_t(base + 6), 70000.75); // base + 7 never set
        }
        CheckGetterRun<uint8_t>("U8", hvGetElemU8, hvGetElemsU8, h);
        CheckGetterRun<uint16_t>("U16", hvGetElemU16, hvGetElemsU16, h);
        CheckGetterRun<uint32_t>("U32", hvGetElemU32, hvGetElemsU32, h);
        CheckGetterRun<float>("Float", hvGetElemFloat, hvGetElemsFloat, h);
        CheckGetterRun<double>("Double", hvGetElemDouble, hvGetElemsDouble, h);
    }
}

// 16-bit elements as a host's write leaves them (read eight at a time where they are all alike),
// with one element at each position in turn that is not: of another kind, a text, or stored in
// the dimensioning before (so never set in this one). Read from every start within two groups of
// eight, whole and in short runs, every element is what its own getter gives.
TEST(Runs, SixteenBitRunsWithOneOtherElementAnywhere) {
    constexpr uint16_t kCount = 40;
    using Spoil = void (*)(HVALUE, uint16_t);
    const Spoil spoilers[] = {
        [](HVALUE, uint16_t) {},                                    // all alike
        [](HVALUE h, uint16_t i) { hvSetElemI16(h, i, -2); },       // another integer kind
        [](HVALUE h, uint16_t i) { hvSetElemU32(h, i, 0x12345u); }, // beyond 16 bits: cut
        [](HVALUE h, uint16_t i) { hvSetElemDouble(h, i, 7.9); },   // a real
        [](HVALUE h, uint16_t i) { hvSetElemStr(h, i, "text"); },   // refused
        [](HVALUE h, uint16_t i) { hvSetElemU16(h, i, 0x4242); },   // alike, set again
    };
    for (size_t kind = 0; kind < sizeof spoilers / sizeof spoilers[0]; ++kind) {
        for (uint16_t pos = 0; pos <= kCount; ++pos) { // kCount: the never-set case spoils nothing
            for (bool neverSet : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << "spoiler " << kind << " at " << pos << (neverSet ? ", never set" : ""));
                Value v;
                ASSERT_TRUE(hvDim(v.h, HV_TYPE_VARIANT_ARRAY, kCount));
                std::vector<uint16_t> words(kCount);
                for (uint16_t i = 0; i < kCount; ++i)
                    words[i] = uint16_t(i % 4 == 0 ? 0xFFFF : i % 4 == 1 ? 0x8000 : i * 977u);
                ASSERT_EQ(hvSetElemsU16(v.h, 0, kCount, words.data()), kCount);
                if (neverSet) {
                    // The same count again starts a new dimensioning: the old elements are never
                    // set, though their kind is still the 16-bit one.
                    ASSERT_TRUE(hvDim(v.h, HV_TYPE_VARIANT_ARRAY, kCount));
                    for (uint16_t i = 0; i < kCount; ++i)
                        if (i != pos) hvSetElemU16(v.h, i, words[i]);
                } else if (pos < kCount) {
                    spoilers[kind](v.h, pos);
                }
                for (uint16_t first = 0; first < 16; ++first) {
                    for (uint16_t n : {uint16_t(kCount - first), uint16_t(8), uint16_t(9), uint16_t(17)}) {
                        std::vector<uint16_t> byRun(n, 77), byElement(n, 77);
                        int32_t read = 0;
                        for (uint16_t k = 0; k < n; ++k)
                            read += hvGetElemU16(v.h, uint16_t(first + k), &byElement[k]);
                        ASSERT_EQ(hvGetElemsU16(v.h, first, n, byRun.data()), read) << first << "+" << n;
                        ASSERT_EQ(byRun, byElement) << first << "+" << n;
                    }
                }
            }
        }
    }
}

TEST(Runs, ValuesThatAreNoArrayAndStaleHandlesAreRefusedAndKeepTheirContent) {
    Value scalar, text, list, empty, element;
    hvSetInt(scalar.h, 5);
    hvSetStr(text.h, "abc");
    hvDim(list.h, HV_TYPE_VALUE_ARRAY, 0);
    hvAppend(list.h, element.h);
    const HVALUE stale = hvCreate();
    hvDim(stale, HV_TYPE_VARIANT_ARRAY, 4);
    hvRelease(stale);
    const HVALUE forged = (7u << 20) | 3u;
    const uint16_t words[2] = {1, 2};
    for (HVALUE h : {scalar.h, text.h, list.h, empty.h, stale, forged, HVALUE(0)}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(hvSetElemsU16(h, 0, 2, words), 0);
        uint16_t out[2] = {9, 9};
        EXPECT_EQ(hvGetElemsU16(h, 0, 2, out), 0);
        EXPECT_EQ(out[0], 9);
        EXPECT_EQ(out[1], 9);
    }
    int32_t i = 0;
    EXPECT_TRUE(hvGetInt(scalar.h, &i));
    EXPECT_EQ(i, 5);
    const char* s = nullptr;
    EXPECT_TRUE(hvGetStr(text.h, &s));
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(hvGetCount(list.h), 1);

    Value array;
    hvDim(array.h, HV_TYPE_VARIANT_ARRAY, 2);
    EXPECT_EQ(hvSetElemsU16(array.h, 0, 2, nullptr), 0);
    EXPECT_EQ(hvGetElemsU16(array.h, 0, 2, nullptr), 0);
    EXPECT_EQ(hvGetElemType(array.h, 0), HV_ELEM_NONE);
}

// A reader's run meets the array before or after a writer's run, never in the middle of one.
TEST(Runs, AreWholeToOtherThreads) {
    constexpr uint16_t kN = 200;
    constexpr int kWrites = 20000;
    Value v;
    const HVALUE h = v.h;
    ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, kN));
    std::vector<uint32_t> ones(kN, 1), twos(kN, 2);
    hvSetElemsU32(h, 0, kN, ones.data());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int round = 0; round < kWrites; ++round)
            hvSetElemsU32(h, 0, kN, (round % 2 ? ones : twos).data());
        done = true;
    });
    int torn = 0, incomplete = 0;
    do {
        uint32_t seen[kN];
        if (hvGetElemsU32(h, 0, kN, seen) != kN) ++incomplete;
        for (uint16_t k = 1; k < kN; ++k)
            if (seen[k] != seen[0]) {
                ++torn;
                break;
            }
    } while (!done.load());
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(incomplete, 0);
}

} // namespace
