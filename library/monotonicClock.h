// Nanosecond time on the monotonic clock, for the link's waits and the update
// loop's schedule. Internal to the library.
#pragma once

#include <time.h>

#include <cstdint>

namespace monotonic_clock {

inline int64_t nowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline timespec toTimespec(int64_t ns) { return timespec{time_t(ns / 1000000000), long(ns % 1000000000)}; }

}  // namespace monotonic_clock
