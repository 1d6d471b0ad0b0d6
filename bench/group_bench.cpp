// Four adapters of fourteen drives each under one UpdateGroup, beside one
// adapter of fourteen drives running its own loop alone, the two taking turns
// in one run, as the virtual adapters saw the frames: each bus's update frames per second,
// the 99th percentile of |interval - 10 ms| per bus (and the alone adapter's),
// the 99th percentile of the skew between the buses' frames of one cycle (the
// latest arrival less the earliest), and the loop's CPU per adapter (the
// group's transmitter and the buses' receivers, divided by the buses; the
// alone adapter's transmitter and receiver). Usage: group_bench [--rows]
// [SECONDS] (default 10 for each of the two, in five turns; --rows prints the
// figures as rows of scripts/bench-report.sh's table).
#include <dirent.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "tessel/tessel.h"
#include "tessel/updateGroup.h"

namespace {

constexpr std::size_t kBuses = 4;
constexpr uint16_t kDrives = orv::MAX_UPDATE_DRIVES;
constexpr double kCycleMs = 10.0;
// Frames left out at the start of each run: the threads settle and the pacer learns its spin.
constexpr std::size_t kWarmUpFrames = 50;

using TimePoint = sim::UpdateSide::TimePoint;

struct Bus {
    testsupport::AdapterBench bench;
    std::unique_ptr<orv::Tessel> tessel;
};

std::unique_ptr<Bus> makeBus() {
    auto bus = std::make_unique<Bus>();
    for (uint16_t id = 1; id <= kDrives; ++id) bus->bench.adapter.bus().addDrive(id);
    bus->tessel = std::make_unique<orv::Tessel>(orv::CAN_BAUD_1M, false, bus->bench.folder.roots());
    for (uint16_t id = 1; id <= kDrives; ++id) {
        if (!bus->tessel->addDx45(id) || !bus->tessel->controlDx45Enable(id, true) ||
            !bus->tessel->controlDx45Mode(id, orv::VELOCITY)) {
            std::printf("could not set up drive %u\n", unsigned(id));
            std::exit(1);
        }
        bus->tessel->getDx45FromList(id).setVelocityTarget(0.1f * float(id));
    }
    return bus;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(fraction * double(values.size())))];
}

