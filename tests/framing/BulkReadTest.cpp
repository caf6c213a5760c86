// Bulk reads of answer bytes against the byte-by-byte reading they replace: GetMBBytes of the base
// layer and of ASCII, the host's sgetsUpTo, and ReceivePDU and the serial framings on a link that
// reads byte by byte (the interface's default) and on one that delivers a whole piece per call.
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

// Plain runs PduLayer, where a byte on the line is a byte of data; ASCII needs two hex characters
// on the line for each.
enum class Kind { Plain, ASCII };

std::unique_ptr<CModbusLayer> MakeLayer(Kind k, CDriverHost* host) {
    if (k == Kind::ASCII) return std::make_unique<CModbusASCIILayer>(FALSE, host);
    return std::make_unique<PduLayer>(host, 250);
}

struct Outcome {
    bool ok;
    std::string bytes;
    std::vector<std::string> log;
    // Compared as well as the bytes: a reader that takes too much from the line would otherwise go
    // unnoticed, although it eats into the next field or answer.
    size_t unread;
};

// n calls of GetMBByte, stopping at the first that fails: what GetMBBytes must give.
Outcome ByteByByte(Kind k, const std::string& script, uint32_t n) {
    Host host(Link::Bytewise);
    auto layer = MakeLayer(k, &host);
    host.io.Feed(script);
    Outcome o{true, {}, {}, 0};
    LogCaptureBegin();
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b = 0;
        // A failing call adds nothing to bytes, but the bytes read before it stay. GetMBBytes has
        // to report the same partial result.
        if (!layer->GetMBByte(b)) {
            o.ok = false;
            break;
        }
        o.bytes += char(b);
    }
    o.log = LogCaptureEnd();
    o.unread = host.io.Remaining();
    return o;
}

Outcome Bulk(Kind k, Link l, const std::string& script, uint32_t n) {
    Host host(l);
    auto layer = MakeLayer(k, &host);
    host.active->Feed(script);
    // The 8 extra bytes are a guard zone checked below. They also keep the vector non-empty when n
    // is 0.
    std::vector<uint8_t> dst(n + 8, 0xEE);
    // A start value far above any n used here, so a GetMBBytes that leaves the count unset fails
    // the check against n.
    uint32_t got = 12345;
    LogCaptureBegin();
    Outcome o{layer->GetMBBytes(dst.data(), n, got) != FALSE, {}, {}, 0};
    o.log = LogCaptureEnd();
    o.unread = host.active->Remaining();
    EXPECT_LE(got, n);
    // The clamp keeps the copy inside dst even when the count is wrong, so the test reports a
    // failure instead of reading past the vector.
    o.bytes.assign(reinterpret_cast<const char*>(dst.data()), std::min(got, n));
    for (size_t i = n; i < dst.size(); ++i)
        EXPECT_EQ(dst[i], 0xEE) << "written beyond the n bytes asked for, at " << i;
    return o;
}

struct ReadCase {
    const char* name;
    Kind kind;
    std::string script;
    // Bytes asked for, not characters: an ASCII script needs 2 * n characters to satisfy it.
    uint32_t n;
};

// The table holds no expected results, since ByteByByte supplies them; a new case needs only a
// script and a count. The last case cuts 600 hex characters to 599, which leaves 299 whole pairs
// and a single digit, so the shortage comes late in a long read.
std::vector<ReadCase> ReadCases() {
    return {
        {"plain exact", Kind::Plain, Hex("01 02 03 04"), 4},
        {"plain more on the line", Kind::Plain, Hex("01 02 03 04 05"), 3},
        {"plain short", Kind::Plain, Hex("01 02 03"), 6},
        {"plain silent", Kind::Plain, "", 3},
        {"plain nothing asked", Kind::Plain, Hex("01"), 0},
        {"plain 255 bytes", Kind::Plain, Counting(255), 255},
        {"plain 255 of 254", Kind::Plain, Counting(254), 255},
        {"ascii exact", Kind::ASCII, "0A1b2C", 3},
        {"ascii more on the line", Kind::ASCII, "0A1B2C3D", 2},
        {"ascii pair cut short", Kind::ASCII, "0A1", 2},
        {"ascii short by pairs", Kind::ASCII, "0A1B", 4},
        {"ascii silent", Kind::ASCII, "", 1},
        {"ascii nothing asked", Kind::ASCII, "0A", 0},
        // A character that is no hex digit is refused, with a line, wherever it comes.
        {"ascii no digits", Kind::ASCII, "\r\n", 1},
        {"ascii no digit in the second pair", Kind::ASCII, "0Azz", 2},
        // More than one piece of the decoding buffer.
        {"ascii 300 bytes", Kind::ASCII, AsText(Counting(300)), 300},
        {"ascii 300 of 299 and a half", Kind::ASCII, AsText(Counting(300)).substr(0, 599), 300},
    };
}

