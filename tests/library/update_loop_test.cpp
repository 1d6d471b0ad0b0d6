// The 100 Hz update loop against the virtual adapter: begin/end as a state
// machine, what each update frame carries, what comes back to the drive model,
// the refusal of reply-awaiting operations while the loop runs, and (in the
// Threaded suite) whole parameter and target sets under concurrent writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "tessel/tessel.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr std::uint8_t kUpdateKind = 8;

std::vector<Bytes> requestsOfKind(const sim::VirtualAdapter& adapter, std::uint8_t kind) {
    std::vector<Bytes> selected;
    for (Bytes& request : adapter.requests())
        if (!request.empty() && request[0] == kind) selected.push_back(std::move(request));
    return selected;
}

bool hasLine(const std::string& text, const std::string& line) {
    const auto all = lines(text);
    return std::find(all.begin(), all.end(), line) != all.end();
}

Bytes floatBytes(float value) {
    Bytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// One command record as the virtual drive should receive it.
Bytes record(std::uint16_t id, std::uint8_t length, std::uint8_t frameId, const std::vector<float>& values) {
    Bytes bytes{std::uint8_t(id & 0xFF), std::uint8_t(id >> 8), length, frameId, 0};
    for (float v : values) {
        const Bytes f = floatBytes(v);
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    bytes.resize(36, 0);
    return bytes;
}

// A Tessel on the virtual adapter with `ids` on the bus, registered for the loop.
struct LoopRig {
    explicit LoopRig(const std::vector<std::uint16_t>& ids, bool verbose = false)
        : tessel(orv::CAN_BAUD_1M, verbose, bench.folder.roots()) {
        for (std::uint16_t id : ids) {
            bench.adapter.bus().addDrive(id);
            EXPECT_TRUE(tessel.addDx45(id)) << "drive " << id;
        }
    }

    sim::VirtualDrive& simDrive(std::uint16_t id) { return *bench.adapter.bus().find(id); }
    orv::Dx45& drive(std::uint16_t id) { return tessel.getDx45FromList(id); }

    void enableInMode(std::uint16_t id, orv::Dx45Mode_E mode) {
        ASSERT_TRUE(tessel.controlDx45Enable(id, true));
        ASSERT_TRUE(tessel.controlDx45Mode(id, mode));
    }

    std::size_t updateFramesSeen() { return bench.adapter.updateSide().arrivals().size(); }
    bool waitForUpdateFrames(std::size_t count) {
        const std::size_t start = updateFramesSeen();
        return eventually([&] { return updateFramesSeen() >= start + count; });
    }

    AdapterBench bench;
    orv::Tessel tessel;
};

}  // namespace

TEST(UpdateMode, BeginTwiceIsRefusedAndEndInConfigModeWritesNothing) {
    CoutCapture out;
    LoopRig rig({});
    rig.tessel.setVebose(true);
    rig.bench.adapter.clearRecord();
    EXPECT_FALSE(rig.tessel.end());
    EXPECT_TRUE(rig.bench.adapter.requests().empty());

    ASSERT_TRUE(rig.tessel.begin());
    EXPECT_TRUE(rig.tessel.inUpdateMode());
    EXPECT_FALSE(rig.tessel.begin());
    EXPECT_TRUE(rig.tessel.end());
    EXPECT_TRUE(rig.tessel.inConfigMode());

    EXPECT_EQ(requestsOfKind(rig.bench.adapter, 6), (std::vector<Bytes>{hex("06 00")}));
    EXPECT_EQ(requestsOfKind(rig.bench.adapter, 7), (std::vector<Bytes>{hex("07 00")}));
    const std::string text = out.text();
    EXPECT_TRUE(hasLine(text, "[TESSEL] Begginig auto update loop mode")) << text;
    EXPECT_TRUE(hasLine(text, "[TESSEL] Cannot run 'begin', already in update mode.")) << text;
    EXPECT_TRUE(hasLine(text, "[TESSEL] Ending auto update loop mode")) << text;
}

// Begin and end take any reply as their answer, whatever it says.
TEST(UpdateMode, BeginAndEndCountAnyReply) {
    // Kind 8 too: a two-byte answer to the end frame is no update reply.
    for (const sim::Fault& fault :
         {sim::Fault::status0(), sim::Fault::otherKindReply(3), sim::Fault::otherKindReply(8)}) {
        LoopRig rig({});
        rig.bench.adapter.faults().onKind(6, fault);
        rig.bench.adapter.faults().onKind(7, fault);
        ASSERT_TRUE(rig.tessel.begin());
        EXPECT_TRUE(rig.tessel.inUpdateMode());
        EXPECT_TRUE(rig.tessel.end());
        EXPECT_TRUE(rig.tessel.inConfigMode());
        EXPECT_EQ(requestsOfKind(rig.bench.adapter, 7).size(), 1u);
    }
}

TEST(UpdateMode, UnansweredBeginStaysInConfigMode) {
    CoutCapture out;
    LoopRig rig({}, true);
    rig.bench.adapter.faults().onKind(6, sim::Fault::silent());
    EXPECT_FALSE(rig.tessel.begin());
    EXPECT_TRUE(rig.tessel.inConfigMode());
    EXPECT_TRUE(hasLine(out.text(), "[TESSEL] Failed to begin auto update loop mode")) << out.text();
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(requestsOfKind(rig.bench.adapter, kUpdateKind).empty());
}

// Without drives each cycle is the bare kind byte; every frame the transmitter
// counted reached the adapter, all of them before the end frame, none after.
TEST(UpdateMode, EachSessionCountsItsOwnFramesAndNoneFollowsTheEndFrame) {
    LoopRig rig({});
    for (int session = 0; session < 2; ++session) {
        rig.bench.adapter.clearRecord();
        ASSERT_TRUE(rig.tessel.begin());
        ASSERT_TRUE(rig.waitForUpdateFrames(5));
        ASSERT_TRUE(rig.tessel.end());
        std::this_thread::sleep_for(50ms);

        const std::vector<Bytes> requests = rig.bench.adapter.requests();
        ASSERT_GE(requests.size(), 7u);
        EXPECT_EQ(requests.front(), hex("06 00"));
        EXPECT_EQ(requests.back(), hex("07 00"));
        const std::vector<Bytes> updates(requests.begin() + 1, requests.end() - 1);
        for (const Bytes& frame : updates) EXPECT_EQ(frame, hex("08"));
        EXPECT_EQ(rig.tessel.msgsSent.load(), int(updates.size())) << "session " << session;
    }
}

TEST(UpdateMode, UnansweredEndKeepsUpdateModeUntilAnEndIsAnswered) {
    CoutCapture out;
    LoopRig rig({}, true);
    rig.bench.adapter.faults().onKind(7, sim::Fault::silent());
    ASSERT_TRUE(rig.tessel.begin());
    ASSERT_TRUE(rig.waitForUpdateFrames(3));

    EXPECT_TRUE(rig.tessel.end());
    EXPECT_TRUE(rig.tessel.inUpdateMode());
    EXPECT_TRUE(hasLine(out.text(), "[TESSEL] Ending auto update loop mode")) << out.text();
    const std::size_t updatesAfterFirstEnd = requestsOfKind(rig.bench.adapter, kUpdateKind).size();

    EXPECT_FALSE(rig.tessel.begin());
    EXPECT_TRUE(hasLine(out.text(), "[TESSEL] Cannot run 'begin', already in update mode.")) << out.text();

    EXPECT_TRUE(rig.tessel.end());
    EXPECT_TRUE(rig.tessel.inConfigMode());
    EXPECT_EQ(requestsOfKind(rig.bench.adapter, 7), (std::vector<Bytes>{hex("07 00"), hex("07 00")}));
    EXPECT_EQ(requestsOfKind(rig.bench.adapter, 6).size(), 1u);
    // The threads stopped with the first end, answered or not.
    EXPECT_EQ(requestsOfKind(rig.bench.adapter, kUpdateKind).size(), updatesAfterFirstEnd);
}

// The reply to the last update frame can reach the host only after the end
// frame has gone out (here the adapter holds each update reply until the host
// writes again). It is no answer to the end frame: with the end frame
// unanswered the mode stays UPDATE, and the next end() is answered.
TEST(UpdateMode, LateReplyToTheLastUpdateFrameIsNoAnswerToTheEndFrame) {
    CoutCapture out;
    LoopRig rig({10});
    rig.bench.adapter.faults().onKind(7, sim::Fault::silent());
    ASSERT_TRUE(rig.tessel.begin());
    rig.bench.adapter.updateSide().holdRepliesUntilHostWrites(true);
    ASSERT_TRUE(rig.waitForUpdateFrames(3));

    EXPECT_TRUE(rig.tessel.end());
    rig.bench.adapter.updateSide().holdRepliesUntilHostWrites(false);
    EXPECT_TRUE(rig.tessel.inUpdateMode());
    EXPECT_TRUE(hasLine(out.text(), "[USB] Did not receive response from USB Device.")) << out.text();
    // The held reply did go out, once the end frame had come.
    const std::vector<sim::WireEvent> record = rig.bench.adapter.record();
    ASSERT_GE(record.size(), 2u);
    EXPECT_EQ(record[record.size() - 2].direction, sim::Direction::Reply);
    EXPECT_EQ(record[record.size() - 2].bytes.at(0), kUpdateKind);
    EXPECT_EQ(record.back().bytes, hex("07 00"));

    EXPECT_TRUE(rig.tessel.end());
    EXPECT_TRUE(rig.tessel.inConfigMode());
}

// The cable pulled while the loop runs: the threads keep going without the
// adapter, end() still stops them promptly, the write of the end frame fails
// and the mode stays UPDATE, and the drives keep their last measurements.
TEST(UpdateMode, AdapterUnpluggedDuringTheLoopStillEndsPromptly) {
    CoutCapture out;
    LoopRig rig({10}, true);
    rig.enableInMode(10, orv::VELOCITY);
    rig.drive(10).setVelocityTarget(3.0f);
    ASSERT_TRUE(rig.tessel.begin());
    ASSERT_TRUE(eventually([&] { return rig.drive(10).getVelocity() == 3.0f; }));
    rig.bench.adapter.faults().onKind(kUpdateKind, sim::Fault::vanish());
    ASSERT_TRUE(eventually([&] { return !rig.bench.adapter.isServing(); }));
    std::this_thread::sleep_for(50ms);  // a few cycles against the dead line

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(rig.tessel.end());  // as for any unanswered end frame
    // Joining waits out at most the receiver's 100 ms read.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(rig.tessel.inConfigMode());
    const std::string text = out.text();
    EXPECT_NE(
        text.find("[USB] Writing to USB Device failed. Device Unavailable!\n[TESSEL] Ending auto update loop mode\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(rig.drive(10).getVelocity(), 3.0f);
}

TEST(UpdateMode, DestructorInUpdateModeSendsTheEndFrameAnsweredOrNot) {
    for (bool answered : {true, false}) {
        AdapterBench bench;
        CoutCapture out;
        {
            orv::Tessel tessel(orv::CAN_BAUD_1M, true, bench.folder.roots());
            if (!answered) bench.adapter.faults().onKind(7, sim::Fault::silent());
            ASSERT_TRUE(tessel.begin());
            std::this_thread::sleep_for(30ms);
        }
        // Unanswered, the host waits only 10 ms: give the adapter time to frame it.
        EXPECT_TRUE(eventually([&] { return bench.adapter.requests().back() == hex("07 00"); }))
            << "answered " << answered;
        // The end frame is the last thing written: no update frame follows it.
        std::this_thread::sleep_for(30ms);
        const std::vector<Bytes> requests = bench.adapter.requests();
        EXPECT_EQ(requests.back(), hex("07 00")) << "answered " << answered;
        EXPECT_EQ(std::count(requests.begin(), requests.end(), hex("07 00")), 1) << "answered " << answered;
        EXPECT_TRUE(hasLine(out.text(), "[TESSEL] Ending auto update loop mode")) << out.text();
    }
}

// The targets travel in the exact record layout, and what the virtual drive
// reports comes back through the getters.
TEST(UpdateMode, TargetsReachTheDriveAndMeasurementsComeBack) {
    LoopRig rig({10, 11});
    rig.enableInMode(10, orv::VELOCITY);
    rig.enableInMode(11, orv::POSITION);
    rig.drive(10).setVelocityTarget(2.0f);
    rig.drive(11).setPositionTarget(1.5f);
    rig.bench.adapter.clearRecord();

    ASSERT_TRUE(rig.tessel.begin());
    ASSERT_TRUE(eventually([&] { return std::fabs(rig.drive(11).getPosition() - 1.5f) < 1e-3f; }));
    ASSERT_TRUE(eventually([&] { return rig.drive(10).getVelocity() == 2.0f; }));
    EXPECT_EQ(rig.drive(10).getStatusWord(), 0x0201);
    EXPECT_EQ(rig.drive(11).getStatusWord(), 0x0101);
    const float hostPosition = rig.drive(10).getPosition();
    ASSERT_TRUE(rig.tessel.end());

    EXPECT_GT(hostPosition, 0.0f);
    EXPECT_LE(hostPosition, rig.simDrive(10).motion().position);
    Bytes expected{kUpdateKind};
    for (const Bytes& r : {record(10, 16, 0x14, {2.0f, 0.0f, 0.0f}), record(11, 16, 0x14, {0.0f, 1.5f, 0.0f})})
        expected.insert(expected.end(), r.begin(), r.end());
    const std::vector<Bytes> frames = requestsOfKind(rig.bench.adapter, kUpdateKind);
    ASSERT_FALSE(frames.empty());
    for (const Bytes& frame : frames) ASSERT_EQ(toHex(frame), toHex(expected));
}

// Which record each mode sends, and that every value of it reaches the drive.
TEST(UpdateMode, EachModeSendsItsRecordAndTheDriveTakesItsValues) {
    LoopRig rig({1, 2, 3, 4, 5});
    rig.enableInMode(1, orv::POSITION);
    rig.drive(1).setPositionControllerParams(1, 2, 3, 4);
    rig.drive(1).setMaxVelocity(7);
    rig.drive(1).setPositionTarget(0.5f);
    rig.enableInMode(2, orv::VELOCITY);
    rig.drive(2).setVelocityControllerParams(5, 6, 7, 8);
    rig.drive(2).setMaxTorque(1.25f);
    rig.drive(2).setVelocityTarget(3);
    rig.enableInMode(3, orv::IMPEDANCE);
    rig.drive(3).setImpedanceControllerParams(9, 10);
    rig.drive(3).setMaxTorque(1.5f);
    rig.drive(3).setTargets(0.25f, 0.5f, 0.75f);
    rig.enableInMode(4, orv::TORQUE);
    rig.drive(4).setTorqueTarget(0.3f);
    rig.drive(5).setTargets(4, 5, 6);  // idle: targets are not sent

    ASSERT_TRUE(rig.tessel.begin());
    ASSERT_TRUE(rig.waitForUpdateFrames(3));
    ASSERT_TRUE(rig.tessel.end());

    const struct {
        std::uint16_t id;
        std::uint8_t frameId;
        std::vector<float> got, want;
    } cases[] = {
        {1, 0x10, {}, {1, 2, 3, 4, 7, 0.5f}},
        {2, 0x11, {}, {5, 6, 7, 8, 1.25f, 3}},
        {3, 0x12, {}, {9, 10, 0.25f, 0.5f, 0.75f, 1.5f}},
        {4, 0x14, {}, {0, 0, 0.3f}},
        {5, 0x05, {}, {0, 0, 0}},
    };
    for (auto c : cases) {
        const sim::MotionState m = rig.simDrive(c.id).motion();
        EXPECT_EQ(m.lastFrameId, c.frameId) << "drive " << c.id;
        EXPECT_GE(m.recordsTaken, 3) << "drive " << c.id;
        switch (c.frameId) {
            case 0x10:
                c.got = {m.positionParams[0], m.positionParams[1], m.positionParams[2],
                         m.positionParams[3], m.maxVelocity,       m.positionTarget};
                break;
            case 0x11:
                c.got = {m.velocityParams[0], m.velocityParams[1], m.velocityParams[2],
                         m.velocityParams[3], m.maxTorque,         m.velocityTarget};
                break;
            case 0x12:
                c.got = {m.impedanceParams[0], m.impedanceParams[1], m.positionTarget,
                         m.velocityTarget,     m.torqueTarget,       m.maxTorque};
                break;
            default: c.got = {m.positionTarget, m.velocityTarget, m.torqueTarget}; break;
        }
        EXPECT_EQ(c.got, c.want) << "drive " << c.id;
    }
}

// Fourteen records fill the frame and its reply (1 + 14 * 36 = 505 bytes); the
// fifteenth drive is refused before anything is sent for it.
TEST(UpdateMode, FourteenDrivesFillTheFrameAndAFifteenthIsRefused) {
    CoutCapture out;
    std::vector<std::uint16_t> ids;
    for (std::uint16_t id = 20; id < 34; ++id) ids.push_back(id);
    LoopRig rig(ids, true);
    rig.bench.adapter.bus().addDrive(99);
    rig.bench.adapter.clearRecord();
    EXPECT_FALSE(rig.tessel.addDx45(99));
    EXPECT_TRUE(rig.bench.adapter.requests().empty());
    EXPECT_TRUE(hasLine(out.text(), "[TESSEL] Cannot add drive 99: an update frame holds at most 14 drives."));

    rig.enableInMode(33, orv::VELOCITY);
    rig.drive(33).setVelocityTarget(-4.0f);
    ASSERT_TRUE(rig.tessel.begin());
    EXPECT_TRUE(eventually([&] { return rig.drive(33).getVelocity() == -4.0f; }));
    ASSERT_TRUE(rig.tessel.end());
    const std::vector<Bytes> frames = requestsOfKind(rig.bench.adapter, kUpdateKind);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().size(), 505u);
}

TEST(UpdateMode, ReplyOfAnotherKindReachesNoDrive) {
    LoopRig rig({10});
    rig.enableInMode(10, orv::VELOCITY);
    rig.drive(10).setVelocityTarget(2.0f);
    rig.bench.adapter.faults().onKind(kUpdateKind, sim::Fault::otherKindReply(3).always());
    ASSERT_TRUE(rig.tessel.begin());
    ASSERT_TRUE(eventually([&] { return rig.simDrive(10).motion().recordsTaken >= 10; }));
    ASSERT_TRUE(rig.tessel.end());
    EXPECT_GT(rig.simDrive(10).motion().position, 0.0f);
    EXPECT_EQ(rig.tessel.msgsReceived.load(), 0);
    EXPECT_EQ(rig.drive(10).getVelocity(), 0.0f);
    EXPECT_EQ(rig.drive(10).getPosition(), 0.0f);
    EXPECT_EQ(rig.drive(10).getStatusWord(), 0);

    // The same rig with replies of the right kind: they do get through.
    rig.bench.adapter.faults().clear();
    ASSERT_TRUE(rig.tessel.begin());
    EXPECT_TRUE(eventually([&] { return rig.drive(10).getVelocity() == 2.0f; }));
    ASSERT_TRUE(rig.tessel.end());
}

// A reply one record short leaves zeros where the second record would be; the
// drive id check keeps them from the second drive.
TEST(UpdateMode, ShortReplyLeavesTheMissingDriveUntouched) {
    LoopRig rig({10, 11});
    rig.enableInMode(10, orv::VELOCITY);
    rig.enableInMode(11, orv::VELOCITY);
    rig.drive(10).setVelocityTarget(2.0f);
    rig.drive(11).setVelocityTarget(3.0f);
    rig.bench.adapter.updateSide().limitReplyRecords(1);
    ASSERT_TRUE(rig.tessel.begin());
    ASSERT_TRUE(eventually([&] { return rig.drive(10).getVelocity() == 2.0f; }));
    ASSERT_TRUE(eventually([&] { return rig.simDrive(11).motion().position > 0.05f; }));
    ASSERT_TRUE(rig.tessel.end());
    EXPECT_EQ(rig.drive(11).getVelocity(), 0.0f);
    EXPECT_EQ(rig.drive(11).getPosition(), 0.0f);
    EXPECT_EQ(rig.drive(11).getStatusWord(), 0);
    for (const Bytes& reply : rig.bench.adapter.replies()) {
        if (reply[0] == kUpdateKind) {
            EXPECT_EQ(reply.size(), 37u);
        }
    }
}

// A reply that ends inside the second record: that drive keeps what it had
// rather than its id with zeros for values it never measured.
TEST(UpdateMode, ReplyCutInsideARecordLeavesThatDriveAsItWas) {
    LoopRig rig({10, 11});
    rig.enableInMode(10, orv::VELOCITY);
    rig.enableInMode(11, orv::VELOCITY);
    rig.drive(10).setVelocityTarget(2.0f);
    rig.drive(11).setVelocityTarget(3.0f);
    ASSERT_TRUE(rig.tessel.begin());
    ASSERT_TRUE(eventually([&] { return rig.drive(11).getVelocity() == 3.0f; }));

    // Record 2 starts at byte 37; cut after its position and two bytes of
    // velocity. Drive 10 reaching its new target shows the cut replies are in.
    rig.bench.adapter.updateSide().cutRepliesAt(37 + 13);
    rig.drive(10).setVelocityTarget(4.0f);
    ASSERT_TRUE(eventually([&] { return rig.drive(10).getVelocity() == 4.0f; }));
    const float velocityBefore = rig.drive(11).getVelocity();
    const float torqueBefore = rig.drive(11).getTorque();
    const float positionBefore = rig.drive(11).getPosition();
    ASSERT_TRUE(rig.waitForUpdateFrames(5));
    ASSERT_TRUE(rig.tessel.end());

    EXPECT_EQ(velocityBefore, 3.0f);
    EXPECT_EQ(rig.drive(11).getVelocity(), velocityBefore);
    EXPECT_EQ(rig.drive(11).getTorque(), torqueBefore);
    EXPECT_EQ(rig.drive(11).getPosition(), positionBefore);
    std::size_t cutReplies = 0;
    for (const Bytes& reply : rig.bench.adapter.replies())
        if (reply[0] == kUpdateKind && reply.size() == 50) ++cutReplies;
    EXPECT_GE(cutReplies, 5u);
}

// The end frame went unanswered: the threads are gone and the mode stays
// UPDATE, but the link has no other reader now, so the adapter can be reset
// and its rate set. The drive list still cannot grow until an end is answered.
TEST(UpdateMode, AfterAnUnansweredEndTheAdapterCanBeReset) {
    CoutCapture out;
    LoopRig rig({10}, true);
    rig.bench.adapter.faults().onKind(7, sim::Fault::silent());
    ASSERT_TRUE(rig.tessel.begin());
    ASSERT_TRUE(rig.waitForUpdateFrames(3));
    ASSERT_TRUE(rig.tessel.end());
    ASSERT_TRUE(rig.tessel.inUpdateMode());
    rig.bench.adapter.clearRecord();
    rig.bench.adapter.bus().addDrive(11);

    EXPECT_TRUE(rig.tessel.reset());
    EXPECT_TRUE(rig.tessel.configTesselBaudrate(orv::CAN_BAUD_2M));
    EXPECT_EQ(rig.bench.adapter.canDataRateMbps(), 2);
    EXPECT_FALSE(rig.tessel.addDx45(11));
    EXPECT_EQ(rig.bench.adapter.requests(), (std::vector<Bytes>{hex("09 00"), hex("02 02")}));
    EXPECT_TRUE(rig.tessel.inUpdateMode());

    EXPECT_TRUE(rig.tessel.end());
    EXPECT_TRUE(rig.tessel.inConfigMode());
    EXPECT_TRUE(hasLine(out.text(), "[TESSEL] Reset successfull!")) << out.text();
}

// An adapter that keeps sending after the loop was told to stop, copies of
// its update reply back to back or a stream of update-kind bytes with no
// pause at all (every read of it begins like an update reply): end() still
// returns, having read them for a bounded time, and the end frame goes out.
TEST(UpdateMode, EndReturnsWhileTheAdapterNeverStopsSendingUpdateReplies) {
    const struct {
        const char* name;
        std::function<void(sim::UpdateSide&, bool)> switchOn;
        std::function<bool(LoopRig&)> sending;
    } cases[] = {
        {"copies of the reply back to back", [](sim::UpdateSide& side, bool on) { side.floodReplies(on); },
         [](LoopRig& rig) {
             const auto replies = rig.bench.adapter.replies();
             return std::count_if(replies.begin(), replies.end(), [](const Bytes& r) { return r[0] == kUpdateKind; }) >
                    long(requestsOfKind(rig.bench.adapter, kUpdateKind).size()) + 20;
         }},
        {"update-kind bytes with no pause", [](sim::UpdateSide& side, bool on) { side.streamWithoutPause(on); },
         [](LoopRig& rig) { return rig.bench.adapter.updateSide().streamedBytes() > 64 * 1024; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig({10});
        ASSERT_TRUE(rig.tessel.begin());
        ASSERT_TRUE(rig.waitForUpdateFrames(3));
        c.switchOn(rig.bench.adapter.updateSide(), true);
        ASSERT_TRUE(eventually([&] { return c.sending(rig); }));

        auto ending = std::async(std::launch::async, [&] { return rig.tessel.end(); });
        const bool returned = ending.wait_for(30s) == std::future_status::ready;
        c.switchOn(rig.bench.adapter.updateSide(), false);  // lets a hung end() finish, so the test can fail cleanly
        EXPECT_TRUE(returned);
        EXPECT_TRUE(ending.get());
        EXPECT_EQ(requestsOfKind(rig.bench.adapter, 7), (std::vector<Bytes>{hex("07 00")}));
    }
}

// A reply still arriving when the next frame is due (here: the 14 drives'
// reply in 64-byte USB packets from 2 ms after its frame to 10.4 ms, with
// gaps of 1.2 ms; a process paused and resumed meets the same) is read to its
// end before the next frame goes out, so that the next reply cannot join it.
// The transmitter waits for the receiver for 3 ms at most, which stalls of a
// loaded machine (or a sanitizer build's slower threads) can exceed: up to
// half of the slow replies may be overrun (without the wait, every one is).
TEST(UpdateMode, NextFrameWaitsForAReplyStillArrivingAtItsDeadline) {
    LoopRig rig({10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23});
    ASSERT_TRUE(rig.tessel.begin());
    ASSERT_TRUE(rig.waitForUpdateFrames(3));
    rig.bench.adapter.clearRecord();
    const std::vector<std::size_t> slowReplies{3, 8, 13, 18, 23, 28, 33, 38};
    for (std::size_t request : slowReplies)
        rig.bench.adapter.faults().onRequest(request, sim::Fault::usbPackets(64, 1200, {2, 3, 4, 5, 6, 7, 8}, 2));
    ASSERT_TRUE(eventually([&] { return requestsOfKind(rig.bench.adapter, kUpdateKind).size() >= 41; }));
    EXPECT_TRUE(rig.tessel.end());

    const auto events = rig.bench.adapter.record();
    for (std::size_t request : slowReplies) {
        std::size_t requestsSeen = 0;
        bool replied = false;
        for (const auto& event : events) {
            if (event.direction == sim::Direction::Request) ++requestsSeen;
            else if (requestsSeen == request) replied = event.bytes.size() == 505;
        }
        EXPECT_TRUE(replied) << "request " << request;
    }
    EXPECT_LE(rig.bench.adapter.repliesOverrunByRequests(), slowReplies.size() / 2);
}

// While the loop runs, the receiver thread is the only reader: every operation
// that awaits a reply is refused with its line and writes nothing. After end
// they work again.
TEST(UpdateMode, ReplyAwaitingOperationsAreRefusedDuringTheLoop) {
    CoutCapture out;
    LoopRig rig({10}, true);
    char answer[64];
    const char request[2] = {0x01, 0x00};
    const struct {
        const char* refusedAs;  // nullptr: refused without a line
        std::function<bool(orv::Tessel&)> run;
    } operations[] = {
        {"reset", [](orv::Tessel& t) { return t.reset(); }},
        {"configTesselBaudrate", [](orv::Tessel& t) { return t.configTesselBaudrate(orv::CAN_BAUD_2M); }},
        {"ping", [](orv::Tessel& t) { return !t.ping().empty(); }},
        {"sengGenericFDCanFrame", [&](orv::Tessel& t) { return t.sengGenericFDCanFrame(10, 2, request, answer, 50); }},
        {"configDx45Blink", [](orv::Tessel& t) { return t.configDx45Blink(10); }},
        {"controlDx45Enable", [](orv::Tessel& t) { return t.controlDx45Enable(10, false); }},
        {"controlDx45Mode", [](orv::Tessel& t) { return t.controlDx45Mode(10, orv::VELOCITY); }},
        {"controlDx45SetEncoderZero", [](orv::Tessel& t) { return t.controlDx45SetEncoderZero(10); }},
        {"configDx45SetCurrentLimit", [](orv::Tessel& t) { return t.configDx45SetCurrentLimit(10, 2.0f); }},
        {"configDx45Can", [](orv::Tessel& t) { return t.configDx45Can(10, 12, orv::CAN_BAUD_2M, 0); }},
        {"configDx45Save", [](orv::Tessel& t) { return t.configDx45Save(10); }},
        {"setupDx45Diagnostic", [](orv::Tessel& t) { return t.setupDx45Diagnostic(10); }},
        {"setupDx45Calibration", [](orv::Tessel& t) { return t.setupDx45Calibration(10); }},
        {nullptr, [](orv::Tessel& t) { return t.addDx45(10); }},
    };
    ASSERT_TRUE(rig.tessel.begin());
    for (const auto& op : operations) {
        const std::string before = out.text();
        EXPECT_FALSE(op.run(rig.tessel));
        const std::string printed = out.text().substr(before.size());
        if (op.refusedAs) {
            EXPECT_EQ(printed.rfind(std::string("[TESSEL] Cannot run '") + op.refusedAs + "' in update mode.\n", 0), 0u)
                << printed;
        } else {
            EXPECT_EQ(printed, "");
        }
    }
    ASSERT_TRUE(rig.tessel.end());

    for (const Bytes& request : rig.bench.adapter.requests()) {
        EXPECT_TRUE(request[0] == 6 || request[0] == 7 || request[0] == kUpdateKind || request[0] == 9 ||
                    request[0] == 2 || request[0] == 3)
            << toHex(request);
    }
    // Only the constructor's reset and rate and the registration came before the loop.
    EXPECT_EQ(requestsOfKind(rig.bench.adapter, 9).size(), 1u);
    EXPECT_EQ(requestsOfKind(rig.bench.adapter, 2).size(), 1u);
    EXPECT_EQ(requestsOfKind(rig.bench.adapter, 3).size(), 1u);
    EXPECT_EQ(rig.simDrive(10).application().blinkCount, 0);
    EXPECT_FALSE(rig.simDrive(10).application().enabled);

    EXPECT_TRUE(rig.tessel.reset());
    EXPECT_TRUE(rig.tessel.configDx45Blink(10));
    EXPECT_EQ(requestsOfKind(rig.bench.adapter, 9).size(), 2u);
    EXPECT_EQ(rig.simDrive(10).application().blinkCount, 1);
}

// A user thread writes parameter sets (four equal values) and target sets
// (three equal values), a new value every call, as fast as it can while the
// loop runs, and copies a drive out of the list; the virtual drives check
// that no record mixes two sets.
TEST(ThreadedUpdateMode, ParameterAndTargetSetsAreNeverTorn) {
    LoopRig rig({1, 2, 3});
    rig.enableInMode(1, orv::POSITION);
    rig.enableInMode(2, orv::VELOCITY);
    rig.enableInMode(3, orv::TORQUE);
    for (std::uint16_t id : {1, 2, 3}) rig.simDrive(id).armTornCheck(true);

    ASSERT_TRUE(rig.tessel.begin());
    std::atomic<bool> stop{false};
    std::atomic<long> writes{0};
    std::atomic<long> copies{0};
    std::atomic<long> badCopies{0};
    std::thread user([&] {
        orv::Dx45& position = rig.drive(1);
        orv::Dx45& velocity = rig.drive(2);
        orv::Dx45& torque = rig.drive(3);
        for (float v = 1; !stop; v += 1) {
            position.setPositionControllerParams(v, v, v, v);
            velocity.setVelocityControllerParams(v, v, v, v);
            for (orv::Dx45* d : {&position, &velocity, &torque}) d->setTargets(v, v, v);
            (void)position.getPosition();
            ++writes;
        }
    });
    // Copies of a drive taken while the user and the receiver write it.
    std::thread copier([&] {
        while (!stop) {
            const orv::Dx45 copy = rig.tessel.getDx45FromList(2);
            const float* p = copy.velocityControllerParams;
            if (p[0] != p[1] || p[1] != p[2] || p[2] != p[3] || copy.velocityTarget != copy.torqueTarget) ++badCopies;
            ++copies;
        }
    });
    // At least 1.5 s of contention, longer if a busy machine slows the threads down.
    std::this_thread::sleep_for(1500ms);
    const auto enoughSeen = [&] {
        if (writes.load() <= 1000 || copies.load() <= 1000) return false;
        for (std::uint16_t id : {1, 2, 3})
            if (rig.simDrive(id).motion().tornChecked <= 20) return false;
        return true;
    };
    EXPECT_TRUE(eventually(enoughSeen, 20s));
    stop = true;
    user.join();
    copier.join();
    ASSERT_TRUE(rig.tessel.end());

    EXPECT_GT(writes.load(), 1000);
    EXPECT_GT(copies.load(), 1000);
    EXPECT_EQ(badCopies.load(), 0);
    const std::uint8_t expectedFrame[] = {0, 0x10, 0x11, 0x14};
    for (std::uint16_t id : {1, 2, 3}) {
        const sim::MotionState m = rig.simDrive(id).motion();
        EXPECT_EQ(m.tornFound, 0) << "drive " << id;
        EXPECT_GT(m.tornChecked, 20) << "drive " << id;
        EXPECT_EQ(m.lastFrameId, expectedFrame[id]) << "drive " << id;
        EXPECT_GT(m.torqueTarget + m.velocityTarget + m.positionTarget, 3.0f) << "drive " << id;
    }
}

namespace {

// What a listener saw of one reply: which drives took a record, and the
// positions the drives then held.
struct HeardReply {
    std::uint32_t drivesTaken;
    std::vector<float> positions;
};

float positionInRecord(const Bytes& reply, std::size_t drive) {
    float value;
    std::memcpy(&value, reply.data() + 1 + 36 * drive + 7, 4);
    return value;
}

}  // namespace

// The listener hears every update reply the receiver hands out, in order,
// after the drives took their records: the values it reads are those of the
// reply the virtual adapter sent. A reply that carries only the first record
// says so in its mask.
TEST(UpdateListener, HearsEachReplyWithTheDrivesThatTookARecord) {
    const struct {
        const char* name;
        long recordsPerReply;
        std::uint32_t drivesTaken;
    } cases[] = {
        {"whole replies", sim::UpdateSide::kAllRecords, 0b11},
        {"replies of the first record only", 1, 0b01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig({10, 11});
        rig.enableInMode(10, orv::VELOCITY);
        rig.enableInMode(11, orv::VELOCITY);
        rig.drive(10).setVelocityTarget(2.0f);
        rig.drive(11).setVelocityTarget(-3.0f);
        rig.bench.adapter.updateSide().limitReplyRecords(c.recordsPerReply);
        std::mutex heardLock;
        std::vector<HeardReply> heard;
        rig.tessel.setUpdateListener([&](const orv::Tessel& tessel, const orv::UpdateReplyEvent& reply) {
            HeardReply entry{reply.drivesTaken, {}};
            for (std::size_t i = 0; i < reply.drives; ++i) entry.positions.push_back(tessel.dx45s[i].getPosition());
            std::lock_guard<std::mutex> hold(heardLock);
            heard.push_back(entry);
        });
        rig.bench.adapter.clearRecord();
        ASSERT_TRUE(rig.tessel.begin());
        ASSERT_TRUE(eventually([&] { return rig.tessel.msgsReceived.load() >= 30; }));
        ASSERT_TRUE(rig.tessel.end());

        std::vector<Bytes> sent;
        for (const Bytes& reply : rig.bench.adapter.replies())
            if (reply[0] == kUpdateKind) sent.push_back(reply);
        std::lock_guard<std::mutex> hold(heardLock);
        ASSERT_GE(heard.size(), 30u);
        EXPECT_EQ(heard.size(), std::size_t(rig.tessel.msgsReceived.load()));
        // end() reads the last replies still on their way without handing them out.
        ASSERT_LE(heard.size(), sent.size());
        EXPECT_LE(sent.size() - heard.size(), 3u);
        for (std::size_t n = 0; n < heard.size(); ++n) {
            SCOPED_TRACE("reply " + std::to_string(n));
            EXPECT_EQ(heard[n].drivesTaken, c.drivesTaken);
            ASSERT_EQ(heard[n].positions.size(), 2u);
            EXPECT_EQ(heard[n].positions[0], positionInRecord(sent[n], 0));
        }
        EXPECT_NE(heard.front().positions[0], heard.back().positions[0]) << "the drive moved: the values are live";
    }
}

// Clearing the listener while the loop runs waits for a call in progress, and
// no call follows: what the listener used may go away right after.
TEST(UpdateListener, ClearingWaitsForACallInProgressAndNoCallFollows) {
    LoopRig rig({10});
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<long> calls{0};
    rig.tessel.setUpdateListener([&](const orv::Tessel&, const orv::UpdateReplyEvent&) {
        ++calls;
        inside = true;
        while (!release) std::this_thread::sleep_for(1ms);
        inside = false;
    });
    ASSERT_TRUE(rig.tessel.begin());
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    auto clearing = std::async(std::launch::async, [&] { rig.tessel.setUpdateListener({}); });
    // However long this takes, clearing cannot have returned while the call blocks.
    EXPECT_EQ(clearing.wait_for(50ms), std::future_status::timeout);
    release = true;
    clearing.get();
    EXPECT_FALSE(inside.load());
    const long callsAtClear = calls.load();
    const int handedOut = rig.tessel.msgsReceived.load();
    ASSERT_TRUE(eventually([&] { return rig.tessel.msgsReceived.load() >= handedOut + 10; }));
    ASSERT_TRUE(rig.tessel.end());
    EXPECT_EQ(calls.load(), callsAtClear);
}

// While the loop and its listener read the drive list, addDx45 is refused and
// sends nothing, so the list they read never changes under them (the
// ThreadSanitizer build sees any write to it).
TEST(UpdateListener, AddDx45IsRefusedWhileTheLoopAndItsListenerReadTheList) {
    LoopRig rig({10, 11});
    rig.bench.adapter.bus().addDrive(12);
    std::atomic<long> drivesRead{0};
    rig.tessel.setUpdateListener([&](const orv::Tessel& tessel, const orv::UpdateReplyEvent&) {
        for (const orv::Dx45& drive : tessel.dx45s) drivesRead += drive.getId() > 0;
    });
    ASSERT_TRUE(rig.tessel.begin());
    rig.bench.adapter.clearRecord();
    for (int attempt = 0; attempt < 50; ++attempt) {
        EXPECT_FALSE(rig.tessel.addDx45(12)) << "attempt " << attempt;
        if (attempt % 10 == 0) {
            ASSERT_TRUE(rig.waitForUpdateFrames(1));
        }
    }
    ASSERT_TRUE(eventually([&] { return drivesRead.load() >= 20; }));
    ASSERT_TRUE(rig.tessel.end());
    EXPECT_TRUE(requestsOfKind(rig.bench.adapter, 3).empty());
    EXPECT_EQ(rig.tessel.dx45s.size(), 2u);
}

// A reference to a registered drive stays the drive the list holds while
// drives are added up to the limit: the list never moves its drives.
TEST(UpdateListener, DriveReferencesStayValidWhileDrivesAreAdded) {
    LoopRig rig({10});
    orv::Dx45& first = rig.drive(10);
    for (std::uint16_t id = 11; id < 10 + orv::MAX_UPDATE_DRIVES; ++id) {
        rig.bench.adapter.bus().addDrive(id);
        ASSERT_TRUE(rig.tessel.addDx45(id)) << "drive " << id;
        ASSERT_EQ(&first, &rig.drive(10)) << "after adding drive " << id;
    }
    EXPECT_EQ(rig.tessel.dx45s.size(), std::size_t(orv::MAX_UPDATE_DRIVES));
    first.setVelocityTarget(1.5f);  // the reference still reaches the drive the loop serves
    EXPECT_EQ(orv::Dx45(rig.drive(10)).velocityTarget, 1.5f);
}

// The end frame's drain of late update replies keeps to its own deadline
// when each read would run on into another one: an adapter that goes on
// sending its update reply, each copy a read of its own, across the end frame
// it never answers. end() returns once the end frame's time-out is over (the
// frame went unanswered: the mode stays UPDATE), and writes the end frame once.
TEST(UpdateMode, EndFrameDrainKeepsToItsDeadlineWhileUpdateRepliesGoOn) {
    LoopRig rig({10});
    sim::UpdateSide& side = rig.bench.adapter.updateSide();
    rig.bench.adapter.faults().onKind(7, sim::Fault::silent());
    ASSERT_TRUE(rig.tessel.begin());
    ASSERT_TRUE(rig.waitForUpdateFrames(3));
    // 2 ms apart: far beyond the 0.1 ms that ends a read, so each copy is a read.
    side.floodThroughHostWrites(true);
    side.floodReplies(true, 2ms);
    const auto updateReplies = [&] {
        const auto replies = rig.bench.adapter.replies();
        return std::count_if(replies.begin(), replies.end(), [](const Bytes& r) { return r[0] == kUpdateKind; });
    };
    const long before = updateReplies();
    ASSERT_TRUE(eventually([&] { return updateReplies() > before + 20; }));

    auto ending = std::async(std::launch::async, [&] { return rig.tessel.end(); });
    const bool returned = ending.wait_for(20s) == std::future_status::ready;
    const long sentWhileEnding = updateReplies();
    side.floodReplies(false);  // lets a hung end() finish, so the test can fail cleanly
    ASSERT_TRUE(returned);
    EXPECT_TRUE(ending.get());
    EXPECT_TRUE(rig.tessel.inUpdateMode());
    EXPECT_EQ(requestsOfKind(rig.bench.adapter, 7), (std::vector<Bytes>{hex("07 00")}));
    // The adapter went on after the end frame: the drain had replies to read.
    const auto events = rig.bench.adapter.record();
    const auto endFrame = std::find_if(events.begin(), events.end(), [](const sim::WireEvent& e) {
        return e.direction == sim::Direction::Request && e.bytes == hex("07 00");
    });
    ASSERT_NE(endFrame, events.end());
    EXPECT_GT(std::count_if(endFrame, events.end(),
                            [](const sim::WireEvent& e) { return e.direction == sim::Direction::Reply; }),
              1);
    EXPECT_GT(sentWhileEnding, before);
}
