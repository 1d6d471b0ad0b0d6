// Generic FD-CAN pass-through: wraps up to 64 payload bytes for one drive into
// a 69-byte adapter frame and hands the drive's answer back. It adds no meaning
// to the payload and prints nothing of its own.
#include <cstring>

#include "tessel/tessel.h"

namespace orv {

namespace {

constexpr int PASS_THROUGH_FRAME_SIZE = 69;
constexpr int PASS_THROUGH_HEADER_SIZE = 5;
constexpr int MAX_PAYLOAD = 64;
constexpr int MAX_REPLY = 2 + MAX_PAYLOAD;
constexpr int MIN_HOST_WAIT_MS = 3;

// The adapter waits for the drive a little less than the host waits for the
// adapter. The byte is deliberately not clamped: it is the low 8 bits.
uint8_t driveTimeoutByte(int timeoutMs) { return timeoutMs < MIN_HOST_WAIT_MS ? 1 : uint8_t(timeoutMs - 3); }

}  // namespace

bool Tessel::sengGenericFDCanFrame(uint16_t driveId, int length, const char* txBuffer, char* answerBuffer,
                                   int timeoutMs) {
    if (length < 0 || length > MAX_PAYLOAD) return false;
    if (refusedInUpdateMode("sengGenericFDCanFrame")) return false;

    char frame[PASS_THROUGH_FRAME_SIZE] = {};
    frame[0] = char(BUS_FRAME_DRIVE_GENERIC);
    frame[1] = char(length);
    frame[2] = char(driveTimeoutByte(timeoutMs));
    frame[3] = char(driveId & 0xFF);
    frame[4] = char(driveId >> 8);
    // Empty payloads and bare acknowledgements may come with null buffers.
    if (length > 0) std::memcpy(frame + PASS_THROUGH_HEADER_SIZE, txBuffer, size_t(length));

    const int hostWaitMs = timeoutMs < MIN_HOST_WAIT_MS ? MIN_HOST_WAIT_MS : timeoutMs;
    if (!usb->transmit(frame, sizeof frame, true, hostWaitMs)) return false;
    if (usb->rxBuffer[0] != frame[0] || usb->rxBuffer[1] != 1) return false;
    if (usb->bytesReceived > MAX_REPLY) return false;
    if (usb->bytesReceived > 2) std::memcpy(answerBuffer, usb->rxBuffer + 2, size_t(usb->bytesReceived - 2));
    return true;
}

}  // namespace orv
