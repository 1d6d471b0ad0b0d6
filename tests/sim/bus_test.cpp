// The virtual adapter's bus frames seen from the host's side of the pty: the
// scan by data rate, registering drives, and drive frames relayed to drives.
#include <gtest/gtest.h>

#include "drive_option.h"
#include "testing/host_port.h"
#include "virtual_adapter.h"

namespace {

using sim::Bytes;
using sim::DriveState;
using sim::testing::HostPort;

Bytes driveFrame(std::uint8_t kind, std::size_t payloadField, std::uint16_t id, const Bytes& payload,
                 std::uint8_t timeoutByte = 1) {
    Bytes frame{kind, std::uint8_t(payload.size()), timeoutByte, std::uint8_t(id & 0xFF), std::uint8_t(id >> 8)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.resize(5 + payloadField, 0);
    return frame;
}

Bytes passThrough(std::uint16_t id, const Bytes& payload) { return driveFrame(4, 64, id, payload); }
Bytes driveCommand(std::uint8_t kind, std::uint16_t id, const Bytes& payload) {
    return driveFrame(kind, 32, id, payload);
}

class BusTest : public ::testing::Test {
protected:
    void SetUp() override { adapter.start(); }
    void TearDown() override { adapter.stop(); }

    sim::VirtualDrive& add(const std::string& option) { return adapter.bus().addDrive(sim::parseDriveOption(option)); }

    sim::VirtualAdapter adapter;
    HostPort host{adapter.slavePath()};
};

TEST_F(BusTest, ScanCollectsTheDrivesThatHearTheCurrentRate) {
    add("10");
    add("11:rate=2");
    add("12:bootloader,rate=2");
    add("13:off-tries=1");
    add("14:rate=2");
    EXPECT_EQ(host.exchange({1, 0}), (Bytes{1, 10, 0, 12, 0, 0, 0}));
    ASSERT_EQ(host.exchange({2, 2}), (Bytes{2, 1}));
    EXPECT_EQ(host.exchange({1, 0}), (Bytes{1, 11, 0, 14, 0, 0, 0}));
    ASSERT_EQ(host.exchange({2, 8}), (Bytes{2, 1}));
    EXPECT_EQ(host.exchange({1, 0}), (Bytes{1, 0, 0}));
}

TEST_F(BusTest, ScanStopsAtTwelveIdsAndGarblesASharedId) {
    add("300:garbled-id");
    for (std::uint16_t id = 20; id < 35; ++id) adapter.bus().addDrive(id);
    const Bytes reply = host.exchange({1, 0});
    ASSERT_EQ(reply.size(), 1u + 2 * 12 + 2);
    EXPECT_EQ(reply[1] | (reply[2] << 8), 0x0C00 | 300);
    EXPECT_EQ(reply[23] | (reply[24] << 8), 30);
    EXPECT_EQ(reply[25] | (reply[26] << 8), 0);
}

TEST_F(BusTest, DriveAddRegistersOnlyDrivesOnTheBusAndResetForgetsThem) {
    add("10");
    add("11:rate=5");
    EXPECT_EQ(host.exchange({3, 10, 0}), (Bytes{3, 1}));
    EXPECT_EQ(host.exchange({3, 11, 0}), (Bytes{3, 0})) << "11 listens at 5 Mbit/s";
    EXPECT_EQ(host.exchange({3, 12, 0}), (Bytes{3, 0}));
    EXPECT_EQ(host.exchange({3, 10, 0}), (Bytes{3, 1}));
    EXPECT_EQ(adapter.registeredDriveIds(), (std::vector<std::uint16_t>{10, 10}));
    EXPECT_EQ(host.exchange({9, 0}), (Bytes{9, 1}));
    EXPECT_TRUE(adapter.registeredDriveIds().empty());
}

TEST_F(BusTest, PassThroughRelaysTheDrivesAnswerOrRefusesWhenNobodyAnswers) {
    add("10:bootloader");
    add("11");
    const Bytes init{0xA1, 0x00, 0x50, 0x00, 0x08};
    EXPECT_EQ(host.exchange(passThrough(10, init)), (Bytes{4, 1, 'O', 'K'}));
    EXPECT_EQ(host.exchange(passThrough(11, init)), (Bytes{4, 0})) << "an application ignores bootloader commands";
    EXPECT_EQ(host.exchange(passThrough(99, init)), (Bytes{4, 0}));
    EXPECT_EQ(host.exchange(passThrough(11, {0x69, 0})).size(),
              2u + adapter.bus().find(11)->application().diagnosticText.size() + 1);
}

// The time-out byte bounds how long the adapter waits for the drive.
TEST_F(BusTest, DriveSlowerThanTheTimeoutByteIsGivenUp) {
    add("10:bootloader").setAnswerDelay(std::chrono::milliseconds(20));
    const Bytes init{0xA1, 0x00, 0x50, 0x00, 0x08};
    EXPECT_EQ(host.exchange(driveFrame(4, 64, 10, init, 5)), (Bytes{4, 0}));
    EXPECT_EQ(host.exchange(driveFrame(4, 64, 10, init, 47)), (Bytes{4, 1, 'O', 'K'}));
}

TEST_F(BusTest, DriveCommandsAndCanConfigAreAnsweredWithTheirKind) {
    sim::VirtualDrive& drive = add("10");
    EXPECT_EQ(host.exchange(driveCommand(4, 10, {0x01, 0x00, 0x01})), (Bytes{4, 1}));
    EXPECT_TRUE(drive.application().enabled);
    const Bytes config{0x20, 0x00, 0x2A, 0x00, 0x80, 0x84, 0x1E, 0x00, 0x00, 0x00};
    EXPECT_EQ(host.exchange(driveCommand(5, 10, config)), (Bytes{5, 1}));
    EXPECT_EQ(drive.id(), 42);
    // Gone from 10 and from 1 Mbit/s: the new id and rate apply now.
    EXPECT_EQ(host.exchange(driveCommand(4, 42, {0x70, 0x00})), (Bytes{4, 0}));
    ASSERT_EQ(host.exchange({2, 2}), (Bytes{2, 1}));
    EXPECT_EQ(host.exchange(driveCommand(4, 42, {0x70, 0x00})), (Bytes{4, 1}));
    EXPECT_EQ(adapter.requests().size(), 5u);
}

TEST_F(BusTest, FailedCommandAndFixedAnswerReachTheHostAsTheDriveSaidThem) {
    sim::VirtualDrive& drive = add("10:cmd-fail=0x04/other-kind,cmd-fail=0x21/status0");
    EXPECT_EQ(host.exchange(driveCommand(4, 10, {0x04, 0, 0, 0, 0x20, 0x40})), (Bytes{5, 1}));
    EXPECT_EQ(host.exchange(driveCommand(4, 10, {0x21, 0})), (Bytes{4, 0}));
    drive.setFixedAnswer(Bytes(64, 0x33));
    const Bytes reply = host.exchange(passThrough(10, {0x13, 0}));
    ASSERT_EQ(reply.size(), 66u);
    EXPECT_EQ(Bytes(reply.begin() + 2, reply.end()), Bytes(64, 0x33));
}

}  // namespace
