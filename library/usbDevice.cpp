// Serial link: discovery, raw line set-up, one-write requests and replies
// collected within a counted budget. It must never write past rxBuffer and
// never block on a read.
#include "tessel/usbDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>

#include "monotonicClock.h"
#include "tessel/output.h"

struct termios tty;
struct termios ti_prev;

namespace {

// Guards the copies in tty and ti_prev: links may be opened on several threads at once.
std::mutex lastOpenedSettingsMutex;

// The open lines restoreLineSettings() puts back. It may run in a signal
// handler, which may touch only lock-free atomics and what they publish: a
// slot's settings are written before its descriptor is stored, and read after
// it was loaded.
struct RestoreSlot {
    std::atomic<bool> taken{false};
    std::atomic<int> fd{-1};
    struct termios settings {};
};
static_assert(std::atomic<int>::is_always_lock_free, "read from signal handlers");
RestoreSlot restoreSlots[MAX_RESTORED_LINES];

// A free slot with the settings to restore on `fd` (HUPCL cleared: restoring
// must not hang up); -1 when all are in use.
int rememberLineToRestore(int fd, const struct termios& found) {
    for (int slot = 0; slot < MAX_RESTORED_LINES; ++slot) {
        bool expected = false;
        if (!restoreSlots[slot].taken.compare_exchange_strong(expected, true)) continue;
        restoreSlots[slot].settings = found;
        restoreSlots[slot].settings.c_cflag &= ~HUPCL;
        restoreSlots[slot].fd.store(fd, std::memory_order_release);
        return slot;
    }
    return -1;
}

void forgetLineToRestore(int slot) {
    if (slot < 0) return;
    restoreSlots[slot].fd.store(-1, std::memory_order_release);
    restoreSlots[slot].taken.store(false, std::memory_order_release);
}

}  // namespace

void restoreLineSettings() {
    for (RestoreSlot& slot : restoreSlots) {
        const int fd = slot.fd.load(std::memory_order_acquire);
        if (fd >= 0) tcsetattr(fd, TCSANOW, &slot.settings);
    }
}

namespace {

constexpr char ADAPTER_ALIAS[] = "usb:v0069p1000";
constexpr size_t ADAPTER_ALIAS_LENGTH = sizeof(ADAPTER_ALIAS) - 1;  // 14
constexpr int WAIT_STEP_US = 10;
constexpr int QUIET_LIMIT = 100;  // ten empty reads once a reply has begun
// Quiet time after the latest byte before a reply that ended with a short
// USB packet counts as complete: the ten empty reads of 10 us each.
constexpr int64_t QUIET_WINDOW_NS = int64_t{QUIET_LIMIT} * 1000;
constexpr int64_t NEVER_NS = INT64_MAX;

// The default timer slack stretches a 10 us sleep to about 90 us, and the
// waits below are the link's whole latency; so the slack is lowered while a
// read lasts and given back afterwards: the caller's own timed waits keep
// the slack it chose.
class TimerSlackLowered {
public:
    TimerSlackLowered() : saved_(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL)) {
        if (saved_ > 1) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    }
    ~TimerSlackLowered() {
        if (saved_ > 1) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved_), 0UL, 0UL, 0UL);
    }
    TimerSlackLowered(const TimerSlackLowered&) = delete;
    TimerSlackLowered& operator=(const TimerSlackLowered&) = delete;

private:
    const int saved_;
};

// Sleeps until `untilNs` on the monotonic clock, but wakes as soon as input
// arrives, so a quick adapter is never kept waiting; true when input is
// waiting. A line that hung up or failed wakes ppoll at once (an unplugged
// adapter's line even reports input that every read finds empty); the rest is
// then slept out, so that a dead line still costs its whole wait and no core
// spins.
bool waitForInputUntil(int fd, int64_t untilNs) {
    pollfd watch{fd, POLLIN, 0};
    const int64_t left = untilNs - monotonic_clock::nowNs();
    const timespec timeout = monotonic_clock::toTimespec(left > 0 ? left : 0);
    if (ppoll(&watch, 1, &timeout, nullptr) <= 0) return false;
    const bool lineDead = (watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if ((watch.revents & POLLIN) && !lineDead) return true;
    const timespec end = monotonic_clock::toTimespec(untilNs);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr);
    return false;
}

// When the quiet window after the latest byte ends: a reply that so far fills
// whole USB packets may go on in the next USB frame (1 ms later, or more); one
// that ended with a short packet is complete.
int64_t quietWindowEndNs(int64_t latestByteNs, int64_t bytesArrived) {
    if (bytesArrived % UsbDevice::USB_PACKET_SIZE == 0) return latestByteNs + UsbDevice::USB_CONTINUATION_WINDOW_NS;
    return latestByteNs + QUIET_WINDOW_NS;
}