TEST(GetMBBytes, GivesWhatGetMBByteGivesByteByByte) {
    for (const ReadCase& c : ReadCases()) {
        const Outcome want = ByteByByte(c.kind, c.script, c.n);
        // The reference always comes from the bytewise link. Running GetMBBytes on that link too
        // covers the interface's default ReadBytesUpTo, not just the bulk override.
        for (Link l : {Link::Bytewise, Link::Bulk}) {
            SCOPED_TRACE(std::string(c.name) + ", " + LinkName(l));
            const Outcome got = Bulk(c.kind, l, c.script, c.n);
            EXPECT_EQ(got.ok, want.ok);
            EXPECT_EQ(ToHex(got.bytes), ToHex(want.bytes));
            EXPECT_EQ(got.log, want.log);
            EXPECT_EQ(got.unread, want.unread);
        }
    }
}

// The comparison above would also pass if GetMBBytes fetched single bytes from a bulk link. Only
// the call counters show that 255 bytes cost one ReadBytesUpTo and no single-byte read.
TEST(GetMBBytes, OneLinkReadPerPieceOnABulkLink) {
    Host host(Link::Bulk);
    PduLayer layer(&host, 250);
    host.bulk.Feed(Counting(255));
    uint8_t dst[255];
    uint32_t got = 0;
    ASSERT_TRUE(layer.GetMBBytes(dst, 255, got));
    EXPECT_EQ(got, 255u);
    EXPECT_EQ(host.bulk.bulkReads, 1);
    EXPECT_EQ(host.bulk.reads, 0);
}

TEST(GetMBBytes, RefusesWithoutHostOrLink) {
    uint8_t dst[4];
    // Starts at a value other than 0, so the check in the first block proves that a refusal resets
    // the count.
    uint32_t got = 7;
    {
        // Without a host there is nothing to write the sgets line, so the layer's own message
        // stands alone.
        PduLayer orphan(nullptr, 250);
        LogCaptureBegin();
        EXPECT_FALSE(orphan.GetMBBytes(dst, 4, got));
        EXPECT_EQ(LogCaptureEnd(), std::vector<std::string>{kNoByte});
        EXPECT_EQ(got, 0u);
    }
    {
        Host host(Link::Bulk);
        PduLayer layer(&host, 250);
        // Disconnected only after the layer exists, so the refusal comes from the read itself. The
        // host logs its line first and the base layer adds its own.
        host.Disconnect();
        LogCaptureBegin();
        EXPECT_FALSE(layer.GetMBBytes(dst, 4, got));
        EXPECT_EQ(LogCaptureEnd(),
                  (std::vector<std::string>{"sgets failed, I/O interface is not connected!", kNoByte}));
    }
    {
        Host host(Link::Bulk);
        // The ASCII layer passes the host's line on without adding kNoByte, so here a single line
        // is expected.
        CModbusASCIILayer layer(FALSE, &host);
        host.Disconnect();
        LogCaptureBegin();
        EXPECT_FALSE(layer.GetMBBytes(dst, 4, got));
        EXPECT_EQ(LogCaptureEnd(), std::vector<std::string>{"sgets failed, I/O interface is not connected!"});
        EXPECT_EQ(got, 0u);
    }
}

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
// ReceivePDU on both links: data and frame as the byte-by-byte reading leaves them, also when the
// answer is cut short or a buffer runs out of room.
struct PduCase {
    const char* name;
    std::string answer;
    // Filling a buffer beforehand sets how much room is left: a fill of CAPACITY - 2 leaves two
    // bytes.
    uint32_t dataFill, frameFill; // bytes already in the buffers
    bool reverse;
    bool ok;
    std::string data, frame; // afterwards, beyond the fill
    std::vector<std::string> log;
    size_t unread;
};

