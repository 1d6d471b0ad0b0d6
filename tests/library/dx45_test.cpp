// The drive model on its own: which command record each cycle carries for a
// mode and the setters given, byte for byte, and which response records it
// takes. Records are compared as raw bytes built here, never through the
// library's structs, so a layout mistake cannot look right from both sides.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "support.h"
#include "tessel/dx45.h"

using namespace testsupport;

namespace {

using Record = std::array<std::uint8_t, 36>;
// Byte 35 lies just past the longest payload, which starts at byte 3 and has 32 bytes. Any value
// but zero serves, since a refresh that cleared the byte would otherwise go unnoticed.
constexpr std::uint8_t UNUSED_MARK = 0xEE;  // put into byte 35 to see that no refresh writes it

// A float as its IEEE-754 bits, low byte first.
void putFloat(Record& record, int at, float value) {
    // Copies the bits out and shifts them, so the result is low byte first on any host: 1.0f is
    // 0x3F800000 and becomes 00 00 80 3F. The caller must leave room for four bytes from the given
    // index.
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 4; ++i) record[at + i] = std::uint8_t(bits >> (8 * i));
}

// Offsets count from the frame id, which is payload byte 0 and sits at record byte 3. Payload
// offset 2 is therefore record byte 5, the first place a float is put.
struct FloatAt {
    int payloadOffset;
    float value;
};

// Lays out id (low byte first), length, frame id, a zero byte, then the floats. Bytes given no
// float stay zero, which fits a drive whose record was zero before, and byte 35 is expected to
// hold the mark, so the drive under test must have been marked first.
Record expectedRecord(std::uint16_t id, std::uint8_t length, std::uint8_t frameId, const std::vector<FloatAt>& floats) {
    Record record{};
    record[0] = std::uint8_t(id & 0xFF);
    record[1] = std::uint8_t(id >> 8);
    record[2] = length;
    record[3] = frameId;
    record[4] = 0;
    for (const FloatAt& f : floats) putFloat(record, 3 + f.payloadOffset, f.value);
    record[35] = UNUSED_MARK;
    return record;
}

// Takes the frame's raw memory rather than its named fields, so the comparison sees the layout the
// adapter would be sent, padding mistakes included.
Record bytesOf(const orv::StdDx45CommandFrame_t& frame) {
    Record record;
    std::memcpy(record.data(), &frame, record.size());
    return record;
}

// Stands for one cycle of the loop. It is not a pure read: a refresh can use up the velocity flag,
// so calling it twice may give two different records.
Record refresh(orv::Dx45& drive) {
    drive.__updateCommandFrame();
    return bytesOf(drive.__commandFrameCopy());
}

// Turns the fixed array into the type that toHex takes, so a mismatch prints as readable hex.
Bytes asBytes(const Record& record) { return Bytes(record.begin(), record.end()); }

// Values the setters are given, each distinct so that a swapped field shows.
constexpr float P[4] = {1.5f, 2.5f, 3.5f, 4.5f};
// Apart from being distinct, these are nonzero, so a parameter that never reached the record
// cannot pass for a start value of zero.
constexpr float V[4] = {11.25f, 12.25f, 13.25f, 14.25f};
constexpr float I[2] = {21.5f, -22.5f};
constexpr float POS_TARGET = 0.25f, VEL_TARGET = -3.5f, TORQUE_TARGET = 0.75f;
// Chosen to differ from the start values 1.8 and 300, so a record shows whether the limit came
// from a setter or from the constructor.
constexpr float MAX_TORQUE = 2.5f, MAX_VELOCITY = 150.0f;

// Bits that combine with |, so a table row can name the exact set of setters to call.
enum Setters : unsigned {
    TARGETS = 1,
    POSITION_PARAMS = 2,
    VELOCITY_PARAMS = 4,
    IMPEDANCE_PARAMS = 8,
    LIMITS = 16,
};

