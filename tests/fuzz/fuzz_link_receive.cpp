// Fuzzes the link's reply reading (UsbDevice::receive) on a real pty whose
// adapter end this harness writes. The input chooses the reply budget, the
// bytes, the pieces they come in and the gaps between the pieces (a few
// hundred microseconds at most, some longer than the link's quiet window).
//
// What must hold whatever the timing:
// - a reply is never longer than the 512-byte buffer, the buffer behind it is
//   zero, and receive() is true exactly when a byte came;
// - replies taken one after the other are consecutive pieces of the stream:
//   no byte is lost, doubled or reordered between them (until a reply fills
//   the buffer, whose dropped tail is not visible here);
// - bytes that were all waiting before the read are read whole, the first 512
//   kept and the rest drained, so nothing is left to start the next reply.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "fuzz_input.h"
#include "pty_link.h"
#include "support.h"
#include "tessel/usbDevice.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxStream = 1200;  // well inside the pty's 4 KiB line buffer
constexpr long kMaxTotalGapUs = 5000;     // keeps one input's run short
constexpr int kMaxPieceGapUs = 630;

struct Piece {
    Bytes bytes;
    long gapUsBefore = 0;
};

struct Plan {
    bool preload = false;  // everything written before the read starts
    int timeoutMs = 1;
    std::vector<Piece> pieces;
    Bytes stream;  // all pieces in order
};

Plan decode(fuzz::FuzzInput& in) {
    Plan plan;
    const std::uint8_t head = in.byte();
    plan.preload = (head & 0x80) != 0;
    plan.timeoutMs = 1 + (head & 7);
    long totalGapUs = 0;
    while (!in.empty() && plan.stream.size() < kMaxStream) {
        Piece piece;
        const std::size_t size = 1 + std::size_t(in.byte());
        long gapUs = long(in.below(kMaxPieceGapUs / 10 + 1)) * 10;
        if (totalGapUs + gapUs > kMaxTotalGapUs) gapUs = 0;
        totalGapUs += gapUs;
        piece.gapUsBefore = gapUs;
        piece.bytes = in.bytes(std::min(size, kMaxStream - plan.stream.size()));
        if (piece.bytes.empty()) break;
        plan.stream.insert(plan.stream.end(), piece.bytes.begin(), piece.bytes.end());
        plan.pieces.push_back(std::move(piece));
    }
    return plan;
}

void sleepUs(long us) {
    if (us <= 0) return;
    const timespec t{0, us * 1000};
    nanosleep(&t, nullptr);
}

[[noreturn]] void fail(const char* what, std::size_t at = 0) {
    std::fprintf(stderr, "link fuzz: %s (at %zu)\n", what, at);
    std::abort();
}

// The link under test, made once through discovery; every input then gets a
// fresh pty of its own (same line settings), so bytes of an earlier input that
// the kernel delivers late can never reach a later one.
struct LinkUnderTest {
    sim::PtyLink firstPty;
    std::optional<testsupport::DiscoveryFolder> folder{std::in_place, firstPty.slavePath()};
    UsbDevice device{folder->roots()};

    // The process ends without destroying this object, so the discovery
    // folder, needed only to open the device, is removed as soon as it is open.
    LinkUnderTest() { folder.reset(); }
};

LinkUnderTest& link() {
    static LinkUnderTest* instance = new LinkUnderTest;  // lives as long as the process
    return *instance;
}

class FreshLine {
public:
    explicit FreshLine(UsbDevice& device) : device_(device), savedFd_(device.fd) {
        fd_ = ::open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) fail("cannot open a fresh pty");
        termios settings;
        tcgetattr(savedFd_, &settings);
        tcsetattr(fd_, TCSANOW, &settings);
        device_.fd = fd_;
    }
    ~FreshLine() {
        device_.fd = savedFd_;
        ::close(fd_);
    }
    FreshLine(const FreshLine&) = delete;
    FreshLine& operator=(const FreshLine&) = delete;

    sim::PtyLink& adapterEnd() { return pty_; }
    int waitingOnHostSide() const {
        int count = 0;
        ioctl(fd_, TIOCINQ, &count);
        return count;
    }

private:
    UsbDevice& device_;
    int savedFd_;
    sim::PtyLink pty_;
    int fd_ = -1;
};

// Checks one reply against the stream from `pos`; returns false once a reply
// filled the buffer (its dropped tail hides where the next one starts).
bool checkReply(const UsbDevice& device, bool got, const Bytes& stream, std::size_t& pos) {
    const int n = device.bytesReceived;
    if (n < 0 || n > UsbDevice::RX_BUFFER_SIZE) fail("reply length outside the buffer", std::size_t(n));
    if (got != (n > 0)) fail("receive() result disagrees with the byte count", std::size_t(n));
    for (int i = n; i < UsbDevice::RX_BUFFER_SIZE; ++i) {
        if (device.rxBuffer[i] != 0) fail("buffer not clear behind the reply", std::size_t(i));
    }
    if (pos + std::size_t(n) > stream.size()) fail("more bytes read than were written", pos);
    if (n > 0 && std::memcmp(device.rxBuffer, stream.data() + pos, std::size_t(n)) != 0) {
        fail("reply is not the next piece of the stream", pos);
    }
    pos += std::size_t(n);
    return n < UsbDevice::RX_BUFFER_SIZE;
}

void runPreloaded(UsbDevice& device, FreshLine& line, const Plan& plan) {
    for (const Piece& piece : plan.pieces) line.adapterEnd().writeAll(piece.bytes);
    // The pty hands bytes over asynchronously; start once all are waiting.
    for (int tries = 0; line.waitingOnHostSide() < int(plan.stream.size()); ++tries) {
        if (tries > 2000) return;  // never seen; not the link's fault
        sleepUs(50);
    }
    const bool got = device.receive(plan.timeoutMs);
    std::size_t pos = 0;
    checkReply(device, got, plan.stream, pos);
    const std::size_t expected = std::min(plan.stream.size(), std::size_t(UsbDevice::RX_BUFFER_SIZE));
    if (pos != expected) fail("bytes that were all waiting were not read whole", pos);
    if (line.waitingOnHostSide() != 0) fail("bytes beyond the buffer left on the line", plan.stream.size());
}

void runStreamed(UsbDevice& device, FreshLine& line, const Plan& plan) {
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        for (const Piece& piece : plan.pieces) {
            sleepUs(piece.gapUsBefore);
            line.adapterEnd().writeAll(piece.bytes);
        }
        writerDone = true;
    });
    std::size_t pos = 0;
    bool checking = true;
    for (;;) {
        const bool done = writerDone;
        const bool got = device.receive(plan.timeoutMs);
        if (checking) checking = checkReply(device, got, plan.stream, pos);
        if (!got && done) break;
    }
    writer.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const Plan plan = decode(in);
    UsbDevice& device = link().device;
    FreshLine line(device);
    if (plan.preload) {
        runPreloaded(device, line, plan);
    } else {
        runStreamed(device, line, plan);
    }
    return 0;
}
