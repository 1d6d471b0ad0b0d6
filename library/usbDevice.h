// Serial link to the adapter: finds the adapter among the CDC-ACM nodes by its
// USB alias, puts the line into raw mode, writes request frames and collects
// reply frames into one fixed buffer. It knows nothing of what the bytes mean.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// Where discovery looks. The shipped program always uses the real paths; tests
// point it at a folder of their own.
struct DiscoveryRoots {
    std::string dev = "/dev";
    std::string sys = "/sys";
};

// The line settings as the link found them and as it runs them; process-wide,
// so there is one UsbDevice at a time.
extern struct termios tty;
extern struct termios ti_prev;

// True when stat() succeeds on the path, whatever kind of object it names.
bool fileExists(std::string& path);

// Finds the first /dev/ttyACM0..9 whose sysfs alias starts with the adapter's
// USB identity and opens it. Stores the descriptor (or -1) in *fdOut and
// returns the node path, or "" when no adapter matched.
std::string open_device(int* fdOut);
std::string open_device(int* fdOut, const DiscoveryRoots& roots);

/// Puts the line settings found when the adapter was opened back on the line
/// (without hanging up), if an adapter is open. Async-signal-safe: a program
/// that ends on a signal calls it from its handler, then ends with the
/// signal's default action, so that the line is not left in raw mode.
void restoreLineSettings();

class UsbDevice {
public:
    static constexpr int RX_BUFFER_SIZE = 512;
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
    UsbDevice();
    explicit UsbDevice(const DiscoveryRoots& roots);
    // Restores the saved line settings (without hanging up) and closes.
    ~UsbDevice();

    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    // One write of `length` bytes; when waitForResponse, then receive().
    // Before a write that awaits a reply, input left over from earlier
    // exchanges is discarded: only call it so while no other thread reads.
    // False (with a "[USB] ..." line) when the write fails or no reply came.
    bool transmit(char* buffer, int length, bool waitForResponse, int timeoutMs);

    // Collects one reply into rxBuffer/bytesReceived. The budget is counted in
    // 10-microsecond steps of waiting for input; the reply ends after ten empty
    // reads once it has begun. Bytes beyond the buffer's 512 are dropped (the
    // reply is still read to its end so they cannot start the next one).
    // True when at least one byte arrived.
    bool receive(int timeoutMs);
    // The same read, which also ends once the monotonic clock (nanoseconds)
    // reaches giveUpAtNs, inside a reply that keeps flowing too.
    bool receiveBefore(int timeoutMs, int64_t giveUpAtNs);

    // True when the latest write failed: the adapter is gone (unplugged).
    bool deviceUnavailable() const { return writeFailed_.load(); }

    // True while a reply is waiting unread or a receive is reading one (from
    // its first byte until it returns). Safe to call from any thread.
    bool replyInProgress() const;

    char rxBuffer[RX_BUFFER_SIZE];
    int bytesReceived = 0;
    int fd = -1;
    std::string devicePath;
    std::mutex rxMutex;

private:
    void configureLine();

    std::atomic<bool> readingReply_{false};
    std::atomic<bool> writeFailed_{false};
};
