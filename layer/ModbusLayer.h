// The protocol layer: frame building, answer reading and checking, value encoding and decoding.
// It knows nothing of sockets or serial ports: every byte is read through the owning host.
#pragma once

#include "../driverkit/DriverHost.h"
#include "ByteReader.h"
#include "ModbusFunction.h"

struct SlaveStatus {
    uint8_t byException; // last exception code; 0 after a normal answer
    uint16_t awValue[3]; // stored and returned by the host's status tag (N2 = 9999)
    double dTime;        // host time of the last answer, normal or exception
};

// The request of the transaction under way, as the answer check needs it: what the request
// descriptor (with its slave, byCpu of the layer) made of the function code, the sub-function and
// the quantity, and the PDU as built, slave address first, before any framing wrapped it.
// BuildRequest keeps it; the answer to it is checked against it.
struct CModbusRequest {
    uint8_t byCode = 0;     // function code on the wire: 65 for the codes 61 to 63
    uint8_t bySub = 0;      // the sub-function after code 65
    uint16_t wQuantity = 0; // the quantity (the record length of a file record) as sent
    fnmodel::Layout layout = fnmodel::Layout::None; // the request's layout, which its answer follows
    fnmodel::AnswerData answer;                     // the data bytes its answer must carry
    CBuffer pdu;                                    // slave address and PDU
};

// What a received answer is, once checked against the request it follows.
enum class AnswerVerdict {
    Accepted,  // a normal answer to the request: its data are delivered
    Exception, // an exception answer of the addressed slave: recorded for the slave and logged
    Refused,   // not an answer to the request (another function, count, echo or length): logged
};

// How one reception ended, for the host's count of a slave's time-outs: a normal answer, the
// slave's exception answer, something that was no answer to the request (it failed its checks),
// or no answer: a read of the link ran out of time or failed before the answer was whole.
enum class Reception { Answered, Exception, Refused, NoAnswer };

// Where an answer PDU was found. A serial framing finds the end of an answer from its content, so
// the answer is as long as its content says; a ModbusTCP header states the length, which must then
// agree with the content. Each names a wrong echo and a wrong sub-function in lines of its own.
enum class AnswerSource { Serial, ModbusTCP };

class CModbusLayer {
  public:
    CModbusLayer(BOOL bOlderAddr, CDriverHost* pHost);

    // Virtual operations, in slot order. Requests are built in binary and wrapped by the framing
    // once, so no slot writes single protocol bytes; GetMBByte and GetMBBytes read them, two hex
    // characters each in the ASCII framing.
    virtual ~CModbusLayer();
    virtual BOOL GetMBByte(uint8_t& b);
    // The data field of a write; FALSE (with its line logged) when the data cannot be encoded.
    virtual BOOL SetData(CModbusFunction req, HVALUE hValue, CBuffer& frame, uint16_t wFirst);
    virtual const char* GetName();
    virtual void OnException(uint8_t bySlave, uint8_t byCode);
    virtual HRESULT BuildFrame(CModbusFunction& req, CBuffer& frame, BOOL bWrite, HVALUE hValue,
                               uint16_t wFirst);
    // Reads one serial answer PDU by its content; TRUE once it is whole. An exception answer is
    // whole after its code: it is recorded by the answer check, once the framing has read and
    // checked its checksum (a garbled one is no exception of the slave's).
    virtual BOOL ReceivePDU(CBuffer& data, CBuffer& frame, CBuffer& request);
    virtual BOOL IOReceiveBuffer(CBuffer& data, CBuffer& request) = 0;
    virtual void GetValue(const CModbusFunction& req, CBuffer& data, HVALUE hValue, uint16_t wFirst);
    virtual int GetMaxFncDataSize(uint8_t byFunction) = 0;
    // n protocol bytes in one read, as n calls of GetMBByte would give them: got counts the bytes
    // stored in dst, also when the answer ends early (then FALSE, logged as GetMBByte logs it).
    virtual BOOL GetMBBytes(uint8_t* dst, uint32_t n, uint32_t& got);

    // Builds the request (slave address and PDU) into Request().pdu and makes it the request of the
    // transaction; the framings wrap it. E_FAIL with a line for a request that cannot be right.
    HRESULT BuildRequest(CModbusFunction& req, BOOL bWrite, HVALUE hValue, uint16_t wFirst);
    const CModbusRequest& Request() const { return m_request; }
    // ModbusTCP tells its answers apart by a transaction id; the serial framings (also over a TCP
    // gateway) have none, and on their line unit 0 is the broadcast.
    bool HasTransactionIds() const { return m_bTransactionIds; }
    // The function model's verdict on one direction of a request, kept for the next request of the
    // same code, type and size: a poll asks the same every time, and the model is asked once.
    const fnmodel::Verdict& Judged(const CModbusFunction& f, bool bWrite) {
        const uint8_t code = bWrite ? f.byWriteCode : f.byReadCode;
        const uint32_t key = (bWrite ? 0x1000000u : 0u) | uint32_t(code) << 16 | uint32_t(f.byDataType) << 8 |
                             f.byDataTypeSize;
        if (key != m_verdictKey) Judge(key, bWrite, code, f);
        return m_verdict;
    }
    // Of the verdict last given by Judged: the data bytes one request of its function may carry in
    // this framing (GetMaxFncDataSize; 0 for a function that is not cut into requests).
    uint32_t FramingDataBytes() const { return m_framingBytes; }

