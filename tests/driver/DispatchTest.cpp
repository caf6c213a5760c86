// Tag requests: older record layouts, routing by operation code, and the frame's special tags.
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FakeHost.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Older records, laid out byte by byte and placed right before an inaccessible page, so that a
// read past the record's own length faults.

struct OldRecord {
    // Builds tag requests in memory, passes them to DriverIORequest with a TestHost, and checks
    // both the result and what the host recorded on the way. A request in an older layout starts
    // as the plain field values of an OldRecord, which GuardedRecord then places at the offsets of
    // the packed or aligned form; a ConversionCase pairs it with the request expected after
    // conversion. The remaining tests build current requests and follow them to the read and write
    // entries, to a FakeIO attached as the link, or to the tags that the frame answers itself.
    // Loops make a new host for each case, so recorded calls, events and settings do not carry
    // over from one case to the next.
    bool packed;
    uint16_t version, op, count, offset, size;
    uint32_t attr1, attr2;
    uint8_t battr1, battr2;
    uint32_t hValue, hMessage;
};

// The packed form is 4 bytes shorter than the aligned one: 2 bytes of padding before the
// attributes and 2 after the byte attributes are absent. Version 2 adds the 4-byte message handle
// at the end, so a packed record grows from 32 to 36 bytes and an aligned one from 36 to 40.
size_t LengthOf(const OldRecord& r) {
    if (r.packed) return r.version >= 2 ? 36 : 32;
    return r.version >= 2 ? 40 : 36;
}

// Owns two mapped pages and keeps the record in the last bytes of the first one. The pointer from
// get() is valid only while this object lives, and it is null when the mapping failed, so a test
// has to check it before use.
class GuardedRecord {
  public:
    explicit GuardedRecord(const OldRecord& r) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        m_size = 2 * page;
        // Anonymous memory starts zeroed, so the padding bytes that the aligned layout has and the
        // code below does not write are 0.
        void* m = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return;
        m_map = static_cast<uint8_t*>(m);
        mprotect(m_map + page, page, PROT_NONE);
        // The record's end, not its start, is put on the page boundary. With 4096-byte pages a
        // packed version 1 record starts at 4096 - 32 = 4064, and reading its byte 32, where
        // version 2 would have the message handle, touches the closed page.
        uint8_t* p = m_map + page - LengthOf(r);
        auto put16 = [&](size_t at, uint16_t v) { std::memcpy(p + at, &v, 2); };
        // In the packed layout the 32-bit attributes start at offset 18, which is not a multiple
        // of 4, so the fields are copied in as bytes instead of being stored through a uint32_t
        // pointer.
        auto put32 = [&](size_t at, uint32_t v) { std::memcpy(p + at, &v, 4); };
        put16(0, r.version);
        put16(2, r.op);
        put16(4, r.count);
        put16(6, r.offset);
        put16(8, r.size);
        put16(10, 1); // N1: slave 1, an ordinary tag
        put16(12, 2);
        put16(14, 3);
        put16(16, 4);
        // N4 ends at byte 18 in both forms. The packed form continues there, while the aligned
        // form skips to 20, the next multiple of 4.
        const size_t base = r.packed ? 18 : 20;
        put32(base, r.attr1);
        put32(base + 4, r.attr2);
        p[base + 8] = r.battr1;
        p[base + 9] = r.battr2;
        // Two 4-byte attributes and two single bytes follow the base, so the packed form reaches
        // 18 + 10 = 28 with no gap. The aligned form reaches 30 and is padded to 32.
        const size_t hv = r.packed ? 28 : 32;
        put32(hv, r.hValue);
        // Versions 0 and 1 end with hValue. Writing a message handle for them would itself run
        // into the inaccessible page.
        if (r.version >= 2) put32(hv + 4, r.hMessage);
        // Set last, so that get() returns a pointer only for a completely written record.
        m_record = reinterpret_cast<DRV_IO_REQUEST*>(p);
    }
    ~GuardedRecord() {
        if (m_map) munmap(m_map, m_size);
    }
    DRV_IO_REQUEST* get() const { return m_record; }

  private:
    uint8_t* m_map = nullptr;
    size_t m_size = 0;
    DRV_IO_REQUEST* m_record = nullptr;
};

