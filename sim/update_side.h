// The adapter's side of the 100 Hz update loop: whether BEGIN has started it,
// when each update frame arrived, and test switches that shape its replies.
// The drives' own handling of their records lives with the drives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

namespace sim {

class UpdateSide {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr long kAllRecords = -1;

    void start() { running_ = true; }
    void stop() { running_ = false; }
    bool running() const { return running_.load(); }

    void noteArrival(TimePoint when);
    std::vector<TimePoint> arrivals() const;

    // Replies carry at most this many records (kAllRecords: one per request record).
    void limitReplyRecords(long records) { replyRecordLimit_ = records; }
    std::size_t replyRecords(std::size_t requested) const;

private:
    std::atomic<bool> running_{false};
    std::atomic<long> replyRecordLimit_{kAllRecords};
    mutable std::mutex mutex_;
    std::vector<TimePoint> arrivals_;
};

}  // namespace sim
