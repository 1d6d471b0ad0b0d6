// The virtual adapter seen from the host's side of a real pty: replies,
// recording, burst splitting, faults, and hands off the line settings.
#include <gtest/gtest.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "testing/host_port.h"
#include "virtual_adapter.h"

namespace {

using namespace std::chrono_literals;
using sim::Bytes;
using sim::Fault;
using sim::testing::HostPort;

class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override { adapter.start(); }
    void TearDown() override { adapter.stop(); }

    sim::VirtualAdapter adapter;
    HostPort host{adapter.slavePath()};
};

TEST_F(AdapterTest, ResetAnswersOkAndRestoresDefaultRate) {
    ASSERT_EQ(host.exchange({2, 8}), (Bytes{2, 1}));
    EXPECT_EQ(adapter.canDataRateMbps(), 8);
    EXPECT_EQ(host.exchange({9, 0}), (Bytes{9, 1}));
    EXPECT_EQ(adapter.canDataRateMbps(), 1);
}

TEST_F(AdapterTest, ConfigBaudrateAcceptsOnlySupportedRates) {
    const struct {
        std::uint8_t rate;
        std::uint8_t status;
        int rateAfter;
    } cases[] = {{2, 1, 2}, {5, 1, 5}, {3, 0, 5}, {0, 0, 5}, {9, 0, 5}, {8, 1, 8}, {1, 1, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(host.exchange({2, c.rate}), (Bytes{2, c.status})) << "rate " << int(c.rate);
        EXPECT_EQ(adapter.canDataRateMbps(), c.rateAfter) << "rate " << int(c.rate);
    }
}

TEST_F(AdapterTest, KindsNotServedYetAndMalformedRequestsAreRefused) {
    EXPECT_EQ(host.exchange({8}), (Bytes{8, 0}));  // an update frame before BEGIN
    EXPECT_EQ(host.exchange({3, 0x10, 0x00}), (Bytes{3, 0}));
    EXPECT_EQ(host.exchange({0x42, 1, 2}), (Bytes{0x42, 0}));
    EXPECT_EQ(host.exchange({2}), (Bytes{2, 0}));
}

TEST_F(AdapterTest, RecordsExactRequestsAndRepliesInOrder) {
    const auto before = std::chrono::steady_clock::now();
    host.exchange({2, 5});
    host.exchange({9, 0});
    EXPECT_EQ(adapter.requests(), (std::vector<Bytes>{{2, 5}, {9, 0}}));
    EXPECT_EQ(adapter.replies(), (std::vector<Bytes>{{2, 1}, {9, 1}}));
    const auto events = adapter.record();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].direction, sim::Direction::Request);
    EXPECT_EQ(events[1].direction, sim::Direction::Reply);
    EXPECT_GE(events[0].time, before);
    EXPECT_LE(events[0].time, events[1].time);
    adapter.clearRecord();
    EXPECT_TRUE(adapter.record().empty());
}

// A host that gives up waiting (after 3 ms, the shortest wait it uses) and a
// test that then reads the record: the late answer is in it, and a clear
// leaves nothing behind to land in the next record.
TEST_F(AdapterTest, RecordReadAfterTheHostGaveUpHoldsTheLateReply) {
    adapter.faults().onKind(2, Fault::late(20).always());
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(host.send({9, 0, 2, 5}), 4);
        std::this_thread::sleep_for(3ms);
        EXPECT_EQ(adapter.requests(), (std::vector<Bytes>{{9, 0}, {2, 5}})) << "round " << round;
        EXPECT_EQ(adapter.replies(), (std::vector<Bytes>{{9, 1}, {2, 1}})) << "round " << round;
        EXPECT_EQ(host.receive(), (Bytes{9, 1, 2, 1}));
        adapter.clearRecord();
    }
}

