// The three framings of the protocol layer. Each wraps the request the layer built (BuildRequest)
// in its envelope, and removes the envelope of an answer before the layer checks it (CheckAnswer).
#pragma once

#include "../layer/ModbusLayer.h"

class CModbusRTULayer : public CModbusLayer {
  public:
    CModbusRTULayer(BOOL bOlder, CDriverHost* host) : CModbusLayer(bOlder, host) {}
    ~CModbusRTULayer() override = default;
    const char* GetName() override { return "Modbus RTU"; }
    HRESULT BuildFrame(CModbusFunction& req, CBuffer& frame, BOOL bWrite, HVALUE hValue,
                       uint16_t wFirst) override;
    BOOL IOReceiveBuffer(CBuffer& data, CBuffer& request) override;
    int GetMaxFncDataSize(uint8_t byFunction) override;
};

class CModbusASCIILayer : public CModbusLayer {
  public:
    CModbusASCIILayer(BOOL bOlder, CDriverHost* host) : CModbusLayer(bOlder, host) { m_bRawBytes = false; }
    ~CModbusASCIILayer() override = default;
    // Two hex characters per protocol byte; a character that is no hex digit is refused.
    BOOL GetMBByte(uint8_t& b) override;
    BOOL GetMBBytes(uint8_t* dst, uint32_t n, uint32_t& got) override;
    const char* GetName() override { return "Modbus ASCII"; }
    HRESULT BuildFrame(CModbusFunction& req, CBuffer& frame, BOOL bWrite, HVALUE hValue,
                       uint16_t wFirst) override;
    BOOL IOReceiveBuffer(CBuffer& data, CBuffer& request) override;
    int GetMaxFncDataSize(uint8_t byFunction) override;
};

class CModbusTCPLayer : public CModbusLayer {
  public:
    CModbusTCPLayer(BOOL bOlder, CDriverHost* host) : CModbusLayer(bOlder, host) {
        bChecksum = FALSE;
        m_bTransactionIds = true;
    }
    ~CModbusTCPLayer() override = default;
    const char* GetName() override { return "ModbusTCP"; }
    HRESULT BuildFrame(CModbusFunction& req, CBuffer& frame, BOOL bWrite, HVALUE hValue,
                       uint16_t wFirst) override;
    BOOL IOReceiveBuffer(CBuffer& data, CBuffer& request) override;
    int GetMaxFncDataSize(uint8_t byFunction) override;

    uint16_t wTransactionId = 0;
};
