// The wire module without a transport: byte order and, row by row, the exact
// bytes of every frame it builds and what it reads from every reply.
#include "tessel/wire.h"

#include "support.h"
#include "tessel/dx45.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using testsupport::Bytes;
using testsupport::toHex;

std::string hex(const uint8_t* bytes, size_t length) { return toHex(Bytes(bytes, bytes + length)); }
std::string hex(const Bytes& bytes) { return toHex(bytes); }

TEST(WireByteOrder, PutsTheLowByteFirst) {
    struct Row {
        const char* name;
        uint32_t value;
        int width;
        Bytes expected;
    };
    const Row rows[] = {
        {"highest drive id", 2047, 2, {0xFF, 0x07}},
        {"drive id 100", 100, 2, {0x64, 0x00}},
        {"16-bit all ones", 0xFFFF, 2, {0xFF, 0xFF}},
        {"start address", 0x08005000, 4, {0x00, 0x50, 0x00, 0x08}},
        {"8 Mbit/s in bit/s", 8000000, 4, {0x00, 0x12, 0x7A, 0x00}},
        {"32-bit high bit", 0x80000001u, 4, {0x01, 0x00, 0x00, 0x80}},
    };
    for (const Row& row : rows) {
        uint8_t bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        if (row.width == 2) orv::wire::putLe16(bytes, uint16_t(row.value));
        else orv::wire::putLe32(bytes, row.value);
        EXPECT_EQ(hex(bytes, size_t(row.width)), hex(row.expected)) << row.name;
        // Nothing written past the field.
        for (int i = row.width; i < 4; ++i) EXPECT_EQ(bytes[i], 0xEE) << row.name;
    }
}

// The link's buffers are plain char, signed on x86-64: a byte 0x80 or above
// must not sign-extend into the bits above it.
TEST(WireByteOrder, ReadsCharBuffersWithoutSignExtension) {
    const char id[2] = {char(0xFF), char(0x07)};
    EXPECT_EQ(orv::wire::getLe16(id), 2047);
    const char high[2] = {char(0x80), char(0xFF)};
    EXPECT_EQ(orv::wire::getLe16(high), 0xFF80);
    const char word[4] = {char(0xF0), char(0x81), char(0x92), char(0xA3)};
    EXPECT_EQ(orv::wire::getLe32(word), 0xA39281F0u);
}

TEST(WireByteOrder, FloatsTravelAsTheirBitsLowByteFirst) {
    uint8_t bytes[4] = {};
    orv::wire::putLeFloat(bytes, 1.0f);
    EXPECT_EQ(hex(bytes, 4), "00 00 80 3F");
    orv::wire::putLeFloat(bytes, -2.5f);
    EXPECT_EQ(hex(bytes, 4), "00 00 20 C0");
    EXPECT_EQ(orv::wire::getLeFloat(bytes), -2.5f);
}

// "04 05 2f" and the like, then zeros up to `length` (0: as written).
Bytes frameOf(const std::string& head, size_t length) {
    Bytes bytes = testsupport::hex(head);
    if (length > 0) bytes.resize(length, 0);
    return bytes;
}

template <size_t N>
Bytes bytesOf(const std::array<uint8_t, N>& frame) {
    return Bytes(frame.begin(), frame.end());
}

TEST(WireFrames, AdapterFramesByteForByte) {
    using namespace orv::wire;
    const struct {
        const char* name;
        Bytes built;
        const char* expected;
    } rows[] = {
        {"ping", bytesOf(pingFrame()), "01 00"},
        {"data rate 1", bytesOf(dataRateFrame(orv::CAN_BAUD_1M)), "02 01"},
        {"data rate 5", bytesOf(dataRateFrame(orv::CAN_BAUD_5M)), "02 05"},
        {"data rate 8", bytesOf(dataRateFrame(orv::CAN_BAUD_8M)), "02 08"},
        {"drive add 0x0123", bytesOf(driveAddFrame(0x0123)), "03 23 01"},
        {"drive add 2047", bytesOf(driveAddFrame(2047)), "03 ff 07"},
        {"begin", bytesOf(beginFrame()), "06 00"},
        {"end", bytesOf(endFrame()), "07 00"},
        {"reset", bytesOf(resetFrame()), "09 00"},
    };
    for (const auto& row : rows) EXPECT_EQ(hex(row.built), hex(frameOf(row.expected, 0))) << row.name;
}