// A request cut short keeps the adapter waiting for its rest; a record read
// meanwhile waits for it to be framed and answered.
TEST_F(AdapterTest, RecordWaitsForARequestStillBeingFramed) {
    adapter.setIncompleteGrace(300ms);
    ASSERT_EQ(host.send({2}), 1);
    std::this_thread::sleep_for(30ms);  // the byte reaches the adapter, which waits on
    EXPECT_EQ(adapter.requests(), (std::vector<Bytes>{{2}}));
    EXPECT_EQ(adapter.replies(), (std::vector<Bytes>{{2, 0}}));
}

// Frames the host writes without awaiting a reply (as the update loop does)
// are in the record as soon as the test looks.
TEST_F(AdapterTest, RecordReadRightAfterAWriteHoldsIt) {
    for (int round = 0; round < 100; ++round) {
        ASSERT_EQ(host.send({9, 0}), 2);
        ASSERT_EQ(adapter.requests(), (std::vector<Bytes>{{9, 0}})) << "round " << round;
        ASSERT_EQ(host.receive(1ms), (Bytes{9, 1}));  // the first byte is waited for; nothing follows it
        adapter.clearRecord();
    }
}

TEST_F(AdapterTest, ResetLeavesTheUpdateMode) {
    ASSERT_EQ(host.exchange({6, 0}), (Bytes{6, 1}));
    ASSERT_EQ(host.exchange({8}), (Bytes{8}));  // no drives registered: the bare kind
    ASSERT_EQ(host.exchange({9, 0}), (Bytes{9, 1}));
    EXPECT_EQ(host.exchange({8}), (Bytes{8, 0}));
}

TEST_F(AdapterTest, TwoRequestsInOneWriteGetTwoReplies) {
    ASSERT_EQ(host.send({9, 0, 2, 5}), 4);
    EXPECT_EQ(host.receive(), (Bytes{9, 1, 2, 1}));
    EXPECT_EQ(adapter.requests(), (std::vector<Bytes>{{9, 0}, {2, 5}}));
    EXPECT_EQ(adapter.replies().size(), 2u);
}

TEST_F(AdapterTest, RequestWrittenInTwoPartsIsReassembled) {
    adapter.setIncompleteGrace(500ms);  // the 1 ms gap below must not outlast it on a busy machine
    host.send({2});
    std::this_thread::sleep_for(1ms);
    host.send({5});
    EXPECT_EQ(host.receive(), (Bytes{2, 1}));
    EXPECT_EQ(adapter.requests(), (std::vector<Bytes>{{2, 5}}));
}

TEST_F(AdapterTest, EachReplyIsOneWrite) {
    host.send({9, 0});
    EXPECT_EQ(host.receiveChunks(), (std::vector<Bytes>{{9, 1}}));
}

bool sameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

TEST(AdapterLine, FreshPtyKeepsKernelDefaultsUntilTheHostChangesThem) {
    sim::VirtualAdapter adapter;
    adapter.start();
    termios tio{};
    ASSERT_EQ(tcgetattr(adapter.slaveFd(), &tio), 0);
    // A raw-mode call anywhere in the adapter would have cleared these.
    EXPECT_TRUE(tio.c_lflag & ICANON);
    EXPECT_TRUE(tio.c_lflag & ECHO);
    adapter.stop();
}

TEST_F(AdapterTest, ServingNeverChangesTheHostsLineSettings) {
    termios before{}, after{};
    ASSERT_EQ(tcgetattr(host.fd(), &before), 0);
    host.exchange({2, 5});
    host.exchange({9, 0});
    host.send({9, 0, 2, 2});
    host.receive();
    adapter.stop();
    ASSERT_EQ(tcgetattr(adapter.slaveFd(), &after), 0);
    EXPECT_TRUE(sameSettings(before, after));
}

TEST_F(AdapterTest, SilentFaultGivesNoReplyOnceThenNormal) {
    adapter.faults().onKind(9, Fault::silent());
    host.send({9, 0});
    EXPECT_TRUE(host.receive(50ms, 200ms).empty());
    EXPECT_EQ(host.exchange({9, 0}), (Bytes{9, 1}));
    EXPECT_EQ(adapter.requests().size(), 2u);
    EXPECT_EQ(adapter.replies().size(), 1u);
}

