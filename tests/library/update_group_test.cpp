// One update cycle across several adapters (UpdateGroup), judged on what the
// virtual adapters and their drives received and sent: every bus's frame in
// every cycle, no bus's two frames close together, every value the group's
// listener saw one that its own bus's drives sent, and a bus that falls
// silent or goes away named while the others go on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support.h"
#include "tessel/tessel.h"
#include "tessel/updateGroup.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

// One adapter with its drives, the same ids on every bus, and its Tessel.
struct Bus {
    AdapterBench bench;
    std::unique_ptr<orv::Tessel> tessel;
};

// The velocity a drive is told to run at: it reports it back, so every value
// tells which bus and drive sent it.
float velocityOf(std::size_t bus, uint16_t id) { return float(100 * (bus + 1) + id); }

// `count` buses of `drives` drives (ids 1..drives), each enabled in velocity
// mode with a velocity of its own, in one group.
std::vector<std::unique_ptr<Bus>> makeBuses(std::size_t count, uint16_t drives) {
    std::vector<std::unique_ptr<Bus>> buses;
    for (std::size_t b = 0; b < count; ++b) {
        auto bus = std::make_unique<Bus>();
        for (uint16_t id = 1; id <= drives; ++id) bus->bench.adapter.bus().addDrive(id);
        bus->tessel = std::make_unique<orv::Tessel>(orv::CAN_BAUD_1M, false, bus->bench.folder.roots());
        for (uint16_t id = 1; id <= drives; ++id) {
            EXPECT_TRUE(bus->tessel->addDx45(id));
            orv::Dx45& drive = bus->tessel->getDx45FromList(id);
            EXPECT_TRUE(bus->tessel->controlDx45Enable(drive, true));
            EXPECT_TRUE(bus->tessel->controlDx45Mode(drive, orv::VELOCITY));
            drive.setVelocityTarget(velocityOf(b, id));
        }
        bus->bench.adapter.clearRecord();
        buses.push_back(std::move(bus));
    }
    return buses;
}

std::size_t framesSeen(Bus& bus) { return bus.bench.adapter.updateSide().arrivals().size(); }

bool everyBusSawFrames(const std::vector<std::unique_ptr<Bus>>& buses, std::size_t frames) {
    for (const auto& bus : buses)
        if (framesSeen(*bus) < frames) return false;
    return true;
}

float floatAt(const Bytes& bytes, std::size_t offset) {
    float value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// (drive id, position, velocity) of every record in the update replies a virtual adapter wrote.
using Sent = std::tuple<uint16_t, float, float>;
std::set<Sent> recordsSent(sim::VirtualAdapter& adapter) {
    std::set<Sent> sent;
    for (const Bytes& reply : adapter.replies()) {
        if (reply.empty() || reply[0] != 8) continue;
        for (std::size_t at = 1; at + 36 <= reply.size(); at += 36) {
            const uint16_t id = uint16_t(reply[at] | (reply[at + 1] << 8));
            sent.emplace(id, floatAt(reply, at + 7), floatAt(reply, at + 11));
        }
    }
    return sent;
}

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// What the group's listener saw: each drive's values as its bus's reply left them.
struct Seen {
    std::size_t bus;
    uint16_t id;
    float position;
    float velocity;
};

}  // namespace