// Distinct from both kNone and kScratch, so a message handle that was passed through can be told
// from one that was replaced.
constexpr uint32_t kMessage = 0x00C0FFEE; // stands for a host message value; IORead only records it
constexpr uint32_t kNone = 0;
constexpr uint32_t kScratch = 1; // expectation: a scratch value made for the call

// Fields from op onwards describe the request as the driver entry should see it, not as it was
// sent: a packed op 5 with count 3 is expected as op 9, while the same record with count 1 stays
// op 5.
struct ConversionCase {
    const char* name;
    OldRecord record;
    int result;
    // Name of the driver entry that must receive the request. Null means that the record must be
    // refused, and then the expectations after it are not looked at.
    const char* entry;
    uint16_t op;
    uint32_t attr1, attr2;
    uint8_t battr1, battr2;
    // Either the exact handle expected or kScratch, for which the test checks the handle's
    // lifetime instead of its number.
    uint32_t hMessage;
};

// Found by GoogleTest through argument lookup. Without it a failing parameter would be printed as
// raw bytes.
void PrintTo(const ConversionCase& c, std::ostream* os) {
    *os << c.name;
}

class OldRecords : public ::testing::TestWithParam<ConversionCase> {};

// Runs one older record through the dispatcher. The guard page turns a read past the end into a
// crash of the test, so the plain expectations only have to cover the converted fields and the
// message handle.
TEST_P(OldRecords, AreConvertedWithoutReadingPastTheirEnd) {
    const ConversionCase& c = GetParam();
    GuardedRecord record(c.record);
    ASSERT_NE(nullptr, record.get());
    TestHost host;
    Value data;
    EXPECT_EQ(c.result, DriverIORequest(&host, record.get(), data));
    // A refused record must not get as far as a driver entry. The case with attributes at both
    // positions ends here: its aligned attributes start at byte 20, which also lies inside the
    // packed attribute area of bytes 18 to 27.
    if (!c.entry) {
        EXPECT_TRUE(host.routed.empty());
        return;
    }
    ASSERT_EQ(1u, host.routed.size());
    const Routed& r = host.routed[0];
    EXPECT_EQ(c.entry, r.entry);
    EXPECT_EQ(data.get(), r.hData);
    // Whatever version came in (0, 1 or 2 in these cases), the entry sees a version 3 request.
    EXPECT_EQ(3, r.request.wVersion);
    EXPECT_EQ(c.op, r.request.wOperation);
    EXPECT_EQ(c.record.count, r.request.wCount);
    EXPECT_EQ(c.record.offset, r.request.wOffset);
    EXPECT_EQ(c.record.size, r.request.wSize);
    EXPECT_EQ(1, r.request.N1);
    EXPECT_EQ(2, r.request.N2);
    EXPECT_EQ(3, r.request.N3);
    EXPECT_EQ(4, r.request.N4);
    EXPECT_EQ(c.attr1, r.request.dwAttr1);
    EXPECT_EQ(c.attr2, r.request.dwAttr2);
    EXPECT_EQ(c.battr1, r.request.byAttr1);
    EXPECT_EQ(c.battr2, r.request.byAttr2);
    EXPECT_EQ(c.record.hValue, r.request.hValue);
    // Used when the record has no message field and also when a version 2 record carries a null
    // one. In both cases the entry must find a usable handle, which is why zero is not accepted
    // here.
    if (c.hMessage == kScratch) {
        EXPECT_NE(0u, r.request.hMessage);
        // messageAlive holds what the host saw while the entry ran; the next check asks again
        // after the call has returned. Both are needed to show that the handle lived long enough
        // and was not leaked.
        EXPECT_TRUE(host.messageAlive) << "the scratch message value exists during the call";
        EXPECT_FALSE(IsAlive(r.request.hMessage)) << "and is released after it";
    } else {
        EXPECT_EQ(c.hMessage, r.request.hMessage);
    }
}

