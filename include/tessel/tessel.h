// The host's handle on one Tessel USB-to-CAN-FD adapter: the adapter frame
// protocol, bus scan and drive list, generic FD-CAN pass-through, drive
// commands and the 100 Hz update loop. Every frame goes through the serial
// link (UsbDevice); this layer builds frames and judges replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "tessel/dx45.h"
#include "tessel/output.h"
#include "tessel/result.h"
#include "tessel/threadAnnotations.h"
#include "tessel/usbDevice.h"
#include "tessel/wire.h"

namespace orv {

enum TesselMode_E : int32_t { CONFIG = 0, UPDATE = 1 };

// The most drives the update loop carries (wire.h says why).
using wire::MAX_UPDATE_DRIVES;

namespace detail {
struct DriveCommandRow;
}

#pragma pack(push, 1)
// A drive command inside an adapter frame of kind 4 or 5.
struct GenericDx45Frame_t {
    uint8_t frameKind;
    uint8_t payloadLength;
    uint8_t driveTimeout;
    uint16_t driveId;
    uint8_t payload[wire::DRIVE_COMMAND_PAYLOAD_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(GenericDx45Frame_t) == wire::DRIVE_COMMAND_FRAME_SIZE,
              "drive command frame is 37 bytes on the wire");

// Fills the first seven bytes of a drive command frame (kind 4, time-out byte 1,
// the identifier and its zero byte); the rest is zero.
GenericDx45Frame_t _packDx45Frame(int driveId, int length, Dx45FrameId_E frameId);

/// The update loop's own figures since the last begin(). Each figure is read
/// whole; the set is not one instant (a reply may be counted in one figure
/// and not yet in the next).
struct UpdateLoopFigures {
    uint64_t framesWritten = 0;     ///< update frames the link took
    uint64_t failedWrites = 0;      ///< update frames whose write failed (adapter gone)
    uint64_t repliesRead = 0;       ///< replies of the update kind the receiver read
    uint64_t shortReplies = 0;      ///< of those, replies that ended before the last registered drive's record
    uint64_t otherKindReplies = 0;  ///< replies of another kind read while the loop ran
    uint64_t realignedCycles = 0;   ///< cycles that woke too late and started a new schedule
    uint64_t joinedReplies = 0;     ///< of repliesRead, replies that came in one read with another (or a stray rest)
    uint64_t droppedRecords = 0;    ///< records cut off by their reply's end (or the next reply), given to no drive
    /// When the newest update reply was handed out, CLOCK_MONOTONIC in
    /// nanoseconds; 0 before the first since begin().
    int64_t lastReplyNs = 0;
    /// Update frames written that no reply has answered yet: framesWritten
    /// minus repliesRead. 0 or 1 while the adapter keeps pace; it grows while
    /// replies fall behind the frames (and a reply that never comes stays in it).
    int64_t replyBacklog = 0;
    /// How old the backlog makes the newest reply's frame, at 10 ms per frame
    /// (0 when there is no backlog).
    int64_t replyLagMs = 0;
};

/// One update reply as the loop's receiver handed it out to the drives.
struct UpdateReplyEvent {
    /// When the read that brought it ended, CLOCK_MONOTONIC in nanoseconds
    /// (the time the drives that took a record keep as their newest).
    int64_t receivedNs = 0;
    /// The drives the reply was for: the first `drives` of dx45s.
    size_t drives = 0;
    /// Bit i set: the drive at position i of dx45s took its record from this
    /// reply (a record cut off, of another drive, or not a response: bit clear).
    uint32_t drivesTaken = 0;
};
static_assert(MAX_UPDATE_DRIVES <= 32, "one bit per drive of the update loop");

class Tessel;

/// Told of each update reply the loop hands out, after every drive took its
/// record from it; called on the loop's receiver thread. The tessel is the
/// one whose loop runs: its dx45s do not change while the loop runs, and a
/// drive read from it (a copy of dx45s[i], or its accessors) holds the values
/// the reply carried. Keep it short (the next reply waits for it), do not
/// wait in it for the caller's thread, and do not call the tessel's
/// operations from it.
using UpdateListener = std::function<void(const Tessel& tessel, const UpdateReplyEvent& reply)>;

// Wall clock in whole milliseconds since the Unix epoch.
int64_t getTimestamp();

// A stream buffer that accepts nothing: every character overflows to EOF.
class mystreambuf : public std::streambuf {
public:
    ~mystreambuf() override;
};
extern mystreambuf nostreambuf;
extern std::ostream nocout;

struct OpenedTessel;
class UpdateGroup;
namespace detail {
struct GroupSlot;
}

/// The host's handle on one adapter. Any number of them may exist in one
/// process, each owning its own adapter: its own node (locked for the
/// object's life: a node another program or another Tessel of this process
/// holds is refused as busy, naming the holder), its own line settings, and
/// its own update loop. Closing one never touches another. Call a Tessel's
/// operations from one thread at a time (the update loop's own threads are
/// the exception the library manages); different Tessel objects may be used
/// from different threads at once. Every operation that awaits a reply
/// blocks the calling thread for at most its time-out (given below; counted
/// in 10 us steps of waiting) plus the end-of-reply wait. While the update
/// loop's threads run (between begin() and end()), every operation that
/// awaits a reply returns false with a verbose line "Cannot run '<name>' in
/// update mode." and writes nothing.
class Tessel {
public:
    /// Opens an adapter and reports instead of ending the process: the open
    /// Tessel, or why there is none (OpenedTessel). `device` names the node
    /// as the constructors take it (a /dev/ttyACM<n> or a link to one; empty:
    /// TESSEL_DEVICE when set, else the first adapter found). Refusals, which
    /// print nothing and write nothing to any node: Failure::NotFound (no
    /// adapter found, the named node missing, or its open failed),
    /// Failure::Busy (another program or another Tessel of this process holds
    /// it; the message and OpenedTessel::holder name the holder),
    /// Failure::NotAnAdapter (the node is no Tessel adapter's serial line),
    /// Failure::NoPermission (this user may not open it). Once opened, the
    /// constructor's steps run and print as ever; an adapter that answers
    /// neither reset nor data rate (Failure::NoReply), or refuses the rate
    /// (Failure::Refused), is closed again and reported.
    static OpenedTessel open(TesselBaudrate_E baudrate, bool verbose, const std::string& device = std::string(),
                             const DiscoveryRoots& roots = DiscoveryRoots());

