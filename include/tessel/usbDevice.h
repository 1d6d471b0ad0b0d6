// Serial link to the adapter: finds the adapter among the CDC-ACM nodes by its
// USB alias, puts the line into raw mode, writes request frames and collects
// reply frames into one fixed buffer. It knows nothing of what the bytes mean.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tessel/result.h"
#include "tessel/threadAnnotations.h"
#include "tessel/wire.h"

// Where discovery looks. The shipped program always uses the real paths; tests
// point it at a folder of their own.
struct DiscoveryRoots {
    std::string dev = "/dev";
    std::string sys = "/sys";
    // Called with the node's path after the node was checked and before it is
    // opened; empty in programs. Tests replace the node there, as a link
    // switched at the wrong moment would.
    std::function<void(const std::string& node)> beforeOpen = {};
};

// Each link keeps its own line settings (UsbDevice::savedSettings and
// lineSettings), so any number of links may be open at once. These two
// process-wide records stay as a copy of the link opened most recently: tty
// the settings it applied, ti_prev the settings it found. Each open writes
// them under a lock of the library's; nothing in the library reads them, and
// closing a link leaves them alone. Before the first open they are all zero.
extern struct termios tty;
extern struct termios ti_prev;

// True when stat() succeeds on the path, whatever kind of object it names.
bool fileExists(std::string& path);

// True when the sysfs alias file begins with the adapter's USB identity,
// "usb:v0069p1000" (exactly, case and all); false when it cannot be read.
bool hasAdapterAlias(const std::string& aliasPath);

// Finds the first /dev/ttyACM0..9 whose sysfs alias starts with the adapter's
// USB identity and opens it. Stores the descriptor (or -1) in *fdOut and
// returns the node path, or "" when no adapter matched.
std::string open_device(int* fdOut);
std::string open_device(int* fdOut, const DiscoveryRoots& roots);

// Who holds an adapter node's lock, as /proc/locks and /proc/<pid>/comm tell.
struct NodeHolder {
    int pid = 0;          // 0: no lock on the node was found
    std::string command;  // "" when the holder's name cannot be read
};

// The outcome of choosing and opening the adapter's node (openAdapter).
struct AdapterOpening {
    std::string path;     // the node chosen, canonical; "" when none was found
    int fd = -1;          // open and locked; -1 when not
    std::string problem;  // for standard error when fd < 0; "" when discovery found no adapter
    int openError = 0;    // errno of the open that failed, if one did
    bool busy = false;    // the node is locked by another open (another program, or this one)
    NodeHolder holder;    // who holds it, when busy
    // Why fd < 0: NotFound (no adapter found, the named node missing, or its
    // open failed for another reason), Busy, NotAnAdapter (the named or opened
    // node is no adapter's serial line) or NoPermission; None when it is open.
    orv::Failure failure = orv::Failure::None;
};

// The environment variable that names the adapter's node for every program.
constexpr char TESSEL_DEVICE_VARIABLE[] = "TESSEL_DEVICE";

/// Chooses the adapter's node, opens it and takes an exclusive, non-blocking
/// flock on it (released by the close, or by the kernel when the process
/// ends). The node is `requestedNode` when it is not empty, else the one
/// TESSEL_DEVICE names when that is set and not empty, else the first found
/// by open_device. A named node (links resolved) must be a character device
/// <dev>/ttyACM<digits> whose sysfs alias is the adapter's; there is no
/// fall-back to another. What was opened is checked again through the
/// descriptor (a character device and a terminal, and for a named node the
/// same device and inode as the path showed), so a node switched between the
/// check and the open is refused. Writes nothing to the node and prints nothing.
AdapterOpening openAdapter(const std::string& requestedNode, const DiscoveryRoots& roots = DiscoveryRoots());

/// The process holding a flock on the object `path` names, if any.
NodeHolder lockHolderOf(const std::string& path);

/// "in use by 1234 (name)", "in use by 1234" or "in use by another program".
std::string describeHolder(const NodeHolder& holder);

// One adapter node as a listing shows it.
struct AdapterNodeInfo {
    std::string path;      // <dev>/ttyACM<n>
    std::string byIdLink;  // its <dev>/serial/by-id/ link, "" when there is none
    std::string serial;    // the USB serial number from sysfs, "" when there is none
    NodeHolder holder;     // pid 0 when free
};

/// Every <dev>/ttyACM<digits> whose sysfs alias is the adapter's, in the
/// order of their numbers, without opening any of them.
std::vector<AdapterNodeInfo> listAdapterNodes(const DiscoveryRoots& roots = DiscoveryRoots());

/// Puts the line settings each open link found back on its line (without
/// hanging up), for every adapter open in the process (up to
/// MAX_RESTORED_LINES of them). Async-signal-safe: a program that ends on a
/// signal calls it from its handler, then ends with the signal's default
/// action, so that no line is left in raw mode.
void restoreLineSettings();
/// How many open links restoreLineSettings() knows of at once.
constexpr int MAX_RESTORED_LINES = 64;

