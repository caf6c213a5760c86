// Content of values: element conversions, scalars, dimensioning, texts and times.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "zelvor.h"

namespace {

// Every test drives the `hv` C interface through handles and checks both the returned status and
// the caller's target, which is preset so that a refused read can be seen to leave it alone. Ref
// creates one value and releases it at scope end, even when an ASSERT leaves the test early; it
// cannot be copied, since a copy would release the same handle twice. For conversions, each table
// row goes through Store into element 0 of a fresh one-element array, and CheckNum then reads it
// back through each numeric getter. The remaining tests cover bounds, replacement of content,
// scalars and timestamps.
class Ref {
  public:
    Ref() : m_h(hvCreate()) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { hvRelease(m_h); }
    // Lets a Ref be passed wherever the interface wants a handle. Ownership stays with the Ref, so
    // a test must not release the handle itself.
    operator HVALUE() const { return m_h; }

  private:
    HVALUE m_h;
};

// ---------------------------------------------------------------------------------------------
// Element conversions. Each row stores one element and reads it back with every getter: the
// expected result is written as a double (exact for every integer of 32 bits), or "fails".

enum Getter { G_I8, G_U8, G_I16, G_U16, G_I32, G_U32, G_FLOAT, G_DOUBLE, G_STR, G_COUNT };
const char* const kGetterNames[] = {"I8", "U8", "I16", "U16", "I32", "U32", "float", "double", "text"};

// Only one of the two results is read: num by CheckNum for the numeric columns, text by the text
// column. When ok is false neither matters, because the target must keep its preset value.
struct Expect {
    bool ok;
    double num;
    const char* text;
};
constexpr Expect N(double v) {
    return {true, v, nullptr};
}
constexpr Expect FAILS = {false, 0, nullptr};
constexpr Expect S(const char* t) {
    return {true, 0, t};
}

// A row holds the value to store in num, or in text when kind is HV_ELEM_TEXT. Expected integers
// follow truncation toward zero and then a cut to the low bits: 300.5 becomes 300, which as I8 is
// 300 - 256 = 44, while -3.9 becomes -3, which as U8 is 253.
struct ConversionCase {
    const char* name;
    int32_t kind;
    double num;
    const char* text;
    // Filled by position and indexed by Getter, so the enum, kGetterNames and the rows of
    // kConversions must keep the same order.
    Expect expect[G_COUNT];
};

// ASSERT_TRUE returns from the enclosing function, which must be void. A failed store therefore
// leaves only Store, and the calling test goes on with its row.
void Store(HVALUE h, const ConversionCase& c) {
    switch (c.kind) {
    case HV_ELEM_I8:
        // The cast is defined only while num, truncated, fits the target type, so a row has to
        // give a number within the range of its own kind.
        ASSERT_TRUE(hvSetElemI8(h, 0, int8_t(c.num)));
        break;
    case HV_ELEM_U8:
        ASSERT_TRUE(hvSetElemU8(h, 0, uint8_t(c.num)));
        break;
    case HV_ELEM_I16:
        ASSERT_TRUE(hvSetElemI16(h, 0, int16_t(c.num)));
        break;
    case HV_ELEM_U16:
        ASSERT_TRUE(hvSetElemU16(h, 0, uint16_t(c.num)));
        break;
    case HV_ELEM_I32:
        ASSERT_TRUE(hvSetElemI32(h, 0, int32_t(c.num)));
        break;
    case HV_ELEM_U32:
        ASSERT_TRUE(hvSetElemU32(h, 0, uint32_t(c.num)));
        break;
    case HV_ELEM_FLOAT:
        ASSERT_TRUE(hvSetElemFloat(h, 0, float(c.num)));
        break;
    case HV_ELEM_DOUBLE:
        ASSERT_TRUE(hvSetElemDouble(h, 0, c.num));
        break;
    case HV_ELEM_TEXT:
        ASSERT_TRUE(hvSetElemStr(h, 0, c.text));
        break;
    default:
        break; // never set
    }
}

// T is deduced from the getter's pointer parameter, so one body serves all eight numeric getters.
// The result is compared as a double, which is why a float column must expect the rounded number,
// such as double(float(-3.9)) and not -3.9.
template <typename T>
void CheckNum(HVALUE h, int32_t (*get)(HVALUE, uint16_t, T*), const Expect& e, const std::string& what) {
    // The untouched marker must differ from every expected result.
    const T marker = T(123);
    T v = marker;
    const int32_t ok = get(h, 0, &v);
    // Refusal must be exactly 0, while success may be any nonzero number.
    if (!e.ok) {
        EXPECT_EQ(ok, 0) << what;
        EXPECT_EQ(v, marker) << what << ": target changed on failure";
        return;
    }
    EXPECT_NE(ok, 0) << what;
    // NaN is unequal to itself, so an equality check could not pass even for a correct result.
    if (std::isnan(e.num))
        EXPECT_TRUE(std::isnan(double(v))) << what;
    else
        EXPECT_EQ(double(v), e.num) << what;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Columns: I8, U8, I16, U16, I32, U32, float, double, text.
const ConversionCase kConversions[] = {
    {"I8 -1",
     HV_ELEM_I8,
     -1,
     nullptr,
     {N(-1), N(255), N(-1), N(65535), N(-1), N(4294967295.0), N(-1), N(-1), FAILS}},
    {"I8 -128",
     HV_ELEM_I8,
     -128,
     nullptr,
     {N(-128), N(128), N(-128), N(65408), N(-128), N(4294967168.0), N(-128), N(-128), FAILS}},
    {"U8 200",
     HV_ELEM_U8,
     200,
     nullptr,
     {N(-56), N(200), N(200), N(200), N(200), N(200), N(200), N(200), FAILS}},
    {"I16 -2",
     HV_ELEM_I16,
     -2,
     nullptr,
     {N(-2), N(254), N(-2), N(65534), N(-2), N(4294967294.0), N(-2), N(-2), FAILS}},
    {"U16 0xABCD",
     HV_ELEM_U16,
     0xABCD,
     nullptr,
     {N(-51), N(0xCD), N(-21555), N(0xABCD), N(0xABCD), N(0xABCD), N(0xABCD), N(0xABCD), FAILS}},
    {"I32 min",
     HV_ELEM_I32,
     -2147483648.0,
     nullptr,
     {N(0), N(0), N(0), N(0), N(-2147483648.0), N(2147483648.0), N(-2147483648.0), N(-2147483648.0), FAILS}},
    {"U32 max",
     HV_ELEM_U32,
     4294967295.0,
     nullptr,
     {N(-1), N(255), N(-1), N(65535), N(-1), N(4294967295.0), N(4294967296.0), N(4294967295.0), FAILS}},
    {"float 2.75",
     HV_ELEM_FLOAT,
     2.75,
     nullptr,
     {N(2), N(2), N(2), N(2), N(2), N(2), N(2.75), N(2.75), FAILS}},
    {"double -3.9",
     HV_ELEM_DOUBLE,
     -3.9,
     nullptr,
     {N(-3), N(253), N(-3), N(65533), N(-3), N(4294967293.0), N(double(float(-3.9))), N(-3.9), FAILS}},
    {"double 300.5",
     HV_ELEM_DOUBLE,
     300.5,
     nullptr,
     {N(44), N(44), N(300), N(300), N(300), N(300), N(300.5), N(300.5), FAILS}},
    // Beyond every integer range: saturates at 64 bits, then wraps (documented, never undefined).
    {"double 1e30",
     HV_ELEM_DOUBLE,
     1e30,
     nullptr,
     {N(-1), N(255), N(-1), N(65535), N(-1), N(4294967295.0), N(double(float(1e30))), N(1e30), FAILS}},
    {"double 1e300",
     HV_ELEM_DOUBLE,
     1e300,
     nullptr,
     {N(-1), N(255), N(-1), N(65535), N(-1), N(4294967295.0), N(kInf), N(1e300), FAILS}},
    {"double NaN",
     HV_ELEM_DOUBLE,
     kNaN,
     nullptr,
     {N(0), N(0), N(0), N(0), N(0), N(0), N(kNaN), N(kNaN), FAILS}},
    {"text", HV_ELEM_TEXT, 0, "12", {FAILS, FAILS, FAILS, FAILS, FAILS, FAILS, FAILS, FAILS, S("12")}},
    {"empty text", HV_ELEM_TEXT, 0, "", {FAILS, FAILS, FAILS, FAILS, FAILS, FAILS, FAILS, FAILS, S("")}},
    {"never set", HV_ELEM_NONE, 0, nullptr, {FAILS, FAILS, FAILS, FAILS, FAILS, FAILS, FAILS, FAILS, FAILS}},
};

TEST(Elements, ConversionTable) {
    for (const ConversionCase& c : kConversions) {
        // A new value for every row, so that no kind or content from the row before can influence
        // the reads.
        Ref h;
        ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, 1));
        Store(h, c);
        // Checked before the getters run: the element has to report the kind it was stored as, and
        // HV_ELEM_NONE when Store did nothing.
        EXPECT_EQ(hvGetElemType(h, 0), c.kind) << c.name;
        const std::string n = c.name;
        CheckNum(h, hvGetElemI8, c.expect[G_I8], n + " as I8");
        CheckNum(h, hvGetElemU8, c.expect[G_U8], n + " as U8");
        CheckNum(h, hvGetElemI16, c.expect[G_I16], n + " as I16");
        CheckNum(h, hvGetElemU16, c.expect[G_U16], n + " as U16");
        CheckNum(h, hvGetElemI32, c.expect[G_I32], n + " as I32");
        CheckNum(h, hvGetElemU32, c.expect[G_U32], n + " as U32");
        CheckNum(h, hvGetElemFloat, c.expect[G_FLOAT], n + " as float");
        CheckNum(h, hvGetElemDouble, c.expect[G_DOUBLE], n + " as double");
        // Different from both the empty and the nonempty text of the table, so a successful read
        // of "" is not mistaken for an untouched pointer.
        const char* s = "untouched";
        const int32_t ok = hvGetElemStr(h, 0, &s);
        const Expect& e = c.expect[G_STR];
        EXPECT_EQ(ok != 0, e.ok) << n << " as " << kGetterNames[G_STR];
        EXPECT_STREQ(s, e.ok ? e.text : "untouched") << n;
    }
}

