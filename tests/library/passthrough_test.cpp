// The generic FD-CAN pass-through: the 69-byte frame as the virtual adapter
// recorded it (time-out byte, length, id, payload), refused lengths, and how
// each shape of reply reaches the caller's answer buffer.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "support.h"
#include "tessel/tessel.h"

using namespace testsupport;

namespace {

// In the frames below this id appears low byte first, as 64 00.
constexpr std::uint16_t kDrive = 100;
// Differs from the 0x33 and 0x44 bytes the drive answers with, so a copied byte cannot pass for an
// untouched one.
constexpr char kUntouched = char(0xAA);

// Members are destroyed in reverse order, so the Tessel goes before the capture and the adapter it
// talks through. It sits in an optional because it may only be built once the drive is on the bus.
struct PassThroughBench {
    PassThroughBench() {
        sim::DriveSetup setup;
        setup.id = kDrive;
        setup.initialState = sim::DriveState::Bootloader;
        drive = &bench.adapter.bus().addDrive(setup);
        tessel.emplace(orv::CAN_BAUD_1M, false, bench.folder.roots());
        // Drops whatever construction sent, so that a test's own call is the first request on
        // record.
        bench.adapter.clearRecord();
    }
    // The size check does not stop the test, so an empty record yields an empty frame instead of
    // an index out of range.
    Bytes onlyRequest() const {
        const auto requests = bench.adapter.requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? Bytes{} : requests[0];
    }

    AdapterBench bench;
    CoutCapture quiet;  // the link's own lines are not under test here
    sim::VirtualDrive* drive = nullptr;
    std::optional<orv::Tessel> tessel;
};

TEST(PassThrough, InitCommandGoesOutAsOneFullFrame) {
    PassThroughBench b;
    const char init[5] = {char(0xA1), 0x00, 0x50, 0x00, 0x08};
    char answer[64] = {};
    EXPECT_TRUE(b.tessel->sengGenericFDCanFrame(kDrive, 5, init, answer, 50));
    // Kind 4, length 5, then 0x2F = 47, the 50 ms wait less 3, then id 100 and the payload.
    Bytes expected = hex("04 05 2F 64 00 A1 00 50 00 08");
    // The length is fixed at 5 header bytes plus 64 payload bytes, with zeros after a short
    // payload.
    expected.resize(69, 0);
    EXPECT_EQ(toHex(b.onlyRequest()), toHex(expected));
    EXPECT_EQ(std::string(answer), "OK");
}

TEST(PassThrough, TimeoutByteIsTheHostWaitLessThreeInEightBits) {
    // Only the low eight bits survive: 258 - 3 = 255 gives FF, 259 - 3 = 256 wraps to 00, and 500
    // - 3 = 497 = 0x1F1 gives F1. Below 3 ms the byte is 1 and not a wrapped negative difference.
    const struct {
        int timeoutMs;
        std::uint8_t byte;
    } cases[] = {{0, 0x01},   {1, 0x01},   {2, 0x01},   {3, 0x00},   {50, 0x2F},
                 {258, 0xFF}, {259, 0x00}, {500, 0xF1}, {1000, 0xE5}};
    PassThroughBench b;
    for (const auto& c : cases) {
        b.bench.adapter.clearRecord();
        const char init[5] = {char(0xA1), 0x00, 0x50, 0x00, 0x08};
        char answer[64] = {};
        const bool answered = b.tessel->sengGenericFDCanFrame(kDrive, 5, init, answer, c.timeoutMs);
        // A host wait of 3 ms can run out on a busy machine; the longer ones must not.
        if (c.timeoutMs >= 50) {
            EXPECT_TRUE(answered) << c.timeoutMs << " ms";
        }
        // With a wait of about 3 ms the call can return before the adapter has recorded the frame,
        // so the record is polled before it is read.
        ASSERT_TRUE(eventually([&] { return !b.bench.adapter.requests().empty(); })) << c.timeoutMs << " ms";
        const Bytes request = b.onlyRequest();
        ASSERT_EQ(request.size(), 69u);
        EXPECT_EQ(request[2], c.byte) << c.timeoutMs << " ms";
    }
}

TEST(PassThrough, ShortTimeoutsStillWaitThreeMillisecondsForTheAdapter) {
    PassThroughBench b;
    // The fault has to outlast one request, since all three calls must run out of time.
    b.bench.adapter.faults().onKind(4, sim::Fault::silent().always());
    for (int timeoutMs : {0, 1, 2}) {
        char answer[64] = {};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(b.tessel->sengGenericFDCanFrame(kDrive, 0, answer, answer, timeoutMs));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3)) << timeoutMs << " ms";
    }
}

