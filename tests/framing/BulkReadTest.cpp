// Answers read on a link that reads byte by byte (the interface's default) and on one that
// delivers a whole piece per call give the same: the host's sgetsUpTo, and the serial framings'
// decoding of an answer by its content.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PduLayer.h"
#include "ScriptedLink.h"
#include "TestSupport.h"
#include "framing/ModbusFramings.h"

namespace {

// Each test feeds a script of answer bytes to a link, lets a reader loose on it and compares the
// result, the bytes, the log lines and what stays unread. For GetMBBytes the reference is a run of
// GetMBByte over the same script; ReceivePDU and the serial framings have tables of expected
// results that both links must meet. Host selects the link, and each table case gets a fresh one,
// so no read position carries over. Log capture brackets the reading, so lines from setup do not
// enter the comparison.
const char kNoByte[] = "Error: GetMBByte failed!";
const char kNoRoom[] = "IOReceiveBuffer error: answer does not fit into the receive buffer!";

// Steps of 7 modulo 256 do not repeat within 256 bytes (01, 08, 0F and so on), so a lost, doubled
// or displaced byte shows up in a comparison.
std::string Counting(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(i * 7 + 1);
    return s;
}

std::string AsText(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    // The unsigned loop variable matters: with a signed char, bytes from 80h up would give a
    // negative index into digits.
    for (unsigned char b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// A link like the kit's: whatever is there of a piece comes in one call, and the count says how
// much, also when the piece is cut short.
class BulkIO : public ScriptedIO {
  public:
    using ScriptedIO::ScriptedIO;
    // Asked for 6 bytes with 3 left, this delivers 3, sets the count to 3 and returns E_FAIL. A
    // caller must therefore take the count into account on failure too. Refused calls are counted
    // in bulkReads as well.
    HRESULT ReadBytesUpTo(uint8_t* dst, int32_t count, int32_t* pGot) override {
        ++bulkReads;
        *pGot = 0;
        if (count <= 0) return E_INVALIDARG;
        // Since take never exceeds what is left, pos cannot pass the end of the script and the
        // unsigned subtraction cannot wrap.
        const size_t take = std::min(script.size() - pos, size_t(count));
        std::memcpy(dst, script.data() + pos, take);
        pos += take;
        *pGot = int32_t(take);
        return take == size_t(count) ? S_OK : E_FAIL;
    }
    int bulkReads = 0;
};

enum class Link { Bytewise, Bulk };

const char* LinkName(Link l) {
    return l == Link::Bulk ? "bulk" : "bytewise";
}

// A host whose link is either the scripted one (byte by byte) or the bulk one.
class Host : public ScriptHost {
  public:
    // For Bytewise the interface pointer stays as ScriptHost set it. The active pointer must
    // follow the same choice, because tests feed and measure the link through it while the layer
    // reads through m_pIOInterface.
    explicit Host(Link l) : bulk(this) {
        if (l == Link::Bulk) m_pIOInterface = &bulk;
        active = l == Link::Bulk ? static_cast<ScriptedIO*>(&bulk) : &io;
    }
    // The bulk member is destroyed before the base class destructor runs, so the pointer is
    // cleared first and the base never sees a link that is gone.
    ~Host() override { m_pIOInterface = nullptr; }
    BulkIO bulk;
    ScriptedIO* active;
};

// ---------------------------------------------------------------------------------------------
// Links that misreport their count: the host believes no more than it asked for, and a success
// with bytes missing is none.
class LyingIO : public ScriptedIO {
  public:
    using ScriptedIO::ScriptedIO;
    // Fills the whole piece asked for, whatever it reports, so a wrong count never comes with a
    // write beyond dst. The count must not be negative, since it is cast to size_t for the fill.
    HRESULT ReadBytesUpTo(uint8_t* dst, int32_t count, int32_t* pGot) override {
        std::memset(dst, 0x11, size_t(count));
        *pGot = reported;
        return result;
    }
    // Set independently of result, so a case can pair a success with a short count or a failure
    // with a negative one.
    int32_t reported = 0;
    HRESULT result = S_OK;
};

// The host clamps the count to the range from 0 to the bytes asked for: 9 of 4 becomes 4 and the
// success stands, while -3 becomes 0. A success with 2 of 4 bytes turns into E_FAIL, yet the 2
// stays visible. A failure keeps the link's own code.
TEST(SgetsUpTo, CountIsBoundedAndChecked) {
    struct Case {
        const char* name;
        int32_t reported;
        HRESULT result;
        HRESULT expected;
        int32_t got;
    } cases[] = {
        {"honest", 4, S_OK, S_OK, 4},
        {"success with bytes missing", 2, S_OK, E_FAIL, 2},
        {"more than asked", 9, S_OK, S_OK, 4},
        {"negative count", -3, E_FAIL, E_FAIL, 0},
        {"failure keeps its code", 1, E_POINTER, E_POINTER, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct LyingHost : ScriptHost {
            LyingHost() : lying(this) { m_pIOInterface = &lying; }
            // Cleared for the same reason as in Host: lying is destroyed before the base class
            // part.
            ~LyingHost() override { m_pIOInterface = nullptr; }
            LyingIO lying;
        } host;
        host.lying.reported = c.reported;
        host.lying.result = c.result;
        uint8_t dst[4];
        int32_t got = -1;
        EXPECT_EQ(host.sgetsUpTo(dst, 4, got), c.expected);
        EXPECT_EQ(got, c.got);
    }
}

TEST(SgetsUpTo, RefusesBadArguments) {
    Host host(Link::Bulk);
    host.bulk.Feed(Hex("01 02"));
    uint8_t dst[2];
    int32_t got = -1;
    // A zero count is refused as an error, not treated as an empty success, and the count is still
    // set to 0.
    EXPECT_EQ(host.sgetsUpTo(dst, 0, got), E_INVALIDARG);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(host.sgetsUpTo(nullptr, 2, got), E_POINTER);
    EXPECT_EQ(host.bulk.Remaining(), 2u) << "nothing read";
    // The interface's own default refuses what the host would never pass.
    ScriptedIO plain(&host);
    // Called on the link directly, because the host's own checks would stop these arguments before
    // they reached it.
    EXPECT_EQ(plain.ReadBytesUpTo(dst, 2, nullptr), E_POINTER);
    EXPECT_EQ(plain.ReadBytesUpTo(nullptr, 2, &got), E_POINTER);
    EXPECT_EQ(plain.ReadBytesUpTo(dst, -1, &got), E_INVALIDARG);
}

// ---------------------------------------------------------------------------------------------
// A bare PDU (no checksum) on both links: the data as the answer carries them, also when the
// answer is cut short or the caller's buffer has no room for them.
struct PduCase {
    const char* name;
    bool write; // the request: a single register write, else a read of 125 registers
    std::string answer;
    uint32_t dataFill; // bytes already in the data buffer
    bool reverse;
    bool ok;
    std::string data; // afterwards, beyond the fill
    std::vector<std::string> log;
    size_t unread;
};

std::vector<PduCase> PduCases() {
    const std::string regs = Counting(250);
    const std::string head = Hex("01 03 FA");
    const uint32_t cap = CBuffer::CAPACITY;
    std::string reversed(regs.rbegin(), regs.rend());
    return {
        {"125 registers", false, head + regs, 0, false, true, regs, {}, 0},
        {"more on the line", false, head + regs + Hex("AA BB"), 0, false, true, regs, {}, 2},
        {"cut short", false, head + regs.substr(0, 100), 0, false, false, "", {kNoByte}, 0},
        {"only the count", false, head, 0, false, false, "", {kNoByte}, 0},
        {"echo", true, Hex("01 06 00 05 12 34"), 0, false, true, Hex("05 12 34"), {}, 0},
        {"echo cut short", true, Hex("01 06 00 05"), 0, false, false, "", {kNoByte}, 0},
        {"reversed with its closing zero",
         false,
         head + regs,
         0,
         true,
         true,
         reversed + std::string(1, '\0'),
         {},
         0},
        // No room for the data: refused whole, nothing delivered, and the line waited on.
        {"data buffer full", false, head + regs, cap - 2, false, false, "", {kNoRoom}, 0},
        {"data buffer without room", false, head + regs, cap, false, false, "", {kNoRoom}, 0},
    };
}

TEST(PduBulk, SameDataOnBothLinks) {
    for (const PduCase& c : PduCases()) {
        for (Link l : {Link::Bytewise, Link::Bulk}) {
            SCOPED_TRACE(std::string(c.name) + ", " + LinkName(l));
            Host host(l);
            PduLayer layer(&host, 250);
            CModbusFunction req = {};
            (c.write ? req.byWriteCode : req.byReadCode) = c.write ? 6 : 3;
            req.byDataType = DT_WORD;
            req.byDataTypeSize = 2;
            req.wAddress = 5;
            req.wCount = c.write ? 1 : 125;
            req.byCpu = 1;
            OwnedValue value;
            hvDim(value.h, HV_TYPE_VARIANT_ARRAY, 1);
            hvSetElemU16(value.h, 0, 0x1234);
            CBuffer request;
            ASSERT_EQ(layer.BuildFrame(req, request, c.write ? TRUE : FALSE, value.h, 0), S_OK);
            layer.bReverseFrame = c.reverse;
            host.active->Feed(c.answer);
            CBuffer data;
            for (uint32_t i = 0; i < c.dataFill; ++i)
                data.Append(0xEE);
            LogCaptureBegin();
            EXPECT_EQ(layer.Receive(data, request), c.ok ? TRUE : FALSE);
            EXPECT_EQ(LogCaptureEnd(), c.log);
            const uint32_t n = std::min<uint32_t>(data.m_dwCount, CBuffer::CAPACITY);
            EXPECT_EQ(n, std::min(c.dataFill, uint32_t(CBuffer::CAPACITY)) + uint32_t(c.data.size()));
            EXPECT_EQ(ToHex(std::string(reinterpret_cast<const char*>(data.Data()) + std::min(c.dataFill, n),
                                        n - std::min(c.dataFill, n))),
                      ToHex(c.data));
            EXPECT_EQ(host.active->Remaining(), c.unread);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The serial framings end to end on both links: a 125-register answer, and one cut short in its
// checksum.
CModbusFunction ReadRegisters(uint16_t count) {
    // Empty braces zero the remaining fields, so a test sets only what a plain read of words
    // needs.
    CModbusFunction req = {};
    req.byReadCode = 3;
    req.byDataType = DT_WORD;
    req.byDataTypeSize = 2;
    req.wCount = count;
    req.byCpu = 1;
    return req;
}

std::string RtuAnswer(const std::string& pdu) {
    // The checksum covers the whole PDU including the slave number, and goes on the line low byte
    // first.
    const uint16_t crc = ModbusCRC16(reinterpret_cast<const uint8_t*>(pdu.data()), uint32_t(pdu.size()));
    return pdu + char(crc & 0xFF) + char(crc >> 8);
}

std::string AsciiAnswer(const std::string& pdu) {
    // The LRC is taken over the binary bytes, before they become hex text; the colon and the line
    // end are not part of it.
    const uint8_t lrc = ModbusLRC(reinterpret_cast<const uint8_t*>(pdu.data()), uint32_t(pdu.size()));
    return ":" + AsText(pdu + char(lrc)) + "\r\n";
}

// The PDU has 253 bytes, so the RTU answer has 255 and the cut one 254, ending after the first
// checksum byte. The ASCII answer has 511 characters: a colon, 506 digits, 2 LRC digits and the
// line end. Cutting at 1 + 2 * 253 + 2 = 509 removes exactly the line end. That cut fails without
// a log line, whereas two other characters in its place are accepted with a warning.
TEST(SerialFramingsBulk, WholeAnswerAndOneCutInItsChecksum) {
    const std::string regs = Counting(250);
    const std::string pdu = Hex("01 03 FA") + regs;
    struct Case {
        const char* name;
        bool ascii;
        std::string answer;
        bool ok;
        std::vector<std::string> log;
        bool reverse = false; // frame order: the data reversed, then a zero byte
    } cases[] = {
        {"rtu", false, RtuAnswer(pdu), true, {}},
        {"rtu without its last byte", false, RtuAnswer(pdu).substr(0, pdu.size() + 1), false, {kNoByte}},
        {"rtu without its checksum", false, pdu, false, {kNoByte}},
        {"rtu in frame order", false, RtuAnswer(pdu), true, {}, true},
        {"ascii", true, AsciiAnswer(pdu), true, {}},
        {"ascii without its line end", true, AsciiAnswer(pdu).substr(0, 1 + 2 * pdu.size() + 2), false, {}},
        {"ascii with another line end",
         true,
         AsciiAnswer(pdu).substr(0, 1 + 2 * pdu.size() + 2) + "\n\n",
         true,
         {"Warning: invalid termination (AAh)!"}},
    };
    for (const Case& c : cases) {
        for (Link l : {Link::Bytewise, Link::Bulk}) {
            SCOPED_TRACE(std::string(c.name) + ", " + LinkName(l));
            Host host(l);
            std::unique_ptr<CModbusLayer> layer;
            if (c.ascii)
                layer = std::make_unique<CModbusASCIILayer>(FALSE, &host);
            else
                layer = std::make_unique<CModbusRTULayer>(FALSE, &host);
            layer->byCpu = 1;
            CModbusFunction req = ReadRegisters(125);
            CBuffer request, data;
            // Must come before the next assignment, which would otherwise be overwritten. The
            // built request is also what IOReceiveBuffer is given to go with the answer.
            ASSERT_EQ(layer->BuildFrame(req, request, FALSE, 0, 0), S_OK);
            layer->bReverseFrame = c.reverse; // the request sets it, as its function says
            host.active->Feed(c.answer);
            LogCaptureBegin();
            EXPECT_EQ(layer->IOReceiveBuffer(data, request), c.ok ? TRUE : FALSE);
            EXPECT_EQ(LogCaptureEnd(), c.log);
            // After a failure only the return value and the log are fixed here; what data then
            // holds is left open.
            if (c.ok) {
                // In frame order the result has 251 bytes: the 250 data bytes from last to first,
                // then the closing zero.
                const std::string expected =
                    c.reverse ? std::string(regs.rbegin(), regs.rend()) + '\0' : regs;
                EXPECT_EQ(ToHex(data), ToHex(expected));
            }
        }
    }
}

} // namespace
