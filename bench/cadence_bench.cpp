// Cadence of the update loop as the virtual adapter saw it: fourteen drives
// registered, the loop running for ten seconds, and the intervals between the
// arrival times the adapter recorded for each update frame. Prints the mean
// frame rate, the 50th and 99th percentile interval and the 99th percentile of
// |interval - 10 ms| (aim: 100 frames/s within 0.5 %, p99 deviation < 1 ms),
// and the CPU the process (host loop plus virtual adapter) used meanwhile.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "support.h"
#include "tessel.h"

namespace {

constexpr int kDrives = orv::MAX_UPDATE_DRIVES;
constexpr auto kRunTime = std::chrono::seconds(10);
constexpr double kCycleMs = 10.0;

double cpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, std::size_t(fraction * double(values.size())));
    return values[index];
}

}  // namespace

int main() {
    testsupport::AdapterBench bench;
    orv::Tessel tessel(orv::CAN_BAUD_1M, false, bench.folder.roots());
    for (int i = 0; i < kDrives; ++i) {
        const std::uint16_t id = std::uint16_t(10 + i);
        bench.adapter.bus().addDrive(id);
        if (!tessel.addDx45(id) || !tessel.controlDx45Enable(id, true) || !tessel.controlDx45Mode(id, orv::VELOCITY)) {
            std::printf("could not set up drive %u\n", unsigned(id));
            return 1;
        }
        tessel.getDx45FromList(id).setVelocityTarget(0.1f * float(i + 1));
    }

    const double cpuBefore = cpuSeconds();
    if (!tessel.begin()) return 1;
    std::this_thread::sleep_for(kRunTime);
    tessel.end();
    const double cpuUsed = cpuSeconds() - cpuBefore;

    const auto arrivals = bench.adapter.updateSide().arrivals();
    if (arrivals.size() < 3) {
        std::printf("only %zu update frames arrived\n", arrivals.size());
        return 1;
    }
    std::vector<double> intervalsMs, deviationsMs;
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        const double ms = std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count();
        intervalsMs.push_back(ms);
        deviationsMs.push_back(std::fabs(ms - kCycleMs));
    }
    const double spanS = std::chrono::duration<double>(arrivals.back() - arrivals.front()).count();
    const double rate = double(intervalsMs.size()) / spanS;
    std::printf("update frames: %zu sent by the host %d, replies taken %d, %d drives, %.1f s\n", arrivals.size(),
                tessel.msgsSent.load(), tessel.msgsReceived.load(), kDrives, spanS);
    std::printf("mean frame rate: %.3f frames/s (%.3f %% from 100)\n", rate, 100.0 * std::fabs(rate - 100.0) / 100.0);
    std::printf("interval p50: %.3f ms  p99: %.3f ms  max: %.3f ms\n", percentile(intervalsMs, 0.50),
                percentile(intervalsMs, 0.99), *std::max_element(intervalsMs.begin(), intervalsMs.end()));
    std::printf("|interval - 10 ms| p99: %.3f ms\n", percentile(deviationsMs, 0.99));
    // Host loop and virtual adapter together: both run in this process.
    std::printf("process CPU while looping: %.1f %% of one core\n", 100.0 * cpuUsed / spanS);
    return 0;
}
