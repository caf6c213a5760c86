// Cross-check against pymodbus's framers: requests we build must decode there, answers it builds
// must decode here. The peer is a child process on pipes, stopped by its pid.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>

#include "FramingRig.h"

namespace {

// A full path is needed because execv does not search PATH. PeerAvailable tests the same path.
const char* const kPython = "/usr/bin/python3";

// Runs the peer script with stdin as input; returns false when it did not finish in time or failed.
class Peer {
  public:
    // Writes all the input, closes the child's stdin, then collects its stdout until end of file
    // or the 60 second limit. True requires a complete write, an end within the limit and exit
    // status 0. Output is appended to, so the caller passes an empty string, and it keeps what
    // arrived before a failure.
    bool Run(const std::vector<std::string>& args, const std::string& input, std::string& output) {
        // Index 0 is the read end and 1 the write end: the child reads from in[0] and writes to
        // out[1].
        int in[2], out[2];
        if (pipe(in) != 0) return false;
        if (pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // Once duplicated, the originals must go. A child still holding in[1] would keep its
            // own stdin open and never see the end of the input.
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            // The pointers refer to the strings in args, which stay alive until execv replaces the
            // process.
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(kPython));
            argv.push_back(const_cast<char*>(FRAMING_PEER_SCRIPT));
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(kPython, argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and buffered output
            // inherited from the test process, and the nonzero status makes the parent's Run
            // return false.
            _exit(127);
        }
        close(in[0]);
        // If the parent kept this write end open, the read loop would never reach end of file.
        close(out[1]);
        if (m_pid < 0) {
            close(in[1]);
            close(out[0]);
            return false;
        }
        // The input is a few kilobytes at most, far below a pipe's capacity.
        bool ok = write(in[1], input.data(), input.size()) == ssize_t(input.size());
        // Ends the child's input, so a script that reads until end of file can go on.
        close(in[1]);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buf[4096];
        while (ok) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ok = false;
                break;
            }
            pollfd p{out[0], POLLIN, 0};
            // A timeout or an interrupted poll returns to the top of the loop, where the deadline
            // decides whether to go on.
            if (poll(&p, 1, int(left.count())) <= 0) continue;
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            output.append(buf, size_t(n));
        }
        close(out[0]);
        int status = 0;
        // The kill has to precede waitpid, which would otherwise block for as long as a stuck
        // child runs.
        if (!ok) kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
        // A reaped pid may be reused by the system, so it is forgotten before the destructor could
        // signal it.
        m_pid = -1;
        return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // Each return from Run leaves m_pid at -1, so this acts only when an exception, for instance
    // from growing the output, leaves Run with the child still there.
    ~Peer() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

  private:
    pid_t m_pid = -1;
};

// A closing newline adds no empty entry, so the number of entries can be compared with the number
// of requests.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Spaces separate the fields of the peer's lines, so the bytes of a frame must form one unbroken
// word.
std::string Compact(const std::string& bytes) {
    std::string h = ToHex(bytes);
    h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
    return h;
}

const char* PeerName(Framing f) {
    return f == Framing::RTU ? "rtu" : f == Framing::ASCII ? "ascii" : "tcp";
}

// Looks only for an executable interpreter, not for an installed pymodbus.
bool PeerAvailable() {
    return access(kPython, X_OK) == 0;
}

Request WithN3(Request r, uint16_t n3) {
    r.n3 = n3;
    return r;
}

Request MaskWrite() {
    Request r = Write(22, DT_WORD, 4, {0x00F2, 0x0025});
    r.n2 = 1000;
    return r;
}

// Requests of every standard code pymodbus knows.
std::vector<Request> StandardRequests() {
    // 125 registers read and 123 written are the largest counts the Modbus protocol allows in one
    // request, so the longest frames are covered too. The user codes 61 to 63 and code 200 are
    // left out.
    return {
        Read(1, DT_BIT, 0x13, 17),
        Read(2, DT_BIT, 0xC4, 22),
        Read(3, DT_WORD, 0, 125),
        Read(4, DT_INT16, 8, 1),
        Read(7, DT_BYTE, 0, 1),
        WithN3(Read(20, DT_WORD, 1, 2), 4),
        Write(5, DT_BIT, 0xAC, {1}),
        Write(5, DT_BIT, 0xAD, {0}),
        Write(6, DT_WORD, 1, {3}),
        Write(15, DT_PACKED_COILS, 0x13, {1, 0, 1, 1, 0, 0, 1, 1, 1, 0}),
        Write(16, DT_WORD, 1, std::vector<uint16_t>(123, 0xBEEF)),
        WithN3(Write(21, DT_WORD, 7, {0x06AF, 0x04BE, 0x100D}), 4),
        MaskWrite(),
    };
}

class PymodbusCross : public ::testing::TestWithParam<Framing> {};

