// The update-loop half of a virtual drive: command records in, one plant step,
// a response record out. The plant is deliberately simple; what matters is that
// every value the host sends visibly changes what the drive reports.
#include "drive_motion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "drive.h"

namespace sim {

namespace {

constexpr float kCycleSeconds = 0.01f;
// Position mode closes 5 % of the remaining distance per 10 ms cycle: about a
// second to settle, so a program printing positions sees them move.
constexpr float kPositionGainPerSecond = 5.0f;

constexpr std::size_t kIdOffset = 0;
constexpr std::size_t kLengthOffset = 2;
constexpr std::size_t kPayloadOffset = 3;
constexpr std::size_t kPayloadCapacity = 32;
constexpr std::size_t kResponseLength = 16;
constexpr std::uint8_t kResponseFrameId = 0xA0;

namespace frame_id {
constexpr std::uint8_t kIdle = 0x05;
constexpr std::uint8_t kPositionRegulator = 0x10;
constexpr std::uint8_t kVelocityRegulator = 0x11;
constexpr std::uint8_t kImpedanceRegulator = 0x12;
constexpr std::uint8_t kMotionTargets = 0x14;
}  // namespace frame_id

float floatAt(const std::uint8_t* payload, std::size_t offset) {
    float value;
    std::memcpy(&value, payload + offset, sizeof value);
    return value;
}

void putFloat(std::uint8_t* at, float value) { std::memcpy(at, &value, sizeof value); }

// Compared as bit patterns: a torn set is about bytes, and NaN never equals itself.
bool allSameBits(const std::uint8_t* payload, std::size_t firstOffset, int count) {
    for (int i = 1; i < count; ++i)
        if (std::memcmp(payload + firstOffset, payload + firstOffset + 4 * std::size_t(i), 4) != 0) return false;
    return true;
}

void checkForTornSet(MotionState& motion, const std::uint8_t* payload) {
    const std::uint8_t id = payload[0];
    int values = 0;
    if (id == frame_id::kPositionRegulator || id == frame_id::kVelocityRegulator) values = 4;
    if (id == frame_id::kMotionTargets) values = 3;
    if (!motion.tornCheckArmed || values == 0) return;
    ++motion.tornChecked;
    if (!allSameBits(payload, 2, values)) ++motion.tornFound;
}

void readParams(const std::uint8_t* payload, float* params, int count) {
    for (int i = 0; i < count; ++i) params[i] = floatAt(payload, 2 + 4 * std::size_t(i));
}

float clampMagnitude(float value, float limit) { return std::clamp(value, -std::abs(limit), std::abs(limit)); }

void integrateTorque(MotionState& m, float torque) {
    m.torque = clampMagnitude(torque, m.maxTorque);
    m.velocity += m.torque * kCycleSeconds;
    m.position += m.velocity * kCycleSeconds;
}

}  // namespace

void takeCommandRecord(MotionState& m, const std::uint8_t* record) {
    // Only the bytes the length byte announces go out on the bus; the drive
    // sees zeros past them, as a CAN-FD frame of that length would give it.
    std::uint8_t payload[kPayloadCapacity] = {};
    std::memcpy(payload, record + kPayloadOffset, std::min<std::size_t>(record[kLengthOffset], kPayloadCapacity));
    ++m.recordsTaken;
    m.lastFrameId = payload[0];
    checkForTornSet(m, payload);
    switch (payload[0]) {
        case frame_id::kMotionTargets:
            m.velocityTarget = floatAt(payload, 2);
            m.positionTarget = floatAt(payload, 6);
            m.torqueTarget = floatAt(payload, 10);
            break;
        case frame_id::kPositionRegulator:
            readParams(payload, m.positionParams, 4);
            m.maxVelocity = floatAt(payload, 18);
            m.positionTarget = floatAt(payload, 22);
            break;
        case frame_id::kVelocityRegulator:
            readParams(payload, m.velocityParams, 4);
            m.maxTorque = floatAt(payload, 18);
            m.velocityTarget = floatAt(payload, 22);
            break;
        case frame_id::kImpedanceRegulator:
            readParams(payload, m.impedanceParams, 2);
            m.positionTarget = floatAt(payload, 10);
            m.velocityTarget = floatAt(payload, 14);
            m.torqueTarget = floatAt(payload, 18);
            m.maxTorque = floatAt(payload, 22);
            break;
        case frame_id::kIdle:
        default: break;
    }
}

void advancePlant(MotionState& m, bool enabled, std::uint8_t controlMode) {
    if (!enabled || controlMode == motion_mode::kIdle || m.lastFrameId == frame_id::kIdle) {
        m.velocity = 0;
        m.torque = 0;
        return;
    }
    switch (controlMode) {
        case motion_mode::kPosition:
            m.velocity = clampMagnitude(kPositionGainPerSecond * (m.positionTarget - m.position), m.maxVelocity);
            m.position += m.velocity * kCycleSeconds;
            m.torque = 0;
            break;
        case motion_mode::kVelocity:
            m.velocity = m.velocityTarget;
            m.position += m.velocity * kCycleSeconds;
            m.torque = 0;
            break;
        case motion_mode::kTorque: integrateTorque(m, m.torqueTarget); break;
        case motion_mode::kImpedance:
            integrateTorque(m, m.impedanceParams[0] * (m.positionTarget - m.position) +
                                   m.impedanceParams[1] * (m.velocityTarget - m.velocity) + m.torqueTarget);
            break;
        default: break;
    }
}

void writeResponseRecord(const MotionState& m, std::uint16_t id, bool enabled, std::uint8_t controlMode,
                         std::uint8_t* out) {
    std::memset(out, 0, kUpdateRecordLength);
    putLittleEndian16(out + kIdOffset, id);
    out[2] = kResponseLength;
    out[3] = kResponseFrameId;
    const std::uint16_t status =
        std::uint16_t((enabled ? kStatusEnabledBit : 0) | ((controlMode & 7) << kStatusModeShift));
    putLittleEndian16(out + 4, status);
    putFloat(out + 7, m.position);
    putFloat(out + 11, m.velocity);
    putFloat(out + 15, m.torque);
}

// A drive outside its application (bootloader, off) does not take part: its
// record comes back with the id and zeros, which the host ignores. So does a
// drive that has fallen silent after its first silent-after=N records.
void VirtualDrive::updateRecord(const std::uint8_t* command, std::uint8_t* response) {
    std::lock_guard<std::mutex> hold(mutex_);
    finishRestartIfDue();
    const bool fallenSilent =
        setup_.updateRecordsBeforeSilence > 0 && motion_.recordsTaken >= setup_.updateRecordsBeforeSilence;
    if (state_ != DriveState::Application || fallenSilent) {
        std::memset(response, 0, kUpdateRecordLength);
        std::memcpy(response, command, 2);
        return;
    }
    heardFrame(Clock::now());
    if (motion_.zerosApplied != app_.zeroPositionCount) {
        motion_.zerosApplied = app_.zeroPositionCount;
        motion_.position = 0;
    }
    takeCommandRecord(motion_, command);
    advancePlant(motion_, app_.enabled, app_.controlMode);
    const std::uint16_t id = littleEndian16(command);
    writeResponseRecord(motion_, id, app_.enabled, app_.controlMode, response);
}

MotionState VirtualDrive::motion() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return motion_;
}

void VirtualDrive::armTornCheck(bool armed) {
    std::lock_guard<std::mutex> hold(mutex_);
    motion_.tornCheckArmed = armed;
}

}  // namespace sim
