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

    // While on, every update reply is followed by copies of itself, `gap`
    // apart, until the host writes again: an adapter that never stops sending.
    void floodReplies(bool on, std::chrono::microseconds gap = std::chrono::microseconds(0)) {
        floodGapUs_ = gap.count();
        flooding_ = on;
    }
    bool flooding() const { return flooding_.load(); }
    // While on (with the flood), the copies go on when the host writes: its
    // requests are served as ever (the end frame too) and the flood resumes,
    // as from an adapter that never leaves its update loop.
    void floodThroughHostWrites(bool on) { floodThroughWrites_ = on; }
    bool floodsThroughHostWrites() const { return floodThroughWrites_.load(); }
    std::chrono::microseconds floodGap() const { return std::chrono::microseconds(floodGapUs_.load()); }

    // While on, every update reply is followed by a stream of bytes 8 (an
    // update reply's kind) with no pause at all, until the host writes again:
    // every read the host starts in it begins like an update reply, and none
    // of its bytes is recorded (streamedBytes() counts them).
    void streamWithoutPause(bool on) { streaming_ = on; }
    bool streaming() const { return streaming_.load(); }
    void noteStreamed(std::size_t bytes) { streamedBytes_ += bytes; }
    std::size_t streamedBytes() const { return streamedBytes_.load(); }

    // While on, each update reply is held back until the host writes again
    // (at most a second): the reply to the last frame before the end frame
    // then reaches the host just after the end frame has gone out.
    void holdRepliesUntilHostWrites(bool on) { holding_ = on; }
    bool holdingReplies() const { return holding_.load(); }

    // Replies carry at most this many records (kAllRecords: one per request record).
    void limitReplyRecords(long records) { replyRecordLimit_ = records; }
    std::size_t replyRecords(std::size_t requested) const;
    // Replies end after this many bytes, inside a record if need be (kWholeReply: no cut).
    static constexpr long kWholeReply = -1;
    void cutRepliesAt(long bytes) { replyByteLimit_ = bytes; }
    std::size_t replyBytes(std::size_t whole) const {
        const long limit = replyByteLimit_.load();
        return limit < 0 || std::size_t(limit) >= whole ? whole : std::size_t(limit);
    }

private:
    std::atomic<bool> running_{false};
    std::atomic<long> replyRecordLimit_{kAllRecords};
    std::atomic<long> replyByteLimit_{kWholeReply};
    std::atomic<bool> flooding_{false};
    std::atomic<bool> floodThroughWrites_{false};
    std::atomic<long> floodGapUs_{0};
    std::atomic<bool> streaming_{false};
    std::atomic<bool> holding_{false};
    std::atomic<std::size_t> streamedBytes_{0};
    mutable std::mutex mutex_;
    std::vector<TimePoint> arrivals_;
};

}  // namespace sim