TEST(UpdateGroup, FourBusesOfFourteenDrivesRunInOneCycleAndEveryValueIsItsOwnBuses) {
    auto buses = makeBuses(4, 14);
    orv::UpdateGroup group;
    for (auto& bus : buses) ASSERT_TRUE(group.add(*bus->tessel));
    std::vector<Seen> seen;  // the listener's calls never overlap: no lock of its own
    group.setReplyListener([&](const orv::GroupReply& reply) {
        for (std::size_t i = 0; i < reply.reply.drives; ++i) {
            if ((reply.reply.drivesTaken & (1u << i)) == 0) continue;
            const orv::Dx45& drive = reply.tessel.dx45s[i];
            seen.push_back({reply.bus, drive.getId(), drive.getPosition(), drive.getVelocity()});
        }
    });
    const orv::Result begun = group.begin();
    ASSERT_TRUE(begun) << begun.message();
    ASSERT_TRUE(eventually([&] { return everyBusSawFrames(buses, 60); }));
    ASSERT_TRUE(eventually([&] {
        for (const orv::BusHealth& bus : group.health())
            for (const orv::DriveHealth& drive : bus.drives)
                if (drive.stale) return false;
        return true;
    }));
    EXPECT_TRUE(group.faults().empty());
    ASSERT_TRUE(group.end());
    EXPECT_FALSE(group.running());

    // Every bus's frame in every cycle: as many frames on each bus, frame k of
    // every bus within half a cycle of bus 0's frame k. And no two frames of a
    // bus closer than the loop's minimum gap allows, less the pty's delivery
    // jitter: frames written back to back arrive well under 1 ms apart. A
    // machine that stalls for most of a cycle can hand one pty's frames over
    // late or two at once: one such frame per bus is let pass.
    std::vector<std::vector<Clock::time_point>> arrivals;
    for (auto& bus : buses) arrivals.push_back(bus->bench.adapter.updateSide().arrivals());
    for (std::size_t b = 0; b < buses.size(); ++b) {
        SCOPED_TRACE("bus " + std::to_string(b));
        ASSERT_EQ(arrivals[b].size(), arrivals[0].size());
        EXPECT_EQ(buses[b]->tessel->loopFigures().framesWritten, arrivals[b].size());
        std::size_t outOfCycle = 0, tooClose = 0;
        for (std::size_t k = 0; k < arrivals[b].size(); ++k)
            if (std::fabs(msBetween(arrivals[0][k], arrivals[b][k])) >= 5.0) ++outOfCycle;
        for (std::size_t k = 1; k < arrivals[b].size(); ++k)
            if (msBetween(arrivals[b][k - 1], arrivals[b][k]) < 1.0) ++tooClose;
        EXPECT_LE(outOfCycle, 1u) << "frames more than half a cycle from bus 0's of the same cycle";
        EXPECT_LE(tooClose, 1u) << "frames less than 1 ms after the one before";
        // Each bus ended: its end frame is its last request, after its last update frame.
        const std::vector<Bytes> requests = buses[b]->bench.adapter.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(toHex(requests.back()), "07 00");
        EXPECT_TRUE(buses[b]->tessel->inConfigMode());
    }

    // Every value the listener saw is one its own bus's drive of that id sent.
    std::vector<std::set<Sent>> sent;
    for (auto& bus : buses) sent.push_back(recordsSent(bus->bench.adapter));
    ASSERT_FALSE(seen.empty());
    std::map<std::size_t, std::size_t> seenPerBus;
    for (const Seen& value : seen) {
        ++seenPerBus[value.bus];
        EXPECT_EQ(sent[value.bus].count(Sent{value.id, value.position, value.velocity}), 1u)
            << "bus " << value.bus << " drive " << value.id << " velocity " << value.velocity;
    }
    for (std::size_t b = 0; b < buses.size(); ++b) {
        EXPECT_GE(seenPerBus[b], 14u * 40) << "bus " << b;
        EXPECT_FLOAT_EQ(buses[b]->tessel->getDx45FromList(7).getVelocity(), velocityOf(b, 7));
    }
}