    /// Opens the first adapter among /dev/ttyACM0..9 (or prints "[USB] Device
    /// not found! Try re-plugging the device!" and ends the process with
    /// status 255 when there is none), runs `setserial <node> low_latency`,
    /// resets the adapter, waits 100 ms and sets the CAN data rate. Failed
    /// steps print their line and construction goes on. Blocks for about
    /// 150 ms with a present adapter.
    /// The adapter is the node TESSEL_DEVICE names, when that is set and not
    /// empty (links resolved; it must be the adapter's /dev/ttyACM<n>, and no
    /// other is tried). The node is locked (flock) for this object's life: a
    /// node another program or object holds is refused like a missing
    /// adapter, after a line on standard error naming the holder. A program
    /// that must go on without the adapter uses open() instead.
    Tessel(TesselBaudrate_E baudrate, bool printVerbose);
    /// The same, with discovery looking under other roots (for tests).
    Tessel(TesselBaudrate_E baudrate, bool printVerbose, const DiscoveryRoots& roots);
    /// The same with the adapter's node named by the caller (a /dev/ttyACM<n>
    /// or a link to one, such as /dev/serial/by-id/...); it wins over
    /// TESSEL_DEVICE. An empty path means: as the constructors above.
    Tessel(TesselBaudrate_E baudrate, bool printVerbose, const std::string& devicePath,
           const DiscoveryRoots& roots = DiscoveryRoots());
    /// The same with a node that openAdapter() has already opened and locked
    /// (bindings that report a refusal themselves instead of ending the process).
    Tessel(TesselBaudrate_E baudrate, bool printVerbose, const AdapterOpening& opened);
    /// Leaves the update mode if it is active (stops the threads, sends the
    /// end frame), then restores the line settings and closes the adapter.
    ~Tessel();

    Tessel(const Tessel&) = delete;
    Tessel& operator=(const Tessel&) = delete;

    /// True when the adapter answered both the reset and the data-rate request
    /// of construction; false points at an adapter that does not work (or at
    /// another device), not at an empty bus.
    bool answeredAtStart() const { return resetAnswered && baudrateAnswered; }

