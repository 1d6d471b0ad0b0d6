// Update mode: between begin() and end() a transmitter thread writes one update
// frame every 10 ms and a receiver thread hands each drive its response record.
// While the loop threads run, the receiver thread is the only reader of the
// link: every other operation that awaits a reply is refused then (see
// refusedInUpdateMode), so no reply can reach the wrong reader.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "cyclePacer.h"
#include "groupSlot.h"
#include "loopThreads.h"
#include "monotonicClock.h"
#include "tessel/tessel.h"

namespace orv {

namespace {

constexpr int BEGIN_TIMEOUT_MS = 10;
constexpr int END_TIMEOUT_MS = 10;
constexpr int UPDATE_REPLY_BUDGET_MS = 100;
constexpr int STALE_REPLY_BUDGET_MS = 2;
// All the reading of stale update replies before the end frame takes at most
// one update budget, however many the adapter keeps sending.
constexpr int64_t STALE_REPLIES_LIMIT_NS = int64_t(UPDATE_REPLY_BUDGET_MS) * 1000 * 1000;
// A reply that flows for longer than this is no update reply (505 bytes take
// well under a millisecond); ending the read there keeps the receiver, and so
// end(), from waiting on an adapter that never falls quiet.
constexpr int64_t UPDATE_READ_LIMIT_NS = 2 * int64_t(UPDATE_REPLY_BUDGET_MS) * 1000 * 1000;
using loop_threads::PENDING_REPLY_WAIT_NS;
using loop_threads::RECEIVER_START_WAIT_NS;
using loop_threads::waitWhile;
using wire::RECORD_SIZE;

// A reply still unread, or still being read, when the next frame goes out can
// be joined by that frame's reply and read as one. That happens when the whole
// process was paused just as a reply came in: both threads resume together.
// So the transmitter lets the receiver take such a reply first (briefly: it
// never waits for a reply to come).
void letReceiverTakePendingReply(const UsbDevice& usb) {
    waitWhile([&] { return usb.replyInProgress(); }, PENDING_REPLY_WAIT_NS);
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

bool Tessel::loopThreadsRunning() const { return transmitterThread.joinable() || receiverThread.joinable(); }

// After an end whose end frame went unanswered the mode stays UPDATE but the
// threads are gone and the link has no other reader: a reset must get through.
bool Tessel::refusedInUpdateMode(const char* operation) {
    if (!loopThreadsRunning()) return false;
    vout() << "Cannot run '" << operation << "' in update mode." << std::endl;
    return true;
}

bool Tessel::begin() { return bool(startLoop(true)); }

Result Tessel::tryBegin() { return startLoop(false); }

// begin() with its lines, tryBegin() without them: the lines fall between the
// steps (the loop's threads may print as soon as they run), so both forms run
// this one sequence.
Result Tessel::startLoop(bool printLines, std::shared_ptr<detail::GroupSlot> group) {
    const auto say = [&]() -> std::ostream& { return printLines ? vout() : nocout; };
    if (mode == UPDATE) {
        const Result refused = Result::failed(Failure::InUpdateMode, "Cannot run 'begin', already in update mode.");
        say() << refused.message() << std::endl;
        return refused;
    }
    wire::ShortFrame frame = wire::beginFrame();
    const Result answered = exchange("begin", frame.data(), frame.size(), BEGIN_TIMEOUT_MS);
    if (!answered) {
        say() << "Failed to begin auto update loop mode" << std::endl;
        return answered;
    }
    say() << "Begginig auto update loop mode" << std::endl;
    mode = UPDATE;
    shouldStopReceiver = false;
    shouldStopTransmitter = false;
    msgsReceived = 0;
    msgsSent = 0;
    resetLoopFigures();
    receiverStarted = false;
    if (group) {
        // The group's transmitter writes this bus's frames; the bus keeps its receiver.
        groupSlot_ = std::move(group);
        receiverThread = std::thread(&Tessel::receive, this);
        if (!loop_threads::raiseToRealTime(receiverThread))
            say() << "No real-time priority for the update loop: its frames may be late on a busy machine."
                  << std::endl;
        return Result::success();
    }
    std::string invalidSpin;
    fixedLoopSpinNs = loop_threads::fixedSpinFromEnvironment(invalidSpin);
    if (!invalidSpin.empty()) {
        say() << loop_threads::LOOP_SPIN_VARIABLE << "='" << invalidSpin
              << "' is not a number of microseconds from 0 to " << LOOP_MINIMUM_FRAME_GAP_NS / 1000
              << ": the loop spins as it learns." << std::endl;
    }
    transmitterThread = std::thread(&Tessel::transmit, this);
    receiverThread = std::thread(&Tessel::receive, this);
    const bool transmitterRaised = loop_threads::raiseToRealTime(transmitterThread);
    if (!loop_threads::raiseToRealTime(receiverThread) || !transmitterRaised) {
        say() << "No real-time priority for the update loop: its frames may be late on a busy machine." << std::endl;
    }
    return Result::success();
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
    // A bus of a group: the group's transmitter writes no more frames to it
    // once it let go of the slot.
    if (groupSlot_) groupSlot_->leave();
    shouldStopReceiver = true;
    shouldStopTransmitter = true;
    if (transmitterThread.joinable()) transmitterThread.join();
    if (receiverThread.joinable()) receiverThread.join();
    groupSlot_.reset();
    // The reply to the last update frame may still be on its way; read it now
    // so that it is not taken for the end frame's reply, nor for a later one.
    // Bounded in time: an adapter that never stops sending them cannot keep
    // end() from returning.
    const int64_t giveUpNs = monotonic_clock::nowNs() + STALE_REPLIES_LIMIT_NS;
    while (usb->receiveBefore(STALE_REPLY_BUDGET_MS, giveUpNs) && usb->replyByte(0) == BUS_FRAME_UPDATE &&
           monotonic_clock::nowNs() < giveUpNs) {
    }
    // A reply to the last update frame that comes later still is no answer.
    // It is told by its kind and its length together: any other reply is
    // one, also one that begins with the update kind.
    wire::ShortFrame frame = wire::endFrame();
    const int updateReplyLength = int(wire::updateFrameSize(drivesInLoop()));
    if (usb->transmitIgnoringStrayReply(reinterpret_cast<char*>(frame.data()), int(frame.size()), END_TIMEOUT_MS,
                                        char(BUS_FRAME_UPDATE), updateReplyLength))
        mode = CONFIG;
    vout() << "Ending auto update loop mode" << std::endl;
}

UpdateLoopFigures Tessel::loopFigures() const {
    UpdateLoopFigures figures;
    figures.framesWritten = loopCounters.framesWritten.load();
    figures.failedWrites = loopCounters.failedWrites.load();
    figures.repliesRead = loopCounters.repliesRead.load();
    figures.shortReplies = loopCounters.shortReplies.load();
    figures.otherKindReplies = loopCounters.otherKindReplies.load();
    figures.realignedCycles = loopCounters.realignedCycles.load();
    figures.joinedReplies = loopCounters.joinedReplies.load();
    figures.droppedRecords = loopCounters.droppedRecords.load();
    figures.lastReplyNs = loopCounters.lastReplyNs.load();
    figures.replyBacklog = int64_t(figures.framesWritten) - int64_t(figures.repliesRead);
    figures.replyLagMs = std::max<int64_t>(figures.replyBacklog, 0) * (LOOP_CYCLE_NS / 1000000);
    return figures;
}

// Called by begin() before the threads start; the list does not change
// while they run.
void Tessel::resetLoopFigures() {
    loopCounters.framesWritten = 0;
    loopCounters.failedWrites = 0;
    loopCounters.repliesRead = 0;
    loopCounters.shortReplies = 0;
    loopCounters.otherKindReplies = 0;
    loopCounters.realignedCycles = 0;
    loopCounters.joinedReplies = 0;
    loopCounters.droppedRecords = 0;
    loopCounters.lastReplyNs = 0;
    for (Dx45& drive : dx45s) drive.__resetFreshness();
}

void Tessel::transmitNewStdFrame() { writeUpdateFrame(); }

bool Tessel::writeUpdateFrame() {
    uint8_t frame[wire::MAX_UPDATE_FRAME_SIZE];
    const size_t drives = drivesInLoop();
    const size_t length = wire::startUpdateFrame(frame, drives);
    for (size_t i = 0; i < drives; ++i) {
        dx45s[i].__updateCommandFrame();
        const StdDx45CommandFrame_t record = dx45s[i].__commandFrameCopy();
        wire::putUpdateRecord(frame, i, &record);
    }
    const bool written = usb->transmit(reinterpret_cast<char*>(frame), int(length), false, 0);
    ++(written ? loopCounters.framesWritten : loopCounters.failedWrites);
    return written;
}

// Starting a thread can take milliseconds on a busy machine; a first reply
// that waits that long for its reader can be joined by the second one.
void Tessel::waitForReceiverToStart() {
    waitWhile([this] { return !receiverStarted && !shouldStopTransmitter; }, RECEIVER_START_WAIT_NS);
}

// The schedule is absolute, so the frame's own cost and sleep overshoot do not
// add up into drift; see CyclePacer for how a late cycle is handled.
void Tessel::transmit() {
    if (shouldStopTransmitter) return;
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    waitForReceiverToStart();
    CyclePacer pacer(LOOP_CYCLE_NS, LOOP_MINIMUM_FRAME_GAP_NS);
    if (fixedLoopSpinNs >= 0) pacer.fixSpinMargin(fixedLoopSpinNs);
    pacer.start(monotonic_clock::nowNs());
    do {
        letReceiverTakePendingReply(*usb);
        transmitNewStdFrame();
        // Timed after the write: a pause between the clock and the write can
        // then only widen the gap to the next frame, never narrow it.
        if (pacer.frameWritten(monotonic_clock::nowNs())) ++loopCounters.realignedCycles;
        ++msgsSent;
        pacer.waitForNextDeadline();
    } while (!shouldStopTransmitter);
}

// A drive is handed only a record that arrived whole within one update reply:
// a reply cut inside a record would give that drive its real id and zeros for
// values it never measured, or, read together with the next reply, values
// that are partly the next reply's. Records a short reply does not reach at
// all read as the link's zeros, which no drive takes as its own.
void Tessel::receive() {
    receiverStarted = true;
    if (shouldStopReceiver) return;
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const size_t drives = drivesInLoop();
    do {
        const int64_t giveUpNs = monotonic_clock::nowNs() + UPDATE_READ_LIMIT_NS;
        if (!usb->receiveBefore(UPDATE_REPLY_BUDGET_MS, giveUpNs)) continue;
        const MutexLock reply(usb->rxMutex);
        if (usb->rxBuffer[0] == BUS_FRAME_UPDATE) {
            handOutUpdateReply(drives, 0, monotonic_clock::nowNs());
        } else {
            ++loopCounters.otherKindReplies;
            // The rest of a reply that came late, maybe with the next one behind it.
            const size_t replyStart = firstWholeReplyStartIn(drives);
            if (replyStart > 0) handOutUpdateReply(drives, replyStart, monotonic_clock::nowNs());
        }
    } while (!shouldStopReceiver);
}

// A read of exactly one whole reply's length is taken as that reply, as it
// comes from an adapter that keeps pace. A read of any other length is what it
// can be: a reply cut short, on its own or followed by more replies, which the
// link reads as one when they follow each other within its quiet window (or
// when the receiver was late and found them all waiting). Each reply begins
// with the update kind and the first drive's id, so the read is split there,
// and every drive gets the records that lie whole within one reply, in the
// order they came. Two cut replies whose lengths add up to a whole one cannot
// be told from it: such a read counts as one reply, so the backlog shows it.
// A read that begins with bytes of another kind (the rest of a reply cut
// earlier, whose own first bytes were read before) is looked at from there on.
void Tessel::handOutUpdateReply(size_t drives, size_t from, int64_t receivedNs) {
    const size_t received = size_t(usb->bytesReceived);
    if (received - from == wire::updateFrameSize(drives)) {
        handOutRecordsOf(from, received, drives, from > 0, receivedNs);
        return;
    }
    size_t replyBegin = from;
    bool joined = from > 0;
    for (size_t offset = from + 1; offset < received; ++offset) {
        if (!updateReplyStartsAt(offset, received, drives)) continue;
        handOutRecordsOf(replyBegin, offset, drives, true, receivedNs);
        replyBegin = offset;
        joined = true;
    }
    handOutRecordsOf(replyBegin, received, drives, joined, receivedNs);
}

// The bytes of a reply's start that the read holds must all match: a read that
// ends just after the kind byte may still end with a reply's first byte.
bool Tessel::updateReplyStartsAt(size_t offset, size_t received, size_t drives) const {
    const char* bytes = usb->rxBuffer;
    if (bytes[offset] != char(BUS_FRAME_UPDATE)) return false;
    if (drives == 0) return true;
    const uint16_t firstId = dx45s[0].getId();
    char idBytes[2] = {};
    wire::putLe16(idBytes, firstId);
    for (size_t i = 0; i < 2 && offset + 1 + i < received; ++i)
        if (bytes[offset + 1 + i] != idBytes[i]) return false;
    return true;
}

// Only a start whose kind byte and first drive's id all arrived counts here:
// what precedes it is no reply of its own.
size_t Tessel::firstWholeReplyStartIn(size_t drives) const {
    const size_t received = size_t(usb->bytesReceived);
    for (size_t offset = 1; offset + 3 <= received; ++offset)
        if (updateReplyStartsAt(offset, received, drives)) return offset;
    return 0;
}

void Tessel::handOutRecordsOf(size_t begin, size_t end, size_t drives, bool joined, int64_t receivedNs) {
    ++loopCounters.repliesRead;
    if (joined) ++loopCounters.joinedReplies;
    if (end - begin < wire::updateFrameSize(drives)) ++loopCounters.shortReplies;
    UpdateReplyEvent reply;
    reply.receivedNs = receivedNs;
    reply.drives = drives;
    for (size_t i = 0; i < drives; ++i) {
        const size_t recordStart = begin + wire::updateRecordOffset(i);
        if (recordStart >= end) break;
        if (recordStart + RECORD_SIZE > end) {
            ++loopCounters.droppedRecords;
            break;
        }
        StdDx45ResponseFrame_t record;
        std::memcpy(&record, usb->rxBuffer + recordStart, RECORD_SIZE);
        if (dx45s[i].__updateResponseData(&record, receivedNs)) reply.drivesTaken |= uint32_t(1) << i;
    }
    loopCounters.lastReplyNs = receivedNs;
    ++msgsReceived;
    tellListener(reply);
    if (groupSlot_) groupSlot_->tellReply(*this, reply);
}

void Tessel::setUpdateListener(UpdateListener listener) {
    UpdateListener replaced;
    {
        const MutexLock hold(listenerMutex_);
        replaced.swap(listener_);
        listener_ = std::move(listener);
        listenerSet_ = bool(listener_);
    }
    // The old one goes after the lock was let go: its state may take locks of its own.
}

// The flag is read without the lock: a listener set meanwhile is called from
// the next reply on, and a cleared one is looked at again under the lock.
void Tessel::tellListener(const UpdateReplyEvent& reply) {
    if (!listenerSet_.load(std::memory_order_acquire)) return;
    const MutexLock hold(listenerMutex_);
    if (listener_) listener_(*this, reply);
}

}  // namespace orv