TEST(UpdateGroup, ABusThatFallsSilentIsNamedAndTheOthersGoOn) {
    auto buses = makeBuses(3, 2);
    orv::UpdateGroup group;
    for (auto& bus : buses) ASSERT_TRUE(group.add(*bus->tessel));
    std::vector<orv::BusFault> reported;  // the fault listener runs on the group's thread alone
    std::atomic<int> reports{0};
    group.setFaultListener([&](const orv::BusFault& fault) {
        reported.push_back(fault);
        ++reports;
    });
    ASSERT_TRUE(group.begin());
    ASSERT_TRUE(eventually([&] { return everyBusSawFrames(buses, 20); }));
    buses[1]->bench.adapter.silence().now();
    ASSERT_TRUE(eventually([&] { return reports.load() >= 1; }));
    const std::size_t framesAtFault = framesSeen(*buses[0]);
    ASSERT_TRUE(eventually([&] { return framesSeen(*buses[0]) >= framesAtFault + 20; }));

    const std::vector<orv::BusFault> faults = group.faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].bus, 1u);
    EXPECT_EQ(faults[0].result.failure(), orv::Failure::NoReply);
    const std::string named = "bus 1 (" + buses[1]->tessel->devicePath() + "): no update reply for ";
    EXPECT_EQ(std::string(faults[0].result.message()).rfind(named, 0), 0u) << faults[0].result.message();
    const std::vector<orv::BusHealth> health = group.health();
    EXPECT_EQ(health[1].fault, orv::Failure::NoReply);
    for (const orv::DriveHealth& drive : health[1].drives) EXPECT_TRUE(drive.stale) << drive.id;
    for (std::size_t b : {0u, 2u}) {
        EXPECT_EQ(health[b].fault, orv::Failure::None);
        for (const orv::DriveHealth& drive : health[b].drives) EXPECT_FALSE(drive.stale) << b << ":" << drive.id;
    }
    // The silent bus still gets its frames (its adapter takes them in and
    // answers none): a bus is never dropped for a fault.
    auto framesTakenIn = [&] { return countOfKind(buses[1]->bench.adapter.requests(), 8); };
    const std::size_t silentFrames = framesTakenIn();
    ASSERT_TRUE(eventually([&] { return framesTakenIn() >= silentFrames + 5; }));

    // Its replies come back: the fault clears, and that is told too.
    buses[1]->bench.adapter.silence().lift();
    ASSERT_TRUE(eventually([&] { return reports.load() >= 2; }));
    EXPECT_TRUE(group.faults().empty());
    ASSERT_TRUE(group.end());
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0].bus, 1u);
    EXPECT_EQ(reported[0].node, buses[1]->tessel->devicePath());
    EXPECT_EQ(reported[0].result.failure(), orv::Failure::NoReply);
    EXPECT_EQ(reported[1].bus, 1u);
    EXPECT_TRUE(reported[1].result);
}

TEST(UpdateGroup, AnAdapterGoneIsNamedAndTheOtherBusGoesOn) {
    auto buses = makeBuses(2, 1);
    orv::UpdateGroup group;
    for (auto& bus : buses) ASSERT_TRUE(group.add(*bus->tessel));
    ASSERT_TRUE(group.begin());
    ASSERT_TRUE(eventually([&] { return everyBusSawFrames(buses, 10); }));
    buses[0]->bench.adapter.faults().onKind(8, sim::Fault::vanish());
    ASSERT_TRUE(eventually([&] {
        const std::vector<orv::BusFault> faults = group.faults();
        return !faults.empty() && faults[0].result.failure() == orv::Failure::AdapterGone;
    }));
    const std::vector<orv::BusFault> faults = group.faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].bus, 0u);
    EXPECT_NE(
        std::string(faults[0].result.message()).find("bus 0 (" + buses[0]->tessel->devicePath() + "): adapter gone"),
        std::string::npos)
        << faults[0].result.message();
    const std::size_t before = framesSeen(*buses[1]);
    ASSERT_TRUE(eventually([&] { return framesSeen(*buses[1]) >= before + 20; }));
    EXPECT_FALSE(group.health()[1].drives[0].stale);
    ASSERT_TRUE(group.end());
    EXPECT_TRUE(buses[1]->tessel->inConfigMode());
}

TEST(UpdateGroup, ABusThatEndsOnItsOwnLeavesTheScheduleAndTheOthersGoOn) {
    auto buses = makeBuses(3, 1);
    orv::UpdateGroup group;
    for (auto& bus : buses) ASSERT_TRUE(group.add(*bus->tessel));
    ASSERT_TRUE(group.begin());
    ASSERT_TRUE(eventually([&] { return everyBusSawFrames(buses, 10); }));
    // A bus's operations that await a reply are refused while it is in the loop.
    EXPECT_FALSE(buses[1]->tessel->reset());
    EXPECT_FALSE(buses[1]->tessel->begin());
    ASSERT_TRUE(buses[1]->tessel->end());
    buses[2]->tessel.reset();  // destroyed in the loop: it ends its loop as end() does
    const std::size_t before = framesSeen(*buses[0]);
    ASSERT_TRUE(eventually([&] { return framesSeen(*buses[0]) >= before + 20; }));
    for (std::size_t b : {1u, 2u}) {
        // No frame of the group after the bus's end frame.
        const std::vector<Bytes> requests = buses[b]->bench.adapter.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(toHex(requests.back()), "07 00") << "bus " << b;
    }
    EXPECT_FALSE(group.health()[1].inLoop);
    EXPECT_TRUE(group.health()[0].inLoop);
    EXPECT_TRUE(buses[1]->tessel->reset());
    ASSERT_TRUE(group.end());
    EXPECT_FALSE(group.end());
    EXPECT_EQ(toHex(buses[0]->bench.adapter.requests().back()), "07 00");
}

