// The protocol layer: frame building, answer decoding and checking, value encoding and decoding.
// It knows nothing of sockets or serial ports: the link reads an answer's bytes, and the layer (as
// the link's answer decoder, its framing's Decode) tells from the bytes alone what they are.
#pragma once

#include <memory>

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

    // Every field, and of the PDU only its content (not the whole buffer).
    void CopyFrom(const CModbusRequest& o) {
        byCode = o.byCode;
        bySub = o.bySub;
        wQuantity = o.wQuantity;
        layout = o.layout;
        answer = o.answer;
        pdu.Clear();
        pdu.Append(o.pdu.Data(), o.pdu.m_dwCount);
    }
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

// How the receptions of one transfer ended (its attempts), for the host's count of a slave's
// time-outs.
struct ReceptionTally {
    int receptions = 0;
    bool answered = false; // a normal or exception answer of the slave in some attempt
    bool noneCame = true;  // every attempt ended without an answer
};

class CModbusLayer : public IAnswerDecoder {
  public:
    CModbusLayer(BOOL bOlderAddr, CDriverHost* pHost);

    // Virtual operations, in slot order. Requests are built in binary and wrapped by the framing
    // once, so no slot writes single protocol bytes.
    virtual ~CModbusLayer();
    // The data field of a write; FALSE (with its line logged) when the data cannot be encoded.
    virtual BOOL SetData(CModbusFunction req, HVALUE hValue, CBuffer& frame, uint16_t wFirst);
    virtual const char* GetName();
    virtual void OnException(uint8_t bySlave, uint8_t byCode);
    virtual HRESULT BuildFrame(CModbusFunction& req, CBuffer& frame, BOOL bWrite, HVALUE hValue,
                               uint16_t wFirst);
    // One answer read through the host's reads of its link (for a link that calls back), decoded
    // as the link's own reading decodes it: TRUE when it was accepted.
    virtual BOOL IOReceiveBuffer(CBuffer& data, CBuffer& request);
    virtual void GetValue(const CModbusFunction& req, CBuffer& data, HVALUE hValue, uint16_t wFirst);
    virtual int GetMaxFncDataSize(uint8_t byFunction) = 0;
    // The framing's decoder (see IAnswerDecoder): what the bytes so far of the answer to request
    // are. It ends every reception through Finish.
    virtual AnswerStep DecodeFrame(const CBuffer& request, const AnswerBytes& bytes, CBuffer& data) = 0;
    // The framing's matcher of answers to several requests in flight; null for a framing whose
    // answers do not name their request (one at a time).
    virtual IAnswerMatcher* AnswerMatcher() { return nullptr; }

    // IAnswerDecoder: DecodeFrame, with how the reception ended kept for LastReception and Tally.
    AnswerStep Decode(const CBuffer& request, const AnswerBytes& bytes, CBuffer& data) final {
        return DecodeFrame(request, bytes, data);
    }

    // Several requests in flight: the request just built is kept under a key (ModbusTCP: its
    // transaction id), in one of IO_MAX_IN_FLIGHT places, and made the request of the transaction
    // again when an answer to it comes, so that each answer is checked against its own request.
    void KeepRequest(uint32_t place, uint16_t key);
    // False when no request is kept under the key.
    bool TakeKeptRequest(uint16_t key);
    // The last exception answer recorded, made the slave's status again: the answers of requests
    // collected after it must not hide it.
    void RecordLastExceptionAgain();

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
    // this framing (GetMaxFncDataSize; 0 for a function that is not cut into requests), and the
    // elements that fit them, even so that 8-bit pairs stay together, within the function's limit
    // (0 when not even one does).
    uint32_t FramingDataBytes() const { return m_framingBytes; }
    uint32_t ElementsPerRequest() const { return m_perRequest; }

    // The answer check, one for every framing (AnswerCheck.cpp). CheckAnswerStart: unit and
    // function code, which ModbusTCP checks once it has the head of an answer. CheckAnswer: the
    // whole answer PDU, unit first and without envelope, against Request(); a ModbusTCP answer's data
    // are delivered to data when it is accepted (a serial one's by the serial framings).
    BOOL CheckAnswerStart(uint8_t byUnit, uint8_t byFunction) {
        if (byUnit != byCpu) return LogWrongCpu(byUnit), FALSE;
        // The exception answer of a function has its code with bit 7 set.
        if ((byFunction & 0x7F) != m_request.byCode) return WrongFunction(m_request.byCode, byFunction);
        return TRUE;
    }
    AnswerVerdict CheckAnswer(ByteReader pdu, AnswerSource source, CBuffer& data);

