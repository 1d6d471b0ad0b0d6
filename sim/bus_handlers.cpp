// The virtual adapter's bus frames: the scan, registering drives for the update
// loop, and relaying drive frames (pass-through and drive commands) to the
// drives that hear the adapter's current CAN data rate.
#include <algorithm>

#include "virtual_adapter.h"

namespace sim {

namespace {

// The adapter gives up on a silent drive after the frame's time-out byte (ms);
// capped so that tests of silence stay quick.
constexpr int kMaxSilenceWaitMs = 5;

void appendLittleEndian16(Bytes& out, std::uint16_t value) {
    out.resize(out.size() + 2);
    putLittleEndian16(&out[out.size() - 2], value);
}

}  // namespace

std::vector<std::uint16_t> VirtualAdapter::registeredDriveIds() const {
    std::lock_guard<std::mutex> lock(registeredMutex_);
    return registeredIds_;
}

void VirtualAdapter::setRawPingReply(std::optional<Bytes> reply) {
    std::lock_guard<std::mutex> lock(rawPingMutex_);
    rawPingReply_ = std::move(reply);
}

void VirtualAdapter::forgetRegisteredDrives() {
    std::lock_guard<std::mutex> lock(registeredMutex_);
    registeredIds_.clear();
    registeredDrives_ = 0;
}

// Ids of the drives that hear the current rate, then a zero id.
Bytes VirtualAdapter::handlePingStart(const Bytes& request) {
    if (!hasLength(request, kShortFrameLength)) return refuse(kind::kPingStart);
    {
        std::lock_guard<std::mutex> lock(rawPingMutex_);
        if (rawPingReply_) return *rawPingReply_;
    }
    Bytes reply{kind::kPingStart};
    for (std::uint16_t id : bus_.scan(canDataRateMbps_)) appendLittleEndian16(reply, id);
    appendLittleEndian16(reply, 0);
    return reply;
}

Bytes VirtualAdapter::handleDriveAdd(const Bytes& request) {
    if (!hasLength(request, kDriveAddFrameLength)) return refuse(kind::kDriveAdd);
    const std::uint16_t id = littleEndian16(request.data() + 1);
    if (!bus_.hasListener(id, canDataRateMbps_)) return refuse(kind::kDriveAdd);
    std::lock_guard<std::mutex> lock(registeredMutex_);
    registeredIds_.push_back(id);
    registeredDrives_ = registeredIds_.size();
    return accept(kind::kDriveAdd);
}

// Kind 4 comes as a 37-byte drive command or a 69-byte pass-through; kind 5
// (CAN config) only as a drive command. Either way the drive gets the first
// payloadLength bytes of the payload field.
Bytes VirtualAdapter::handleDriveFrame(const Bytes& request) {
    const std::uint8_t frameKind = request[0];
    const bool commandFrame = hasLength(request, kDriveCommandFrameLength);
    const bool passThrough = frameKind == kind::kDriveGeneric && hasLength(request, kPassThroughFrameLength);
    if (!commandFrame && !passThrough) return refuse(frameKind);
    const std::size_t field = request.size() - kDriveHeaderLength;
    const std::size_t length = std::min<std::size_t>(request[1], field);
    const auto payloadStart = request.begin() + kDriveHeaderLength;
    const Bytes payload(payloadStart, payloadStart + static_cast<long>(length));
    const std::uint16_t id = littleEndian16(request.data() + 3);
    return relayDriveAnswer(frameKind, bus_.deliver(id, frameKind, payload, canDataRateMbps_), request[2]);
}

Bytes VirtualAdapter::relayDriveAnswer(std::uint8_t frameKind, const std::optional<DriveAnswer>& answer,
                                       std::uint8_t timeoutByte) {
    // A drive that answers later than the time-out byte allows is given up
    // on, as a silent one is: the adapter's reply must reach the host in time.
    if (!answer || answer->delay > std::chrono::milliseconds(timeoutByte)) {
        pauseUnlessStopped(std::chrono::milliseconds(std::min<int>(timeoutByte, kMaxSilenceWaitMs)));
        return refuse(frameKind);
    }
    pauseUnlessStopped(answer->delay);
    Bytes reply{answer->replyKind.value_or(frameKind), answer->status};
    reply.insert(reply.end(), answer->payload.begin(), answer->payload.end());
    return reply;
}

}  // namespace sim