// The order is fixed whatever order the bits are written in. Velocity parameters come after
// position ones, and with both given the velocity flag is still raised afterwards.
void callSetters(orv::Dx45& drive, unsigned setters) {
    if (setters & TARGETS) drive.setTargets(POS_TARGET, VEL_TARGET, TORQUE_TARGET);
    if (setters & POSITION_PARAMS) drive.setPositionControllerParams(P[0], P[1], P[2], P[3]);
    if (setters & VELOCITY_PARAMS) drive.setVelocityControllerParams(V[0], V[1], V[2], V[3]);
    if (setters & IMPEDANCE_PARAMS) drive.setImpedanceControllerParams(I[0], I[1]);
    if (setters & LIMITS) {
        drive.setMaxTorque(MAX_TORQUE);
        drive.setMaxVelocity(MAX_VELOCITY);
    }
}

// The two id bytes differ, so swapping them would show: the record must begin 23 01.
constexpr std::uint16_t ID = 0x0123;

// The idle record carries no floats: length 2 covers the frame id and the zero byte after it.
Record idleFrame() { return expectedRecord(ID, 2, 0x05, {}); }

// Velocity goes first on the wire, then position, then torque, whereas setTargets takes position
// first. Mind the argument order when calling this helper.
Record motionTargetsFrame(float vel, float pos, float torque) {
    return expectedRecord(ID, 16, 0x14, {{2, vel}, {6, pos}, {10, torque}});
}

// A position record carries the velocity limit at payload offset 18 and the position target at 22.
// Parameters are passed in, because some rows expect zeros instead of P.
Record positionFrame(const float (&params)[4], float maxVelocity, float pos) {
    return expectedRecord(
        ID, 32, 0x10, {{2, params[0]}, {6, params[1]}, {10, params[2]}, {14, params[3]}, {18, maxVelocity}, {22, pos}});
}

// Mirrors the position record, but the limit at offset 18 is torque and the target at 22 is
// velocity.
Record velocityFrame(float maxTorque, float vel) {
    return expectedRecord(ID, 32, 0x11, {{2, V[0]}, {6, V[1]}, {10, V[2]}, {14, V[3]}, {18, maxTorque}, {22, vel}});
}

// Holds just two gains, so all three targets fit, in the order position, velocity, torque, unlike
// the motion targets record. The torque limit takes the last place, at offset 22.
Record impedanceFrame(float maxTorque) {
    return expectedRecord(
        ID, 32, 0x12, {{2, I[0]}, {6, I[1]}, {10, POS_TARGET}, {14, VEL_TARGET}, {18, TORQUE_TARGET}, {22, maxTorque}});
}

constexpr float ZERO_PARAMS[4] = {0, 0, 0, 0};

}  // namespace

// Besides the start values, it pins that the constructor fills nothing but the id. The length and
// frame id appear with the first refresh, so a record copied before that is not yet an idle
// command.
TEST(Dx45Model, NewDriveStartsWithDocumentedValuesAndIdleRecord) {
    orv::Dx45 drive(ID);
    EXPECT_EQ(drive.getId(), ID);
    EXPECT_EQ(drive.getControlMode(), orv::IDLE);
    EXPECT_EQ(drive.positionTarget, 0.0f);
    EXPECT_EQ(drive.velocityTarget, 0.0f);
    EXPECT_EQ(drive.torqueTarget, 0.0f);
    EXPECT_EQ(drive.maxTorque, 1.8f);
    EXPECT_EQ(drive.maxVelocity, 300.0f);
    for (float p : drive.positionControllerParams) EXPECT_EQ(p, 0.0f);
    for (float p : drive.velocityControllerParams) EXPECT_EQ(p, 0.0f);
    for (float p : drive.impedanceControllerParams) EXPECT_EQ(p, 0.0f);
    EXPECT_FALSE(drive.regulatorsAdjusted);
    EXPECT_FALSE(drive.velocityRegulatorAdjusted);
    EXPECT_EQ(drive.getPosition(), 0.0f);
    EXPECT_EQ(drive.getVelocity(), 0.0f);
    EXPECT_EQ(drive.getTorque(), 0.0f);
    EXPECT_EQ(drive.getStatusWord(), 0);

    Record beforeRefresh{};
    beforeRefresh[0] = 0x23;
    beforeRefresh[1] = 0x01;
    EXPECT_EQ(asBytes(bytesOf(drive.__commandFrameCopy())), asBytes(beforeRefresh));
    EXPECT_EQ(toHex(asBytes(refresh(drive))),
              "23 01 02 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
              "00 00 00 00");
}

