// The three framings of the protocol layer. Each wraps the request the layer built (BuildRequest)
// in its envelope, and decodes an answer's envelope from the bytes received so far before the
// layer checks it (CheckAnswer).
#pragma once

#include "../layer/ModbusLayer.h"

class CModbusRTULayer : public CModbusLayer {
  public:
    CModbusRTULayer(BOOL bOlder, CDriverHost* host) : CModbusLayer(bOlder, host) {}
    ~CModbusRTULayer() override = default;
    const char* GetName() override { return "Modbus RTU"; }
    HRESULT BuildFrame(CModbusFunction& req, CBuffer& frame, BOOL bWrite, HVALUE hValue,
                       uint16_t wFirst) override;
    AnswerStep DecodeFrame(const CBuffer& request, const AnswerBytes& bytes, CBuffer& data) override;
    // The slave address, taken by itself so that a wrong one is refused before more is read.
    uint32_t HeadBytes() override { return 1; }
    int GetMaxFncDataSize(uint8_t byFunction) override;
};

class CModbusASCIILayer : public CModbusLayer {
  public:
    CModbusASCIILayer(BOOL bOlder, CDriverHost* host) : CModbusLayer(bOlder, host) {}
    ~CModbusASCIILayer() override = default;
    const char* GetName() override { return "Modbus ASCII"; }
    HRESULT BuildFrame(CModbusFunction& req, CBuffer& frame, BOOL bWrite, HVALUE hValue,
                       uint16_t wFirst) override;
    // Two hex characters per protocol byte; a character that is no hex digit is refused.
    AnswerStep DecodeFrame(const CBuffer& request, const AnswerBytes& bytes, CBuffer& data) override;
    // The ':' is looked for one character at a time.
    uint32_t HeadBytes() override { return 1; }
    int GetMaxFncDataSize(uint8_t byFunction) override;
};

class CModbusTCPLayer : public CModbusLayer, public IAnswerMatcher {
  public:
    CModbusTCPLayer(BOOL bOlder, CDriverHost* host) : CModbusLayer(bOlder, host) {
        bChecksum = FALSE;
        m_bTransactionIds = true;
    }
    ~CModbusTCPLayer() override = default;
    const char* GetName() override { return "ModbusTCP"; }
    HRESULT BuildFrame(CModbusFunction& req, CBuffer& frame, BOOL bWrite, HVALUE hValue,
                       uint16_t wFirst) override;
    AnswerStep DecodeFrame(const CBuffer& request, const AnswerBytes& bytes, CBuffer& data) override;
    uint32_t HeadBytes() override;
    int GetMaxFncDataSize(uint8_t byFunction) override;
    // Several requests in flight: which one an answer answers, by its transaction id (the requests
    // kept with KeepRequest under their ids).
    AnswerStep Match(const CBuffer* const* inFlight, uint32_t n, const AnswerBytes& bytes,
                     uint32_t& which) override;
    IAnswerMatcher* AnswerMatcher() override { return this; }

    uint16_t wTransactionId = 0;

  private:
    // DecodeFrame from its header on.
    AnswerStep DecodeAnswer(const CBuffer& request, const AnswerBytes& in, CBuffer& data);
    AnswerStep OtherHeader(const CBuffer& request, const AnswerBytes& in);
};