// How many whole 10 us steps of the budget a wait from `fromNs` used, at least
// the one step that every empty read costs.
int64_t stepsUsedSince(int64_t fromNs) {
    const int64_t stepNs = int64_t{WAIT_STEP_US} * 1000;
    const int64_t steps = (monotonic_clock::nowNs() - fromNs + stepNs - 1) / stepNs;
    return steps < 1 ? 1 : steps;
}

}  // namespace

bool hasAdapterAlias(const std::string& aliasPath) {
    FILE* alias = std::fopen(aliasPath.c_str(), "r");
    if (alias == nullptr) return false;
    char head[ADAPTER_ALIAS_LENGTH];
    const size_t got = std::fread(head, 1, sizeof head, alias);
    std::fclose(alias);
    return got == ADAPTER_ALIAS_LENGTH && std::memcmp(head, ADAPTER_ALIAS, ADAPTER_ALIAS_LENGTH) == 0;
}

bool fileExists(std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

std::string open_device(int* fdOut) { return open_device(fdOut, DiscoveryRoots()); }

std::string open_device(int* fdOut, const DiscoveryRoots& roots) {
    for (char digit = '0'; digit <= '9'; ++digit) {
        std::string nodePath = roots.dev + "/ttyACM" + digit;
        if (!fileExists(nodePath)) continue;
        const std::string aliasPath = roots.sys + "/class/tty/ttyACM" + digit + "/device/modalias";
        if (!hasAdapterAlias(aliasPath)) continue;
        // The first match ends the search, even when it cannot be opened.
        // Close-on-exec: the shell that runs setserial, and anything else the
        // program starts, must not inherit the adapter.
        if (roots.beforeOpen) roots.beforeOpen(nodePath);
        *fdOut = ::open(nodePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        return nodePath;
    }
    *fdOut = -1;
    return "";
}

UsbDevice::UsbDevice() : UsbDevice(DiscoveryRoots()) {}

UsbDevice::UsbDevice(const DiscoveryRoots& roots) : UsbDevice(roots, std::string()) {}

UsbDevice::UsbDevice(const DiscoveryRoots& roots, const std::string& requestedNode)
    : UsbDevice(openAdapter(requestedNode, roots)) {}

UsbDevice::UsbDevice(const AdapterOpening& opened) {
    std::memset(rxBuffer, 0, sizeof rxBuffer);
    devicePath = opened.path;
    if (opened.fd < 0) {
        // The reason goes to standard error: standard output keeps the one
        // line the single-adapter programs have always printed here.
        if (!opened.problem.empty()) orv::libraryErrFrom(opened.path) << "[USB] " << opened.problem << std::endl;
        orv::libraryOutFrom(opened.path) << "[USB] Device not found! Try re-plugging the device!" << std::endl;
        std::exit(-1);
    }
    fd = opened.fd;
    configureLine();
    restoreSlot_ = rememberLineToRestore(fd, savedSettings);
}

void UsbDevice::configureLine() {
    tcgetattr(fd, &savedSettings);
    lineSettings = savedSettings;
    lineSettings.c_cflag &= ~(PARENB | CSTOPB | CSIZE);
    lineSettings.c_cflag |= CS8 | CREAD | CLOCAL;
    lineSettings.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHONL | ISIG);
    lineSettings.c_iflag &= ~(IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL);
    lineSettings.c_oflag &= ~(OPOST | ONLCR);
    lineSettings.c_cc[VTIME] = 0;
    lineSettings.c_cc[VMIN] = 0;
    tcsetattr(fd, TCSANOW, &lineSettings);
    const std::lock_guard<std::mutex> hold(lastOpenedSettingsMutex);
    ti_prev = savedSettings;
    tty = lineSettings;
}

UsbDevice::~UsbDevice() {
    forgetLineToRestore(restoreSlot_);
    // Closing must not lower the modem lines: the adapter stays powered up.
    struct termios restored = savedSettings;
    restored.c_cflag &= ~HUPCL;
    tcsetattr(fd, TCSANOW, &restored);
    // The lock belongs to the open file, which a child forked meanwhile
    // shares: closing only our descriptor would leave the adapter locked
    // under this process's name until the child ends.
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

bool UsbDevice::transmit(char* buffer, int length, bool waitForResponse, int timeoutMs) {
    if (!writeRequest(buffer, length, waitForResponse)) return false;
    if (!waitForResponse) return true;
    if (receive(timeoutMs)) return true;
    noteNoResponse();
    return false;
}

bool UsbDevice::transmitIgnoringStrayReply(char* buffer, int length, int timeoutMs, char strayKind, int strayLength) {
    const int64_t answerByNs = monotonic_clock::nowNs() + int64_t(timeoutMs) * 1000 * 1000;
    if (!writeRequest(buffer, length, true)) return false;
    bool answered = receive(timeoutMs);
    while (answered && isStrayReply(strayKind, strayLength)) answered = receiveBefore(timeoutMs, answerByNs);
    if (!answered) noteNoResponse();
    return answered;
}

bool UsbDevice::writeRequest(char* buffer, int length, bool replyAwaited) {
    // A reply cannot come before its request: whatever is waiting now is left
    // over from an earlier exchange (a reply that came late or in pieces) and
    // would be read as this one's.
    if (replyAwaited) tcflush(fd, TCIFLUSH);
    ssize_t written;
    do {
        written = ::write(fd, buffer, size_t(length));
    } while (written == -1 && errno == EINTR);  // a signal is no unplugged adapter
    writeFailed_ = written == -1;
    if (written == -1)
        orv::libraryOutFrom(devicePath) << "[USB] Writing to USB Device failed. Device Unavailable!" << std::endl;
    return written != -1;
}

char UsbDevice::replyByte(int index) {
    const orv::MutexLock hold(rxMutex);
    return index >= 0 && index < RX_BUFFER_SIZE ? rxBuffer[index] : 0;
}

bool UsbDevice::isStrayReply(char strayKind, int strayLength) {
    const orv::MutexLock hold(rxMutex);
    return rxBuffer[0] == strayKind && bytesReceived == strayLength;
}

// An adapter unplugged while its reply was awaited took the request and
// left: the kernel hangs its line up, and a hung-up line stays so. The
// adapter is gone then, before any write has failed.
void UsbDevice::noteNoResponse() {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) lineHungUp_ = true;
    orv::libraryOutFrom(devicePath) << "[USB] Did not receive response from USB Device." << std::endl;
}

bool UsbDevice::receive(int timeoutMs) { return receiveBefore(timeoutMs, NEVER_NS); }

bool UsbDevice::replyInProgress() const {
    if (readingReply_.load()) return true;
    int waiting = 0;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

bool UsbDevice::receiveBefore(int timeoutMs, int64_t giveUpAtNs) {
    const orv::MutexLock hold(rxMutex);
    std::memset(rxBuffer, 0, sizeof rxBuffer);
    bytesReceived = 0;

    // 64 bits so that a huge time-out cannot overflow the microsecond count.
    int64_t budgetUs = int64_t(timeoutMs) * 1000;
    int quiet = 0;
    if (budgetUs <= 0) return false;
    const TimerSlackLowered slack;

    // Reads take whatever is waiting, up to a buffer's worth: a 505-byte
    // update reply read a byte per call costs 505 system calls every 10 ms.
    // The reply ends after the tenth empty read since its first byte. After
    // the first empty read that follows a byte, the link waits out the quiet
    // window from that byte (100 us, or longer at a USB packet boundary: see
    // quietWindowEndNs) in one wakeable wait; the empty reads after it are
    // not slept. While nothing has arrived there is no point in waking every
    // 10 us step: the link sleeps until input or the budget's end in one wait
    // and takes the steps it slept off the budget, so a slow adapter costs no
    // CPU and the time-out is kept to the step.
    bool lateWakeForgiven = false;
    int64_t arrived = 0;  // bytes of this reply, those dropped past the buffer included
    int64_t quietUntilNs = 0;
    int64_t waitFromNs = monotonic_clock::nowNs();
    for (;;) {
        char chunk[RX_BUFFER_SIZE];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            const int kept = int(std::min<ssize_t>(got, RX_BUFFER_SIZE - bytesReceived));
            std::memcpy(rxBuffer + bytesReceived, chunk, size_t(kept));
            bytesReceived += kept;
            if (arrived == 0) readingReply_ = true;
            arrived += got;
            // Quiet windows are measured from the latest byte: the time spent
            // reading a long reply is not quiet on the line.
            const int64_t nowNs = monotonic_clock::nowNs();
            if (nowNs >= giveUpAtNs) break;
            quietUntilNs = quietWindowEndNs(nowNs, arrived);
            waitFromNs = nowNs;
            continue;
        }
        if (got == 0 && arrived > 0) {
            quiet += WAIT_STEP_US;
            if (monotonic_clock::nowNs() < quietUntilNs) waitForInputUntil(fd, std::min(quietUntilNs, giveUpAtNs));
            quietUntilNs = 0;  // the window after this byte is over; the rest of the ten are not slept
        } else {
            // Before the reply, or a failed read: one wait for the whole budget.
            const bool inputWaiting = waitForInputUntil(fd, std::min(waitFromNs + budgetUs * 1000, giveUpAtNs));
            int64_t steps = stepsUsedSince(waitFromNs);
            // Input that is waiting is read, even when this thread woke too late
            // to see it within the budget: the reply came in time. Once only,
            // so that a line that reports input it never delivers still ends.
            if (inputWaiting && !lateWakeForgiven && WAIT_STEP_US * steps >= budgetUs) {
                steps = budgetUs / WAIT_STEP_US - 1;
                lateWakeForgiven = true;
            }
            budgetUs -= WAIT_STEP_US * steps;
            waitFromNs += steps * WAIT_STEP_US * 1000;
        }
        if (quiet >= QUIET_LIMIT || budgetUs <= 0 || monotonic_clock::nowNs() >= giveUpAtNs) break;
    }
    readingReply_ = false;
    return bytesReceived > 0;
}