// Sends all frames to one peer run, one hex line each, and expects one line back per frame: OK,
// unit, transaction identifier, function code and the rest of the PDU.
TEST_P(PymodbusCross, OurRequestsDecodeThere) {
    if (!PeerAvailable()) GTEST_SKIP() << "no " << kPython;
    const Framing f = GetParam();
    Rig rig(f);
    // Each TCP request carries the next transaction identifier; pymodbus must read it back.
    std::string input;
    struct Expected {
        std::string unitTidFunction;
        std::string body;
    };
    std::vector<Expected> expected;
    // Follows the layer's own counter, which starts at 0 in a new rig and advances with each
    // build. The serial framings are expected to report a constant instead, 1 for RTU and 0 for
    // ASCII.
    uint16_t tid = 0;
    for (const Request& r : StandardRequests()) {
        ASSERT_EQ(rig.Build(r), S_OK);
        const std::string frame = Str(rig.request);
        input += Compact(frame) + "\n";
        // The PDU after the function code, as our frame holds it.
        std::string pdu;
        // Unit and function code go from the front and two CRC bytes from the end, four in all.
        if (f == Framing::RTU) pdu = frame.substr(2, frame.size() - 4);
        // The seven header bytes, unit included, and the function code make eight.
        if (f == Framing::TCP) pdu = frame.substr(8);
        // Five characters go from the front (the colon, two digits of unit, two of function) and
        // four from the end (two of LRC, CR and LF), nine in all.
        if (f == Framing::ASCII) pdu = Hex(frame.substr(5, frame.size() - 9));
        const unsigned code = r.code;
        expected.push_back({"1 " + std::to_string(f == Framing::TCP ? tid : (f == Framing::RTU ? 1 : 0)) +
                                " " + std::to_string(code),
                            Compact(pdu)});
        ++tid;
    }
    Peer peer;
    std::string out;
    ASSERT_TRUE(peer.Run({"decode", PeerName(f)}, input, out)) << out;
    const std::vector<std::string> lines = Lines(out);
    // Must stop the test on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(lines.size(), expected.size()) << out;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string want = "OK " + expected[i].unitTidFunction + " " + expected[i].body;
        EXPECT_EQ(lines[i], want) << "request " << i;
    }
}

// The peer prints one line per answer, its name, a space and the frame in hex. Each row then
// builds the matching request and feeds that frame to a layer.
TEST_P(PymodbusCross, TheirAnswersDecodeHere) {
    if (!PeerAvailable()) GTEST_SKIP() << "no " << kPython;
    const Framing f = GetParam();
    Peer peer;
    std::string out;
    ASSERT_TRUE(peer.Run({"build", PeerName(f)}, "", out)) << out;
    std::map<std::string, std::string> frames;
    for (const std::string& line : Lines(out)) {
        const size_t sp = line.find(' ');
        // A line without a space holds no name and frame, so it is passed over.
        if (sp == std::string::npos) continue;
        const std::string hex = line.substr(sp + 1);
        frames[line.substr(0, sp)] = Hex(hex); // ASCII frames come as the hex of their text
    }

    const std::vector<uint16_t> tenCoils = {1, 0, 1, 1, 0, 0, 1, 1, 1, 0};
    struct Row {
        const char* name;
        Request request;
        bool ok;
        const char* data;
    } rows[] = {
        {"read_coils", Read(1, DT_BIT, 0, 10), true, "CD 01"},
        {"read_discrete_inputs", Read(2, DT_BIT, 0, 10), true, "CD 01"},
        {"read_holding_registers", Read(3, DT_WORD, 0, 2), true, "12 34 00 01"},
        {"read_input_registers", Read(4, DT_WORD, 0, 1), true, "00 0A"},
        {"read_exception_status", Read(7, DT_BYTE, 0, 1), true, "6D"},
        {"write_single_coil", Write(5, DT_BIT, 0xAC, {1}), true, "AC FF 00"},
        {"write_single_register", Write(6, DT_WORD, 1, {3}), true, "01 00 03"},
        {"write_multiple_coils", Write(15, DT_PACKED_COILS, 0x13, tenCoils), true, "13 00 0A"},
        {"write_multiple_registers", Write(16, DT_WORD, 1, {0x000A, 0x0102}), true, "01 00 02"},
        {"write_file_record", WithN3(Write(21, DT_WORD, 7, {0x06AF, 0x04BE}), 4), true,
         "06 00 04 00 07 00 02 06 AF 04 BE"},
        {"mask_write_register", MaskWrite(), true, ""},
        {"exception", Read(3, DT_WORD, 0, 1), false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Checked before the lookup below, since operator[] on a map would quietly insert an empty
        // frame for a missing name.
        ASSERT_EQ(frames.count(row.name), 1u) << out;
        // A new rig per row puts the TCP transaction identifier back to 0, the value each of the
        // peer's frames must therefore carry, and keeps a recorded exception from reaching the
        // next row.
        Rig rig(f);
        ASSERT_EQ(rig.Build(row.request), S_OK);
        EXPECT_EQ(rig.Receive(frames[row.name]), row.ok ? TRUE : FALSE) << ToHex(frames[row.name]);
        EXPECT_EQ(rig.host.io.Remaining(), 0u);
        if (row.ok) {
            EXPECT_EQ(ToHex(Str(rig.data)), ToHex(Hex(row.data)));
        } else {
            // Exception code 2 is ILLEGAL DATA ADDRESS, recorded for slave 1.
            EXPECT_EQ(rig.layer->aSlaveStatus[1].byException, 2);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Framings, PymodbusCross,
                         ::testing::Values(Framing::RTU, Framing::ASCII, Framing::TCP),
                         [](const ::testing::TestParamInfo<Framing>& p) {
                             return std::string(FramingName(p.param));
                         });

} // namespace