// A plain value type: no virtual operations, and its fields are its own, in
// the order the model lists them (a base class would put them elsewhere).
TEST(Dx45Model, FieldsAreDirectMembersInTheirListedOrder) {
    // Checked while compiling. A virtual method would add a hidden pointer to the object and could
    // push canId off its start.
    static_assert(!std::is_polymorphic<orv::Dx45>::value, "no virtual operations");
    orv::Dx45 drive(ID);
    const void* fields[] = {&drive.canId,
                            &drive.position,
                            &drive.velocity,
                            &drive.torque,
                            &drive.statusWord,
                            &drive.controlMode,
                            &drive.positionTarget,
                            &drive.velocityTarget,
                            &drive.torqueTarget,
                            &drive.maxTorque,
                            &drive.maxVelocity,
                            &drive.velocityControllerParams,
                            &drive.positionControllerParams,
                            &drive.impedanceControllerParams,
                            &drive.regulatorsAdjusted,
                            &drive.velocityRegulatorAdjusted,
                            &drive.commandFrame};
    // The first field must share the object's address, which leaves no room for anything placed in
    // front of it.
    EXPECT_EQ(fields[0], static_cast<const void*>(&drive));
    // Compares neighbours only, which is enough: if each address is above the one before, the
    // whole list is in order. Gaps between fields are allowed.
    for (std::size_t i = 1; i < std::size(fields); ++i)
        EXPECT_LT(static_cast<const char*>(fields[i - 1]), static_cast<const char*>(fields[i])) << "field " << i;
}

TEST(Dx45Model, MotionTargetsRecordIsLittleEndianIeeeFloats) {
    // Written out by hand once, so the float encoding itself is pinned too.
    orv::Dx45 drive(ID);
    // Torque mode sends the motion targets whatever parameters are set, which makes it the
    // simplest way to get the three targets onto the wire.
    drive.__setControlMode(orv::TORQUE);
    // Position -2, velocity 1 and torque 0.5 come out as 00 00 80 3F, 00 00 00 C0, 00 00 00 3F:
    // velocity has moved to the front.
    drive.setTargets(-2.0f, 1.0f, 0.5f);
    EXPECT_EQ(toHex(asBytes(refresh(drive))),
              "23 01 10 14 00 00 00 80 3F 00 00 00 C0 00 00 00 3F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
              "00 00 00 00");
}

