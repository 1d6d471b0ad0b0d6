// Drive configuration commands: one 37-byte drive command frame per call,
// one reply, one result line on vout. Every command is a row of one table
// (its frame layout, time-out, reply check and result lines) run by one
// function; the try* forms return what happened, the specified bool forms
// print the row's line for it. Only the mode change and a disable touch the
// drive model, and only after the drive acknowledged.
#include <cstring>
#include <ostream>

#include "tessel/tessel.h"

namespace orv {

namespace detail {

// What a reply must show for a drive command to count as acknowledged.
enum class DriveReplyCheck : uint8_t {
    Status,         // status 1, whatever kind byte 0 says
    KindAndStatus,  // also its own kind echoed
    AnyReply,       // any reply at all
};

struct DriveCommandRow {
    const char* operation;  // as the update-mode refusal names it
    wire::DriveCommandLayout layout;
    int timeoutMs;
    DriveReplyCheck check;
    const char* okText;    // followed by the drive id
    const char* failText;  // followed by the drive id
};

}  // namespace detail

namespace {

constexpr int SHORT_TIMEOUT_MS = 50;
constexpr int LONG_TIMEOUT_MS = 500;
constexpr int CAN_CONFIG_TIMEOUT_MS = 100;

using Row = detail::DriveCommandRow;
using Check = detail::DriveReplyCheck;

// clang-format off
constexpr Row BLINK{"configDx45Blink", wire::BLINK_COMMAND, LONG_TIMEOUT_MS, Check::Status,
                    "LEDs blining at ID = ", "Blinking failed at ID = "};
constexpr Row ENABLE{"controlDx45Enable", wire::ENABLE_COMMAND, SHORT_TIMEOUT_MS, Check::Status,
                     "Enabling successfull at ID = ", "Enabling/Disabling failed at ID = "};
constexpr const char* DISABLED_TEXT = "Disabling successfull at ID = ";
constexpr Row CONTROL_MODE{"controlDx45Mode", wire::CONTROL_MODE_COMMAND, SHORT_TIMEOUT_MS, Check::Status,
                           "Setting control mode successfull at ID = ", "Setting control mode failed at ID = "};
constexpr Row ENCODER_ZERO{"controlDx45SetEncoderZero", wire::ENCODER_ZERO_COMMAND, SHORT_TIMEOUT_MS, Check::Status,
                           "Setting new zero position successfull at ID = ",
                           "Setting new zero position failed at ID = "};
constexpr Row CURRENT_LIMIT{"configDx45SetCurrentLimit", wire::CURRENT_LIMIT_COMMAND, SHORT_TIMEOUT_MS,
                            Check::KindAndStatus, "Setting new current limit successfull at ID = ",
                            "Setting new current limit failed at ID = "};
// Its lines are its own (four on success, no id on failure).
constexpr Row CAN_CONFIG{"configDx45Can", wire::CAN_CONFIG_COMMAND, CAN_CONFIG_TIMEOUT_MS, Check::Status,
                         nullptr, nullptr};
constexpr Row SAVE{"configDx45Save", wire::SAVE_COMMAND, LONG_TIMEOUT_MS, Check::Status,
                   "Saving in flash successfull at ID = ", "Saving in flash failed at ID = "};
// Its success lines go to standard output whatever the verbosity.
constexpr Row DIAGNOSTIC{"setupDx45Diagnostic", wire::DIAGNOSTIC_COMMAND, SHORT_TIMEOUT_MS, Check::AnyReply,
                         nullptr, "Diagnostic failed at ID = "};
constexpr Row CALIBRATION{"setupDx45Calibration", wire::CALIBRATION_COMMAND, SHORT_TIMEOUT_MS, Check::Status,
                          "Starting calibration at ID = ", "Starting calibration failed at ID = "};
// clang-format on

Result notRegistered() { return Result::failed(Failure::NotRegistered, "%s", Tessel::ID_NOT_FOUND_TEXT); }

}  // namespace

GenericDx45Frame_t _packDx45Frame(int driveId, int length, Dx45FrameId_E frameId) {
    GenericDx45Frame_t frame{};
    frame.frameKind = BUS_FRAME_DRIVE_GENERIC;
    frame.payloadLength = uint8_t(length);
    frame.driveTimeout = wire::DRIVE_COMMAND_TIMEOUT_BYTE;
    frame.driveId = uint16_t(driveId);
    frame.payload[0] = frameId;
    frame.payload[1] = 0;
    return frame;
}

Result Tessel::runDriveCommand(const detail::DriveCommandRow& row, uint16_t driveId,
                               const wire::DriveCommandValues& values) {
    wire::DriveCommandFrame frame = wire::buildDriveCommand(row.layout, driveId, values);
    const Result exchanged = exchange(row.operation, frame.data(), frame.size(), row.timeoutMs);
    if (!exchanged || row.check == Check::AnyReply) return exchanged;
    const wire::Reply reply = lastReply();
    if (row.check == Check::KindAndStatus && reply.kind() != row.layout.kind)
        return otherKindReply(row.operation, row.layout.kind);
    if (reply.status() != 1) return refusedReply(row.operation);
    return Result::success();
}

// An update-mode refusal shows its own line before the row's failure line.
bool Tessel::reportDriveCommand(const detail::DriveCommandRow& row, uint16_t driveId, const Result& result) {
    if (result.failure() == Failure::InUpdateMode) vout() << result.message() << std::endl;
    vout() << (result ? row.okText : row.failText) << driveId << std::endl;
    return bool(result);
}

Dx45* Tessel::findDx45(uint16_t driveId) {
    for (Dx45& drive : dx45s) {
        if (drive.canId == driveId) return &drive;
    }
    return nullptr;
}

Result Tessel::tryConfigDx45Blink(uint16_t driveId) { return runDriveCommand(BLINK, driveId); }

bool Tessel::configDx45Blink(uint16_t driveId) {
    return reportDriveCommand(BLINK, driveId, tryConfigDx45Blink(driveId));
}

Result Tessel::tryControlDx45Enable(Dx45& drive, bool enable) { return tryControlDx45Enable(drive.canId, enable); }

Result Tessel::tryControlDx45Enable(uint16_t driveId, bool enable) {
    wire::DriveCommandValues values;
    values.byte = enable ? 1 : 0;
    const Result result = runDriveCommand(ENABLE, driveId, values);
    if (!result || enable) return result;
    // A disabled drive forgets its regulators until they are given again.
    Dx45* drive = findDx45(driveId);
    if (drive == nullptr) return notRegistered();
    drive->__updateRegulatorsAdjusted(false);
    return result;
}

bool Tessel::controlDx45Enable(Dx45& drive, bool enable) { return controlDx45Enable(drive.canId, enable); }

bool Tessel::controlDx45Enable(uint16_t driveId, bool enable) {
    const Result result = tryControlDx45Enable(driveId, enable);
    // Not registered: the disable itself was acknowledged, the lookup after it failed.
    const bool disabled = !enable && (result || result.failure() == Failure::NotRegistered);
    if (!disabled) return reportDriveCommand(ENABLE, driveId, result);
    vout() << DISABLED_TEXT << driveId << std::endl;
    if (!result) vout() << result.message() << std::endl;
    return bool(result);
}

Result Tessel::tryControlDx45Mode(Dx45& drive, Dx45Mode_E newMode) { return tryControlDx45Mode(drive.canId, newMode); }

Result Tessel::tryControlDx45Mode(uint16_t driveId, Dx45Mode_E newMode) {
    Dx45* drive = findDx45(driveId);
    if (drive == nullptr) return notRegistered();
    wire::DriveCommandValues values;
    values.byte = newMode;
    const Result result = runDriveCommand(CONTROL_MODE, driveId, values);
    if (result) drive->__setControlMode(newMode);
    return result;
}

bool Tessel::controlDx45Mode(Dx45& drive, Dx45Mode_E newMode) { return controlDx45Mode(drive.canId, newMode); }

bool Tessel::controlDx45Mode(uint16_t driveId, Dx45Mode_E newMode) {
    const Result result = tryControlDx45Mode(driveId, newMode);
    if (result.failure() == Failure::NotRegistered) {
        vout() << result.message() << std::endl;
        return false;
    }
    return reportDriveCommand(CONTROL_MODE, driveId, result);
}

Result Tessel::tryControlDx45SetEncoderZero(Dx45& drive) { return tryControlDx45SetEncoderZero(drive.canId); }

Result Tessel::tryControlDx45SetEncoderZero(uint16_t driveId) { return runDriveCommand(ENCODER_ZERO, driveId); }

bool Tessel::controlDx45SetEncoderZero(Dx45& drive) { return controlDx45SetEncoderZero(drive.canId); }

bool Tessel::controlDx45SetEncoderZero(uint16_t driveId) {
    return reportDriveCommand(ENCODER_ZERO, driveId, tryControlDx45SetEncoderZero(driveId));
}

Result Tessel::tryConfigDx45SetCurrentLimit(uint16_t driveId, float currentLimit) {
    wire::DriveCommandValues values;
    values.number = currentLimit;
    return runDriveCommand(CURRENT_LIMIT, driveId, values);
}

bool Tessel::configDx45SetCurrentLimit(uint16_t driveId, float currentLimit) {
    return reportDriveCommand(CURRENT_LIMIT, driveId, tryConfigDx45SetCurrentLimit(driveId, currentLimit));
}

Result Tessel::tryConfigDx45Can(uint16_t driveId, uint16_t newId, TesselBaudrate_E newBaudrate,
                                unsigned int canWatchdog) {
    if (canWatchdog > wire::MAX_CAN_WATCHDOG_MS) {
        // The field has 16 bits; sending the low bits would set another
        // watchdog than the one asked for.
        return Result::failed(Failure::BadArgument, "CAN watchdog of %ums does not fit (at most %ums); nothing sent.",
                              canWatchdog, wire::MAX_CAN_WATCHDOG_MS);
    }
    wire::DriveCommandValues values;
    values.newId = newId;
    values.newRate = newBaudrate;
    values.watchdogMs = uint16_t(canWatchdog);
    return runDriveCommand(CAN_CONFIG, driveId, values);
}

bool Tessel::configDx45Can(uint16_t driveId, uint16_t newId, TesselBaudrate_E newBaudrate, unsigned int canWatchdog) {
    const Result result = tryConfigDx45Can(driveId, newId, newBaudrate, canWatchdog);
    if (result.failure() == Failure::BadArgument) {
        vout() << result.message() << std::endl;
        return false;
    }
    if (!result) {
        if (result.failure() == Failure::InUpdateMode) vout() << result.message() << std::endl;
        vout() << "CAN config change failed!" << std::endl;
        return false;
    }
    vout() << "CAN config change successfull!" << std::endl;
    vout() << "Drive ID = " << driveId << " was changed to ID = " << newId << std::endl;
    vout() << "It's baudrate is now " << unsigned(newBaudrate) << "Mbps" << std::endl;
    if (canWatchdog == 0) {
        vout() << "It's CAN timeout (watchdog) is now "
               << "Disabled" << std::endl;
    } else {
        vout() << "It's CAN timeout (watchdog) is now " << canWatchdog << "ms" << std::endl;
    }
    return true;
}

Result Tessel::tryConfigDx45Save(uint16_t driveId) { return runDriveCommand(SAVE, driveId); }

bool Tessel::configDx45Save(uint16_t driveId) { return reportDriveCommand(SAVE, driveId, tryConfigDx45Save(driveId)); }

Result Tessel::trySetupDx45Diagnostic(uint16_t driveId, char* text, size_t capacity) {
    const Result result = runDriveCommand(DIAGNOSTIC, driveId);
    if (result && text != nullptr && capacity > 0) {
        const wire::Reply reply = lastReply();
        size_t length = wire::diagnosticTextLength(reply);
        if (length > capacity - 1) length = capacity - 1;
        std::memcpy(text, reply.bytes + wire::REPLY_HEADER_SIZE, length);
        text[length] = 0;
    }
    return result;
}

bool Tessel::setupDx45Diagnostic(uint16_t driveId) { return setupDx45DiagnosticText(driveId, nullptr, 0); }

bool Tessel::setupDx45DiagnosticText(uint16_t driveId, char* text, size_t capacity) {
    const Result result = trySetupDx45Diagnostic(driveId, text, capacity);
    if (!result) return reportDriveCommand(DIAGNOSTIC, driveId, result);
    // The whole text is printed, however little of it the caller takes.
    const wire::Reply reply = lastReply();
    // Each line is a piece of its own, and each names this adapter.
    libraryOutFrom(sourceName()) << "[TESSEL] Library version: " << version << std::endl;
    std::ostream& out = libraryOutFrom(sourceName());
    out << "[TESSEL] DIAG at ID = " << driveId << ": ";
    out.write(reply.bytes + wire::REPLY_HEADER_SIZE, std::streamsize(wire::diagnosticTextLength(reply)));
    out << std::endl;
    return true;
}

Result Tessel::trySetupDx45Calibration(uint16_t driveId) { return runDriveCommand(CALIBRATION, driveId); }

bool Tessel::setupDx45Calibration(uint16_t driveId) {
    return reportDriveCommand(CALIBRATION, driveId, trySetupDx45Calibration(driveId));
}

}  // namespace orv
