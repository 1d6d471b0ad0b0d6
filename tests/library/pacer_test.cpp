// The update loop's pacer on an invented clock: where each deadline falls
// after a write on time or late, that a wait never ends before its deadline,
// and how long before a deadline it stops sleeping, learnt from the lateness
// of the wake-ups the clock hands it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cyclePacer.h"

namespace {

using orv::CyclePacer;
using orv::LOOP_CYCLE_NS;
using orv::LOOP_MINIMUM_FRAME_GAP_NS;

constexpr int64_t US = 1000;
constexpr int64_t MS = 1000 * US;

// Each sleep ends at its deadline plus the lateness `wakeLateness` gives for
// that sleep (numbered from 0). Every reading of the clock moves it on by one
// microsecond, so that a spin on it ends.
class ScriptedClock : public orv::PacerClock {
public:
    explicit ScriptedClock(std::function<int64_t(int)> wakeLateness) : wakeLateness_(std::move(wakeLateness)) {}

    int64_t nowNs() override {
        const int64_t reading = now_;
        now_ += 1 * US;
        return reading;
    }
    void sleepUntil(int64_t deadlineNs) override {
        sleepsAskedFor.push_back(deadlineNs);
        now_ = std::max(now_, deadlineNs + wakeLateness_(int(sleepsAskedFor.size()) - 1));
    }
    void advanceTo(int64_t ns) { now_ = ns; }

    std::vector<int64_t> sleepsAskedFor;

private:
    std::function<int64_t(int)> wakeLateness_;
    int64_t now_ = 0;
};

int64_t prompt(int) { return 0; }

struct ScheduleCase {
    const char* what;
    std::vector<int64_t> writtenAt;  // when each frame was written
    std::vector<int64_t> nextDue;    // the deadline planned after each
    std::vector<bool> newSchedule;   // whether that write started a new schedule
};

void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.what; }

class PacerSchedule : public testing::TestWithParam<ScheduleCase> {};

