// Building requests and reading replies, byte by byte as the adapter, the
// drives and the bootloader expect them. Pure: no I/O, no allocation.
#include "tessel/wire.h"

namespace orv {
namespace wire {

// A length outside 0 to MAX_CAN_PAYLOAD returns false before the frame is touched, so the caller's
// frame then still holds its earlier bytes.
bool buildPassThroughFrame(PassThroughFrame& frame, uint16_t driveId, const void* payload, int length, int timeoutMs) {
    if (length < 0 || length > int(MAX_CAN_PAYLOAD)) return false;
    // The caller may reuse one frame: without this, bytes of a longer earlier payload would stay
    // behind a shorter new one.
    frame.fill(0);
    frame[0] = BUS_FRAME_DRIVE_GENERIC;
    frame[1] = uint8_t(length);
    frame[2] = passThroughTimeoutByte(timeoutMs);
    putLe16(frame.data() + 3, driveId);
    // Empty payloads may come with a null pointer.
    if (length > 0) std::memcpy(frame.data() + DRIVE_HEADER_SIZE, payload, std::size_t(length));
    return true;
}

DriveCommandFrame buildDriveCommand(const DriveCommandLayout& layout, uint16_t driveId,
                                    const DriveCommandValues& values) {
    // Starts all zero, so payload bytes that the layout's case does not fill go out as 0.
    DriveCommandFrame frame{};
    frame[0] = layout.kind;
    frame[1] = layout.payloadLength;
    frame[2] = DRIVE_COMMAND_TIMEOUT_BYTE;
    putLe16(frame.data() + 3, driveId);
    uint8_t* payload = frame.data() + DRIVE_HEADER_SIZE;
    payload[0] = layout.frameId;
    payload[1] = 0;
    switch (layout.values) {
        case DriveValues::None: break;
        case DriveValues::Byte: payload[2] = values.byte; break;
        case DriveValues::Float: putLeFloat(payload + 2, values.number); break;
        case DriveValues::CanConfig:
            putLe16(payload + 2, values.newId);
            // Widened before multiplying, so 5 becomes 5000000 in 32 bits; a rate above 4294 would
            // wrap.
            putLe32(payload + 4, uint32_t(values.newRate) * 1000000u);
            putLe16(payload + 8, values.watchdogMs);
            break;
    }
    return frame;
}

// The first failed check decides: status and length count only for a reply of the awaited kind,
// and a refused reply that is also too long is Refused.
ReplyVerdict judgeReply(const Reply& reply, TesselFrameKind_E kind, std::size_t maxLength) {
    if (reply.kind() != kind) return ReplyVerdict::OtherKind;
    if (reply.status() != 1) return ReplyVerdict::Refused;
    if (reply.length > maxLength) return ReplyVerdict::TooLong;
    return ReplyVerdict::Accepted;
}

std::size_t diagnosticTextLength(const Reply& reply) {
    // Also keeps the unsigned subtraction below from wrapping on a reply shorter than its header.
    if (reply.length <= REPLY_HEADER_SIZE) return 0;
    const std::size_t room = reply.length - REPLY_HEADER_SIZE;
    const char* text = reply.bytes + REPLY_HEADER_SIZE;
    // The text needs no terminator: with 10 bytes after the header, a zero at index 4 gives length
    // 4, and no zero gives 10.
    const void* zero = std::memchr(text, 0, room);
    return zero != nullptr ? std::size_t(static_cast<const char*>(zero) - text) : room;
}

namespace {

// The word follows the command byte directly, at offset 1. The return value is the number of bytes
// to send, not the payload's size.
std::size_t buildCommandWithWord(BootloaderPayload& payload, BootloaderFrame_E command, uint32_t word) {
    payload.fill(0);
    payload[0] = command;
    putLe32(payload.data() + 1, word);
    return BOOTLOADER_COMMAND_LENGTH;
}

}  // namespace

std::size_t buildBootloaderEnter(BootloaderPayload& payload) {
    payload.fill(0);
    payload[0] = BOOTLOADER_FRAME_ENTER;
    return BOOTLOADER_ENTER_LENGTH;
}

std::size_t buildBootloaderInit(BootloaderPayload& payload) {
    return buildCommandWithWord(payload, BOOTLOADER_FRAME_INIT, APPLICATION_START_ADDRESS);
}

std::size_t buildBootloaderPageProg(BootloaderPayload& payload) {
    return buildCommandWithWord(payload, BOOTLOADER_FRAME_PAGE_PROG, 0);
}

std::size_t buildBootloaderWrite(BootloaderPayload& payload, uint32_t pageCrc) {
    return buildCommandWithWord(payload, BOOTLOADER_FRAME_WRITE, pageCrc);
}

std::size_t buildBootloaderBoot(BootloaderPayload& payload) {
    return buildCommandWithWord(payload, BOOTLOADER_FRAME_BOOT, 0);
}

// `chunk` is an index, not a byte offset: chunk 2 starts at 2 * CHUNK_SIZE. The caller keeps it
// within the page, as nothing here checks it.
std::size_t buildPageChunk(BootloaderPayload& payload, const uint8_t* page, std::size_t chunk) {
    std::memcpy(payload.data(), page + CHUNK_SIZE * chunk, CHUNK_SIZE);
    return CHUNK_SIZE;
}

}  // namespace wire
}  // namespace orv
