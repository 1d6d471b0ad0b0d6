// Upload of each build's image through the shipped program against the
// virtual adapter (single-drive form, drive 10 running its application), once
// with the adapter answering at once and once with 1 ms of latency per reply.
// Beside each figure, its reference from the same run:
// - the protocol's fixed waits plus the latency the adapter added (the
//   constructor's 100 ms pause; the enter command, which a real drive never
//   answers, so the adapter waits out the time-out byte the pass-through gives
//   it, 229 ms for the host's 1000; the 500 ms pause after it; 50 us after
//   each page's write command);
// - a minimal client, which replays the program's own requests from init to
//   boot against a fresh drive in its bootloader and reads exactly the reply
//   length it knows from the program's run (the transport floor).
// Each configuration runs three times; every figure is the median of its three.
// Prints markdown table rows: measurement | figure | value | reference.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support.h"
#include "test_image.h"
#include "testing/host_port.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kDrive = 10;
constexpr std::size_t kPage = 2048;
constexpr double kConstructorPauseS = 0.100;
// The time-out byte of a 1000 ms pass-through: the low 8 bits of 1000 - 3.
constexpr double kEnterUnansweredS = double(std::uint8_t(1000 - 3)) / 1000;
constexpr double kEnterPauseS = 0.500;
constexpr double kWritePauseS = 50e-6;
constexpr std::uint8_t kInit = 0xA1, kBoot = 0xA3, kWrite = 0xA4;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double childrenCpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Byte 5 of a pass-through request is the bootloader command (or chunk data).
bool isCommand(const sim::Bytes& request, std::uint8_t code) {
    return request.size() > 5 && request[0] == 4 && request[1] == 5 && request[5] == code;
}

struct Exchange {
    sim::Bytes request;
    std::size_t replyLength = 0;
    bool writeCommand = false;
};

struct ProgramRun {
    bool ok = false;
    std::string why;
    double wholeS = 0, initToBootS = 0, cpuS = 0;
    std::size_t replies = 0;           // every reply of the run
    std::vector<Exchange> initToBoot;  // the dialogue from init to boot
    std::size_t pages = 0;
};

ProgramRun runProgram(const std::vector<std::string>& argv, const sim::Bytes& image,
                      std::chrono::microseconds latency) {
    ProgramRun run;
    sim::VirtualAdapter adapter;
    sim::DriveSetup setup;
    setup.id = kDrive;
    sim::VirtualDrive& drive = adapter.bus().addDrive(setup);
    adapter.setLatency(latency);
    adapter.start();

    sim::RunOptions options;
    options.timeout = std::chrono::seconds(120);
    const double cpu0 = childrenCpuSeconds();
    const Clock::time_point start = Clock::now();
    const sim::RunResult result = sim::runInNamespace(sim::defaultLayout(adapter.slavePath()), argv, options);
    run.wholeS = seconds(Clock::now() - start);
    run.cpuS = childrenCpuSeconds() - cpu0;
    if (!result.launched || result.exitStatus != 0) {
        run.why = "program ended with " + std::to_string(result.exitStatus) + " " + result.setupError;
        return run;
    }
    if (drive.flash() != testsupport::paddedToPages(image)) {
        run.why = "the drive's flash does not hold the image";
        return run;
    }

    const std::vector<sim::WireEvent> record = adapter.record();
    std::size_t init = record.size(), boot = record.size();
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (record[i].direction == sim::Direction::Reply) ++run.replies;
        if (record[i].direction != sim::Direction::Request) continue;
        if (init == record.size() && isCommand(record[i].bytes, kInit)) init = i;
        if (isCommand(record[i].bytes, kBoot)) boot = i;
    }
    if (init >= boot || boot == record.size()) {
        run.why = "no init and boot in the record";
        return run;
    }
    run.initToBootS = seconds(record[boot].time - record[init].time);
    for (std::size_t i = init; i <= boot; ++i) {
        if (record[i].direction != sim::Direction::Request) continue;
        Exchange e;
        e.request = record[i].bytes;
        e.writeCommand = isCommand(e.request, kWrite);
        if (i + 1 < record.size() && record[i + 1].direction == sim::Direction::Reply) {
            e.replyLength = record[i + 1].bytes.size();
        }
        run.pages += e.writeCommand ? 1 : 0;
        run.initToBoot.push_back(e);
    }
    run.ok = true;
    return run;
}

