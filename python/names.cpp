// The rename table: every operation of the module's public voice (PEP 8
// names) that the C++ library names otherwise, with its C++ name, the try*
// operation it calls, its docstring and how the C++ name answers. The public
// classes take their docstrings from here, the C++-named mirror is made from
// it (mirror_bindings.cpp), and tessel.compat.NAMES hands it to Python, whose
// tests hold docs/python.md to it. A name missing here fails the import.
#include <cstring>
#include <stdexcept>
#include <string>

#include "bindings.h"

namespace tessel_python {

namespace {

using Form = NamedOperation::Form;

// clang-format off
constexpr NamedOperation TABLE[] = {
    // tessel.Tessel
    {"Tessel", "reset", "reset_adapter", "tryReset", Form::Own,
     "Sends the reset frame (09 00) and waits up to 100 ms for any reply; the adapter forgets its registered "
     "drives and leaves the update loop. Raises NoReply when none came.",
     "True when a reply came"},
    {"Tessel", "configTesselBaudrate", "set_bus_rate", "tryConfigTesselBaudrate", Form::Own,
     "Sends the data-rate frame (02 rate) and waits up to 50 ms; raises unless the adapter echoed it with status "
     "1. rate: a DataRate or '1M', '2M', '5M', '8M'.",
     "True when the adapter echoed it with status 1"},
    {"Tessel", "getVersion", "version", "", Form::Getter,
     "The library's version, \"v2.1\"; sends nothing.", ""},
    {"Tessel", "setVebose", "set_verbose", "", Form::Own,
     "Turns the library's \"[TESSEL] \" lines on or off; sends nothing.", ""},
    {"Tessel", "ping", "scan", "tryPing", Form::Own,
     "Sends the scan frame (01 00) and waits up to 2.5 s: the ids of the drives that answered, in the adapter's "
     "order (empty when none did), ids above 2047 (garbled answers: two drives sharing an id) included. Raises "
     "NoReply when the adapter gave no scan reply, UnexpectedReply for a reply of another kind.",
     "the ids of a clean scan: empty when none answered, on no reply and when an id above 2047 shows two drives "
     "sharing one"},
    {"Tessel", "scanBus", "scan", "tryPing", Form::Own, nullptr,
     "every id heard, ids above 2047 included, or None when the adapter gave no scan reply"},
    {"Tessel", "addDx45", "add_drive", "tryAddDx45", Form::Own,
     "Registers the drive with the adapter for the update loop (03 id, up to 100 ms) and appends it to drives. "
     "Raises InUpdateMode in update mode, BadArgument with 14 drives (MAX_UPDATE_DRIVES) registered, else what "
     "the adapter's answer says.",
     "True when registered; False in update mode, with 14 drives registered, or when the adapter refused"},
    {"Tessel", "getDx45FromList", "drive", "findDx45", Form::Own,
     "The registered drive itself (not a copy), the one the update loop serves; sends nothing. Raises "
     "tessel.DriveNotRegistered when the id is not registered.",
     ""},
    {"Tessel", "dx45s", "drives", "", Form::Alias,
     "The registered drives in the order added, each the drive itself (not a copy).", ""},
    {"Tessel", "sengGenericFDCanFrame", "pass_through", "trySengGenericFDCanFrame", Form::Own,
     "Sends up to 64 payload bytes to the drive in a pass-through frame (kind 4) and waits up to timeout_ms (the "
     "adapter waits timeout_ms - 3 for the drive); the drive's answer as bytes. Raises BadArgument for a longer "
     "payload (nothing sent).",
     "the drive's answer as bytes, or None when the exchange failed"},
    {"Tessel", "configDx45Blink", "blink_drive", "tryConfigDx45Blink", Form::Own,
     "Sends the blink command (drive frame 0x00) and waits up to 500 ms; raises unless the drive acknowledged "
     "it.",
     "True when the drive acknowledged it"},
    {"Tessel", "controlDx45Enable", "enable_drive", "tryControlDx45Enable", Form::Own,
     "Sends enable (drive frame 0x01) and waits up to 50 ms; raises unless the drive acknowledged it. A drive id "
     "or a Dx45.",
     "True when the drive acknowledged it; enable=False disables"},
    {"Tessel", "controlDx45Enable", "disable_drive", "tryControlDx45Enable", Form::Own,
     "Sends disable (drive frame 0x01) and waits up to 50 ms; raises unless the drive acknowledged it. With a "
     "registered drive, an acknowledged disable also forgets its regulator settings.",
     nullptr},
    {"Tessel", "controlDx45Mode", "set_drive_mode", "tryControlDx45Mode", Form::Own,
     "Sends the control mode (drive frame 0x02; a DriveMode) and waits up to 50 ms; raises unless the drive "
     "acknowledged it (DriveNotRegistered, sending nothing, for a drive not added); the drive's model then takes "
     "the mode.",
     "True when the drive acknowledged it"},
    {"Tessel", "controlDx45SetEncoderZero", "zero_drive_encoder", "tryControlDx45SetEncoderZero", Form::Own,
     "Makes the drive's present position its zero (drive frame 0x03); waits up to 50 ms; raises unless the drive "
     "acknowledged it.",
     "True when the drive acknowledged it"},
    {"Tessel", "configDx45SetCurrentLimit", "set_current_limit", "tryConfigDx45SetCurrentLimit", Form::Own,
     "Sends the current limit in amperes (drive frame 0x04) and waits up to 50 ms; raises unless the drive "
     "acknowledged it.",
     "True when the drive acknowledged it"},
    {"Tessel", "configDx45Can", "set_drive_can", "tryConfigDx45Can", Form::Own,
     "Sends the drive's new CAN id, data rate and watchdog in milliseconds (0: none) in a CAN configuration frame "
     "(kind 5, drive frame 0x20) and waits up to 100 ms; raises unless the drive acknowledged it (it then answers "
     "only there). new_rate: a DataRate or '1M', '2M', '5M', '8M'.",
     "True when the drive acknowledged it"},
    {"Tessel", "configDx45Save", "save_drive_configuration", "tryConfigDx45Save", Form::Own,
     "Sends the save command (drive frame 0x21): the drive keeps its settings over a power cycle; waits up to "
     "500 ms; raises unless the drive acknowledged it.",
     "True when the drive acknowledged it"},
    {"Tessel", "setupDx45Diagnostic", "diagnostic_text", "trySetupDx45Diagnostic", Form::Own,
     "Sends the diagnostic request (drive frame 0x69) and waits up to 50 ms: the drive's text. Raises NoReply "
     "when no reply came, or when the adapter's reply says the drive did not answer (status 0 and no text); a "
     "drive that refused but said its text gives that text.",
     "True when any reply came, the drive's text printed as a library line"},
    {"Tessel", "diagnosticText", "diagnostic_text", "trySetupDx45Diagnostic", Form::Own, nullptr,
     "the text of any reply (also '' for a drive that did not answer), or None when no reply came"},
    {"Tessel", "setupDx45Calibration", "start_calibration", "trySetupDx45Calibration", Form::Own,
     "Starts the drive's calibration (drive frame 0x70) and waits up to 50 ms; raises unless the drive "
     "acknowledged it.",
     "True when the drive acknowledged it"},
    {"Tessel", "begin", "begin_update", "tryBegin", Form::Own,
     "Sends the begin frame (06 00, up to 10 ms) and starts the update loop's threads: an update frame with "
     "every registered drive's record every 10 ms, and the replies handed to the drives. Returns at once after "
     "that. Raises InUpdateMode when the loop runs already, NoReply when the adapter did not answer.",
     "True when the loop started; False when already in update mode or when the adapter did not answer"},
    {"Tessel", "end", "end_update", "", Form::Own,
     "Stops the loop's threads (within about 100 ms), reads replies still on their way (at most 100 ms) and sends "
     "the end frame (07 00, up to 10 ms); nothing when the loop does not run. Raises NoReply when the end frame "
     "went unanswered: the update mode then stays on (in_update_mode), for another try.",
     "True, also when the end frame went unanswered; False, sending nothing, when not in update mode"},
    {"Tessel", "inUpdateMode", "in_update_mode", "", Form::Getter,
     "True from an answered begin_update() to an answered end frame; sends nothing.", ""},
    {"Tessel", "inConfigMode", "in_config_mode", "", Form::Getter,
     "Not in_update_mode: the adapter takes requests; sends nothing.", ""},
    {"Tessel", "adapterUnavailable", "adapter_unavailable", "", Form::Getter,
     "True when the latest write to the adapter failed (it was unplugged); sends nothing.", ""},
    {"Tessel", "answeredAtStart", "answered_at_start", "", Form::Alias,
     "True when the adapter answered the reset and data-rate requests of construction.", ""},
    {"Tessel", "devicePath", "device_path", "", Form::Alias, "The adapter's node, such as /dev/ttyACM0.", ""},
    {"Tessel", "msgsSent", "frames_sent", "", Form::Alias, "Update frames the loop wrote since its last begin.", ""},
    {"Tessel", "msgsReceived", "replies_received", "", Form::Alias,
     "Update replies the loop handed to the drives since its last begin.", ""},
    {"Tessel", "loopFigures", "loop_figures", "", Form::Call,
     "The update loop's own figures since its last begin (an UpdateLoopFigures); sends nothing, safe while the "
     "loop runs.",
     ""},

    // tessel.Dx45
    {"Dx45", "getId", "id", "", Form::Getter, "The drive's CAN id.", ""},
    {"Dx45", "canId", "id", "", Form::Alias, nullptr, ""},
    {"Dx45", "getPosition", "position", "", Form::Getter,
     "The position of the newest response record (0 before the first).", ""},
    {"Dx45", "getVelocity", "velocity", "", Form::Getter,
     "The velocity of the newest response record (0 before the first).", ""},
    {"Dx45", "getTorque", "torque", "", Form::Getter,
     "The torque of the newest response record (0 before the first).", ""},
    {"Dx45", "getStatusWord", "status_word", "", Form::Getter,
     "The status word of the newest response record (bit 0 enabled, bits 8 to 10 the control mode).", ""},
    {"Dx45", "getControlMode", "control_mode", "", Form::Getter,
     "The mode the drive last acknowledged through Tessel.set_drive_mode with this drive (a DriveMode).", ""},
    {"Dx45", "getRecordsTaken", "records_taken", "", Form::Getter,
     "Response records this drive took since the update loop's last begin; sends nothing, safe while the loop "
     "runs.",
     ""},
    {"Dx45", "recordsTaken", "records_taken", "", Form::Alias, nullptr, ""},
    {"Dx45", "getLastRecordNs", "last_record_ns", "", Form::Getter,
     "When the newest record was taken, CLOCK_MONOTONIC in nanoseconds; 0 before the first.", ""},
    {"Dx45", "lastRecordTime", "last_record_time", "", Form::Alias,
     "When the newest record was taken, in seconds on the clock of time.monotonic(); None before the first.", ""},
    {"Dx45", "setPositionTarget", "set_position_target", "", Form::Own,
     "The position the update loop's next frames carry.", ""},
    {"Dx45", "setVelocityTarget", "set_velocity_target", "", Form::Own,
     "The velocity the update loop's next frames carry.", ""},
    {"Dx45", "setTorqueTarget", "set_torque_target", "", Form::Own,
     "The torque the update loop's next frames carry.", ""},
    {"Dx45", "setTargets", "set_targets", "", Form::Own,
     "All three targets at once, so no frame carries a mix of old and new.", ""},
    {"Dx45", "setPositionControllerParams", "set_position_controller_params", "", Form::Own,
     "The position regulator's four parameters, sent in a regulator frame.", ""},
    {"Dx45", "setVelocityControllerParams", "set_velocity_controller_params", "", Form::Own,
     "The velocity regulator's four parameters, sent in a regulator frame.", ""},
    {"Dx45", "setImpedanceControllerParams", "set_impedance_controller_params", "", Form::Own,
     "The impedance regulator's two parameters, sent in a regulator frame.", ""},
    {"Dx45", "setMaxTorque", "set_max_torque", "", Form::Own,
     "The torque limit; reaches the drive with the next regulator frame that carries it.", ""},
    {"Dx45", "setMaxVelocity", "set_max_velocity", "", Form::Own,
     "The velocity limit; reaches the drive with the next regulator frame that carries it.", ""},
    {"Dx45", "positionTarget", "position_target", "", Form::Alias,
     "The position target the loop sends, read under the drive's lock.", ""},
    {"Dx45", "velocityTarget", "velocity_target", "", Form::Alias,
     "The velocity target the loop sends, read under the drive's lock.", ""},
    {"Dx45", "torqueTarget", "torque_target", "", Form::Alias,
     "The torque target the loop sends, read under the drive's lock.", ""},
    {"Dx45", "maxTorque", "max_torque", "", Form::Alias, "The torque limit, read under the drive's lock.", ""},
    {"Dx45", "maxVelocity", "max_velocity", "", Form::Alias, "The velocity limit, read under the drive's lock.", ""},
    {"Dx45", "positionControllerParams", "position_controller_params", "", Form::Alias,
     "The position regulator's 4 parameters as a list, read under the drive's lock.", ""},
    {"Dx45", "velocityControllerParams", "velocity_controller_params", "", Form::Alias,
     "The velocity regulator's 4 parameters as a list, read under the drive's lock.", ""},
    {"Dx45", "impedanceControllerParams", "impedance_controller_params", "", Form::Alias,
     "The impedance regulator's 2 parameters as a list, read under the drive's lock.", ""},

    // tessel.UpdateLoopFigures
    {"UpdateLoopFigures", "framesWritten", "frames_written", "", Form::Alias, "Update frames the link took.", ""},
    {"UpdateLoopFigures", "failedWrites", "failed_writes", "", Form::Alias,
     "Update frames whose write failed (the adapter is gone).", ""},
    {"UpdateLoopFigures", "repliesRead", "replies_read", "", Form::Alias,
     "Replies of the update kind the receiver read.", ""},
    {"UpdateLoopFigures", "shortReplies", "short_replies", "", Form::Alias,
     "Of those, replies that ended before the last registered drive's record.", ""},
    {"UpdateLoopFigures", "otherKindReplies", "other_kind_replies", "", Form::Alias,
     "Replies of another kind read while the loop ran.", ""},
    {"UpdateLoopFigures", "realignedCycles", "realigned_cycles", "", Form::Alias,
     "Cycles that woke too late and started a new schedule.", ""},
    {"UpdateLoopFigures", "joinedReplies", "joined_replies", "", Form::Alias,
     "Of replies_read, replies that came in one read with another.", ""},
    {"UpdateLoopFigures", "droppedRecords", "dropped_records", "", Form::Alias,
     "Records cut off by their reply's end (or by the next reply), given to no drive.", ""},
    {"UpdateLoopFigures", "replyBacklog", "reply_backlog", "", Form::Alias,
     "Update frames no reply has answered yet (frames_written minus replies_read); 0 or 1 while the adapter "
     "keeps pace.",
     ""},
    {"UpdateLoopFigures", "replyLagMs", "reply_lag_ms", "", Form::Alias,
     "How old the backlog makes the newest reply's frame, at 10 ms per frame.", ""},

    // tessel.UpdateReplyRecorder
    {"UpdateReplyRecorder", "freshRows", "fresh_rows", "", Form::Alias,
     "Rows per drive id since start(): one per fresh record read.", ""},

    // tessel.Uploader
    {"Uploader", "imageSize", "image_size", "", Form::Alias, "The image's length in bytes.", ""},
    {"Uploader", "pageCount", "page_count", "", Form::Alias, "The 2048-byte pages the image fills.", ""},
    {"Uploader", "currentPage", "current_page", "", Form::Alias, "The page the latest perform() reached.", ""},
    {"Uploader", "failedStep", "failed_step", "", Form::Alias,
     "Where the latest perform() stopped: None when every page was taken, else a tessel.FlashStep, INIT, "
     "PAGE_PROGRAM, PAGE_DATA or PAGE_CRC (the command the bootloader did not acknowledge), which prints as and "
     "equals 'init', 'page program' ...",
     ""},
    {"Uploader", "failedPage", "failed_page", "", Form::Alias,
     "The 0-based page of a failed chunk or write command; None otherwise.", ""},

    // the module tessel
    {"tessel", "getTimestamp", "timestamp_ms", "", Form::Own,
     "The wall clock in whole milliseconds since the Unix epoch.", ""},
    {"tessel", "TesselBaudrate_E", "DataRate", "", Form::Alias,
     "A CAN data rate, its value the rate in Mbit/s (CAN_BAUD_1M, CAN_BAUD_2M, CAN_BAUD_5M, CAN_BAUD_8M). Where a "
     "data rate is asked for, the texts '1M', '2M', '5M' and '8M' are taken too.",
     ""},
    {"tessel", "Dx45Mode_E", "DriveMode", "", Form::Alias,
     "A drive's control mode (IDLE 0, POSITION 1, VELOCITY 2, TORQUE 3, IMPEDANCE 4).", ""},
    {"tessel", "TesselMode_E", "AdapterMode", "", Form::Alias,
     "The adapter object's mode, CONFIG (requests and replies) or UPDATE (the update loop).", ""},
};
// clang-format on

bool same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

}  // namespace

// Together with namedOperationsEnd this gives the half-open range over the table, in the order the
// rows are written. The table has internal linkage, so other source files reach its rows only
// through these two functions and docOf. It is a constant with static storage, so the pointers
// stay valid for the whole life of the process and nobody frees them. A reader must not take a
// name as a unique key: "scan" stands in two rows, for ping and scanBus, and controlDx45Enable
// stands in two rows, for enable_drive and disable_drive.
const NamedOperation* namedOperationsBegin() { return std::begin(TABLE); }
// One past the last row: a bound to compare with, never to read through. Its place comes from the
// array's own type, so a row added to the table is inside the range without a count to keep in
// step. Whoever walks the range must be ready for null texts: scanBus, diagnosticText, canId and
// recordsTaken have no docstring of their own, and the disable_drive row has null as its last
// text. An empty string is a different value from null and needs its own handling.
const NamedOperation* namedOperationsEnd() { return std::end(TABLE); }

// Looks a docstring up by owner and PEP 8 name, never by the C++ name: ("tessel", "timestamp_ms")
// finds its row, while ("tessel", "getTimestamp") throws. The comparison is by content and case
// matters, which keeps the class "Tessel" apart from the module "tessel". Both arguments must be
// non-null, since strcmp reads them. The result is never null and points at a string literal, so a
// binding may keep the pointer without copying the text. An unknown name ends in an exception, not
// in an empty docstring.
const char* docOf(const char* owner, const char* pep8Name) {
    // The first row that matches and has a docstring wins; a matching row with a null one is
    // passed over and the search goes on. For ("Dx45", "id") the getId row answers, and the canId
    // row, whose docstring is null, would be skipped even if it stood first. So where several C++
    // names share one PEP 8 name, one of their rows must carry the text, and a second text for the
    // same pair would never be returned. Only null is skipped: an empty docstring would be
    // returned as it is. The scan is linear, which is enough for a small table read while the
    // classes are being bound.
    for (const NamedOperation& row : TABLE)
        if (same(row.owner, owner) && same(row.pep8Name, pep8Name) && row.doc != nullptr) return row.doc;
    // Reached when no row matches, and also when every matching row has a null docstring, so
    // taking the text out of the ping row would bring ("Tessel", "scan") here although two rows
    // name it. Thrown while the module is being initialised, the exception is turned by pybind11
    // into a Python ImportError with this message, ending for example in "Tessel.scan". A misspelt
    // name in a binding therefore compiles and shows up at the first import. The leading
    // std::string is needed because two plain character pointers cannot be added.
    throw std::logic_error(std::string("the rename table has no docstring for ") + owner + "." + pep8Name);
}

}  // namespace tessel_python
