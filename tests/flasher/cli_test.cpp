// The command line of the real binary, run against the virtual adapter:
// which argument lists form which run, and that wrong ones never reach it.
#include <gtest/gtest.h>
#include <termios.h>

#include "support.h"

using namespace testsupport;

namespace {

// Compared with the tool's whole output, not searched for in it, so a single extra line printed
// before the arguments are refused fails the case.
const std::string WRONG = "Wrong arguments specified, please see ./ORV_CAN_Flasher --help\n";
const std::string HELP =
    "usage: ./ORV_CAN_Flasher [--id <id> --baud <baud> [--wait]] [--all --baud <baud>] [--help]\n"
    "[--id <id> --baud <baud> [--wait]] - updates chosen drive, id should be in range 10 - 2047, baud should be "
    "1M/2M/5M/8M, --wait flag is used to download firmware directly from bootloader level\n"
    "[--all --baud <baud>] - updates all drives available on the bus\n"
    "[--help] - displays help message\n";

}  // namespace

// Each case must print exactly its text, exit with 255 (a status of -1 cut to eight bits) and send
// no frame; help followed by further arguments is held to the same status. Id 2048 is one past the
// upper limit. 4294967306 is 2^32 + 10 and -4294967286 is -2^32 + 10, so both would become 10, the
// lowest valid id, if cut to 32 bits.
TEST(CommandLine, RefusedArgumentsNeverReachTheAdapter) {
    struct Case {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{}, WRONG},
        {{"--help", "--id", "5"}, HELP},
        {{"--all", "--baud", "3M"}, WRONG},
        {{"--all", "--baud", "1M", "extra"}, WRONG},
        {{"--all", "--rate", "1M"}, WRONG},
        {{"--id", "2048", "--baud", "1M"}, WRONG},
        // Beyond int: must not wrap round to drive 10.
        {{"--id", "4294967306", "--baud", "1M"}, WRONG},
        {{"--id", "-4294967286", "--baud", "1M"}, WRONG},
        {{"--id", "3000", "--baud", "1M", "--wait"}, WRONG},
        {{"--id", "20", "--baud", "2M", "--now"}, WRONG},
        {{"--ID", "20", "--baud", "1M"}, WRONG},
        {{"--id", "20", "--baud"}, WRONG},
        {{"--id", "20", "--baud", "1M", "--wait", "x"}, WRONG},
    };
    // A new adapter for each case starts with an empty record, so a frame found in it can only
    // come from that case's run.
    for (const Case& c : cases) {
        sim::VirtualAdapter adapter;
        adapter.start();
        const sim::RunResult run = runFlasher(FLASHER_FIRST, c.args, sim::defaultLayout(adapter.slavePath()));
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(run.exitStatus, 255) << label;
        EXPECT_EQ(run.out, c.output) << label;
        // requests() first waits until the adapter has dealt with everything the host wrote, so a
        // frame sent just before the tool exited still counts.
        EXPECT_TRUE(adapter.requests().empty()) << label;
    }
}

TEST(CommandLine, AcceptedFormsSetTheirDataRate) {
    // With no drive on the bus each update fails, which is enough to see the
    // rate the adapter was given and the drive id the upload addressed.
    struct Case {
        std::vector<std::string> args;
        // The kind byte 02, then the rate in Mbps: 2M gives 02 02, while 9M, which is not an
        // offered rate, gives 02 00.
        const char* rateFrame;
        // Kind, payload length, drive timeout, then the id with its low byte first: 20 is 14 00,
        // 2047 (0x07FF) is FF 07, and -1 keeps its low 16 bits as FF FF. The text abc goes out as
        // id 0.
        const char* enterHeader;  // first 5 bytes of the enter command frame
    } cases[] = {
        {{"--id", "20", "--baud", "9M"}, "02 00", "04 02 E5 14 00"},
        {{"--id", "20", "x", "2M"}, "02 02", "04 02 E5 14 00"},
        {{"--id", "abc", "--baud", "1M"}, "02 01", "04 02 E5 00 00"},
        {{"--id", "2047", "--baud", "8M"}, "02 08", "04 02 E5 FF 07"},
        {{"--id", "-1", "--baud", "5M"}, "02 05", "04 02 E5 FF FF"},
    };
    for (const Case& c : cases) {
        sim::VirtualAdapter adapter;
        adapter.start();
        const sim::RunResult run = runFlasher(FLASHER_FIRST, c.args, sim::defaultLayout(adapter.slavePath()));
        const std::string label = ::testing::PrintToString(c.args);
        const std::vector<Bytes> requests = adapter.requests();
        // Must stay an ASSERT: the checks below index the first three requests, which are the
        // reset, the data rate and the enter command, in that order.
        ASSERT_GE(requests.size(), 3u) << label;
        EXPECT_EQ(requests[0], hex("09 00")) << label;
        EXPECT_EQ(requests[1], hex(c.rateFrame)) << label;
        EXPECT_EQ(Bytes(requests[2].begin(), requests[2].begin() + 5), hex(c.enterHeader)) << label;
        EXPECT_EQ(run.exitStatus, 255) << label;
        EXPECT_NE(run.out.find("[TESSEL] Update failed. Please check the connections and try again.\n"),
                  std::string::npos)
            << label << run.out;
    }
}

