// Choosing, opening and locking the adapter's node, and listing the adapter
// nodes with the programs that hold them. A node the user names is taken only
// as a canonical <dev>/ttyACM<digits>: the Tessel constructor puts the node's
// path into a shell command (setserial), so none of the user's own text may
// reach it. The lock is flock(), the convention serial tools share; unlike
// TIOCEXCL it does not keep the setserial child from opening the node.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tessel/usbDevice.h"

namespace {

constexpr char NODE_NAME_PREFIX[] = "ttyACM";
constexpr size_t NODE_NAME_PREFIX_LENGTH = sizeof(NODE_NAME_PREFIX) - 1;

// The digits of a file name "ttyACM<digits>", or "" for any other name.
std::string nodeNumber(const std::string& name) {
    if (name.size() <= NODE_NAME_PREFIX_LENGTH || name.compare(0, NODE_NAME_PREFIX_LENGTH, NODE_NAME_PREFIX) != 0)
        return "";
    const std::string digits = name.substr(NODE_NAME_PREFIX_LENGTH);
    const bool allDigits =
        std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    return allDigits ? digits : "";
}

// The path with every link, "." and ".." resolved; "" when it cannot be.
std::string canonicalPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return "";
    std::string canonical(resolved);
    std::free(resolved);
    return canonical;
}

std::string aliasPathOf(const DiscoveryRoots& roots, const std::string& number) {
    return roots.sys + "/class/tty/" + NODE_NAME_PREFIX + number + "/device/modalias";
}

std::string firstLineOf(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// Checks a node the user named. Returns "" and sets `canonical` to the node's
// canonical path and `info` to what stat() showed of it when it is an
// adapter's node; otherwise the problem, with `failure` saying its kind.
std::string checkNamedNode(const std::string& named, const std::string& label, const DiscoveryRoots& roots,
                           std::string& canonical, struct stat& info, orv::Failure& failure) {
    failure = orv::Failure::NotFound;
    if (::lstat(named.c_str(), &info) != 0) return label + ": does not exist";
    if (::stat(named.c_str(), &info) != 0) return label + ": a symbolic link to nothing";
    failure = orv::Failure::NotAnAdapter;
    if (S_ISDIR(info.st_mode)) return label + ": a directory, not a device node";
    if (S_ISREG(info.st_mode)) return label + ": a regular file, not a device node";
    const std::string resolved = canonicalPath(named);
    const std::string devFolder = canonicalPath(roots.dev);
    std::string number;
    if (!devFolder.empty() && resolved.size() > devFolder.size() &&
        resolved.compare(0, devFolder.size(), devFolder) == 0 && resolved[devFolder.size()] == '/')
        number = nodeNumber(resolved.substr(devFolder.size() + 1));
    if (number.empty()) return label + ": not a " + roots.dev + "/ttyACM<n> node (it is " + resolved + ")";
    if (!S_ISCHR(info.st_mode)) return label + ": " + resolved + " is not a character device";
    const std::string aliasPath = aliasPathOf(roots, number);
    if (!hasAdapterAlias(aliasPath))
        return label + ": " + resolved + " is not a Tessel adapter (its USB id in " + aliasPath +
               " is not usb:v0069p1000)";
    canonical = resolved;
    failure = orv::Failure::None;
    return "";
}

// What kind of refusal an open that failed with `error` is.
orv::Failure openFailure(int error) {
    return error == EACCES || error == EPERM ? orv::Failure::NoPermission : orv::Failure::NotFound;
}

const char* kindOfNode(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISBLK(mode)) return "a block device";
    return "not a character device";
}

std::string deviceNumberOf(dev_t device) { return std::to_string(major(device)) + ":" + std::to_string(minor(device)); }

// Checks through the descriptor what the open reached: the checks by path
// and the open are separate steps, and a link or node switched between them
// would hand the link something else (a FIFO, another device). `checked` is
// what the check by path saw (nullptr when discovery found the node), `who`
// names the node. "" when it is the node that was checked.
std::string openedNodeProblem(int fd, const struct stat* checked, const std::string& who) {
    struct stat opened;
    if (::fstat(fd, &opened) != 0) return who + ": cannot look at the opened node: " + std::strerror(errno);
    const std::string changed = who + " changed between its check and its opening: the node opened is ";
    if (!S_ISCHR(opened.st_mode)) return changed + kindOfNode(opened.st_mode) + ", not a character device";
    if (checked != nullptr &&
        (opened.st_rdev != checked->st_rdev || opened.st_ino != checked->st_ino || opened.st_dev != checked->st_dev))
        return changed + "device " + deviceNumberOf(opened.st_rdev) + ", not the device " +
               deviceNumberOf(checked->st_rdev) + " that was checked";
    if (!::isatty(fd)) return who + " is not a terminal, not an adapter's serial line";
    return "";
}

// False only when another open file holds the node's lock. A file system
// that cannot lock at all does not stop the program: it never could.
bool takeLock(int fd) {
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0 || errno != EWOULDBLOCK;
}

// The process whose flock sits on the inode (dev, ino), from /proc/locks:
// "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF" (device numbers in hex);
// lines with "->" are waiters, not holders.
NodeHolder lockHolderOfInode(dev_t device, ino_t inode) {
    NodeHolder holder;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string ordinal, kind, mandatory, access, where;
        long pid = 0;
        if (!(fields >> ordinal >> kind) || kind != "FLOCK") continue;
        if (!(fields >> mandatory >> access >> pid >> where)) continue;
        unsigned lockMajor = 0, lockMinor = 0;
        unsigned long long lockInode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &lockMajor, &lockMinor, &lockInode) != 3) continue;
        if (lockMajor != major(device) || lockMinor != minor(device) || lockInode != inode) continue;
        holder.pid = int(pid);
        holder.command = firstLineOf("/proc/" + std::to_string(pid) + "/comm");
        return holder;
    }
    return holder;
}

