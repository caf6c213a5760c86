// Handle lifetime, refusal of stale and forged handles, value arrays, threads and exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zelvor.h"

namespace {

// One reference, released at scope end.
class Ref {
  public:
    explicit Ref(HVALUE h = hvCreate()) : m_h(h) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (m_h) hvRelease(m_h);
    }
    operator HVALUE() const { return m_h; }

  private:
    HVALUE m_h;
};

// A value is alive when its timestamp can be written.
bool Alive(HVALUE h) {
    return hvSetTime(h, hvGetTime(h)) != 0;
}

std::string ScalarText(HVALUE h) {
    const char* s = nullptr;
    return hvGetStr(h, &s) && s ? s : "<none>";
}

// Every operation of the library, called on a handle; true when the call reported failure and
// left its output untouched.
struct Operation {
    const char* name;
    std::function<bool(HVALUE)> failsCleanly;
};

template <typename T> bool ElemGetterFails(int32_t (*get)(HVALUE, uint16_t, T*), HVALUE h) {
    T v = T(77);
    return get(h, 0, &v) == 0 && v == T(77);
}

const std::vector<Operation>& Operations() {
    static const std::vector<Operation> ops = {
        {"hvDim138", [](HVALUE h) { return hvDim(h, HV_TYPE_VARIANT_ARRAY, 2) == 0; }},
        {"hvDim12", [](HVALUE h) { return hvDim(h, HV_TYPE_VALUE_ARRAY, 0) == 0; }},
        {"hvIsArray", [](HVALUE h) { return hvIsArray(h) == 0; }},
        {"hvGetCount", [](HVALUE h) { return hvGetCount(h) == 0; }},
        {"hvAppendInto",
         [](HVALUE h) {
             Ref e;
             return hvAppend(h, e) == 0;
         }},
        {"hvAppendFrom",
         [](HVALUE h) {
             Ref a;
             hvDim(a, HV_TYPE_VALUE_ARRAY, 0);
             return hvAppend(a, h) == 0 && hvGetCount(a) == 0;
         }},
        {"hvSetInt", [](HVALUE h) { return hvSetInt(h, 5) == 0; }},
        {"hvGetInt",
         [](HVALUE h) {
             int32_t v = 77;
             return hvGetInt(h, &v) == 0 && v == 77;
         }},
        {"hvGetLong",
         [](HVALUE h) {
             int32_t v = 77;
             return hvGetLong(h, &v) == 0 && v == 77;
         }},
        {"hvSetStr", [](HVALUE h) { return hvSetStr(h, "x") == 0; }},
        {"hvGetStr",
         [](HVALUE h) {
             const char* s = "untouched";
             return hvGetStr(h, &s) == 0 && std::string(s) == "untouched";
         }},
        {"hvSetTime", [](HVALUE h) { return hvSetTime(h, 12.5) == 0; }},
        {"hvGetTime", [](HVALUE h) { return hvGetTime(h) == 0.0; }},
        {"hvSetElemI8", [](HVALUE h) { return hvSetElemI8(h, 0, 1) == 0; }},
        {"hvSetElemU8", [](HVALUE h) { return hvSetElemU8(h, 0, 1) == 0; }},
        {"hvSetElemI16", [](HVALUE h) { return hvSetElemI16(h, 0, 1) == 0; }},
        {"hvSetElemU16", [](HVALUE h) { return hvSetElemU16(h, 0, 1) == 0; }},
        {"hvSetElemI32", [](HVALUE h) { return hvSetElemI32(h, 0, 1) == 0; }},
        {"hvSetElemU32", [](HVALUE h) { return hvSetElemU32(h, 0, 1) == 0; }},
        {"hvSetElemFloat", [](HVALUE h) { return hvSetElemFloat(h, 0, 1) == 0; }},
        {"hvSetElemDouble", [](HVALUE h) { return hvSetElemDouble(h, 0, 1) == 0; }},
        {"hvSetElemStr", [](HVALUE h) { return hvSetElemStr(h, 0, "x") == 0; }},
        {"hvGetElemI8", [](HVALUE h) { return ElemGetterFails(hvGetElemI8, h); }},
        {"hvGetElemU8", [](HVALUE h) { return ElemGetterFails(hvGetElemU8, h); }},
        {"hvGetElemI16", [](HVALUE h) { return ElemGetterFails(hvGetElemI16, h); }},
        {"hvGetElemU16", [](HVALUE h) { return ElemGetterFails(hvGetElemU16, h); }},
        {"hvGetElemI32", [](HVALUE h) { return ElemGetterFails(hvGetElemI32, h); }},
        {"hvGetElemU32", [](HVALUE h) { return ElemGetterFails(hvGetElemU32, h); }},
        {"hvGetElemFloat", [](HVALUE h) { return ElemGetterFails(hvGetElemFloat, h); }},
        {"hvGetElemDouble", [](HVALUE h) { return ElemGetterFails(hvGetElemDouble, h); }},
        {"hvGetElemStr",
         [](HVALUE h) {
             const char* s = "untouched";
             return hvGetElemStr(h, 0, &s) == 0 && std::string(s) == "untouched";
         }},
        {"hvGetElemType", [](HVALUE h) { return hvGetElemType(h, 0) == -1; }},
        {"hvGetElemValue", [](HVALUE h) { return hvGetElemValue(h, 0) == 0; }},
        // No result: they must simply leave everything alone.
        {"hvClear",
         [](HVALUE h) {
             hvClear(h);
             return true;
         }},
        {"hvAddRef",
         [](HVALUE h) {
             hvAddRef(h);
             return true;
         }},
        {"hvRelease",
         [](HVALUE h) {
             hvRelease(h);
             return true;
         }},
    };
    return ops;
}