TEST(PassThrough, EmptyPayloadIsSentAndOutOfRangeLengthsAreNot) {
    PassThroughBench b;
    b.drive->setFixedAnswer(Bytes{});
    // One byte longer than the largest payload, so that the length 65 tried below still lies
    // within the array.
    const char payload[65] = {char(0xA1), 1, 2, 3};
    char answer[64] = {};
    EXPECT_TRUE(b.tessel->sengGenericFDCanFrame(kDrive, 0, payload, answer, 50));
    Bytes expected = hex("04 00 2F 64 00");
    expected.resize(69, 0);
    EXPECT_EQ(toHex(b.onlyRequest()), toHex(expected));
    // Nothing to send and nothing to copy back: no buffer is touched.
    b.bench.adapter.clearRecord();
    EXPECT_TRUE(b.tessel->sengGenericFDCanFrame(kDrive, 0, nullptr, nullptr, 50));
    EXPECT_EQ(toHex(b.onlyRequest()), toHex(expected));

    // The first length past the limit, and a negative one, which a check of the upper bound alone
    // would let through.
    for (int length : {65, -1}) {
        b.bench.adapter.clearRecord();
        EXPECT_FALSE(b.tessel->sengGenericFDCanFrame(kDrive, length, payload, answer, 50)) << length;
        EXPECT_TRUE(b.bench.adapter.requests().empty()) << length;
    }
}

TEST(PassThrough, EachReplyShapeReachesTheAnswerBufferOrIsRefused) {
    const Bytes full(64, 0x33);
    const Bytes tooLong(65, 0x44);
    const struct {
        const char* name;
        std::optional<Bytes> driveAnswer;  // no value: the drive stays silent
        std::optional<sim::Fault> adapterFault;
        bool result;
        std::size_t replyLength;
        // In the accepted rows this is the reply length less its two leading bytes; a refused
        // reply must leave the buffer alone, even when it carries 64 good bytes.
        std::size_t copied;  // bytes of the answer buffer overwritten from the reply
    } cases[] = {
        {"bare acknowledgement", Bytes{}, std::nullopt, true, 2, 0},
        {"full 64-byte answer", full, std::nullopt, true, 66, 64},
        {"65-byte answer", tooLong, std::nullopt, false, 67, 0},
        {"wrong kind", full, sim::Fault::otherKindReply(5), false, 66, 0},
        {"status 0", full, sim::Fault::status0(), false, 66, 0},
        {"silent drive", std::nullopt, std::nullopt, false, 2, 0},
    };
    for (const auto& c : cases) {
        PassThroughBench b;
        // With the drive off the adapter still sends a two-byte reply, so the call fails on what
        // that reply says and not on a missing one.
        if (c.driveAnswer) b.drive->setFixedAnswer(*c.driveAnswer);
        else b.drive->setState(sim::DriveState::Off);
        if (c.adapterFault) b.bench.adapter.faults().onKind(4, *c.adapterFault);
        const char payload[2] = {0x13, 0x00};
        char answer[64];
        std::fill(std::begin(answer), std::end(answer), kUntouched);
        EXPECT_EQ(b.tessel->sengGenericFDCanFrame(kDrive, 2, payload, answer, 50), c.result) << c.name;
        const auto replies = b.bench.adapter.replies();
        ASSERT_EQ(replies.size(), 1u) << c.name;
        EXPECT_EQ(replies[0].size(), c.replyLength) << c.name;
        for (std::size_t i = 0; i < sizeof answer; ++i) {
            // The answer starts after the reply's first two bytes. All 64 positions are compared,
            // which catches a copy that runs too far as well as one that stops short.
            const char expected = i < c.copied ? char(replies[0][2 + i]) : kUntouched;
            ASSERT_EQ(answer[i], expected) << c.name << ", byte " << i;
        }
    }
}

}  // namespace
