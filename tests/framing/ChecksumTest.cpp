// CRC-16 and LRC: known values, every table entry against a bit-by-bit reference, the folds
// against the tables, and the append/check members of the layer.
#include "FramingRig.h"

namespace {

// Serves as the reference for the table-driven CRC: the register starts at 0xFFFF, each byte is
// xored into its low half, then eight right shifts follow, with 0xA001 (the reflected Modbus
// polynomial) xored in whenever the bit shifted out was 1.
uint16_t BitwiseCrc(const std::string& bytes) {
    uint16_t crc = 0xFFFF;
    // Unsigned matters: a plain char such as 0x83 could sign-extend and disturb the high half of
    // the register.
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

uint16_t Crc(const std::string& bytes) {
    return ModbusCRC16(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()));
}

CBuffer Buffer(const std::string& bytes) {
    CBuffer b;
    b.Append(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()));
    return b;
}

TEST(Crc16, KnownValues) {
    struct Row {
        std::string bytes;
        uint16_t crc; // low byte is sent first
    } rows[] = {
        {Hex("01 03 00 00 00 01"), 0x0A84},
        {"123456789", 0x4B37},
        {"", 0xFFFF},
        {Hex("01 83 02"), 0xF1C0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Crc(r.bytes), r.crc) << ToHex(r.bytes);
}

// One byte reaches every entry of both tables once; two bytes exercise each entry with a
// non-trivial register.
TEST(Crc16, EveryTableEntryAgreesWithTheBitwiseDefinition) {
    for (int a = 0; a < 256; ++a) {
        const std::string one(1, char(a));
        ASSERT_EQ(Crc(one), BitwiseCrc(one)) << a;
        for (int b : {0x00, 0x5A, 0xA5, 0xFF}) {
            const std::string two = one + char(b);
            ASSERT_EQ(Crc(two), BitwiseCrc(two)) << a << " " << b;
        }
    }
}

// The eight-byte steps and the byte-wise tail meet at every length and start alignment of the
// frames the framings check, and beyond.
TEST(Crc16, EveryLengthAndAlignmentAgreesWithTheBitwiseDefinition) {
    // The 8 spare bytes let a slice of full CAPACITY start at offset 3; substr would otherwise
    // silently cut it short.
    std::string bytes(CBuffer::CAPACITY + 8, '\0');
    uint32_t x = 0x12345678;
    for (char& c : bytes) {
        // A fixed seed makes a failure repeatable, and the byte is taken from the upper bits
        // because the low bits of such a generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        c = char(x >> 23);
    }
    for (size_t start = 0; start < 8; ++start)
        for (size_t n = 0; n <= 300; ++n)
            ASSERT_EQ(Crc(bytes.substr(start, n)), BitwiseCrc(bytes.substr(start, n))) << start << "/" << n;
    EXPECT_EQ(Crc(bytes.substr(3, CBuffer::CAPACITY)), BitwiseCrc(bytes.substr(3, CBuffer::CAPACITY)));
}

// The folds against the tables: random bytes of every length up to 600 from every start within
// 16 bytes, so that every length of the last block meets every alignment of the loads.
TEST(Crc16, FoldsAgreeWithTheTablesAtEveryLengthAndAlignment) {
    if (!ModbusCRC16CanFold()) GTEST_SKIP() << "this processor has no carry-less multiplication";
    std::vector<uint8_t> bytes(600 + 16);
    uint32_t x = 0x9E3779B9;
    for (uint8_t& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    for (uint32_t start = 0; start < 16; ++start)
        for (uint32_t n = 0; n <= 600; ++n)
            ASSERT_EQ(ModbusCRC16Folded(bytes.data() + start, n), ModbusCRC16Tables(bytes.data() + start, n))
                << start << "/" << n;
    // Bytes that stress the reduction: all ones and all zeros.
    for (uint8_t fill : {uint8_t(0x00), uint8_t(0xFF)}) {
        const std::vector<uint8_t> same(300, fill);
        for (uint32_t n = 16; n <= 300; ++n)
            ASSERT_EQ(ModbusCRC16Folded(same.data(), n), ModbusCRC16Tables(same.data(), n)) << int(fill) << "/" << n;
    }
}

TEST(Crc16, AppendAndCheck) {
    CModbusRTULayer layer(FALSE, nullptr);
    CBuffer frame = Buffer(Hex("01 03 00 00 00 01"));
    layer.AppendCRC(frame, 0);
    EXPECT_EQ(ToHex(Str(frame)), "01 03 00 00 00 01 84 0A");
    EXPECT_TRUE(layer.CheckCRC(frame, 0));
    // Each single-bit error must be noticed, in the two CRC bytes as well as in the message.
    // Starting from frame again each time keeps it to one wrong bit.
    for (uint32_t i = 0; i < frame.m_dwCount; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            CBuffer flipped = frame;
            flipped.Data()[i] = uint8_t(flipped[i] ^ (1 << bit));
            EXPECT_FALSE(layer.CheckCRC(flipped, 0)) << i << "/" << bit;
        }
    }

    // From a start index the bytes before it are left out.
    CBuffer prefixed = Buffer(Hex("FF EE 01 03 00 00 00 01"));
    layer.AppendCRC(prefixed, 2);
    // Two left-out bytes and six message bytes put the CRC at offset 8. It equals the one without
    // the prefix, so FF EE did not enter it.
    EXPECT_EQ(ToHex(Str(prefixed).substr(8)), "84 0A");
    EXPECT_TRUE(layer.CheckCRC(prefixed, 2));
}

TEST(Crc16, CheckNeedsBytesAfterTheStart) {
    CModbusRTULayer layer(FALSE, nullptr);
    CBuffer empty;
    EXPECT_FALSE(layer.CheckCRC(empty, 0));
    // This frame is valid from index 0, so the refusals below come from the start index alone: 8
    // is just past the last byte, 200 far beyond it.
    CBuffer frame = Buffer(Hex("01 03 00 00 00 01 84 0A"));
    EXPECT_FALSE(layer.CheckCRC(frame, 8));
    EXPECT_FALSE(layer.CheckCRC(frame, 200));
}

// The LRC is the two's complement of the byte sum modulo 256: 01+03+01 is 05 and gives FB, while
// FF+01 overflows to 00 and gives 00.
TEST(Lrc, KnownValues) {
    struct Row {
        std::string bytes;
        uint8_t lrc;
    } rows[] = {{Hex("01 03 00 00 00 01"), 0xFB}, {"", 0x00}, {Hex("FF 01"), 0x00}, {Hex("80"), 0x80}};
    for (const Row& r : rows)
        EXPECT_EQ(ModbusLRC(reinterpret_cast<const uint8_t*>(r.bytes.data()), uint32_t(r.bytes.size())),
                  r.lrc)
            << ToHex(r.bytes);
}

TEST(Lrc, CheckComparesTheLastByte) {
    CModbusASCIILayer layer(FALSE, nullptr);
    {
        LogLines log;
        CBuffer good = Buffer(Hex("01 03 00 00 00 01 FB"));
        EXPECT_TRUE(layer.CheckLRC(good, 0));
        EXPECT_TRUE(log.Stop().empty());
    }
    {
        LogLines log;
        CBuffer bad = Buffer(Hex("01 03 00 00 00 01 FA"));
        EXPECT_FALSE(layer.CheckLRC(bad, 0));
        // The line shows the computed value first and the received one second, in decimal: FB is
        // 251, FA is 250.
        EXPECT_TRUE(Contains(log.Stop(), "CheckLRC error: 251<>250!"));
    }
    CBuffer empty;
    EXPECT_FALSE(layer.CheckLRC(empty, 0));
}

} // namespace