TEST(Elements, ASetterReplacesTheKind) {
    Ref h;
    hvDim(h, HV_TYPE_VARIANT_ARRAY, 1);
    hvSetElemStr(h, 0, "text");
    // A store takes over the element whatever it held before. The text is gone afterwards, and the
    // word is not turned into text on reading.
    hvSetElemU16(h, 0, 7);
    EXPECT_EQ(hvGetElemType(h, 0), HV_ELEM_U16);
    const char* s = nullptr;
    EXPECT_EQ(hvGetElemStr(h, 0, &s), 0);
    hvSetElemStr(h, 0, "again");
    int32_t v = 5;
    EXPECT_EQ(hvGetElemI32(h, 0, &v), 0);
    EXPECT_EQ(v, 5);
}

TEST(Elements, IndexesBeyondTheCountAreRefused) {
    Ref h;
    hvDim(h, HV_TYPE_VARIANT_ARRAY, 3);
    // With a count of 3 the last valid index is 2.
    EXPECT_TRUE(hvSetElemI32(h, 2, 1));
    EXPECT_EQ(hvSetElemI32(h, 3, 1), 0);
    EXPECT_EQ(hvSetElemStr(h, 0xFFFF, "x"), 0);
    // Refused stores must not enlarge the array.
    EXPECT_EQ(hvGetCount(h), 3u);
    // An index outside the array gives -1, whereas an element inside it that was never set gives
    // HV_ELEM_NONE.
    EXPECT_EQ(hvGetElemType(h, 3), -1);
    EXPECT_EQ(hvSetElemStr(h, 0, nullptr), 0);
    uint32_t v = 9;
    EXPECT_EQ(hvGetElemU32(h, 3, &v), 0);
    EXPECT_EQ(v, 9u);
    EXPECT_EQ(hvGetElemU32(h, 0, nullptr), 0);
}

