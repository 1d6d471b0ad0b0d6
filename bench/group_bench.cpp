// Four adapters of fourteen drives each under one UpdateGroup, beside one
// adapter of fourteen drives running its own loop alone, in the same run and
// as the virtual adapters saw the frames: each bus's update frames per second,
// the 99th percentile of |interval - 10 ms| per bus (and the alone adapter's),
// the 99th percentile of the skew between the buses' frames of one cycle (the
// latest arrival less the earliest), and the loop's CPU per adapter (the
// group's transmitter and the buses' receivers, divided by the buses; the
// alone adapter's transmitter and receiver). Usage: group_bench [SECONDS]
// (default 10 per run).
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

struct Cadence {
    double framesPerSecond = 0;
    double deviationP99 = 0;  // |interval - 10 ms|, ms
    std::size_t intervals = 0;
};

Cadence cadenceOf(const std::vector<TimePoint>& arrivals, std::size_t from) {
    Cadence c;
    std::vector<double> deviations;
    for (std::size_t i = from + 1; i < arrivals.size(); ++i)
        deviations.push_back(std::fabs(msBetween(arrivals[i - 1], arrivals[i]) - kCycleMs));
    if (deviations.empty()) return c;
    c.intervals = deviations.size();
    c.framesPerSecond = double(deviations.size()) / (msBetween(arrivals[from], arrivals.back()) / 1000.0);
    c.deviationP99 = percentile(deviations, 0.99);
    return c;
}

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

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 10);
    orv::silenceOutput();

    // One adapter alone, its own loop.
    auto alone = makeBus();
    if (!alone->tessel->begin()) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(int(kWarmUpFrames * kCycleMs)));
    const double aloneCpuBefore =
        threadCpuSeconds(alone->tessel->transmitterThread) + threadCpuSeconds(alone->tessel->receiverThread);
    const std::size_t aloneFrom = alone->bench.adapter.updateSide().arrivals().size();
    const auto aloneStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(length);
    const double aloneCpu = threadCpuSeconds(alone->tessel->transmitterThread) +
                            threadCpuSeconds(alone->tessel->receiverThread) - aloneCpuBefore;
    const double aloneSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - aloneStart).count();
    alone->tessel->end();
    const Cadence aloneCadence = cadenceOf(alone->bench.adapter.updateSide().arrivals(), aloneFrom);

    // Four adapters under one group.
    std::vector<std::unique_ptr<Bus>> buses;
    orv::UpdateGroup group;
    for (std::size_t b = 0; b < kBuses; ++b) {
        buses.push_back(makeBus());
        if (!group.add(*buses.back()->tessel)) return 1;
    }
    if (!group.begin()) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(int(kWarmUpFrames * kCycleMs)));
    const double groupCpuBefore = namedThreadsCpuSeconds("tessel-group") + receiversCpuSeconds(buses);
    const auto groupStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(length);
    const double groupCpu = namedThreadsCpuSeconds("tessel-group") + receiversCpuSeconds(buses) - groupCpuBefore;
    const double groupSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - groupStart).count();
    const std::vector<orv::BusFault> faults = group.faults();
    group.end();

    std::vector<std::vector<TimePoint>> arrivals;
    for (auto& bus : buses) arrivals.push_back(bus->bench.adapter.updateSide().arrivals());
    std::size_t frames = arrivals[0].size();
    for (const auto& bus : arrivals) frames = std::min(frames, bus.size());
    std::vector<double> skews;
    for (std::size_t k = kWarmUpFrames; k < frames; ++k) {
        TimePoint first = arrivals[0][k], last = arrivals[0][k];
        for (const auto& bus : arrivals) {
            first = std::min(first, bus[k]);
            last = std::max(last, bus[k]);
        }
        skews.push_back(msBetween(first, last));
    }

    std::printf("UpdateGroup: %zu adapters x %u drives, %lld s; one adapter of %u drives alone before it, %lld s\n",
                kBuses, unsigned(kDrives), static_cast<long long>(length.count()), unsigned(kDrives),
                static_cast<long long>(length.count()));
    std::printf("%-12s %9s %14s %12s %10s\n", "bus", "frames/s", "|dev| p99 ms", "vs alone", "intervals");
    for (std::size_t b = 0; b < kBuses; ++b) {
        const Cadence c = cadenceOf(arrivals[b], kWarmUpFrames);
        std::printf("%-12s %9.2f %14.3f %11.2fx %10zu\n", ("group bus " + std::to_string(b)).c_str(), c.framesPerSecond,
                    c.deviationP99, aloneCadence.deviationP99 > 0 ? c.deviationP99 / aloneCadence.deviationP99 : 0.0,
                    c.intervals);
    }
    std::printf("%-12s %9.2f %14.3f %12s %10zu\n", "alone", aloneCadence.framesPerSecond, aloneCadence.deviationP99, "",
                aloneCadence.intervals);
    std::printf("skew between the buses' frames of one cycle: p50 %.3f ms, p99 %.3f ms, max %.3f ms (%zu cycles)\n",
                percentile(skews, 0.50), percentile(skews, 0.99),
                skews.empty() ? 0.0 : *std::max_element(skews.begin(), skews.end()), skews.size());
    std::printf("loop CPU per adapter: group %.2f %% of a core (transmitter and %zu receivers / %zu), alone %.2f %%\n",
                100.0 * groupCpu / groupSeconds / double(kBuses), kBuses, kBuses, 100.0 * aloneCpu / aloneSeconds);
    std::printf("bus faults during the run: %zu\n", faults.size());
    return 0;
}