NodeHolder lockHolderOfDescriptor(int fd) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return NodeHolder();
    return lockHolderOfInode(info.st_dev, info.st_ino);
}

// The node's link in <dev>/serial/by-id, as udev makes one per USB serial device.
std::string byIdLinkOf(const std::string& node, const DiscoveryRoots& roots) {
    const std::string folder = roots.dev + "/serial/by-id";
    DIR* links = ::opendir(folder.c_str());
    if (links == nullptr) return "";
    const std::string target = canonicalPath(node);
    std::vector<std::string> matching;
    while (const dirent* entry = ::readdir(links)) {
        const std::string link = folder + "/" + entry->d_name;
        if (entry->d_name[0] != '.' && canonicalPath(link) == target) matching.push_back(link);
    }
    ::closedir(links);
    std::sort(matching.begin(), matching.end());
    return matching.empty() ? "" : matching.front();
}

// The USB serial number sits with the USB device, one folder above the
// interface that <sys>/class/tty/ttyACM<n>/device leads to.
std::string usbSerialOf(const std::string& number, const DiscoveryRoots& roots) {
    const std::string interface = canonicalPath(roots.sys + "/class/tty/" + NODE_NAME_PREFIX + number + "/device");
    if (interface.empty()) return "";
    return firstLineOf(interface.substr(0, interface.rfind('/')) + "/serial");
}

}  // namespace

std::string describeHolder(const NodeHolder& holder) {
    if (holder.pid <= 0) return "in use by another program";
    std::string text = holder.pid == ::getpid() ? "in use by this program, process " : "in use by process ";
    text += std::to_string(holder.pid);
    if (!holder.command.empty()) text += " (" + holder.command + ")";
    return text;
}

NodeHolder lockHolderOf(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return NodeHolder();
    return lockHolderOfInode(info.st_dev, info.st_ino);
}

AdapterOpening openAdapter(const std::string& requestedNode, const DiscoveryRoots& roots) {
    AdapterOpening opening;
    std::string named = requestedNode;
    std::string label = "device '" + requestedNode + "'";
    if (named.empty()) {
        const char* fromEnvironment = std::getenv(TESSEL_DEVICE_VARIABLE);
        if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
            named = fromEnvironment;
            label = std::string(TESSEL_DEVICE_VARIABLE) + "='" + named + "'";
        }
    }
    struct stat checked {};
    if (named.empty()) {
        errno = 0;
        opening.path = open_device(&opening.fd, roots);
        if (opening.fd < 0) opening.failure = orv::Failure::NotFound;
        if (opening.fd < 0 && !opening.path.empty()) {
            opening.openError = errno;
            opening.failure = openFailure(opening.openError);
            opening.problem = "cannot open " + opening.path + ": " + std::strerror(opening.openError);
        }
        if (opening.fd >= 0) opening.problem = openedNodeProblem(opening.fd, nullptr, opening.path);
    } else {
        opening.problem = checkNamedNode(named, label, roots, opening.path, checked, opening.failure);
        if (!opening.problem.empty()) return opening;
        if (roots.beforeOpen) roots.beforeOpen(opening.path);
        opening.fd = ::open(opening.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (opening.fd < 0) {
            opening.openError = errno;
            opening.failure = openFailure(opening.openError);
            opening.problem = label + ": cannot open " + opening.path + ": " + std::strerror(opening.openError);
        } else {
            opening.problem = openedNodeProblem(opening.fd, &checked, label + ": " + opening.path);
        }
    }
    if (opening.fd >= 0 && !opening.problem.empty()) {
        opening.failure = orv::Failure::NotAnAdapter;
        // Nothing was written to it and no lock taken: whatever it is, it is left as found.
        ::close(opening.fd);
        opening.fd = -1;
        return opening;
    }
    if (opening.fd < 0 || takeLock(opening.fd)) return opening;
    // Another open holds the node. Closing ours is never the line's last close
    // (the holder's is still open), so it does not hang the line up.
    opening.busy = true;
    opening.failure = orv::Failure::Busy;
    opening.holder = lockHolderOfDescriptor(opening.fd);
    ::close(opening.fd);
    opening.fd = -1;
    opening.problem =
        opening.path + " is " + describeHolder(opening.holder) + "; an adapter serves one program at a time";
    return opening;
}

std::vector<AdapterNodeInfo> listAdapterNodes(const DiscoveryRoots& roots) {
    std::vector<std::pair<unsigned long, std::string>> numbers;
    if (DIR* nodes = ::opendir(roots.dev.c_str())) {
        while (const dirent* entry = ::readdir(nodes)) {
            const std::string number = nodeNumber(entry->d_name);
            if (!number.empty() && number.size() < 10) numbers.emplace_back(std::stoul(number), number);
        }
        ::closedir(nodes);
    }
    std::sort(numbers.begin(), numbers.end());
    std::vector<AdapterNodeInfo> adapters;
    for (const auto& entry : numbers) {
        const std::string& number = entry.second;
        AdapterNodeInfo info;
        info.path = roots.dev + "/" + NODE_NAME_PREFIX + number;
        if (!fileExists(info.path) || !hasAdapterAlias(aliasPathOf(roots, number))) continue;
        info.byIdLink = byIdLinkOf(info.path, roots);
        info.serial = usbSerialOf(number, roots);
        info.holder = lockHolderOf(info.path);
        adapters.push_back(info);
    }
    return adapters;
}
