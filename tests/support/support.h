// Shared test fixtures: a virtual adapter reachable through a private discovery
// root (for library-level tests in this process), a capture of std::cout, and
// a runner for the real flasher binary in its own mount namespace.
#pragma once

#include <termios.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "launcher.h"
#include "tessel/usbDevice.h"
#include "virtual_adapter.h"

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// Bytes from a hex string such as "04 05 2F"; spaces are ignored.
Bytes hex(const std::string& text);
std::string toHex(const Bytes& bytes);
// The upload's progress line after `done` of `pages` pages, as the engine
// draws it over itself with \r (the last one ends the line).
std::string progressBar(int done, int pages);

// A folder laid out like /dev and /sys with ttyACM0 pointing at the virtual
// adapter's pty, removed again on destruction.
class DiscoveryFolder {
public:
    explicit DiscoveryFolder(const std::string& adapterSlavePath);
    ~DiscoveryFolder();
    DiscoveryFolder(const DiscoveryFolder&) = delete;
    DiscoveryFolder& operator=(const DiscoveryFolder&) = delete;

    const DiscoveryRoots& roots() const { return roots_; }

private:
    std::string top_;
    DiscoveryRoots roots_;
};

// Collects what is written to std::cout while it lives.
class CoutCapture {
public:
    CoutCapture();
    ~CoutCapture();
    std::string text() const { return captured_.str(); }

private:
    std::ostringstream captured_;
    std::streambuf* saved_;
};

// The virtual adapter, serving, plus a discovery folder that points at it.
struct AdapterBench {
    AdapterBench();
    sim::VirtualAdapter adapter;
    DiscoveryFolder folder;
};

// Drive frames (pass-through and drive commands) carry kind 4.
inline bool isDriveFrame(const Bytes& request) { return !request.empty() && request[0] == 4; }

// An image as the upload sends it: zero-filled to whole 2048-byte pages.
inline Bytes paddedToPages(Bytes image) {
    constexpr std::size_t page = 2048;
    image.resize((image.size() + page - 1) / page * page, 0);
    return image;
}

// Polls until `condition` holds; generous, so a loaded machine only makes it slower.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Fails the test unless the line behind `fd` carries the settings `before`
// again, but for HUPCL, which the link clears so that closing never hangs up.
void expectSettingsRestoredWithoutHangup(int fd, const termios& before);

// Splits captured output into lines at '\n'.
std::vector<std::string> lines(const std::string& text);
// The last `count` lines (all of them when there are fewer).
std::vector<std::string> lastLines(const std::vector<std::string>& got, std::size_t count);
// How many of the frames are of the adapter frame kind `kind` (their byte 0).
std::size_t countOfKind(const std::vector<Bytes>& frames, std::uint8_t kind);
// The processor time the calling thread has used, in seconds.
double threadCpuSeconds();
// The middle value (the upper middle one of an even count); 0 for none.
double median(std::vector<double> values);

// A child process with a pipe to its standard input and one from its output.
class Probe {
public:
    explicit Probe(const std::vector<std::string>& argv);
    ~Probe();  // closes its input, resumes it if stopped, and waits for it
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    pid_t pid() const { return pid_; }
    // The next line of its output, without the newline; "" at its end.
    std::string readLine();
    // Reads lines until one equals `line`; false at the output's end.
    bool waitForLine(const std::string& line);
    void closeInput();
    int wait();  // its wait status

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    FILE* stdout_ = nullptr;
};

// Runs a flasher binary unmodified in a private mount namespace where the
// served adapter is /dev/ttyACM0 (or as `layout` says). Fails the test when the
// namespace cannot be made.
sim::RunResult runFlasher(const std::string& binary, const std::vector<std::string>& args, const sim::Layout& layout,
                          int timeoutMs = 60000);

}  // namespace testsupport
