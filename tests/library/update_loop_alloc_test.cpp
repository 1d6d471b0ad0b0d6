// The update loop allocates nothing per cycle, and an exchange on the caller's
// thread nothing per exchange. Global operator new is replaced in this
// executable only, so the other tests keep the ordinary allocator.
//
// What is counted: the virtual adapter serves from a thread of this same
// process and allocates for every frame it records, so a process-wide count
// would measure the test equipment. Instead each allocation asks whether it
// runs on the loop's transmitter or receiver thread (their pthread ids, taken
// from the std::thread handles right after begin()), and only those count.
// Allocations a loop thread made before its id was published are warm-up and
// are excluded anyway by taking the first reading after a settling period.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "support.h"
#include "tessel/tessel.h"

namespace {

std::atomic<pthread_t> transmitterId{pthread_t()};
std::atomic<pthread_t> receiverId{pthread_t()};
std::atomic<long> loopAllocations{0};

void countIfLoopThread() {
    const pthread_t self = pthread_self();
    if (pthread_equal(self, transmitterId.load()) || pthread_equal(self, receiverId.load())) ++loopAllocations;
}

}  // namespace

// GCC sees free() on what its inliner knows came from new and warns; here both
// ends are these replacements, built on malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    countIfLoopThread();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

TEST(UpdateModeAllocation, LoopThreadsAllocateNothingOnceRunning) {
    using namespace std::chrono_literals;
    testsupport::AdapterBench bench;
    orv::Tessel tessel(orv::CAN_BAUD_1M, false, bench.folder.roots());
    for (std::uint16_t id : {10, 11, 12}) {
        bench.adapter.bus().addDrive(id);
        ASSERT_TRUE(tessel.addDx45(id));
        ASSERT_TRUE(tessel.controlDx45Enable(id, true));
        ASSERT_TRUE(tessel.controlDx45Mode(id, orv::VELOCITY));
        tessel.getDx45FromList(id).setVelocityControllerParams(1, 2, 3, 4);
    }

    ASSERT_TRUE(tessel.begin());
    transmitterId = tessel.transmitterThread.native_handle();
    receiverId = tessel.receiverThread.native_handle();
    std::this_thread::sleep_for(200ms);  // warm-up
    const std::size_t framesBefore = bench.adapter.updateSide().arrivals().size();
    const int receivedBefore = tessel.msgsReceived.load();
    const long before = loopAllocations.load();
    std::this_thread::sleep_for(500ms);
    const long after = loopAllocations.load();
    const int receivedAfter = tessel.msgsReceived.load();
    const std::size_t framesAfter = bench.adapter.updateSide().arrivals().size();
    transmitterId = pthread_t();
    receiverId = pthread_t();
    ASSERT_TRUE(tessel.end());

    // Both threads did run in the window: the adapter received update frames,
    // and the receiver handed replies to the drives.
    EXPECT_GT(framesAfter - framesBefore, 10u);
    EXPECT_GT(receivedAfter - receivedBefore, 10);
    EXPECT_EQ(after - before, 0);
}

// The counter itself: an allocation on a watched thread is seen.
TEST(UpdateModeAllocation, CounterSeesAllocationsOnAWatchedThread) {
    const long before = loopAllocations.load();
    std::thread worker([] {
        transmitterId = pthread_self();
        int* volatile kept = new int(7);  // volatile: the pair may not be elided
        delete kept;
        transmitterId = pthread_t();
    });
    worker.join();
    EXPECT_EQ(loopAllocations.load() - before, 1);
}

// A result carries its message in a buffer of its own: the try forms, failed
// ones included, allocate nothing on the calling thread (they print nothing;
// printing through a capture would allocate in the capture).
TEST(ExchangeAllocation, TryFormsAllocateNothingOnTheCallersThread) {
    testsupport::AdapterBench bench;
    orv::Tessel tessel(orv::CAN_BAUD_1M, false, bench.folder.roots());
    // Answers every frame, the pass-through's payload included.
    bench.adapter.bus().addDrive(10).setFixedAnswer(testsupport::Bytes{'O', 'K', 0});
    ASSERT_TRUE(tessel.addDx45(10));
    const char payload[5] = {char(0xA1), 0x00, 0x50, 0x00, 0x08};
    char answer[64] = {};
    char text[64] = {};
    const auto exchanges = [&] {
        int failures = 0;
        failures += !tessel.tryConfigDx45Blink(10);
        failures += !tessel.tryControlDx45Enable(10, true);
        failures += !tessel.tryControlDx45Mode(10, orv::VELOCITY);
        failures += !tessel.tryConfigDx45SetCurrentLimit(10, 2.5f);
        failures += !tessel.trySetupDx45Diagnostic(10, text, sizeof text);
        failures += !tessel.tryConfigTesselBaudrate(orv::CAN_BAUD_1M);
        failures += !tessel.trySengGenericFDCanFrame(10, 5, payload, answer, 50);
        // Failures format their message.
        failures += !tessel.tryControlDx45Mode(99, orv::VELOCITY);              // not registered
        failures += !tessel.tryConfigDx45Can(10, 20, orv::CAN_BAUD_2M, 70000);  // watchdog too large
        return failures;
    };
    ASSERT_EQ(exchanges(), 2);  // warm-up, and the two failures fail

    const long before = loopAllocations.load();
    transmitterId = pthread_self();
    const int failures = exchanges();
    transmitterId = pthread_t();
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(loopAllocations.load() - before, 0);
}
