// The byte buffer: appends are all or nothing, overflow is flagged, nothing is kept half.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "halvex.h"

namespace {

// Steps of 7 visit all 256 byte values before one repeats, so a copy that lands a few bytes off
// shows up in the comparison. Seed 1 gives 1, 8, 15 and seed 99 gives 99, 106, 113. A count of 0
// gives an empty vector, whose data() may be null.
std::vector<uint8_t> Pattern(uint32_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 7);
    return v;
}

struct Case {
    const char* name;
    uint32_t before; // bytes already held
    uint32_t add;    // bytes appended
    bool fits;
};

// Both table tests below run these rows, so Append and GrowAlloc must agree on what fits. In the
// last row 10 + 0xFFFFFFFF wraps to 9 in 32 bits; a check on the plain sum would take that for a
// fit.
const Case kCases[] = {
    {"empty, nothing", 0, 0, true},
    {"empty, whole capacity", 0, CBuffer::CAPACITY, true},
    {"empty, one too many", 0, CBuffer::CAPACITY + 1, false},
    {"exactly to the end", CBuffer::CAPACITY - 3, 3, true},
    {"one past the end", CBuffer::CAPACITY - 3, 4, false},
    {"full, one more", CBuffer::CAPACITY, 1, false},
    {"full, nothing", CBuffer::CAPACITY, 0, true},
    {"count that would wrap 32 bits", 10, 0xFFFFFFFFu, false},
};

TEST(Buffer, AppendIsAllOrNothing) {
    for (const Case& c : kCases) {
        // A new buffer for each row, because a refused append leaves the overflow flag set.
        auto b = std::make_unique<CBuffer>();
        const std::vector<uint8_t> head = Pattern(c.before, 1);
        ASSERT_EQ(b->Append(head.data(), c.before), S_OK) << c.name;
        // A big source, so a faulty copy of a refused append would not read out of bounds here.
        const std::vector<uint8_t> tail = Pattern(std::min<uint32_t>(c.add, CBuffer::CAPACITY + 1), 99);
        // The count is the row's own, not tail.size(). In the wrapping row it claims far more
        // bytes than the source holds, so the refusal has to come before any byte is read.
        const HRESULT hr = b->Append(tail.data(), c.add);
        if (c.fits) {
            EXPECT_EQ(hr, S_OK) << c.name;
            EXPECT_EQ(b->m_dwCount, c.before + c.add) << c.name;
            EXPECT_FALSE(b->m_bOverflow) << c.name;
            for (uint32_t i = 0; i < c.add; ++i)
                ASSERT_EQ((*b)[c.before + i], tail[i]) << c.name << " at " << i;
        } else {
            EXPECT_EQ(hr, E_OUTOFMEMORY) << c.name;
            EXPECT_EQ(b->m_dwCount, c.before) << c.name;
            EXPECT_TRUE(b->m_bOverflow) << c.name;
        }
        // Runs for both outcomes: the bytes held earlier must survive a refused append as well as
        // a successful one.
        for (uint32_t i = 0; i < c.before; ++i)
            ASSERT_EQ((*b)[i], head[i]) << c.name << " at " << i;
    }
}

TEST(Buffer, GrowAllocIsAllOrNothing) {
    for (const Case& c : kCases) {
        auto b = std::make_unique<CBuffer>();
        const std::vector<uint8_t> head = Pattern(c.before, 3);
        ASSERT_EQ(b->Append(head.data(), c.before), S_OK) << c.name;
        // Starts as a non-null dummy, never dereferenced, so that the nullptr expected after a
        // refusal must have been written by GrowAlloc itself.
        uint8_t* p = reinterpret_cast<uint8_t*>(1);
        const HRESULT hr = b->GrowAlloc(c.add, &p);
        if (c.fits) {
            EXPECT_EQ(hr, S_OK) << c.name;
            // The new space begins directly behind the bytes already held.
            EXPECT_EQ(p, b->Data() + c.before) << c.name;
            EXPECT_EQ(b->m_dwCount, c.before + c.add) << c.name;
            EXPECT_FALSE(b->m_bOverflow) << c.name;
            for (uint32_t i = 0; i < c.add; ++i)
                ASSERT_EQ(p[i], 0) << c.name << ": new bytes are zeroed";
        } else {
            EXPECT_EQ(hr, E_OUTOFMEMORY) << c.name;
            EXPECT_EQ(p, nullptr) << c.name;
            EXPECT_EQ(b->m_dwCount, c.before) << c.name;
            EXPECT_TRUE(b->m_bOverflow) << c.name;
        }
    }
}

TEST(Buffer, SingleBytesAndClear) {
    auto b = std::make_unique<CBuffer>();
    for (uint32_t i = 0; i < CBuffer::CAPACITY; ++i)
        ASSERT_EQ(b->Append(uint8_t(i)), S_OK);
    EXPECT_EQ(b->Append(uint8_t(1)), E_OUTOFMEMORY);
    EXPECT_TRUE(b->m_bOverflow);
    EXPECT_EQ(b->m_dwCount, uint32_t(CBuffer::CAPACITY));
    // The refused byte must not have replaced the last one stored.
    EXPECT_EQ((*b)[CBuffer::CAPACITY - 1], uint8_t(CBuffer::CAPACITY - 1));
    b->Clear();
    EXPECT_EQ(b->m_dwCount, 0u);
    EXPECT_FALSE(b->m_bOverflow);
    // After Clear the buffer takes bytes again, starting at index 0.
    EXPECT_EQ(b->Append(uint8_t(5)), S_OK);
    EXPECT_EQ((*b)[0], 5);
}

TEST(Buffer, NullArgumentsAreRefused) {
    CBuffer b;
    EXPECT_EQ(b.Append(nullptr, 3), E_POINTER);
    // A null source is accepted when there is nothing to copy.
    EXPECT_EQ(b.Append(nullptr, 0), S_OK);
    EXPECT_EQ(b.GrowAlloc(3, nullptr), E_POINTER);
    EXPECT_EQ(b.m_dwCount, 0u);
    // A null argument is a caller's error, not a lack of room, so it leaves the overflow flag
    // alone.
    EXPECT_FALSE(b.m_bOverflow);
}

} // namespace
