// The virtual drive's update-loop half on its own: the torn-set check that the
// threaded tests rely on, the plant, and the response record's layout.
#include <gtest/gtest.h>

#include <cstring>

#include "drive.h"

namespace {

using sim::Bytes;

Bytes commandRecord(std::uint16_t id, std::uint8_t frameId, const std::vector<float>& values,
                    std::uint8_t length = 32) {
    Bytes record(36, 0);
    record[0] = std::uint8_t(id & 0xFF);
    record[1] = std::uint8_t(id >> 8);
    record[2] = length;
    record[3] = frameId;
    for (std::size_t i = 0; i < values.size(); ++i) std::memcpy(&record[5 + 4 * i], &values[i], 4);
    return record;
}

float floatAt(const Bytes& bytes, std::size_t offset) {
    float value;
    std::memcpy(&value, &bytes[offset], 4);
    return value;
}

Bytes take(sim::VirtualDrive& drive, const Bytes& command) {
    Bytes response(36, 0xEE);
    drive.updateRecord(command.data(), response.data());
    return response;
}

}  // namespace

TEST(SimDriveMotion, TornCheckCountsMixedSetsOnlyWhileArmed) {
    sim::VirtualDrive drive(sim::DriveSetup{});
    const struct {
        std::uint8_t frameId;
        std::vector<float> values;
        bool torn;
    } cases[] = {
        {0x10, {2, 2, 2, 2, 9, 9}, false}, {0x10, {2, 2, 3, 2, 9, 9}, true}, {0x11, {5, 5, 5, 5, 1, 1}, false},
        {0x11, {5, 5, 5, 6, 1, 1}, true},  {0x14, {7, 7, 7}, false},         {0x14, {7, 8, 7}, true},
        {0x12, {1, 2, 3, 4, 5, 6}, false},  // impedance records are not sets of equal values
    };
    for (const auto& c : cases) take(drive, commandRecord(10, c.frameId, c.values));
    EXPECT_EQ(drive.motion().tornChecked, 0);

    drive.armTornCheck(true);
    long torn = 0;
    for (const auto& c : cases) {
        take(drive, commandRecord(10, c.frameId, c.values));
        torn += c.torn;
        EXPECT_EQ(drive.motion().tornFound, torn) << "frame " << int(c.frameId);
    }
    EXPECT_EQ(drive.motion().tornChecked, 6);
}

TEST(SimDriveMotion, ResponseRecordCarriesIdStatusAndTheVelocityPlant) {
    sim::DriveSetup setup;
    setup.id = 0x123;
    sim::VirtualDrive drive(setup);
    const Bytes targets = commandRecord(0x123, 0x14, {3.0f, 0.0f, 0.0f});

    // Disabled: the drive reports but does not move.
    Bytes response = take(drive, targets);
    EXPECT_EQ(Bytes(response.begin(), response.begin() + 7), (Bytes{0x23, 0x01, 16, 0xA0, 0x00, 0x00, 0}));
    EXPECT_EQ(floatAt(response, 11), 0.0f);

    ASSERT_TRUE(drive.receive(4, Bytes{0x01, 0x00, 0x01}, 1));  // enable
    ASSERT_TRUE(drive.receive(4, Bytes{0x02, 0x00, 0x02}, 1));  // velocity mode
    for (int i = 0; i < 10; ++i) response = take(drive, targets);
    EXPECT_EQ(Bytes(response.begin() + 3, response.begin() + 6), (Bytes{0xA0, 0x01, 0x02}));
    EXPECT_FLOAT_EQ(floatAt(response, 7), 0.3f);  // ten 10 ms cycles at 3 per second
    EXPECT_EQ(floatAt(response, 11), 3.0f);
    EXPECT_EQ(floatAt(response, 15), 0.0f);
    EXPECT_EQ(Bytes(response.begin() + 19, response.end()), Bytes(17, 0));

    ASSERT_TRUE(drive.receive(4, Bytes{0x03, 0x00}, 1));  // encoder zero
    response = take(drive, targets);
    EXPECT_FLOAT_EQ(floatAt(response, 7), 0.03f);
}

TEST(SimDriveMotion, DriveInItsBootloaderAnswersWithItsIdAndZeros) {
    sim::DriveSetup setup;
    setup.initialState = sim::DriveState::Bootloader;
    sim::VirtualDrive drive(setup);
    const Bytes response = take(drive, commandRecord(10, 0x14, {1, 1, 1}));
    Bytes expected(36, 0);
    expected[0] = 10;
    EXPECT_EQ(response, expected);
    EXPECT_EQ(drive.motion().recordsTaken, 0);
}

TEST(SimDriveMotion, DriveFallsSilentAfterItsUpdateRecords) {
    sim::DriveSetup setup;
    setup.updateRecordsBeforeSilence = 3;
    sim::VirtualDrive drive(setup);
    const Bytes command = commandRecord(10, 0x14, {1, 1, 1});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(take(drive, command)[3], 0xA0) << "record " << i;
    Bytes silent(36, 0);
    silent[0] = 10;
    EXPECT_EQ(take(drive, command), silent);
    EXPECT_EQ(take(drive, command), silent);
    EXPECT_EQ(drive.motion().recordsTaken, 3);
}

// Only the bytes the length byte announces reach the drive: a record that
// claims fewer bytes than its frame needs sets nothing past them.
TEST(SimDriveMotion, PayloadPastTheLengthByteIsNotHeard) {
    const struct {
        std::uint8_t length;
        float velocity, position, torque;
    } cases[] = {{16, 1, 2, 3}, {10, 1, 2, 0}, {2, 0, 0, 0}};
    for (const auto& c : cases) {
        sim::VirtualDrive drive(sim::DriveSetup{});
        take(drive, commandRecord(10, 0x14, {1, 2, 3}, c.length));
        const sim::MotionState m = drive.motion();
        EXPECT_EQ(m.lastFrameId, 0x14) << "length " << int(c.length);
        EXPECT_EQ(m.velocityTarget, c.velocity) << "length " << int(c.length);
        EXPECT_EQ(m.positionTarget, c.position) << "length " << int(c.length);
        EXPECT_EQ(m.torqueTarget, c.torque) << "length " << int(c.length);
    }
}
