// The driver-host base: COM identity and lifetime, the link's lifecycle, transfers, byte reads and
// the bounded event queue.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "Events.h"
#include "FakeHost.h"

namespace {

// Exercises CDriverHost from the outside, with either a FakeIO or a real TCP link to a closed port
// behind it, and checks results, counters and log lines. Hosts made with new end through Release,
// while those on the stack must keep their first reference. Tests that attach a fake link detach
// it before the host ends, unless closing it is the point of the test. Event tests queue with
// AddEvent and read back through Drain, which takes the same DriverIORequest route as a tag read.
// The log is shared by the whole process, so log tests depend on the order in which hosts are
// created and released.
std::vector<std::string> Captured(const std::vector<std::string>& lines, const std::string& text) {
    std::vector<std::string> hits;
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) hits.push_back(l);
    return hits;
}

TEST(HostIdentity, QueryInterfaceAnswersOnlyItsTwoInterfaces) {
    const IID other = {0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct Case {
        const char* name;
        const IID* iid;
        HRESULT hr;
        bool self;
    } cases[] = {
        {"IUnknown", &IID_IUnknown, S_OK, true},
        {"IIOHost", &IID_IIOHost, S_OK, true},
        {"other", &other, E_NOINTERFACE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHost* host = new TestHost;
        // Starts non-null, so the refused query has to clear the pointer for the check below to
        // pass.
        void* out = reinterpret_cast<void*>(uintptr_t(0x1));
        EXPECT_EQ(c.hr, host->QueryInterface(*c.iid, &out));
        if (c.self) {
            // Both identifiers must give the same pointer, since COM compares objects by their
            // IUnknown address.
            EXPECT_EQ(static_cast<IIOHost*>(host), out);
            EXPECT_EQ(1u, host->Release()) << "a successful query adds one reference";
        } else {
            EXPECT_EQ(nullptr, out);
        }
        // Reaching 0 here also shows that a refused query added no reference: the host starts at
        // 1, and 1 - 1 = 0.
        EXPECT_EQ(0u, host->Release());
    }
    // This host is on the stack, so its count must not be released to zero, which would delete it.
    TestHost host;
    EXPECT_EQ(E_POINTER, host.QueryInterface(IID_IIOHost, nullptr));
}

TEST(HostIdentity, LastReleaseDestroys) {
    bool destroyed = false;
    TestHost* host = new TestHost(0, &destroyed);
    EXPECT_EQ(2u, host->AddRef());
    EXPECT_EQ(1u, host->Release());
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(0u, host->Release());
    EXPECT_TRUE(destroyed);
}

TEST(HostIdentity, FixedAnswersToTheKit) {
    TestHost host;
    uint32_t v = 0, min = 0;
    EXPECT_EQ(S_OK, host.GetVersion(&v, &min));
    EXPECT_EQ(0x109u, v);
    EXPECT_EQ(0x106u, min);
    EXPECT_EQ(E_POINTER, host.GetVersion(nullptr, &min));
    IIOHost& kit = host; // called through the interface's table, as the kit does
    const HRESULT answers[] = {kit.IOHostStub1(),  kit.IOHostStub2(),  kit.IOHostStub3(), kit.IOHostStub4(7),
                               kit.IOHostStub5(7), kit.IOHostStub6(7), kit.IOHostStub7(7)};
    const HRESULT expected[] = {S_OK, S_OK, E_FAIL, S_OK, S_OK, E_FAIL, S_OK};
    // The length of answers bounds the loop for both arrays, so a new stub needs an entry at the
    // same index in each.
    for (size_t i = 0; i < sizeof answers / sizeof answers[0]; ++i)
        EXPECT_EQ(expected[i], answers[i]) << "stub " << i;
}

// ---------------------------------------------------------------------------------------------
// The link's lifecycle through the kit (a TCP link to a closed loopback port needs no peer).

class HostLink : public ::testing::Test {
  protected:
    void SetUp() override {
        port = ClosedLoopbackPort();
        ASSERT_GT(port, 0);
        // StartOffline is 1, so StartIO(false) opens nothing while StartIO(true) still builds the
        // link. The recovery period of an hour far outlasts a test.
        Settings s = {{"IO.Type", "Ethernet"},
                      {"IO.Ethernet.MainIP", "127.0.0.1"},
                      {"IO.Ethernet.MainPort", std::to_string(port)},
                      {"IO.Ethernet.PingTimeoutMs", "500"},
                      {"IO.RecoverPeriodSec", "3600"},
                      {"IO.StartOffline", "1"}};
        ASSERT_TRUE(WriteSettings(settings, s));
    }
    int port = 0;
    Value settings;
};

TEST_F(HostLink, UnforcedStartStaysOfflineAndSaysSo) {
    TestHost host(settings);
    LogCaptureBegin();
    // The result 1 is not negative, so SUCCEEDED accepts it; a caller that needs the link has to
    // check the value or IOInterface.
    EXPECT_EQ(1, host.StartIO(false));
    auto lines = LogCaptureEnd();
    EXPECT_EQ(nullptr, host.IOInterface());
    EXPECT_EQ(1u, Captured(lines, "I/O Interface not activated, the driver is OFFLINE!!!").size());
}

TEST_F(HostLink, ForcedStartIgnoresStartOfflineAndSecondStartIsRefused) {
    TestHost host(settings);
    ASSERT_TRUE(SUCCEEDED(host.StartIO(true)));
    // Kept to show that the refused starts below neither replace nor drop the running link.
    IIOInterface* first = host.IOInterface();
    ASSERT_NE(nullptr, first);
    // Starting succeeds without a peer: the link object exists, but it is not connected.
    EXPECT_FALSE(host.IsConnected()) << "nobody listens on port " << port;
    EXPECT_EQ(E_FAIL, host.StartIO(true));
    EXPECT_EQ(E_FAIL, host.StartIO(false));
    EXPECT_EQ(first, host.IOInterface());
    EXPECT_EQ(S_OK, host.StopIO());
    EXPECT_EQ(nullptr, host.IOInterface());
    EXPECT_EQ(1, host.stopped);
}

TEST_F(HostLink, UnusableSettingsLeaveTheHostOffline) {
    Value bad;
    ASSERT_TRUE(WriteSettings(bad, {{"IO.Type", "Carrier pigeon"}}));
    TestHost host(bad);
    // The start is forced so that the failure comes from the settings and not from a wish to stay
    // offline.
    EXPECT_TRUE(FAILED(host.StartIO(true)));
    EXPECT_EQ(nullptr, host.IOInterface());
}

TEST(HostLinkFake, StopClosesAndReleasesTheLinkOnceAndAlwaysReportsTheStop) {
    FakeIO io;
    TestHost host;
    EXPECT_EQ(S_OK, host.StopIO()) << "offline";
    EXPECT_EQ(1, host.stopped);
    host.Attach(&io);
    EXPECT_EQ(S_OK, host.StopIO());
    EXPECT_EQ(1, io.closes);
    EXPECT_EQ(1, io.releases);
    EXPECT_EQ(nullptr, host.IOInterface());
    // The earlier stop cleared the interface pointer, so this one finds no link and closes stays
    // at 1.
    EXPECT_EQ(S_OK, host.StopIO());
    EXPECT_EQ(1, io.closes);
    // Three stops give three reports, although only the second had a link to close.
    EXPECT_EQ(3, host.stopped);
}

TEST(HostLinkFake, DestroyingAHostStillHoldingALinkClosesIt) {
    FakeIO io;
    TestHost* host = new TestHost;
    host->Attach(&io);
    host->Release();
    // The counters can still be read here because the fake is on the stack and outlives the host.
    EXPECT_EQ(1, io.closes);
    EXPECT_EQ(1, io.releases);
}

TEST(HostLinkFake, ConnectedOnlyInStateTwo) {
    struct Case {
        bool attached;
        int32_t state;
        HRESULT stateResult;
        bool connected;
    } cases[] = {{false, 2, S_OK, false},
                 {true, 2, S_OK, true},
                 {true, 1, S_OK, false},
                 {true, 0, S_OK, false},
                 {true, 2, E_FAIL, false}};
    // In the last row GetState fails and the fake leaves the output unwritten, so the 2 in the
    // table never reaches the host; the failure alone must mean not connected.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.attached << " " << c.state << " " << c.stateResult);
        FakeIO io;
        io.state = c.state;
        io.stateResult = c.stateResult;
        TestHost host;
        if (c.attached) host.Attach(&io);
        EXPECT_EQ(c.connected, host.IsConnected());
        // Without this the host's destructor would close and release the fake.
        host.Detach();
    }
}

// ---------------------------------------------------------------------------------------------
// Transfers

enum class Op { SendReceive, Send };

// One row of the transfer table, filled by position, so the order of the fields matters. The rows
// fix which problem wins: no link gives E_FAIL, then an overflowed request gives E_OUTOFMEMORY
// before the link is touched, then the link's own failure counts, and last an overflowed answer.
struct TransferCase {
    const char* name;
    Op op;
    bool attached;
    bool requestOverflow;
    HRESULT transferResult;
    bool answerOverflow;
    HRESULT expected;
    bool transferred;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const TransferCase& c, std::ostream* os) {
    *os << c.name;
}

class Transfers : public ::testing::TestWithParam<TransferCase> {};

TEST_P(Transfers, ResultAndBuffers) {
    const TransferCase& c = GetParam();
    FakeIO io;
    io.transferResult = c.transferResult;
    io.overflowAnswer = c.answerOverflow;
    io.answerBytes = {0x11, 0x22};
    TestHost host;
    if (c.attached) host.Attach(&io);
    CBuffer request, answer;
    request.Append(0x01);
    // Stops only after an Append has been refused, so the request has really overflowed and is not
    // just filled to the brim.
    if (c.requestOverflow)
        while (SUCCEEDED(request.Append(0))) {
        }
    answer.Append(0x99); // stale content from an earlier answer

    // No row expects E_NOTIMPL, so an operation missing from the switch fails the comparison.
    HRESULT hr = E_NOTIMPL;
    switch (c.op) {
    case Op::SendReceive:
        hr = host.SendReceive(request, answer);
        break;
    case Op::Send:
        hr = host.Send(request);
        break;
    }
    EXPECT_EQ(c.expected, hr);
    EXPECT_EQ(c.transferred ? 1 : 0, io.transfers);
    if (c.transferred) {
        // Compares addresses: the link must receive the host's own context array, not a copy of
        // it.
        EXPECT_EQ(host.Context(), io.lastContext);
        EXPECT_EQ(&request, io.lastRequest);
        // A send passes a null answer, which also makes the fake skip its answer bytes.
        EXPECT_EQ(c.op == Op::Send ? nullptr : &answer, io.lastAnswer);
    }
    if (c.op != Op::Send) {
        // The 0x99 must be gone even when the link was not reached, so the host has to empty the
        // answer before it can return early.
        if (c.answerOverflow || !c.transferred) {
            EXPECT_EQ(0u, answer.m_dwCount) << "stale or cut-short answers are not handed on";
        } else {
            // This also covers SendReceiveFails: the transfer returns E_FAIL, yet the two bytes
            // that arrived, 0x11 and 0x22, stay in the answer.
            ASSERT_EQ(2u, answer.m_dwCount);
            EXPECT_EQ(0x11, answer[0]);
        }
    } else {
        EXPECT_EQ(1u, answer.m_dwCount) << "a send leaves the answer buffer alone";
    }
    host.Detach();
}

// SendReceiveFailedAndOverflowed expects E_FAIL, so the link's error is not masked by
// E_OUTOFMEMORY. The names become part of the test names and must be unique, with no spaces.
INSTANTIATE_TEST_SUITE_P(
    Host, Transfers,
    ::testing::Values(
        TransferCase{"SendReceiveOffline", Op::SendReceive, false, false, S_OK, false, E_FAIL, false},
        TransferCase{"SendReceiveRequestOverflow", Op::SendReceive, true, true, S_OK, false, E_OUTOFMEMORY,
                     false},
        TransferCase{"SendReceiveOk", Op::SendReceive, true, false, S_OK, false, S_OK, true},
        TransferCase{"SendReceiveFails", Op::SendReceive, true, false, E_FAIL, false, E_FAIL, true},
        TransferCase{"SendReceiveAnswerOverflow", Op::SendReceive, true, false, S_OK, true, E_OUTOFMEMORY,
                     true},
        TransferCase{"SendReceiveFailedAndOverflowed", Op::SendReceive, true, false, E_FAIL, true, E_FAIL,
                     true},
        TransferCase{"SendOffline", Op::Send, false, false, S_OK, false, E_FAIL, false},
        TransferCase{"SendRequestOverflow", Op::Send, true, true, S_OK, false, E_OUTOFMEMORY, false},
        TransferCase{"SendOk", Op::Send, true, false, S_OK, false, S_OK, true},
        TransferCase{"SendFails", Op::Send, true, false, E_FAIL, false, E_FAIL, true}),
    [](const ::testing::TestParamInfo<TransferCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Byte reads

TEST(ByteReads, OfflineReadsFailWithTheirLogLine) {
    TestHost host;
    CBuffer b;
    LogCaptureBegin();
    EXPECT_EQ(E_FAIL, host.sgets(b, 2));
    auto lines = LogCaptureEnd();
    EXPECT_EQ(0u, b.m_dwCount);
    EXPECT_EQ(1u, Captured(lines, "sgets failed, I/O interface is not connected!").size());
}

TEST(ByteReads, SgetsAppendsExactlyWhatArrivedOrNothing) {
    struct Case {
        const char* name;
        int32_t n;
        HRESULT expected;
        const char* content; // of the buffer afterwards, after its first byte 'A'
        // Whether the link is asked at all; bad counts and counts that cannot fit are refused
        // before any read.
        bool read;
    } cases[] = {
        {"three", 3, S_OK, "xyz", true},
        {"all", 4, S_OK, "xyzw", true},
        {"more than arrived", 5, E_FAIL, "", true},
        {"zero", 0, E_INVALIDARG, "", false},
        {"negative", -1, E_INVALIDARG, "", false},
        {"beyond capacity", CBuffer::CAPACITY, E_OUTOFMEMORY, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIO io;
        io.script = "xyzw";
        TestHost host;
        host.Attach(&io);
        CBuffer b;
        // The byte already present shows that sgets appends and that a failure leaves earlier
        // content alone. It also makes the capacity case overflow, as CAPACITY more bytes would
        // need room for CAPACITY + 1.
        b.Append('A');
        EXPECT_EQ(c.expected, host.sgets(b, c.n));
        EXPECT_EQ(c.read ? 1 : 0, io.reads);
        EXPECT_EQ(std::string("A") + c.content,
                  std::string(reinterpret_cast<const char*>(b.Data()), b.m_dwCount));
        host.Detach();
    }
}

// ---------------------------------------------------------------------------------------------
// Event queue

using Event = KitEvent;

// Drains the host's queue through the events tag; false when the tag failed.
bool Drain(CDriverHost& host, std::vector<Event>& out) {
    Value data;
    DRV_IO_REQUEST r = Request(DRV_OP_BLOCK_READ, 4, 0, 4, DRV_SPECIAL_N1, 0, 0, DRV_KIT_EVENTS);
    // Only 1 counts as success; a failed read returns -1, and out is then left as it was.
    if (DriverIORequest(&host, &r, data) != 1) return false;
    const std::vector<Event> events = EventsOf(data);
    // Appends to what out already holds, so repeated drains build one list with the oldest event
    // first.
    out.insert(out.end(), events.begin(), events.end());
    return true;
}

TEST(Events, AnEventCarriesItsNumbersAndFormattedText) {
    TestHost host;
    EXPECT_EQ(S_OK, host.AddEvent(1, -2, 3, "link %s on port %d", "down", 502));
    // A null format must queue nothing, which is why the drain below finds a single event.
    EXPECT_EQ(E_POINTER, host.AddEvent(1, 2, 3, nullptr));
    std::vector<Event> ev;
    ASSERT_TRUE(Drain(host, ev));
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(1, ev[0].a);
    EXPECT_EQ(-2, ev[0].b);
    EXPECT_EQ(3, ev[0].c);
    EXPECT_EQ("link down on port 502", ev[0].text);
    ev.clear();
    ASSERT_TRUE(Drain(host, ev));
    EXPECT_TRUE(ev.empty()) << "a drain empties the queue";
}

TEST(Events, AFullQueueKeepsTheNewestAndReleasesTheDropped) {
    TestHost host;
    host.AddEvent(0, 0, 0, "first");
    const HVALUE oldest = host.QueuedEvents().front();
    // The test's own reference keeps the value alive while the queue drops it, so the later check
    // depends only on whether the queue gave up its reference.
    hvAddRef(oldest);
    // Together with "first" this adds MAX_EVENTS + 1 events, one too many, so exactly the oldest
    // has to go.
    for (int i = 1; i <= CDriverHost::MAX_EVENTS; ++i)
        host.AddEvent(i, 0, 0, "event %d", i);
    EXPECT_EQ(CDriverHost::MAX_EVENTS, host.EventCount());
    hvRelease(oldest);
    EXPECT_FALSE(IsAlive(oldest)) << "the dropped event was not released by the queue";

    std::vector<Event> ev;
    ASSERT_TRUE(Drain(host, ev));
    ASSERT_EQ(size_t(CDriverHost::MAX_EVENTS), ev.size());
    // With "first" dropped, position 0 holds event 1 and the last position holds event MAX_EVENTS.
    for (int i = 0; i < CDriverHost::MAX_EVENTS; ++i)
        EXPECT_EQ(i + 1, ev[size_t(i)].a) << "oldest first";
}

TEST(Events, DestroyingTheHostReleasesQueuedEvents) {
    TestHost* host = new TestHost;
    for (int i = 0; i < 3; ++i)
        host->AddEvent(i, 0, 0, "e");
    std::vector<HVALUE> queued = host->QueuedEvents();
    // Extra references let the values outlive the host, so they can be examined after it is gone.
    for (HVALUE h : queued)
        hvAddRef(h);
    host->Release();
    for (HVALUE h : queued) {
        // Alive only through the test's reference; once that is released, a value that still works
        // would mean a leaked reference.
        EXPECT_TRUE(IsAlive(h));
        hvRelease(h);
        EXPECT_FALSE(IsAlive(h)) << "the host kept a reference";
    }
}

TEST(Events, AValueThatCannotTakeTheEventsKeepsThemQueued) {
    TestHost host;
    host.AddEvent(1, 0, 0, "kept");
    // A handle whose last reference is gone refuses writes, which makes the drain fail when it
    // tries to store the events.
    HVALUE dead = hvCreate();
    hvRelease(dead);
    DRV_IO_REQUEST r = Request(DRV_OP_BLOCK_READ, 4, 0, 4, DRV_SPECIAL_N1, 0, 0, DRV_KIT_EVENTS);
    EXPECT_EQ(-1, DriverIORequest(&host, &r, dead));
    std::vector<Event> ev;
    // Events may leave the queue only once they have been delivered, so a second drain into a good
    // value must still find this one.
    ASSERT_TRUE(Drain(host, ev));
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ("kept", ev[0].text);
}

// The link reports events from its own thread while the host's thread drains the queue.
TEST(Events, ConcurrentAddAndDrainLoseNothingOutOfOrder) {
    TestHost host;
    const int total = 5000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < total; ++i)
            host.AddEvent(i, 0, 0, "e%d", i);
        // Set after the last AddEvent, so a consumer that sees it knows that no more events will
        // come.
        done = true;
    });
    std::vector<Event> ev;
    bool ok = true;
    while (!done && ok)
        ok = Drain(host, ev);
    // Joined before any ASSERT, because an ASSERT returns from the test and destroying a thread
    // that is still joinable ends the process.
    producer.join();
    // Picks up events queued between the loop's last drain and the moment done was set.
    ok = ok && Drain(host, ev);
    ASSERT_TRUE(ok);
    ASSERT_FALSE(ev.empty());
    // Numbers must rise strictly but may have gaps: a full queue drops its oldest events when the
    // producer runs ahead. A repeated or reordered event fails here.
    for (size_t i = 1; i < ev.size(); ++i)
        ASSERT_LT(ev[i - 1].a, ev[i].a) << "at " << i;
    EXPECT_EQ(total - 1, ev.back().a) << "the newest event is never dropped";
    // Matching the text against the number shows that no event was mixed from two calls.
    for (const auto& e : ev)
        ASSERT_EQ("e" + std::to_string(e.a), e.text);
}

// ---------------------------------------------------------------------------------------------
// Log settings

TEST(HostLog, TheConstructorOpensTheConfiguredLogAndTheDestructorClosesIt) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    Value s;
    ASSERT_TRUE(WriteSettings(s, {{"IO.Log.Enable", "1"}, {"IO.Log.Filename", dir.file("host.log")}}));
    TestHost* host = new TestHost(s);
    EXPECT_TRUE(LogIsOpen());
    Log(logDriver, "while the host lives");
    host->Release();
    EXPECT_FALSE(LogIsOpen());
    // Written with the log closed, so this line must not reach the file.
    Log(logDriver, "after the host");
    auto lines = ReadLines(dir.file("host.log"));
    EXPECT_NE(-1, FindLine(lines, "while the host lives"));
    // FindLine returns -1 when no line matches.
    EXPECT_EQ(-1, FindLine(lines, "after the host"));
}

// A stopped host can outlive the start of the next one (a call that waited on it still holds a
// reference): its end must not close the log that the newer host opened.
TEST(HostLog, AnOlderHostEndingLaterLeavesTheNewerHostsLogOpen) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    Value older, newer;
    ASSERT_TRUE(WriteSettings(older, {{"IO.Log.Enable", "1"}, {"IO.Log.Filename", dir.file("older.log")}}));
    ASSERT_TRUE(WriteSettings(newer, {{"IO.Log.Enable", "1"}, {"IO.Log.Filename", dir.file("newer.log")}}));
    TestHost* first = new TestHost(older);
    // The second host opens its log while the first still lives, so from here on the open log
    // belongs to the newer host.
    TestHost* second = new TestHost(newer);
    first->Release();
    EXPECT_TRUE(LogIsOpen());
    Log(logDriver, "after the older host");
    // The newer host owns the open log, so its end is the one that must close it.
    second->Release();
    EXPECT_FALSE(LogIsOpen());
    EXPECT_NE(-1, FindLine(ReadLines(dir.file("newer.log")), "after the older host"));
}

} // namespace
