// The serial link against the virtual adapter: what a reply is, where it ends,
// and what the link leaves on the line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>

#include <ctime>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "monotonicClock.h"
#include "support.h"
#include "tessel/usbDevice.h"

using namespace testsupport;
using std::chrono::milliseconds;

namespace {

Bytes received(const UsbDevice& link) { return Bytes(link.rxBuffer, link.rxBuffer + link.bytesReceived); }

bool restIsZero(const UsbDevice& link) {
    for (int i = link.bytesReceived; i < UsbDevice::RX_BUFFER_SIZE; ++i) {
        if (link.rxBuffer[i] != 0) return false;
    }
    return true;
}

char resetFrame[2] = {9, 0};

// Runs the calling thread at a modest real-time priority while it lives.
class RealTimeWhileAlive {
public:
    RealTimeWhileAlive() {
        pthread_getschedparam(pthread_self(), &policy_, &saved_);
        sched_param raised{};
        raised.sched_priority = 10;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &raised);
    }
    ~RealTimeWhileAlive() { pthread_setschedparam(pthread_self(), policy_, &saved_); }
    RealTimeWhileAlive(const RealTimeWhileAlive&) = delete;
    RealTimeWhileAlive& operator=(const RealTimeWhileAlive&) = delete;

private:
    int policy_ = SCHED_OTHER;
    sched_param saved_{};
};

// True while the process sits in the wait for input (the link's only
// blocking call between a write and the reply's first byte).
bool waitingForInput(pid_t pid) {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (!(syscall >> number)) return false;
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
}

}  // namespace

TEST(SerialLink, TwoByteReplyLandsAtStartOfZeroedBuffer) {
    AdapterBench bench;
    UsbDevice link(bench.folder.roots());
    ASSERT_TRUE(link.transmit(resetFrame, 2, true, 100));
    EXPECT_EQ(toHex(received(link)), "09 01");
    EXPECT_TRUE(restIsZero(link));
    EXPECT_EQ(bench.adapter.requests(), std::vector<Bytes>{hex("09 00")});
}

TEST(SerialLink, ZeroOrNegativeBudgetReadsNothing) {
    AdapterBench bench;
    UsbDevice link(bench.folder.roots());
    ASSERT_TRUE(link.transmit(resetFrame, 2, false, 0));
    ASSERT_TRUE(eventually([&] { return bench.adapter.replies().size() == 1; }));  // waiting on the line
    for (int budget : {0, -5}) {
        EXPECT_FALSE(link.receive(budget));
        EXPECT_EQ(link.bytesReceived, 0);
        EXPECT_TRUE(restIsZero(link));
    }
    // Nothing was consumed: the waiting reply is still the next one read.
    ASSERT_TRUE(link.receive(100));
    EXPECT_EQ(toHex(received(link)), "09 01");
}

TEST(SerialLink, RepliesWaitingTogetherReadAsOne) {
    AdapterBench bench;
    UsbDevice link(bench.folder.roots());
    char baudrate[2] = {2, 5};
    ASSERT_TRUE(link.transmit(resetFrame, 2, false, 0));
    ASSERT_TRUE(link.transmit(baudrate, 2, false, 0));
    ASSERT_TRUE(eventually([&] { return bench.adapter.replies().size() == 2; }));
    // Nothing is discarded before a request, and the link does not know where
    // a frame ends: both waiting replies come back as one.
    ASSERT_TRUE(link.receive(100));
    EXPECT_EQ(toHex(received(link)), "09 01 02 01");
}

TEST(SerialLink, SilenceGivesFalseAfterTheWholeBudget) {
    AdapterBench bench;
    bench.adapter.faults().onKind(9, sim::Fault::silent());
    UsbDevice link(bench.folder.roots());
    CoutCapture out;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.transmit(resetFrame, 2, true, 100));
    // The budget counts 10 us waits, each at least 10 us long.
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(100));
    EXPECT_EQ(out.text(), "[USB] Did not receive response from USB Device.\n");
    EXPECT_EQ(link.bytesReceived, 0);
}