    /// True when the latest write to the adapter failed, or its line hung up
    /// while a reply was awaited: it was unplugged.
    bool adapterUnavailable() const { return usb->deviceUnavailable(); }

    /// The adapter's node as opened: the canonical /dev/ttyACM<n>. It names
    /// this adapter in the output seam (OutputSource) and in UpdateGroup's
    /// reports.
    const std::string& devicePath() const { return usb->devicePath; }

    /// Sends the reset frame (09 00) and waits up to 100 ms for any reply.
    /// The adapter forgets its registered drives and leaves the update loop.
    bool reset();
    /// Sends the data-rate frame (02 rate), waits up to 50 ms; true when the
    /// adapter echoed the kind with status 1.
    bool configTesselBaudrate(TesselBaudrate_E baudrate);
    /// The library version, "v2.1".
    std::string getVersion();
    /// Turns the "[TESSEL] " lines on or off.
    void setVebose(bool printVerbose);
    /// The verbose log: "[TESSEL] " written to libraryOut() (output.h:
    /// standard output unless the program set it elsewhere) and that stream
    /// returned, or the stream that drops all (nocout).
    std::ostream& vout();

    /// Bus scan (01 00, up to 2.5 s): the ids of the drives that answered, in
    /// the adapter's order; empty when none answered, on no reply or a reply
    /// of another kind, and when an id above 2047 shows two drives sharing one.
    std::vector<uint16_t> ping();
    /// The same scan for a tool that reports more than the drive list: every
    /// id of the reply in the adapter's order, ids above 2047 (two drives
    /// sharing an id) included, into `heard`. False when the adapter gave no
    /// reply of the scan's kind. Prints nothing of its own.
    bool scanBus(std::vector<uint16_t>& heard);
    /// Registers a drive with the adapter for the update loop (03 id, up to
    /// 100 ms) and appends it to the drive list. False in update mode (both
    /// while the loop runs and after an unanswered end frame: the loop's
    /// threads and its listener read the list then), with 14 drives already
    /// registered, or when the adapter refused.
    bool addDx45(uint16_t driveId);
    /// The registered drive with this id, by reference: valid for as long as
    /// this object lives (the list holds room for all 14 drives from the
    /// start, so adding a drive never moves the others). Throws the text
    /// "getDx45FromList(id): Id not found on the list!" (const char*,
    /// ID_NOT_FOUND_TEXT itself). The library itself uses findDx45, which
    /// does not throw.
    Dx45& getDx45FromList(uint16_t driveId);
    static constexpr const char* ID_NOT_FOUND_TEXT = "getDx45FromList(id): Id not found on the list!";

    /// Generic FD-CAN pass-through: sends `length` (up to 64) payload bytes to
    /// the drive and copies the drive's answer into `answerBuffer` (64 bytes).
    /// The adapter waits timeoutMs - 3 ms for the drive; the host timeoutMs.
    bool sengGenericFDCanFrame(uint16_t driveId, int length, const char* txBuffer, char* answerBuffer, int timeoutMs);
    /// The same, with the answer's length (0 to 64) in `answerLength` on
    /// success. (A name of its own: the specified one stays a single function.)
    bool sengGenericFDCanFrameAnswer(uint16_t driveId, int length, const char* txBuffer, char* answerBuffer,
                                     int timeoutMs, int& answerLength);

    /// @name Drive commands
    /// Each sends one drive command frame (kind 4; kind 5 for configDx45Can)
    /// to the drive and returns true when the adapter relayed the drive's
    /// acknowledgement (status 1), writing a verbose result line with the id.
    /// Time-outs: blink and save 500 ms, the CAN configuration 100 ms, the
    /// others 50 ms. The Dx45& overloads also update that drive's model (its
    /// control mode; an acknowledged disable forgets its regulator settings).
    /// @{
    bool configDx45Blink(uint16_t driveId);
    bool controlDx45Enable(uint16_t driveId, bool enable);
    bool controlDx45Enable(Dx45& drive, bool enable);
    bool controlDx45Mode(uint16_t driveId, Dx45Mode_E newMode);
    bool controlDx45Mode(Dx45& drive, Dx45Mode_E newMode);
    bool controlDx45SetEncoderZero(uint16_t driveId);
    bool controlDx45SetEncoderZero(Dx45& drive);
    bool configDx45SetCurrentLimit(uint16_t driveId, float currentLimit);
    bool configDx45Can(uint16_t driveId, uint16_t newId, TesselBaudrate_E newBaudrate, unsigned int canWatchdog);
    bool configDx45Save(uint16_t driveId);
    bool setupDx45Diagnostic(uint16_t driveId);
    /// The same, also handing the drive's text to `text` as trySetupDx45Diagnostic does.
    bool setupDx45DiagnosticText(uint16_t driveId, char* text, size_t capacity);
    bool setupDx45Calibration(uint16_t driveId);
    /// @}