// A live value with content in every part, to see that a bad handle never reaches it.
struct Witness {
    Ref array;
    Ref child;
    Witness() {
        hvDim(array, HV_TYPE_VALUE_ARRAY, 0);
        hvSetStr(child, "child");
        hvAppend(array, child);
        hvSetTime(array, 42.0);
    }
    void ExpectIntact(const char* context) const {
        EXPECT_EQ(hvGetCount(array), 1u) << context;
        EXPECT_EQ(hvGetTime(array), 42.0) << context;
        Ref c(hvGetElemValue(array, 0));
        EXPECT_EQ(ScalarText(c), "child") << context;
    }
};

TEST(BadHandles, EveryOperationRefusesAndTouchesNoLiveValue) {
    Witness w;
    const HVALUE live = w.array;
    const uint32_t index = live & 0xFFFFFu;
    const uint32_t gen = live >> 20;

    HVALUE released = hvCreate();
    hvRelease(released);

    struct Bad {
        const char* what;
        HVALUE h;
    };
    const Bad bad[] = {
        {"null", 0},
        {"released", released},
        {"index without generation", index},
        {"next generation", (((gen % 0xFFFu) + 1) << 20) | index},
        {"previous generation", (((gen + 0xFFDu) % 0xFFFu + 1) << 20) | index},
        {"index never used", (1u << 20) | 0xFFFFFu},
        {"all bits", 0xFFFFFFFFu},
    };
    for (const Bad& b : bad) {
        if (b.h == live) continue; // a generation wrap could land on the live one
        for (const Operation& op : Operations()) {
            EXPECT_TRUE(op.failsCleanly(b.h)) << op.name << " on " << b.what;
            w.ExpectIntact((std::string(op.name) + " on " + b.what).c_str());
        }
    }
}

TEST(BadHandles, ReleasedHandleStaysDeadWhenItsSlotIsReused) {
    const HVALUE old = hvCreate();
    hvSetInt(old, 1);
    hvRelease(old);
    // Slots are reused: the new values must still be out of the old handle's reach.
    std::vector<HVALUE> fresh;
    for (int i = 0; i < 8; ++i) {
        fresh.push_back(hvCreate());
        hvSetInt(fresh.back(), 100 + i);
    }
    for (HVALUE f : fresh)
        EXPECT_NE(f, old);
    EXPECT_TRUE(hvSetInt(old, 5) == 0);
    hvRelease(old);
    for (size_t i = 0; i < fresh.size(); ++i) {
        int32_t v = 0;
        EXPECT_TRUE(hvGetInt(fresh[i], &v));
        EXPECT_EQ(v, int32_t(100 + i));
        hvRelease(fresh[i]);
    }
}

