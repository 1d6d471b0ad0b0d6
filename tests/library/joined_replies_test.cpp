// Update replies cut short and read together with the next one, and replies
// that fall behind their frames, against the virtual adapter. What reaches the
// drive model (read through its getters while the loop runs, as a control
// program reads it) is checked against what the virtual drives sent: the
// adapter's record of its replies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "support.h"
#include "tessel/tessel.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr std::uint8_t kUpdateKind = 8;
constexpr std::size_t kRecordLength = 36;
// Drive id to status word: what a record carries that the model keeps.
constexpr std::size_t kReadPartLength = 19;

// The values of one response record as the model keeps them, compared bit for bit.
using Reading = std::tuple<std::uint16_t, std::uint32_t, std::uint32_t, std::uint32_t>;

std::uint32_t bitsOf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

Reading readingOf(const orv::Dx45& drive) {
    return {drive.getStatusWord(), bitsOf(drive.getPosition()), bitsOf(drive.getVelocity()), bitsOf(drive.getTorque())};
}

// Every reading the virtual drive `id` sent in a response record whose fields
// all went out, in whole replies and cut ones alike; and the model's starting zeros.
std::set<Reading> readingsSent(const std::vector<Bytes>& replies, std::uint16_t id) {
    std::set<Reading> sent{Reading{0, 0, 0, 0}};
    for (const Bytes& reply : replies) {
        if (reply.empty() || reply[0] != kUpdateKind) continue;
        for (std::size_t at = 1; at + kReadPartLength <= reply.size(); at += kRecordLength) {
            const std::uint8_t* record = reply.data() + at;
            if (std::uint16_t(record[0] | record[1] << 8) != id || record[3] != orv::FRAME_RESPONSE) continue;
            std::uint32_t position, velocity, torque;
            std::memcpy(&position, record + 7, 4);
            std::memcpy(&velocity, record + 11, 4);
            std::memcpy(&torque, record + 15, 4);
            sent.insert({std::uint16_t(record[4] | record[5] << 8), position, velocity, torque});
        }
    }
    return sent;
}

// Drives 10 and 11 in torque mode with targets of their own, so that every
// value they report moves and no two of them are alike.
struct JoinRig {
    JoinRig() : tessel(orv::CAN_BAUD_1M, false, bench.folder.roots()) {
        for (std::uint16_t id : {10, 11}) {
            bench.adapter.bus().addDrive(id);
            EXPECT_TRUE(tessel.addDx45(id));
            EXPECT_TRUE(tessel.controlDx45Enable(id, true));
            EXPECT_TRUE(tessel.controlDx45Mode(id, orv::TORQUE));
        }
        tessel.getDx45FromList(10).setTorqueTarget(0.5f);
        tessel.getDx45FromList(11).setTorqueTarget(-0.7f);
    }
    ~JoinRig() { tessel.end(); }

    std::size_t framesSeen() { return bench.adapter.updateSide().arrivals().size(); }

    AdapterBench bench;
    orv::Tessel tessel;
};

// Reads both drives through copies (one lock each: the values of one record)
// as fast as it can until stopped; what it saw is read after stop().
class ReadingSampler {
public:
    explicit ReadingSampler(orv::Tessel& tessel) : tessel_(tessel), thread_([this] { sample(); }) {}
    ~ReadingSampler() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    const std::set<Reading>& seen(std::size_t drive) const { return seen_[drive]; }

private:
    void sample() {
        while (!stopping_) {
            for (std::size_t i = 0; i < 2; ++i) seen_[i].insert(readingOf(orv::Dx45(tessel_.dx45s[i])));
            std::this_thread::sleep_for(200us);
        }
    }
    orv::Tessel& tessel_;
    std::set<Reading> seen_[2];
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

struct JoinCase {
    const char* name;
    std::size_t cut;        // bytes of the held reply
    long carrierCut;        // bytes of the reply that carries it; -1: all 73
    bool drive11Records;    // whether drive 11's record arrives whole within one reply
    bool lengthOfOneReply;  // the pair reads as one whole reply's 73 bytes
};

}  // namespace

