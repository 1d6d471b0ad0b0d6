// Round trip of one pass-through-sized exchange on the serial link: a 69-byte
// bootloader init request through the virtual adapter and the drive's 4-byte
// reply (04 01 "OK"), answered at once.
// Prints the median and 99th percentile round trip and the CPU time that the
// calling thread spent per exchange.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support.h"
#include "usbDevice.h"

namespace {

double nowUs(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

}  // namespace

int main() {
    testsupport::AdapterBench bench;
    // A drive waiting in its bootloader answers the init command "OK" at once.
    sim::DriveSetup drive;
    drive.id = 100;
    drive.initialState = sim::DriveState::Bootloader;
    bench.adapter.bus().addDrive(drive);
    UsbDevice link(bench.folder.roots());

    // A bootloader init command for drive 100, as the upload sends it.
    char request[69] = {4, 5, 47, 100, 0, char(0xA1), 0x00, 0x50, 0x00, 0x08};
    constexpr int warmup = 200;
    constexpr int exchanges = 5000;
    std::vector<double> roundTrips;
    roundTrips.reserve(exchanges);
    int replyBytes = 0;
    double cpuUs = 0;
    for (int i = 0; i < warmup + exchanges; ++i) {
        const double cpuStart = nowUs(CLOCK_THREAD_CPUTIME_ID);
        const double start = nowUs(CLOCK_MONOTONIC);
        if (!link.transmit(request, sizeof request, true, 50)) return 1;
        const double end = nowUs(CLOCK_MONOTONIC);
        // Only the drive's own answer counts as a round trip, not a refusal.
        if (link.bytesReceived != 4 || std::memcmp(link.rxBuffer, "\x04\x01OK", 4) != 0) {
            std::fprintf(stderr, "exchange %d: not the drive's OK\n", i);
            return 1;
        }
        if (i < warmup) continue;
        cpuUs += nowUs(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
        roundTrips.push_back(end - start);
        replyBytes = link.bytesReceived;
    }
    double totalUs = 0;
    for (double us : roundTrips) totalUs += us;
    std::sort(roundTrips.begin(), roundTrips.end());
    std::printf("link round trip, 69-byte request, %d-byte reply, %d exchanges\n", replyBytes, exchanges);
    std::printf("  median %.3f ms   mean %.3f ms   p99 %.3f ms\n", roundTrips[exchanges / 2] / 1000,
                totalUs / exchanges / 1000, roundTrips[exchanges * 99 / 100] / 1000);
    std::printf("  CPU time of the calling thread per exchange: %.3f ms\n", cpuUs / exchanges / 1000);
    return 0;
}
