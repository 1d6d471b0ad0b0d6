// What the update loop's threads share between one Tessel's own loop and an
// UpdateGroup's: short waits on the receiver, the user's fixed spin, and
// real-time priority. Internal to the library.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>
#include <thread>

#include "monotonicClock.h"

namespace orv {
namespace loop_threads {

// How long the transmitter lets a receiver finish a reply it is reading
// before it writes the next frame anyway.
constexpr int64_t PENDING_REPLY_WAIT_NS = 3000000;
// How long the first frame waits for the receiver thread to have started.
constexpr int64_t RECEIVER_START_WAIT_NS = 100000000;
// Step of the transmitter's short waits on the receiver.
constexpr int64_t RECEIVER_POLL_NS = 20000;
extern const char* const LOOP_SPIN_VARIABLE;

// Sleeps in short steps while `busy()` holds, for at most `limitNs`.
template <typename Condition>
void waitWhile(Condition busy, int64_t limitNs) {
    const int64_t giveUpNs = monotonic_clock::nowNs() + limitNs;
    const timespec step = monotonic_clock::toTimespec(RECEIVER_POLL_NS);
    while (busy() && monotonic_clock::nowNs() < giveUpNs) clock_nanosleep(CLOCK_MONOTONIC, 0, &step, nullptr);
}

// The user's fixed spin before each deadline, from TESSEL_LOOP_SPIN_US
// (microseconds, 0 to the minimum frame gap); -1 when it is not set, and when
// it is not such a number (then `invalid` holds its text).
int64_t fixedSpinFromEnvironment(std::string& invalid);

// Wake-ups of an ordinary thread on a busy machine come milliseconds late: a
// real-time transmitter wakes on time and needs to spin only briefly, and a
// real-time receiver takes each reply before the next one can join it.
bool raiseToRealTime(std::thread& thread);

}  // namespace loop_threads
}  // namespace orv
