// The virtual Tessel adapter: serves requests arriving on a pty master from a
// background thread, one reply per request, recording both directions and
// applying injected faults. Frame handlers are one method per kind.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus.h"
#include "faults.h"
#include "line_watch.h"
#include "pty_link.h"
#include "silence.h"
#include "update_side.h"
#include "wire.h"
#include "wire_log.h"

namespace sim {

class VirtualAdapter {
public:
    VirtualAdapter();  // opens the pty; throws std::system_error on failure
    ~VirtualAdapter();
    VirtualAdapter(const VirtualAdapter&) = delete;
    VirtualAdapter& operator=(const VirtualAdapter&) = delete;

    // Also restarts the request count. The serving thread runs at a real-time
    // priority (SCHED_FIFO, above the library's loop threads) where the
    // process is allowed it, so that it answers, and times what it records,
    // like a device with a processor of its own however busy the machine is.
    // It never runs without blocking for long: it waits on the line, its wake
    // descriptor or a timed pause.
    void start();
    // Whether the serving thread got its real-time priority.
    bool servesAtRealTimePriority() const { return realTime_.load(); }
    void stop();  // prompt: wakes the serving thread and joins it
    bool isServing() const { return serving_.load(); }

    const std::string& slavePath() const { return link_.slavePath(); }
    int slaveFd() const { return link_.slaveFd(); }  // the adapter's own slave fd; -1 after vanishing

    FaultPlan& faults() { return faults_; }
    // Makes this adapter stop answering (every request, of any kind) while
    // others go on; see AdapterSilence.
    AdapterSilence& silence() { return silence_; }
    // What an unplug fault does beyond the adapter itself: `unplugged` runs
    // before the line hangs up (the launcher takes the node away),
    // `replugged` with the new line's slave path once the adapter is plugged
    // in again (the launcher makes the node anew). Set before start().
    struct PlugHooks {
        std::function<void()> unplugged;
        std::function<void(const std::string& slavePath)> replugged;
    };
    void setPlugHooks(PlugHooks hooks) { plugHooks_ = std::move(hooks); }
    // Plugs an unplugged adapter in again now, whatever its unplug fault said;
    // nothing when it is plugged in. Any thread.
    void plugInAgain();
    // Where a signal fault's signal goes (the command under test); set before
    // start(). Without one, a signal fault only shapes the reply's timing.
    void setSignalSender(std::function<void(int)> send) { sendSignal_ = std::move(send); }
    void setLatency(std::chrono::microseconds perReply) { latencyUs_ = perReply.count(); }
    // How long a request cut short is waited for before it is taken as it is.
    void setIncompleteGrace(std::chrono::milliseconds grace) { incompleteGraceMs_ = grace.count(); }

    // Requests as framed, replies as written (a reply sent in pieces is one
    // entry, timed at its first piece; silent or vanished replies leave none).
    // The record is read (and cleared) only once the adapter has taken in and
    // answered everything the host wrote (or after two seconds of traffic
    // that never pauses): a request the host gave up waiting for, or a reply
    // it has already read, is never missing from it nor left to land in it
    // after clearRecord().
    std::vector<WireEvent> record() const;
    std::vector<Bytes> requests() const;
    std::vector<Bytes> replies() const;
    std::vector<WireEvent> requestEvents() const;
    void clearRecord();  // also restarts the request count used by @N faults
    // Requests taken in since start() or clearRecord(), without waiting for
    // their replies: a test can act while a reply is still held back.
    std::size_t requestsTaken() const { return requestCount_.load(); }

    // Replies in pieces whose last piece found the host's next request on the
    // line, which was not there at the first: the host wrote while the reply
    // was arriving, before it could have read it whole.
    std::size_t repliesOverrunByRequests() const { return repliesOverrun_.load(); }

    // Once the host has opened the node, the adapter closes its own slave
    // descriptor, so the host's are the only ones: its last close is then the
    // line's, which on a real adapter lowers the modem lines when HUPCL is
    // set. Call before the host opens the node; false when the node cannot be
    // watched.
    bool letLineGoOnceOpened();
    // The same, but the adapter lets its side go now, before anyone opens the
    // node: every close that leaves the line without a descriptor is then
    // seen, however soon after its open it comes.
    bool letLineGoNow();
    // The host's last closes of the line with HUPCL set, since the line was let go.
    std::size_t lineHangUps() const;

    int canDataRateMbps() const { return canDataRateMbps_.load(); }

