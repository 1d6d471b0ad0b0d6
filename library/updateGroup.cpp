// One update cycle across buses: the group's transmitter writes every bus's
// frame each cycle, right after one another, on the one schedule a CyclePacer
// keeps; each bus reads its own replies on its own receiver thread. A bus is
// reached only through its slot, under the slot's lock, so a bus that leaves
// the group (its end() or destructor) is never touched by the group again.
#include "tessel/updateGroup.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "cyclePacer.h"
#include "groupSlot.h"
#include "loopThreads.h"
#include "monotonicClock.h"

namespace orv {

void detail::GroupSlot::tellReply(const Tessel& bus, const UpdateReplyEvent& reply) {
    group.tellReply(index, bus, reply);
}

UpdateGroup::~UpdateGroup() { end(); }

Result UpdateGroup::add(Tessel& bus) {
    if (running()) return Result::failed(Failure::InUpdateMode, "add: the group's loop runs");
    if (std::find(buses_.begin(), buses_.end(), &bus) != buses_.end())
        return Result::failed(Failure::BadArgument, "add: %s is in the group already", bus.devicePath().c_str());
    buses_.push_back(&bus);
    return Result::success();
}

Result UpdateGroup::begin() {
    if (running()) return Result::failed(Failure::InUpdateMode, "begin: the group's loop runs already");
    if (buses_.empty()) return Result::failed(Failure::BadArgument, "begin: the group has no bus");
    for (size_t i = 0; i < buses_.size(); ++i) {
        if (buses_[i]->mode == UPDATE || buses_[i]->loopThreadsRunning())
            return Result::failed(Failure::InUpdateMode, "bus %zu (%s): in update mode already", i,
                                  buses_[i]->devicePath().c_str());
    }
    makeSlots();
    for (size_t i = 0; i < buses_.size(); ++i) {
        const Result begun = buses_[i]->startLoop(true, slots_[i]);
        if (begun) continue;
        for (size_t j = 0; j < i; ++j) buses_[j]->stopLoopAndSendEnd();
        for (size_t j = i; j < buses_.size(); ++j) slots_[j]->leave();
        return Result::failed(begun.failure(), "bus %zu (%s): %s", i, nodes_[i].c_str(), begun.message());
    }
    std::string invalidSpin;
    fixedSpinNs_ = loop_threads::fixedSpinFromEnvironment(invalidSpin);
    stopTransmitter_ = false;
    startedNs_ = monotonic_clock::nowNs();
    running_ = true;
    transmitter_ = std::thread(&UpdateGroup::transmit, this);
    loop_threads::raiseToRealTime(transmitter_);
    return Result::success();
}

void UpdateGroup::makeSlots() {
    const std::lock_guard<std::mutex> hold(slotsMutex_);
    slots_.clear();
    nodes_.clear();
    busFaults_ = std::make_unique<std::atomic<Failure>[]>(buses_.size());
    for (size_t i = 0; i < buses_.size(); ++i) {
        nodes_.push_back(buses_[i]->devicePath());
        busFaults_[i] = Failure::None;
        slots_.push_back(std::make_shared<detail::GroupSlot>(*this, i, *buses_[i]));
    }
}

// Every bus that ended has left its slot: the slots stay for health().
bool UpdateGroup::end() {
    if (!running()) return false;
    stopTransmitter_ = true;
    if (transmitter_.joinable()) transmitter_.join();
    endBuses();
    running_ = false;
    return true;
}

// Every bus's receiver is told to stop before the first is waited for: each
// may be inside a read of up to 100 ms, and those reads then end together.
void UpdateGroup::endBuses() {
    std::vector<Tessel*> inLoop;
    for (const auto& slot : slots_) {
        const MutexLock hold(slot->frameMutex);
        if (slot->tessel == nullptr) continue;
        slot->tessel->shouldStopReceiver = true;
        inLoop.push_back(slot->tessel);
    }
    for (Tessel* bus : inLoop) bus->stopLoopAndSendEnd();
}

void UpdateGroup::transmit() {
    // Named, so that top -H and a benchmark can tell it from the buses' threads.
    pthread_setname_np(pthread_self(), "tessel-group");
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    waitForReceiversToStart();
    CyclePacer pacer(LOOP_CYCLE_NS, LOOP_MINIMUM_FRAME_GAP_NS);
    if (fixedSpinNs_ >= 0) pacer.fixSpinMargin(fixedSpinNs_);
    pacer.start(monotonic_clock::nowNs());
    bool realigned = false;
    do {
        letReceiversTakePendingReplies();
        writeFrames(realigned);
        // Timed after the last write: the next cycle's first frame is then
        // at least the minimum gap after every frame of this one.
        realigned = pacer.frameWritten(monotonic_clock::nowNs());
        checkBuses();
        pacer.waitForNextDeadline();
    } while (!stopTransmitter_);
}

void UpdateGroup::waitForReceiversToStart() {
    loop_threads::waitWhile(
        [this] {
            if (stopTransmitter_) return false;
            for (const auto& slot : slots_) {
                const MutexLock hold(slot->frameMutex);
                if (slot->tessel != nullptr && !slot->tessel->receiverStarted) return true;
            }
            return false;
        },
        loop_threads::RECEIVER_START_WAIT_NS);
}

// As one Tessel's transmitter does for its receiver, for every bus at once:
// the wait is shared, so a late reply on one bus costs the others no more.
void UpdateGroup::letReceiversTakePendingReplies() {
    loop_threads::waitWhile(
        [this] {
            for (const auto& slot : slots_) {
                const MutexLock hold(slot->frameMutex);
                if (slot->tessel != nullptr && slot->tessel->usb->replyInProgress()) return true;
            }
            return false;
        },
        loop_threads::PENDING_REPLY_WAIT_NS);
}

void UpdateGroup::writeFrames(bool realigned) {
    for (const auto& slot : slots_) {
        const MutexLock hold(slot->frameMutex);
        Tessel* bus = slot->tessel;
        if (bus == nullptr) continue;
        bus->writeUpdateFrame();
        ++bus->msgsSent;
        if (realigned) ++bus->loopCounters.realignedCycles;
    }
}

int64_t UpdateGroup::replyAgeNs(const Tessel& bus, int64_t nowNs) const {
    const int64_t lastNs = bus.loopCounters.lastReplyNs.load();
    return nowNs - (lastNs > 0 ? lastNs : startedNs_.load());
}

Failure UpdateGroup::faultOf(const Tessel& bus, int64_t nowNs) const {
    if (bus.adapterUnavailable()) return Failure::AdapterGone;
    if (replyAgeNs(bus, nowNs) > staleAfterNs_.load()) return Failure::NoReply;
    return Failure::None;
}

// Allocates only when a bus's state changes: the report then carries its text.
void UpdateGroup::checkBuses() {
    const int64_t nowNs = monotonic_clock::nowNs();
    for (size_t i = 0; i < slots_.size(); ++i) {
        Failure fault = Failure::None;
        int64_t ageNs = 0;
        {
            const MutexLock hold(slots_[i]->frameMutex);
            const Tessel* bus = slots_[i]->tessel;
            if (bus == nullptr) continue;
            fault = faultOf(*bus, nowNs);
            ageNs = replyAgeNs(*bus, nowNs);
        }
        if (busFaults_[i].exchange(fault) != fault) tellFault(describeFault(i, fault, ageNs));
    }
}

BusFault UpdateGroup::describeFault(size_t bus, Failure fault, int64_t replyAgeNs) const {
    BusFault report;
    report.bus = bus;
    report.node = nodes_.at(bus);
    const char* node = report.node.c_str();
    if (fault == Failure::AdapterGone) {
        report.result =
            Result::failed(fault, "bus %zu (%s): adapter gone: its update frame could not be written", bus, node);
    } else if (fault == Failure::NoReply) {
        report.result =
            Result::failed(fault, "bus %zu (%s): no update reply for %" PRId64 " ms", bus, node, replyAgeNs / 1000000);
    }
    return report;
}

void UpdateGroup::tellFault(const BusFault& fault) {
    const MutexLock hold(faultMutex_);
    if (faultListener_) faultListener_(fault);
}

void UpdateGroup::tellReply(size_t bus, const Tessel& tessel, const UpdateReplyEvent& reply) {
    if (!replyListenerSet_.load(std::memory_order_acquire)) return;
    const MutexLock hold(replyMutex_);
    if (replyListener_) replyListener_(GroupReply{bus, tessel, reply});
}

void UpdateGroup::setReplyListener(GroupReplyListener listener) {
    GroupReplyListener replaced;
    {
        const MutexLock hold(replyMutex_);
        replaced.swap(replyListener_);
        replyListener_ = std::move(listener);
        replyListenerSet_ = bool(replyListener_);
    }
    // The old one goes after the lock was let go: its state may take locks of its own.
}

void UpdateGroup::setFaultListener(BusFaultListener listener) {
    BusFaultListener replaced;
    {
        const MutexLock hold(faultMutex_);
        replaced.swap(faultListener_);
        faultListener_ = std::move(listener);
    }
}

void UpdateGroup::setStaleAfter(std::chrono::nanoseconds age) {
    staleAfterNs_ = std::max<int64_t>(age.count(), LOOP_CYCLE_NS);
}

std::vector<BusHealth> UpdateGroup::health() const {
    const std::lock_guard<std::mutex> holdSlots(slotsMutex_);
    std::vector<BusHealth> buses;
    const int64_t nowNs = monotonic_clock::nowNs();
    const int64_t staleNs = staleAfterNs_.load();
    for (size_t i = 0; i < slots_.size(); ++i) {
        BusHealth health;
        health.bus = i;
        health.node = nodes_.at(i);
        health.fault = busFaults_[i].load();
        const MutexLock hold(slots_[i]->frameMutex);
        const Tessel* bus = slots_[i]->tessel;
        if (bus != nullptr) {
            health.inLoop = true;
            health.figures = bus->loopFigures();
            if (health.figures.lastReplyNs > 0) health.replyAgeNs = nowNs - health.figures.lastReplyNs;
            for (const Dx45& drive : bus->dx45s) {
                DriveHealth driveHealth;
                driveHealth.id = drive.getId();
                driveHealth.recordsTaken = drive.getRecordsTaken();
                const int64_t lastNs = drive.getLastRecordNs();
                if (lastNs > 0) driveHealth.recordAgeNs = nowNs - lastNs;
                driveHealth.stale = lastNs == 0 || driveHealth.recordAgeNs > staleNs;
                health.drives.push_back(driveHealth);
            }
        }
        buses.push_back(std::move(health));
    }
    return buses;
}

std::vector<BusFault> UpdateGroup::faults() const {
    const std::lock_guard<std::mutex> holdSlots(slotsMutex_);
    std::vector<BusFault> faults;
    const int64_t nowNs = monotonic_clock::nowNs();
    for (size_t i = 0; i < slots_.size(); ++i) {
        const Failure fault = busFaults_[i].load();
        if (fault == Failure::None) continue;
        int64_t ageNs = 0;
        {
            const MutexLock hold(slots_[i]->frameMutex);
            if (slots_[i]->tessel != nullptr) ageNs = replyAgeNs(*slots_[i]->tessel, nowNs);
        }
        faults.push_back(describeFault(i, fault, ageNs));
    }
    return faults;
}

}  // namespace orv