TEST(WireFrames, DriveCommandsByteForByte) {
    using namespace orv::wire;
    DriveCommandValues on;
    on.byte = 1;
    DriveCommandValues off;
    DriveCommandValues velocity;
    velocity.byte = orv::VELOCITY;
    DriveCommandValues limit;
    limit.number = 2.5f;
    DriveCommandValues can;
    can.newId = 200;
    can.newRate = orv::CAN_BAUD_8M;
    DriveCommandValues canWithWatchdog = can;
    canWithWatchdog.newRate = orv::CAN_BAUD_2M;
    canWithWatchdog.watchdogMs = 0xFFFF;
    const struct {
        const char* name;
        DriveCommandLayout layout;
        uint16_t drive;
        DriveCommandValues values;
        const char* expected;  // then zeros to 37 bytes
    } rows[] = {
        {"blink", BLINK_COMMAND, 100, {}, "04 02 01 64 00 00 00"},
        {"enable", ENABLE_COMMAND, 100, on, "04 03 01 64 00 01 00 01"},
        {"disable", ENABLE_COMMAND, 100, off, "04 03 01 64 00 01 00 00"},
        {"mode velocity", CONTROL_MODE_COMMAND, 100, velocity, "04 03 01 64 00 02 00 02"},
        {"encoder zero", ENCODER_ZERO_COMMAND, 100, {}, "04 02 01 64 00 03 00"},
        {"current limit 2.5", CURRENT_LIMIT_COMMAND, 100, limit, "04 06 01 64 00 04 00 00 00 20 40"},
        {"CAN config 200, 8M, no watchdog", CAN_CONFIG_COMMAND, 100, can,
         "05 0a 01 64 00 20 00 c8 00 00 12 7a 00 00 00"},
        {"CAN config 200, 2M, 65535 ms", CAN_CONFIG_COMMAND, 100, canWithWatchdog,
         "05 0a 01 64 00 20 00 c8 00 80 84 1e 00 ff ff"},
        {"save", SAVE_COMMAND, 100, {}, "04 02 01 64 00 21 00"},
        {"diagnostic", DIAGNOSTIC_COMMAND, 100, {}, "04 02 01 64 00 69 00"},
        {"calibration", CALIBRATION_COMMAND, 100, {}, "04 02 01 64 00 70 00"},
        {"blink at 2047", BLINK_COMMAND, 2047, {}, "04 02 01 ff 07 00 00"},
        // Values a layout does not carry stay out of the frame.
        {"blink ignores values", BLINK_COMMAND, 100, canWithWatchdog, "04 02 01 64 00 00 00"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(hex(bytesOf(buildDriveCommand(row.layout, row.drive, row.values))),
                  hex(frameOf(row.expected, DRIVE_COMMAND_FRAME_SIZE)))
            << row.name;
    }
}

TEST(WireFrames, PassThroughFrameCarriesTheTimeoutByteAndThePayload) {
    using namespace orv::wire;
    const uint8_t init[5] = {0xA1, 0x00, 0x50, 0x00, 0x08};
    PassThroughFrame frame;
    ASSERT_TRUE(buildPassThroughFrame(frame, 100, init, 5, 50));
    EXPECT_EQ(hex(bytesOf(frame)), hex(frameOf("04 05 2f 64 00 a1 00 50 00 08", PASS_THROUGH_FRAME_SIZE)));

    // The time-out byte is the low 8 bits of the wait less 3, unclamped.
    const struct {
        int timeoutMs;
        uint8_t byte;
        int hostWaitMs;
    } waits[] = {{-5, 1, 3},      {0, 1, 3},     {2, 1, 3},       {3, 0, 3},        {50, 47, 50},
                 {258, 255, 258}, {259, 0, 259}, {500, 241, 500}, {1000, 229, 1000}};
    for (const auto& wait : waits) {
        EXPECT_EQ(passThroughTimeoutByte(wait.timeoutMs), wait.byte) << wait.timeoutMs;
        EXPECT_EQ(passThroughHostWaitMs(wait.timeoutMs), wait.hostWaitMs) << wait.timeoutMs;
    }

    // The whole payload field, and nothing left over from an earlier frame.
    uint8_t full[64];
    for (int i = 0; i < 64; ++i) full[i] = uint8_t(0xC0 + i);
    ASSERT_TRUE(buildPassThroughFrame(frame, 0x07FF, full, 64, 500));
    EXPECT_EQ(hex(frame.data(), 5), "04 40 F1 FF 07");
    EXPECT_EQ(hex(frame.data() + 5, 64), hex(full, 64));
    ASSERT_TRUE(buildPassThroughFrame(frame, 1, nullptr, 0, 3));
    EXPECT_EQ(hex(bytesOf(frame)), hex(frameOf("04 00 00 01 00", PASS_THROUGH_FRAME_SIZE)));

    const PassThroughFrame before = frame;
    EXPECT_FALSE(buildPassThroughFrame(frame, 1, full, 65, 50));
    EXPECT_FALSE(buildPassThroughFrame(frame, 1, full, -1, 50));
    EXPECT_EQ(bytesOf(frame), bytesOf(before));
}

TEST(WireFrames, BootloaderCommandsAndChunks) {
    using namespace orv::wire;
    BootloaderPayload payload;
    payload.fill(0xEE);  // every builder starts from zeros
    const struct {
        const char* name;
        std::function<size_t(BootloaderPayload&)> build;
        const char* expected;
    } rows[] = {
        {"enter", buildBootloaderEnter, "13 00"},
        {"init", buildBootloaderInit, "a1 00 50 00 08"},
        {"page program", buildBootloaderPageProg, "a2 00 00 00 00"},
        {"write", [](BootloaderPayload& p) { return buildBootloaderWrite(p, 0x12345678); }, "a4 78 56 34 12"},
        {"boot", buildBootloaderBoot, "a3 00 00 00 00"},
    };
    for (const auto& row : rows) {
        payload.fill(0xEE);
        const Bytes expected = frameOf(row.expected, 0);
        EXPECT_EQ(row.build(payload), expected.size()) << row.name;
        EXPECT_EQ(hex(bytesOf(payload)), hex(frameOf(row.expected, CHUNK_SIZE))) << row.name;
    }

    uint8_t page[PAGE_SIZE];
    for (size_t i = 0; i < PAGE_SIZE; ++i) page[i] = uint8_t(i * 7);
    for (size_t chunk : {size_t(0), size_t(1), CHUNKS_PER_PAGE - 1}) {
        EXPECT_EQ(buildPageChunk(payload, page, chunk), CHUNK_SIZE);
        EXPECT_EQ(hex(bytesOf(payload)), hex(page + CHUNK_SIZE * chunk, CHUNK_SIZE)) << chunk;
    }
}

TEST(WireReplies, BootloaderAcceptsExactlyOkAndItsZero) {
    using orv::wire::isBootloaderOk;
    EXPECT_TRUE(isBootloaderOk("OK\0\0"));
    EXPECT_FALSE(isBootloaderOk("OK!"));
    EXPECT_FALSE(isBootloaderOk("ER\0"));
    EXPECT_FALSE(isBootloaderOk("\0\0\0"));
    EXPECT_FALSE(isBootloaderOk("ok\0"));
}

TEST(WireReplies, JudgedByKindThenStatusThenLength) {
    using namespace orv::wire;
    const std::string reply66 = std::string("\x04\x01", 2) + std::string(64, 'a');
    const std::string reply67 = reply66 + "b";
    const struct {
        const char* name;
        std::string bytes;
        ReplyVerdict verdict;
    } rows[] = {
        {"kind and status 1", std::string("\x04\x01", 2), ReplyVerdict::Accepted},
        {"another kind", std::string("\x05\x01", 2), ReplyVerdict::OtherKind},
        {"status 0", std::string("\x04\x00", 2), ReplyVerdict::Refused},
        {"status 2", std::string("\x04\x02", 2), ReplyVerdict::Refused},
        {"one byte: status 0", std::string("\x04", 1), ReplyVerdict::Refused},
        {"empty", std::string(), ReplyVerdict::OtherKind},
        {"66 bytes", reply66, ReplyVerdict::Accepted},
        {"67 bytes", reply67, ReplyVerdict::TooLong},
        {"67 bytes of another kind", std::string("\x05") + reply67.substr(1), ReplyVerdict::OtherKind},
    };
    for (const auto& row : rows) {
        const Reply reply{row.bytes.data(), row.bytes.size()};
        EXPECT_EQ(judgeReply(reply, orv::BUS_FRAME_DRIVE_GENERIC, MAX_PASS_THROUGH_REPLY), row.verdict) << row.name;
    }
}

TEST(WireReplies, ScanIdsDiagnosticTextAndPassThroughAnswer) {
    using namespace orv::wire;
    // The second byte of the last id is past the reply: it reads as 0.
    const char scan[] = {1, 100, 0, char(0xB8), 0x0B, char(0xFF)};
    const Reply scanReply{scan, sizeof scan};
    EXPECT_EQ(scanIdAt(scanReply, 0), 100);
    EXPECT_EQ(scanIdAt(scanReply, 1), 3000);
    EXPECT_EQ(scanIdAt(scanReply, 2), 0xFF);
    EXPECT_EQ(scanIdAt(scanReply, 3), 0);

    const struct {
        const char* name;
        std::string bytes;
        size_t textLength;
    } texts[] = {
        {"text then zero",
         std::string("\x04\x01"
                     "ab\0c",
                     6),
         2},
        {"text to the end",
         std::string("\x04\x01"
                     "abc",
                     5),
         3},
        {"no text", std::string("\x04\x01", 2), 0},
        {"single byte", std::string("\x04", 1), 0},
    };
    for (const auto& row : texts)
        EXPECT_EQ(diagnosticTextLength(Reply{row.bytes.data(), row.bytes.size()}), row.textLength) << row.name;

    const std::string ok("\x04\x01OK\0", 5);
    const Reply answer = passThroughAnswer(Reply{ok.data(), ok.size()});
    EXPECT_EQ(answer.length, 3u);
    EXPECT_EQ(std::string(answer.bytes, answer.length), std::string("OK\0", 3));
    EXPECT_EQ(passThroughAnswer(Reply{ok.data(), 2}).length, 0u);
}

TEST(WireFrames, UpdateFrameRecordsSitAtTheirOffsets) {
    using namespace orv::wire;
    uint8_t frame[MAX_UPDATE_FRAME_SIZE];
    std::memset(frame, 0xEE, sizeof frame);
    uint8_t first[RECORD_SIZE];
    uint8_t second[RECORD_SIZE];
    std::memset(first, 0x11, sizeof first);
    std::memset(second, 0x22, sizeof second);
    EXPECT_EQ(startUpdateFrame(frame, 2), 73u);
    putUpdateRecord(frame, 0, first);
    putUpdateRecord(frame, 1, second);
    EXPECT_EQ(frame[0], 8);
    EXPECT_EQ(hex(frame + 1, RECORD_SIZE), hex(first, RECORD_SIZE));
    EXPECT_EQ(hex(frame + 37, RECORD_SIZE), hex(second, RECORD_SIZE));
    EXPECT_EQ(frame[73], 0xEE);
    EXPECT_EQ(updateFrameSize(0), 1u);
    EXPECT_EQ(updateFrameSize(MAX_UPDATE_DRIVES), 505u);
}

}  // namespace
