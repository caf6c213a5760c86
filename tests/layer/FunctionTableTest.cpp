// Data-type names, bit functions, a fresh layer's state and the recording of exceptions.
#include "LayerTestSupport.h"

namespace {

TEST(DataTypeNames, NamesAndCodesMapBothWays) {
    const char* const expected[] = {"bit",  "char",  "byte",  "int8",   "int16",  "int32",
                                    "word", "dword", "float", "double", "string", "bcd"};
    for (unsigned code = 0; code < 12; ++code) {
        SCOPED_TRACE(code);
        ASSERT_NE(DataTypeName(code), nullptr);
        EXPECT_STREQ(DataTypeName(code), expected[code]);
        EXPECT_STREQ(g_aDataTypeNames[code], expected[code]);
        EXPECT_EQ(DataTypeCode(expected[code]), int(code));
    }
}

TEST(DataTypeNames, UnnamedCodesAndUnknownNames) {
    // Packed coils are set by the host only and have no name the page could offer.
    EXPECT_EQ(DataTypeName(DT_PACKED_COILS), nullptr);
    EXPECT_EQ(DataTypeName(255), nullptr);
    for (const char* name : {"Word", "WORD", "words", "", " bit", "int"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(DataTypeCode(name), -1);
    }
    EXPECT_EQ(DataTypeCode(nullptr), -1);
}

TEST(BitFunctions, OnlyTheLowByteCounts) {
    struct Case {
        unsigned code;
        bool bits;
    };
    const Case cases[] = {{1, true},   {2, true},     {5, true},      {15, true},     {3, false},
                          {4, false},  {6, false},    {16, false},    {20, false},    {0, false},
                          {257, true}, {0x10F, true}, {0x203, false}, {0xFF05, true}, {65, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(IsBitFunction(c.code), c.bits);
    }
}

TEST(LayerState, FreshLayerStartsWithTheDocumentedValues) {
    ScriptHost host;
    PduLayer layer(&host);
    EXPECT_EQ(layer.byDefaultSlaveAddress, 0);
    EXPECT_TRUE(layer.bChecksum);
    EXPECT_TRUE(layer.bCheckChecksum);
    EXPECT_EQ(layer.pHost, &host);
    EXPECT_EQ(layer.byCpu, 0);
    EXPECT_FALSE(layer.bUseDefaultSlaveAddress);
    EXPECT_FALSE(layer.bOlderAddr);
    EXPECT_FALSE(layer.bReverseFrame);
    EXPECT_TRUE(layer.bWaitSilenceOnError);
    EXPECT_STREQ(layer.GetName(), "Base Layer");
    for (int s = 0; s < 256; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(layer.aSlaveStatus[s].byException, 0);
        EXPECT_EQ(layer.aSlaveStatus[s].dTime, 0.0);
        for (uint16_t v : layer.aSlaveStatus[s].awValue)
            EXPECT_EQ(v, 0);
    }

    struct Older : CModbusLayer {
        Older(CDriverHost* h) : CModbusLayer(TRUE, h) {}
        AnswerStep DecodeFrame(const CBuffer&, const AnswerBytes&, CBuffer&) override {
            return Finish(Reception::Refused, 0);
        }
        int GetMaxFncDataSize(uint8_t) override { return 0; }
    } older(&host);
    EXPECT_TRUE(older.bOlderAddr);
}

TEST(Exceptions, NamesOfTheCodes) {
    struct Case {
        uint8_t code;
        const char* name;
    };
    const Case cases[] = {{1, "ILLEGAL FUNCTION"},
                          {2, "ILLEGAL DATA ADDRESS"},
                          {3, "ILLEGAL DATA VALUE"},
                          {4, "SLAVE DEVICE FAILURE"},
                          {5, "ACKNOWLEDGE"},
                          {6, "SLAVE DEVICE BUSY"},
                          {7, "NEGATIVE ACKNOWLEDGE"},
                          {8, "MEMORY PARITY ERROR"},
                          {0, "Unknown exception code"},
                          {9, "Unknown exception code"},
                          {11, "Unknown exception code"},
                          {255, "Unknown exception code"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.code));
        EXPECT_STREQ(CModbusLayer::ExceptionName(c.code), c.name);
    }
}

TEST(Exceptions, OnExceptionRecordsTheSlaveAndLogsOneLine) {
    ScriptHost host;
    PduLayer layer(&host);
    const double before = hvNow();
    LogCapture log;
    layer.OnException(17, 4);
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"MODBUS exception response - type 4 (SLAVE DEVICE FAILURE)!"});
    EXPECT_EQ(layer.aSlaveStatus[17].byException, 4);
    EXPECT_GE(layer.aSlaveStatus[17].dTime, before);
    // Other slaves are untouched.
    EXPECT_EQ(layer.aSlaveStatus[16].byException, 0);
    EXPECT_EQ(layer.aSlaveStatus[16].dTime, 0.0);
}

} // namespace