// hValue 0x00012345: its low half is non-zero, as for every handle of the value library, which is
// what tells a packed record with zero attributes from an aligned one.
INSTANTIATE_TEST_SUITE_P(
    Driver, OldRecords,
    ::testing::Values(
        ConversionCase{"PackedBlockReadBecomesOp9",
                       {true, 1, 5, 3, 0, 3, 0, 0, 0, 0, 0x00012345, 0},
                       1,
                       "IORead",
                       9,
                       0,
                       0,
                       0,
                       0,
                       kScratch},
        ConversionCase{"AlignedBlockReadKeepsOp5",
                       {false, 1, 5, 3, 0, 3, 0, 0, 0, 0, 0x00012345, 0},
                       1,
                       "IORead",
                       5,
                       0,
                       0,
                       0,
                       0,
                       kScratch},
        ConversionCase{"PackedSingleReadKeepsOp5",
                       {true, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0x00012345, 0},
                       1,
                       "IORead",
                       5,
                       0,
                       0,
                       0,
                       0,
                       kScratch},
        ConversionCase{"PackedBlockWriteKeepsOp6",
                       {true, 1, 6, 3, 0, 3, 0, 0, 0, 0, 0x00012345, 0},
                       1,
                       "IOWrite",
                       6,
                       0,
                       0,
                       0,
                       0,
                       kScratch},
        ConversionCase{"PackedWithAttributesByFlag",
                       {true, 2, 38, 1, 0, 1, 0x11223344, 0x55667788, 0x99, 0xAA, 0x00012345, kMessage},
                       1,
                       "IOWrite",
                       38,
                       0x11223344,
                       0x55667788,
                       0x99,
                       0xAA,
                       kMessage},
        ConversionCase{"PackedVersion2NullMessageGetsScratch",
                       {true, 2, 5, 1, 0, 1, 0, 0, 0, 0, 0x00012345, 0},
                       1,
                       "IORead",
                       5,
                       0,
                       0,
                       0,
                       0,
                       kScratch},
        ConversionCase{"AlignedVersion2KeepsItsMessage",
                       {false, 2, 10, 2, 1, 4, 0, 0, 0, 0, 0x00012345, kMessage},
                       1,
                       "IOWrite",
                       10,
                       0,
                       0,
                       0,
                       0,
                       kMessage},
        ConversionCase{"AlignedVersion0HasNoMessageField",
                       {false, 0, 9, 2, 0, 2, 0, 0, 0, 0, 0x00012345, 0},
                       1,
                       "IORead",
                       9,
                       0,
                       0,
                       0,
                       0,
                       kScratch},
        ConversionCase{"AttributesAtBothPositionsAreRefused",
                       {false, 2, 5, 1, 0, 1, 0x01010101, 0x01010101, 1, 1, 0x00012345, kMessage},
                       -1,
                       nullptr,
                       0,
                       0,
                       0,
                       0,
                       0,
                       kNone}),
    [](const ::testing::TestParamInfo<ConversionCase>& i) { return std::string(i.param.name); });

// In contrast to an older record, a current one is not converted: the entry gets the caller's own
// address, and a message handle of 0 stays 0 instead of being replaced by a scratch value.
TEST(CurrentRecords, AreUsedInPlaceAndKeepANullMessage) {
    TestHost host;
    Value data;
    DRV_IO_REQUEST r = Request(5, 1, 0, 1, 1, 2, 3, 4, 0x00012345, 0);
    EXPECT_EQ(1, DriverIORequest(&host, &r, data));
    ASSERT_EQ(1u, host.routed.size());
    EXPECT_EQ(&r, host.routed[0].address);
    EXPECT_EQ(0u, host.routed[0].request.hMessage);
}

// Each call leaves out one argument and keeps the other two valid, so each refusal can have only
// one cause. The last check shows that none of them reached the driver.
TEST(CurrentRecords, NullArgumentsAndNoHostAreRefused) {
    TestHost host;
    Value data;
    DRV_IO_REQUEST r = Request(5, 1, 0, 1, 1, 2, 3, 4);
    EXPECT_EQ(-1, DriverIORequest(nullptr, &r, data));
    EXPECT_EQ(-1, DriverIORequest(&host, nullptr, data));
    EXPECT_EQ(-1, DriverIORequest(&host, &r, 0));
    EXPECT_TRUE(host.routed.empty());
}