double msBetween(TimePoint a, TimePoint b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double threadCpuSeconds(std::thread& thread) {
    clockid_t clock;
    timespec t{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The CPU time of this process's threads named `name` (the group's
// transmitter names itself), from /proc/self/task/*/schedstat.
double namedThreadsCpuSeconds(const std::string& name) {
    double seconds = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        std::getline(std::ifstream(task + "/comm"), comm);
        if (comm != name) continue;
        unsigned long long runNs = 0;
        std::ifstream(task + "/schedstat") >> runNs;
        seconds += double(runNs) * 1e-9;
    }
    ::closedir(tasks);
    return seconds;
}

double receiversCpuSeconds(std::vector<std::unique_ptr<Bus>>& buses) {
    double seconds = 0;
    for (auto& bus : buses) seconds += threadCpuSeconds(bus->tessel->receiverThread);
    return seconds;
}

// Deviations |interval - 10 ms| of the arrivals from `from` on (the first
// interval of a phase starts at its first frame).
void addDeviations(const std::vector<TimePoint>& arrivals, std::size_t from, std::vector<double>& deviations) {
    for (std::size_t i = from + 1; i < arrivals.size(); ++i)
        deviations.push_back(std::fabs(msBetween(arrivals[i - 1], arrivals[i]) - kCycleMs));
}

// One phase's frames per second, from its first to its last frame.
double framesPerSecond(const std::vector<TimePoint>& arrivals, std::size_t from) {
    if (arrivals.size() < from + 2) return 0;
    return double(arrivals.size() - from - 1) / (msBetween(arrivals[from], arrivals.back()) / 1000.0);
}

struct Phase {
    std::vector<double> deviations;
    double cpuSeconds = 0;
    double seconds = 0;
    double minFramesPerSecond = 1e9;
};

void notePhaseRate(Phase& phase, double rate) { phase.minFramesPerSecond = std::min(phase.minFramesPerSecond, rate); }

}  // namespace

struct Figures {
    double phaseSeconds = 0;
    double busFramesPerSecond[kBuses] = {};
    double busDeviationP99[kBuses] = {};
    std::size_t busIntervals[kBuses] = {};
    double aloneFramesPerSecond = 0, aloneDeviationP99 = 0;
    std::size_t aloneIntervals = 0;
    double skewP50 = 0, skewP99 = 0, skewMax = 0;
    std::size_t cycles = 0;
    double groupCpuPercent = 0, aloneCpuPercent = 0;
    std::size_t faults = 0;

    double versusAlone(std::size_t bus) const {
        return aloneDeviationP99 > 0 ? busDeviationP99[bus] / aloneDeviationP99 : 0.0;
    }
};

void printTable(const Figures& f) {
    std::printf(
        "UpdateGroup: %zu adapters x %u drives beside one adapter of %u drives alone, taking turns: "
        "5 rounds of %.1f s each\n",
        kBuses, unsigned(kDrives), unsigned(kDrives), f.phaseSeconds);
    std::printf("%-12s %15s %14s %10s %10s\n", "bus", "frames/s (min)", "|dev| p99 ms", "vs alone", "intervals");
    for (std::size_t b = 0; b < kBuses; ++b)
        std::printf("%-12s %15.2f %14.3f %9.2fx %10zu\n", ("group bus " + std::to_string(b)).c_str(),
                    f.busFramesPerSecond[b], f.busDeviationP99[b], f.versusAlone(b), f.busIntervals[b]);
    std::printf("%-12s %15.2f %14.3f %10s %10zu\n", "alone", f.aloneFramesPerSecond, f.aloneDeviationP99, "",
                f.aloneIntervals);
    std::printf("skew between the buses' frames of one cycle: p50 %.3f ms, p99 %.3f ms, max %.3f ms (%zu cycles)\n",
                f.skewP50, f.skewP99, f.skewMax, f.cycles);
    std::printf("loop CPU per adapter: group %.2f %% of a core (transmitter and %zu receivers / %zu), alone %.2f %%\n",
                f.groupCpuPercent, kBuses, kBuses, f.aloneCpuPercent);
    std::printf("bus faults at the end of the group's phases: %zu\n", f.faults);
}

// The same as rows of scripts/bench-report.sh's table, the adapter alone as the reference.
void printRows(const Figures& f) {
    const char* what = "update group, 4 adapters x 14 drives";
    for (std::size_t b = 0; b < kBuses; ++b) {
        std::printf("| %s | bus %zu frames/s (lowest round) | %.2f | one adapter alone %.2f |\n", what, b,
                    f.busFramesPerSecond[b], f.aloneFramesPerSecond);
        std::printf("| %s | bus %zu \\|interval - 10 ms\\| p99 | %.3f ms (%.2fx) | one adapter alone %.3f ms |\n", what,
                    b, f.busDeviationP99[b], f.versusAlone(b), f.aloneDeviationP99);
    }
    std::printf("| %s | skew of one cycle's frames p50 / p99 / max | %.3f / %.3f / %.3f ms | |\n", what, f.skewP50,
                f.skewP99, f.skewMax);
    std::printf("| %s | loop CPU per adapter | %.2f %% | one adapter alone %.2f %% |\n", what, f.groupCpuPercent,
                f.aloneCpuPercent);
}

int main(int argc, char** argv) {
    // --rows: the figures as rows of scripts/bench-report.sh's table.
    const bool rows = argc > 1 && std::string(argv[1]) == "--rows";
    const int lengthArgument = rows ? 2 : 1;
    const std::chrono::seconds length(argc > lengthArgument ? std::atoi(argv[lengthArgument]) : 10);
    constexpr int kRounds = 5;
    const auto phaseLength = std::chrono::duration_cast<std::chrono::milliseconds>(length) / kRounds;
    const auto warmUp = std::chrono::milliseconds(int(kWarmUpFrames * kCycleMs));
    orv::silenceOutput();

    auto alone = makeBus();
    std::vector<std::unique_ptr<Bus>> buses;
    orv::UpdateGroup group;
    for (std::size_t b = 0; b < kBuses; ++b) {
        buses.push_back(makeBus());
        if (!group.add(*buses.back()->tessel)) return 1;
    }

    // The alone adapter and the group take turns, so that both meet the
    // machine as it is during the whole run.
    Phase aloneRuns, groupRuns;
    std::vector<Phase> busRuns(kBuses);
    std::vector<double> skews;
    std::size_t faults = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (!alone->tessel->begin()) return 1;
        std::this_thread::sleep_for(warmUp);
        std::size_t from = alone->bench.adapter.updateSide().arrivals().size();
        double cpu =
            threadCpuSeconds(alone->tessel->transmitterThread) + threadCpuSeconds(alone->tessel->receiverThread);
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(phaseLength);
        aloneRuns.cpuSeconds +=
            threadCpuSeconds(alone->tessel->transmitterThread) + threadCpuSeconds(alone->tessel->receiverThread) - cpu;
        aloneRuns.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        alone->tessel->end();
        const std::vector<TimePoint> aloneArrivals = alone->bench.adapter.updateSide().arrivals();
        addDeviations(aloneArrivals, from, aloneRuns.deviations);
        notePhaseRate(aloneRuns, framesPerSecond(aloneArrivals, from));

        std::vector<std::size_t> froms;
        for (auto& bus : buses) froms.push_back(bus->bench.adapter.updateSide().arrivals().size());
        if (!group.begin()) return 1;
        std::this_thread::sleep_for(warmUp);
        std::vector<std::size_t> measuredFroms;
        for (auto& bus : buses) measuredFroms.push_back(bus->bench.adapter.updateSide().arrivals().size());
        // The group's frames of one cycle are written together: the counts
        // may differ by one at this moment, so every bus is measured from the
        // cycle the furthest one has reached.
        const std::size_t cycleFrom = *std::max_element(measuredFroms.begin(), measuredFroms.end()) - froms[0] + 1;
        cpu = namedThreadsCpuSeconds("tessel-group") + receiversCpuSeconds(buses);
        start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(phaseLength);
        groupRuns.cpuSeconds += namedThreadsCpuSeconds("tessel-group") + receiversCpuSeconds(buses) - cpu;
        groupRuns.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        faults += group.faults().size();
        group.end();
        std::vector<std::vector<TimePoint>> arrivals;
        for (auto& bus : buses) arrivals.push_back(bus->bench.adapter.updateSide().arrivals());
        std::size_t cycles = arrivals[0].size() - froms[0];
        for (std::size_t b = 0; b < kBuses; ++b) {
            cycles = std::min(cycles, arrivals[b].size() - froms[b]);
            addDeviations(arrivals[b], froms[b] + cycleFrom, busRuns[b].deviations);
            notePhaseRate(busRuns[b], framesPerSecond(arrivals[b], froms[b] + cycleFrom));
        }
        for (std::size_t k = cycleFrom; k < cycles; ++k) {
            TimePoint first = arrivals[0][froms[0] + k], last = first;
            for (std::size_t b = 0; b < kBuses; ++b) {
                first = std::min(first, arrivals[b][froms[b] + k]);
                last = std::max(last, arrivals[b][froms[b] + k]);
            }
            skews.push_back(msBetween(first, last));
        }
    }

    Figures figures;
    figures.phaseSeconds = double(phaseLength.count()) / 1000.0;
    for (std::size_t b = 0; b < kBuses; ++b) {
        figures.busFramesPerSecond[b] = busRuns[b].minFramesPerSecond;
        figures.busDeviationP99[b] = percentile(busRuns[b].deviations, 0.99);
        figures.busIntervals[b] = busRuns[b].deviations.size();
    }
    figures.aloneFramesPerSecond = aloneRuns.minFramesPerSecond;
    figures.aloneDeviationP99 = percentile(aloneRuns.deviations, 0.99);
    figures.aloneIntervals = aloneRuns.deviations.size();
    figures.skewP50 = percentile(skews, 0.50);
    figures.skewP99 = percentile(skews, 0.99);
    figures.skewMax = skews.empty() ? 0.0 : *std::max_element(skews.begin(), skews.end());
    figures.cycles = skews.size();
    figures.groupCpuPercent = 100.0 * groupRuns.cpuSeconds / groupRuns.seconds / double(kBuses);
    figures.aloneCpuPercent = 100.0 * aloneRuns.cpuSeconds / aloneRuns.seconds;
    figures.faults = faults;
    if (rows) printRows(figures);
    else printTable(figures);
    return 0;
}