TEST(Discovery, FindsTheAdapterAmongOtherNodes) {
    using K = sim::NodeKind;
    struct Case {
        const char* name;
        // The key is the number in ttyACM<n>. The map is sorted, so the order in which a case
        // lists its nodes has no effect.
        std::map<unsigned, K> nodes;
        bool found;
    } cases[] = {
        {"adapter behind another device", {{0, K::Other}, {1, K::Adapter}}, true},
        {"only ttyACM3", {{3, K::Adapter}}, true},
        {"same vendor, other product first", {{0, K::OtherProduct}, {2, K::Adapter}}, true},
        {"alias too short first", {{0, K::ShortAlias}, {1, K::Adapter}}, true},
        {"lowest of two adapters wins", {{1, K::Adapter}, {2, K::IdleAdapter}}, true},
        {"ttyACM10 is never considered", {{10, K::Adapter}}, false},
        {"unopenable adapter ends the search", {{0, K::Unopenable}, {1, K::Adapter}}, false},
    };
    for (const Case& c : cases) {
        sim::VirtualAdapter adapter;
        adapter.start();
        sim::Layout layout{adapter.slavePath(), c.nodes, {}, {}};
        const sim::RunResult flash = runFlasher(FLASHER_FIRST, {"--id", "20", "--baud", "1M"}, layout);
        // The exit status is not checked here, because with no drive on the bus the update fails
        // even when the adapter is found. The reset frame and its success message are proof
        // enough.
        if (c.found) {
            const std::vector<Bytes> requests = adapter.requests();
            EXPECT_TRUE(!requests.empty() && requests[0] == hex("09 00")) << c.name;
            EXPECT_NE(flash.out.find("[TESSEL] Reset successfull!\n"), std::string::npos) << c.name << flash.out;
        } else {
            EXPECT_TRUE(adapter.requests().empty()) << c.name;
            // The whole output is compared, which shows that the tool stopped at the search and
            // printed nothing about a reset.
            EXPECT_EQ(flash.out,
                      "[TESSEL] Tessel library version: v2.1\n[TESSEL] Creating Tessel object.\n"
                      "[USB] Device not found! Try re-plugging the device!\n")
                << c.name;
            EXPECT_EQ(flash.exitStatus, 255) << c.name;
        }
    }
}

// The adapter keeps its own slave descriptor open throughout, so the line's settings can be set
// before the run and read back after the tool has exited.
TEST(CommandLine, LineSettingsAreRestoredWhenTheToolEnds) {
    sim::VirtualAdapter adapter;
    adapter.start();
    termios before{};
    ASSERT_EQ(tcgetattr(adapter.slaveFd(), &before), 0);
    before.c_cflag |= HUPCL;  // so that the tool clearing it is visible
    ASSERT_EQ(tcsetattr(adapter.slaveFd(), TCSANOW, &before), 0);
    const sim::RunResult run =
        runFlasher(FLASHER_FIRST, {"--id", "20", "--baud", "1M"}, sim::defaultLayout(adapter.slavePath()));
    // Without this check, a tool that never opened the line would pass, since the settings would
    // be unchanged anyway.
    ASSERT_FALSE(adapter.requests().empty()) << run.out;
    expectSettingsRestoredWithoutHangup(adapter.slaveFd(), before);
}
