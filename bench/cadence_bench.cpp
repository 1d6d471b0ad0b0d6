// Cadence and cost of the update loop with fourteen drives, as the virtual
// adapter saw it: the library's loop beside a careful reference transmitter
// (sleeps to 2 ms before each cycle and spins the rest), each on a quiet
// machine and with one busy thread beside it. For each run: update frames per
// second, the percentiles of the intervals between the arrival times the
// adapter recorded, how many intervals were more than 1 ms off 10 ms, and the
// CPU time of the loop's own threads per second of loop. Beside the adapter's
// view, the same two figures for the times the frames' writes returned: where
// the two differ, the lateness arose between the host's write and the
// adapter's read (the pseudo-terminal's kernel worker and the adapter's own
// wake-up), not in the loop. CADENCE_SPLIT=1 also prints the library's two
// threads' CPU apart, CADENCE_OUTLIERS=1 every interval more than 1 ms off.
#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "support.h"
#include "tessel/tessel.h"

namespace {

constexpr int kDrives = orv::MAX_UPDATE_DRIVES;
constexpr double kCycleMs = 10.0;
constexpr int64_t kCycleNs = 10 * 1000 * 1000;
constexpr int64_t kReferenceSpinNs = 2 * 1000 * 1000;
constexpr std::size_t kFrameBytes = 1 + 36 * kDrives;

int64_t nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// When each update frame's write returned. The bench is linked with
// --wrap=write, so the library's and the virtual adapter's writes pass through
// __wrap_write; only whole update frames on the host's side of the line count.
// One thread at a time writes update frames (the library's transmitter or the
// reference's writer), so a time is stored first and then published by the
// count, which the main thread reads while that thread goes on writing.
std::atomic<int> watchedFd{-1};
constexpr std::size_t kMaxWrites = 1 << 15;
std::array<int64_t, kMaxWrites> writeTimesNs;
std::atomic<std::size_t> writesSeen{0};

std::vector<int64_t> writeTimesFrom(std::size_t from) {
    const std::size_t end = std::min(writesSeen.load(std::memory_order_acquire), kMaxWrites);
    return from < end ? std::vector<int64_t>(writeTimesNs.begin() + long(from), writeTimesNs.begin() + long(end))
                      : std::vector<int64_t>{};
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
    double writeDeviationP99 = 0;
    std::size_t writeIntervals = 0, writesOffByMoreThan1Ms = 0;
};

// The same deviation figures for the write times.
void addWriteFigures(RunFigures& f, const std::vector<int64_t>& writes) {
    std::vector<double> deviations;
    for (std::size_t i = 1; i < writes.size(); ++i) {
        const double deviation = std::fabs(double(writes[i] - writes[i - 1]) * 1e-6 - kCycleMs);
        deviations.push_back(deviation);
        if (deviation > 1.0) ++f.writesOffByMoreThan1Ms;
    }
    f.writeIntervals = deviations.size();
    if (!deviations.empty()) f.writeDeviationP99 = percentile(deviations, 0.99);
}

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
    const std::size_t writesFrom = writesSeen.load();
    if (!tessel.begin()) std::exit(1);
    const double cpuBefore = threadCpuSeconds(tessel.transmitterThread) + threadCpuSeconds(tessel.receiverThread);
    std::this_thread::sleep_for(length);
    const double cpuAfter = threadCpuSeconds(tessel.transmitterThread) + threadCpuSeconds(tessel.receiverThread);
    if (std::getenv("CADENCE_SPLIT"))
        std::printf("transmitter %.3f s receiver %.3f s\n", threadCpuSeconds(tessel.transmitterThread),
                    threadCpuSeconds(tessel.receiverThread));
    const std::vector<int64_t> writes = writeTimesFrom(writesFrom);
    tessel.end();
    RunFigures f = figuresOf(bench.adapter.updateSide().arrivals(), from, cpuAfter - cpuBefore);
    addWriteFigures(f, writes);
    return f;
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
    const std::size_t writesFrom = writesSeen.load();
    const double cpuBefore = threadCpuSeconds(writer) + threadCpuSeconds(reader);
    std::this_thread::sleep_for(length);
    const double cpuAfter = threadCpuSeconds(writer) + threadCpuSeconds(reader);
    const std::vector<int64_t> writes = writeTimesFrom(writesFrom);
    stop = true;
    writer.join();
    reader.join();
    while (usb.receive(2)) {
    }
    usb.transmit(end, 2, true, 10);
    RunFigures f = figuresOf(bench.adapter.updateSide().arrivals(), measuredFrom, cpuAfter - cpuBefore);
    addWriteFigures(f, writes);
    return f;
}

void printRow(const char* loop, const char* machine, const RunFigures& f) {
    std::printf("%-10s %-9s %8.2f %8.3f %8.3f %8.3f %10.3f %6zu/%-6zu %8.2f %12.3f %6zu/%-6zu\n", loop, machine,
                f.framesPerSecond, f.p50, f.p99, f.max, f.deviationP99, f.offByMoreThan1Ms, f.intervals, f.cpuPercent,
                f.writeDeviationP99, f.writesOffByMoreThan1Ms, f.writeIntervals);
}

}  // namespace

extern "C" ssize_t __real_write(int fd, const void* buffer, std::size_t count);

extern "C" ssize_t __wrap_write(int fd, const void* buffer, std::size_t count) {
    const ssize_t written = __real_write(fd, buffer, count);
    if (fd == watchedFd.load(std::memory_order_relaxed) && count == kFrameBytes && written > 0 &&
        static_cast<const unsigned char*>(buffer)[0] == orv::BUS_FRAME_UPDATE) {
        const std::size_t index = writesSeen.load(std::memory_order_relaxed);
        if (index < kMaxWrites) writeTimesNs[index] = nowNs();
        writesSeen.store(index + 1, std::memory_order_release);
    }
    return written;
}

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
    watchedFd = tessel.usb->fd;

    std::printf("update loop, %d drives, %lld s per run; intervals between update frames as the adapter saw them\n",
                kDrives, static_cast<long long>(length.count()));
    std::printf("%-10s %-9s %8s %8s %8s %8s %10s %13s %8s %12s %13s\n", "loop", "machine", "frames/s", "p50 ms",
                "p99 ms", "max ms", "|dev| p99", ">1ms off", "CPU %", "write|dev|", "write >1ms");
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
    std::printf("write|dev|, write >1ms: the same figures for the times the frames' writes returned\n");
    std::printf("CPU %%: the loop's own threads (transmitter and receiver), per second of loop, in %% of one core\n");
    return 0;
}
