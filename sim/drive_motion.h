// A virtual drive's motion under the update loop: the last command record's
// targets, limits and regulator parameters, a simple plant advanced once per
// 10 ms record, and the torn-set check that tests arm to catch half-written sets.
#pragma once

#include <cstdint>

namespace sim {

// Control modes as the mode command (02 00 m) sets them.
namespace motion_mode {
constexpr std::uint8_t kIdle = 0;
constexpr std::uint8_t kPosition = 1;
constexpr std::uint8_t kVelocity = 2;
constexpr std::uint8_t kTorque = 3;
constexpr std::uint8_t kImpedance = 4;
}  // namespace motion_mode

// Status word of a response record: bit 0 enabled, bits 8..10 the control mode.
constexpr std::uint16_t kStatusEnabledBit = 0x0001;
constexpr int kStatusModeShift = 8;

struct MotionState {
    // The plant.
    float position = 0;
    float velocity = 0;
    float torque = 0;
    int zerosApplied = 0;  // encoder-zero commands already applied to position

    // What the command records said last.
    std::uint8_t lastFrameId = 0;
    float positionTarget = 0;
    float velocityTarget = 0;
    float torqueTarget = 0;
    float positionParams[4] = {0, 0, 0, 0};
    float velocityParams[4] = {0, 0, 0, 0};
    float impedanceParams[2] = {0, 0};
    float maxVelocity = 300.0f;
    float maxTorque = 1.8f;
    long recordsTaken = 0;

    // Torn-set check: while armed, every regulator record must carry four equal
    // parameters and every motion-targets record three equal targets.
    bool tornCheckArmed = false;
    long tornChecked = 0;
    long tornFound = 0;
};

// Stores what a command record (36 bytes: id, length, 32-byte payload, unused)
// carries and runs the torn-set check on it.
void takeCommandRecord(MotionState& m, const std::uint8_t* record);

// One 10 ms step of the plant for the drive's enable state and control mode.
void advancePlant(MotionState& motion, bool enabled, std::uint8_t controlMode);

// The drive's response record: id, length 16, A0, status word, unused, then
// position, velocity and torque as little-endian floats at 7, 11 and 15.
void writeResponseRecord(const MotionState& m, std::uint16_t id, bool enabled, std::uint8_t controlMode,
                         std::uint8_t* out);

}  // namespace sim
