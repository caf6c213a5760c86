// The Modbus driver host: settings, the protocol layer of the selected mode, read and write paths.
#pragma once

#include <cstring>
#include <memory>

#include "../driverkit/DriverHost.h"
#include "../layer/ModbusLayer.h"
#include "SlaveDemotion.h"

class CModbusDriverHost : public CDriverHost {
  public:
    // Constructs and initialises a host; null when it cannot be created.
    static CDriverHost* Create(HVALUE hSettings, uint16_t p1, uint16_t p2, uint16_t p3, uint16_t p4);

    explicit CModbusDriverHost(HVALUE hSettings);
    ~CModbusDriverHost() override;

    HRESULT IOReceiveBuffer(CBuffer& answer, CBuffer& request) override;
    IAnswerDecoder* AnswerDecoder() override { return m_pModbusLayer; }
    IAnswerMatcher* AnswerMatcher() override {
        return m_pModbusLayer ? m_pModbusLayer->AnswerMatcher() : nullptr;
    }
    HRESULT IORead(DRV_IO_REQUEST* req, HVALUE hData) override;
    HRESULT IOWrite(DRV_IO_REQUEST* req, HVALUE hData) override;
    HRESULT IOOnParameterModified(CString& name) override;
    HRESULT OnIOStarted() override;

    virtual HRESULT WriteData(CModbusFunction& req, HVALUE hData, uint16_t wIndex);
    virtual HRESULT ReadData(CModbusFunction& req, HVALUE hData, uint16_t wIndex);
    virtual HRESULT Initialize();

    HRESULT CreateModbusLayer();
    // The layer of a mode (null, with its line, for a mode without one), from the settings given.
    std::unique_ptr<CModbusLayer> MakeLayer(int32_t mode, const CConfigData& config);

    CModbusLayer* Layer() const { return m_pModbusLayer; }

  protected:
    CModbusLayer* m_pModbusLayer;
    int32_t m_bLogEnable;
    uint8_t m_byLastSlave;
    int32_t m_bUseSwapAddressDelay;
    int32_t m_nSwapAddressDelay;
    int32_t m_nModbusMode;
    uint32_t m_nTurnaroundMs;

    // Used inside the turn only, like the layer: no lock of its own.
    CSlaveDemotion m_demotion;

    // Shared by the read and write paths.
    HRESULT CheckAddressing(const DRV_IO_REQUEST* req);
    bool SelectFunction(uint16_t n2, CModbusFunction& rec);
    uint8_t SlaveFor(uint16_t n1) const;
    // The request fields from the tag, and the data type forced by a bit function code.
    void FillRequest(const DRV_IO_REQUEST* req, uint8_t slave, uint8_t code, CModbusFunction& rec) const;
    // Refuses an odd count of 8-bit elements, which share registers in pairs.
    HRESULT CheckEightBitPairs(const CModbusFunction& rec, const fnmodel::Verdict& v) const;
    // The function model's verdict on the request's direction, or null with its line when the model
    // cannot serve it: its code, type and size disagree (a float of 2 bytes, a bcd of 3, a bit type
    // with a register code, ...). The verdict stays valid for the tag's requests.
    const fnmodel::Verdict* FunctionServes(const CModbusFunction& rec, bool bWrite) const;
    // The number of the entry a request was taken from, for the log: a free entry is the one N2's
    // low byte reaches (N2 from 256 reaches its own entry only when that is defined).
    static unsigned EntryNumber(const CModbusFunction& rec) {
        return rec.wFunction ? rec.wFunction : rec.N2 & 0xFFu;
    }
    // Keeps N2, N3 and N4 of the request in the status of its slave (N1's low byte).
    void RememberRequest(const DRV_IO_REQUEST* req);
    // False, with its line, when the driver was stopped during the pause: nothing may be sent then.
    bool SwapAddressPause(uint16_t n1);
    // True when the stored setting (a number of the table of the driver's settings) is missing,
    // empty or within its range; otherwise false, with the refusal (naming the key) in error.
    bool SettingInRange(const char* key, CString& error) const;
    // Varnel.DemoteAfterTimeouts and Varnel.DemotePeriodMs into the demotion, as far as they are in
    // range; false (with the refusal in error) for the first that is not.
    bool ApplyDemotionSettings(CString& error);
    // Tells the link the rules of the framing's line (RTU's silence, the turnaround after a
    // broadcast).
    void ApplyLineRules();
    // False, with its line, while the slave is demoted: its request must not use the line.
    bool SlaveAdmitted(uint8_t slave);
    // SendReceive of one request to the slave, its outcome counted for the slave's demotion.
    HRESULT Transact(uint8_t slave, CBuffer& frame, CBuffer& answer);
    // How a transfer to the slave ended, for its demotion (with demotion on): answered (normal or
    // exception answer in some attempt), or no answer in any attempt.
    void RecordOutcome(uint8_t slave, bool answered, bool noneCame);
    // How a tag is cut into requests: the elements one request carries (the framing's data field
    // within the function's limits).
    struct RequestPlan {
        uint32_t perRequest = 0;
    };
    HRESULT PlanRequests(const CModbusFunction& rec, const fnmodel::Verdict& v, RequestPlan& plan);
    // The requests of the plan, one after the other; the first that fails ends the tag.
    HRESULT RunRequests(CModbusFunction& rec, HVALUE hData, bool bWrite, const RequestPlan& plan);
    // The same with up to Varnel.MaxRequestsInFlight of them in flight (InFlight.cpp), the result
    // in hr; false, with nothing sent, when the link cannot keep several in flight.
    bool RunInFlight(CModbusFunction& rec, HVALUE hData, bool bWrite, const RequestPlan& plan, HRESULT& hr);
    // Varnel.MaxRequestsInFlight, once in range; false (with the refusal in error) when it is not.
    bool ApplyInFlightSetting(CString& error);
    uint32_t m_nMaxInFlight = 1;
    // The requests of one exchange and their answers, made when first needed.
    struct InFlightPart {
        CModbusFunction rec;
        uint16_t wIndex = 0;
        CBuffer frame;
        CBuffer answer;
    };
    std::unique_ptr<InFlightPart[]> m_parts;
    HRESULT SlaveStatusRead(const DRV_IO_REQUEST* req, HVALUE hData);
    HRESULT SlaveStatusWrite(const DRV_IO_REQUEST* req, HVALUE hData);
    void DestroyLayer();
    // The default-slave settings of m_Config into a layer.
    void ConfigureLayer(CModbusLayer& layer) const;
    HRESULT PrepareConfiguration(CConfigData& candidate, const CStringArray& names,
                                 CString& message) override;
    void EndConfiguration() override;
    // What a configuration write built aside, until its changes are in place.
    std::unique_ptr<CModbusLayer> m_pendingLayer;
    std::unique_ptr<CModbusFunction[]> m_pendingTable;
};
