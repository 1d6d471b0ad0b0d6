// Paces the update loop's transmitter: an absolute 10 ms schedule for the
// long-run rate, realigned (never caught up) after a late cycle, and only as
// much spinning before each deadline as keeps this thread's recent wake-ups
// within a small lateness: none at all where wake-ups are prompt.
// Internal to the library; one pacer belongs to one thread.
#pragma once

#include <array>
#include <cstdint>

namespace orv {

// The update loop's schedule: one frame every cycle, and never two frames
// closer than the minimum gap (two frames closer than this reach the adapter
// as one burst and its two replies come back as one).
constexpr int64_t LOOP_CYCLE_NS = 10000000;
constexpr int64_t LOOP_MINIMUM_FRAME_GAP_NS = LOOP_CYCLE_NS / 2;

// Where the pacer reads the time and how it sleeps. The loop uses the
// monotonic clock (monotonicPacerClock); a test can use one whose wake-ups
// come when it chooses.
class PacerClock {
public:
    virtual ~PacerClock() = default;
    virtual int64_t nowNs() = 0;
    // Returns at `deadlineNs` on this clock or later, never earlier.
    virtual void sleepUntil(int64_t deadlineNs) = 0;
};

// CLOCK_MONOTONIC, with an absolute sleep that resumes after a signal.
PacerClock& monotonicPacerClock();

class CyclePacer {
public:
    CyclePacer(int64_t cycleNs, int64_t minimumGapNs, PacerClock& clock = monotonicPacerClock());

    // The first frame is due at `nowNs`.
    void start(int64_t nowNs);
    // Plans the next deadline once a frame has been written at `writtenNs`.
    // A frame less than the minimum gap after this one would reach the adapter
    // on the heels of this one, so a late cycle starts a new schedule instead.
    // True when it did.
    bool frameWritten(int64_t writtenNs);
    // Sleeps, then spins, until the next deadline.
    void waitForNextDeadline();

    int64_t nextDeadlineNs() const { return nextNs_; }
    int64_t spinMarginNs() const { return spinMarginNs_; }

    // How long before a deadline the thread stops sleeping and spins: the
    // 99th percentile of the last wake-ups' lateness less the lateness a
    // frame may have, within [0, MAX_SPIN_NS]. Until enough wake-ups were
    // seen it is INITIAL_SPIN_NS.
    static constexpr int64_t MAX_SPIN_NS = 2000000;
    static constexpr int64_t INITIAL_SPIN_NS = 500000;
    static constexpr int64_t TOLERATED_LATENESS_NS = 150000;
    static constexpr int LATENESS_SAMPLES = 256;
    static constexpr int SAMPLES_BEFORE_ADAPTING = 32;
    static constexpr int ADAPT_EVERY = 32;

    // Records one wake-up that came `latenessNs` after the time asked for.
    void noteWakeLateness(int64_t latenessNs);

    // Spins exactly `spinNs` before every deadline from now on, whatever the
    // wake-ups' lateness (the user's choice, see TESSEL_LOOP_SPIN_US).
    void fixSpinMargin(int64_t spinNs);

private:
    void adaptSpinMargin();

    const int64_t cycleNs_;
    const int64_t minimumGapNs_;
    PacerClock& clock_;
    int64_t nextNs_ = 0;
    int64_t spinMarginNs_ = INITIAL_SPIN_NS;
    bool spinMarginFixed_ = false;
    std::array<int64_t, LATENESS_SAMPLES> lateness_{};
    int samples_ = 0;     // valid entries in lateness_
    int writeIndex_ = 0;  // where the next sample goes
    int sinceAdapt_ = 0;
};

}  // namespace orv
