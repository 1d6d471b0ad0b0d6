/*
 * Shared plumbing for the tests: hex text to bytes and back, the progress bar's expected text, a
 * private discovery folder, a std::cout capture, polling, and child processes. AdapterBench links
 * the discovery folder's ttyACM0 to its virtual adapter's pty first and starts the adapter
 * afterwards. Probe spawns a child with a pipe on each side; readLine and waitForLine consume its
 * output, closeInput gives it the end of its input, and wait or the destructor reaps it. The
 * checks in runFlasher and expectSettingsRestoredWithoutHangup report straight to the running
 * test.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {

// Digits pair up across spaces, so "0 4" gives the byte 04 just as "04" does.
Bytes hex(const std::string& text) {
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (c == ' ') continue;
        digits += c;
        if (digits.size() == 2) {
            bytes.push_back(std::uint8_t(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return bytes;
}

std::string toHex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t b : bytes) {
        if (!text.empty()) text += ' ';
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Bar and percentage are both cut down, not rounded: 1 of 36 pages is 0.0278, which gives 1 bar of
// 60 and 2%. `pages` must not be 0, and `done` must lie between 0 and `pages`, or the fill counts
// turn negative and become huge sizes.
std::string progressBar(int done, int pages) {
    const double fraction = double(done) / double(pages);
    const int filled = int(fraction * 60.0);
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d", int(fraction * 100.0));
    std::string bar = "\r[TESSEL] " + std::string(percent) + "% [" + std::string(std::size_t(filled), '|') +
                      std::string(std::size_t(60 - filled), ' ') + "] Downloading... ";
    return done == pages ? bar + "\r\n" : bar;
}

DiscoveryFolder::DiscoveryFolder(const std::string& adapterSlavePath) {
    // mkdtemp writes the chosen name over the X's, so it needs a writable string, not a literal.
    std::string pattern = sim::temporaryDirectory() + "/tessel-discovery-XXXXXX";
    top_ = mkdtemp(pattern.data());
    roots_.dev = top_ + "/dev";
    roots_.sys = top_ + "/sys";
    fs::create_directories(roots_.dev);
    fs::create_symlink(adapterSlavePath, roots_.dev + "/ttyACM0");
    const std::string device = roots_.sys + "/class/tty/ttyACM0/device";
    fs::create_directories(device);
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the constructor returns.
    std::ofstream(device + "/modalias") << "usb:v0069p1000d0100dc02dsc00dp00ic02isc02ip01in00\n";
}

DiscoveryFolder::~DiscoveryFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor. The
    // ttyACM0 link is removed itself, not followed.
    fs::remove_all(top_, ignored);
}

// rdbuf hands back the buffer it replaces. captured_ must stay declared before saved_, as its
// buffer is used here.
CoutCapture::CoutCapture() : saved_(std::cout.rdbuf(captured_.rdbuf())) {}
// Must run before captured_ is destroyed, or std::cout would go on writing into a dead buffer.
CoutCapture::~CoutCapture() { std::cout.rdbuf(saved_); }

// `adapter` must stay declared before `folder`, whose constructor asks it for its path.
AdapterBench::AdapterBench() : folder(adapter.slavePath()) { adapter.start(); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The condition is tested before the clock, so it runs at least once even with a limit of
        // 0.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            result.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // Text after the last '\n' counts as a line: "a\nb" gives two lines, "a\n" only one.
    if (!line.empty()) result.push_back(line);
    return result;
}

std::vector<std::string> lastLines(const std::vector<std::string>& got, std::size_t count) {
    if (got.size() < count) return got;
    return std::vector<std::string>(got.end() - long(count), got.end());
}

std::size_t countOfKind(const std::vector<Bytes>& frames, std::uint8_t kind) {
    std::size_t count = 0;
    for (const Bytes& frame : frames)
        if (!frame.empty() && frame[0] == kind) ++count;
    return count;
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// nth_element reorders its input, hence the copy. For 4, 1, 3, 2 it puts 3 at index 2.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + long(values.size() / 2), values.end());
    return values[values.size() / 2];
}

Probe::Probe(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // If the child kept the write end of its own input, it would never see that input end.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn does not search PATH, so argv[0] must be a path. On failure pid_ may hold
    // anything, so it is reset.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // The parent's copy of out[1] had to be closed first, or reading would never reach an end
    // after the child exits.
    stdout_ = ::fdopen(out[0], "r");
}

Probe::~Probe() {
    closeInput();
    // A pid of -1 would make kill signal every process it may reach. SIGCONT comes first because a
    // stopped child never exits, and waitpid would block.
    if (pid_ > 0) {
        ::kill(pid_, SIGCONT);
        ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_) std::fclose(stdout_);
}

std::string Probe::readLine() {
    char line[256];
    // A line longer than 255 characters comes back in pieces.
    if (!stdout_ || !std::fgets(line, sizeof line, stdout_)) return "";
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

bool Probe::waitForLine(const std::string& wanted) {
    for (;;) {
        const std::string line = readLine();
        if (line == wanted) return true;
        // An empty line also reads as "", so only the stream's end flag ends the search.
        if (line.empty() && (!stdout_ || std::feof(stdout_))) return false;
    }
}

void Probe::closeInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
}

int Probe::wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Keeps the destructor from signalling or waiting for a pid that is already reaped.
    pid_ = -1;
    return status;
}

sim::RunResult runFlasher(const std::string& binary, const std::vector<std::string>& args, const sim::Layout& layout,
                          int timeoutMs) {
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    sim::RunOptions options;
    options.timeout = std::chrono::milliseconds(timeoutMs);
    sim::RunResult result = sim::runInNamespace(layout, argv, options);
    // EXPECT does not return, so the caller gets the result even after a failure.
    EXPECT_TRUE(result.launched) << result.setupError;
    EXPECT_FALSE(result.timedOut) << "flasher did not finish within " << timeoutMs << " ms";
    return result;
}

void expectSettingsRestoredWithoutHangup(int fd, const termios& before) {
    termios after{};
    ASSERT_EQ(tcgetattr(fd, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag & ~tcflag_t(HUPCL));
}

}  // namespace testsupport
