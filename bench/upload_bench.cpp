// Upload of the first build's image into a virtual drive already in its
// bootloader, with the upload engine in this process. Prints the time from the
// init command to the boot command as the virtual adapter recorded them, and
// the CPU time of the uploading thread and of the whole process (which includes
// the adapter's serving thread), once with the adapter answering at once and
// once with 1 ms latency per exchange, and how an exchange splits between the
// adapter and the host. Then, side by side in one run, init->boot with the
// link as it opens (its node locked) and with the node opened without the
// lock: taking and checking the lock must not show in the upload.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "support.h"
#include "tessel/tessel.h"
#include "tessel/uploader.h"
#include "test_image.h"

namespace {

double cpuSeconds(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

bool isDriveCommand(const sim::WireEvent& event, std::uint8_t code) {
    return event.bytes.size() > 5 && event.bytes[0] == 4 && event.bytes[1] == 5 && event.bytes[5] == code;
}

struct Figures {
    bool uploaded = false;
    double initToBootS = 0;
    double threadCpuS = 0;
    double processCpuS = 0;
    std::size_t exchanges = 0;
    double adapterMedianUs = 0;  // request framed -> reply written, in the adapter
    double hostMedianUs = 0;     // reply written -> next request framed: the host's share
};

// Splits each exchange between the adapter and the host from the wire record.
void splitExchanges(const std::vector<sim::WireEvent>& record, Figures& figures) {
    std::vector<double> adapter, host;
    for (std::size_t i = 1; i < record.size(); ++i) {
        const double us = std::chrono::duration<double, std::micro>(record[i].time - record[i - 1].time).count();
        const bool replyAfterRequest =
            record[i].direction == sim::Direction::Reply && record[i - 1].direction == sim::Direction::Request;
        (replyAfterRequest ? adapter : host).push_back(us);
    }
    figures.adapterMedianUs = testsupport::median(adapter);
    figures.hostMedianUs = testsupport::median(host);
}

enum class LinkLock { Taken, Left };

Figures uploadOnce(std::chrono::microseconds latency, LinkLock lock = LinkLock::Taken) {
    testsupport::AdapterBench bench;
    sim::DriveSetup setup;
    setup.id = 10;
    setup.initialState = sim::DriveState::Bootloader;
    sim::VirtualDrive& drive = bench.adapter.bus().addDrive(setup);
    bench.adapter.setLatency(latency);

    Figures figures;
    {
        testsupport::CoutCapture quiet;
        // Without the lock: the node opened here, as the link would but for
        // the flock, and handed to the Tessel as it is.
        AdapterOpening unlocked;
        if (lock == LinkLock::Left) {
            unlocked.path = bench.folder.roots().dev + "/ttyACM0";
            unlocked.fd = ::open(unlocked.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        }
        std::optional<orv::Tessel> tessel;
        if (lock == LinkLock::Taken) tessel.emplace(orv::CAN_BAUD_1M, false, bench.folder.roots());
        else tessel.emplace(orv::CAN_BAUD_1M, false, unlocked);
        bench.adapter.clearRecord();
        orv::Uploader uploader(&*tessel);
        const double thread0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        figures.uploaded = uploader.perform(10, true);
        figures.threadCpuS = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
        figures.processCpuS = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
    }
    const auto requests = bench.adapter.requestEvents();
    const auto init = std::find_if(requests.begin(), requests.end(), [](auto& e) { return isDriveCommand(e, 0xA1); });
    const auto boot = std::find_if(requests.begin(), requests.end(), [](auto& e) { return isDriveCommand(e, 0xA3); });
    if (init == requests.end() || boot == requests.end()) return figures;
    figures.initToBootS = std::chrono::duration<double>(boot->time - init->time).count();
    figures.exchanges = std::size_t(boot - init) + 1;
    sim::Bytes padded = testsupport::readFile(IMAGE_FIRST);
    padded.resize(36 * 2048, 0);
    figures.uploaded = figures.uploaded && drive.flash() == padded;
    splitExchanges(bench.adapter.record(), figures);
    return figures;
}

}  // namespace

int main() {
    testsupport::setTestImage(testsupport::readFile(IMAGE_FIRST));
    constexpr int runs = 3;
    for (const long latencyUs : {0L, 1000L}) {
        std::printf("upload of the first image (36 pages), adapter latency %ld us per exchange\n", latencyUs);
        for (int run = 1; run <= runs; ++run) {
            const Figures f = uploadOnce(std::chrono::microseconds(latencyUs));
            if (!f.uploaded) {
                std::printf("  run %d: upload failed\n", run);
                return 1;
            }
            std::printf(
                "  run %d: init->boot %.3f s (%zu exchanges, %.1f us each)   CPU: uploading thread %.3f s, "
                "process %.3f s\n",
                run, f.initToBootS, f.exchanges, f.initToBootS / double(f.exchanges) * 1e6, f.threadCpuS,
                f.processCpuS);
            std::printf(
                "         median per exchange: adapter (request -> reply) %.1f us, host (reply -> next "
                "request) %.1f us\n",
                f.adapterMedianUs, f.hostMedianUs);
        }
    }
    std::printf("target: init->boot <= 0.75 s (aim 0.3 s) with the adapter answering at once\n");

    // Interleaved, so that both see the same machine, and each first in every
    // other pair, so that neither always follows the other; medians of
    // init->boot, and the quickest of each.
    constexpr int pairs = 15;
    std::vector<double> locked, unlocked;
    for (int pair = 0; pair < pairs; ++pair) {
        const bool lockedFirst = pair % 2 == 0;
        for (const LinkLock lock :
             {lockedFirst ? LinkLock::Taken : LinkLock::Left, lockedFirst ? LinkLock::Left : LinkLock::Taken}) {
            const Figures f = uploadOnce(std::chrono::microseconds(0), lock);
            if (!f.uploaded) {
                std::printf("  side by side: upload failed\n");
                return 1;
            }
            (lock == LinkLock::Taken ? locked : unlocked).push_back(f.initToBootS);
        }
    }
    const double withLock = testsupport::median(locked), withoutLock = testsupport::median(unlocked);
    std::printf(
        "link lock, side by side (%d uploads each, adapter answering at once): init->boot median %.4f s "
        "with the node locked, %.4f s without; difference %+.1f %% (target: within 2 %%); quickest "
        "%.4f s and %.4f s\n",
        pairs, withLock, withoutLock, (withLock - withoutLock) / withoutLock * 100,
        *std::min_element(locked.begin(), locked.end()), *std::min_element(unlocked.begin(), unlocked.end()));
    return 0;
}