    /// @name Result-returning forms
    /// Each try* operation sends what the operation of the same name (without
    /// "try") sends, changes what it changes and succeeds when it does, but
    /// prints none of that operation's lines: it returns why it failed
    /// instead (result.h). The serial link still prints its own "[USB] ..."
    /// lines. The specified bool operations above are these plus their lines.
    /// None of them throws.
    /// @{
    Result tryReset();
    Result tryConfigTesselBaudrate(TesselBaudrate_E baudrate);
    /// The bus scan. Success: `ids` holds the drives that answered, in the
    /// adapter's order, and is empty when none did. Failure::OtherKind with
    /// `ids` empty: a reply of another kind; with `ids` filled: an id above
    /// 2047 is among them (two drives sharing one), all the reply's ids kept.
    Result tryPing(std::vector<uint16_t>& ids);
    /// Failure::InUpdateMode in update mode, Failure::BadArgument with 14
    /// drives registered, else as the adapter answered.
    Result tryAddDx45(uint16_t driveId);
    /// The registered drive with this id (the first, when two share it), or
    /// nullptr; valid while this object lives and no drive is added.
    Dx45* findDx45(uint16_t driveId);
    /// Failure::BadArgument for a length outside 0..64 (nothing sent). On
    /// success the answer's length goes to *answerLength when that is given.
    Result trySengGenericFDCanFrame(uint16_t driveId, int length, const char* txBuffer, char* answerBuffer,
                                    int timeoutMs, int* answerLength = nullptr);
    Result tryConfigDx45Blink(uint16_t driveId);
    /// Failure::NotRegistered after an acknowledged disable of a drive that
    /// is not in dx45s (the drive was disabled all the same).
    Result tryControlDx45Enable(uint16_t driveId, bool enable);
    Result tryControlDx45Enable(Dx45& drive, bool enable);
    /// Failure::NotRegistered, sending nothing, for a drive not in dx45s.
    Result tryControlDx45Mode(uint16_t driveId, Dx45Mode_E newMode);
    Result tryControlDx45Mode(Dx45& drive, Dx45Mode_E newMode);
    Result tryControlDx45SetEncoderZero(uint16_t driveId);
    Result tryControlDx45SetEncoderZero(Dx45& drive);
    Result tryConfigDx45SetCurrentLimit(uint16_t driveId, float currentLimit);
    /// Failure::BadArgument, sending nothing, for a watchdog above 65535 ms.
    Result tryConfigDx45Can(uint16_t driveId, uint16_t newId, TesselBaudrate_E newBaudrate, unsigned int canWatchdog);
    Result tryConfigDx45Save(uint16_t driveId);
    /// Succeeds on any reply. The drive's text (up to its first zero byte,
    /// never past the reply) goes to `text` with a terminating zero, cut to
    /// `capacity` - 1 bytes, when `text` is given.
    Result trySetupDx45Diagnostic(uint16_t driveId, char* text = nullptr, size_t capacity = 0);
    Result trySetupDx45Calibration(uint16_t driveId);
    /// begin() without its lines: Failure::InUpdateMode when already in update
    /// mode, else the begin frame's failure; on success the loop runs.
    Result tryBegin();
    /// @}

