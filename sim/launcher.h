// Runs an unmodified command in a private mount namespace in which the virtual
// adapter shows up as /dev/ttyACM<n> with its USB modalias under /sys/class/tty.
// The real /dev and /sys are never touched: everything is mounted privately.
#pragma once

#include <chrono>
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

struct RunOptions {
    bool captureOutput = true;             // false: the command shares our stdout/stderr
    std::chrono::milliseconds timeout{0};  // 0: wait for ever; else kill the process group
    // Once the captured standard output contains this text (if set): send the
    // command `signal`, or, when signal is 0, close the reading end of its
    // standard output, as a reader that went away would.
    std::string whenOutputHas;
    int signal = 0;
};

struct RunResult {
    bool launched = false;   // the namespace was made and the command exec'd
    std::string setupError;  // why not, when !launched
    int exitStatus = -1;     // exit code, or 128 + signal number (as a shell reports either)
    int endedBySignal = 0;   // the signal that ended the command; 0 when it exited, even with 128 + n
    bool timedOut = false;
    std::string out;
    std::string err;
    std::string setupFolder;  // the temporary folder the set-up used; removed before returning
};

RunResult runInNamespace(const Layout& layout, const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace sim
