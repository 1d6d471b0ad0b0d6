// Transmitter pacing: an absolute schedule with a minimum gap between frames,
// and a spin margin learnt from this thread's own wake-up lateness, so that a
// machine with prompt wake-ups only sleeps and a sluggish one spins for as
// long as it needs (at most 2 ms). Allocates nothing.
#include "cyclePacer.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

#include "monotonicClock.h"

namespace orv {

namespace {

class MonotonicPacerClock final : public PacerClock {
public:
    int64_t nowNs() override { return monotonic_clock::nowNs(); }
    void sleepUntil(int64_t deadlineNs) override {
        const timespec wakeAt = monotonic_clock::toTimespec(deadlineNs);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wakeAt, nullptr) == EINTR) {
        }
    }
};

}  // namespace

PacerClock& monotonicPacerClock() {
    static MonotonicPacerClock clock;
    return clock;
}

CyclePacer::CyclePacer(int64_t cycleNs, int64_t minimumGapNs, PacerClock& clock)
    : cycleNs_(cycleNs), minimumGapNs_(minimumGapNs), clock_(clock) {}

void CyclePacer::start(int64_t nowNs) { nextNs_ = nowNs; }

bool CyclePacer::frameWritten(int64_t writtenNs) {
    nextNs_ += cycleNs_;
    if (nextNs_ - writtenNs >= minimumGapNs_) return false;
    nextNs_ = writtenNs + cycleNs_;
    return true;
}

void CyclePacer::waitForNextDeadline() {
    const int64_t wakeAtNs = nextNs_ - spinMarginNs_;
    if (clock_.nowNs() < wakeAtNs) {
        clock_.sleepUntil(wakeAtNs);
        noteWakeLateness(clock_.nowNs() - wakeAtNs);
    }
    while (clock_.nowNs() < nextNs_) {
    }
}

void CyclePacer::noteWakeLateness(int64_t latenessNs) {
    lateness_[size_t(writeIndex_)] = latenessNs;
    writeIndex_ = (writeIndex_ + 1) % LATENESS_SAMPLES;
    samples_ = std::min(samples_ + 1, LATENESS_SAMPLES);
    if (++sinceAdapt_ >= ADAPT_EVERY && samples_ >= SAMPLES_BEFORE_ADAPTING) adaptSpinMargin();
}

void CyclePacer::fixSpinMargin(int64_t spinNs) {
    spinMarginNs_ = spinNs;
    spinMarginFixed_ = true;
}

void CyclePacer::adaptSpinMargin() {
    sinceAdapt_ = 0;
    if (spinMarginFixed_) return;
    std::array<int64_t, LATENESS_SAMPLES> sorted = lateness_;
    const auto end = sorted.begin() + samples_;
    const auto p99 = sorted.begin() + (samples_ * 99) / 100;
    std::nth_element(sorted.begin(), p99, end);
    spinMarginNs_ = std::clamp(*p99 - TOLERATED_LATENESS_NS, int64_t(0), MAX_SPIN_NS);
}

}  // namespace orv