    /// @name Update mode
    /// @{
    /// Sends the begin frame (06 00, up to 10 ms) and, when any reply came,
    /// starts the transmitter thread (one update frame with every registered
    /// drive's command record every 10 ms, never two within 5 ms; real-time
    /// priority where allowed) and the receiver thread (hands each drive its
    /// response record). False with a verbose line when already in update
    /// mode or when the adapter did not answer.
    /// Before each deadline the transmitter sleeps, then spins for as long as
    /// its recent wake-ups were late (at most 2 ms). The environment variable
    /// TESSEL_LOOP_SPIN_US (read by begin(), 0 to 5000) fixes that spin
    /// instead: for machines whose sleeping threads wake milliseconds late,
    /// at the cost of that much of a core per cycle.
    bool begin();
    /// Stops both threads (within about 100 ms), reads update replies still on
    /// their way for at most 100 ms, then sends the end frame (07 00, up to
    /// 10 ms). Returns true, also when the end frame went unanswered; then the
    /// mode stays UPDATE (begin and addDx45 stay refused) while the other
    /// operations go through again, and a later end() sends the end frame
    /// again. False, doing nothing, when not in update mode.
    bool end();
    /// The loop's figures since the last begin(); safe to call from any
    /// thread while the loop runs (atomic counters: no lock the loop's threads
    /// wait on). Per drive: Dx45::getRecordsTaken and getLastRecordNs. A
    /// control program that acts on a drive's values checks that its newest
    /// record is recent: after the adapter went silent or was unplugged, or
    /// when replies stop reaching a drive, the values stay the last ones taken.
    /// And a record answers the oldest frame not yet answered: replyBacklog
    /// above 1 or 2 means the records read now answer frames replyLagMs old.
    UpdateLoopFigures loopFigures() const;
    /// Sets the listener told of each update reply the loop hands out (see
    /// UpdateListener), or with an empty one, clears it. Allowed while the
    /// loop runs: it returns once a call of the old listener in progress has
    /// ended, so what that listener uses can go away after clearing it. Never
    /// from a listener. Without one the loop pays nothing for it.
    void setUpdateListener(UpdateListener listener) TESSEL_EXCLUDES(listenerMutex_);
    /// True from an answered begin() to an answered end frame.
    bool inUpdateMode();
    bool inConfigMode();
    /// @}
    // The loop's own work, run by its threads.
    void transmitNewStdFrame();
    void transmit();
    void receive();

