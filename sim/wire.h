// Frame kinds, sizes and line rates as the virtual adapter understands them.
// Deliberately independent of library/: if both sides shared these numbers, a
// wrong value would look right from both ends of the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

namespace kind {
constexpr std::uint8_t kPingStart = 1;
constexpr std::uint8_t kConfigBaudrate = 2;
constexpr std::uint8_t kDriveAdd = 3;
constexpr std::uint8_t kDriveGeneric = 4;
constexpr std::uint8_t kDriveConfigCan = 5;
constexpr std::uint8_t kBegin = 6;
constexpr std::uint8_t kEnd = 7;
constexpr std::uint8_t kUpdate = 8;
constexpr std::uint8_t kReset = 9;
constexpr std::uint8_t kFirst = kPingStart;
constexpr std::uint8_t kLast = kReset;
}  // namespace kind

inline bool isKnownKind(std::uint8_t k) { return k >= kind::kFirst && k <= kind::kLast; }

constexpr std::uint8_t kStatusOk = 1;
constexpr std::uint8_t kStatusRefused = 0;

// Drive frames carry a 5-byte header (kind, payloadLength, driveTimeout, idLo, idHi)
// followed by either a short command payload or a full pass-through payload.
constexpr std::size_t kDriveHeaderLength = 5;
constexpr std::size_t kCommandPayloadLength = 32;
constexpr std::size_t kPassThroughPayloadLength = 64;
constexpr std::size_t kDriveCommandFrameLength = kDriveHeaderLength + kCommandPayloadLength;     // 37
constexpr std::size_t kPassThroughFrameLength = kDriveHeaderLength + kPassThroughPayloadLength;  // 69
constexpr std::size_t kShortFrameLength = 2;
constexpr std::size_t kDriveAddFrameLength = 3;
constexpr std::size_t kUpdateRecordLength = 36;

constexpr int kDefaultCanDataRateMbps = 1;

// The unsigned little-endian integer of `width` bytes (1 to 4) at `index`;
// bytes past the end read as zero, as a short payload's missing bytes do.
inline std::uint32_t littleEndianAt(const Bytes& bytes, std::size_t index, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        const std::size_t at = index + std::size_t(i);
        value = (value << 8) | (at < bytes.size() ? bytes[at] : 0u);
    }
    return value;
}

inline std::uint16_t littleEndian16(const std::uint8_t* at) { return std::uint16_t(at[0] | (at[1] << 8)); }

inline void putLittleEndian16(std::uint8_t* at, std::uint16_t value) {
    at[0] = std::uint8_t(value & 0xFF);
    at[1] = std::uint8_t(value >> 8);
}

}  // namespace sim
