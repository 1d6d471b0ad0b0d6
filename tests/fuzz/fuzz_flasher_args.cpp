// Fuzzes the flasher's argument grammar through the shipped program: the input
// is an argument list (arguments separated by zero bytes, any count, any
// bytes), the program runs as a child process, and what it does is compared
// with the grammar:
// - wrong arguments: the one wrong-arguments line and status 255;
// - "--help" first: the four help lines and status 255;
// - a valid form: the program goes on to open the adapter.
// Wrong arguments and help never touch the adapter: every /dev/ttyACM<n> that
// exists is watched for opens. A valid form is stopped the moment it opens
// the adapter (nothing has been written yet); with no adapter at all it ends
// with the link's not-found line and status 255. Run it under
// `tessel-sim run --node 0=idle-adapter -- ...` so that an adapter node exists
// and nobody answers it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t kMaxArguments = 12;
constexpr std::size_t kMaxArgumentLength = 48;
constexpr int kChildLimitMs = 20000;  // a child that runs this long has hung

enum class Form { Wrong, Help, Single, Wait, All };

const char* const kWrongLine = "Wrong arguments specified, please see ./ORV_CAN_Flasher --help\n";
const char* const kHelpText =
    "usage: ./ORV_CAN_Flasher [--id <id> --baud <baud> [--wait]] [--all --baud <baud>] [--help]\n"
    "[--id <id> --baud <baud> [--wait]] - updates chosen drive, id should be in range 10 - 2047, baud should be "
    "1M/2M/5M/8M, --wait flag is used to download firmware directly from bootloader level\n"
    "[--all --baud <baud>] - updates all drives available on the bus\n"
    "[--help] - displays help message\n";
const char* const kFirstLineOfARun = "[TESSEL] Tessel library version: v2.1\n";
const char* const kNoAdapterLine = "[USB] Device not found! Try re-plugging the device!\n";

[[noreturn]] void fail(const std::string& what, const std::vector<std::string>& args, const std::string& out) {
    std::fprintf(stderr, "flasher args fuzz: %s\narguments (%zu):", what.c_str(), args.size());
    for (const std::string& a : args) std::fprintf(stderr, " [%s]", a.c_str());
    std::fprintf(stderr, "\noutput:\n%s\n", out.c_str());
    std::abort();
}

std::vector<std::string> decodeArguments(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    if (size == 0) return args;
    std::string current;
    for (std::size_t i = 0; i < size && args.size() < kMaxArguments; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else if (current.size() < kMaxArgumentLength) {
            current += char(data[i]);
        }
    }
    if (args.size() < kMaxArguments) args.push_back(current);
    return args;
}

bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The id as atoi reads it, except that a number beyond the range of int is
// too large (rather than wrapping round to another id): true when it is a
// drive id the grammar accepts, i.e. at most 2047.
bool idAccepted(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && isCSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 1LL << 40) return false;  // far beyond int either way
    }
    if (negative) value = -value;
    if (value < INT_MIN) return false;
    return value <= 2047;
}

bool isRate(const std::string& text) { return text == "1M" || text == "2M" || text == "5M" || text == "8M"; }

// The grammar, test by test in its order; the first that matches decides.
Form expectedForm(const std::vector<std::string>& args) {
    const std::size_t argc = args.size() + 1;
    if (argc < 2) return Form::Wrong;
    if (args[0] == "--help") return Form::Help;
    if (args[0] == "--all" && argc == 4 && args[1] == "--baud") return isRate(args[2]) ? Form::All : Form::Wrong;
    if (args[0] == "--id" && (argc == 5 || argc == 6)) {
        if (!idAccepted(args[1])) return Form::Wrong;
        if (argc == 6) return args[4] == "--wait" ? Form::Wait : Form::Wrong;
        return Form::Single;
    }
    return Form::Wrong;
}

// Watches every adapter node that exists for opens.
class AdapterWatch {
public:
    AdapterWatch() {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (int n = 0; n <= 9; ++n) {
            const std::string node = "/dev/ttyACM" + std::to_string(n);
            struct stat info;
            if (::stat(node.c_str(), &info) != 0) continue;
            if (inotify_add_watch(fd_, node.c_str(), IN_OPEN) >= 0) ++watched_;
        }
    }
    int fd() const { return fd_; }
    bool anyNode() const { return watched_ > 0; }
    // True when an open was reported since the last call.
    bool takeOpens() {
        bool opened = false;
        alignas(inotify_event) char buffer[4096];
        while (::read(fd_, buffer, sizeof buffer) > 0) opened = true;
        return opened;
    }

private:
    int fd_ = -1;
    int watched_ = 0;
};

AdapterWatch& watch() {
    static AdapterWatch* instance = new AdapterWatch;
    return *instance;
}

struct Outcome {
    std::string out;
    bool openedAdapter = false;
    bool stoppedAtOpen = false;
    int status = -1;  // exit status, or 128 + signal
};

int64_t nowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

Outcome runFlasher(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<char*> argv{const_cast<char*>(FLASHER_FIRST)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    watch().takeOpens();
    pid_t child = -1;
    if (posix_spawn(&child, FLASHER_FIRST, &actions, &attributes, argv.data(), environ) != 0) std::abort();
    ::close(pipeFds[1]);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    Outcome outcome;
    const int64_t deadline = nowMs() + kChildLimitMs;
    bool pipeOpen = true;
    while (pipeOpen) {
        pollfd fds[2] = {{pipeFds[0], POLLIN, 0}, {watch().fd(), POLLIN, 0}};
        const int64_t left = deadline - nowMs();
        if (left <= 0) {
            kill(-child, SIGKILL);
            fail("the program did not end", args, outcome.out);
        }
        if (::poll(fds, 2, int(left)) <= 0) continue;
        if (fds[1].revents & POLLIN) {
            if (watch().takeOpens() && !outcome.openedAdapter) {
                outcome.openedAdapter = true;
                outcome.stoppedAtOpen = kill(-child, SIGKILL) == 0;
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buffer[4096];
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n > 0) outcome.out.append(buffer, std::size_t(n));
            if (n == 0) pipeOpen = false;
        }
    }
    ::close(pipeFds[0]);
    int raw = 0;
    while (waitpid(child, &raw, 0) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    // An open reported after the pipe closed still counts.
    if (watch().takeOpens()) outcome.openedAdapter = true;
    return outcome;
}

bool startsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> args = decodeArguments(data, size);
    const Form form = expectedForm(args);
    const Outcome run = runFlasher(args);

    if (form == Form::Wrong || form == Form::Help) {
        if (run.openedAdapter) fail("the adapter was opened for arguments that form no update", args, run.out);
        if (run.status != 255) fail("status " + std::to_string(run.status) + " instead of 255", args, run.out);
        if (run.out != (form == Form::Wrong ? kWrongLine : kHelpText)) fail("unexpected output", args, run.out);
        return 0;
    }
    if (!startsWith(run.out, kFirstLineOfARun)) fail("a valid form did not start a run", args, run.out);
    if (watch().anyNode()) {
        if (!run.openedAdapter) fail("a valid form never opened the adapter", args, run.out);
    } else if (run.status != 255 || run.out.find(kNoAdapterLine) == std::string::npos) {
        fail("without an adapter a valid form must end with the not-found line and 255", args, run.out);
    }
    return 0;
}