// ---------------------------------------------------------------------------------------------
// Routing of ordinary tags

TEST(Routing, OperationCodesReachTheirEntries) {
    // A null entry marks a code that must be refused. Codes 38 and 58 arrive at IOWrite like the
    // other writes but must also leave one record in the host's writeEx list, which 6, 10 and 26
    // must not do.
    struct Case {
        uint16_t op;
        const char* entry;
        bool writeEx;
    } cases[] = {{5, "IORead", false},  {6, "IOWrite", false},  {9, "IORead", false},  {10, "IOWrite", false},
                 {25, "IORead", false}, {26, "IOWrite", false}, {38, "IOWrite", true}, {58, "IOWrite", true},
                 {7, nullptr, false},   {0, nullptr, false},    {37, nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        TestHost host;
        Value data;
        DRV_IO_REQUEST r = Request(c.op, 1, 0, 1, 1, 1, 0, 1);
        EXPECT_EQ(c.entry ? 1 : -1, DriverIORequest(&host, &r, data));
        if (c.entry) {
            ASSERT_EQ(1u, host.routed.size());
            EXPECT_EQ(c.entry, host.routed[0].entry);
        } else {
            EXPECT_TRUE(host.routed.empty());
        }
        EXPECT_EQ(c.writeEx ? 1u : 0u, host.writeEx.size());
    }
}

// The driver's HRESULT is reduced to 1 or -1 by its sign. Positive codes such as 1 and 0x7FFFFFFF
// count as success just like S_OK, and E_FAIL and E_NOTIMPL, which are negative, both become -1.
TEST(Routing, OnlyTheSignOfTheDriversResultMatters) {
    struct Case {
        HRESULT hr;
        int result;
    } cases[] = {{S_OK, 1}, {1, 1}, {0x7FFFFFFF, 1}, {E_FAIL, -1}, {E_NOTIMPL, -1}};
    for (const auto& c : cases) {
        TestHost host;
        host.result = c.hr;
        Value data;
        DRV_IO_REQUEST r = Request(5, 1, 0, 1, 1, 1, 0, 1);
        EXPECT_EQ(c.result, DriverIORequest(&host, &r, data)) << c.hr;
    }
}

// With N1 at the special value, N2 must be 0 and N3 selects an item of the attached link. The
// cases accept N3 from 2 to 5 and refuse 1, 6 and 0xFFFF. Plain, block and 25/26 operations all
// arrive as a simple read or write of the item, while 38 and 58 are refused.
TEST(Routing, SpecialTagsAndInterfaceItems) {
    struct Case {
        const char* name;
        uint16_t op, n2, n3;
        bool online;
        int result;
        const char* item;
    } cases[] = {
        {"N2 not 0", 5, 1, 0, false, -1, nullptr},
        {"N3 1", 5, 0, 1, false, -1, nullptr},
        {"N3 6", 5, 0, 6, false, -1, nullptr},
        {"N3 -1", 5, 0, 0xFFFF, true, -1, nullptr},
        {"item offline", 5, 0, 3, false, -1, nullptr},
        {"item read", 5, 0, 2, true, 1, "read 2 7"},
        {"item block read", 9, 0, 5, true, 1, "read 5 7"},
        {"item read 25", 25, 0, 4, true, 1, "read 4 7"},
        {"item write", 6, 0, 3, true, 1, "write 3 7"},
        {"item block write", 10, 0, 3, true, 1, "write 3 7"},
        {"item write 26", 26, 0, 3, true, 1, "write 3 7"},
        {"item write 38", 38, 0, 3, true, -1, nullptr},
        {"item write 58", 58, 0, 3, true, -1, nullptr},
        {"item op 7", 7, 0, 3, true, -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the host and therefore destroyed after it, so the host never outlives
        // the link object it points to.
        FakeIO io;
        TestHost host;
        if (c.online) host.Attach(&io);
        Value data;
        DRV_IO_REQUEST r = Request(c.op, 1, 0, 1, DRV_SPECIAL_N1, c.n2, c.n3, 7);
        EXPECT_EQ(c.result, DriverIORequest(&host, &r, data));
        EXPECT_TRUE(host.routed.empty()) << "special tags never reach the driver's read or write";
        // The text is the direction followed by N3 and N4: N3 2 with N4 7 gives "read 2 7". N4 is
        // 7 in every case, so only N3 and the direction vary.
        if (c.item) {
            ASSERT_EQ(1u, io.items.size());
            EXPECT_EQ(c.item, io.items[0]);
            // For interface items the value handed to the link is the separate data argument, not
            // the handle inside the request.
            EXPECT_EQ(data.get(), io.itemValue);
        } else {
            EXPECT_TRUE(io.items.empty());
        }
        host.Detach();
    }
}

// The link's own failure becomes the result of the request. The interface query tag further down
// differs: it succeeds even when the item fails.
TEST(Routing, TheInterfacesItemResultIsPassedOn) {
    FakeIO io;
    io.itemResult = E_FAIL;
    TestHost host;
    host.Attach(&io);
    Value data;
    DRV_IO_REQUEST r = Request(5, 1, 0, 1, DRV_SPECIAL_N1, 0, 2, 1);
    EXPECT_EQ(-1, DriverIORequest(&host, &r, data));
    host.Detach();
}

// ---------------------------------------------------------------------------------------------
// The frame's own special tags

TEST(KitTags, EventsOnlyInTheirBlockForm) {
    // Accepted only as operation 9 over a whole block, that is offset 0 and count equal to size.
    // One element of one is refused although it meets that rule, because it is not a block of
    // several events.
    struct Case {
        uint16_t op, count, offset, size;
        int result;
    } cases[] = {{9, 4, 0, 4, 1},  {5, 4, 0, 4, -1}, {9, 1, 0, 1, -1},
                 {9, 4, 1, 4, -1}, {9, 3, 0, 4, -1}, {10, 4, 0, 4, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.op << " " << c.count << " " << c.offset << " " << c.size);
        TestHost host;
        // One queued event makes the effect visible: an accepted read must take it out and return
        // it in the array, and a refused one must leave the count at 1.
        host.AddEvent(1, 2, 3, "x");
        Value data;
        DRV_IO_REQUEST r = Request(c.op, c.count, c.offset, c.size, DRV_SPECIAL_N1, 0, 0, DRV_KIT_EVENTS);
        EXPECT_EQ(c.result, DriverIORequest(&host, &r, data));
        EXPECT_EQ(c.result == 1 ? 0 : 1, host.EventCount()) << "a refused read leaves the queue alone";
        if (c.result == 1) {
            EXPECT_TRUE(hvIsArray(data));
            EXPECT_EQ(1, hvGetCount(data));
        }
    }
}

// DriverIORequest turns every failure into -1, so KitOperation is also called directly to see that
// the reason is E_NOTIMPL and not some other error.
TEST(KitTags, UnknownKitTagsAreNotImplemented) {
    for (uint16_t n4 : {0, 5, 100, 65535}) {
        TestHost host;
        Value v, data;
        DRV_IO_REQUEST r = KitTag(n4, DRV_OP_READ, v);
        EXPECT_EQ(-1, DriverIORequest(&host, &r, data)) << n4;
        EXPECT_EQ(E_NOTIMPL, host.KitOperation(n4, &r, data)) << n4;
    }
}

// Offline and online the answer is 0 and the result 1. When a link is attached it is asked as
// well, but its failure is ignored. Write and block forms are refused before the link hears of
// them.
TEST(KitTags, InterfaceQuery) {
    struct Case {
        const char* name;
        bool online;
        uint16_t op;
        HRESULT itemResult;
        int result;
        bool asked;
    } cases[] = {
        {"offline", false, DRV_OP_READ, S_OK, 1, false},
        {"online", true, DRV_OP_READ, S_OK, 1, true},
        {"online, item fails", true, DRV_OP_READ, E_FAIL, 1, true},
        {"write form", true, DRV_OP_WRITE, S_OK, -1, false},
        {"block form", true, DRV_OP_BLOCK_READ, S_OK, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIO io;
        io.itemResult = c.itemResult;
        TestHost host;
        if (c.online) host.Attach(&io);
        Value v, data;
        // Preset to something other than the answer, so that the 0 checked below must have been
        // written by the call.
        hvSetInt(v, 42);
        DRV_IO_REQUEST r = KitTag(DRV_KIT_INTERFACE, c.op, v);
        EXPECT_EQ(c.result, DriverIORequest(&host, &r, data));
        if (c.result == 1) {
            int32_t x = -1;
            EXPECT_TRUE(hvGetInt(v, &x));
            EXPECT_EQ(0, x);
        }
        if (c.asked) {
            ASSERT_EQ(1u, io.items.size());
            EXPECT_EQ("read 0 2", io.items[0]);
            // Here the link gets the handle from the request, unlike ordinary interface items,
            // which get the data argument.
            EXPECT_EQ(v.get(), io.itemValue);
        } else {
            EXPECT_TRUE(io.items.empty());
        }
        host.Detach();
    }
}

// Only an actual change has an effect: writing 0 while offline or 1 while online succeeds without
// stopping anything. A number other than 0 means online, so -7 counts as 1, and text is refused
// with the state unchanged.
TEST(KitTags, OnlineStateReadAndWrite) {
    struct Case {
        const char* name;
        bool online;
        uint16_t op;
        const char* value; // written as integer when it is a number, else as text
        int result;
        bool onlineAfter;
        int stopped;
    } cases[] = {
        {"read offline", false, DRV_OP_READ, nullptr, 1, false, 0},
        {"read online", true, DRV_OP_READ, nullptr, 1, true, 0},
        {"go online while online", true, DRV_OP_WRITE, "1", 1, true, 0},
        {"any non-zero is online", true, DRV_OP_WRITE, "-7", 1, true, 0},
        {"go offline while offline", false, DRV_OP_WRITE, "0", 1, false, 0},
        {"go offline", true, DRV_OP_WRITE, "0", 1, false, 1},
        {"text value", true, DRV_OP_WRITE, "on", -1, true, 0},
        {"block form", true, DRV_OP_BLOCK_WRITE, "0", -1, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIO io;
        TestHost host;
        if (c.online) host.Attach(&io);
        Value v, data;
        if (c.value) {
            char* end = nullptr;
            long n = std::strtol(c.value, &end, 10);
            // Parsing must have used up the whole text for it to count as a number. "-7" is stored
            // as an integer; for "on" the parser stops at the first letter, so it is stored as
            // text.
            if (*end == '\0')
                hvSetInt(v, int32_t(n));
            else
                hvSetStr(v, c.value);
        }
        DRV_IO_REQUEST r = KitTag(DRV_KIT_ONLINE, c.op, v);
        // Makes the request a complete block of 2 out of 2, so it is refused for being a block at
        // all and not for covering only part of one.
        if (c.op == DRV_OP_BLOCK_WRITE) r.wSize = r.wCount = 2;
        EXPECT_EQ(c.result, DriverIORequest(&host, &r, data));
        EXPECT_EQ(c.onlineAfter, host.IOInterface() != nullptr);
        EXPECT_EQ(c.stopped, host.stopped);
        // Stopping must close the link exactly once. Both counters are compared before Detach, so
        // only the effect of the request is counted.
        EXPECT_EQ(c.stopped, io.closes);
        if (c.op == DRV_OP_READ) {
            int32_t x = -1;
            EXPECT_TRUE(hvGetInt(v, &x));
            EXPECT_EQ(c.online ? 1 : 0, x);
        }
        host.Detach();
    }
}

TEST(KitTags, OnlineStateReadIntoAValueThatCannotTakeItFails) {
    TestHost host;
    // A handle that was created and released again no longer names a value, so the state cannot be
    // stored. The read must then report -1 instead of claiming success.
    HVALUE dead = hvCreate();
    hvRelease(dead);
    Value data;
    DRV_IO_REQUEST r = KitTag(DRV_KIT_ONLINE, DRV_OP_READ, dead);
    EXPECT_EQ(-1, DriverIORequest(&host, &r, data));
}

// Going online through the tag builds a real link from the host's settings.
TEST(KitTags, GoingOnlineStartsTheLinkDespiteStartOffline) {
    // No peer answers on this port. The test needs none, because the host counts as online once
    // the link object exists, not once a connection stands.
    const int port = ClosedLoopbackPort();
    ASSERT_GT(port, 0);
    Value s;
    ASSERT_TRUE(WriteSettings(s, {{"IO.Type", "Ethernet"},
                                  {"IO.Ethernet.MainIP", "127.0.0.1"},
                                  {"IO.Ethernet.MainPort", std::to_string(port)},
                                  {"IO.Ethernet.PingTimeoutMs", "500"},
                                  {"IO.RecoverPeriodSec", "3600"},
                                  {"IO.StartOffline", "1"}}));
    TestHost host(s);
    // Starting succeeds with IO.StartOffline set. The write of 1 that follows must bring up the
    // link in spite of that setting.
    ASSERT_EQ(1, host.StartIO(false));
    Value one, data;
    hvSetInt(one, 1);
    DRV_IO_REQUEST r = KitTag(DRV_KIT_ONLINE, DRV_OP_WRITE, one);
    EXPECT_EQ(1, DriverIORequest(&host, &r, data));
    EXPECT_NE(nullptr, host.IOInterface());
    host.StopIO();

    // An unknown link type leaves nothing to go online with. The same request is sent to a second
    // host and must fail there, with no half-made link left behind.
    Value bad;
    ASSERT_TRUE(WriteSettings(bad, {{"IO.Type", "Carrier pigeon"}}));
    TestHost broken(bad);
    EXPECT_EQ(-1, DriverIORequest(&broken, &r, data)) << "still offline afterwards";
    EXPECT_EQ(nullptr, broken.IOInterface());
}

// ---------------------------------------------------------------------------------------------
// Configuration write

struct ConfigCase {
    const char* name;
    uint16_t op, count, offset, size;
    bool online;
    int result;
    // Text expected in the request's message value afterwards. On success it is empty, which means
    // that earlier text has to be cleared.
    const char* message;
};

// A configuration write must be a single write or a complete block (4 of 4 from offset 0) and
// needs the link to be down. A nonzero offset gives the block element message even for a single
// write. Refusals must leave the stored mode at 0 and notify nobody.
TEST(ConfigWrite, FormsStateAndMessages) {
    const ConfigCase cases[] = {
        {"single write", DRV_OP_WRITE, 1, 0, 1, false, 1, ""},
        {"whole block write", DRV_OP_BLOCK_WRITE, 4, 0, 4, false, 1, ""},
        {"read", DRV_OP_READ, 1, 0, 1, false, -1, "Unsupported tag operation"},
        {"write 26", DRV_OP_WRITE26, 1, 0, 1, false, -1, "Unsupported tag operation"},
        {"block element", DRV_OP_BLOCK_WRITE, 2, 0, 4, false, -1, "Block element write not supported"},
        {"offset", DRV_OP_WRITE, 1, 1, 1, false, -1, "Block element write not supported"},
        {"online", DRV_OP_WRITE, 1, 0, 1, true, -1,
         "Cannot set configuration parameters while the driver is ONLINE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value initial;
        ASSERT_TRUE(WriteSettings(initial, {{"Varnel.ModbusMode", "0"}}));
        FakeIO io;
        TestHost host(initial);
        if (c.online) host.Attach(&io);
        Value carried, message, data;
        ASSERT_TRUE(WriteSettings(carried, {{"Varnel.ModbusMode", "2"}}));
        // Old text makes both outcomes visible: success must empty it and a refusal must replace
        // it.
        hvSetStr(message, "stale");
        DRV_IO_REQUEST r =
            Request(c.op, c.count, c.offset, c.size, DRV_SPECIAL_N1, 0, 0, DRV_KIT_CONFIG, carried, message);
        EXPECT_EQ(c.result, DriverIORequest(&host, &r, data));
        EXPECT_EQ(c.message, Text(message));
        // The fallback of -1 differs from both the old 0 and the new 2, so a key that got lost
        // would show up as well.
        EXPECT_EQ(c.result == 1 ? 2 : 0, host.Config().GetInt("Varnel.ModbusMode", -1));
        EXPECT_EQ(c.result == 1 ? std::vector<std::string>{"Varnel.ModbusMode"} : std::vector<std::string>{},
                  host.modified);
        host.Detach();
    }
}

// Notifications follow the order of the carried settings, not that of the stored ones. A is
// carried with its old value 1 and is left out, B changes from 2 to 3, and C counts as changed
// because it is new.
TEST(ConfigWrite, NotifiesEachChangedNameInOrder) {
    Value initial, carried, message, data;
    ASSERT_TRUE(WriteSettings(initial, {{"A", "1"}, {"B", "2"}}));
    ASSERT_TRUE(WriteSettings(carried, {{"B", "3"}, {"A", "1"}, {"C", "4"}}));
    TestHost host(initial);
    DRV_IO_REQUEST r = KitTag(DRV_KIT_CONFIG, DRV_OP_WRITE, carried, message);
    EXPECT_EQ(1, DriverIORequest(&host, &r, data));
    EXPECT_EQ((std::vector<std::string>{"B", "C"}), host.modified);
    EXPECT_EQ(3, host.Config().GetInt("B", 0));
    EXPECT_EQ(4, host.Config().GetInt("C", 0));
}

// The good element comes first on purpose. If settings were stored one at a time, A would already
// be 5 when the number 17 is found; it must still be 1.
TEST(ConfigWrite, ABadSettingsValueStoresNothingAndSaysWhy) {
    Value initial, carried, message, data;
    ASSERT_TRUE(WriteSettings(initial, {{"A", "1"}}));
    ASSERT_TRUE(hvDim(carried, HV_TYPE_VARIANT_ARRAY, 2));
    ASSERT_TRUE(hvSetElemStr(carried, 0, "A=5"));
    ASSERT_TRUE(hvSetElemI32(carried, 1, 17)); // not a Name=Value text
    TestHost host(initial);
    DRV_IO_REQUEST r = KitTag(DRV_KIT_CONFIG, DRV_OP_WRITE, carried, message);
    EXPECT_EQ(-1, DriverIORequest(&host, &r, data));
    EXPECT_NE("", Text(message));
    EXPECT_EQ(1, host.Config().GetInt("A", 0));
    EXPECT_TRUE(host.modified.empty());
}

// A message handle of 0 only means that there is nowhere to put a text. The settings must be
// stored all the same.
TEST(ConfigWrite, WithoutAMessageValueStillWorks) {
    Value initial, carried, data;
    ASSERT_TRUE(WriteSettings(initial, {{"A", "1"}}));
    ASSERT_TRUE(WriteSettings(carried, {{"A", "9"}}));
    TestHost host(initial);
    DRV_IO_REQUEST r = KitTag(DRV_KIT_CONFIG, DRV_OP_WRITE, carried, 0);
    EXPECT_EQ(1, DriverIORequest(&host, &r, data));
    EXPECT_EQ(9, host.Config().GetInt("A", 0));
}

// The carried key is in lower case while the stored one is in mixed case. It must still be
// recognised as a log key, so that the open log moves from a.log to b.log at once and not at the
// next start.
TEST(ConfigWrite, ChangedLogKeysReapplyTheLogWhateverTheirSpelling) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    Value initial, carried, message, data;
    ASSERT_TRUE(WriteSettings(initial, {{"IO.Log.Enable", "1"}, {"IO.Log.Filename", dir.file("a.log")}}));
    TestHost host(initial);
    Log(logDriver, "into a");
    ASSERT_TRUE(WriteSettings(carried, {{"io.log.filename", dir.file("b.log")}}));
    DRV_IO_REQUEST r = KitTag(DRV_KIT_CONFIG, DRV_OP_WRITE, carried, message);
    EXPECT_EQ(1, DriverIORequest(&host, &r, data));
    Log(logDriver, "into b");
    // The log is closed before the files are read back. FindLine gives -1 for a text that is not
    // there, so the three checks show that each line went to exactly the file expected.
    LogClose();
    EXPECT_NE(-1, FindLine(ReadLines(dir.file("a.log")), "into a"));
    EXPECT_EQ(-1, FindLine(ReadLines(dir.file("a.log")), "into b"));
    EXPECT_NE(-1, FindLine(ReadLines(dir.file("b.log")), "into b"));
}

} // namespace
