// One update cycle across several buses: an UpdateGroup runs the update loops
// of several Tessel objects (one adapter, one CAN-FD bus each) on one 10 ms
// schedule, and tells one listener of every bus's replies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessel/result.h"
#include "tessel/tessel.h"
#include "tessel/threadAnnotations.h"

namespace orv {

/// One update reply of one bus of a group, as the group's listener gets it.
struct GroupReply {
    size_t bus;                     ///< the bus's index in the group (the order of add())
    const Tessel& tessel;           ///< that bus: a drive read from its dx45s holds the values the reply carried
    const UpdateReplyEvent& reply;  ///< the reply, as Tessel's own UpdateListener gets it
};

/// Told of every update reply of every bus; see UpdateGroup::setReplyListener.
using GroupReplyListener = std::function<void(const GroupReply& reply)>;

/// A fault of one bus, or the end of one.
struct BusFault {
    size_t bus = 0;    ///< the bus's index in the group
    std::string node;  ///< its adapter's node (Tessel::devicePath())
    /// Failure::AdapterGone (its update frame could not be written: unplugged)
    /// or Failure::NoReply (no update reply for longer than the group's stale
    /// age), with a message that names the bus ("bus 1 (/dev/ttyACM1): ...");
    /// success when the bus's fault has cleared (its replies came back).
    Result result;
};

/// Told when a bus falls into a fault and when it leaves it; see UpdateGroup::setFaultListener.
using BusFaultListener = std::function<void(const BusFault& fault)>;

/// How fresh one drive's values are.
struct DriveHealth {
    uint16_t id = 0;
    uint64_t recordsTaken = 0;  ///< response records the drive took since begin()
    int64_t recordAgeNs = -1;   ///< age of its newest record; -1 before its first
    bool stale = true;          ///< no record yet, or its newest is older than the group's stale age
};

/// How one bus of a group is doing.
struct BusHealth {
    size_t bus = 0;
    std::string node;
    /// False once the bus left the loop (its own end() or destructor) or the loop does not run.
    bool inLoop = false;
    /// Failure::None, Failure::AdapterGone or Failure::NoReply, as BusFault says.
    Failure fault = Failure::None;
    UpdateLoopFigures figures;  ///< the bus's own loop figures (replyBacklog, replyLagMs: its reply lag)
    int64_t replyAgeNs = -1;    ///< age of its newest update reply; -1 before its first
    std::vector<DriveHealth> drives;
};

/// Runs the update loops of several Tessel objects on one schedule. begin()
/// starts each bus's update mode (its begin frame, its receiver thread) and
/// one transmitter thread for the group (named "tessel-group"), which writes every bus's update
/// frame in each 10 ms cycle, one right after the other, so that the frames
/// of one cycle are a few tens of microseconds apart; like one Tessel's
/// transmitter, it never writes a bus's two frames less than 5 ms apart (a
/// late cycle starts a new schedule for all buses). Each bus keeps its own
/// receiver, drives, freshness figures and reply lag; one listener hears the
/// replies of every bus (setReplyListener), and a fault of one bus (adapter
/// gone, replies stopped) is reported with that bus named (setFaultListener,
/// health()) while the other buses go on. end() ends the loop on every bus;
/// disabling the drives stays the caller's job, as with one Tessel.
///
/// Up to 14 drives per bus (addDx45's limit), any number of buses (the
/// figures in docs/benchmarks.md are for 4). Call the group's operations from
/// one thread, the thread that owns its Tessel objects: while the group runs,
/// a bus's own operations that await a reply are refused as in update mode,
/// its begin() is refused, and its end() or destructor takes it out of the
/// group's schedule (no frame of the group follows) and ends its loop alone.
/// The Tessel objects must outlive the group's loop (end() it, or destroy
/// the group, first), unless they leave it through their own end() (or destructor).
class UpdateGroup {
public:
    /// A bus whose newest update reply is older than this has stopped
    /// answering (five cycles, as the drive tool judges a reading stale).
    static constexpr std::chrono::milliseconds DEFAULT_STALE_AFTER{50};

    UpdateGroup() = default;
    /// Ends the loop when it runs (as end()).
    ~UpdateGroup();
    UpdateGroup(const UpdateGroup&) = delete;
    UpdateGroup& operator=(const UpdateGroup&) = delete;

    /// Adds a bus; its index is the number of buses added before it.
    /// Failure::InUpdateMode while the group runs, Failure::BadArgument for a
    /// Tessel that is in the group already.
    Result add(Tessel& bus);
    size_t size() const { return buses_.size(); }
    Tessel& bus(size_t index) const { return *buses_.at(index); }

