// Round trip of one pass-through-sized exchange on the serial link: a 69-byte
// bootloader init request through the virtual adapter and the drive's 4-byte
// reply (04 01 "OK"), answered at once. Beside the link's figures, the same
// exchange through a minimal client that reads exactly the 4 bytes it knows
// are coming, in the same run (the transport floor: what is left is the cost
// of finding where a reply ends). Prints markdown table rows: the median and
// 99th percentile round trip and the CPU time of the calling thread per exchange.
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "support.h"
#include "tessel/usbDevice.h"
#include "testing/host_port.h"

namespace {

constexpr int kWarmup = 200;
constexpr int kExchanges = 5000;

double nowUs(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

struct Figures {
    bool ok = false;
    double medianUs = 0, p99Us = 0, cpuUs = 0;
    int lost = 0;
};

// Times `exchange` (true when the drive's OK came back) over the runs after
// the warm-up. On a busy machine a reply can miss its 50 ms; such an exchange
// is counted and left out, and the line is drained (`drain`) so that its late
// reply cannot pair with the next request. Too many lost means a broken link.
Figures measure(const std::function<bool()>& exchange, const std::function<void()>& drain) {
    Figures f;
    std::vector<double> roundTrips;
    roundTrips.reserve(kExchanges);
    double cpuUs = 0;
    for (int i = 0; i < kWarmup + kExchanges; ++i) {
        const double cpuStart = nowUs(CLOCK_THREAD_CPUTIME_ID);
        const double start = nowUs(CLOCK_MONOTONIC);
        if (!exchange()) {
            if (++f.lost > kExchanges / 100) {
                std::fprintf(stderr, "more than 1 %% of the exchanges lost\n");
                return f;
            }
            drain();
            --i;
            continue;
        }
        const double end = nowUs(CLOCK_MONOTONIC);
        if (i < kWarmup) continue;
        cpuUs += nowUs(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
        roundTrips.push_back(end - start);
    }
    std::sort(roundTrips.begin(), roundTrips.end());
    f.medianUs = roundTrips[kExchanges / 2];
    f.p99Us = roundTrips[kExchanges * 99 / 100];
    f.cpuUs = cpuUs / kExchanges;
    f.ok = true;
    return f;
}

bool readExactly(int fd, std::uint8_t* into, std::size_t length) {
    std::size_t got = 0;
    while (got < length) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) return false;
        const ssize_t n = ::read(fd, into + got, length - got);
        if (n > 0) got += std::size_t(n);
    }
    return true;
}

// Waits out a late reply, then drops whatever reached the line.
void drainLine(int fd) {
    usleep(100 * 1000);
    tcflush(fd, TCIFLUSH);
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
    const Figures viaLink = measure(
        [&] {
            return link.transmit(request, sizeof request, true, 50) && link.bytesReceived == 4 &&
                   std::memcmp(link.rxBuffer, "\x04\x01OK", 4) == 0;
        },
        [&] { drainLine(link.fd); });

    sim::testing::HostPort port(bench.adapter.slavePath());
    const sim::Bytes raw(request, request + sizeof request);
    const Figures floor = measure(
        [&] {
            std::uint8_t reply[4];
            return port.send(raw) == ssize_t(raw.size()) && readExactly(port.fd(), reply, sizeof reply) &&
                   std::memcmp(reply, "\x04\x01OK", 4) == 0;
        },
        [&] { drainLine(port.fd()); });
    if (!viaLink.ok || !floor.ok) return 1;

    const char* what = "link round trip, 69-byte request, 4-byte reply, 5000 exchanges";
    std::printf("| %s | median | %.1f us | minimal client %.1f us |\n", what, viaLink.medianUs, floor.medianUs);
    if (viaLink.lost + floor.lost > 0) {
        std::printf("| %s | exchanges lost to the busy machine (left out) | %d | minimal client %d |\n", what,
                    viaLink.lost, floor.lost);
    }
    std::printf("| %s | p99 | %.1f us | minimal client %.1f us |\n", what, viaLink.p99Us, floor.p99Us);
    std::printf("| %s | CPU per exchange (calling thread) | %.1f us | minimal client %.1f us |\n", what, viaLink.cpuUs,
                floor.cpuUs);
    return 0;
}
