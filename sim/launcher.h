// Runs an unmodified command in a private mount namespace in which the virtual
// adapter shows up as /dev/ttyACM<n> with its USB modalias under /sys/class/tty.
// The real /dev and /sys are never touched: everything is mounted privately.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class NodeKind {
    Adapter,       // the served virtual adapter
    Other,         // another CDC-ACM device (foreign vendor), a pty nobody serves
    OtherProduct,  // same vendor, other product, a pty nobody serves
    IdleAdapter,   // adapter alias, but its pty nobody answers
    Unopenable,    // adapter alias, node exists for stat() but open(O_RDWR) fails
    ShortAlias,    // the served adapter, with an alias file too short to identify it
};

std::optional<NodeKind> parseNodeKind(const std::string& name);

// Each node is the pty itself, bind-mounted (a character device, as udev's
// nodes are, not a link to /dev/pts). Every node gets a USB serial number in
// /sys/class/tty/ttyACM<n>/serial (the folder above device/, where the USB
// device keeps it), and each adapter, idle-adapter or short-alias node a link
// /dev/serial/by-id/usb-ORV_Tessel_<serial>-if00 -> ../../ttyACM<n>.
struct Layout {
    std::string adapterPath;             // pty slave for Adapter and ShortAlias nodes without one of their own
    std::map<unsigned, NodeKind> nodes;  // ttyACM<number> -> kind; missing numbers are absent
    // Adapter nodes served by a virtual adapter of their own: number -> its pty slave.
    std::map<unsigned, std::string> ownAdapterPaths;
    // USB serial numbers; a node without one here gets defaultSerial(number).
    std::map<unsigned, std::string> serials;
};
// "TSL" and the node number in five digits: TSL00000 for ttyACM0.
std::string defaultSerial(unsigned number);
// ttyACM0 is the adapter, nothing else.
Layout defaultLayout(const std::string& adapterPath);

// The signals that end a program from a terminal or a supervisor: SIGINT,
// SIGTERM, SIGHUP and SIGQUIT. While an object of this class lives, they are
// blocked in the thread that made it and in every thread it starts later (make
// it before any other thread), so none of them ends the process or cuts short
// a wait of the virtual adapter's; they queue on a signalfd instead, and
// runInNamespace, given the object, passes each on to the command. SIGUSR1,
// blocked and queued with them, is tessel-sim's own (RunOptions::replug).
class RelayedSignals {
public:
    RelayedSignals();   // throws std::system_error
    ~RelayedSignals();  // drops what is still queued and unblocks them
    RelayedSignals(const RelayedSignals&) = delete;
    RelayedSignals& operator=(const RelayedSignals&) = delete;

    int fd() const { return fd_; }                          // non-blocking signalfd
    const sigset_t& maskBefore() const { return before_; }  // what the command starts with

private:
    int fd_ = -1;
    sigset_t before_{};
};

struct RunOptions {
    bool captureOutput = true;             // false: the command shares our stdout/stderr
    std::chrono::milliseconds timeout{0};  // 0: wait for ever; else kill the process group
    // Once the captured standard output contains this text (if set): send the
    // command `signal`, or, when signal is 0, close the reading end of its
    // standard output, as a reader that went away would.
    std::string whenOutputHas;
    int signal = 0;
    // Set: each signal it queues goes to the command's process group, and the
    // run lasts until the command has ended. When our standard input is our
    // controlling terminal and we are in its foreground, the command's group
    // is made the foreground for the run (so the terminal's Ctrl-C reaches
    // the command alone, once) and the terminal is taken back after it; the
    // command stopped from the terminal (Ctrl-Z) stops us too, and our
    // continuation continues it.
    const RelayedSignals* relay = nullptr;
    // Called with the command's process id (also its process group's) once
    // it has been started, before it is waited for.
    std::function<void(pid_t)> started;
    // Called when the relay queues SIGUSR1, which is not passed on: it asks
    // for every unplugged adapter to be plugged in again.
    std::function<void()> replug;
};

struct RunResult {
    bool launched = false;   // the namespace was made and the command exec'd
    std::string setupError;  // why not, when !launched
    int exitStatus = -1;     // exit code, or 128 + signal number (as a shell reports either)
    int endedBySignal = 0;   // the signal that ended the command; 0 when it exited, even with 128 + n
    bool timedOut = false;
    std::string out;
    std::string err;
    // The temporary folder the set-up used, under TMPDIR (/tmp when unset or
    // not an absolute path); removed before returning.
    std::string setupFolder;
};

// Where temporary folders go: TMPDIR when it is an absolute path, else /tmp.
std::string temporaryDirectory();

RunResult runInNamespace(const Layout& layout, const std::vector<std::string>& argv, const RunOptions& options = {});

// Adapter node `number` of a running command's namespace unplugged: the node,
// its by-id link and its sysfs folder go, as when its USB cable is pulled.
// replugNode puts them back, the node now bound to `pty`, as the kernel and
// udev do for the device plugged in again. Each forks a helper that enters the
// command's namespaces. False, with the reason in `error`, when that fails.
bool unplugNode(pid_t command, const Layout& layout, unsigned number, std::string& error);
bool replugNode(pid_t command, const Layout& layout, unsigned number, const std::string& pty, std::string& error);

}  // namespace sim