class UsbDevice {
public:
    static constexpr int RX_BUFFER_SIZE = int(orv::wire::REPLY_BUFFER_SIZE);
    // The adapter's bulk endpoint packet size (USB full speed). A reply comes
    // as whole packets and a short last one; one whose length so far is a
    // whole number of packets may still be arriving, since the next packet
    // can wait for the next 1 ms USB frame.
    static constexpr int USB_PACKET_SIZE = 64;
    // Quiet time after a whole packet before the reply counts as ended (after
    // a short packet it is 100 us): room for a device that misses a few USB
    // frames, and for a busy host that passes the bytes on late. Only a reply
    // whose length is a whole number of packets pays it at its end, and no
    // update reply is one (1 + 36 n is odd).
    static constexpr int64_t USB_CONTINUATION_WINDOW_NS = 4000000;

    // Opens and configures the adapter; when there is none, prints
    // "[USB] Device not found! ..." and ends the process with status 255.
    // A node that is named (TESSEL_DEVICE, or requestedNode) and is not the
    // adapter's, or a node another open holds, says so on standard error first.
    UsbDevice();
    explicit UsbDevice(const DiscoveryRoots& roots);
    UsbDevice(const DiscoveryRoots& roots, const std::string& requestedNode);
    // Takes over a node openAdapter() opened (or, when it failed, reports and
    // ends the process as above).
    explicit UsbDevice(const AdapterOpening& opened);
    // Restores the saved line settings (without hanging up), releases the
    // lock and closes.
    ~UsbDevice();

    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    // One write of `length` bytes; when waitForResponse, then receive().
    // Before a write that awaits a reply, input left over from earlier
    // exchanges is discarded: only call it so while no other thread reads.
    // False (with a "[USB] ..." line) when the write fails or no reply came.
    bool transmit(char* buffer, int length, bool waitForResponse, int timeoutMs) TESSEL_EXCLUDES(rxMutex);
    // transmit() awaiting a reply, where a reply of exactly strayLength bytes
    // whose first byte is strayKind is read and dropped and the wait goes on,
    // within the same time-out: a reply of another exchange that can still
    // arrive after the write (the update loop's last one, for the end frame).
    bool transmitIgnoringStrayReply(char* buffer, int length, int timeoutMs, char strayKind, int strayLength)
        TESSEL_EXCLUDES(rxMutex);

    // Collects one reply into rxBuffer/bytesReceived. The budget is counted in
    // 10-microsecond steps of waiting for input; the reply ends after ten empty
    // reads once it has begun. Bytes beyond the buffer's 512 are dropped (the
    // reply is still read to its end so they cannot start the next one).
    // True when at least one byte arrived.
    bool receive(int timeoutMs) TESSEL_EXCLUDES(rxMutex);
    // The same read, which also ends once the monotonic clock (nanoseconds)
    // reaches giveUpAtNs, inside a reply that keeps flowing too.
    bool receiveBefore(int timeoutMs, int64_t giveUpAtNs) TESSEL_EXCLUDES(rxMutex);

    // One byte of the latest reply, read under rxMutex (index 0 to 511; 0 elsewhere).
    char replyByte(int index) TESSEL_EXCLUDES(rxMutex);

    // True when the latest write failed, or the line hung up while a reply
    // was awaited: the adapter is gone (unplugged).
    bool deviceUnavailable() const { return writeFailed_.load() || lineHungUp_.load(); }
    // True once the line hung up while a reply was awaited.
    bool lineHungUp() const { return lineHungUp_.load(); }

    // True while a reply is waiting unread or a receive is reading one (from
    // its first byte until it returns). Safe to call from any thread.
    bool replyInProgress() const;

    // The latest reply: written by receive() under rxMutex, and read under it
    // by the thread that called receive(), once it returned. One thread reads
    // replies at a time (the update loop's receiver while it runs, the
    // caller's thread otherwise), so the lock is never waited for; it is taken
    // so that the declarations say, and clang checks, who touches the buffer.
    char rxBuffer[RX_BUFFER_SIZE] TESSEL_GUARDED_BY(rxMutex);
    int bytesReceived TESSEL_GUARDED_BY(rxMutex) = 0;
    // Set by the constructor, then only read (by the writing and the reading thread).
    int fd = -1;
    std::string devicePath;
    orv::Mutex rxMutex;
    // This link's line settings: as the constructor found them on the device
    // (the destructor writes them back) and as it applied them. Set by the
    // constructor, then only read.
    struct termios savedSettings {};
    struct termios lineSettings {};

private:
    void configureLine();
    // This link's entry among the lines restoreLineSettings() puts back; -1: none.
    int restoreSlot_ = -1;
    bool writeRequest(char* buffer, int length, bool replyAwaited);
    // Says that no reply came, and notes a line that hung up.
    void noteNoResponse();
    // True when the latest reply is one of strayLength bytes beginning with strayKind.
    bool isStrayReply(char strayKind, int strayLength) TESSEL_EXCLUDES(rxMutex);

    std::atomic<bool> readingReply_{false};
    std::atomic<bool> writeFailed_{false};
    std::atomic<bool> lineHungUp_{false};
};