    // The drives behind the adapter; add them before start() or while serving.
    Bus& bus() { return bus_; }
    // Ids accepted by DRIVE_ADD since the last reset, in order.
    std::vector<std::uint16_t> registeredDriveIds() const;
    // Test hook: every ping is answered with exactly `reply` (kind byte
    // included) instead of the bus scan, for replies no bus of virtual drives
    // produces (a zero between ids, more ids than a scan collects). nullopt: scan.
    void setRawPingReply(std::optional<Bytes> reply);
    // BEGIN/END state, update-frame arrival times and reply shaping switches.
    UpdateSide& updateSide() { return update_; }

private:
    using Handler = Bytes (VirtualAdapter::*)(const Bytes& request);

    void serve();
    bool waitForBurst(Bytes& burst);
    void collectRestOfBurst(Bytes& burst);
    // Answers one request; returns the reply as the handler made it (before
    // any fault), empty when the adapter vanished.
    Bytes handleRequest(const Bytes& request);
    void floodUntilHostWrites(const Bytes& reply);
    void streamUntilHostWrites();
    void waitForHostToWrite();
    Bytes dispatch(const Bytes& request);
    void sendReply(const ReplyPlan& plan);
    void sendWithHeldReply(const Bytes& reply);
    bool pauseUnlessStopped(std::chrono::microseconds duration);
    void vanish();
    void unplug(std::chrono::milliseconds replugAfter);
    bool replugWhenDue();
    void restartCounts();
    std::vector<Bytes> bytesOf(Direction direction) const;
    std::unique_lock<std::mutex> lockWhenIdle() const;
    bool idle() const;

    static Bytes refuse(std::uint8_t kind) { return {kind, kStatusRefused}; }
    static Bytes accept(std::uint8_t kind) { return {kind, kStatusOk}; }
    static bool hasLength(const Bytes& request, std::size_t length) { return request.size() == length; }

    Bytes handleConfigBaudrate(const Bytes& request);
    Bytes handleReset(const Bytes& request);
    // Bus scan and drive frames (bus_handlers.cpp).
    Bytes handlePingStart(const Bytes& request);
    Bytes handleDriveAdd(const Bytes& request);
    Bytes handleDriveFrame(const Bytes& request);
    Bytes relayDriveAnswer(std::uint8_t frameKind, const std::optional<DriveAnswer>& answer, std::uint8_t timeoutByte);
    void forgetRegisteredDrives();
    // Update loop (update_handlers.cpp).
    Bytes handleBegin(const Bytes& request);
    Bytes handleEnd(const Bytes& request);
    Bytes handleUpdate(const Bytes& request);

    bool lineHangsUpOnLastClose() const;  // HUPCL set on the line

    PtyLink link_;
    std::unique_ptr<LineWatch> lineWatch_;  // after link_: its callbacks use it
    int wakeFd_ = -1;
    std::thread thread_;
    std::atomic<bool> serving_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> realTime_{false};

    WireLog log_;
    mutable std::mutex exchangeMutex_;      // held from a request's framing to its reply's record
    std::atomic<bool> burstInHand_{false};  // from the first byte read to the last reply of a burst
    FaultPlan faults_;
    AdapterSilence silence_;
    std::atomic<long> latencyUs_{0};
    std::atomic<long> incompleteGraceMs_{5};  // a request's rest is on its way
    std::atomic<std::size_t> requestCount_{0};
    // Requests of each kind since start() or clearRecord(), for K@N faults.
    std::array<std::atomic<std::size_t>, kind::kLast + 1> kindCounts_{};
    std::function<void(int)> sendSignal_;
    std::atomic<std::size_t> repliesOverrun_{0};
    // A reply a join fault cut and held for the next one (serving thread only).
    struct HeldReply {
        Bytes bytes;
        long carrierCut = -1;
    };
    std::optional<HeldReply> held_;

    std::array<Handler, kind::kLast + 1> handlers_{};
    std::atomic<int> canDataRateMbps_{kDefaultCanDataRateMbps};
    // Drives registered with DRIVE_ADD; sizes UPDATE frames for framing.
    std::atomic<std::size_t> registeredDrives_{0};
    mutable std::mutex registeredMutex_;
    std::vector<std::uint16_t> registeredIds_;  // registeredDrives_ is its size
    mutable std::mutex rawPingMutex_;
    std::optional<Bytes> rawPingReply_;

    Bus bus_;
    UpdateSide update_;
    PlugHooks plugHooks_;
    // Whether the adapter is unplugged, and when it is plugged in again
    // (never when unset; serving thread only).
    std::atomic<bool> unplugged_{false};
    std::optional<std::chrono::steady_clock::time_point> replugAt_;
    std::atomic<bool> replugAsked_{false};
};

}  // namespace sim