    std::string version;
    std::unique_ptr<UsbDevice> usb;
    std::thread receiverThread;
    std::thread transmitterThread;
    std::atomic<TesselMode_E> mode{CONFIG};
    int32_t maxDevices = wire::MAX_SCAN_IDS;
    std::atomic<bool> shouldStopReceiver{false};
    std::atomic<bool> shouldStopTransmitter{false};
    // Update replies the receiver handed out to the drives since begin().
    std::atomic<int32_t> msgsReceived{0};
    std::atomic<int32_t> msgsSent{0};
    bool printVerbose = true;
    /// The registered drives. Grows only through addDx45, only while no loop
    /// thread runs, and never beyond MAX_UPDATE_DRIVES, for which it has
    /// room from construction on: a drive never moves. The loop's threads
    /// read it while they run.
    std::vector<Dx45> dx45s;
    // What construction's reset and data-rate requests got (see answeredAtStart).
    bool resetAnswered = false;
    bool baudrateAnswered = false;

private:
    friend class UpdateGroup;
    // What the output seam names as this adapter: the node opened, or, until
    // it is open, the node asked for ("" while discovery looks for one).
    const std::string& sourceName() const;
    std::string requestedNode_;
    // Why construction's data-rate request failed (open() reports it).
    Result baudrateResult_;
    // The counters behind loopFigures(); each written by one loop thread.
    struct LoopCounters {
        std::atomic<uint64_t> framesWritten{0};
        std::atomic<uint64_t> failedWrites{0};
        std::atomic<uint64_t> repliesRead{0};
        std::atomic<uint64_t> shortReplies{0};
        std::atomic<uint64_t> otherKindReplies{0};
        std::atomic<uint64_t> realignedCycles{0};
        std::atomic<uint64_t> joinedReplies{0};
        std::atomic<uint64_t> droppedRecords{0};
        std::atomic<int64_t> lastReplyNs{0};
    };
    LoopCounters loopCounters;
    void resetLoopFigures();
    // The listener, called by the receiver thread under listenerMutex_;
    // listenerSet_ lets a cycle without one skip the lock.
    Mutex listenerMutex_;
    UpdateListener listener_ TESSEL_GUARDED_BY(listenerMutex_);
    std::atomic<bool> listenerSet_{false};
    void tellListener(const UpdateReplyEvent& reply) TESSEL_EXCLUDES(listenerMutex_);
    // transmitNewStdFrame, counted; true when the link took the frame.
    bool writeUpdateFrame();
    // Hands each drive its record of the update reply (or replies) now in the
    // link's buffer.
    void handOutUpdateReply(size_t drives, size_t from, int64_t receivedNs) TESSEL_REQUIRES(usb->rxMutex);
    // Where the first update reply in a read of another kind begins; 0: nowhere.
    size_t firstWholeReplyStartIn(size_t drives) const TESSEL_REQUIRES(usb->rxMutex);
    // True when the read's byte at `offset` can begin another update reply.
    bool updateReplyStartsAt(size_t offset, size_t received, size_t drives) const TESSEL_REQUIRES(usb->rxMutex);
    // Hands out the records lying whole within the reply at [begin, end) of the
    // link's buffer, counting it; `joined` when the read held other replies too.
    void handOutRecordsOf(size_t begin, size_t end, size_t drives, bool joined, int64_t receivedNs)
        TESSEL_REQUIRES(usb->rxMutex);
    // The version and creation lines every constructor writes first.
    void announceCreation();
    // The rest of construction: takes the verbose argument, makes the link,
    // sets low latency, resets the adapter and sets its data rate.
    void openAndPrepare(TesselBaudrate_E baudrate, bool verbose, const AdapterOpening& opened);
    // begin() and tryBegin(); the lines only when printLines. With a group's
    // slot, only the receiver starts: the group's transmitter writes the frames.
    Result startLoop(bool printLines, std::shared_ptr<detail::GroupSlot> group = nullptr);
    // The slot of the UpdateGroup whose loop this bus is in; set by begin for
    // the group before the receiver starts, reset after it was joined.
    std::shared_ptr<detail::GroupSlot> groupSlot_;
    void stopLoopAndSendEnd();
    void waitForReceiverToStart();
    std::atomic<bool> receiverStarted{false};
    // The fixed spin before each deadline begin() read (-1: learnt).
    int64_t fixedLoopSpinNs = -1;
    // True between begin() and the end() that stopped the threads.
    bool loopThreadsRunning() const;
    // While the loop threads run the receiver is the link's only reader; an
    // operation that awaits a reply is refused then, with a verbose line.
    bool refusedInUpdateMode(const char* operation);
    // How many registered drives the update frame and its reply carry.
    size_t drivesInLoop() const;
    // The ids of the scan reply in the link's buffer, up to maxDevices, ended by an id of 0.
    std::vector<uint16_t> idsOfScanReply() const;
    // Failure::InUpdateMode with the refusal's line as its message while the
    // loop threads run (see refusedInUpdateMode), else success. Prints nothing.
    Result updateModeRefusal(const char* operation) const;
    // Writes `frame` and waits up to timeoutMs for a reply, unless refused in
    // update mode. Success: a reply came (lastReply()); its content is the
    // caller's to judge.
    Result exchange(const char* operation, uint8_t* frame, size_t length, int timeoutMs);
    // The reply the last exchange read.
    wire::Reply lastReply() const;
    Result otherKindReply(const char* operation, uint8_t expectedKind) const;
    Result refusedReply(const char* operation) const;
    // Judges the last reply against a request of `kind`: kind echoed, status 1.
    Result judgedReply(const char* operation, TesselFrameKind_E kind) const;
    // One row of the drive command table: build, exchange, check the reply.
    Result runDriveCommand(const detail::DriveCommandRow& row, uint16_t driveId,
                           const wire::DriveCommandValues& values = wire::DriveCommandValues());
    // The row's result line on vout, the text followed by the drive id (after
    // the refusal's own line in update mode); returns whether it succeeded.
    bool reportDriveCommand(const detail::DriveCommandRow& row, uint16_t driveId, const Result& result);
};

/// What Tessel::open gives: the open adapter, or why there is none.
struct OpenedTessel {
    /// The open adapter; null when it was refused.
    std::unique_ptr<Tessel> tessel;
    /// Success, or the refusal (see Tessel::open) with its one-line message.
    Result result;
    /// The node chosen (canonical), when one was; "" when none was found.
    std::string node;
    /// Who holds the node, when result is Failure::Busy (pid 0 when unknown).
    NodeHolder holder;

    explicit operator bool() const { return tessel != nullptr; }
};

}  // namespace orv