// Each row sets a mode, calls a set of setters and lists the record of each refresh in turn.
// Without regulator parameters a mode falls back to motion targets; with them it sends its own
// record. Any group of parameters counts, not just the one for the mode, which is why impedance
// parameters alone yield a position record full of zeros.
TEST(Dx45Model, EachModeAndSetterSetChoosesItsRecord) {
    struct Case {
        const char* label;
        orv::Dx45Mode_E mode;
        unsigned setters;
        // More than one entry matters where a refresh changes what comes next. Velocity parameters
        // given to a position drive go out once as a velocity record, after which position records
        // follow.
        std::vector<Record> cycles;  // expected record of each refresh in turn
        // False after a position drive has sent its velocity parameters, but still true in
        // velocity mode, which repeats them each cycle, and in idle and torque mode, which never
        // send them.
        bool velocityFlagAfter;
    };
    const unsigned ALL = TARGETS | POSITION_PARAMS | VELOCITY_PARAMS | IMPEDANCE_PARAMS | LIMITS;
    const Case cases[] = {
        {"idle ignores everything given", orv::IDLE, ALL, {idleFrame(), idleFrame()}, true},
        {"position without regulators",
         orv::POSITION,
         TARGETS,
         {motionTargetsFrame(VEL_TARGET, POS_TARGET, TORQUE_TARGET)},
         false},
        {"limits alone do not adjust regulators",
         orv::POSITION,
         TARGETS | LIMITS,
         {motionTargetsFrame(VEL_TARGET, POS_TARGET, TORQUE_TARGET)},
         false},
        {"position regulator",
         orv::POSITION,
         TARGETS | POSITION_PARAMS | LIMITS,
         {positionFrame(P, MAX_VELOCITY, POS_TARGET), positionFrame(P, MAX_VELOCITY, POS_TARGET)},
         false},
        {"position regulator with start values",
         orv::POSITION,
         TARGETS | IMPEDANCE_PARAMS,
         {positionFrame(ZERO_PARAMS, 300.0f, POS_TARGET)},
         false},
        {"velocity parameters reach a position drive once",
         orv::POSITION,
         TARGETS | POSITION_PARAMS | VELOCITY_PARAMS | LIMITS,
         {velocityFrame(MAX_TORQUE, VEL_TARGET), positionFrame(P, MAX_VELOCITY, POS_TARGET),
          positionFrame(P, MAX_VELOCITY, POS_TARGET)},
         false},
        {"velocity without regulators",
         orv::VELOCITY,
         TARGETS | LIMITS,
         {motionTargetsFrame(VEL_TARGET, POS_TARGET, TORQUE_TARGET)},
         false},
        {"velocity regulator every cycle",
         orv::VELOCITY,
         TARGETS | VELOCITY_PARAMS | LIMITS,
         {velocityFrame(MAX_TORQUE, VEL_TARGET), velocityFrame(MAX_TORQUE, VEL_TARGET)},
         true},
        {"velocity regulator after other parameters",
         orv::VELOCITY,
         TARGETS | POSITION_PARAMS,
         {expectedRecord(ID, 32, 0x11, {{18, 1.8f}, {22, VEL_TARGET}})},
         false},
        {"torque never sends limits",
         orv::TORQUE,
         ALL,
         {motionTargetsFrame(VEL_TARGET, POS_TARGET, TORQUE_TARGET),
          motionTargetsFrame(VEL_TARGET, POS_TARGET, TORQUE_TARGET)},
         true},
        {"impedance without regulators",
         orv::IMPEDANCE,
         TARGETS | LIMITS,
         {motionTargetsFrame(VEL_TARGET, POS_TARGET, TORQUE_TARGET)},
         false},
        {"impedance regulator",
         orv::IMPEDANCE,
         TARGETS | IMPEDANCE_PARAMS | LIMITS,
         {impedanceFrame(MAX_TORQUE), impedanceFrame(MAX_TORQUE)},
         false},
        {"impedance regulator with start limit",
         orv::IMPEDANCE,
         TARGETS | IMPEDANCE_PARAMS,
         {impedanceFrame(1.8f)},
         false},
    };
    for (const Case& c : cases) {
        orv::Dx45 drive(ID);
        // Marked before the first refresh, since expectedRecord expects the mark in the last byte
        // of all records.
        drive.commandFrame.unused = UNUSED_MARK;
        drive.__setControlMode(c.mode);
        callSetters(drive, c.setters);
        for (size_t n = 0; n < c.cycles.size(); ++n) {
            // Refreshes the same drive each time round, so a wrong record in cycle 2 points to
            // state left behind by cycle 1. The label and cycle number name the failing step.
            EXPECT_EQ(toHex(asBytes(refresh(drive))), toHex(asBytes(c.cycles[n]))) << c.label << ", cycle " << n + 1;
        }
        EXPECT_EQ(drive.velocityRegulatorAdjusted, c.velocityFlagAfter) << c.label;
    }
}

