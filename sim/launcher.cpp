// Namespace launcher. The set-up is planned in the parent as a list of plain
// syscalls over prepared strings, because the child of a multi-threaded
// process may only do async-signal-safe work between fork() and exec().
#include "launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "pty_link.h"

// Runs a command in a private mount namespace whose /dev and /sys/class/tty show the serial nodes
// of a Layout. runInNamespace makes a temporary folder, fills a Plan with steps, creates the mount
// points and forks. The child enters the namespace, runs the steps in order and executes the
// command, while the parent reads its pipes, enforces the timeout, reaps it and removes the
// folder. The Plan must be complete before the fork, since the child just reads it. Set-up
// failures come back as text on a report pipe that closes on a successful exec.
extern char** environ;

namespace sim {

namespace {

// These become the content of device/modalias and end in a newline like a sysfs attribute. They
// differ in the vendor (v) and product (p) fields; the short one stops after the vendor.
const char* const kAdapterAlias = "usb:v0069p1000d0100dc02dsc00dp00ic02isc02ip01in00\n";
const char* const kForeignAlias = "usb:v1234p5678d0100dc02dsc00dp00ic02isc02ip01in00\n";
const char* const kOtherProductAlias = "usb:v0069p2000d0100dc02dsc00dp00ic02isc02ip01in00\n";
const char* const kShortAlias = "usb:v0069\n";

// Device nodes ordinary programs expect; bound from the real /dev, never copied.
const char* const kPassedNodes[] = {"null", "zero", "full", "random", "urandom", "tty"};

// 125 marks a failure before the exec; 127 follows the shell convention for a command that cannot
// be run. The command itself may also exit with either number.
constexpr int kSetupFailedExit = 125;
constexpr int kExecFailedExit = 127;

const struct {
    NodeKind kind;
    const char* name;
} kNodeKindNames[] = {
    {NodeKind::Adapter, "adapter"},
    {NodeKind::Other, "other"},
    {NodeKind::OtherProduct, "other-product"},
    {NodeKind::IdleAdapter, "idle-adapter"},
    {NodeKind::Unopenable, "unopenable"},
    {NodeKind::ShortAlias, "short-alias"},
};

enum class Op {
    MakePrivate,
    Bind,
    MountTmpfs,
    Move,
    MakeDir,
    MakeFile,
    Symlink,
    WriteFile,
    Unmount,
    Unlink,
    RemoveDir
};

// One syscall-sized step. Strings live in the Plan, so the child never allocates.
struct Step {
    Op op;
    std::string a;  // source / target / path
    std::string b;  // destination / link path / content
};

struct Plan {
    std::string root;  // temporary folder under TMPDIR, made and removed by the parent
    std::vector<std::string> asideFiles;
    std::vector<Step> steps;
    std::vector<std::unique_ptr<PtyLink>> sparePtys;  // nodes nobody serves; open for the run
    std::string program;
    std::vector<std::string> args;
    std::vector<char*> argvPointers;
    std::string uidMap, gidMap;
    // The controlling terminal, when the command's group is to be its
    // foreground; -1 otherwise.
    int terminalFd = -1;
    // The signal mask the command starts with, when the relay blocked some.
    const sigset_t* commandMask = nullptr;
};

// ---- child side: async-signal-safe only ----

void writeText(int fd, const char* text) { [[maybe_unused]] ssize_t n = ::write(fd, text, std::strlen(text)); }

// Formats by hand because printf is not async-signal-safe. Digits fill the buffer from its end: 13
// stores '3', then '1', and writes those two bytes. The do-while makes 0 print one digit.
void writeNumber(int fd, int value) {
    char digits[16];
    int i = sizeof digits;
    unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
    do {
        digits[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && i > 0);
    [[maybe_unused]] ssize_t n = ::write(fd, digits + i, sizeof digits - i);
}

[[noreturn]] void failChild(int reportFd, const char* what, const char* detail) {
    // Saved first, because the writes below may change errno.
    const int err = errno;
    writeText(reportFd, what);
    if (detail && *detail) {
        writeText(reportFd, " ");
        writeText(reportFd, detail);
    }
    writeText(reportFd, ": errno ");
    writeNumber(reportFd, err);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed a second time.
    _exit(kSetupFailedExit);
}

bool writeWhole(const char* path, const std::string& content) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // One write call, and a short write counts as failure. The /proc id maps need this, since the
    // kernel takes a map in a single write.
    const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    return ok;
}

bool runStep(const Step& step) {
    const char* a = step.a.c_str();
    const char* b = step.b.c_str();
    switch (step.op) {
        case Op::MakePrivate: return ::mount(nullptr, a, nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        case Op::Bind: return ::mount(a, b, nullptr, MS_BIND, nullptr) == 0;
        case Op::MountTmpfs: return ::mount("tmpfs", a, "tmpfs", MS_NOSUID, b) == 0;
        case Op::Move: return ::mount(a, b, nullptr, MS_MOVE, nullptr) == 0;
        case Op::MakeDir: return ::mkdir(a, 0755) == 0;
        case Op::MakeFile: {
            const int fd = ::open(a, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            return fd >= 0 && ::close(fd) == 0;
        }
        case Op::Symlink: return ::symlink(a, b) == 0;
        case Op::WriteFile: return writeWhole(a, step.b);
        case Op::Unmount: return ::umount2(a, MNT_DETACH) == 0;
        case Op::Unlink: return ::unlink(a) == 0;
        case Op::RemoveDir: return ::rmdir(a) == 0;
    }
    return false;
}

const char* stepName(Op op) {
    switch (op) {
        case Op::MakePrivate: return "make mounts private";
        case Op::Bind: return "bind";
        case Op::MountTmpfs: return "mount tmpfs on";
        case Op::Move: return "move mount";
        case Op::MakeDir: return "mkdir";
        case Op::MakeFile: return "create";
        case Op::Symlink: return "symlink to";
        case Op::WriteFile: return "write";
        case Op::Unmount: return "unmount";
        case Op::Unlink: return "unlink";
        case Op::RemoveDir: return "rmdir";
    }
    return "step";
}

// Root needs a mount namespace alone. Other users get a user namespace in the same call, which
// grants them the right to mount inside it.
void enterNamespace(const Plan& plan, int reportFd) {
    if (!plan.uidMap.empty()) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            failChild(reportFd,
                      "tessel-sim: cannot create a private mount namespace: not root and user namespaces "
                      "are not allowed here",
                      "");
        // Best effort: without the maps we would run as 'nobody' and mounts would fail below.
        writeWhole("/proc/self/setgroups", "deny");
        // Without privileges the kernel accepts a gid_map only after setgroups has been denied, so
        // the write above must come first.
        if (!writeWhole("/proc/self/uid_map", plan.uidMap) || !writeWhole("/proc/self/gid_map", plan.gidMap))
            failChild(reportFd, "tessel-sim: cannot map ids in the user namespace", "");
    } else if (::unshare(CLONE_NEWNS) != 0) {
        failChild(reportFd, "tessel-sim: cannot create a private mount namespace", "");
    }
}

// A process outside the terminal's foreground may change it only with
// SIGTTOU blocked; everything the command starts with is restored before exec.
void takeTerminalAsChild(int terminalFd) {
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, nullptr);
    ::tcsetpgrp(terminalFd, ::getpid());
}

[[noreturn]] void childMain(const Plan& plan, int reportFd, int outFd, int errFd) {
    ::setpgid(0, 0);
    if (plan.terminalFd >= 0) takeTerminalAsChild(plan.terminalFd);
    if (outFd >= 0 && ::dup2(outFd, STDOUT_FILENO) < 0) failChild(reportFd, "tessel-sim: dup2 stdout", "");
    if (errFd >= 0 && ::dup2(errFd, STDERR_FILENO) < 0) failChild(reportFd, "tessel-sim: dup2 stderr", "");
    enterNamespace(plan, reportFd);
    // The first step makes every mount private; nothing later can reach the real /dev or /sys.
    for (const Step& step : plan.steps)
        if (!runStep(step)) failChild(reportFd, stepName(step.op), step.a.c_str());
    if (plan.commandMask) sigprocmask(SIG_SETMASK, plan.commandMask, nullptr);
    ::execve(plan.program.c_str(), plan.argvPointers.data(), environ);
    writeText(STDERR_FILENO, "tessel-sim: cannot execute ");
    writeText(STDERR_FILENO, plan.program.c_str());
    writeText(STDERR_FILENO, "\n");
    _exit(kExecFailedExit);
}

// ---- parent side: planning ----

const char* aliasFor(NodeKind kind) {
    switch (kind) {
        case NodeKind::Other: return kForeignAlias;
        case NodeKind::OtherProduct: return kOtherProductAlias;
        case NodeKind::ShortAlias: return kShortAlias;
        default: return kAdapterAlias;
    }
}

// Searches PATH in the parent because execve does not, and the child may not allocate. A name with
// a slash is used as given.
std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // With <= a trailing colon still yields one last empty element. Empty elements mean the
    // current folder, so "/bin:" tries /bin/name and then ./name.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return name;
}

// Binds the real nodes and /dev/pts into the temporary folder. This must precede planFreshDev,
// whose tmpfs hides the real /dev.
void planDevAside(Plan& plan, std::vector<std::string>& nodesPassed) {
    plan.steps.push_back({Op::MakePrivate, "/", ""});
    plan.steps.push_back({Op::Bind, "/dev/pts", plan.root + "/pts"});
    for (const char* node : kPassedNodes) {
        const std::string real = std::string("/dev/") + node;
        // Nodes the host lacks are left out here and, through nodesPassed, in the fresh /dev too.
        if (::access(real.c_str(), F_OK) != 0) continue;
        const std::string aside = plan.root + "/" + node;
        plan.asideFiles.push_back(aside);
        plan.steps.push_back({Op::Bind, real, aside});
        nodesPassed.push_back(node);
    }
}

// Each node gets an empty file first, because a bind mount needs an existing target.
void planFreshDev(Plan& plan, const std::vector<std::string>& nodesPassed) {
    plan.steps.push_back({Op::MountTmpfs, "/dev", "mode=755"});
    for (const auto& node : nodesPassed) {
        plan.steps.push_back({Op::MakeFile, "/dev/" + node, ""});
        plan.steps.push_back({Op::Bind, plan.root + "/" + node, "/dev/" + node});
    }
    plan.steps.push_back({Op::MakeDir, "/dev/pts", ""});
    // Must run before the steps of planNodes, which bind pty slaves by their paths under /dev/pts.
    plan.steps.push_back({Op::Move, plan.root + "/pts", "/dev/pts"});
    plan.steps.push_back({Op::MakeDir, "/dev/shm", ""});
    plan.steps.push_back({Op::MountTmpfs, "/dev/shm", "mode=1777"});
    // Relative to /dev, so it leads to the ptmx of the devpts moved in above.
    plan.steps.push_back({Op::Symlink, "pts/ptmx", "/dev/ptmx"});
    plan.steps.push_back({Op::Symlink, "/proc/self/fd", "/dev/fd"});
    plan.steps.push_back({Op::Symlink, "/proc/self/fd/0", "/dev/stdin"});
    plan.steps.push_back({Op::Symlink, "/proc/self/fd/1", "/dev/stdout"});
    plan.steps.push_back({Op::Symlink, "/proc/self/fd/2", "/dev/stderr"});
}

std::string serialOf(const Layout& layout, unsigned number) {
    const auto named = layout.serials.find(number);
    return named != layout.serials.end() ? named->second : defaultSerial(number);
}

// Nodes that stand for an adapter get the by-id link udev would make for one.
bool isAdapterNode(NodeKind kind) {
    return kind == NodeKind::Adapter || kind == NodeKind::IdleAdapter || kind == NodeKind::ShortAlias;
}

std::string servedPathOf(const Layout& layout, unsigned number) {
    const auto own = layout.ownAdapterPaths.find(number);
    // An adapter path set for this number wins over the one shared by the layout.
    return own != layout.ownAdapterPaths.end() ? own->second : layout.adapterPath;
}

std::string nodePathOf(unsigned number) { return "/dev/ttyACM" + std::to_string(number); }

std::string byIdLinkOf(const Layout& layout, unsigned number) {
    return "/dev/serial/by-id/usb-ORV_Tessel_" + serialOf(layout, number) + "-if00";
}

std::string sysfsFolderOf(unsigned number) { return "/sys/class/tty/ttyACM" + std::to_string(number); }

// The node bound to `pty`, as udev makes it for a device the kernel announces.
void planNode(Plan& plan, unsigned number, const std::string& pty) {
    plan.steps.push_back({Op::MakeFile, nodePathOf(number), ""});
    plan.steps.push_back({Op::Bind, pty, nodePathOf(number)});
}

void planSysfsEntry(Plan& plan, const Layout& layout, unsigned number, NodeKind kind) {
    const std::string dir = sysfsFolderOf(number);
    plan.steps.push_back({Op::MakeDir, dir, ""});
    plan.steps.push_back({Op::MakeDir, dir + "/device", ""});
    plan.steps.push_back({Op::WriteFile, dir + "/device/modalias", aliasFor(kind)});
    plan.steps.push_back({Op::WriteFile, dir + "/serial", serialOf(layout, number) + "\n"});
}

void planNodes(Plan& plan, const Layout& layout) {
    bool anyLink = false;
    for (const auto& [number, kind] : layout.nodes) {
        if (kind == NodeKind::Unopenable) {
            plan.steps.push_back({Op::MakeDir, nodePathOf(number), ""});
            continue;
        }
        std::string pty;
        if (kind == NodeKind::Adapter || kind == NodeKind::ShortAlias) {
            pty = servedPathOf(layout, number);
        } else {
            plan.sparePtys.push_back(std::make_unique<PtyLink>());
            pty = plan.sparePtys.back()->slavePath();
        }
        planNode(plan, number, pty);
        anyLink = anyLink || isAdapterNode(kind);
    }
    if (anyLink) {
        plan.steps.push_back({Op::MakeDir, "/dev/serial", ""});
        plan.steps.push_back({Op::MakeDir, "/dev/serial/by-id", ""});
        for (const auto& [number, kind] : layout.nodes) {
            if (!isAdapterNode(kind)) continue;
            plan.steps.push_back({Op::Symlink, "../../ttyACM" + std::to_string(number), byIdLinkOf(layout, number)});
        }
    }
    plan.steps.push_back({Op::MountTmpfs, "/sys/class/tty", "mode=755"});
    for (const auto& [number, kind] : layout.nodes) planSysfsEntry(plan, layout, number, kind);
}

// The temporary folder holding the set-up's mount points; the temporary
// directory is shared with the host, so only the parent creates and removes
// things there.
bool makeRoot(Plan& plan, std::string& error) {
    std::string pattern = temporaryDirectory() + "/tessel-sim.XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        error = "mkdtemp in " + temporaryDirectory() + ": " + std::strerror(errno);
        return false;
    }
    plan.root = pattern;
    if (::mkdir((plan.root + "/pts").c_str(), 0755) != 0) {
        error = std::string("mkdir: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Creates the files that planDevAside binds onto, so it must run after planning and before the
// fork.
bool makeAsideFiles(const Plan& plan, std::string& error) {
    for (const auto& file : plan.asideFiles) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = "create " + file + ": " + std::strerror(errno);
            return false;
        }
        ::close(fd);
    }
    return true;
}

// The mounts exist in the child's namespace alone, so the parent sees plain empty files and
// folders here. Errors are ignored, since some files may not have been created yet.
void removeRoot(const Plan& plan) {
    if (plan.root.empty()) return;
    for (const auto& file : plan.asideFiles) ::unlink(file.c_str());
    ::rmdir((plan.root + "/pts").c_str());
    ::rmdir(plan.root.c_str());
}

// argv must not be empty. Works on a copy because execve wants mutable strings.
void planCommand(Plan& plan, const std::vector<std::string>& argv) {
    plan.program = findProgram(argv[0]);
    plan.args = argv;
    for (auto& arg : plan.args) plan.argvPointers.push_back(arg.data());
    plan.argvPointers.push_back(nullptr);
    // Without root a user namespace grants the mounts. Ids map to themselves so
    // the command runs as the same user it would outside, unmodified.
    if (::geteuid() != 0) {
        // A map line is the id inside, the id outside and a count: user 1000 gives "1000 1000 1".
        const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
        plan.uidMap = uid + " " + uid + " 1\n";
        plan.gidMap = gid + " " + gid + " 1\n";
    }
}

// ---- parent side: supervising the child ----

struct Pipe {
    // -1 marks an end as closed or never opened.
    int read = -1;
    int write = -1;
    bool open() {
        int fds[2];
        // Close-on-exec keeps these ends out of the command; for the report pipe it also signals
        // end of file once the exec succeeds.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    void closeRead() {
        // Resetting to -1 keeps the destructor from closing a number that may since belong to
        // another file.
        if (read >= 0) ::close(read), read = -1;
    }
    void closeWrite() {
        if (write >= 0) ::close(write), write = -1;
    }
    ~Pipe() { closeRead(), closeWrite(); }
};

// Reads whatever is there; false at end of file.
bool drainInto(Pipe& pipe, std::string& sink) {
    char buffer[4096];
    // One read of up to 4096 bytes, made after poll reported the pipe, so it does not block.
    const ssize_t n = ::read(pipe.read, buffer, sizeof buffer);
    if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    if (n < 0 && errno == EINTR) return true;
    // End of file and real errors both close the end, which takes it out of later polls.
    pipe.closeRead();
    return false;
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // As shells do: a child killed by signal 9 gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Polls the pipes that are still open for up to `waitMs`, reading what arrived.
void pumpPipes(Pipe* const (&pipes)[3], std::string* const (&sinks)[3], int waitMs) {
    // Open pipes are packed to the front and index leads back: with the report closed, slots 0 and
    // 1 hold pipes 1 and 2.
    pollfd fds[3];
    int index[3];
    int count = 0;
    for (int i = 0; i < 3; ++i)
        if (pipes[i]->read >= 0) fds[count] = {pipes[i]->read, POLLIN, 0}, index[count++] = i;
    if (count == 0) {
        // Still waits when all pipes are closed, so that the loop in supervise does not spin while
        // the child runs on.
        if (waitMs > 0) ::poll(nullptr, 0, waitMs);
        return;
    }
    if (::poll(fds, count, waitMs) <= 0) return;
    // Any event counts, not just POLLIN: a hang-up also needs the read that finds end of file.
    for (int i = 0; i < count; ++i)
        if (fds[i].revents) drainInto(*pipes[index[i]], *sinks[index[i]]);
}

// ---- parent side: signals and the terminal ----

// Our controlling terminal (a descriptor of it), when the command should have
// it: our standard input is that terminal and we are in its foreground. A
// program started in the background with its input redirected keeps its hands
// off the terminal.
int terminalToHandOver() {
    if (!::isatty(STDIN_FILENO) || ::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) return -1;
    return ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
}

// Makes `group` the terminal's foreground; from the background that needs SIGTTOU blocked.
void giveTerminal(int terminalFd, pid_t group) {
    sigset_t ttou, before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &before);
    ::tcsetpgrp(terminalFd, group);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Everything the relay queued goes to the command's process group (to the
// command itself should it have left its group).
void passOnSignals(const RelayedSignals& relay, pid_t child, const std::function<void()>& replug) {
    signalfd_siginfo info{};
    while (::read(relay.fd(), &info, sizeof info) == ssize_t(sizeof info)) {
        const int number = int(info.ssi_signo);
        if (number == SIGUSR1) {
            if (replug) replug();
            continue;
        }
        if (::kill(-child, number) != 0) ::kill(child, number);
    }
}

// The command was stopped from the terminal (Ctrl-Z): the terminal goes back
// to our group and the whole group stops, so that the shell sees its job
// stopped; once continued, the command gets the terminal again (if we are in
// the foreground) and goes on too.
void stopAlongWith(pid_t child, int terminalFd) {
    giveTerminal(terminalFd, ::getpgrp());
    ::kill(0, SIGTSTP);
    if (::tcgetpgrp(terminalFd) == ::getpgrp()) giveTerminal(terminalFd, child);
    ::kill(-child, SIGCONT);
}

// Collects output until the child is reaped, then what it left in the pipes.
// Stragglers it left behind may keep the pipes open; they are not waited for.
void supervise(pid_t child, Pipe& report, Pipe& out, Pipe& err, const RunOptions& options, int terminalFd,
               RunResult& result) {
    using Clock = std::chrono::steady_clock;
    constexpr int kPollMs = 20;
    const auto deadline = Clock::now() + options.timeout;
    std::string reportText;
    Pipe* const pipes[3] = {&report, &out, &err};
    std::string* const sinks[3] = {&reportText, &result.out, &result.err};
    int status = 0;
    bool outputActedOn = options.whenOutputHas.empty();
    for (;;) {
        pumpPipes(pipes, sinks, kPollMs);
        if (!outputActedOn && result.out.find(options.whenOutputHas) != std::string::npos) {
            outputActedOn = true;
            if (options.signal > 0) ::kill(child, options.signal);
            else out.closeRead();
        }
        if (options.relay) passOnSignals(*options.relay, child, options.replug);
        const pid_t done = ::waitpid(child, &status, WNOHANG | (terminalFd >= 0 ? WUNTRACED : 0));
        if (done == child && WIFSTOPPED(status)) {
            stopAlongWith(child, terminalFd);
            continue;
        }
        if (done == child || (done < 0 && errno != EINTR)) break;
        if (options.timeout.count() > 0 && Clock::now() >= deadline && !result.timedOut) {
            result.timedOut = true;
            ::kill(-child, SIGKILL);
            ::kill(child, SIGKILL);
        }
    }
    for (int rounds = 0; rounds < 1000 && (report.read >= 0 || out.read >= 0 || err.read >= 0); ++rounds) {
        const std::size_t before = reportText.size() + result.out.size() + result.err.size();
        pumpPipes(pipes, sinks, 0);
        if (reportText.size() + result.out.size() + result.err.size() == before) break;
    }
    result.exitStatus = decodeStatus(status);
    result.endedBySignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.launched = reportText.empty();
    result.setupError = reportText;
}

}  // namespace

RelayedSignals::RelayedSignals() {
    sigset_t relayed;
    sigemptyset(&relayed);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1}) sigaddset(&relayed, number);
    if (const int error = pthread_sigmask(SIG_BLOCK, &relayed, &before_))
        throw std::system_error(error, std::generic_category(), "cannot block the signals to pass on");
    fd_ = ::signalfd(-1, &relayed, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
        throw std::system_error(error, std::generic_category(), "cannot read the signals to pass on");
    }
}