// Reads exactly `length` bytes (what this client knows the reply to be).
bool readExactly(int fd, std::size_t length) {
    std::uint8_t buffer[600];
    std::size_t got = 0;
    while (got < length) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) return false;
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, length - got));
        if (n > 0) got += std::size_t(n);
    }
    return true;
}

struct ClientRun {
    bool ok = false;
    double initToBootS = 0, cpuS = 0;
};

// The transport floor: the program's own dialogue, with its write pauses,
// through a client that wastes no wait on finding where a reply ends.
ClientRun runMinimalClient(const std::vector<Exchange>& dialogue, const sim::Bytes& image,
                           std::chrono::microseconds latency) {
    ClientRun run;
    sim::VirtualAdapter adapter;
    sim::DriveSetup setup;
    setup.id = kDrive;
    setup.initialState = sim::DriveState::Bootloader;
    sim::VirtualDrive& drive = adapter.bus().addDrive(setup);
    adapter.setLatency(latency);
    adapter.start();
    sim::testing::HostPort port(adapter.slavePath());

    const double cpu0 = testsupport::threadCpuSeconds();
    const Clock::time_point start = Clock::now();
    for (const Exchange& e : dialogue) {
        if (port.send(e.request) != ssize_t(e.request.size())) return run;
        if (!readExactly(port.fd(), e.replyLength)) return run;
        if (e.writeCommand) {
            const timespec pause{0, long(kWritePauseS * 1e9)};
            nanosleep(&pause, nullptr);
        }
    }
    run.initToBootS = seconds(Clock::now() - start);
    run.cpuS = testsupport::threadCpuSeconds() - cpu0;
    run.ok = drive.flash() == testsupport::paddedToPages(image);
    return run;
}

void row(const std::string& what, const char* figure, const std::string& value, const std::string& reference) {
    std::printf("| %s | %s | %s | %s |\n", what.c_str(), figure, value.c_str(), reference.c_str());
}

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

constexpr int kRuns = 3;

bool report(const char* build, const char* binary, const char* imagePath, long latencyUs) {
    const sim::Bytes image = testsupport::readFile(imagePath);
    const auto latency = std::chrono::microseconds(latencyUs);
    const std::string what = std::string("upload, ") + build + " image (" +
                             std::to_string(testsupport::paddedToPages(image).size() / kPage) + " pages), " +
                             (latencyUs == 0 ? "adapter answers at once" : "1 ms adapter latency");
    std::vector<double> initToBoot, whole, cpu, clientInitToBoot, clientCpu;
    ProgramRun program;
    for (int i = 0; i < kRuns; ++i) {
        program = runProgram({binary, "--id", "10", "--baud", "1M"}, image, latency);
        if (!program.ok) {
            row(what, "upload", "FAILED: " + program.why, "");
            return false;
        }
        const ClientRun client = runMinimalClient(program.initToBoot, image, latency);
        if (!client.ok) {
            row(what, "minimal client", "FAILED", "");
            return false;
        }
        initToBoot.push_back(program.initToBootS);
        whole.push_back(program.wholeS);
        cpu.push_back(program.cpuS);
        clientInitToBoot.push_back(client.initToBootS);
        clientCpu.push_back(client.cpuS);
    }
    const double latencyS = double(latencyUs) / 1e6;
    const std::size_t exchanges = program.initToBoot.size();
    const double pausesInitToBoot = double(program.pages) * kWritePauseS + double(exchanges - 1) * latencyS;
    const double fixedWhole = kConstructorPauseS + kEnterUnansweredS + kEnterPauseS +
                              double(program.pages) * kWritePauseS + double(program.replies) * latencyS;
    row(what, "init→boot", format("%.3f s", testsupport::median(initToBoot)),
        format("pauses + latency %.3f s", pausesInitToBoot) +
            format("; minimal client %.3f s", testsupport::median(clientInitToBoot)));
    // The whole run's floor: its fixed waits outside the dialogue, plus the dialogue as the minimal client ran it.
    const double floorWhole = fixedWhole - pausesInitToBoot + testsupport::median(clientInitToBoot);
    row(what, "whole run", format("%.3f s", testsupport::median(whole)),
        format("fixed waits + latency %.3f s", fixedWhole) +
            format("; with the minimal client's dialogue %.3f s", floorWhole));
    row(what, "CPU time", format("%.3f s (whole run)", testsupport::median(cpu)),
        format("minimal client %.3f s (init→boot)", testsupport::median(clientCpu)));
    row(what, "exchanges init→boot", std::to_string(exchanges), "the same requests");
    row(what, "time per exchange", format("%.1f us", testsupport::median(initToBoot) / double(exchanges) * 1e6),
        format("minimal client %.1f us", testsupport::median(clientInitToBoot) / double(exchanges) * 1e6));
    return true;
}

