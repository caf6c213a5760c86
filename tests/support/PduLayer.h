// A minimal concrete protocol layer for tests where the framing is not under test: an answer is
// just its PDU.
#pragma once

#include "layer/ModbusLayer.h"

class PduLayer : public CModbusLayer {
  public:
    // maxData: what GetMaxFncDataSize answers for every code (0 = no size, send whole).
    explicit PduLayer(CDriverHost* host, int maxData = 0) : CModbusLayer(FALSE, host), m_maxData(maxData) {}
    BOOL IOReceiveBuffer(CBuffer& data, CBuffer& request) override {
        CBuffer frame;
        return ReceivePDU(data, frame, request);
    }
    int GetMaxFncDataSize(uint8_t) override { return m_maxData; }

  private:
    int m_maxData;
};