TEST_F(AdapterTest, PersistentFaultHitsEveryRequestOfItsKind) {
    adapter.faults().onKind(2, Fault::status0().always());
    EXPECT_EQ(host.exchange({2, 5}), (Bytes{2, 0}));
    EXPECT_EQ(host.exchange({2, 8}), (Bytes{2, 0}));
    EXPECT_EQ(host.exchange({9, 0}), (Bytes{9, 1}));
}

TEST_F(AdapterTest, NthRequestFaultCountsFromClear) {
    host.exchange({9, 0});
    adapter.clearRecord();
    adapter.faults().onRequest(2, Fault::otherKindReply(7));
    EXPECT_EQ(host.exchange({9, 0}), (Bytes{9, 1}));
    EXPECT_EQ(host.exchange({9, 0}), (Bytes{7, 1}));
    EXPECT_EQ(host.exchange({9, 0}), (Bytes{9, 1}));
}

TEST_F(AdapterTest, LateReplyLandsInTheHostsNextRead) {
    adapter.faults().onKind(9, Fault::late(150));
    host.send({9, 0});
    EXPECT_TRUE(host.receive(50ms, 50ms).empty());
    host.send({2, 5});
    // The late 09 01 arrives first, then the answer to the new request.
    EXPECT_EQ(host.receive(300ms), (Bytes{9, 1, 2, 1}));
}

TEST_F(AdapterTest, ReplyInPiecesArrivesAsSeparateWrites) {
    adapter.faults().onKind(2, Fault::inPieces(2, 40000));
    host.send({2, 5});
    EXPECT_EQ(host.receiveChunks(200ms), (std::vector<Bytes>{{2}, {1}}));
    EXPECT_EQ(adapter.replies(), (std::vector<Bytes>{{2, 1}}));
}

TEST_F(AdapterTest, OversizeReplyIsOneLongWriteStartingWithTheRealReply) {
    adapter.faults().onKind(9, Fault::oversize());
    const Bytes reply = host.exchange({9, 0});
    ASSERT_EQ(reply.size(), 600u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 2), (Bytes{9, 1}));
}

TEST_F(AdapterTest, LatencyDelaysEveryReply) {
    adapter.setLatency(20ms);
    const auto start = std::chrono::steady_clock::now();
    host.send({9, 0});
    ASSERT_EQ(host.receive(200ms), (Bytes{9, 1}));
    const auto requestTime = adapter.requestEvents().at(0).time;
    const auto replyTime = adapter.record().at(1).time;
    EXPECT_GE(replyTime - requestTime, 20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST_F(AdapterTest, VanishMakesTheHostsWritesFail) {
    adapter.faults().onKind(9, Fault::vanish());
    host.send({9, 0});
    for (int i = 0; i < 200 && adapter.isServing(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(adapter.isServing());
    EXPECT_EQ(adapter.slaveFd(), -1);
    errno = 0;
    EXPECT_EQ(host.send({9, 0}), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(adapter.replies().empty());
}

TEST(AdapterLifecycle, StopIsPromptEvenDuringALongDelay) {
    sim::VirtualAdapter adapter;
    HostPort host(adapter.slavePath());
    adapter.faults().onKind(9, Fault::late(10000));
    adapter.start();
    host.send({9, 0});
    std::this_thread::sleep_for(20ms);
    const auto start = std::chrono::steady_clock::now();
    adapter.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_FALSE(adapter.isServing());
}

TEST(AdapterLifecycle, HostClosingItsEndDoesNotStopTheAdapter) {
    sim::VirtualAdapter adapter;
    adapter.start();
    {
        HostPort first(adapter.slavePath());
        first.exchange({9, 0});
    }
    HostPort second(adapter.slavePath());
    EXPECT_EQ(second.exchange({2, 2}), (Bytes{2, 1}));
    adapter.stop();
}

}  // namespace