TEST(UpdateGroup, ABeginThatFailsOnOneBusNamesItAndEndsTheOthersAgain) {
    auto buses = makeBuses(3, 1);
    orv::UpdateGroup group;
    EXPECT_EQ(group.begin().failure(), orv::Failure::BadArgument);
    for (auto& bus : buses) ASSERT_TRUE(group.add(*bus->tessel));
    EXPECT_EQ(group.add(*buses[0]->tessel).failure(), orv::Failure::BadArgument);
    buses[2]->bench.adapter.faults().onKind(6, sim::Fault::silent());
    const orv::Result begun = group.begin();
    EXPECT_FALSE(begun);
    EXPECT_FALSE(group.running());
    EXPECT_EQ(std::string(begun.message()).rfind("bus 2 (" + buses[2]->tessel->devicePath() + "): ", 0), 0u)
        << begun.message();
    for (std::size_t b : {0u, 1u}) {
        EXPECT_TRUE(buses[b]->tessel->inConfigMode()) << b;
        EXPECT_EQ(toHex(buses[b]->bench.adapter.requests().back()), "07 00") << b;
    }
    EXPECT_EQ(countOfKind(buses[2]->bench.adapter.requests(), 8), 0u);
    // A bus in update mode of its own is refused before anything is sent.
    ASSERT_TRUE(buses[0]->tessel->begin());
    buses[1]->bench.adapter.clearRecord();
    EXPECT_EQ(group.begin().failure(), orv::Failure::InUpdateMode);
    EXPECT_TRUE(buses[1]->bench.adapter.requests().empty());
    ASSERT_TRUE(buses[0]->tessel->end());
    const orv::Result again = group.begin();
    ASSERT_TRUE(again) << again.message();
    EXPECT_EQ(group.add(*buses[0]->tessel).failure(), orv::Failure::InUpdateMode);
    ASSERT_TRUE(group.end());
}

// The shipped example program, unmodified, on three nodes of which one is no
// adapter and one falls silent in the loop: it says which adapter it could not
// open and which bus stopped answering, and leaves the drives it can still
// reach disabled.
TEST(TwoAdaptersExample, ItNamesTheMissingAndTheSilentAdapterAndDisablesTheDrivesItReaches) {
    sim::VirtualAdapter first, second;
    std::vector<sim::VirtualDrive*> firstDrives, secondDrives;
    for (uint16_t id : {10, 11}) {
        firstDrives.push_back(&first.bus().addDrive(id));
        secondDrives.push_back(&second.bus().addDrive(id));
    }
    // Reset, data rate, scan, two drives registered, enabled and put in
    // velocity control, the begin frame: then 30 update frames, then nothing.
    second.silence().afterRequests(10 + 30);
    first.start();
    second.start();
    sim::Layout layout = sim::defaultLayout(first.slavePath());
    layout.nodes[1] = sim::NodeKind::Adapter;
    layout.ownAdapterPaths[1] = second.slavePath();
    const sim::RunResult run =
        runFlasher(TWO_ADAPTERS_EXAMPLE, {"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM5"}, layout);
    EXPECT_EQ(run.exitStatus, 1) << run.out;
    EXPECT_NE(run.out.find("/dev/ttyACM5: not used (not found): device '/dev/ttyACM5': does not exist"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("bus 1 (/dev/ttyACM1): no update reply for "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("bus 0 ("), std::string::npos) << run.out;
    // The first bus ran the whole time and its drives were told to stop at the end.
    EXPECT_GE(first.updateSide().arrivals().size(), 150u);
    for (sim::VirtualDrive* drive : firstDrives) {
        EXPECT_FALSE(drive->application().enabled) << "drive " << drive->id();
        EXPECT_EQ(drive->application().controlMode, 2) << "drive " << drive->id();
    }
    // The silent bus's drives were enabled and can no longer be reached.
    for (sim::VirtualDrive* drive : secondDrives) EXPECT_TRUE(drive->application().enabled) << "drive " << drive->id();
    EXPECT_EQ(countOfKind(second.requests(), 6), 1u);
}