RelayedSignals::~RelayedSignals() {
    signalfd_siginfo info{};
    while (::read(fd_, &info, sizeof info) == ssize_t(sizeof info)) {
    }
    ::close(fd_);
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

std::string temporaryDirectory() {
    const char* named = std::getenv("TMPDIR");
    return named && named[0] == '/' ? named : "/tmp";
}

std::optional<NodeKind> parseNodeKind(const std::string& name) {
    for (const auto& entry : kNodeKindNames)
        if (name == entry.name) return entry.kind;
    return std::nullopt;
}

Layout defaultLayout(const std::string& adapterPath) { return Layout{adapterPath, {{0, NodeKind::Adapter}}, {}, {}}; }

std::string defaultSerial(unsigned number) {
    // Node 3 gives "TSL00003". The longest unsigned value has 10 digits, so 14 bytes with the
    // prefix and the terminator fit.
    char text[16];
    std::snprintf(text, sizeof text, "TSL%05u", number);
    return text;
}

RunResult runInNamespace(const Layout& layout, const std::vector<std::string>& argv, const RunOptions& options) {
    RunResult result;
    if (argv.empty()) {
        result.setupError = "no command to run";
        return result;
    }
    Plan plan;
    if (!makeRoot(plan, result.setupError)) {
        removeRoot(plan);
        return result;
    }
    result.setupFolder = plan.root;
    std::vector<std::string> nodesPassed;
    try {
        planCommand(plan, argv);
        planDevAside(plan, nodesPassed);
        planFreshDev(plan, nodesPassed);
        planNodes(plan, layout);
    } catch (const std::exception& e) {
        result.setupError = std::string("cannot prepare nodes: ") + e.what();
        removeRoot(plan);
        return result;
    }
    Pipe report, out, err;
    if (!makeAsideFiles(plan, result.setupError) || !report.open() ||
        (options.captureOutput && (!out.open() || !err.open()))) {
        if (result.setupError.empty()) result.setupError = std::string("pipe: ") + std::strerror(errno);
        removeRoot(plan);
        return result;
    }
    if (options.relay) {
        plan.commandMask = &options.relay->maskBefore();
        plan.terminalFd = terminalToHandOver();
    }
    const pid_t child = ::fork();
    if (child == 0) childMain(plan, report.write, out.write, err.write);
    report.closeWrite(), out.closeWrite(), err.closeWrite();
    if (child < 0) {
        result.setupError = std::string("fork: ") + std::strerror(errno);
    } else {
        // The child does both too; whoever runs first wins the race.
        ::setpgid(child, child);
        if (plan.terminalFd >= 0) giveTerminal(plan.terminalFd, child);
        if (options.started) options.started(child);
        supervise(child, report, out, err, options, plan.terminalFd, result);
    }
    if (plan.terminalFd >= 0) {
        if (::tcgetpgrp(plan.terminalFd) == child) giveTerminal(plan.terminalFd, ::getpgrp());
        ::close(plan.terminalFd);
    }
    removeRoot(plan);
    return result;
}

namespace {

// Runs `steps` in the mount namespace of the running `command`, entering its
// user namespace first when it has one of its own. A helper process does it:
// a multi-threaded process cannot change its mount namespace.
bool runInCommandsNamespace(pid_t command, const std::vector<Step>& steps, std::string& error) {
    const std::string folder = "/proc/" + std::to_string(command) + "/ns/";
    const int mountNs = ::open((folder + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    const int userNs = ::geteuid() != 0 ? ::open((folder + "user").c_str(), O_RDONLY | O_CLOEXEC) : -1;
    Pipe report;
    if (mountNs < 0 || (::geteuid() != 0 && userNs < 0) || !report.open()) {
        error = "cannot reach the command's namespaces: " + std::string(std::strerror(errno));
        if (mountNs >= 0) ::close(mountNs);
        if (userNs >= 0) ::close(userNs);
        return false;
    }
    const pid_t helper = ::fork();
    if (helper == 0) {
        if (userNs >= 0 && ::setns(userNs, CLONE_NEWUSER) != 0)
            failChild(report.write, "tessel-sim: cannot enter the command's user namespace", "");
        if (::setns(mountNs, CLONE_NEWNS) != 0)
            failChild(report.write, "tessel-sim: cannot enter the command's mount namespace", "");
        for (const Step& step : steps)
            if (!runStep(step)) failChild(report.write, stepName(step.op), step.a.c_str());
        _exit(0);
    }
    ::close(mountNs);
    if (userNs >= 0) ::close(userNs);
    report.closeWrite();
    std::string reported;
    if (helper > 0)
        while (drainInto(report, reported)) {
        }
    int status = 0;
    if (helper < 0 || ::waitpid(helper, &status, 0) != helper || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = helper < 0 ? std::string("fork: ") + std::strerror(errno) : reported;
        return false;
    }
    return true;
}

}  // namespace

bool unplugNode(pid_t command, const Layout& layout, unsigned number, std::string& error) {
    const std::string sysfs = sysfsFolderOf(number);
    const std::vector<Step> steps = {
        {Op::Unmount, nodePathOf(number), ""},
        {Op::Unlink, nodePathOf(number), ""},
        {Op::Unlink, byIdLinkOf(layout, number), ""},
        {Op::Unlink, sysfs + "/device/modalias", ""},
        {Op::RemoveDir, sysfs + "/device", ""},
        {Op::Unlink, sysfs + "/serial", ""},
        {Op::RemoveDir, sysfs, ""},
    };
    return runInCommandsNamespace(command, steps, error);
}

bool replugNode(pid_t command, const Layout& layout, unsigned number, const std::string& pty, std::string& error) {
    Plan plan;
    planNode(plan, number, pty);
    plan.steps.push_back({Op::Symlink, "../../ttyACM" + std::to_string(number), byIdLinkOf(layout, number)});
    planSysfsEntry(plan, layout, number, NodeKind::Adapter);
    return runInCommandsNamespace(command, plan.steps, error);
}

}  // namespace sim