TEST(SerialLink, ReplyEndsAfterTenQuietReads) {
    AdapterBench bench;
    // Two pieces 20 ms apart: far longer than ten quiet reads, so the first
    // piece is a reply of its own and the second starts the next one.
    bench.adapter.faults().onKind(9, sim::Fault::inPieces(2, 20000));
    UsbDevice link(bench.folder.roots());
    ASSERT_TRUE(link.transmit(resetFrame, 2, true, 100));
    EXPECT_EQ(toHex(received(link)), "09");
    ASSERT_TRUE(link.receive(100));
    EXPECT_EQ(toHex(received(link)), "01");
}

TEST(SerialLink, LongReplyStopsAtBufferEndAndExtraBytesAreDropped) {
    AdapterBench bench;
    bench.adapter.faults().onKind(9, sim::Fault::oversize(700));
    UsbDevice link(bench.folder.roots());
    ASSERT_TRUE(link.transmit(resetFrame, 2, true, 100));
    EXPECT_EQ(link.bytesReceived, UsbDevice::RX_BUFFER_SIZE);
    EXPECT_EQ(toHex(Bytes(link.rxBuffer, link.rxBuffer + 2)), "09 01");
    // The 188 bytes past the buffer did not survive to start the next reply.
    EXPECT_FALSE(link.receive(5));
}

int bytesWaiting(const UsbDevice& link) {
    int waiting = -1;
    return ::ioctl(link.fd, FIONREAD, &waiting) == 0 ? waiting : -1;
}

// A reply whose bytes keep coming when the caller's deadline is reached ends
// there, with what it has, however much more would follow without a pause:
// the update loop's reads and the end frame's drain rely on it. Here the
// deadline has passed before the first read, and the bytes that would follow
// are waiting on the line already: the read takes one buffer's worth of them
// and leaves the rest where they are.
TEST(SerialLink, ReplyStillFlowingAtTheCallersDeadlineEndsThere) {
    AdapterBench bench;
    bench.adapter.faults().onKind(9, sim::Fault::oversize(2000));
    UsbDevice link(bench.folder.roots());
    ASSERT_TRUE(link.transmit(resetFrame, 2, false, 0));
    ASSERT_TRUE(eventually([&] { return bytesWaiting(link) == 2000; }));
    ASSERT_TRUE(link.receiveBefore(100, monotonic_clock::nowNs()));
    EXPECT_EQ(link.bytesReceived, UsbDevice::RX_BUFFER_SIZE);
    EXPECT_EQ(toHex(Bytes(link.rxBuffer, link.rxBuffer + 2)), "09 01");
    EXPECT_EQ(bytesWaiting(link), 2000 - UsbDevice::RX_BUFFER_SIZE);
}

