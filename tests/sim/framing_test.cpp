// Framing of bursts into requests, including merged writes.
#include <gtest/gtest.h>

#include <ostream>

#include "framing.h"

namespace {

using sim::Bytes;

// Checks how a burst of bytes is cut into requests and how a burst that is still too short is
// recognised. The helpers build frames and glue them together, and a table pairs each burst with
// the request lengths it must yield. Kinds 4 and 5 are the hard ones, as their frames may have
// more than one length and the split must judge by payload length and by what follows. Kind 8
// depends on the number of registered drives, which the caller passes in.
Bytes driveFrame(std::uint8_t kind, std::uint8_t payloadLength, std::size_t total) {
    // The filler is not a request kind, so no byte inside a frame can pass for the start of the
    // next request. The total must be at least 2 for the header bytes.
    Bytes frame(total, 0xA5);
    frame[0] = kind;
    frame[1] = payloadLength;
    return frame;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct SplitCase {
    // Also used as the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    Bytes burst;
    std::size_t registeredDrives;
    std::vector<std::size_t> lengths;
};

// Keeps test listings readable: the case's name instead of its raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitBurst : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitBurst, YieldsRequestsOfExpectedLengthsCoveringTheBurst) {
    const auto& c = GetParam();
    const auto requests = sim::splitBurst(c.burst, c.registeredDrives);
    std::vector<std::size_t> lengths;
    Bytes rejoined;
    for (const auto& r : requests) {
        lengths.push_back(r.size());
        rejoined.insert(rejoined.end(), r.begin(), r.end());
    }
    EXPECT_EQ(lengths, c.lengths);
    // Lengths alone would miss bytes that were swapped or copied from the wrong place.
    EXPECT_EQ(rejoined, c.burst);
}

const Bytes kReset{9, 0};
const Bytes kRate5{2, 5};

// An update takes 1 + 36 bytes per registered drive: 73 for two drives, but just 1 for none, which
// leaves {1, 0} as a request of its own. After an unknown kind no boundary can be trusted, so the
// trailing {9, 0} is not split off.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitBurst,
    ::testing::Values(
        SplitCase{"single_reset", kReset, 0, {2}}, SplitCase{"reset_then_rate", join({kReset, kRate5}), 0, {2, 2}},
        SplitCase{"drive_add_then_begin", join({{3, 0x10, 0}, {6, 0}}), 0, {3, 2}},
        SplitCase{"lone_command_frame", driveFrame(4, 8, 37), 0, {37}},
        SplitCase{"lone_pass_through", driveFrame(4, 64, 69), 0, {69}},
        SplitCase{"command_then_reset", join({driveFrame(4, 8, 37), kReset}), 0, {37, 2}},
        // payloadLength above 32 cannot be a command: the frame is a 69-byte pass-through.
        SplitCase{"long_payload_then_reset", join({driveFrame(4, 40, 69), kReset}), 0, {69, 2}},
        // Byte 37 is not a kind, so 37 bytes would leave garbage: take 69.
        SplitCase{"pass_through_short_payload", driveFrame(4, 8, 69), 0, {69}},
        SplitCase{"config_can_then_end", join({driveFrame(5, 8, 37), {7, 0}}), 0, {37, 2}},
        SplitCase{"update_two_drives_then_command", join({{8}, Bytes(72, 0x00), driveFrame(4, 4, 37)}), 2, {73, 37}},
        SplitCase{"update_no_drives_then_ping", join({{8}, {1, 0}}), 0, {1, 2}},
        SplitCase{"unknown_kind_takes_all", Bytes{0x42, 1, 2, 9, 0}, 0, {5}},
        SplitCase{"truncated_request_stays_whole", Bytes{5, 1, 2}, 0, {3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitBurstEdge, EmptyBurstHasNoRequests) { EXPECT_TRUE(sim::splitBurst({}, 0).empty()); }

TEST(LooksIncomplete, WaitsOnlyForBurstsThatCannotHoldTheirRequest) {
    const struct {
        Bytes burst;
        bool incomplete;
    } cases[] = {
        {{9}, true},
        {{9, 0}, false},
        {{3, 1}, true},
        {Bytes(36, 4), true},
        {driveFrame(4, 8, 37), false},
        {driveFrame(4, 64, 37), true},  // payloadLength 64 only fits a 69-byte frame
        {driveFrame(4, 64, 69), false},
        {{0x42}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(sim::looksIncomplete(c.burst, 0), c.incomplete) << c.burst.size();
    // Every byte is 8, so this is an update. Its 37 bytes would do for one drive, but two need 73.
    EXPECT_TRUE(sim::looksIncomplete(Bytes(37, 8), 2));
    EXPECT_FALSE(sim::looksIncomplete(Bytes(73, 8), 2));
}

}  // namespace
