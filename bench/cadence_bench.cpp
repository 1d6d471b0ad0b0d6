// Cadence and cost of the update loop with fourteen drives, as the virtual
// adapter saw it: the library's loop beside a careful reference transmitter
// (sleeps to 2 ms before each cycle and spins the rest), each on a quiet
// machine and with one busy thread beside it. For each run: update frames per
// second, the percentiles of the intervals between the arrival times the
// adapter recorded, how many intervals were more than 1 ms off 10 ms, and the
// CPU time of the loop's own threads per second of loop. CADENCE_SPLIT=1 also
// prints the library's two threads' CPU apart, CADENCE_OUTLIERS=1 every
// interval more than 1 ms off.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "support.h"
#include "tessel.h"

namespace {

constexpr int kDrives = orv::MAX_UPDATE_DRIVES;
constexpr double kCycleMs = 10.0;
constexpr int64_t kCycleNs = 10 * 1000 * 1000;
constexpr int64_t kReferenceSpinNs = 2 * 1000 * 1000;

int64_t nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double threadCpuSeconds(std::thread& thread) {
    clockid_t clock;
    timespec t{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, std::size_t(fraction * double(values.size())));
    return values[index];
}

// A thread that keeps one core busy while it lives.
class BusyThread {
public:
    explicit BusyThread(bool on) {
        if (on)
            thread_ = std::thread([this] {
                while (!stop_) spins_.fetch_add(1, std::memory_order_relaxed);
            });
    }
    ~BusyThread() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> spins_{0};
    std::thread thread_;
};

struct RunFigures {
    double framesPerSecond = 0, p50 = 0, p99 = 0, max = 0, deviationP99 = 0, cpuPercent = 0;
    std::size_t intervals = 0, offByMoreThan1Ms = 0;
};

RunFigures figuresOf(const std::vector<sim::UpdateSide::TimePoint>& all, std::size_t from, double loopCpuSeconds) {
    RunFigures f;
    std::vector<double> intervals, deviations;
    for (std::size_t i = from + 1; i < all.size(); ++i) {
        const double ms = std::chrono::duration<double, std::milli>(all[i] - all[i - 1]).count();
        intervals.push_back(ms);
        deviations.push_back(std::fabs(ms - kCycleMs));
        if (std::fabs(ms - kCycleMs) > 1.0) ++f.offByMoreThan1Ms;
    }
    if (intervals.empty()) return f;
    if (std::getenv("CADENCE_OUTLIERS")) {
        for (std::size_t i = 0; i < intervals.size(); ++i)
            if (std::fabs(intervals[i] - kCycleMs) > 1.0) std::printf(" [%zu]%.2f", i, intervals[i]);
        std::printf("\n");
    }
    const double spanS = std::chrono::duration<double>(all.back() - all[from]).count();
    f.intervals = intervals.size();
    f.framesPerSecond = double(intervals.size()) / spanS;
    f.p50 = percentile(intervals, 0.50);
    f.p99 = percentile(intervals, 0.99);
    f.max = *std::max_element(intervals.begin(), intervals.end());
    f.deviationP99 = percentile(deviations, 0.99);
    f.cpuPercent = 100.0 * loopCpuSeconds / spanS;
    return f;
}

RunFigures runLibraryLoop(testsupport::AdapterBench& bench, orv::Tessel& tessel, std::chrono::seconds length) {
    const std::size_t from = bench.adapter.updateSide().arrivals().size();
    if (!tessel.begin()) std::exit(1);
    const double cpuBefore = threadCpuSeconds(tessel.transmitterThread) + threadCpuSeconds(tessel.receiverThread);
    std::this_thread::sleep_for(length);
    const double cpuAfter = threadCpuSeconds(tessel.transmitterThread) + threadCpuSeconds(tessel.receiverThread);
    if (std::getenv("CADENCE_SPLIT"))
        std::printf("transmitter %.3f s receiver %.3f s\n", threadCpuSeconds(tessel.transmitterThread),
                    threadCpuSeconds(tessel.receiverThread));
    tessel.end();
    return figuresOf(bench.adapter.updateSide().arrivals(), from, cpuAfter - cpuBefore);
}

// The reference: the same update frame, written by a thread that sleeps to
// 2 ms before each cycle's start and spins the rest, with a second thread
// reading the replies as the library's receiver does.
RunFigures runReferenceLoop(testsupport::AdapterBench& bench, orv::Tessel& tessel, std::chrono::seconds length) {
    UsbDevice& usb = *tessel.usb;
    char begin[2] = {6, 0}, end[2] = {7, 0};
    if (!usb.transmit(begin, 2, true, 10)) std::exit(1);
    char frame[1 + 36 * kDrives] = {8};
    for (int i = 0; i < kDrives; ++i) {
        tessel.dx45s[std::size_t(i)].__updateCommandFrame();
        const orv::StdDx45CommandFrame_t record = tessel.dx45s[std::size_t(i)].__commandFrameCopy();
        std::memcpy(frame + 1 + 36 * i, &record, 36);
    }
    const std::size_t from = bench.adapter.updateSide().arrivals().size();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int64_t next = nowNs();
        while (!stop) {
            usb.transmit(frame, sizeof frame, false, 0);
            next += kCycleNs;
            const timespec early{time_t((next - kReferenceSpinNs) / 1000000000),
                                 long((next - kReferenceSpinNs) % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &early, nullptr);
            while (nowNs() < next) {
            }
        }
    });
    std::thread reader([&] {
        while (!stop) usb.receive(100);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both threads running
    const std::size_t measuredFrom = std::max(from, bench.adapter.updateSide().arrivals().size());
    const double cpuBefore = threadCpuSeconds(writer) + threadCpuSeconds(reader);
    std::this_thread::sleep_for(length);
    const double cpuAfter = threadCpuSeconds(writer) + threadCpuSeconds(reader);
    stop = true;
    writer.join();
    reader.join();
    while (usb.receive(2)) {
    }
    usb.transmit(end, 2, true, 10);
    return figuresOf(bench.adapter.updateSide().arrivals(), measuredFrom, cpuAfter - cpuBefore);
}

void printRow(const char* loop, const char* machine, const RunFigures& f) {
    std::printf("%-10s %-9s %8.2f %8.3f %8.3f %8.3f %10.3f %6zu/%-6zu %8.2f\n", loop, machine, f.framesPerSecond, f.p50,
                f.p99, f.max, f.deviationP99, f.offByMoreThan1Ms, f.intervals, f.cpuPercent);
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 5);
    testsupport::AdapterBench bench;
    orv::Tessel tessel(orv::CAN_BAUD_1M, true, bench.folder.roots());
    for (int i = 0; i < kDrives; ++i) {
        const std::uint16_t id = std::uint16_t(10 + i);
        bench.adapter.bus().addDrive(id);
        if (!tessel.addDx45(id) || !tessel.controlDx45Enable(id, true) || !tessel.controlDx45Mode(id, orv::VELOCITY)) {
            std::printf("could not set up drive %u\n", unsigned(id));
            return 1;
        }
        tessel.getDx45FromList(id).setVelocityTarget(0.1f * float(i + 1));
    }
    tessel.setVebose(false);

    std::printf("update loop, %d drives, %lld s per run; intervals between update frames as the adapter saw them\n",
                kDrives, static_cast<long long>(length.count()));
    std::printf("%-10s %-9s %8s %8s %8s %8s %10s %13s %8s\n", "loop", "machine", "frames/s", "p50 ms", "p99 ms",
                "max ms", "|dev| p99", ">1ms off", "CPU %");
    for (bool busy : {false, true}) {
        const char* machine = busy ? "1 busy" : "quiet";
        {
            BusyThread load(busy);
            printRow("library", machine, runLibraryLoop(bench, tessel, length));
        }
        {
            BusyThread load(busy);
            printRow("reference", machine, runReferenceLoop(bench, tessel, length));
        }
    }
    std::printf("CPU %%: the loop's own threads (transmitter and receiver), per second of loop, in %% of one core\n");
    return 0;
}