TEST(Elements, ReturnedTextStaysValidWhileOtherElementsChange) {
    Ref h;
    hvDim(h, HV_TYPE_VARIANT_ARRAY, 2);
    hvSetElemStr(h, 0, "IO.Type=Ethernet");
    const char* kept = nullptr;
    ASSERT_TRUE(hvGetElemStr(h, 0, &kept));
    // Texts from 0 to 990 characters make the neighbour's storage change repeatedly, while the
    // pointer taken from element 0 must still read the same text.
    for (int i = 0; i < 100; ++i)
        hvSetElemStr(h, 1, std::string(size_t(i) * 10, 'x').c_str());
    EXPECT_STREQ(kept, "IO.Type=Ethernet");
}

TEST(Elements, LongTextsAndEmbeddedLineBreaksRoundTrip) {
    Ref h;
    hvDim(h, HV_TYPE_VARIANT_ARRAY, 1);
    // Over 100000 characters, so a length kept in 16 bits would cut the text short.
    const std::string text = "Varnel.ConfigFile=[Functions]\r\n" + std::string(100000, 'f') + "\r\n";
    ASSERT_TRUE(hvSetElemStr(h, 0, text.c_str()));
    const char* s = nullptr;
    ASSERT_TRUE(hvGetElemStr(h, 0, &s));
    EXPECT_EQ(std::string(s), text);
}