// The pack operations write the record __updateCommandFrame would choose, in
// any mode, and leave the flags and the mode as they were.
TEST(Dx45Model, EachPackWritesItsRecordAndChangesNoFlag) {
    struct Case {
        const char* label;
        // A pointer to a member function, so one loop can call each pack operation directly, past
        // the choice that __updateCommandFrame makes from mode and flags.
        void (orv::Dx45::*pack)();
        Record expected;
    };
    const Case cases[] = {
        {"motion targets", &orv::Dx45::packMotionTargetsFrame,
         motionTargetsFrame(VEL_TARGET, POS_TARGET, TORQUE_TARGET)},
        {"position", &orv::Dx45::packPositionFrame, positionFrame(P, MAX_VELOCITY, POS_TARGET)},
        {"velocity", &orv::Dx45::packVelocityFrame, velocityFrame(MAX_TORQUE, VEL_TARGET)},
        {"impedance", &orv::Dx45::packImpedanceFrame, impedanceFrame(MAX_TORQUE)},
    };
    const unsigned ALL = TARGETS | POSITION_PARAMS | VELOCITY_PARAMS | IMPEDANCE_PARAMS | LIMITS;
    for (const Case& c : cases) {
        orv::Dx45 drive(ID);
        drive.commandFrame.unused = UNUSED_MARK;
        // All setters are called, so both flags are up and the drive stays in IDLE. A pack
        // operation that looked at the mode, or cleared the velocity flag the way a refresh in
        // position mode does, would be caught.
        callSetters(drive, ALL);
        (drive.*c.pack)();
        EXPECT_EQ(toHex(asBytes(bytesOf(drive.__commandFrameCopy()))), toHex(asBytes(c.expected))) << c.label;
        EXPECT_EQ(drive.getControlMode(), orv::IDLE) << c.label;
        EXPECT_TRUE(drive.regulatorsAdjusted) << c.label;
        EXPECT_TRUE(drive.velocityRegulatorAdjusted) << c.label;
    }
}

// A mode value outside the known ones selects no record, so the frame keeps its previous content
// whole. New targets and parameters stay in the model and do not leak into it.
TEST(Dx45Model, UnknownModeResendsThePreviousRecord) {
    orv::Dx45 drive(ID);
    drive.commandFrame.unused = UNUSED_MARK;
    drive.__setControlMode(orv::POSITION);
    drive.setTargets(POS_TARGET, VEL_TARGET, TORQUE_TARGET);
    const Record previous = refresh(drive);
    ASSERT_EQ(toHex(asBytes(previous)), toHex(asBytes(motionTargetsFrame(VEL_TARGET, POS_TARGET, TORQUE_TARGET))));

    // The cast gives the enum a value that matches none of the modes used in these tests.
    drive.__setControlMode(orv::Dx45Mode_E(7));
    drive.setTargets(9.0f, 8.0f, 7.0f);
    drive.setPositionControllerParams(P[0], P[1], P[2], P[3]);
    EXPECT_EQ(toHex(asBytes(refresh(drive))), toHex(asBytes(previous)));
}

TEST(Dx45Model, RegulatorsForgottenGoBackToMotionTargets) {
    orv::Dx45 drive(ID);
    drive.commandFrame.unused = UNUSED_MARK;
    drive.__setControlMode(orv::POSITION);
    callSetters(drive, TARGETS | POSITION_PARAMS);
    ASSERT_EQ(toHex(asBytes(refresh(drive))), toHex(asBytes(positionFrame(P, 300.0f, POS_TARGET))));

    // The parameters themselves are kept; dropping the flag is enough to make position mode fall
    // back to motion targets.
    drive.__updateRegulatorsAdjusted(false);
    // A motion targets record leaves bytes 14..31 of the payload as they were:
    // the receiver reads only the 16 the length gives.
    Record expected = positionFrame(P, 300.0f, POS_TARGET);
    const Record motion = motionTargetsFrame(VEL_TARGET, POS_TARGET, TORQUE_TARGET);
    // Copies record bytes 0 to 16: three header bytes and 14 payload bytes, ending with the torque
    // target. Byte 17 onward still holds the fourth position parameter, 4.5, and what followed it.
    std::copy(motion.begin(), motion.begin() + 3 + 14, expected.begin());
    EXPECT_EQ(toHex(asBytes(refresh(drive))), toHex(asBytes(expected)));
}