TEST(BadHandles, ReleasedHandleStaysDeadThroughMoreCyclesThanGenerations) {
    // A host that creates and releases one value per request: more rounds than a slot has
    // generations must not hand the released handle out again.
    const HVALUE old = hvCreate();
    hvRelease(old);
    for (int round = 0; round < 2 * 4095 + 10; ++round) {
        const HVALUE h = hvCreate();
        ASSERT_NE(h, 0u);
        ASSERT_NE(h, old) << "round " << round;
        hvSetInt(h, round);
        int32_t v = 0;
        ASSERT_EQ(hvGetInt(old, &v), 0) << "round " << round;
        hvRelease(h);
    }
}

TEST(Lifetime, ReferencesKeepTheValueUntilTheLastRelease) {
    const HVALUE h = hvCreate();
    ASSERT_NE(h, 0u);
    hvAddRef(h);
    hvAddRef(h);
    hvRelease(h);
    hvRelease(h);
    EXPECT_TRUE(Alive(h));
    hvRelease(h);
    EXPECT_FALSE(Alive(h));
    hvRelease(h); // one too many: refused, no effect
    EXPECT_FALSE(Alive(h));
}

TEST(Lifetime, NewValueIsEmptyAndUnstamped) {
    Ref h;
    EXPECT_EQ(hvIsArray(h), 0);
    EXPECT_EQ(hvGetCount(h), 0u);
    EXPECT_EQ(hvGetTime(h), 0.0);
    int32_t v = 7;
    EXPECT_EQ(hvGetInt(h, &v), 0);
    EXPECT_EQ(v, 7);
    const char* s = nullptr;
    EXPECT_EQ(hvGetStr(h, &s), 0);
}

TEST(Lifetime, ManyHandlesAreDistinct) {
    std::vector<HVALUE> hs;
    for (int i = 0; i < 5000; ++i)
        hs.push_back(hvCreate());
    std::vector<HVALUE> sorted = hs;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    for (HVALUE h : hs) {
        EXPECT_NE(h, 0u);
        hvRelease(h);
    }
}

// ---------------------------------------------------------------------------------------------
// Type-12 arrays: the array holds its own reference on every element.

TEST(ValueArray, AppendTakesItsOwnReference) {
    Ref array;
    ASSERT_TRUE(hvDim(array, HV_TYPE_VALUE_ARRAY, 5)); // the count does not apply
    EXPECT_EQ(hvGetCount(array), 0u);
    EXPECT_EQ(hvIsArray(array), 1);
    const HVALUE e = hvCreate();
    hvSetStr(e, "event");
    ASSERT_TRUE(hvAppend(array, e));
    hvRelease(e); // the caller's reference
    EXPECT_TRUE(Alive(e));
    EXPECT_EQ(hvGetElemType(array, 0), HV_ELEM_VALUE);
    const HVALUE got = hvGetElemValue(array, 0);
    EXPECT_EQ(got, e);
    EXPECT_EQ(ScalarText(got), "event");
    hvRelease(got); // hvGetElemValue gave a new reference
    EXPECT_TRUE(Alive(e));
}

TEST(ValueArray, ReleasingTheArrayReleasesNestedValues) {
    const HVALUE outer = hvCreate();
    const HVALUE inner = hvCreate();
    const HVALUE leaf = hvCreate();
    hvDim(outer, HV_TYPE_VALUE_ARRAY, 0);
    hvDim(inner, HV_TYPE_VALUE_ARRAY, 0);
    ASSERT_TRUE(hvAppend(inner, leaf));
    ASSERT_TRUE(hvAppend(outer, inner));
    hvRelease(leaf);
    hvRelease(inner);
    EXPECT_TRUE(Alive(leaf));
    hvRelease(outer);
    EXPECT_FALSE(Alive(outer));
    EXPECT_FALSE(Alive(inner));
    EXPECT_FALSE(Alive(leaf));
}

TEST(ValueArray, ElementHeldElsewhereOutlivesTheArray) {
    Ref element;
    const HVALUE array = hvCreate();
    hvDim(array, HV_TYPE_VALUE_ARRAY, 0);
    hvAppend(array, element);
    hvAppend(array, element); // twice: two references
    hvRelease(array);
    EXPECT_TRUE(Alive(element));
}