// A reply that arrives in parts is one reply while no gap exceeds its quiet
// window: 100 us after a short part, and, where the bytes so far fill whole
// 64-byte USB packets, 4 ms (a USB full-speed adapter sends a packet it had
// not ready in a later 1 ms USB frame, and may miss two or three of them).
TEST(SerialLink, ReplyWithGapsWithinItsQuietWindowIsReadWhole) {
    const struct {
        const char* name;
        std::size_t length;
        sim::Fault fault;
    } cases[] = {
        {"update reply, last packet a frame late", 505, sim::Fault::usbPackets(64, 1000, {8})},
        {"update reply, two packets late", 505, sim::Fault::usbPackets(64, 1000, {3, 8})},
        {"update reply, last packet three frames late", 505, sim::Fault::usbPackets(64, 3000, {8})},
        {"whole packets only, last one late", 128, sim::Fault::usbPackets(64, 1200, {2})},
        {"whole packets only, last one three frames late", 128, sim::Fault::usbPackets(64, 3000, {2})},
        {"one whole packet, then the short one late", 100, sim::Fault::usbPackets(64, 1000, {2})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdapterBench bench;
        Bytes reply(c.length);
        for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = std::uint8_t(i * 7 + 1);
        reply[0] = 1;
        bench.adapter.setRawPingReply(reply);
        bench.adapter.faults().onKind(1, c.fault);
        UsbDevice link(bench.folder.roots());
        char ping[2] = {1, 0};
        ASSERT_TRUE(link.transmit(ping, 2, true, 100));
        EXPECT_EQ(received(link), reply);
    }
}

// A reply handed over in pieces less than 100 us apart is one reply. The pty
// passes bytes on through a kernel worker that a loaded machine can hold back
// for longer than the 100 us window, so a few tries may split; a link that
// does not wait out the window splits nearly every one. Pieces 40 us apart
// often reach the reader together, which hides a window cut to a few tens of
// microseconds; 60 us apart they arrive apart, and such a window splits them.
TEST(SerialLink, ReplyInPiecesMicrosecondsApartIsReadWhole) {
    // A reader descheduled for longer than the window cannot tell a gap from
    // a pause: read at real-time priority, as the update loop's receiver does.
    const RealTimeWhileAlive realTime;
    Bytes reply(30);
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = std::uint8_t(i * 7 + 1);
    constexpr int tries = 8;
    for (int gapUs : {40, 60}) {
        SCOPED_TRACE("pieces " + std::to_string(gapUs) + " us apart");
        int whole = 0;
        for (int i = 0; i < tries; ++i) {
            AdapterBench bench;
            bench.adapter.setRawPingReply(reply);
            bench.adapter.faults().onKind(1, sim::Fault::inPieces(6, gapUs));
            UsbDevice link(bench.folder.roots());
            char ping[2] = {1, 0};
            ASSERT_TRUE(link.transmit(ping, 2, true, 100));
            if (received(link) == reply) ++whole;
        }
        EXPECT_GE(whole, tries / 2) << whole << " of " << tries << " read whole";
    }
}

// A process paused while it waits for a reply (a debugger, or a machine that
// does not run it for a while) wakes after its budget is spent and finds the
// reply waiting: the reply came in time and is taken, not reported missing.
TEST(SerialLink, ReplyThatArrivedWhileTheReaderWasPausedIsTaken) {
    constexpr int budgetMs = 200;
    constexpr int replyAfterMs = 100;  // room for this thread to pause the reader before it
    for (int attempt = 1;; ++attempt) {
        AdapterBench bench;
        bench.adapter.faults().onKind(9, sim::Fault::late(replyAfterMs));
        Probe probe({LINK_PROBE, bench.folder.roots().dev, bench.folder.roots().sys, "9", std::to_string(budgetMs)});
        ASSERT_GT(probe.pid(), 0);
        ASSERT_TRUE(eventually([&] { return bench.adapter.requestsTaken() == 1 && waitingForInput(probe.pid()); }));
        ASSERT_EQ(::kill(probe.pid(), SIGSTOP), 0);
        const auto pausedAt = std::chrono::steady_clock::now();
        const auto events = bench.adapter.record();  // waits until the held reply is out
        ASSERT_EQ(events.size(), 2u);                // the request and its reply
        if (events[1].time < pausedAt) {
            // This thread was held up for longer than the reply's delay: the
            // reader may have read it before the pause. Try again.
            ASSERT_LT(attempt, 3) << "the reader was never paused before the reply came";
            continue;
        }
        std::this_thread::sleep_until(pausedAt + milliseconds(budgetMs));  // the pause outlasts the budget
        ASSERT_EQ(::kill(probe.pid(), SIGCONT), 0);
        EXPECT_EQ(probe.readLine(), "answered " + toHex(events[1].bytes));
        const int status = probe.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        return;
    }
}

// The link waits at fine resolution while it reads, but the calling thread's
// own timed waits keep the timer slack the caller chose.
TEST(SerialLink, CallersTimerSlackIsTheSameAfterAnExchange) {
    AdapterBench bench;
    UsbDevice link(bench.folder.roots());
    for (unsigned long chosen : {50000UL, 200000UL}) {
        ASSERT_EQ(prctl(PR_SET_TIMERSLACK, chosen, 0UL, 0UL, 0UL), 0);
        ASSERT_TRUE(link.transmit(resetFrame, 2, true, 100));
        EXPECT_FALSE(link.receive(2));
        EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL), int(chosen));
    }
    prctl(PR_SET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);  // back to the thread's default
}

