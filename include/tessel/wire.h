// The host side of the wire: the adapter's frame kinds, the drive frame
// identifiers, the bootloader's command bytes, the sizes and limits of every
// frame and record, the little-endian byte order they all share, and pure
// functions that build every request and read every reply. Nothing here does
// I/O or allocates: frames are fixed-size arrays or buffers the caller gives,
// so building a frame and sending it are two steps and the bytes can be
// checked without a serial line. The virtual adapter keeps its own copy of
// these values on purpose, so that a mistake made here cannot hide itself in
// the tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orv {

// CAN data rate; the value is the rate in Mbit/s and travels as one byte.
enum TesselBaudrate_E : uint8_t { CAN_BAUD_1M = 1, CAN_BAUD_2M = 2, CAN_BAUD_5M = 5, CAN_BAUD_8M = 8 };

// Byte 0 of every adapter request, echoed in byte 0 of its reply.
enum TesselFrameKind_E : uint8_t {
    BUS_FRAME_PING_START = 1,
    BUS_FRAME_CONFIG_BAUDRATE = 2,
    BUS_FRAME_DRIVE_ADD = 3,
    BUS_FRAME_DRIVE_GENERIC = 4,
    BUS_FRAME_DRIVE_CONFIG_CAN = 5,
    BUS_FRAME_BEGIN = 6,
    BUS_FRAME_END = 7,
    BUS_FRAME_UPDATE = 8,
    BUS_FRAME_RESET = 9,
};

// Byte 0 of every drive payload.
enum Dx45FrameId_E : uint8_t {
    FRAME_LED_BLINK = 0x00,
    FRAME_ENABLE = 0x01,
    FRAME_CONTROL_MODE = 0x02,
    FRAME_ENCODER_ZERO = 0x03,
    FRAME_CURRENT_LIMIT = 0x04,
    FRAME_IDLE = 0x05,
    FRAME_POSITION_REGULATOR = 0x10,
    FRAME_VELOCITY_REGULATOR = 0x11,
    FRAME_IMPEDANCE_REGULATOR = 0x12,
    FRAME_MOTION_TARGETS = 0x14,
    FRAME_CAN_CONFIG = 0x20,
    FRAME_SAVE = 0x21,
    FRAME_DIAGNOSTIC = 0x69,
    FRAME_CALIBRATION = 0x70,
    FRAME_RESPONSE = 0xA0,
};

// Byte 0 of the upload dialogue's payloads. The enter command goes to the
// drive's running application (it restarts into its bootloader); the others
// are the bootloader's own.
enum BootloaderFrame_E : uint8_t {
    BOOTLOADER_FRAME_ENTER = 0x13,
    BOOTLOADER_FRAME_INIT = 0xA1,
    BOOTLOADER_FRAME_PAGE_PROG = 0xA2,
    BOOTLOADER_FRAME_BOOT = 0xA3,
    BOOTLOADER_FRAME_WRITE = 0xA4,
};

