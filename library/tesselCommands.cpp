// Drive configuration commands: one 37-byte drive command frame per call,
// one reply, one result line on vout. Only the mode change and a disable
// touch the drive model, and only after the drive acknowledged.
#include <cstring>
#include <ostream>

#include "tessel/tessel.h"

namespace orv {

namespace {

constexpr int SHORT_TIMEOUT_MS = 50;
constexpr int LONG_TIMEOUT_MS = 500;
constexpr int CAN_CONFIG_TIMEOUT_MS = 100;
constexpr unsigned int MAX_CAN_WATCHDOG_MS = 0xFFFF;

}  // namespace

GenericDx45Frame_t _packDx45Frame(int driveId, int length, Dx45FrameId_E frameId) {
    GenericDx45Frame_t frame{};
    frame.frameKind = BUS_FRAME_DRIVE_GENERIC;
    frame.payloadLength = uint8_t(length);
    frame.driveTimeout = 1;
    frame.driveId = uint16_t(driveId);
    frame.payload[0] = frameId;
    frame.payload[1] = 0;
    return frame;
}

bool Tessel::sendDriveCommand(const char* operation, GenericDx45Frame_t& frame, int timeoutMs) {
    if (refusedInUpdateMode(operation)) return false;
    return usb->transmit(reinterpret_cast<char*>(&frame), sizeof frame, true, timeoutMs);
}

bool Tessel::replyStatusOk() { return usb->rxBuffer[1] == 1; }

bool Tessel::reportPerDrive(bool acknowledged, const char* okText, const char* failText, uint16_t driveId) {
    vout() << (acknowledged ? okText : failText) << driveId << std::endl;
    return acknowledged;
}

bool Tessel::configDx45Blink(uint16_t driveId) {
    GenericDx45Frame_t frame = _packDx45Frame(driveId, 2, FRAME_LED_BLINK);
    const bool acknowledged = sendDriveCommand("configDx45Blink", frame, LONG_TIMEOUT_MS) && replyStatusOk();
    return reportPerDrive(acknowledged, "LEDs blining at ID = ", "Blinking failed at ID = ", driveId);
}

bool Tessel::controlDx45Enable(Dx45& drive, bool enable) { return controlDx45Enable(drive.canId, enable); }

bool Tessel::controlDx45Enable(uint16_t driveId, bool enable) {
    GenericDx45Frame_t frame = _packDx45Frame(driveId, 3, FRAME_ENABLE);
    frame.payload[2] = enable ? 1 : 0;
    const bool acknowledged = sendDriveCommand("controlDx45Enable", frame, SHORT_TIMEOUT_MS) && replyStatusOk();
    const char* okText = enable ? "Enabling successfull at ID = " : "Disabling successfull at ID = ";
    if (!reportPerDrive(acknowledged, okText, "Enabling/Disabling failed at ID = ", driveId)) return false;
    if (enable) return true;
    try {
        // A disabled drive forgets its regulators until they are given again.
        getDx45FromList(driveId).__updateRegulatorsAdjusted(false);
    } catch (const char* notFound) {
        vout() << notFound << std::endl;
        return false;
    }
    return true;
}

bool Tessel::controlDx45Mode(Dx45& drive, Dx45Mode_E newMode) { return controlDx45Mode(drive.canId, newMode); }

bool Tessel::controlDx45Mode(uint16_t driveId, Dx45Mode_E newMode) {
    Dx45* drive;
    try {
        drive = &getDx45FromList(driveId);
    } catch (const char* notFound) {
        vout() << notFound << std::endl;
        return false;
    }
    GenericDx45Frame_t frame = _packDx45Frame(driveId, 3, FRAME_CONTROL_MODE);
    frame.payload[2] = newMode;
    const bool acknowledged = sendDriveCommand("controlDx45Mode", frame, SHORT_TIMEOUT_MS) && replyStatusOk();
    if (!reportPerDrive(acknowledged,
                        "Setting control mode successfull at ID = ", "Setting control mode failed at ID = ", driveId))
        return false;
    drive->__setControlMode(newMode);
    return true;
}

bool Tessel::controlDx45SetEncoderZero(Dx45& drive) { return controlDx45SetEncoderZero(drive.canId); }

bool Tessel::controlDx45SetEncoderZero(uint16_t driveId) {
    GenericDx45Frame_t frame = _packDx45Frame(driveId, 2, FRAME_ENCODER_ZERO);
    const bool acknowledged = sendDriveCommand("controlDx45SetEncoderZero", frame, SHORT_TIMEOUT_MS) && replyStatusOk();
    return reportPerDrive(acknowledged, "Setting new zero position successfull at ID = ",
                          "Setting new zero position failed at ID = ", driveId);
}

bool Tessel::configDx45SetCurrentLimit(uint16_t driveId, float currentLimit) {
    GenericDx45Frame_t frame = _packDx45Frame(driveId, 6, FRAME_CURRENT_LIMIT);
    wire::putLeFloat(frame.payload + 2, currentLimit);
    // This one also wants its own frame kind back.
    const bool acknowledged = sendDriveCommand("configDx45SetCurrentLimit", frame, SHORT_TIMEOUT_MS) &&
                              usb->rxBuffer[0] == BUS_FRAME_DRIVE_GENERIC && replyStatusOk();
    return reportPerDrive(acknowledged, "Setting new current limit successfull at ID = ",
                          "Setting new current limit failed at ID = ", driveId);
}

bool Tessel::configDx45Can(uint16_t driveId, uint16_t newId, TesselBaudrate_E newBaudrate, unsigned int canWatchdog) {
    if (canWatchdog > MAX_CAN_WATCHDOG_MS) {
        // The field has 16 bits; sending the low bits would set another
        // watchdog than the one asked for.
        vout() << "CAN watchdog of " << canWatchdog << "ms does not fit (at most " << MAX_CAN_WATCHDOG_MS
               << "ms); nothing sent." << std::endl;
        return false;
    }
    GenericDx45Frame_t frame = _packDx45Frame(driveId, 10, FRAME_CAN_CONFIG);
    frame.frameKind = BUS_FRAME_DRIVE_CONFIG_CAN;
    wire::putLe16(frame.payload + 2, newId);
    wire::putLe32(frame.payload + 4, uint32_t(newBaudrate) * 1000000u);
    wire::putLe16(frame.payload + 8, uint16_t(canWatchdog));
    if (!sendDriveCommand("configDx45Can", frame, CAN_CONFIG_TIMEOUT_MS) || !replyStatusOk()) {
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

bool Tessel::configDx45Save(uint16_t driveId) {
    GenericDx45Frame_t frame = _packDx45Frame(driveId, 2, FRAME_SAVE);
    const bool acknowledged = sendDriveCommand("configDx45Save", frame, LONG_TIMEOUT_MS) && replyStatusOk();
    return reportPerDrive(acknowledged,
                          "Saving in flash successfull at ID = ", "Saving in flash failed at ID = ", driveId);
}

bool Tessel::setupDx45Diagnostic(uint16_t driveId) {
    GenericDx45Frame_t frame = _packDx45Frame(driveId, 2, FRAME_DIAGNOSTIC);
    if (!sendDriveCommand("setupDx45Diagnostic", frame, SHORT_TIMEOUT_MS)) {
        vout() << "Diagnostic failed at ID = " << driveId << std::endl;
        return false;
    }
    // The drive's text runs from byte 2 to its first zero, never past the reply.
    const int textLength = usb->bytesReceived > 2 ? int(strnlen(usb->rxBuffer + 2, size_t(usb->bytesReceived - 2))) : 0;
    std::ostream& out = libraryOut();
    out << "[TESSEL] Library version: " << version << std::endl;
    out << "[TESSEL] DIAG at ID = " << driveId << ": ";
    out.write(usb->rxBuffer + 2, textLength);
    out << std::endl;
    return true;
}

bool Tessel::setupDx45Calibration(uint16_t driveId) {
    GenericDx45Frame_t frame = _packDx45Frame(driveId, 2, FRAME_CALIBRATION);
    const bool acknowledged = sendDriveCommand("setupDx45Calibration", frame, SHORT_TIMEOUT_MS) && replyStatusOk();
    return reportPerDrive(acknowledged,
                          "Starting calibration at ID = ", "Starting calibration failed at ID = ", driveId);
}

}  // namespace orv
