// Wire record storage and its hex dump for --record.
#include "wire_log.h"

#include <cstdio>

namespace sim {

// Events stay in the order they were added, under one mutex, and readers get copies, so a snapshot
// holds still while another thread adds more; the hex dump works on such a list and takes no lock.
void WireLog::add(Direction direction, Bytes bytes, std::chrono::steady_clock::time_point time) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({direction, std::move(bytes), time});
}

std::vector<WireEvent> WireLog::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<WireEvent> WireLog::only(Direction direction) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<WireEvent> selected;
    for (const auto& event : events_)
        if (event.direction == direction) selected.push_back(event);
    return selected;
}

void WireLog::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

std::string toHex(const Bytes& bytes) {
    std::string text;
    // Room for a space, two hex digits and the terminating zero.
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(digits, sizeof digits, i ? " %02x" : "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

void writeHexLog(std::ostream& out, const std::vector<WireEvent>& events) {
    // front() below needs at least one event.
    if (events.empty()) return;
    const auto origin = events.front().time;
    for (const auto& event : events) {
        // Counted from the first event passed in, so a filtered list also starts at 0; fractions
        // are dropped, 1.9 us printing as 1.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(event.time - origin).count();
        out << us << (event.direction == Direction::Request ? " > " : " < ") << toHex(event.bytes) << '\n';
    }
}

}  // namespace sim
