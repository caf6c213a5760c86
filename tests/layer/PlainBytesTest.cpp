// Framings that send protocol bytes as they are take a shorter road through SetData and
// BuildFrame: it must give exactly the frame that PutMBByte, byte by byte, gives.
#include "ValuesSupport.h"

namespace {

// Runs the same request through two layers and compares the frames. The fixture's layer sends
// bytes through PutMBByte and supplies the expected result, while PlainLayer sets bPlainBytes and
// takes the shorter road. One test compares SetData alone, with offsets and frames that are nearly
// full; the other compares whole requests from BuildFrame. No expected bytes are written out, so a
// change to the frame format must reach both roads.
class PlainLayer : public ValuesLayer {
  public:
    explicit PlainLayer(CDriverHost* host) : ValuesLayer(host) { bPlainBytes = TRUE; }
};

struct PlainCase {
    const char* name;
    uint8_t type;
    Orders orders;
    uint16_t dim;   // elements of the value handle
    uint16_t first; // first element written
    uint16_t count;
    uint32_t prefill; // bytes already in the frame
};

// Ten words need 20 bytes: CAPACITY - 20 just fits, and with CAPACITY - 19 the last word loses its
// second byte. "Odd room" leaves 7 bytes, which is three words and a half. "Beyond the handle"
// asks for elements 2 to 7 of a handle that ends at 3, and "wrapped end" passes index 65535.
const PlainCase kPlainCases[] = {
    {"words", DT_WORD, {0, 0, 0}, 123, 0, 123, 7},
    {"words byte order", DT_WORD, {1, 0, 0}, 123, 0, 123, 7},
    {"int16 from an offset", DT_INT16, {0, 1, 1}, 200, 77, 123, 0},
    {"int16 byte order", DT_INT16, {1, 1, 1}, 10, 3, 5, 0},
    {"beyond the handle", DT_WORD, {0, 0, 0}, 4, 2, 6, 0},
    {"no element", DT_WORD, {0, 0, 0}, 4, 0, 0, 0},
    {"wrapped end", DT_WORD, {0, 0, 0}, 4, 65535, 2, 0},
    {"exactly full", DT_WORD, {0, 0, 0}, 10, 0, 10, CBuffer::CAPACITY - 20},
    {"one byte short", DT_WORD, {0, 0, 0}, 10, 0, 10, CBuffer::CAPACITY - 19},
    {"odd room", DT_WORD, {1, 0, 0}, 10, 0, 10, CBuffer::CAPACITY - 7},
    {"already full", DT_INT16, {0, 0, 0}, 10, 0, 10, CBuffer::CAPACITY},
};

// Numbers of several kinds, a text (no 16-bit value: sent as 0) and elements never set.
void FillMixed(HVALUE h, uint16_t dim) {
    // A fatal assertion leaves FillMixed but not the test that called it; the test goes on with
    // the handle as it is.
    ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, dim));
    for (uint16_t i = 0; i < dim; ++i) {
        // The kinds include a fraction, a negative number and a value wider than 16 bits, so both
        // roads must agree on the conversion and not just on copying words.
        switch (i % 6) {
        case 0:
            ASSERT_TRUE(hvSetElemU16(h, i, uint16_t(0xA500 + i)));
            break;
        case 1:
            ASSERT_TRUE(hvSetElemI16(h, i, int16_t(-i)));
            break;
        case 2:
            ASSERT_TRUE(hvSetElemDouble(h, i, 300.75 + i));
            break;
        case 3:
            ASSERT_TRUE(hvSetElemStr(h, i, "12"));
            break;
        case 4:
            ASSERT_TRUE(hvSetElemU32(h, i, 0x12345678u + i));
            break;
        default:
            break; // never set
        }
    }
}

// The factor 7 is odd, so the pattern does not repeat within 256 bytes. A shifted or overwritten
// prefix is therefore visible in the comparison.
void Prefill(CBuffer& frame, uint32_t n) {
    frame.Clear();
    for (uint32_t i = 0; i < n; ++i)
        frame.Append(uint8_t(i * 7));
}

TEST_F(ValuesTest, PlainBytesSetDataGivesWhatPutMBByteGives) {
    PlainLayer plain(&host);
    for (const PlainCase& c : kPlainCases) {
        SCOPED_TRACE(c.name);
        OwnedValue v;
        FillMixed(v.h, c.dim);
        const CModbusFunction req = Request(c.type, 2, c.count, c.orders);

        // Each road gets its own buffer with an equal prefix, since SetData adds behind what is
        // already there.
        CBuffer viaPut;
        Prefill(viaPut, c.prefill);
        layer.SetData(req, v.h, viaPut, c.first);

        CBuffer direct;
        Prefill(direct, c.prefill);
        plain.SetData(req, v.h, direct, c.first);

        EXPECT_EQ(Content(direct), Content(viaPut));
        // Equal bytes are not enough: the caller must also learn of a full frame in the same way
        // on both roads.
        EXPECT_EQ(direct.m_bOverflow, viaPut.m_bOverflow);
    }
}

// The same for whole request frames: header, byte count and data.
TEST_F(ValuesTest, PlainBytesBuildFrameGivesWhatPutMBByteGives) {
    PlainLayer plain(&host);
    struct FrameCase {
        const char* name;
        uint8_t writeCode;
        uint8_t readCode;
        BOOL write;
        uint16_t count;
        uint16_t n2;
    };
    // The write flag selects which of the two function codes is used, so a row sets both although
    // one of them stays unused.
    const FrameCase cases[] = {
        {"write registers", 16, 3, TRUE, 123, 1},   {"write register", 6, 3, TRUE, 1, 1},
        {"file record write", 21, 20, TRUE, 9, 1},  {"mask write", 22, 3, TRUE, 2, 1000},
        {"read registers", 16, 3, FALSE, 125, 1},   {"file record read", 21, 20, FALSE, 9, 1},
        {"sub-function read", 16, 63, FALSE, 4, 1}, {"sub-function write", 61, 3, TRUE, 4, 1},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedValue v;
        FillMixed(v.h, c.n2 == 1000 ? 2 : c.count);
        CModbusFunction req = Request(DT_WORD, 2, c.count, {1, 0, 0});
        req.byWriteCode = c.writeCode;
        req.byReadCode = c.readCode;
        req.wAddress = 0x1234;
        req.N2 = c.n2;
        req.N3 = 0x0506;
        // Copied before the first call, so that a change BuildFrame makes to one request cannot
        // reach the other. The last check compares byDataType in both afterwards.
        CModbusFunction req2 = req;

        CBuffer viaPut;
        const HRESULT hrPut = layer.BuildFrame(req, viaPut, c.write, v.h, 0);
        CBuffer direct;
        const HRESULT hrDirect = plain.BuildFrame(req2, direct, c.write, v.h, 0);

        // A request that one road refuses must be refused by the other with the same result code.
        EXPECT_EQ(hrDirect, hrPut);
        EXPECT_EQ(Content(direct), Content(viaPut));
        EXPECT_EQ(req2.byDataType, req.byDataType);
    }
}

} // namespace
