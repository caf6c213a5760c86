// A minimal concrete protocol layer for tests where the framing is not under test: an answer is
// just its PDU.
#pragma once

#include "layer/ModbusLayer.h"

class PduLayer : public CModbusLayer {
  public:
    // maxData: what GetMaxFncDataSize answers for every code (0 = no size, send whole).
    explicit PduLayer(CDriverHost* host, int maxData = 0) : CModbusLayer(FALSE, host), m_maxData(maxData) {}
    AnswerStep DecodeFrame(const CBuffer&, const AnswerBytes& bytes, CBuffer& data) override {
        return DecodeRawSerial(bytes, data, 0, nullptr);
    }
    int GetMaxFncDataSize(uint8_t) override { return m_maxData; }

  private:
    int m_maxData;
};
