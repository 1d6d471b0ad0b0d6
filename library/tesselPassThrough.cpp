// Generic FD-CAN pass-through: wraps up to 64 payload bytes for one drive into
// a 69-byte adapter frame and hands the drive's answer back. It adds no meaning
// to the payload and prints nothing of its own.
#include <cstring>

#include "tessel/tessel.h"

namespace orv {

namespace {

// The adapter waits for the drive a little less than the host waits for the
// adapter. The byte is deliberately not clamped: it is the low 8 bits.
uint8_t driveTimeoutByte(int timeoutMs) {
    return timeoutMs < wire::MIN_PASS_THROUGH_WAIT_MS ? 1 : uint8_t(timeoutMs - 3);
}

}  // namespace

bool Tessel::sengGenericFDCanFrame(uint16_t driveId, int length, const char* txBuffer, char* answerBuffer,
                                   int timeoutMs) {
    if (length < 0 || length > int(wire::MAX_CAN_PAYLOAD)) return false;
    if (refusedInUpdateMode("sengGenericFDCanFrame")) return false;

    char frame[wire::PASS_THROUGH_FRAME_SIZE] = {};
    frame[0] = char(BUS_FRAME_DRIVE_GENERIC);
    frame[1] = char(length);
    frame[2] = char(driveTimeoutByte(timeoutMs));
    wire::putLe16(frame + 3, driveId);
    // Empty payloads and bare acknowledgements may come with null buffers.
    if (length > 0) std::memcpy(frame + wire::DRIVE_HEADER_SIZE, txBuffer, size_t(length));

    const int hostWaitMs = timeoutMs < wire::MIN_PASS_THROUGH_WAIT_MS ? wire::MIN_PASS_THROUGH_WAIT_MS : timeoutMs;
    if (!usb->transmit(frame, sizeof frame, true, hostWaitMs)) return false;
    if (usb->rxBuffer[0] != frame[0] || usb->rxBuffer[1] != 1) return false;
    if (usb->bytesReceived > int(wire::MAX_PASS_THROUGH_REPLY)) return false;
    if (usb->bytesReceived > 2) std::memcpy(answerBuffer, usb->rxBuffer + 2, size_t(usb->bytesReceived - 2));
    return true;
}

}  // namespace orv
