// Host model of one Dx45 drive: what the user wants (mode, targets, limits,
// regulator parameters), what the drive last reported, and the 36-byte command
// record the update loop sends for it each cycle.
//
// Sharing: during the update loop the user's thread, the transmitter thread
// and the receiver thread all touch a drive. Every access to the shared fields
// goes through the drive's own small lock, so a refresh never sends a set that
// a setter has only half written and a reader never sees half a response. The
// lock is per drive: there is no global lock on the hot path.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "tessel/wire.h"

namespace orv {

enum Dx45Mode_E : uint8_t { IDLE = 0, POSITION = 1, VELOCITY = 2, TORQUE = 3, IMPEDANCE = 4 };

#pragma pack(push, 1)
// One drive's record in an update frame. Little-endian host assumed (x86-64),
// floats are IEEE-754 single precision.
struct StdDx45CommandFrame_t {
    uint16_t driveId;
    uint8_t length;       // CAN-FD payload length: 2, 16 or 32
    uint8_t payload[32];  // [0] frame id, [1] 0, then the values
    uint8_t unused;       // never written by a refresh
};

// One drive's record in an update reply.
struct StdDx45ResponseFrame_t {
    uint16_t driveId;
    uint8_t length;
    uint8_t frameId;  // 0xA0 for a drive's response
    uint16_t statusWord;
    uint8_t reserved;
    float position;
    float velocity;
    float torque;
    uint8_t tail[17];
};
#pragma pack(pop)

static_assert(sizeof(StdDx45CommandFrame_t) == 36, "command record is 36 bytes on the wire");
static_assert(sizeof(StdDx45ResponseFrame_t) == 36, "response record is 36 bytes on the wire");
static_assert(sizeof(float) == 4, "records carry IEEE-754 single floats");

// A mutex that a Dx45 can be copied with: the list of drives holds them by
// value and copies them when it grows (never while the loop runs), and a copy
// starts with a lock of its own, unlocked.
class DriveLock {
public:
    DriveLock() = default;
    DriveLock(const DriveLock&) {}
    DriveLock& operator=(const DriveLock&) { return *this; }
    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }

private:
    std::mutex mutex;
};

// An atomic value that a Dx45 can be copied with, like DriveLock: the copy
// starts with the source's value at the time of copying.
template <typename Value>
class CopyableAtomic {
public:
    CopyableAtomic() = default;
    CopyableAtomic(const CopyableAtomic& other) : value_(other.load()) {}
    CopyableAtomic& operator=(const CopyableAtomic& other) {
        store(other.load());
        return *this;
    }
    Value load() const { return value_.load(std::memory_order_acquire); }
    void store(Value value) { value_.store(value, std::memory_order_release); }

private:
    std::atomic<Value> value_{};
};

// A plain value type; a copy is taken under the source's lock, so copying a
// drive out of the list while the loop runs never reads it half updated.
class Dx45 {
public:
    // The drive's fields, in the order the model lists them. Read them
    // directly only while no update loop runs; use the accessors otherwise.
    uint16_t canId = 0;
    float position = 0;
    float velocity = 0;
    float torque = 0;
    uint16_t statusWord = 0;
    Dx45Mode_E controlMode = IDLE;
    float positionTarget = 0;
    float velocityTarget = 0;
    float torqueTarget = 0;
    float maxTorque = 1.8f;
    float maxVelocity = 300.0f;
    // Parameter sets start at zero, so a regulator frame sent before its own
    // set was given carries zeros rather than leftovers.
    float velocityControllerParams[4] = {0, 0, 0, 0};
    float positionControllerParams[4] = {0, 0, 0, 0};
    float impedanceControllerParams[2] = {0, 0};
    bool regulatorsAdjusted = false;
    bool velocityRegulatorAdjusted = false;
    // Before the first refresh the record is the drive id and zeros.
    StdDx45CommandFrame_t commandFrame{};

    // Freshness: how many response records this drive took since the update
    // loop's last begin(), and when it took the newest one (CLOCK_MONOTONIC
    // in nanoseconds, 0 before the first). Written by the receiver thread
    // only; readable from any thread without the drive's lock, so a reader
    // never makes the receiver wait. The time is stored before the count, so
    // a reader that sees a count sees a time at least as new.
    CopyableAtomic<uint64_t> recordsTaken;
    CopyableAtomic<int64_t> lastRecordNs;

    explicit Dx45(uint16_t canId);
    Dx45(const Dx45& other);
    Dx45& operator=(const Dx45& other);

    // Regulator parameters, in argument order; each sets regulatorsAdjusted,
    // the velocity set also velocityRegulatorAdjusted.
    void setPositionControllerParams(float p1, float p2, float p3, float p4);
    void setVelocityControllerParams(float p1, float p2, float p3, float p4);
    void setImpedanceControllerParams(float p1, float p2);
    // Limits reach the drive with the next regulator frame that carries them.
    void setMaxTorque(float limit);
    void setMaxVelocity(float limit);

    // Targets and measurements, safe to call while the update loop runs.
    void setPositionTarget(float target);
    void setVelocityTarget(float target);
    void setTorqueTarget(float target);
    // All three targets at once, so a cycle never sends a mix of old and new.
    void setTargets(float newPositionTarget, float newVelocityTarget, float newTorqueTarget);
    float getPosition() const;
    float getVelocity() const;
    float getTorque() const;
    uint16_t getStatusWord() const;
    uint16_t getId() const { return canId; }
    Dx45Mode_E getControlMode() const;
    uint64_t getRecordsTaken() const { return recordsTaken.load(); }
    int64_t getLastRecordNs() const { return lastRecordNs.load(); }

    // For the library itself.
    void __setControlMode(Dx45Mode_E newMode);
    void __updateRegulatorsAdjusted(bool adjusted);
    void __updateCommandFrame();
    void __updateResponseData(StdDx45ResponseFrame_t* response);
    // The same, with the time the reply was read; true when the drive took
    // the record (and counted it).
    bool __updateResponseData(StdDx45ResponseFrame_t* response, int64_t receivedNs);
    // Forgets the freshness figures; begin() calls it for every drive.
    void __resetFreshness();
    // Copies the command record refreshed last, under the drive's lock.
    StdDx45CommandFrame_t __commandFrameCopy() const;

    // Each writes one frame into commandFrame, under the drive's lock, and
    // changes no flag. The library itself never calls them (the transmitter
    // refreshes the record with __updateCommandFrame, which writes the same
    // bytes); they are the drive model's given interface for a caller that
    // packs one frame of its choice, so they stay.
    void packMotionTargetsFrame();
    void packPositionFrame();
    void packVelocityFrame();
    void packImpedanceFrame();

private:
    // Copies every field above; the caller holds the source's lock.
    void copyFieldsFrom(const Dx45& other);
    void writeUnderLock(void (Dx45::*write)());
    // The frame writers proper; the caller holds the lock.
    void writeIdleFrame();
    void writeMotionTargetsFrame();
    void writePositionFrame();
    void writeVelocityFrame();
    void writeImpedanceFrame();

    mutable DriveLock lock;
};

}  // namespace orv
