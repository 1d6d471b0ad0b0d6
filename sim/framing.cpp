// Request framing for bursts read from the pty master; see framing.h for the rule.
#include "framing.h"

#include <algorithm>

namespace sim {

namespace {

// Cuts a burst of host bytes into requests by their kind byte and tells when a burst is still too
// short to cut. splitBurst applies requestLength to each remainder, which takes most sizes from
// minimumRequestLength and looks ahead for the drive command. No state is kept between calls: the
// caller passes the number of registered drives, which sets the size of an update frame, 1 + 36 *
// 2 = 73 bytes for two drives.
std::size_t updateFrameLength(std::size_t registeredDrives) { return 1 + kUpdateRecordLength * registeredDrives; }

// A 37-byte drive command is only distinguishable from a 69-byte pass-through
// frame by what follows it: a short payload length and a plausible next kind.
std::size_t driveGenericLength(const std::uint8_t* data, std::size_t available) {
    if (available == kDriveCommandFrameLength) return kDriveCommandFrameLength;
    // The size test comes first because the last condition reads the byte just after the short
    // frame.
    if (available > kDriveCommandFrameLength && data[1] <= kCommandPayloadLength &&
        isKnownKind(data[kDriveCommandFrameLength]))
        return kDriveCommandFrameLength;
    return kPassThroughFrameLength;
}

}  // namespace

std::size_t minimumRequestLength(std::uint8_t k, std::size_t registeredDrives) {
    switch (k) {
        case kind::kDriveAdd: return kDriveAddFrameLength;
        case kind::kDriveGeneric:
        case kind::kDriveConfigCan: return kDriveCommandFrameLength;
        case kind::kUpdate: return updateFrameLength(registeredDrives);
        // An unknown kind needs a single byte, so looksIncomplete does not hold it back.
        default: return isKnownKind(k) ? kShortFrameLength : 1;
    }
}

bool looksIncomplete(const Bytes& burst, std::size_t registeredDrives) {
    if (burst.empty()) return false;
    if (burst.size() < minimumRequestLength(burst[0], registeredDrives)) return true;
    // The minimum check above ensures that burst[1] exists. A 40-byte drive frame with payload
    // length 50 is incomplete until 69 bytes are there.
    return burst[0] == kind::kDriveGeneric && burst[1] > kCommandPayloadLength &&
           burst.size() < kPassThroughFrameLength;
}

std::size_t requestLength(const std::uint8_t* data, std::size_t available, std::size_t registeredDrives) {
    if (available == 0) return 0;
    std::size_t length = available;
    if (data[0] == kind::kDriveGeneric) length = driveGenericLength(data, available);
    else if (isKnownKind(data[0])) length = minimumRequestLength(data[0], registeredDrives);
    return std::min(length, available);
}

std::vector<Bytes> splitBurst(const Bytes& burst, std::size_t registeredDrives) {
    std::vector<Bytes> requests;
    std::size_t offset = 0;
    // requestLength returns at least 1 while bytes remain, so the loop advances and ends.
    while (offset < burst.size()) {
        const std::size_t length = requestLength(burst.data() + offset, burst.size() - offset, registeredDrives);
        requests.emplace_back(burst.begin() + offset, burst.begin() + offset + length);
        offset += length;
    }
    return requests;
}

}  // namespace sim