    // The answer check, one for every framing (AnswerCheck.cpp). CheckAnswerStart: unit and
    // function code, which ModbusTCP checks before it reads the rest of an answer. CheckAnswer: the
    // whole answer PDU, unit first and without envelope, against Request(); a ModbusTCP answer's data
    // are delivered to data when it is accepted (a serial one has them there already).
    BOOL CheckAnswerStart(uint8_t byUnit, uint8_t byFunction) {
        if (byUnit != byCpu) return LogWrongCpu(byUnit), FALSE;
        // The exception answer of a function has its code with bit 7 set.
        if ((byFunction & 0x7F) != m_request.byCode) return WrongFunction(m_request.byCode, byFunction);
        return TRUE;
    }
    AnswerVerdict CheckAnswer(ByteReader pdu, AnswerSource source, CBuffer& data);
    // A failed reception after which more of the answer, or a late answer, may still come: waits
    // for silence on the line when the settings ask for it; FALSE.
    BOOL FailReception();
    // The same for a serial answer, whose data delivered since before are taken back first: a
    // refused answer delivers nothing.
    BOOL FailReception(CBuffer& data, uint32_t before);
    // A failed reception after which nothing more of the answer is owed (ModbusTCP, whose answers
    // carry their length and transaction id): drops only what has already arrived, without
    // waiting, when the settings ask for a drain; FALSE.
    BOOL FailReceptionDrained();
    // The check of a serial answer PDU read whole, its checksum checked; on failure the data
    // delivered since before are taken back. TRUE when accepted. An exception answer leaves
    // nothing on the line; a refusal fails as any garbled answer does (FailReception).
    BOOL EndSerialAnswer(ByteReader pdu, CBuffer& data, uint32_t before);

    // IOReceiveBuffer, with how it ended kept for LastReception.
    BOOL Receive(CBuffer& data, CBuffer& request);
    Reception LastReception() const { return m_reception; }

    // Shared by the framings.
    void AppendCRC(CBuffer& buffer, uint16_t wStart);
    BOOL CheckCRC(const CBuffer& buffer, uint16_t wStart);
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

  protected:
    // The answer's bytes from the link (sgets, sgetsUpTo of the host); a read that fails is
    // remembered: the answer did not come, or not whole.
    HRESULT ReadAnswer(CBuffer& buffer, int32_t n);
    HRESULT ReadAnswerUpTo(uint8_t* dst, int32_t n, int32_t& got);

    CModbusRequest m_request;
    fnmodel::Verdict m_verdict;
    uint32_t m_verdictKey = 0xFFFFFFFFu; // no verdict yet
    uint32_t m_framingBytes = 0;
    // What the request of the transaction was built from when it was a read: a poll asks the same
    // again and again, and the request built last is taken as it is when nothing it depends on
    // changed (valid is false after any other request).
    struct ReadKey {
        uint16_t address, offset, count, n3;
        uint8_t cpu, code, type, size;
        bool operator==(const ReadKey& o) const {
            return address == o.address && offset == o.offset && count == o.count && n3 == o.n3 &&
                   cpu == o.cpu && code == o.code && type == o.type && size == o.size;
        }
    };
    ReadKey m_lastRead{};
    bool m_lastReadValid = false;

  private:
    void Judge(uint32_t key, bool bWrite, uint8_t code, const CModbusFunction& f);
    // BuildRequest without the reuse of the last read.
    HRESULT Build(CModbusFunction& req, BOOL bWrite, HVALUE hValue, uint16_t wFirst);

  protected:
    // A protocol byte is one byte on the line (not so in ASCII, two characters each, where a read
    // ahead would take characters that a refused byte before them leaves on the line).
    bool m_bRawBytes = true;
    bool m_bTransactionIds = false;
    // Bytes that follow the PDU (the RTU checksum, at most 2), which ReceivePDU reads with the data
    // when it can (raw bytes only): wanted is the framing's to set around the call; taken tells that
    // they were read there, got how many of them came.
    uint32_t m_trailerWanted = 0;
    bool m_trailerTaken = false;
    uint32_t m_trailerGot = 0;
    uint8_t m_trailer[2] = {};

  private:
    // The lines of the answer check that its inline start writes.
    void LogWrongCpu(uint8_t byUnit) const;
    static BOOL WrongFunction(unsigned expected, unsigned received);

    // Of the reception under way: a read of the answer failed; the answer was an exception.
    bool m_bReadFailed = false;
    bool m_bExceptionAnswer = false;
    Reception m_reception = Reception::NoAnswer;
};

// CRC-16/MODBUS of n bytes (table-driven, eight bytes per step); low byte is sent first.
uint16_t ModbusCRC16(const uint8_t* p, uint32_t n);
// LRC of n bytes: two's complement of their 8-bit sum.
uint8_t ModbusLRC(const uint8_t* p, uint32_t n);
