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

struct Layout {
    std::string adapterPath;             // pty slave for Adapter and ShortAlias nodes
    std::map<unsigned, NodeKind> nodes;  // ttyACM<number> -> kind; missing numbers are absent
};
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
    int exitStatus = -1;     // exit code, or 128 + signal number
    bool timedOut = false;
    std::string out;
    std::string err;
    std::string setupFolder;  // the temporary folder the set-up used; removed before returning
};

RunResult runInNamespace(const Layout& layout, const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace sim