TEST(SerialLink, WriteToVanishedAdapterFails) {
    AdapterBench bench;
    bench.adapter.faults().onKind(9, sim::Fault::vanish());
    UsbDevice link(bench.folder.roots());
    CoutCapture out;
    link.transmit(resetFrame, 2, true, 20);
    ASSERT_TRUE(eventually([&] { return !bench.adapter.isServing(); }));
    EXPECT_FALSE(link.transmit(resetFrame, 2, true, 20));
    EXPECT_NE(out.text().find("[USB] Writing to USB Device failed. Device Unavailable!\n"), std::string::npos)
        << out.text();
}

// An unplugged adapter hangs its line up: every read then returns at once
// with nothing. Such a line must still cost its whole wait and keep no core busy.
TEST(SerialLink, HungUpLineWaitsOutItsBudgetWithoutSpinning) {
    AdapterBench bench;
    UsbDevice link(bench.folder.roots());
    if (ioctl(link.fd, TIOCVHANGUP) != 0) GTEST_SKIP() << "hanging up a line needs root";
    const auto started = std::chrono::steady_clock::now();
    const double cpuBefore = threadCpuSeconds();
    EXPECT_FALSE(link.receive(200));
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(200));
    EXPECT_LT(threadCpuSeconds() - cpuBefore, 0.05);
}

TEST(SerialLink, LineSettingsRawWhileOpenAndRestoredWithoutHangupAfter) {
    AdapterBench bench;
    termios before{};
    ASSERT_EQ(tcgetattr(bench.adapter.slaveFd(), &before), 0);
    before.c_cflag |= HUPCL;  // so that clearing it on close is visible
    ASSERT_EQ(tcsetattr(bench.adapter.slaveFd(), TCSANOW, &before), 0);
    {
        UsbDevice link(bench.folder.roots());
        termios open{};
        tcgetattr(link.fd, &open);
        EXPECT_EQ(open.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(open.c_oflag & OPOST, 0u);
        EXPECT_EQ(open.c_cflag & CSIZE, tcflag_t(CS8));
        EXPECT_EQ(open.c_cc[VMIN], 0);
        EXPECT_EQ(open.c_cc[VTIME], 0);
    }
    expectSettingsRestoredWithoutHangup(bench.adapter.slaveFd(), before);
}

// With the virtual adapter's own side of the line let go, the host's close is
// the line's last, which on a real adapter lowers the modem lines (and may
// reset it) when HUPCL is set, as it is on a fresh CDC-ACM line (a pty starts
// without it, so the test sets it). The link clears it before it closes; a
// plain open and close shows what the adapter would see.
TEST(SerialLink, ClosingTheLineNeverHangsItUp) {
    const struct {
        const char* name;
        std::function<void(const AdapterBench&)> openAndClose;
        std::size_t hangUps;
    } cases[] = {
        {"a plain open and close",
         [](const AdapterBench& bench) {
             const int fd = ::open(bench.adapter.slavePath().c_str(), O_RDWR | O_NOCTTY);
             ASSERT_GE(fd, 0);
             ASSERT_TRUE(eventually([&] { return bench.adapter.slaveFd() < 0; }));
             ::close(fd);
         },
         1},
        {"the link, with an exchange",
         [](const AdapterBench& bench) {
             UsbDevice link(bench.folder.roots());
             ASSERT_TRUE(eventually([&] { return bench.adapter.slaveFd() < 0; }));
             ASSERT_TRUE(link.transmit(resetFrame, 2, true, 100));
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdapterBench bench;
        termios line{};
        ASSERT_EQ(tcgetattr(bench.adapter.slaveFd(), &line), 0);
        line.c_cflag |= HUPCL;
        ASSERT_EQ(tcsetattr(bench.adapter.slaveFd(), TCSANOW, &line), 0);
        ASSERT_TRUE(bench.adapter.letLineGoOnceOpened());
        c.openAndClose(bench);
        EXPECT_EQ(bench.adapter.lineHangUps(), c.hangUps);
    }
}

TEST(SerialLinkDeathTest, NoAdapterEndsProcessWithMessage) {
    DiscoveryRoots empty{"/nonexistent-dev", "/nonexistent-sys"};
    EXPECT_EXIT({ UsbDevice link(empty); }, testing::ExitedWithCode(255), "");
}
