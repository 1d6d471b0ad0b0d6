// Freshness figures of the update loop against the virtual adapter: per drive
// (records taken, time of the newest) and for the loop (frames written, replies
// read, short replies, replies of another kind, failed writes), with replies
// whole, cut short, of another kind, missing, and the adapter gone. The
// figures are read from this thread while the loop runs, as a control program
// would read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "monotonicClock.h"
#include "support.h"
#include "tessel/tessel.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr std::uint8_t kUpdateKind = 8;

// Update frames of `recordsEach` records by their bytes: on a busy machine the
// adapter may take two frames in one read.
std::size_t updateFramesIn(const std::vector<Bytes>& requests, std::size_t recordsEach) {
    std::size_t bytes = 0;
    for (const Bytes& frame : requests)
        if (!frame.empty() && frame[0] == kUpdateKind) bytes += frame.size();
    return bytes / (1 + 36 * recordsEach);
}

struct FreshnessRig {
    explicit FreshnessRig(const std::vector<std::uint16_t>& ids)
        : tessel(orv::CAN_BAUD_1M, false, bench.folder.roots()) {
        for (std::uint16_t id : ids) {
            bench.adapter.bus().addDrive(id);
            EXPECT_TRUE(tessel.addDx45(id)) << "drive " << id;
        }
    }
    ~FreshnessRig() { tessel.end(); }

    orv::Dx45& drive(std::uint16_t id) { return tessel.getDx45FromList(id); }
    // The begin frame's answer has 10 ms to come, which a busy machine can
    // miss; these tests are about what follows, so they ask up to three times.
    bool begin() {
        for (int attempt = 0; attempt < 3; ++attempt)
            if (tessel.begin()) return true;
        return false;
    }
    // The end frame's answer has the same 10 ms; unanswered, the mode stays
    // UPDATE and a later begin is refused, so a test that begins again ends
    // until the adapter's answer is taken.
    bool end() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            tessel.end();
            if (!tessel.inUpdateMode()) return true;
        }
        return false;
    }
    std::size_t framesSeen() { return bench.adapter.updateSide().arrivals().size(); }
    // Waits until the virtual adapter has taken `count` more update frames.
    bool waitForFramesSeen(std::size_t count) {
        const std::size_t start = framesSeen();
        return eventually([&] { return framesSeen() >= start + count; });
    }

    AdapterBench bench;
    orv::Tessel tessel;
};

}  // namespace

// Whole replies: every drive counts its records, the newest one is recent, and
// the loop's own figures agree with what the virtual adapter saw and said.
TEST(Freshness, WholeRepliesAreCountedPerDriveAndForTheLoop) {
    FreshnessRig rig({10, 11});
    const int64_t beganNs = monotonic_clock::nowNs();
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(
        eventually([&] { return rig.drive(10).getRecordsTaken() >= 20 && rig.drive(11).getRecordsTaken() >= 20; }));
    for (std::uint16_t id : {10, 11}) {
        const int64_t newest = rig.drive(id).getLastRecordNs();
        EXPECT_GT(newest, beganNs) << "drive " << id;
        EXPECT_LE(newest, monotonic_clock::nowNs()) << "drive " << id;
    }
    ASSERT_TRUE(rig.tessel.end());

    const orv::UpdateLoopFigures figures = rig.tessel.loopFigures();
    EXPECT_EQ(figures.framesWritten, updateFramesIn(rig.bench.adapter.requests(), 2));
    const std::size_t repliesSent = countOfKind(rig.bench.adapter.replies(), kUpdateKind);
    EXPECT_GE(figures.repliesRead, 20u);
    EXPECT_LE(figures.repliesRead, repliesSent);
    EXPECT_EQ(figures.shortReplies, 0u);
    EXPECT_EQ(figures.otherKindReplies, 0u);
    EXPECT_EQ(figures.failedWrites, 0u);
    EXPECT_EQ(uint64_t(rig.tessel.msgsReceived.load()), figures.repliesRead);
    // Every whole reply carried both drives' records.
    EXPECT_EQ(rig.drive(10).getRecordsTaken(), figures.repliesRead);
    EXPECT_EQ(rig.drive(11).getRecordsTaken(), figures.repliesRead);
}

// Replies that stop before the second drive's record: drive 11 takes nothing
// and its figures say so, while drive 10 goes on. (A reply cut inside a record
// is the UpdateMode tests' subject: two such replies read as one, which a busy
// machine can bring about, would hand drive 11 a record made of both.)
TEST(Freshness, RepliesCutShortLeaveTheLaterDriveWithoutRecords) {
    FreshnessRig rig({10, 11});
    rig.bench.adapter.updateSide().limitReplyRecords(1);
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(eventually([&] { return rig.drive(10).getRecordsTaken() >= 10; }));
    EXPECT_EQ(rig.drive(11).getRecordsTaken(), 0u);
    EXPECT_EQ(rig.drive(11).getLastRecordNs(), 0);
    EXPECT_GE(rig.tessel.loopFigures().shortReplies, 5u);
    ASSERT_TRUE(rig.tessel.end());
    const orv::UpdateLoopFigures last = rig.tessel.loopFigures();
    EXPECT_GE(last.shortReplies, 5u);
    EXPECT_LE(last.shortReplies, last.repliesRead);
    EXPECT_EQ(rig.drive(10).getRecordsTaken(), last.repliesRead);
}

