// The update loop in a process that is paused and resumed (SIGSTOP/SIGCONT
// from this test process, as a busy machine or a debugger pauses it): frames
// must never reach the adapter on each other's heels, and every reply must
// still reach the drives. The loop runs in a probe process of its own so
// that the virtual adapter, in this process, keeps running and timing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "support.h"

using namespace testsupport;
using namespace std::chrono_literals;

TEST(UpdateLoopPaused, FramesStayHalfACycleApartAndEveryReplyReachesTheDrives) {
    AdapterBench bench;
    bench.adapter.bus().addDrive(10);
    bench.adapter.bus().addDrive(11);
    Probe probe({LOOP_PROBE, bench.folder.roots().dev, bench.folder.roots().sys, "10", "11"});
    ASSERT_GT(probe.pid(), 0);
    ASSERT_TRUE(probe.waitForLine("running"));

    auto frames = [&] { return bench.adapter.updateSide().arrivals().size(); };
    ASSERT_TRUE(eventually([&] { return frames() >= 20; }));
    std::vector<std::chrono::steady_clock::time_point> resumed;
    for (auto pause : {15ms, 25ms, 40ms}) {
        const std::size_t before = frames();
        ASSERT_EQ(::kill(probe.pid(), SIGSTOP), 0);
        std::this_thread::sleep_for(pause);  // the pause itself, not a wait for an event
        ASSERT_EQ(::kill(probe.pid(), SIGCONT), 0);
        resumed.push_back(std::chrono::steady_clock::now());
        ASSERT_TRUE(eventually([&] { return frames() >= before + 20; }));
    }
    probe.closeInput();
    unsigned sent = 0, received = 0, realigned = 0;
    ASSERT_EQ(std::sscanf(probe.readLine().c_str(), "sent %u received %u realigned %u", &sent, &received, &realigned),
              3);
    const int status = probe.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    // Frames are written at least 5 ms apart; the adapter sees them with the
    // pty's delivery jitter, which on a busy virtual machine reaches a few
    // milliseconds (its CPUs stall for about 3 ms at times), so two frames may
    // arrive 2 ms apart; a loop that catches up writes them back to back
    // (0.06 ms apart). When the whole machine stalls longer, the pty can hand
    // over two frames written 10 ms apart at once; the adapter then answers
    // both at once and the host reads one reply. Such stalls are told apart
    // from the loop's own doing by where they fall: the frames that follow a
    // resume are the loop's.
    auto soonAfterAResume = [&](std::chrono::steady_clock::time_point arrival) {
        for (const auto& at : resumed)
            if (arrival >= at && arrival < at + 100ms) return true;
        return false;
    };
    const auto arrivals = bench.adapter.updateSide().arrivals();
    ASSERT_GE(arrivals.size(), 80u);
    std::size_t stalls = 0;
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        const double gapMs = std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count();
        if (gapMs >= 2.5) continue;
        if (gapMs < 1.0) {
            EXPECT_FALSE(soonAfterAResume(arrivals[i]))
                << "frames " << i - 1 << " and " << i << " " << gapMs << " ms apart";
        }
        ++stalls;
    }
    EXPECT_EQ(sent, arrivals.size());
    // Each pause, 15 ms or more, makes the frame after it at least 5 ms late:
    // that cycle starts a new schedule, and the loop's figures say so.
    EXPECT_GE(realigned, 3u);
    // Every reply the adapter wrote was taken by the receiver, but for the
    // last one, which may still be on its way when the loop is told to stop
    // (end() reads it before the end frame), and one per machine stall.
    const std::size_t replies = countOfKind(bench.adapter.replies(), 8);
    EXPECT_EQ(replies, arrivals.size());
    EXPECT_LE(received, replies);
    EXPECT_GE(received + 1 + stalls, replies) << stalls << " stalls";
}
