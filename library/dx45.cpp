// Drive model: the rule that chooses what each cycle's command record carries,
// and the acceptance of response records. Every shared field is touched under
// the drive's own lock; the write*Frame helpers assume the caller holds it.
#include "tessel/dx45.h"

#include <cstring>

#include "monotonicClock.h"

namespace orv {

namespace {

// The idle record is just the two header bytes startFrame fills: the frame id and a zero.
constexpr uint8_t IDLE_LENGTH = 2;
// Two header bytes and three floats fill bytes 0 to 13 of these 16; a regulator record's six
// floats end at byte 25 of its 32.
constexpr uint8_t MOTION_TARGETS_LENGTH = 16;
constexpr uint8_t REGULATOR_LENGTH = 32;

void putFloat(uint8_t* payload, int offset, float value) { wire::putLeFloat(payload + offset, value); }

// Sets the length and header only. The drive id stays as the constructor or a copy left it, and
// payload bytes the caller does not write afterwards keep the previous record's values.
void startFrame(StdDx45CommandFrame_t& frame, uint8_t length, uint8_t frameId) {
    frame.length = length;
    frame.payload[0] = frameId;
    frame.payload[1] = 0;
}

}  // namespace

Dx45::Dx45(uint16_t id) {
    canId = id;
    commandFrame.driveId = id;
}

// Only the source needs locking: no other thread can reach this drive while it is being
// constructed. The lock itself is not copied.
Dx45::Dx45(const Dx45& other) {
    std::lock_guard<DriveLock> hold(other.lock);
    copyFieldsFrom(other);
}

// The source is copied under its own lock first and this drive is written
// under its lock afterwards: never both locks at once, so two drives assigned
// to each other from two threads cannot deadlock.
Dx45& Dx45::operator=(const Dx45& other) {
    // Without this return, a setter running between the two locks below would be undone when the
    // older copy is written back.
    if (this == &other) return *this;
    const Dx45 copy(other);
    std::lock_guard<DriveLock> hold(lock);
    copyFieldsFrom(copy);
    return *this;
}

// Takes no lock, so the caller must see to it. A field added to the class has to be added here
// too, or copies and assignments silently miss it.
void Dx45::copyFieldsFrom(const Dx45& other) {
    canId = other.canId;
    position = other.position;
    velocity = other.velocity;
    torque = other.torque;
    statusWord = other.statusWord;
    controlMode = other.controlMode;
    positionTarget = other.positionTarget;
    velocityTarget = other.velocityTarget;
    torqueTarget = other.torqueTarget;
    maxTorque = other.maxTorque;
    maxVelocity = other.maxVelocity;
    std::memcpy(velocityControllerParams, other.velocityControllerParams, sizeof velocityControllerParams);
    std::memcpy(positionControllerParams, other.positionControllerParams, sizeof positionControllerParams);
    std::memcpy(impedanceControllerParams, other.impedanceControllerParams, sizeof impedanceControllerParams);
    regulatorsAdjusted = other.regulatorsAdjusted;
    velocityRegulatorAdjusted = other.velocityRegulatorAdjusted;
    commandFrame = other.commandFrame;
    recordsTaken = other.recordsTaken;
    lastRecordNs = other.lastRecordNs;
}

// The raised flag makes __updateCommandFrame choose regulator records in position, velocity and
// impedance mode. Building a record does not lower it; that takes
// __updateRegulatorsAdjusted(false).
void Dx45::setPositionControllerParams(float p1, float p2, float p3, float p4) {
    std::lock_guard<DriveLock> hold(lock);
    positionControllerParams[0] = p1;
    positionControllerParams[1] = p2;
    positionControllerParams[2] = p3;
    positionControllerParams[3] = p4;
    regulatorsAdjusted = true;
}

void Dx45::setVelocityControllerParams(float p1, float p2, float p3, float p4) {
    std::lock_guard<DriveLock> hold(lock);
    velocityControllerParams[0] = p1;
    velocityControllerParams[1] = p2;
    velocityControllerParams[2] = p3;
    velocityControllerParams[3] = p4;
    regulatorsAdjusted = true;
    // Read only in position mode, where it puts one velocity record ahead of the position ones.
    // Set in another mode, it stays raised until a position-mode cycle uses it.
    velocityRegulatorAdjusted = true;
}

void Dx45::setImpedanceControllerParams(float p1, float p2) {
    std::lock_guard<DriveLock> hold(lock);
    impedanceControllerParams[0] = p1;
    impedanceControllerParams[1] = p2;
    regulatorsAdjusted = true;
}

// Raises no flag: the limit travels only in velocity and impedance regulator records, so a change
// waits until one of those is built.
void Dx45::setMaxTorque(float limit) {
    std::lock_guard<DriveLock> hold(lock);
    maxTorque = limit;
}

// Carried by the position regulator record alone, and like the torque limit it does not cause one
// to be built.
void Dx45::setMaxVelocity(float limit) {
    std::lock_guard<DriveLock> hold(lock);
    maxVelocity = limit;
}

void Dx45::setPositionTarget(float target) {
    std::lock_guard<DriveLock> hold(lock);
    positionTarget = target;
}

void Dx45::setVelocityTarget(float target) {
    std::lock_guard<DriveLock> hold(lock);
    velocityTarget = target;
}

void Dx45::setTorqueTarget(float target) {
    std::lock_guard<DriveLock> hold(lock);
    torqueTarget = target;
}

// One lock covers all three, so no record can mix old and new targets, as it could if built
// between three separate setter calls.
void Dx45::setTargets(float newPositionTarget, float newVelocityTarget, float newTorqueTarget) {
    std::lock_guard<DriveLock> hold(lock);
    positionTarget = newPositionTarget;
    velocityTarget = newVelocityTarget;
    torqueTarget = newTorqueTarget;
}

// Each getter locks for its own value, so position and velocity read by two calls may come from
// different responses.
float Dx45::getPosition() const {
    std::lock_guard<DriveLock> hold(lock);
    return position;
}

float Dx45::getVelocity() const {
    std::lock_guard<DriveLock> hold(lock);
    return velocity;
}

float Dx45::getTorque() const {
    std::lock_guard<DriveLock> hold(lock);
    return torque;
}

uint16_t Dx45::getStatusWord() const {
    std::lock_guard<DriveLock> hold(lock);
    return statusWord;
}

Dx45Mode_E Dx45::getControlMode() const {
    std::lock_guard<DriveLock> hold(lock);
    return controlMode;
}

void Dx45::__setControlMode(Dx45Mode_E newMode) {
    std::lock_guard<DriveLock> hold(lock);
    controlMode = newMode;
}

// Leaves velocityRegulatorAdjusted alone: a velocity record still pending in position mode then
// waits until the regulators are marked adjusted again.
void Dx45::__updateRegulatorsAdjusted(bool adjusted) {
    std::lock_guard<DriveLock> hold(lock);
    regulatorsAdjusted = adjusted;
}

StdDx45CommandFrame_t Dx45::__commandFrameCopy() const {
    std::lock_guard<DriveLock> hold(lock);
    return commandFrame;
}

// Rebuilds the record from the current mode and flags. For example, after
// setVelocityControllerParams in position mode, the first call builds a velocity record, later
// calls build position regulator records, and once regulatorsAdjusted is cleared they build motion
// targets.
void Dx45::__updateCommandFrame() {
    std::lock_guard<DriveLock> hold(lock);
    switch (controlMode) {
        case IDLE: writeIdleFrame(); break;
        case POSITION:
            if (!regulatorsAdjusted) {
                writeMotionTargetsFrame();
            } else if (velocityRegulatorAdjusted) {
                // New velocity parameters reach a position-mode drive once.
                writeVelocityFrame();
                velocityRegulatorAdjusted = false;
            } else {
                writePositionFrame();
            }
            break;
        case VELOCITY:
            if (regulatorsAdjusted) writeVelocityFrame();
            else writeMotionTargetsFrame();
            break;
        // Torque mode has no regulator record, so raised flags are neither used nor cleared here.
        case TORQUE: writeMotionTargetsFrame(); break;
        case IMPEDANCE:
            if (regulatorsAdjusted) writeImpedanceFrame();
            else writeMotionTargetsFrame();
            break;
        default:
            // An unknown mode resends the previous record unchanged.
            break;
    }
}

void Dx45::__updateResponseData(StdDx45ResponseFrame_t* response) {
    __updateResponseData(response, monotonic_clock::nowNs());
}

bool Dx45::__updateResponseData(StdDx45ResponseFrame_t* response, int64_t receivedNs) {
    {
        std::lock_guard<DriveLock> hold(lock);
        // Tested before anything is written, so a record for another drive or of another kind
        // changes neither the measurements nor the freshness.
        if (response->driveId != canId || response->frameId != FRAME_RESPONSE) return false;
        statusWord = response->statusWord;
        position = response->position;
        velocity = response->velocity;
        torque = response->torque;
    }
    // Only the receiver thread writes these: no read-modify-write race.
    lastRecordNs.store(receivedNs);
    recordsTaken.store(recordsTaken.load() + 1);
    return true;
}

// The last measurements stay readable; only the count and time return to zero.
void Dx45::__resetFreshness() {
    recordsTaken.store(0);
    lastRecordNs.store(0);
}

// For the pack methods, which build a chosen record whatever the mode and flags. The helper passed
// in must not take the lock itself.
void Dx45::writeUnderLock(void (Dx45::*write)()) {
    std::lock_guard<DriveLock> hold(lock);
    (this->*write)();
}

void Dx45::packMotionTargetsFrame() { writeUnderLock(&Dx45::writeMotionTargetsFrame); }
void Dx45::packPositionFrame() { writeUnderLock(&Dx45::writePositionFrame); }
void Dx45::packVelocityFrame() { writeUnderLock(&Dx45::writeVelocityFrame); }
void Dx45::packImpedanceFrame() { writeUnderLock(&Dx45::writeImpedanceFrame); }

void Dx45::writeIdleFrame() { startFrame(commandFrame, IDLE_LENGTH, FRAME_IDLE); }

// Velocity comes before position in this record, unlike the argument order of setTargets.
void Dx45::writeMotionTargetsFrame() {
    startFrame(commandFrame, MOTION_TARGETS_LENGTH, FRAME_MOTION_TARGETS);
    putFloat(commandFrame.payload, 2, velocityTarget);
    putFloat(commandFrame.payload, 6, positionTarget);
    putFloat(commandFrame.payload, 10, torqueTarget);
}

void Dx45::writePositionFrame() {
    startFrame(commandFrame, REGULATOR_LENGTH, FRAME_POSITION_REGULATOR);
    // Parameters start at bytes 2, 6, 10 and 14, so the last ends just before the limit at 18.
    for (int i = 0; i < 4; ++i) putFloat(commandFrame.payload, 2 + 4 * i, positionControllerParams[i]);
    putFloat(commandFrame.payload, 18, maxVelocity);
    putFloat(commandFrame.payload, 22, positionTarget);
}

void Dx45::writeVelocityFrame() {
    startFrame(commandFrame, REGULATOR_LENGTH, FRAME_VELOCITY_REGULATOR);
    for (int i = 0; i < 4; ++i) putFloat(commandFrame.payload, 2 + 4 * i, velocityControllerParams[i]);
    putFloat(commandFrame.payload, 18, maxTorque);
    putFloat(commandFrame.payload, 22, velocityTarget);
}

// With two parameters and three targets, the torque limit moves to byte 22; in the velocity record
// it sits at 18.
void Dx45::writeImpedanceFrame() {
    startFrame(commandFrame, REGULATOR_LENGTH, FRAME_IMPEDANCE_REGULATOR);
    putFloat(commandFrame.payload, 2, impedanceControllerParams[0]);
    putFloat(commandFrame.payload, 6, impedanceControllerParams[1]);
    putFloat(commandFrame.payload, 10, positionTarget);
    putFloat(commandFrame.payload, 14, velocityTarget);
    putFloat(commandFrame.payload, 18, torqueTarget);
    putFloat(commandFrame.payload, 22, maxTorque);
}

}  // namespace orv
