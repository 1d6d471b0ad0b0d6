// Thread-safe record of what crossed the wire: each request as it was framed
// and each reply as it was written, with the time it happened.
#pragma once

#include <chrono>
#include <mutex>
#include <ostream>
#include <vector>

#include "wire.h"

namespace sim {

enum class Direction { Request, Reply };

struct WireEvent {
    Direction direction;
    Bytes bytes;
    std::chrono::steady_clock::time_point time;
};

class WireLog {
public:
    void add(Direction direction, Bytes bytes, std::chrono::steady_clock::time_point time);
    std::vector<WireEvent> events() const;
    std::vector<WireEvent> only(Direction direction) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<WireEvent> events_;
};

// One line per event: "<µs since first event> > 09 00" for requests, "<" for replies.
void writeHexLog(std::ostream& out, const std::vector<WireEvent>& events);

std::string toHex(const Bytes& bytes);

}  // namespace sim