TEST(ValueArray, ContentChangesReleaseTheElements) {
    const std::vector<std::pair<const char*, std::function<void(HVALUE)>>> changes = {
        {"hvClear", [](HVALUE a) { hvClear(a); }},
        {"hvDim 138", [](HVALUE a) { hvDim(a, HV_TYPE_VARIANT_ARRAY, 1); }},
        {"hvDim 12", [](HVALUE a) { hvDim(a, HV_TYPE_VALUE_ARRAY, 0); }},
        {"hvSetInt", [](HVALUE a) { hvSetInt(a, 1); }},
        {"hvSetStr", [](HVALUE a) { hvSetStr(a, "x"); }},
    };
    for (const auto& c : changes) {
        Ref array;
        hvDim(array, HV_TYPE_VALUE_ARRAY, 0);
        const HVALUE e = hvCreate();
        hvAppend(array, e);
        hvRelease(e);
        c.second(array);
        EXPECT_FALSE(Alive(e)) << c.first;
        EXPECT_EQ(hvGetCount(array), c.first == std::string("hvDim 138") ? 1u : 0u) << c.first;
    }
}

TEST(ValueArray, CyclesAreRefused) {
    Ref a, b, c;
    for (HVALUE h : {HVALUE(a), HVALUE(b), HVALUE(c)})
        hvDim(h, HV_TYPE_VALUE_ARRAY, 0);
    EXPECT_EQ(hvAppend(a, a), 0);
    ASSERT_TRUE(hvAppend(a, b));
    ASSERT_TRUE(hvAppend(b, c));
    EXPECT_EQ(hvAppend(c, a), 0);
    EXPECT_EQ(hvAppend(b, a), 0);
    EXPECT_EQ(hvGetCount(c), 0u);
    EXPECT_EQ(hvGetCount(b), 1u);
}

TEST(ValueArray, AppendNeedsAValueArray) {
    Ref element;
    const std::vector<std::pair<const char*, std::function<void(HVALUE)>>> targets = {
        {"empty", [](HVALUE) {}},
        {"integer", [](HVALUE h) { hvSetInt(h, 1); }},
        {"variants", [](HVALUE h) { hvDim(h, HV_TYPE_VARIANT_ARRAY, 3); }},
    };
    for (const auto& t : targets) {
        Ref target;
        t.second(target);
        EXPECT_EQ(hvAppend(target, element), 0) << t.first;
    }
    Ref array;
    hvDim(array, HV_TYPE_VALUE_ARRAY, 0);
    EXPECT_EQ(hvGetElemValue(array, 0), 0u); // beyond the end
    EXPECT_EQ(hvGetElemType(array, 0), -1);
}

TEST(ValueArray, ElementAccessorsRefuseValueArrays) {
    Ref array, element;
    hvDim(array, HV_TYPE_VALUE_ARRAY, 0);
    hvSetInt(element, 3);
    hvAppend(array, element);
    int32_t v = 9;
    EXPECT_EQ(hvSetElemI32(array, 0, 1), 0);
    EXPECT_EQ(hvGetElemI32(array, 0, &v), 0);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(hvGetLong(array, &v), 0);
    EXPECT_EQ(v, 9);
}

// ---------------------------------------------------------------------------------------------
// Threads: an I/O thread queues events while the host thread drains them, others churn values.