    /// Starts the update mode of every bus, in the order added (each bus's
    /// begin frame and "Begginig auto update loop mode" line, as its begin()
    /// sends and prints them), then the group's transmitter. Refused:
    /// Failure::InUpdateMode when the group runs or a bus is in update mode
    /// already, Failure::BadArgument with no bus. When a bus's begin frame
    /// goes unanswered, the buses already begun are ended again and the
    /// failure names the bus: "bus 2 (/dev/ttyACM2): begin: ...".
    Result begin();
    /// Stops the group's transmitter, then ends every bus still in the loop
    /// (its receiver stopped, its end frame sent, its "Ending auto update loop
    /// mode" line). False, doing nothing, when the group does not run. As
    /// with Tessel::end, a bus whose end frame went unanswered stays in
    /// update mode (inUpdateMode()) with its threads gone.
    bool end();
    /// True from a successful begin() to end().
    bool running() const { return running_.load(); }

    /// Sets the listener told of each update reply of every bus, after the
    /// bus's drives took their records and after the bus's own
    /// UpdateListener; an empty one clears it. Called on that bus's receiver
    /// thread, never two calls at once (the group holds a lock meanwhile), so
    /// one bus's reply waits while the listener runs for another's: keep it
    /// short, and call no operation of a Tessel or of the group from it.
    /// Allowed while the loop runs; returns once a call in progress ended.
    void setReplyListener(GroupReplyListener listener) TESSEL_EXCLUDES(replyMutex_);
    /// Sets the listener told when a bus falls into a fault or leaves it.
    /// Called on the group's transmitter thread, between two cycles: keep it
    /// short (the next cycle's frames wait), and do not call end() from it.
    void setFaultListener(BusFaultListener listener) TESSEL_EXCLUDES(faultMutex_);
    /// How old a bus's newest reply (and a drive's newest record) may be
    /// before the bus has stopped answering (and the drive is stale). Takes
    /// effect at once; at least one cycle (10 ms).
    void setStaleAfter(std::chrono::nanoseconds age);

    /// Every bus's state, in the order added; safe to call from any thread,
    /// also while the loop runs (it reads the buses' atomic figures under
    /// the lock by which the transmitter writes their frames). Empty before
    /// the first begin(); after end(), every bus shows inLoop false.
    std::vector<BusHealth> health() const;
    /// The buses in a fault now, each as a BusFault with its message.
    std::vector<BusFault> faults() const;

private:
    friend struct detail::GroupSlot;

    void makeSlots();
    void transmit();
    void waitForReceiversToStart();
    void letReceiversTakePendingReplies();
    void writeFrames(bool realigned);
    void checkBuses();
    Failure faultOf(const Tessel& bus, int64_t nowNs) const;
    BusFault describeFault(size_t bus, Failure fault, int64_t replyAgeNs) const;
    void tellFault(const BusFault& fault) TESSEL_EXCLUDES(faultMutex_);
    void tellReply(size_t bus, const Tessel& tessel, const UpdateReplyEvent& reply) TESSEL_EXCLUDES(replyMutex_);
    // The newest reply's age for a bus (counted from begin() before its first).
    int64_t replyAgeNs(const Tessel& bus, int64_t nowNs) const;
    void endBuses();

    std::vector<Tessel*> buses_;
    // From begin() on: one slot per bus, its node and its fault now. Changed
    // only by begin(), under slotsMutex_, while no transmitter runs; health()
    // and faults() read them under it from any thread.
    mutable std::mutex slotsMutex_;
    std::vector<std::shared_ptr<detail::GroupSlot>> slots_;
    std::vector<std::string> nodes_;
    std::unique_ptr<std::atomic<Failure>[]> busFaults_;
    std::thread transmitter_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopTransmitter_{false};
    std::atomic<int64_t> startedNs_{0};
    std::atomic<int64_t> staleAfterNs_{std::chrono::nanoseconds(DEFAULT_STALE_AFTER).count()};
    int64_t fixedSpinNs_ = -1;

    Mutex replyMutex_;
    GroupReplyListener replyListener_ TESSEL_GUARDED_BY(replyMutex_);
    std::atomic<bool> replyListenerSet_{false};
    Mutex faultMutex_;
    BusFaultListener faultListener_ TESSEL_GUARDED_BY(faultMutex_);
};

}  // namespace orv