// ---------------------------------------------------------------------------------------------

TEST(Dim, OnlyTheTwoArrayTypesAreAcceptedAndOthersKeepTheContent) {
    for (uint16_t type : {uint16_t(0), uint16_t(1), uint16_t(11), uint16_t(13), uint16_t(137), uint16_t(139),
                          uint16_t(0xFFFF)}) {
        Ref h;
        hvSetStr(h, "kept");
        // A refused call must have no side effect: the scalar text set before has to survive it.
        EXPECT_EQ(hvDim(h, type, 4), 0) << type;
        const char* s = nullptr;
        EXPECT_TRUE(hvGetStr(h, &s)) << type;
        EXPECT_STREQ(s, "kept");
    }
}

TEST(Dim, ReplacesThePreviousContent) {
    Ref h;
    hvDim(h, HV_TYPE_VARIANT_ARRAY, 2);
    hvSetElemI32(h, 0, 5);
    hvSetElemStr(h, 1, "x");
    ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, 3));
    EXPECT_EQ(hvGetCount(h), 3u);
    // Dimensioning again carries nothing over, not even elements 0 and 1, which were set and still
    // lie within the larger count.
    for (uint16_t i = 0; i < 3; ++i)
        EXPECT_EQ(hvGetElemType(h, i), HV_ELEM_NONE) << i;
    ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, 0));
    // An array of 0 elements is still an array. The count alone cannot tell it from a scalar,
    // which also reports 0.
    EXPECT_EQ(hvIsArray(h), 1);
    EXPECT_EQ(hvGetCount(h), 0u);
    ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, 0xFFFF));
    EXPECT_EQ(hvGetCount(h), 0xFFFFu);
    // With 0xFFFF elements the last index is 0xFFFE.
    EXPECT_TRUE(hvSetElemU8(h, 0xFFFE, 1));
}

// ---------------------------------------------------------------------------------------------
// Scalars.

TEST(Scalars, IntegerAndTextGettersKeepToTheirKind) {
    Ref h;
    ASSERT_TRUE(hvSetInt(h, -42));
    int32_t v = 0;
    EXPECT_TRUE(hvGetInt(h, &v));
    EXPECT_EQ(v, -42);
    const char* s = "untouched";
    EXPECT_EQ(hvGetStr(h, &s), 0);
    EXPECT_STREQ(s, "untouched");

    ASSERT_TRUE(hvSetStr(h, "17"));
    // Text is not parsed as a number: "17" is refused by both integer getters, and the preset 3
    // must remain.
    v = 3;
    EXPECT_EQ(hvGetInt(h, &v), 0);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(hvGetLong(h, &v), 0);
    EXPECT_EQ(v, 3);
    EXPECT_TRUE(hvGetStr(h, &s));
    EXPECT_STREQ(s, "17");
    // A null text is refused and does not clear the value, so "17" is read again below.
    EXPECT_EQ(hvSetStr(h, nullptr), 0);
    EXPECT_TRUE(hvGetStr(h, &s));
    EXPECT_STREQ(s, "17");
    EXPECT_EQ(hvGetInt(h, nullptr), 0);
    EXPECT_EQ(hvGetStr(h, nullptr), 0);
}

