// Arrival bookkeeping and reply shaping of the adapter's update side.
#include "update_side.h"

namespace sim {

void UpdateSide::noteArrival(TimePoint when) {
    std::lock_guard<std::mutex> hold(mutex_);
    arrivals_.push_back(when);
}

std::vector<UpdateSide::TimePoint> UpdateSide::arrivals() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return arrivals_;
}

std::size_t UpdateSide::replyRecords(std::size_t requested) const {
    const long limit = replyRecordLimit_.load();
    if (limit < 0 || std::size_t(limit) >= requested) return requested;
    return std::size_t(limit);
}

}  // namespace sim