// The loop's own cycle and minimum gap: a frame written late by less than
// half a cycle keeps the schedule; later than that, the next frame is due a
// whole cycle after it (never sooner, never as a catch-up). The loop counts
// the writes that started a new schedule as its realigned cycles.
TEST_P(PacerSchedule, PlansEachDeadlineFromTheWrite) {
    const ScheduleCase& c = GetParam();
    ScriptedClock clock(prompt);
    CyclePacer pacer(LOOP_CYCLE_NS, LOOP_MINIMUM_FRAME_GAP_NS, clock);
    pacer.start(0);
    for (size_t i = 0; i < c.writtenAt.size(); ++i) {
        const bool newSchedule = pacer.frameWritten(c.writtenAt[i]);
        EXPECT_EQ(pacer.nextDeadlineNs(), c.nextDue[i]) << "after the write at " << c.writtenAt[i] / US << " us";
        EXPECT_EQ(newSchedule, c.newSchedule[i]) << "after the write at " << c.writtenAt[i] / US << " us";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacerSchedule,
    testing::Values(ScheduleCase{"on time",
                                 {200 * US, 10 * MS + 200 * US, 20 * MS},
                                 {10 * MS, 20 * MS, 30 * MS},
                                 {false, false, false}},
                    ScheduleCase{"late by less than half a cycle", {4900 * US}, {10 * MS}, {false}},
                    ScheduleCase{"late by more than half a cycle", {6 * MS}, {16 * MS}, {true}},
                    ScheduleCase{"one millisecond before the next deadline", {9 * MS}, {19 * MS}, {true}},
                    ScheduleCase{"a whole cycle missed", {25 * MS}, {35 * MS}, {true}},
                    ScheduleCase{"the new schedule holds after a late cycle",
                                 {100 * US, 17 * MS, 27 * MS + 100 * US, 37 * MS},
                                 {10 * MS, 27 * MS, 37 * MS, 47 * MS},
                                 {false, true, false, false}}),
    [](const testing::TestParamInfo<ScheduleCase>& info) {
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

struct WakeCase {
    const char* what;
    std::function<int64_t(int)> wakeLateness;
    int64_t learntSpinNs;  // how long before a deadline the pacer stops sleeping, once it has learnt
};

void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.what; }

class PacerWaits : public testing::TestWithParam<WakeCase> {};

// Runs the loop's cycle for as many wake-ups as the pacer needs to learn from
// several times over. Every wait ends at its deadline or after it, and then at
// once; the pacer first sleeps until INITIAL_SPIN_NS before each deadline, and
// once it has learnt, until the learnt margin before it.
TEST_P(PacerWaits, NeverEndsBeforeTheDeadlineAndSpinsOnlyWhatTheWakeUpsNeed) {
    const WakeCase& c = GetParam();
    ScriptedClock clock(c.wakeLateness);
    CyclePacer pacer(LOOP_CYCLE_NS, LOOP_MINIMUM_FRAME_GAP_NS, clock);
    pacer.start(clock.nowNs());
    constexpr int cycles = 4 * CyclePacer::LATENESS_SAMPLES;
    std::vector<int64_t> spinAskedFor;  // per cycle, deadline less the sleep's end asked for
    for (int cycle = 0; cycle < cycles; ++cycle) {
        pacer.frameWritten(clock.nowNs());
        const int64_t deadline = pacer.nextDeadlineNs();
        const size_t sleepsBefore = clock.sleepsAskedFor.size();
        pacer.waitForNextDeadline();
        const int64_t returnedAt = clock.nowNs();
        ASSERT_GE(returnedAt, deadline) << "cycle " << cycle;
        // A wait that reaches its deadline by spinning ends within a few
        // readings of the clock; one whose wake-up came late ends at once.
        const int64_t wokeAt = clock.sleepsAskedFor.size() > sleepsBefore
                                   ? clock.sleepsAskedFor.back() + c.wakeLateness(int(clock.sleepsAskedFor.size()) - 1)
                                   : deadline;
        ASSERT_LE(returnedAt, std::max(deadline, wokeAt) + 5 * US) << "cycle " << cycle;
        spinAskedFor.push_back(clock.sleepsAskedFor.size() > sleepsBefore ? deadline - clock.sleepsAskedFor.back()
                                                                          : -1);
    }
    EXPECT_EQ(spinAskedFor.front(), CyclePacer::INITIAL_SPIN_NS);
    EXPECT_EQ(spinAskedFor.back(), c.learntSpinNs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacerWaits,
    testing::Values(WakeCase{"prompt_wakeups_spin_not_at_all", prompt, 0},
                    WakeCase{"lateness_within_the_tolerated_spins_not_at_all", [](int) { return 100 * US; }, 0},
                    WakeCase{"one_millisecond_late_spins_the_rest", [](int) { return 1 * MS; },
                             1 * MS - CyclePacer::TOLERATED_LATENESS_NS},
                    WakeCase{"rare_late_wakeups_are_ignored", [](int i) { return i % 200 == 7 ? 3 * MS : 0; }, 0},
                    WakeCase{"lateness_beyond_the_cap_spins_two_milliseconds", [](int) { return 5 * MS; },
                             CyclePacer::MAX_SPIN_NS}),
    [](const testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.what); });

}  // namespace

namespace {

// A fixed spin (TESSEL_LOOP_SPIN_US) holds from the first cycle to the last,
// whatever the wake-ups teach: prompt ones do not shrink it, late ones do not
// grow it.
TEST(PacerFixedSpin, SleepsUntilTheFixedMarginBeforeEveryDeadline) {
    for (const int64_t lateness : {int64_t(0), 3 * MS}) {
        SCOPED_TRACE(lateness);
        ScriptedClock clock([lateness](int) { return lateness; });
        CyclePacer pacer(LOOP_CYCLE_NS, LOOP_MINIMUM_FRAME_GAP_NS, clock);
        pacer.fixSpinMargin(2 * MS);
        pacer.start(clock.nowNs());
        for (int cycle = 0; cycle < 4 * CyclePacer::LATENESS_SAMPLES; ++cycle) {
            pacer.frameWritten(clock.nowNs());
            const int64_t deadline = pacer.nextDeadlineNs();
            const size_t sleepsBefore = clock.sleepsAskedFor.size();
            pacer.waitForNextDeadline();
            ASSERT_GE(clock.nowNs(), deadline) << "cycle " << cycle;
            if (clock.sleepsAskedFor.size() > sleepsBefore) {
                ASSERT_EQ(deadline - clock.sleepsAskedFor.back(), 2 * MS) << "cycle " << cycle;
            }
        }
        EXPECT_EQ(pacer.spinMarginNs(), 2 * MS);
        EXPECT_GT(clock.sleepsAskedFor.size(), 0u);
    }
}

}  // namespace