TEST(Scalars, SettersTurnAnArrayIntoAScalar) {
    Ref h;
    hvDim(h, HV_TYPE_VARIANT_ARRAY, 4);
    ASSERT_TRUE(hvSetInt(h, 9));
    EXPECT_EQ(hvIsArray(h), 0);
    EXPECT_EQ(hvGetCount(h), 0u);
    // On a scalar every index is out of range, so even element 0 gives -1.
    EXPECT_EQ(hvGetElemType(h, 0), -1);
    hvDim(h, HV_TYPE_VARIANT_ARRAY, 4);
    ASSERT_TRUE(hvSetStr(h, "t"));
    EXPECT_EQ(hvIsArray(h), 0);
    // An element store does not turn a scalar back into an array.
    EXPECT_EQ(hvSetElemI32(h, 0, 1), 0);
}

// Here hvGetLong accepts an integer scalar, or an array whose first element is numeric, converted
// as in the element table: 6.9 gives 6.
TEST(Scalars, GetLongTable) {
    struct Case {
        const char* name;
        // Builds the content on an empty value. The lambdas capture nothing, which is what lets
        // them convert to a plain function pointer.
        void (*fill)(HVALUE);
        bool ok;
        int32_t expect;
    };
    const Case cases[] = {
        {"integer", [](HVALUE h) { hvSetInt(h, -7); }, true, -7},
        {"array, I16 first",
         [](HVALUE h) {
             hvDim(h, 138, 2);
             hvSetElemI16(h, 0, -5);
             hvSetElemI32(h, 1, 9);
         },
         true, -5},
        {"array, U16 first",
         [](HVALUE h) {
             hvDim(h, 138, 1);
             // Has to come back as 65535 and not as -1: the word is widened without a sign.
             hvSetElemU16(h, 0, 65535);
         },
         true, 65535},
        {"array, double first",
         [](HVALUE h) {
             hvDim(h, 138, 1);
             hvSetElemDouble(h, 0, 6.9);
         },
         true, 6},
        {"array, text first",
         [](HVALUE h) {
             hvDim(h, 138, 1);
             hvSetElemStr(h, 0, "5");
         },
         false, 0},
        {"array, first never set",
         [](HVALUE h) {
             hvDim(h, 138, 2);
             // Only the first element counts. The number in the second must not be used in its
             // place.
             hvSetElemI32(h, 1, 5);
         },
         false, 0},
        {"array of 0", [](HVALUE h) { hvDim(h, 138, 0); }, false, 0},
        {"text", [](HVALUE h) { hvSetStr(h, "5"); }, false, 0},
        {"empty", [](HVALUE) {}, false, 0},
    };
    for (const Case& c : cases) {
        Ref h;
        c.fill(h);
        // Differs from every expected result, so a write on refusal would show.
        int32_t v = 1234;
        const int32_t ok = hvGetLong(h, &v);
        EXPECT_EQ(ok != 0, c.ok) << c.name;
        EXPECT_EQ(v, c.ok ? c.expect : 1234) << c.name;
    }
}

TEST(Scalars, ClearEmptiesAndResetsTheTimestamp) {
    Ref h;
    hvDim(h, HV_TYPE_VARIANT_ARRAY, 2);
    hvSetTime(h, 1000.5);
    // Unlike the setters, which keep the timestamp, clearing also sets it back to 0. The handle
    // stays valid.
    hvClear(h);
    EXPECT_EQ(hvIsArray(h), 0);
    EXPECT_EQ(hvGetCount(h), 0u);
    EXPECT_EQ(hvGetTime(h), 0.0);
    int32_t v = 1;
    EXPECT_EQ(hvGetInt(h, &v), 0);
    EXPECT_TRUE(hvSetInt(h, 2)); // still a usable value
}

// ---------------------------------------------------------------------------------------------
// Times.

TEST(Time, NowCountsSecondsSince1970) {
    const double before = double(std::time(nullptr));
    const double now = hvNow();
    const double after = double(std::time(nullptr));
    // std::time drops the fraction, so the clock may run up to a second past after: 10.7 against
    // 10 still passes, since it is below 11.
    EXPECT_GE(now, before);
    EXPECT_LT(now, after + 1.0);
}

