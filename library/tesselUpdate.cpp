// Update mode: between begin() and end() a transmitter thread writes one update
// frame every 10 ms and a receiver thread hands each drive its response record.
// While the loop runs, the receiver thread is the only reader of the link:
// every other operation that awaits a reply is refused (see
// refusedInUpdateMode), so no reply can reach the wrong reader.
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "monotonicClock.h"
#include "tessel.h"

namespace orv {

namespace {

constexpr int BEGIN_TIMEOUT_MS = 10;
constexpr int END_TIMEOUT_MS = 10;
constexpr int UPDATE_REPLY_BUDGET_MS = 100;
constexpr int STALE_REPLY_BUDGET_MS = 2;
constexpr int RECORD_SIZE = 36;
constexpr int64_t CYCLE_NS = 10 * 1000 * 1000;
constexpr int64_t SPIN_BEFORE_DEADLINE_NS = 2 * 1000 * 1000;

// A timer wake-up on an idle virtual CPU can come milliseconds late, so the
// thread sleeps until shortly before the cycle's start and spins the rest:
// about a fifth of a core buys frames within microseconds of their schedule.
void sleepUntil(int64_t deadlineNs) {
    const timespec early = monotonic_clock::toTimespec(deadlineNs - SPIN_BEFORE_DEADLINE_NS);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &early, nullptr) == EINTR) {
    }
    while (monotonic_clock::nowNs() < deadlineNs) {
    }
}

}  // namespace

int64_t getTimestamp() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool Tessel::inUpdateMode() { return mode == UPDATE; }

bool Tessel::inConfigMode() { return mode == CONFIG; }

// addDx45 keeps the list within the frame's limit; the bound also holds for a
// list that was filled another way.
size_t Tessel::drivesInLoop() const { return std::min(dx45s.size(), size_t(MAX_UPDATE_DRIVES)); }

bool Tessel::refusedInUpdateMode(const char* operation) {
    if (mode != UPDATE) return false;
    vout() << "Cannot run '" << operation << "' in update mode." << std::endl;
    return true;
}

bool Tessel::begin() {
    if (mode == UPDATE) {
        vout() << "Cannot run 'begin', already in update mode." << std::endl;
        return false;
    }
    char frame[2] = {char(BUS_FRAME_BEGIN), 0};
    if (!usb->transmit(frame, sizeof frame, true, BEGIN_TIMEOUT_MS)) {
        vout() << "Failed to begin auto update loop mode" << std::endl;
        return false;
    }
    vout() << "Begginig auto update loop mode" << std::endl;
    mode = UPDATE;
    shouldStopReceiver = false;
    shouldStopTransmitter = false;
    msgsReceived = 0;
    msgsSent = 0;
    transmitterThread = std::thread(&Tessel::transmit, this);
    receiverThread = std::thread(&Tessel::receive, this);
    return true;
}

bool Tessel::end() {
    if (mode == CONFIG) return false;
    stopLoopAndSendEnd();
    return true;
}

// Stops both loops (the transmitter first, so no update frame can follow the
// end frame), then tells the adapter. mode stays UPDATE when the adapter does
// not answer; the threads are gone either way.
void Tessel::stopLoopAndSendEnd() {
    shouldStopReceiver = true;
    shouldStopTransmitter = true;
    if (transmitterThread.joinable()) transmitterThread.join();
    if (receiverThread.joinable()) receiverThread.join();
    // The reply to the last update frame may still be on its way; read it now
    // so that it is not taken for the end frame's reply, nor for a later one.
    while (usb->receive(STALE_REPLY_BUDGET_MS) && usb->rxBuffer[0] == BUS_FRAME_UPDATE) {
    }
    char frame[2] = {char(BUS_FRAME_END), 0};
    if (usb->transmit(frame, sizeof frame, true, END_TIMEOUT_MS)) mode = CONFIG;
    vout() << "Ending auto update loop mode" << std::endl;
}

void Tessel::transmitNewStdFrame() {
    char frame[1 + RECORD_SIZE * MAX_UPDATE_DRIVES];
    frame[0] = char(BUS_FRAME_UPDATE);
    const size_t drives = drivesInLoop();
    for (size_t i = 0; i < drives; ++i) {
        dx45s[i].__updateCommandFrame();
        const StdDx45CommandFrame_t record = dx45s[i].__commandFrameCopy();
        std::memcpy(frame + 1 + RECORD_SIZE * i, &record, RECORD_SIZE);
    }
    usb->transmit(frame, int(1 + RECORD_SIZE * drives), false, 0);
}

// Cycles are kept on an absolute schedule so that the frame's own cost and
// sleep overshoot do not add up into drift. A loop that falls a whole cycle
// behind starts a new schedule instead of sending a burst to catch up.
void Tessel::transmit() {
    if (shouldStopTransmitter) return;
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    int64_t next = monotonic_clock::nowNs();
    do {
        transmitNewStdFrame();
        ++msgsSent;
        next += CYCLE_NS;
        const int64_t now = monotonic_clock::nowNs();
        if (now - next > CYCLE_NS) next = now;
        sleepUntil(next);
    } while (!shouldStopTransmitter);
}

void Tessel::receive() {
    if (shouldStopReceiver) return;
    const size_t drives = drivesInLoop();
    do {
        if (usb->receive(UPDATE_REPLY_BUDGET_MS) && usb->rxBuffer[0] == BUS_FRAME_UPDATE) {
            for (size_t i = 0; i < drives; ++i) {
                StdDx45ResponseFrame_t record;
                std::memcpy(&record, usb->rxBuffer + 1 + RECORD_SIZE * i, RECORD_SIZE);
                dx45s[i].__updateResponseData(&record);
            }
            ++msgsReceived;
        }
    } while (!shouldStopReceiver);
}

}  // namespace orv