// Replies of two drives (73 bytes) cut and sent in pairs, in one write each.
// Whatever the cut points, neither drive ever holds a value that no virtual
// drive sent, and a drive takes records only when one came whole within a
// reply. A pair of 73 bytes cannot be told from one whole reply: it counts as
// one reply for two frames, which the backlog shows.
TEST(JoinedReplies, NoDriveTakesAValueThatNoDriveSent) {
    const JoinCase cases[] = {
        {"shorter: cut in drive 10's values, then in its id", 10, 20, false, false},
        {"shorter: cut in drive 11's status, then after drive 10's record", 42, 38, false, false},
        {"shorter: cut in drive 10's values, then in drive 11's", 16, 50, false, false},
        {"equal: cut in drive 11's id, then in drive 10's unread bytes", 38, 35, false, true},
        {"equal: cut after drive 10's record, then in its unread bytes", 37, 36, false, true},
        {"longer: cut in drive 11's status, then whole", 42, -1, true, false},
        {"longer: cut in drive 10's values, then whole", 10, -1, true, false},
        {"longer: cut in drive 11's values, then in them again", 50, 50, false, false},
    };
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(c.name);
        JoinRig rig;
        rig.bench.adapter.faults().onKind(kUpdateKind, sim::Fault::join(c.cut, c.carrierCut).always());
        ASSERT_TRUE(rig.tessel.begin());
        ReadingSampler sampler(rig.tessel);
        const std::size_t start = rig.framesSeen();
        ASSERT_TRUE(eventually([&] { return rig.framesSeen() >= start + 40; }));
        sampler.stop();
        const orv::UpdateLoopFigures figures = rig.tessel.loopFigures();
        ASSERT_TRUE(rig.tessel.end());

        const std::vector<Bytes> replies = rig.bench.adapter.replies();
        for (std::size_t i = 0; i < 2; ++i) {
            const std::uint16_t id = rig.tessel.dx45s[i].getId();
            const std::set<Reading> sent = readingsSent(replies, id);
            for (const Reading& reading : sampler.seen(i))
                EXPECT_EQ(sent.count(reading), 1u)
                    << "drive " << id << " held status " << std::get<0>(reading) << ", which no drive sent";
        }
        const bool drive10Records = c.cut >= 37 || c.carrierCut < 0 || c.carrierCut >= 37;
        EXPECT_EQ(rig.tessel.dx45s[0].getRecordsTaken() > 0, drive10Records);
        EXPECT_EQ(rig.tessel.dx45s[1].getRecordsTaken() > 0, c.drive11Records);
        if (c.lengthOfOneReply) {
            EXPECT_EQ(figures.joinedReplies, 0u);
            EXPECT_GE(figures.replyBacklog, int64_t(figures.repliesRead) - 2);
        } else {
            EXPECT_GE(figures.joinedReplies, 20u);
            EXPECT_GE(figures.droppedRecords, 10u);
            EXPECT_LE(figures.replyBacklog, 4);
        }
    }
}

// Two whole replies read as one (the receiver late, both waiting): each counts,
// and each drive takes both records.
TEST(JoinedReplies, TwoWholeRepliesReadAsOneAreBothHandedOut) {
    JoinRig rig;
    rig.bench.adapter.faults().onKind(kUpdateKind, sim::Fault::join(73).always());
    ASSERT_TRUE(rig.tessel.begin());
    const std::size_t start = rig.framesSeen();
    ASSERT_TRUE(eventually([&] { return rig.framesSeen() >= start + 20; }));
    ASSERT_TRUE(rig.tessel.end());
    const orv::UpdateLoopFigures figures = rig.tessel.loopFigures();
    EXPECT_GE(figures.joinedReplies, 10u);
    EXPECT_EQ(figures.shortReplies, 0u);
    EXPECT_EQ(figures.droppedRecords, 0u);
    EXPECT_EQ(rig.tessel.dx45s[0].getRecordsTaken(), figures.repliesRead);
    EXPECT_EQ(rig.tessel.dx45s[1].getRecordsTaken(), figures.repliesRead);
    EXPECT_LE(figures.replyBacklog, 4);
}

