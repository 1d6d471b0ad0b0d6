// The CAN bus behind the virtual adapter: the drives on it, in the order they
// were plugged in. Safe to use from the adapter's serving thread and from tests
// at the same time; drives stay at their address for the bus's lifetime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "drive.h"

namespace sim {

constexpr std::size_t kMaxScanIds = 12;

class Bus {
public:
    VirtualDrive& addDrive(const DriveSetup& setup);
    VirtualDrive& addDrive(std::uint16_t id, int appRateMbps = 1);

    // The first drive whose current id is `id`; nullptr when there is none.
    VirtualDrive* find(std::uint16_t id);
    std::size_t size() const;
    VirtualDrive& at(std::size_t index);

    // Ids a ping at this data rate collects, in bus order, at most kMaxScanIds.
    std::vector<std::uint16_t> scan(int adapterRateMbps) const;
    bool hasListener(std::uint16_t id, int adapterRateMbps) const;
    // Every drive with this id gets the frame, as on a real bus; the first
    // answer wins. No value: nobody answered.
    std::optional<DriveAnswer> deliver(std::uint16_t id, std::uint8_t frameKind, const Bytes& payload,
                                       int adapterRateMbps);

private:
    mutable std::mutex mutex_;
    std::deque<std::unique_ptr<VirtualDrive>> drives_;
};

}  // namespace sim