TEST(Dx45Model, TargetSettersEachChangeOneField) {
    orv::Dx45 drive(ID);
    drive.__setControlMode(orv::TORQUE);
    drive.setPositionTarget(1.0f);
    drive.setVelocityTarget(2.0f);
    drive.setTorqueTarget(3.0f);
    Record expected = motionTargetsFrame(2.0f, 1.0f, 3.0f);
    // This drive was never given the mark, so its last byte is still zero, while the helper always
    // expects the mark.
    expected[35] = 0;
    EXPECT_EQ(toHex(asBytes(refresh(drive))), toHex(asBytes(expected)));
}

namespace {

// What a drive reports, used both to build a record and to state what the model should hold
// afterwards.
struct ResponseValues {
    std::uint16_t status;
    float position, velocity, torque;
};

// A response record as the adapter relays it: id, length, frame id, status
// word, one reserved byte, then position, velocity and torque from byte 7.
Record responseRecord(std::uint16_t id, std::uint8_t frameId, const ResponseValues& v) {
    Record record{};
    record[0] = std::uint8_t(id & 0xFF);
    record[1] = std::uint8_t(id >> 8);
    // Counted from the frame id at byte 3: one byte for it, two of status, one reserved and twelve
    // of floats make 16, ending at byte 18.
    record[2] = 16;
    record[3] = frameId;
    record[4] = std::uint8_t(v.status & 0xFF);
    record[5] = std::uint8_t(v.status >> 8);
    // Not zero, so reading the status or a float one byte off would pick it up and fail the
    // comparison.
    record[6] = 0x5A;
    putFloat(record, 7, v.position);
    putFloat(record, 11, v.velocity);
    putFloat(record, 15, v.torque);
    return record;
}

// Copies raw bytes over the library's struct, so the struct's layout is under test as well. The
// frame is a local and is gone once this call returns.
void deliver(orv::Dx45& drive, const Record& raw) {
    orv::StdDx45ResponseFrame_t frame;
    std::memcpy(&frame, raw.data(), raw.size());
    drive.__updateResponseData(&frame);
}

}  // namespace

// Rows run in order on one drive and build on each other. A record that is not for this drive must
// leave the values of the first row in place, and the last row shows that its own records are
// still taken afterwards.
TEST(Dx45Model, TakesOnlyItsOwnResponseRecords) {
    // The status has two different bytes, sent as EF BE, so a swapped order would read as 0xEFBE.
    const ResponseValues first{0xBEEF, 1.25f, -2.5f, 0.125f};
    const ResponseValues other{0x1111, 9.0f, 9.0f, 9.0f};
    struct Case {
        const char* label;
        Record record;
        ResponseValues expectedAfter;
    } cases[] = {
        {"own id and response identifier", responseRecord(ID, 0xA0, first), first},
        {"another drive's record", responseRecord(ID + 1, 0xA0, other), first},
        {"another identifier", responseRecord(ID, 0x14, other), first},
        {"all-zero record", Record{}, first},
        {"own record again", responseRecord(ID, 0xA0, other), other},
    };
    // Declared outside the loop on purpose: a fresh drive for each row would hold zeros, and the
    // ignored rows could not show that earlier values survive.
    orv::Dx45 drive(ID);
    for (const Case& c : cases) {
        deliver(drive, c.record);
        EXPECT_EQ(drive.getStatusWord(), c.expectedAfter.status) << c.label;
        EXPECT_EQ(drive.getPosition(), c.expectedAfter.position) << c.label;
        EXPECT_EQ(drive.getVelocity(), c.expectedAfter.velocity) << c.label;
        EXPECT_EQ(drive.getTorque(), c.expectedAfter.torque) << c.label;
    }
}