// The unread figures follow from reading up to the byte that no longer fits. With two data bytes
// of room, 3 head bytes and 3 data bytes are taken from 253, which leaves 247. With five bytes of
// frame room, the head and two data bytes fit; the third reaches data but not the frame, so data
// ends one byte longer. With no data room the first data byte is already refused, after 4 bytes,
// which leaves 249.
std::vector<PduCase> PduCases() {
    const std::string regs = Counting(250);
    // The last byte, FAh, is the byte count 250 and must match the length of regs, two bytes for
    // each of the 125 registers.
    const std::string head = Hex("01 03 FA");
    const uint32_t cap = CBuffer::CAPACITY;
    std::string reversed(regs.rbegin(), regs.rend());
    return {
        {"125 registers", head + regs, 0, 0, false, true, regs, head + regs, {}, 0},
        {"more on the line", head + regs + Hex("AA BB"), 0, 0, false, true, regs, head + regs, {}, 2},
        {"cut short",
         head + regs.substr(0, 100),
         0,
         0,
         false,
         false,
         regs.substr(0, 100),
         head + regs.substr(0, 100),
         {kNoByte},
         0},
        {"only the count", head, 0, 0, false, false, "", head, {kNoByte}, 0},
        {"echo",
         Hex("01 06 00 05 12 34"),
         0,
         0,
         false,
         true,
         Hex("05 12 34"),
         Hex("01 06 00 05 12 34"),
         {},
         0},
        {"echo cut short",
         Hex("01 06 00 05"),
         0,
         0,
         false,
         false,
         Hex("05"),
         Hex("01 06 00 05"),
         {kNoByte},
         0},
        {"reversed with its closing zero",
         head + regs,
         0,
         0,
         true,
         true,
         reversed + std::string(1, '\0'),
         head + regs,
         {},
         0},
        // Room for 2 data bytes: the third is read and refused, the rest stays on the line.
        {"data buffer full",
         head + regs,
         cap - 2,
         0,
         false,
         false,
         regs.substr(0, 2),
         head + regs.substr(0, 2),
         {kNoRoom},
         247},
        {"frame buffer full",
         head + regs,
         0,
         cap - 5,
         false,
         false,
         regs.substr(0, 3),
         head + regs.substr(0, 2),
         {kNoRoom},
         247},
        {"data buffer without room", head + regs, cap, 0, false, false, "", head, {kNoRoom}, 249},
    };
}

TEST(ReceivePDUBulk, SameBuffersOnBothLinks) {
    for (const PduCase& c : PduCases()) {
        for (Link l : {Link::Bytewise, Link::Bulk}) {
            SCOPED_TRACE(std::string(c.name) + ", " + LinkName(l));
            Host host(l);
            PduLayer layer(&host, 250);
            // Matches the 01h that opens each scripted answer.
            layer.byCpu = 1;
            layer.bReverseFrame = c.reverse;
            host.active->Feed(c.answer);
            CBuffer data, frame, request;
            for (uint32_t i = 0; i < c.dataFill; ++i)
                data.Append(0xEE);
            for (uint32_t i = 0; i < c.frameFill; ++i)
                frame.Append(0xEE);
            LogCaptureBegin();
            EXPECT_EQ(layer.ReceivePDU(data, frame, request), c.ok ? TRUE : FALSE);
            EXPECT_EQ(LogCaptureEnd(), c.log);
            // Returns what was added behind the fill. The count is limited to CAPACITY so that a
            // wrong one cannot lead the copy out of the buffer before the checks below report it,
            // and min(fill, n) yields an empty string if the count fell below the fill.
            const auto tail = [](const CBuffer& b, uint32_t fill) {
                const uint32_t n = std::min<uint32_t>(b.m_dwCount, CBuffer::CAPACITY);
                return std::string(reinterpret_cast<const char*>(b.Data()) + std::min(fill, n),
                                   n - std::min(fill, n));
            };
            EXPECT_EQ(ToHex(tail(data, c.dataFill)), ToHex(c.data));
            EXPECT_EQ(ToHex(tail(frame, c.frameFill)), ToHex(c.frame));
            EXPECT_LE(data.m_dwCount, uint32_t(CBuffer::CAPACITY));
            EXPECT_LE(frame.m_dwCount, uint32_t(CBuffer::CAPACITY));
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