    // How a reception ends, for every framing: the step the link takes, with how it ended kept.
    // A failure after which more of the answer, or a late answer, may still come waits for silence
    // on the line when the settings ask for it (Varnel.WaitSilenceOnError); one after which nothing
    // more is owed (a ModbusTCP answer carries its length and transaction id) drains only what has
    // arrived, when they ask for it. used: the bytes the reception took.
    AnswerStep Finish(Reception how, uint32_t used) {
        m_reception = how;
        ++m_tally.receptions;
        if (how == Reception::Answered || how == Reception::Exception) m_tally.answered = true;
        if (how != Reception::NoAnswer) m_tally.noneCame = false;
        const HRESULT hr = how == Reception::Answered    ? S_OK
                           : how == Reception::Exception ? IO_E_ANSWERED
                                                         : E_FAIL;
        return AnswerStep::Ended(hr, used, AnswerStep::Nothing);
    }
    AnswerStep FailWaitingForSilence(Reception how, uint32_t used);
    AnswerStep FailDrained(Reception how, uint32_t used);
    // The end of a serial answer whose PDU is pdu (unit first) and whose data lie at dataStart
    // within it, its checksum checked: the answer check, and the data delivered once it accepts.
    AnswerStep EndSerialAnswer(ByteReader pdu, uint32_t dataStart, uint32_t dataBytes, uint32_t used,
                               CBuffer& data);

    // A serial answer whose protocol bytes are the bytes on the line, by its content, followed by
    // trailer bytes (the RTU checksum) read with its data; intact (when given) checks the PDU and
    // its trailer ("checksum error!" when it says no).
    using TrailerCheck = bool (*)(const uint8_t* bytes, uint32_t pduBytes);
    AnswerStep DecodeRawSerial(const AnswerBytes& bytes, CBuffer& data, uint32_t trailer,
                               TrailerCheck intact);

    // IOReceiveBuffer (LastReception tells how it ended).
    BOOL Receive(CBuffer& data, CBuffer& request);
    Reception LastReception() const { return m_reception; }
    // The receptions since the last ResetTally.
    const ReceptionTally& Tally() const { return m_tally; }
    void ResetTally() { m_tally = ReceptionTally(); }

    // Shared by the framings.
    void AppendCRC(CBuffer& buffer, uint16_t wStart);
    BOOL CheckCRC(const CBuffer& buffer, uint16_t wStart);
    BOOL CheckLRC(const CBuffer& buffer, uint16_t wStart);
    // The LRC check of n bytes followed by the received LRC (the line of CheckLRC on a mismatch).
    static BOOL CheckLRC(const uint8_t* p, uint32_t n, uint8_t received);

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
    CModbusRequest m_request;
    fnmodel::Verdict m_verdict;
    uint32_t m_verdictKey = 0xFFFFFFFFu; // no verdict yet
    uint32_t m_framingBytes = 0;
    uint32_t m_perRequest = 0;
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
    bool m_bTransactionIds = false;

  private:
    // The lines of the answer check that its inline start writes.
    void LogWrongCpu(uint8_t byUnit) const;
    static BOOL WrongFunction(unsigned expected, unsigned received);

    Reception m_reception = Reception::NoAnswer;
    ReceptionTally m_tally;

    struct KeptRequest {
        bool used = false;
        uint16_t key = 0;
        CModbusRequest request;
    };
    std::unique_ptr<KeptRequest[]> m_kept; // made when first needed
    uint8_t m_byLastExceptionSlave = 0;
    SlaveStatus m_lastException{};
};

// CRC-16/MODBUS of n bytes; low byte is sent first. By folds of 16 bytes (carry-less
// multiplication) where the processor has them, else by tables, eight bytes per step.
uint16_t ModbusCRC16(const uint8_t* p, uint32_t n);
// Each way alone, for the test that holds them against each other: the tables; whether this
// processor folds; the folds (the tables where it does not, and for fewer than 16 bytes).
uint16_t ModbusCRC16Tables(const uint8_t* p, uint32_t n);
bool ModbusCRC16CanFold();
uint16_t ModbusCRC16Folded(const uint8_t* p, uint32_t n);
// LRC of n bytes: two's complement of their 8-bit sum.
uint8_t ModbusLRC(const uint8_t* p, uint32_t n);
