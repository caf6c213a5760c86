// The protocol layer: frame building, answer reading and checking, value encoding and decoding.
// It knows nothing of sockets or serial ports: every byte is read through the owning host.
#pragma once

#include "../driverkit/DriverHost.h"
#include "ModbusFunction.h"

struct SlaveStatus {
    uint8_t byException; // last exception code; 0 after a normal answer
    uint16_t awValue[3]; // stored and returned by the host's status tag (N2 = 9999)
    double dTime;        // host time of the last answer, normal or exception
};

class CModbusLayer {
  public:
    CModbusLayer(BOOL bOlderAddr, CDriverHost* pHost);

    // Virtual operations, in slot order.
    virtual ~CModbusLayer();                                                                   // 0
    virtual void PutMBByte(uint8_t b, CBuffer& frame);                                         // 1
    virtual BOOL GetMBByte(uint8_t& b);                                                        // 2
    virtual void SetData(CModbusFunction req, HVALUE hValue, CBuffer& frame, uint16_t wFirst); // 3
    virtual const char* GetName();                                                             // 4
    virtual void OnException(uint8_t bySlave, uint8_t byCode);                                 // 5
    virtual HRESULT BuildFrame(CModbusFunction& req, CBuffer& frame, BOOL bWrite, HVALUE hValue,
                               uint16_t wFirst);                                                      // 6
    virtual BOOL ReceivePDU(CBuffer& data, CBuffer& frame, CBuffer& request);                         // 7
    virtual BOOL IOReceiveBuffer(CBuffer& data, CBuffer& request) = 0;                                // 8
    virtual void GetValue(const CModbusFunction& req, CBuffer& data, HVALUE hValue, uint16_t wFirst); // 9
    virtual int GetMaxFncDataSize(uint8_t byFunction) = 0;                                            // 10
    // n protocol bytes in one read, as n calls of GetMBByte would give them: got counts the bytes
    // stored in dst, also when the answer ends early (then FALSE, logged as GetMBByte logs it).
    virtual BOOL GetMBBytes(uint8_t* dst, uint32_t n, uint32_t& got); // 11

    // One protocol byte into a request: appended as it is where the framing sends bytes as they
    // are, else through PutMBByte. Not virtual, so frame building pays no call per byte.
    void EmitByte(uint8_t b, CBuffer& frame) {
        if (bPlainBytes)
            frame.Append(b);
        else
            PutMBByte(b, frame);
    }

    // Shared by the framings.
    void AppendCRC(CBuffer& buffer, uint16_t wStart);
    BOOL CheckCRC(const CBuffer& buffer, uint16_t wStart);
    void AppendLRC(CBuffer& frame, uint16_t wStart);
    BOOL CheckLRC(const CBuffer& buffer, uint16_t wStart);
    void WaitSilence();

    // Name of an exception code for the log.
    static const char* ExceptionName(uint8_t code);

    // Fields, in order.
    uint8_t byDefaultSlaveAddress;
    BOOL bChecksum;
    BOOL bCheckChecksum;
    CDriverHost* pHost;
    uint8_t byCpu;
    BOOL bUseDefaultSlaveAddress;
    BOOL bOlderAddr;
    BOOL bReverseFrame;
    BOOL bWaitSilenceOnError;
    SlaveStatus aSlaveStatus[256];
    // TRUE only in framings whose PutMBByte is the base's plain append (RTU, ModbusTCP); a class
    // that overrides PutMBByte leaves it FALSE, so every byte still goes through its override.
    BOOL bPlainBytes;
};

// CRC-16/MODBUS of n bytes (table-driven, one lookup per byte); low byte is sent first.
uint16_t ModbusCRC16(const uint8_t* p, uint32_t n);
// LRC of n bytes: two's complement of their 8-bit sum.
uint8_t ModbusLRC(const uint8_t* p, uint32_t n);