// The same image from a file through `tessel flash` (the Python tool on the
// same upload engine) beside the flasher with the image compiled in, the two
// runs taking turns so that both see the same machine.
bool reportFromFile(long latencyUs) {
    const sim::Bytes image = testsupport::readFile(IMAGE_FIRST);
    const std::string hexFile = std::string(STANDIN_FILES_DIR) + "/dx45_first.hex";
    const std::string what = std::string("upload from a file, first image as Intel HEX, tessel flash, ") +
                             (latencyUs == 0 ? "adapter answers at once" : "1 ms adapter latency");
    if (::access((std::string(TESSEL_PYTHON_DIR) + "/tessel/flash.py").c_str(), R_OK) != 0 ||
        ::access(hexFile.c_str(), R_OK) != 0) {
        row(what, "upload", "not measured: the Python module or the image files are not built", "");
        return true;
    }
    const auto latency = std::chrono::microseconds(latencyUs);
    std::vector<double> fileInitToBoot, fileWhole, embeddedInitToBoot, embeddedWhole;
    for (int i = 0; i < kRuns; ++i) {
        const ProgramRun fromFile =
            runProgram({TESSEL_PYTHON, "-m", "tessel", "flash", "10", "--image", hexFile}, image, latency);
        const ProgramRun embedded = runProgram({FLASHER_FIRST, "--id", "10", "--baud", "1M"}, image, latency);
        if (!fromFile.ok || !embedded.ok) {
            row(what, "upload", "FAILED: " + (fromFile.ok ? embedded.why : fromFile.why), "");
            return false;
        }
        fileInitToBoot.push_back(fromFile.initToBootS);
        fileWhole.push_back(fromFile.wholeS);
        embeddedInitToBoot.push_back(embedded.initToBootS);
        embeddedWhole.push_back(embedded.wholeS);
    }
    row(what, "init→boot", format("%.3f s", testsupport::median(fileInitToBoot)),
        format("ORV_CAN_Flasher, image compiled in: %.3f s", testsupport::median(embeddedInitToBoot)));
    row(what, "whole run", format("%.3f s (Python start and file reading included)", testsupport::median(fileWhole)),
        format("ORV_CAN_Flasher, image compiled in: %.3f s", testsupport::median(embeddedWhole)));
    return true;
}

}  // namespace

int main() {
    // The Python tool finds its module here; the namespace's command inherits it.
    ::setenv("PYTHONPATH", TESSEL_PYTHON_DIR, 1);
    bool ok = true;
    for (const long latencyUs : {0L, 1000L}) {
        ok = report("first", FLASHER_FIRST, IMAGE_FIRST, latencyUs) && ok;
        ok = report("second", FLASHER_SECOND, IMAGE_SECOND, latencyUs) && ok;
        ok = reportFromFile(latencyUs) && ok;
    }
    return ok ? 0 : 1;
}