TEST(Time, TimestampRoundTripAndRefusesNonNumbers) {
    Ref h;
    // The fraction .125 is a power of two and exact in a double, so the round trip can be compared
    // without a tolerance.
    ASSERT_TRUE(hvSetTime(h, 1700000000.125));
    EXPECT_EQ(hvGetTime(h), 1700000000.125);
    // A refused stamp must leave the earlier one in place, which is read back below.
    EXPECT_EQ(hvSetTime(h, kNaN), 0);
    EXPECT_EQ(hvSetTime(h, kInf), 0);
    EXPECT_EQ(hvGetTime(h), 1700000000.125);
    hvSetInt(h, 3); // content changes keep the stamp
    EXPECT_EQ(hvGetTime(h), 1700000000.125);
}

// Seconds count from 1970 as an unsigned 32-bit number. The largest, 4294967295, is 49710 whole
// days plus 23295 seconds, which is 6 hours, 28 minutes and 15 seconds.
TEST(Time, FieldsTable) {
    struct Case {
        uint32_t secs;
        uint16_t ms;
        uint16_t y;
        uint8_t mo, d, h, mi, s;
        // Expected milliseconds after the carry: 1500 leaves 500 and moves the time on by one
        // second.
        uint16_t oms;
    };
    const Case cases[] = {
        {0, 0, 1970, 1, 1, 0, 0, 0, 0},
        {59, 999, 1970, 1, 1, 0, 0, 59, 999},
        {951782400, 0, 2000, 2, 29, 0, 0, 0, 0}, // leap day of a year divisible by 400
        {1735689599, 500, 2024, 12, 31, 23, 59, 59, 500},
        {1709164800, 1, 2024, 2, 29, 0, 0, 0, 1},
        {4102444800u, 0, 2100, 1, 1, 0, 0, 0, 0}, // 2100 is no leap year...
        {4107542400u, 0, 2100, 3, 1, 0, 0, 0, 0}, // ...so March follows Feb 28
        {4294967295u, 0, 2106, 2, 7, 6, 28, 15, 0},
        {1735689599, 1500, 2025, 1, 1, 0, 0, 0, 500}, // milliseconds beyond a second carry over
    };
    for (const Case& c : cases) {
        const HVTIME t{c.secs, c.ms};
        HVTIMEFIELDS f;
        // Fills the record with a pattern so that a field left unwritten cannot pass as an
        // expected 0.
        std::memset(&f, 0xEE, sizeof f);
        hvTimeToFields(&t, &f);
        const std::string what = std::to_string(c.secs) + "." + std::to_string(c.ms);
        // The cast makes a copy. EXPECT_EQ takes its arguments by reference, and a 16-bit field of
        // a byte-packed record may be misaligned.
        EXPECT_EQ(unsigned(f.wYear), unsigned(c.y)) << what;
        EXPECT_EQ(f.byMonth, c.mo) << what;
        EXPECT_EQ(f.byDay, c.d) << what;
        EXPECT_EQ(f.byHour, c.h) << what;
        EXPECT_EQ(f.byMinute, c.mi) << what;
        EXPECT_EQ(f.bySecond, c.s) << what;
        EXPECT_EQ(unsigned(f.wMilliseconds), unsigned(c.oms)) << what;
    }
}

TEST(Time, RecordsAreBytePackedAndNullIsIgnored) {
    // Four bytes of seconds and two of milliseconds. Padding would change the layout that callers
    // share with the library.
    EXPECT_EQ(sizeof(HVTIME), 6u);
    EXPECT_EQ(sizeof(HVTIMEFIELDS), 9u);
    // Unaligned records, as a host may hand them inside a packed structure.
    unsigned char in[1 + sizeof(HVTIME)], out[1 + sizeof(HVTIMEFIELDS)];
    // 86400 seconds are exactly one day, so the day must come out as 2.
    const HVTIME t{86400, 7};
    std::memcpy(in + 1, &t, sizeof t);
    hvTimeToFields(reinterpret_cast<const HVTIME*>(in + 1), reinterpret_cast<HVTIMEFIELDS*>(out + 1));
    HVTIMEFIELDS f;
    // Copied into a proper record first, so the checks do not read fields through the shifted
    // pointer.
    std::memcpy(&f, out + 1, sizeof f);
    EXPECT_EQ(f.byDay, 2);
    EXPECT_EQ(unsigned(f.wMilliseconds), 7u);
    // Nothing is returned to check. The test passes if both calls come back without a crash.
    hvTimeToFields(nullptr, &f);
    hvTimeToFields(&t, nullptr);
}

} // namespace