namespace wire {

// Drive ids above this are no CAN id: the command line refuses them, and in a
// scan reply they are what two drives answering with one id look like.
constexpr uint16_t MAX_DRIVE_ID = 2047;

// The serial link's reply buffer; no reply the library reads is longer.
constexpr std::size_t REPLY_BUFFER_SIZE = 512;

// Adapter frames of kinds 1, 2, 6, 7 and 9: the kind and one byte.
constexpr std::size_t SHORT_FRAME_SIZE = 2;
// The drive-add frame: the kind and the drive id.
constexpr std::size_t DRIVE_ADD_FRAME_SIZE = 3;
// A scan reply: the kind, then up to this many 16-bit ids (0 ends the list).
constexpr int MAX_SCAN_IDS = 12;

// Kinds 4 and 5 start with the drive header: kind, payload length, the
// adapter's time-out byte and the drive id.
constexpr std::size_t DRIVE_HEADER_SIZE = 5;
// The largest CAN-FD payload, and so the pass-through's payload field.
constexpr std::size_t MAX_CAN_PAYLOAD = 64;
constexpr std::size_t PASS_THROUGH_FRAME_SIZE = DRIVE_HEADER_SIZE + MAX_CAN_PAYLOAD;  // 69
// A pass-through reply: kind, status, then the drive's answer.
constexpr std::size_t REPLY_HEADER_SIZE = 2;
constexpr std::size_t MAX_PASS_THROUGH_REPLY = REPLY_HEADER_SIZE + MAX_CAN_PAYLOAD;  // 66
// Below this many milliseconds the host still waits this long.
constexpr int MIN_PASS_THROUGH_WAIT_MS = 3;
// Drive commands (kinds 4 and 5) carry a 32-byte payload field.
constexpr std::size_t DRIVE_COMMAND_PAYLOAD_SIZE = 32;
constexpr std::size_t DRIVE_COMMAND_FRAME_SIZE = DRIVE_HEADER_SIZE + DRIVE_COMMAND_PAYLOAD_SIZE;  // 37

// One drive's command record in an update frame, and its response record in
// an update reply.
constexpr std::size_t RECORD_SIZE = 36;
// The most drive records an update frame and its reply can hold within the
// reply buffer: 1 + 14 * 36 = 505 bytes (15 would need 541).
constexpr int MAX_UPDATE_DRIVES = 14;
constexpr std::size_t MAX_UPDATE_FRAME_SIZE = 1 + RECORD_SIZE * MAX_UPDATE_DRIVES;
static_assert(MAX_UPDATE_FRAME_SIZE <= REPLY_BUFFER_SIZE, "an update reply fits the reply buffer");
static_assert(1 + RECORD_SIZE * (MAX_UPDATE_DRIVES + 1) > REPLY_BUFFER_SIZE,
              "the drive limit is the largest that fits");

// Where the bootloader puts the application; the init command announces it.
// Everything below belongs to the bootloader.
constexpr uint32_t APPLICATION_START_ADDRESS = 0x08005000;
// The image travels in pages of this size, each with its CRC ...
constexpr std::size_t PAGE_SIZE = 2048;
// ... as chunks of one full CAN-FD payload each, without a header.
constexpr std::size_t CHUNK_SIZE = MAX_CAN_PAYLOAD;
constexpr std::size_t CHUNKS_PER_PAGE = PAGE_SIZE / CHUNK_SIZE;  // 32
// The enter command is the identifier and a zero byte; the other commands
// carry a 32-bit value after their identifier.
constexpr std::size_t BOOTLOADER_ENTER_LENGTH = 2;
constexpr std::size_t BOOTLOADER_COMMAND_LENGTH = 5;

// Little-endian byte order, on whatever host: every multi-byte integer on
// the serial link and in CAN-FD payloads travels this way. `Byte` is any
// one-byte type (the link's buffers are char, the records uint8_t).
template <typename Byte>
constexpr void putLe16(Byte* at, uint16_t value) {
    static_assert(sizeof(Byte) == 1, "bytes");
    at[0] = Byte(value & 0xFF);
    at[1] = Byte(value >> 8);
}

template <typename Byte>
constexpr void putLe32(Byte* at, uint32_t value) {
    static_assert(sizeof(Byte) == 1, "bytes");
    for (int i = 0; i < 4; ++i) at[i] = Byte((value >> (8 * i)) & 0xFF);
}

template <typename Byte>
constexpr uint16_t getLe16(const Byte* at) {
    static_assert(sizeof(Byte) == 1, "bytes");
    return uint16_t(uint8_t(at[0]) | unsigned(uint8_t(at[1])) << 8);
}

template <typename Byte>
constexpr uint32_t getLe32(const Byte* at) {
    static_assert(sizeof(Byte) == 1, "bytes");
    return uint32_t(uint8_t(at[0])) | uint32_t(uint8_t(at[1])) << 8 | uint32_t(uint8_t(at[2])) << 16 |
           uint32_t(uint8_t(at[3])) << 24;
}

// Floats are IEEE-754 single precision, their bits in the same byte order.
static_assert(sizeof(float) == 4, "the wire carries IEEE-754 single floats");

template <typename Byte>
void putLeFloat(Byte* at, float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    putLe32(at, bits);
}

template <typename Byte>
float getLeFloat(const Byte* at) {
    const uint32_t bits = getLe32(at);
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// --- Adapter frames ----------------------------------------------------------

using ShortFrame = std::array<uint8_t, SHORT_FRAME_SIZE>;
using DriveAddFrame = std::array<uint8_t, DRIVE_ADD_FRAME_SIZE>;
using PassThroughFrame = std::array<uint8_t, PASS_THROUGH_FRAME_SIZE>;
using DriveCommandFrame = std::array<uint8_t, DRIVE_COMMAND_FRAME_SIZE>;

// Kinds 1, 6, 7 and 9: the kind and a zero byte.
constexpr ShortFrame pingFrame() { return {BUS_FRAME_PING_START, 0}; }
constexpr ShortFrame beginFrame() { return {BUS_FRAME_BEGIN, 0}; }
constexpr ShortFrame endFrame() { return {BUS_FRAME_END, 0}; }
constexpr ShortFrame resetFrame() { return {BUS_FRAME_RESET, 0}; }
// Kind 2: the rate in Mbit/s as one byte.
constexpr ShortFrame dataRateFrame(TesselBaudrate_E rate) { return {BUS_FRAME_CONFIG_BAUDRATE, rate}; }

constexpr DriveAddFrame driveAddFrame(uint16_t driveId) {
    DriveAddFrame frame{BUS_FRAME_DRIVE_ADD, 0, 0};
    putLe16(frame.data() + 1, driveId);
    return frame;
}

// The adapter waits for the drive a little less than the host waits for the
// adapter. The byte is deliberately not clamped: it is the low 8 bits, so
// 3 ms gives 0 and 259 ms gives 0 too.
constexpr uint8_t passThroughTimeoutByte(int timeoutMs) {
    return timeoutMs < MIN_PASS_THROUGH_WAIT_MS ? 1 : uint8_t(timeoutMs - MIN_PASS_THROUGH_WAIT_MS);
}
constexpr int passThroughHostWaitMs(int timeoutMs) {
    return timeoutMs < MIN_PASS_THROUGH_WAIT_MS ? MIN_PASS_THROUGH_WAIT_MS : timeoutMs;
}

// Kind 4 with a 64-byte payload field: the drive header, then `length` bytes
// of `payload` and zeros. False, `frame` untouched, for a length outside
// 0..64; `payload` may be null when `length` is 0.
bool buildPassThroughFrame(PassThroughFrame& frame, uint16_t driveId, const void* payload, int length, int timeoutMs);

// --- Drive commands (kinds 4 and 5, 37 bytes) ---------------------------------

// What follows a drive command's identifier and its zero byte.
enum class DriveValues : uint8_t {
    None,       // nothing
    Byte,       // one byte (enable 1/0, a control mode)
    Float,      // one float (the current limit)
    CanConfig,  // new id (16 bits), data rate in bit/s (32 bits), watchdog in ms (16 bits)
};

// The fixed part of one drive command: its kind, identifier, the payload
// length the header announces and the values it carries.
struct DriveCommandLayout {
    TesselFrameKind_E kind;
    Dx45FrameId_E frameId;
    uint8_t payloadLength;
    DriveValues values;
};

constexpr DriveCommandLayout BLINK_COMMAND{BUS_FRAME_DRIVE_GENERIC, FRAME_LED_BLINK, 2, DriveValues::None};
constexpr DriveCommandLayout ENABLE_COMMAND{BUS_FRAME_DRIVE_GENERIC, FRAME_ENABLE, 3, DriveValues::Byte};
constexpr DriveCommandLayout CONTROL_MODE_COMMAND{BUS_FRAME_DRIVE_GENERIC, FRAME_CONTROL_MODE, 3, DriveValues::Byte};
constexpr DriveCommandLayout ENCODER_ZERO_COMMAND{BUS_FRAME_DRIVE_GENERIC, FRAME_ENCODER_ZERO, 2, DriveValues::None};
constexpr DriveCommandLayout CURRENT_LIMIT_COMMAND{BUS_FRAME_DRIVE_GENERIC, FRAME_CURRENT_LIMIT, 6, DriveValues::Float};
constexpr DriveCommandLayout CAN_CONFIG_COMMAND{BUS_FRAME_DRIVE_CONFIG_CAN, FRAME_CAN_CONFIG, 10,
                                                DriveValues::CanConfig};
constexpr DriveCommandLayout SAVE_COMMAND{BUS_FRAME_DRIVE_GENERIC, FRAME_SAVE, 2, DriveValues::None};
constexpr DriveCommandLayout DIAGNOSTIC_COMMAND{BUS_FRAME_DRIVE_GENERIC, FRAME_DIAGNOSTIC, 2, DriveValues::None};
constexpr DriveCommandLayout CALIBRATION_COMMAND{BUS_FRAME_DRIVE_GENERIC, FRAME_CALIBRATION, 2, DriveValues::None};

// The time-out byte of every drive command.
constexpr uint8_t DRIVE_COMMAND_TIMEOUT_BYTE = 1;
// The CAN configuration's watchdog field has 16 bits.
constexpr unsigned int MAX_CAN_WATCHDOG_MS = 0xFFFF;

// The values a layout takes; the ones it does not carry are ignored.
struct DriveCommandValues {
    uint8_t byte = 0;
    float number = 0;
    uint16_t newId = 0;
    TesselBaudrate_E newRate = CAN_BAUD_1M;
    uint16_t watchdogMs = 0;
};

// The 37 bytes: header (time-out byte 1), identifier, zero byte, the values,
// zeros after them.
DriveCommandFrame buildDriveCommand(const DriveCommandLayout& layout, uint16_t driveId,
                                    const DriveCommandValues& values = DriveCommandValues());

// --- Replies --------------------------------------------------------------------

// A reply as the link read it: `length` bytes at `bytes`.
struct Reply {
    const char* bytes;
    std::size_t length;
    // Byte i of the reply, 0 past its end (the link's buffer reads so too).
    uint8_t at(std::size_t i) const { return i < length ? uint8_t(bytes[i]) : 0; }
    uint8_t kind() const { return at(0); }
    // Byte 1; 1 is success. A reply of one byte has status 0.
    uint8_t status() const { return at(1); }
};

// How a reply compares with what a request of `kind` expects.
enum class ReplyVerdict : uint8_t { Accepted, OtherKind, Refused, TooLong };

// Kind echoed and status 1 (and no longer than maxLength, when given).
ReplyVerdict judgeReply(const Reply& reply, TesselFrameKind_E kind, std::size_t maxLength = REPLY_BUFFER_SIZE);

// Id i of a scan reply (at byte 1 + 2 i); an id the reply does not reach
// reads as 0. The list ends at the first 0, or after MAX_SCAN_IDS ids.
inline uint16_t scanIdAt(const Reply& reply, std::size_t i) {
    return uint16_t(reply.at(1 + 2 * i) | unsigned(reply.at(2 + 2 * i)) << 8);
}

// A pass-through reply's answer: bytes 2 to the end (none for a 2-byte reply).
// Call it on an accepted reply only.
inline Reply passThroughAnswer(const Reply& reply) {
    return reply.length > REPLY_HEADER_SIZE ? Reply{reply.bytes + REPLY_HEADER_SIZE, reply.length - REPLY_HEADER_SIZE}
                                            : Reply{reply.bytes, 0};
}

// A diagnostic reply's text: from byte 2 up to its first zero byte, never past
// the reply. Returns its length; the text starts at reply.bytes + 2.
std::size_t diagnosticTextLength(const Reply& reply);

// --- The update loop's frames -----------------------------------------------------

// Where record i lies in an update frame or an update reply.
constexpr std::size_t updateRecordOffset(std::size_t i) { return 1 + RECORD_SIZE * i; }
constexpr std::size_t updateFrameSize(std::size_t drives) { return updateRecordOffset(drives); }

// Kind 8 into byte 0 of `frame`; the records follow with putUpdateRecord.
// Returns the frame's length for `drives` records.
inline std::size_t startUpdateFrame(uint8_t* frame, std::size_t drives) {
    frame[0] = BUS_FRAME_UPDATE;
    return updateFrameSize(drives);
}
inline void putUpdateRecord(uint8_t* frame, std::size_t i, const void* record) {
    std::memcpy(frame + updateRecordOffset(i), record, RECORD_SIZE);
}

// --- The bootloader's commands (pass-through payloads) ---------------------------

using BootloaderPayload = std::array<uint8_t, CHUNK_SIZE>;

// Each fills a zeroed 64-byte payload and returns the length to send.
std::size_t buildBootloaderEnter(BootloaderPayload& payload);
std::size_t buildBootloaderInit(BootloaderPayload& payload);  // carries APPLICATION_START_ADDRESS
std::size_t buildBootloaderPageProg(BootloaderPayload& payload);
std::size_t buildBootloaderWrite(BootloaderPayload& payload, uint32_t pageCrc);
std::size_t buildBootloaderBoot(BootloaderPayload& payload);
// Chunk `chunk` (0..31) of a 2048-byte page, as it is: no header.
std::size_t buildPageChunk(BootloaderPayload& payload, const uint8_t* page, std::size_t chunk);

// The bootloader's acceptance: the answer is "OK" and its terminating zero.
// A failed exchange leaves the zero-filled answer, which is not "OK", and so
// is "OK" followed by anything else.
constexpr bool isBootloaderOk(const char* answer) { return answer[0] == 'O' && answer[1] == 'K' && answer[2] == 0; }

}  // namespace wire
}  // namespace orv
