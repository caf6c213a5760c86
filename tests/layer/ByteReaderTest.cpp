// The bounded reader every decode step reads received bytes through: reads inside its span, a read
// past the end fails and stays failed, padded reads for data fields that come short.
#include <gtest/gtest.h>

#include <vector>

#include "layer/ByteReader.h"

namespace {

TEST(ByteReader, ReadsInOrderAndFailsPastTheEnd) {
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04};
    ByteReader r(bytes, 4);
    EXPECT_EQ(r.Size(), 4u);
    EXPECT_EQ(r.U8(), 0x01);
    const uint8_t* two = r.Bytes(2);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two[0], 0x02);
    EXPECT_EQ(r.Remaining(), 1u);
    EXPECT_FALSE(r.Failed());
    // Two bytes wanted, one there: nothing is taken but the reader is at its end, failed.
    EXPECT_EQ(r.Bytes(2), nullptr);
    EXPECT_TRUE(r.Failed());
    EXPECT_EQ(r.Remaining(), 0u);
    EXPECT_EQ(r.U8(), 0) << "a failed reader reads nothing more";
    EXPECT_TRUE(r.Failed());
}

TEST(ByteReader, EmptyAndNullSpans) {
    ByteReader none;
    EXPECT_EQ(none.Size(), 0u);
    EXPECT_EQ(none.U8(), 0);
    EXPECT_TRUE(none.Failed());
    ByteReader null(nullptr, 10); // a null pointer has no bytes, whatever the count says
    EXPECT_EQ(null.Size(), 0u);
    EXPECT_EQ(null.Bytes(1), nullptr);
    const uint8_t one = 7;
    ByteReader zero(&one, 0);
    EXPECT_NE(zero.Bytes(0), nullptr) << "nothing asked for is always there";
    EXPECT_FALSE(zero.Failed());
}

TEST(ByteReader, AtAndFromStayInsideTheSpan) {
    const uint8_t bytes[] = {0x10, 0x20, 0x30};
    ByteReader r(bytes, 3);
    r.U8();
    EXPECT_EQ(r.At(0), 0x10) << "counted from the beginning, not the position";
    EXPECT_EQ(r.At(2), 0x30);
    EXPECT_EQ(r.At(3), -1);
    EXPECT_EQ(r.At(0xFFFFFFFFu), -1);
    EXPECT_EQ(r.Rest().Size(), 2u);
    EXPECT_EQ(r.Rest().At(0), 0x20);
    EXPECT_EQ(r.From(1).U8(), 0x20);
    EXPECT_EQ(r.From(3).Size(), 0u);
    EXPECT_EQ(r.From(0xFFFFFFF0u).Size(), 0u);
}

// A data field that comes short is padded with zeros, never read beyond the span.
TEST(ByteReader, PaddedReadsFillWithZeros) {
    struct Case {
        std::vector<uint8_t> data;
        uint32_t offset, width;
        std::vector<uint8_t> expected;
    };
    const std::vector<Case> cases = {
        {{1, 2, 3, 4}, 0, 4, {1, 2, 3, 4}},   {{1, 2, 3}, 0, 4, {1, 2, 3, 0}},
        {{1, 2, 3}, 2, 4, {3, 0, 0, 0}},      {{1, 2, 3}, 3, 2, {0, 0}},
        {{}, 0, 8, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " of " << c.data.size());
        ByteReader r = ByteReader(c.data.data(), uint32_t(c.data.size())).From(c.offset);
        uint8_t scratch[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        const uint8_t* p = r.BytesPadded(c.width, scratch);
        EXPECT_EQ(std::vector<uint8_t>(p, p + c.width), c.expected);
        EXPECT_EQ(r.Remaining(), 0u);
        EXPECT_FALSE(r.Failed()) << "a padded read never fails";
    }
}

} // namespace