// Replies of another kind are counted as such and reach no drive.
TEST(Freshness, RepliesOfAnotherKindReachNoDrive) {
    FreshnessRig rig({10});
    rig.bench.adapter.faults().onKind(kUpdateKind, sim::Fault::otherKindReply(3).always());
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(eventually([&] { return rig.tessel.loopFigures().otherKindReplies >= 10; }));
    ASSERT_TRUE(rig.tessel.end());
    const orv::UpdateLoopFigures figures = rig.tessel.loopFigures();
    EXPECT_EQ(figures.repliesRead, 0u);
    EXPECT_EQ(rig.tessel.msgsReceived.load(), 0);
    EXPECT_EQ(rig.drive(10).getRecordsTaken(), 0u);
    EXPECT_GE(figures.framesWritten, figures.otherKindReplies);
}

// An adapter that falls silent: the drive's count stops and its newest record
// ages while the frames go on. A later begin starts the figures from zero.
TEST(Freshness, SilentAdapterStopsTheCountsAndBeginStartsThemAfresh) {
    FreshnessRig rig({10});
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(eventually([&] { return rig.drive(10).getRecordsTaken() >= 5; }));
    rig.bench.adapter.faults().onKind(kUpdateKind, sim::Fault::silent().always());
    // A reply already on its way when the fault was set may still land.
    ASSERT_TRUE(rig.waitForFramesSeen(3));
    const uint64_t taken = rig.drive(10).getRecordsTaken();
    const int64_t newest = rig.drive(10).getLastRecordNs();
    const uint64_t written = rig.tessel.loopFigures().framesWritten;
    ASSERT_TRUE(rig.waitForFramesSeen(10));
    EXPECT_EQ(rig.drive(10).getRecordsTaken(), taken);
    EXPECT_EQ(rig.drive(10).getLastRecordNs(), newest);
    EXPECT_GE(rig.tessel.loopFigures().framesWritten, written + 10);
    ASSERT_TRUE(rig.end());

    const std::size_t requestsBefore = rig.bench.adapter.requests().size();
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.waitForFramesSeen(5));
    const orv::UpdateLoopFigures figures = rig.tessel.loopFigures();
    EXPECT_EQ(rig.drive(10).getRecordsTaken(), 0u);
    EXPECT_EQ(rig.drive(10).getLastRecordNs(), 0);
    EXPECT_EQ(figures.repliesRead, 0u);
    EXPECT_GE(figures.framesWritten, 5u);
    // Once the loop has ended, its frames written are those of this session alone.
    ASSERT_TRUE(rig.tessel.end());
    const std::vector<Bytes> requests = rig.bench.adapter.requests();
    const std::vector<Bytes> secondSession(requests.begin() + long(requestsBefore), requests.end());
    EXPECT_EQ(rig.tessel.loopFigures().framesWritten, updateFramesIn(secondSession, 1));
}

// The adapter gone: writes fail and are counted, no frame counts as written
// after it, and the drive's count stops.
TEST(Freshness, VanishedAdapterCountsFailedWrites) {
    CoutCapture quiet;  // the link's line per failed write
    FreshnessRig rig({10});
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(eventually([&] { return rig.drive(10).getRecordsTaken() >= 5; }));
    rig.bench.adapter.faults().onKind(kUpdateKind, sim::Fault::vanish());
    ASSERT_TRUE(eventually([&] { return rig.tessel.loopFigures().failedWrites >= 3; }));
    const orv::UpdateLoopFigures gone = rig.tessel.loopFigures();
    const uint64_t taken = rig.drive(10).getRecordsTaken();
    ASSERT_TRUE(eventually([&] { return rig.tessel.loopFigures().failedWrites >= gone.failedWrites + 3; }));
    EXPECT_EQ(rig.tessel.loopFigures().framesWritten, gone.framesWritten);
    EXPECT_EQ(rig.drive(10).getRecordsTaken(), taken);
    EXPECT_TRUE(rig.tessel.adapterUnavailable());
}

// A copy of a drive carries its figures; the figures do not block on the
// drive's lock, which the receiver takes for every record.
TEST(Freshness, CopyOfADriveCarriesItsFigures) {
    orv::Dx45 drive(10);
    orv::StdDx45ResponseFrame_t record{};
    record.driveId = 10;
    record.frameId = orv::FRAME_RESPONSE;
    EXPECT_TRUE(drive.__updateResponseData(&record, 1234));
    record.driveId = 11;
    EXPECT_FALSE(drive.__updateResponseData(&record, 5678));
    const orv::Dx45 copy(drive);
    EXPECT_EQ(copy.getRecordsTaken(), 1u);
    EXPECT_EQ(copy.getLastRecordNs(), 1234);
    drive.__resetFreshness();
    EXPECT_EQ(drive.getRecordsTaken(), 0u);
    EXPECT_EQ(copy.getRecordsTaken(), 1u);
}

// TESSEL_LOOP_SPIN_US that is no number of microseconds from 0 to 5000 is
// named and ignored; a valid one leaves the loop serving the drives.
TEST(LoopSpinVariable, AnInvalidValueIsNamedAndAValidOneRunsTheLoop) {
    for (const char* value : {"abc", "5001", "-1", "2000"}) {
        SCOPED_TRACE(value);
        CoutCapture out;
        FreshnessRig rig({10});
        rig.tessel.setVebose(true);
        ASSERT_EQ(setenv("TESSEL_LOOP_SPIN_US", value, 1), 0);
        ASSERT_TRUE(rig.begin());
        unsetenv("TESSEL_LOOP_SPIN_US");
        EXPECT_TRUE(eventually([&] { return rig.drive(10).getRecordsTaken() >= 10; }));
        ASSERT_TRUE(rig.tessel.end());
        const std::string named = "[TESSEL] TESSEL_LOOP_SPIN_US='" + std::string(value) +
                                  "' is not a number of microseconds from 0 to 5000: the loop spins as it learns.";
        const auto printed = lines(out.text());
        const bool said = std::find(printed.begin(), printed.end(), named) != printed.end();
        EXPECT_EQ(said, std::string(value) != "2000") << out.text();
    }
}