TEST(Threads, ConcurrentCreateAppendReleaseKeepsEveryValueConsistent) {
    Ref queue;
    hvDim(queue, HV_TYPE_VALUE_ARRAY, 0);
    constexpr int kProducers = 4, kPerProducer = 2000;
    std::atomic<int> appended{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                const HVALUE e = hvCreate();
                hvDim(e, HV_TYPE_VARIANT_ARRAY, 2);
                hvSetElemI32(e, 0, p);
                hvSetElemStr(e, 1, "event text");
                if (hvAppend(queue, e)) ++appended;
                hvRelease(e);
                // nested churn: arrays of arrays freed from several threads
                const HVALUE outer = hvCreate();
                const HVALUE inner = hvCreate();
                hvDim(outer, HV_TYPE_VALUE_ARRAY, 0);
                hvDim(inner, HV_TYPE_VALUE_ARRAY, 0);
                hvAppend(outer, inner);
                hvRelease(inner);
                hvRelease(outer);
            }
        });
    // A host-side reader: takes the newest element into an array of its own, then frees that.
    std::thread reader([&] {
        while (!stop.load()) {
            const uint16_t n = hvGetCount(queue);
            const HVALUE out = hvCreate();
            hvDim(out, HV_TYPE_VALUE_ARRAY, 0);
            if (n > 0) {
                const HVALUE e = hvGetElemValue(queue, uint16_t(n - 1));
                int32_t producer = -1;
                EXPECT_TRUE(hvGetElemI32(e, 0, &producer));
                EXPECT_TRUE(producer >= 0 && producer < kProducers);
                EXPECT_TRUE(hvAppend(out, e));
                hvRelease(e);
            }
            hvRelease(out);
            std::this_thread::yield();
        }
    });
    for (std::thread& t : threads)
        t.join();
    stop = true;
    reader.join();
    EXPECT_EQ(appended.load(), kProducers * kPerProducer);
    EXPECT_EQ(hvGetCount(queue), uint16_t(kProducers * kPerProducer));
    for (uint16_t i = 0; i < hvGetCount(queue); ++i) {
        Ref e(hvGetElemValue(queue, i));
        const char* s = nullptr;
        ASSERT_TRUE(hvGetElemStr(e, 1, &s));
        EXPECT_STREQ(s, "event text");
    }
}

// References taken and dropped from several threads at once (each on a reference of its own, as a
// driver holds the host's value per request), and last releases racing with releases that are
// not the last: every count balances, the value lives exactly as long as a reference does, and
// its handle is dead afterwards.
TEST(Threads, ReferencesFromManyThreadsBalanceAndTheLastOneFrees) {
    constexpr int kThreads = 4, kRounds = 20000;
    const HVALUE shared = hvCreate();
    ASSERT_TRUE(hvDim(shared, HV_TYPE_VARIANT_ARRAY, kThreads));
    std::vector<std::thread> holders;
    std::atomic<int> lost{0};
    for (int t = 0; t < kThreads; ++t)
        holders.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                hvAddRef(shared);
                if (!hvSetElemU16(shared, uint16_t(t), uint16_t(i))) ++lost;
                hvRelease(shared);
            }
        });
    // Pairs of threads that each own one of two references and drop them at once: one of them
    // is the last, whichever it is.
    std::thread pairs([&] {
        for (int i = 0; i < 2000; ++i) {
            const HVALUE v = hvCreate();
            hvDim(v, HV_TYPE_VARIANT_ARRAY, 1);
            hvAddRef(v);
            std::thread other([v] {
                hvSetElemU16(v, 0, 1);
                hvRelease(v);
            });
            hvSetElemU16(v, 0, 2);
            hvRelease(v);
            other.join();
            if (hvGetCount(v) != 0 || hvSetElemU16(v, 0, 3)) ++lost; // freed: the handle is dead
        }
    });
    for (std::thread& t : holders)
        t.join();
    pairs.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(hvGetCount(shared), uint16_t(kThreads)); // the first reference still holds it
    hvRelease(shared);
    EXPECT_EQ(hvGetCount(shared), 0);
    EXPECT_FALSE(hvSetElemU16(shared, 0, 1));
}

// ---------------------------------------------------------------------------------------------

TEST(Exports, OnlyTheValueFunctionsAreExported) {
    const std::string cmd = std::string("nm -D --defined-only '") + ZELVOR_LIBRARY_PATH + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[1024];
    std::vector<std::string> names;
    while (std::fgets(line, sizeof line, p)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        const size_t sp = l.find_last_of(' ');
        names.push_back(sp == std::string::npos ? l : l.substr(sp + 1));
    }
    ASSERT_EQ(pclose(p), 0);
    ASSERT_FALSE(names.empty());
    for (const std::string& n : names)
        EXPECT_EQ(n.rfind("hv", 0), 0u) << "exported: " << n;
    for (const char* needed : {"hvCreate", "hvRelease", "hvGetElemValue", "hvTimeToFields"})
        EXPECT_NE(std::find(names.begin(), names.end(), needed), names.end()) << needed;
}

} // namespace