// Replies that each come 30 ms after their frame, one after another: the
// backlog of unanswered frames grows, and the lag it implies with it, while a
// healthy adapter's stays at a reply on its way.
TEST(ReplyBacklog, GrowsWhileRepliesFallBehindTheFrames) {
    {
        JoinRig healthy;
        ASSERT_TRUE(healthy.tessel.begin());
        const std::size_t start = healthy.framesSeen();
        ASSERT_TRUE(eventually([&] { return healthy.framesSeen() >= start + 30; }));
        ASSERT_TRUE(healthy.tessel.end());
        const orv::UpdateLoopFigures figures = healthy.tessel.loopFigures();
        EXPECT_LE(figures.replyBacklog, 2);
        EXPECT_GE(figures.replyBacklog, 0);
        EXPECT_EQ(figures.replyLagMs, 10 * figures.replyBacklog);
    }
    JoinRig late;
    late.bench.adapter.faults().onKind(kUpdateKind, sim::Fault::late(30).always());
    ASSERT_TRUE(late.tessel.begin());
    ASSERT_TRUE(eventually([&] { return late.tessel.loopFigures().repliesRead >= 10; }));
    const orv::UpdateLoopFigures early = late.tessel.loopFigures();
    ASSERT_TRUE(eventually([&] { return late.tessel.loopFigures().repliesRead >= early.repliesRead + 15; }));
    const orv::UpdateLoopFigures later = late.tessel.loopFigures();
    late.bench.adapter.faults().clear();  // lets the adapter catch up, so the test ends promptly
    EXPECT_GE(later.replyBacklog, early.replyBacklog + 15);
    EXPECT_EQ(later.replyBacklog, int64_t(later.framesWritten) - int64_t(later.repliesRead));
    EXPECT_EQ(later.replyLagMs, 10 * later.replyBacklog);
}

// Every third reply in two pieces, the second 12 ms after the first: it comes
// as the next frame's reply does and is read with it, so the read begins with
// the rest of a record. That rest goes to no drive; the whole reply behind it
// is handed out as any other.
TEST(JoinedReplies, AReplyBehindTheRestOfACutOneIsHandedOut) {
    JoinRig rig;
    ASSERT_TRUE(rig.tessel.begin());
    ASSERT_TRUE(eventually([&] { return rig.tessel.dx45s[1].getRecordsTaken() >= 3; }));
    rig.bench.adapter.clearRecord();  // counts requests afresh: all update frames from here
    const uint64_t takenBefore = rig.tessel.dx45s[1].getRecordsTaken();
    constexpr std::size_t kPieced = 20;
    for (std::size_t request = 3; request <= 3 * kPieced; request += 3)
        rig.bench.adapter.faults().onRequest(request, sim::Fault::inPieces(2, 12000));
    ASSERT_TRUE(eventually([&] { return rig.bench.adapter.requestsTaken() >= 3 * kPieced + 3; }));
    ASSERT_TRUE(rig.tessel.end());

    std::size_t repliesSent = 0;
    for (const Bytes& reply : rig.bench.adapter.replies())
        if (!reply.empty() && reply[0] == kUpdateKind) ++repliesSent;
    const orv::UpdateLoopFigures figures = rig.tessel.loopFigures();
    const uint64_t taken = rig.tessel.dx45s[1].getRecordsTaken() - takenBefore;
    // The last reply or two may be read by end() instead, which hands out nothing.
    EXPECT_GE(taken + 2, repliesSent - kPieced);
    EXPECT_LE(taken, repliesSent - kPieced);
    EXPECT_GE(figures.otherKindReplies, kPieced / 2);
    EXPECT_GE(figures.joinedReplies, 3u) << "no rest of a reply was read with the next one";
}
