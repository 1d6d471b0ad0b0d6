// The virtual CAN bus: drive list, scan and frame delivery.
#include "bus.h"

namespace sim {

// Keeps the drives in plug-in order and routes scans and frames to those that match an id, a data
// rate or both. One mutex guards the list, and each drive sits behind its own unique_ptr, so
// references handed out stay valid as the list grows. The lock covers the lookup, not what a
// caller later does with the drive.
VirtualDrive& Bus::addDrive(const DriveSetup& setup) {
    std::lock_guard<std::mutex> lock(mutex_);
    drives_.push_back(std::make_unique<VirtualDrive>(setup));
    return *drives_.back();
}

VirtualDrive& Bus::addDrive(std::uint16_t id, int appRateMbps) {
    DriveSetup setup;
    setup.id = id;
    setup.appRateMbps = appRateMbps;
    // Takes no lock itself: the overload locks the mutex, which is not recursive.
    return addDrive(setup);
}

VirtualDrive* Bus::find(std::uint16_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& drive : drives_)
        if (drive->id() == id) return drive.get();
    return nullptr;
}

std::size_t Bus::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return drives_.size();
}

VirtualDrive& Bus::at(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An index past the end throws std::out_of_range.
    return *drives_.at(index);
}

std::vector<std::uint16_t> Bus::scan(int adapterRateMbps) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::uint16_t> ids;
    for (const auto& drive : drives_) {
        // Only drives that hear the rate use up places; deaf ones are skipped without counting.
        if (ids.size() == kMaxScanIds) break;
        if (drive->hears(adapterRateMbps)) ids.push_back(drive->scanId());
    }
    return ids;
}

bool Bus::hasListener(std::uint16_t id, int adapterRateMbps) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& drive : drives_)
        if (drive->id() == id && drive->hears(adapterRateMbps)) return true;
    return false;
}

std::optional<DriveAnswer> Bus::deliver(std::uint16_t id, std::uint8_t frameKind, const Bytes& payload,
                                        int adapterRateMbps) {
    // Held while the drives handle the frame, so deliveries run one at a time and a drive must not
    // call back into the bus from receive.
    std::lock_guard<std::mutex> lock(mutex_);
    // Addressees first: a CAN config command may move a drive to another id.
    std::vector<VirtualDrive*> addressees;
    for (auto& drive : drives_)
        if (drive->id() == id) addressees.push_back(drive.get());
    std::optional<DriveAnswer> first;
    for (VirtualDrive* drive : addressees) {
        auto answer = drive->receive(frameKind, payload, adapterRateMbps);
        if (answer && !first) first = std::move(answer);
    }
    return first;
}

}  // namespace sim
