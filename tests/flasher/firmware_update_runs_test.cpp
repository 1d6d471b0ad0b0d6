// The tool's three update forms end to end: the real binary against the
// virtual adapter and its virtual drives. Results are judged by what the
// adapter recorded on the wire and what the drives hold in their flash, plus
// the lines and exit status a user or a script would see.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support.h"
#include "test_image.h"

using namespace testsupport;

namespace {

const std::string EMPTY_SCAN_LINE = "[TESSEL] Update failed. Please check the connections and try again";

// The image the first build embeds, padded with zeros to whole pages as the
// tool sends it.
Bytes paddedImage() {
    const Bytes image = readFile(IMAGE_FIRST);
    EXPECT_FALSE(image.empty()) << "cannot read " << IMAGE_FIRST;
    return paddedToPages(image);
}

sim::RunResult runFirstFlasher(sim::VirtualAdapter& adapter, const std::vector<std::string>& args) {
    return runFlasher(FLASHER_FIRST, args, sim::defaultLayout(adapter.slavePath()));
}

// Fails the test unless `wanted` appear in `got` in this order (other lines may
// come between them).
void expectLinesInOrder(const std::vector<std::string>& got, const std::vector<std::string>& wanted) {
    auto from = got.begin();
    for (const std::string& line : wanted) {
        const auto found = std::find(from, got.end(), line);
        if (found == got.end()) {
            ADD_FAILURE() << "missing, or out of order: \"" << line << "\"";
            return;
        }
        from = found + 1;
    }
}

std::uint16_t addressedId(const Bytes& request) { return std::uint16_t(request[3] | (request[4] << 8)); }

bool isEnterCommand(const Bytes& request) {
    return isDriveFrame(request) && request.size() > 5 && request[1] == 2 && request[5] == 0x13;
}

// The data-rate frames among the requests, in order, as hex.
std::vector<std::string> rateFrames(const std::vector<Bytes>& requests) {
    std::vector<std::string> frames;
    for (const Bytes& request : requests)
        if (!request.empty() && request[0] == 2) frames.push_back(toHex(request));
    return frames;
}

// For each drive in turn: the request right after its last exchange switches
// the adapter back to `rateFrame`, before the next drive is addressed.
void expectRateRestoredAfterEachDrive(const std::vector<Bytes>& requests, const std::vector<std::uint16_t>& ids,
                                      const std::string& rateFrame) {
    std::size_t searchFrom = 0;
    for (std::uint16_t id : ids) {
        std::size_t last = requests.size();
        for (std::size_t i = searchFrom; i < requests.size(); ++i) {
            if (isDriveFrame(requests[i]) && addressedId(requests[i]) == id) last = i;
            else if (isDriveFrame(requests[i]) && last != requests.size()) break;  // the next drive's turn
        }
        ASSERT_LT(last, requests.size()) << "drive " << id << " was never addressed";
        ASSERT_LT(last + 1, requests.size()) << "nothing after drive " << id;
        EXPECT_EQ(toHex(requests[last + 1]), rateFrame) << "after drive " << id;
        searchFrom = last + 1;
    }
}

std::string flashingLine(int id) {
    return "[TESSEL] Flashing drive [" + std::to_string(id) + "] [TESSEL] Entering bootloader mode...";
}

std::string resultLine(int id, bool updated) {
    return "[TESSEL] Drive [" + std::to_string(id) + "] " + (updated ? "updated successfully" : "update failed");
}

}  // namespace

TEST(AllDrivesRun, OneDriveFailingMidPageIsReportedAndTheOthersHoldTheImage) {
    sim::VirtualAdapter adapter;
    sim::VirtualDrive& first = adapter.bus().addDrive(10);
    sim::VirtualDrive& failing = adapter.bus().addDrive(11);
    sim::VirtualDrive& last = adapter.bus().addDrive(12);
    failing.addUploadFault({sim::UploadStep::Chunk, 3, 5, sim::Misbehaviour::Silent, false});
    adapter.start();

    const sim::RunResult run = runFirstFlasher(adapter, {"--all", "--baud", "1M"});

    EXPECT_EQ(run.exitStatus, 0);
    const std::vector<std::string> out = lines(run.out);
    expectLinesInOrder(
        out, {"[TESSEL] Found drives.", "[TESSEL] 1: ID = 10 (0xa)", "[TESSEL] 2: ID = 11 (0xb)",
              "[TESSEL] 3: ID = 12 (0xc)", flashingLine(10), resultLine(10, true), flashingLine(11),
              "[TESSEL] Sending Page 3 failed!", resultLine(11, false), flashingLine(12), resultLine(12, true)});
    EXPECT_EQ(lastLines(out, 3),
              (std::vector<std::string>{"[TESSEL] Summary:", "[TESSEL] Update successful for drives: [10] [12] ",
                                        "[TESSEL] Update failed for drives: [11] "}))
        << run.out;

    const std::vector<Bytes> requests = adapter.requests();
    expectRateRestoredAfterEachDrive(requests, {10, 11, 12}, "02 01");
    const Bytes image = paddedImage();
    EXPECT_TRUE(first.flash() == image) << "drive 10 holds " << first.flash().size() << " bytes";
    EXPECT_TRUE(last.flash() == image) << "drive 12 holds " << last.flash().size() << " bytes";
    EXPECT_EQ(failing.programmedPages().size(), 3u) << "pages 0 to 2 were written before page 3 failed";
}

TEST(AllDrivesRun, TwoMegabitBusIsRestoredForTheNextDrive) {
    // The second drive still runs its application at 2 Mbit/s: without the
    // switch back after the first drive it would hear nothing.
    sim::VirtualAdapter adapter;
    sim::VirtualDrive& first = adapter.bus().addDrive(40, 2);
    sim::VirtualDrive& second = adapter.bus().addDrive(41, 2);
    adapter.start();

    const sim::RunResult run = runFirstFlasher(adapter, {"--all", "--baud", "2M"});

    EXPECT_EQ(run.exitStatus, 0);
    const std::vector<std::string> out = lines(run.out);
    EXPECT_EQ(lastLines(out, 2),
              (std::vector<std::string>{"[TESSEL] Summary:", "[TESSEL] Update successful for drives: [40] [41] "}))
        << run.out;
    const std::vector<Bytes> requests = adapter.requests();
    EXPECT_EQ(rateFrames(requests), (std::vector<std::string>{"02 02", "02 01", "02 02", "02 01", "02 02"}));
    expectRateRestoredAfterEachDrive(requests, {40, 41}, "02 02");
    const Bytes image = paddedImage();
    EXPECT_TRUE(first.flash() == image) << "drive 40 holds " << first.flash().size() << " bytes";
    EXPECT_TRUE(second.flash() == image) << "drive 41 holds " << second.flash().size() << " bytes";
}

TEST(AllDrivesRun, EveryDriveFailingStillEndsWithStatusZero) {
    sim::VirtualAdapter adapter;
    sim::VirtualDrive& ignoring = adapter.bus().addDrive(20);
    ignoring.setEnterResponse(sim::EnterResponse::Ignore);  // never reaches its bootloader
    sim::VirtualDrive& crcFailing = adapter.bus().addDrive(21);
    crcFailing.addUploadFault({sim::UploadStep::Chunk, 1, 7, sim::Misbehaviour::CorruptChunk, false});
    adapter.start();

    const sim::RunResult run = runFirstFlasher(adapter, {"--all", "--baud", "1M"});

    EXPECT_EQ(run.exitStatus, 0);
    const std::vector<std::string> out = lines(run.out);
    expectLinesInOrder(out, {flashingLine(20), "[TESSEL] Bootloader mode could not be entered!", resultLine(20, false),
                             flashingLine(21), "[TESSEL] CRC fail!", resultLine(21, false)});
    EXPECT_EQ(lastLines(out, 3),
              (std::vector<std::string>{"[TESSEL] Summary:", "[TESSEL] Update successful for drives: ",
                                        "[TESSEL] Update failed for drives: [20] [21] "}))
        << run.out;
    EXPECT_TRUE(ignoring.flash().empty());
    EXPECT_EQ(crcFailing.programmedPages().size(), 1u) << "only page 0 passed its CRC";
}

TEST(AllDrivesRun, EmptyOrInvalidScanUpdatesNothing) {
    struct Case {
        const char* label;
        bool garbledDrive;
        std::vector<std::string> scanLines;
    } cases[] = {
        {"no drive on the bus", false, {"[TESSEL] No drives found."}},
        {"two drives sharing an id",
         true,
         {"[TESSEL] Found drives.", "[TESSEL] 1: ID = 10 (0xa)", "[TESSEL] 2: ID = 3083 (0xc0b)",
          "[TESSEL] Error! This ID is invalid! Probably two or more drives share same ID.Communication will most "
          "likely be broken until IDs are unique!"}},
    };
    for (const Case& c : cases) {
        sim::VirtualAdapter adapter;
        if (c.garbledDrive) {
            adapter.bus().addDrive(10);
            sim::DriveSetup garbled;
            garbled.id = 11;
            garbled.garbledId = true;
            adapter.bus().addDrive(garbled);
        }
        adapter.start();

        const sim::RunResult run = runFirstFlasher(adapter, {"--all", "--baud", "1M"});

        EXPECT_EQ(run.exitStatus, 255) << c.label;
        std::vector<std::string> expectedTail{"[TESSEL] Starting pinging drives..."};
        expectedTail.insert(expectedTail.end(), c.scanLines.begin(), c.scanLines.end());
        expectedTail.push_back(EMPTY_SCAN_LINE);
        EXPECT_EQ(lastLines(lines(run.out), expectedTail.size()), expectedTail) << c.label << "\n" << run.out;
        const std::vector<Bytes> requests = adapter.requests();
        EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), isDriveFrame)) << c.label;
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const Bytes& r) { return r[0] == 1; }), 1)
            << c.label;
    }
}

TEST(SingleDriveRun, SuccessAndFailureCloseWithTheirLineAndStatus) {
    struct Case {
        const char* label;
        bool corruptPage;
        int status;
        const char* lastLine;
    } cases[] = {
        {"success", false, 0, "[TESSEL] Flashing Complete."},
        {"failure", true, 255, "[TESSEL] Update failed. Please check the connections and try again."},
    };
    for (const Case& c : cases) {
        sim::VirtualAdapter adapter;
        sim::VirtualDrive& drive = adapter.bus().addDrive(15, 2);
        if (c.corruptPage) drive.addUploadFault({sim::UploadStep::Chunk, 2, 0, sim::Misbehaviour::CorruptChunk, false});
        adapter.start();

        const sim::RunResult run = runFirstFlasher(adapter, {"--id", "15", "--baud", "2M"});

        EXPECT_EQ(run.exitStatus, c.status) << c.label;
        const std::vector<std::string> out = lines(run.out);
        ASSERT_FALSE(out.empty()) << c.label;
        EXPECT_EQ(out.back(), c.lastLine) << c.label << "\n" << run.out;
        EXPECT_EQ(std::count(out.begin(), out.end(), "[TESSEL] Flashing Complete."), c.corruptPage ? 0 : 1) << c.label;
        const std::vector<Bytes> requests = adapter.requests();
        ASSERT_GE(requests.size(), 3u) << c.label;
        EXPECT_TRUE(isEnterCommand(requests[2]) && addressedId(requests[2]) == 15)
            << c.label << ": third request " << toHex(requests[2]);
        if (c.corruptPage) {
            EXPECT_EQ(drive.programmedPages().size(), 2u) << c.label;
        } else {
            EXPECT_TRUE(drive.flash() == paddedImage()) << c.label << ": drive holds " << drive.flash().size();
        }
    }
}

TEST(WaitRun, RetriesUntilThePowerCycledDriveAnswersFromItsBootloader) {
    sim::VirtualAdapter adapter;
    sim::DriveSetup setup;
    setup.id = 30;
    setup.appRateMbps = 2;
    setup.offInitAttempts = 3;
    sim::VirtualDrive& drive = adapter.bus().addDrive(setup);
    adapter.start();

    const sim::RunResult run = runFirstFlasher(adapter, {"--id", "30", "--baud", "2M", "--wait"});

    EXPECT_EQ(run.exitStatus, 0);
    const std::vector<std::string> out = lines(run.out);
    const auto firstTry = std::find(out.begin(), out.end(), "[TESSEL] Detecting bootloader mode...");
    ASSERT_NE(firstTry, out.end()) << run.out;
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) {
        expected.push_back("[TESSEL] Detecting bootloader mode...");
        expected.push_back("[TESSEL] Bootloader mode could not be entered!");
        expected.push_back("[TESSEL] Please power-cycle the drive...");
    }
    expected.push_back("[TESSEL] Detecting bootloader mode...");
    expected.push_back("[TESSEL] Bootloader detected!");
    const std::vector<std::string> tries(
        firstTry, firstTry + long(std::min<std::size_t>(expected.size(), std::size_t(out.end() - firstTry))));
    EXPECT_EQ(tries, expected) << run.out;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "[TESSEL] Flashing Complete.");

    const std::vector<Bytes> requests = adapter.requests();
    const std::vector<std::string> rates = rateFrames(requests);
    EXPECT_NE(std::find(rates.begin(), rates.end(), "02 01"), rates.end());
    EXPECT_EQ(std::find(rates.begin(), rates.end(), "02 02"), rates.end());
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), isEnterCommand));
    EXPECT_EQ(drive.initCommandsSeen(), 4);
    EXPECT_TRUE(drive.flash() == paddedImage()) << "drive holds " << drive.flash().size() << " bytes";
}

// The adapter unplugged while the wait form tries: no power-cycle can help,
// so the form ends with the link's line, its own and status 255. Unplugged
// while a reply is awaited, its line hangs up: the link knows it is gone
// before any write fails, and no try follows.
TEST(WaitRun, AdapterUnpluggedEndsTheWaitWithStatus255) {
    sim::VirtualAdapter adapter;
    adapter.bus().addDrive(30);
    adapter.faults().onKind(4, sim::Fault::vanish());
    adapter.start();

    const sim::RunResult run = runFirstFlasher(adapter, {"--id", "30", "--baud", "1M", "--wait"});

    EXPECT_EQ(run.exitStatus, 255);
    const std::vector<std::string> out = lines(run.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "[TESSEL] Update failed. Please check the connections and try again.") << run.out;
    EXPECT_NE(std::find(out.begin(), out.end(), "[USB] Did not receive response from USB Device."), out.end())
        << run.out;
    EXPECT_LT(std::count(out.begin(), out.end(), "[TESSEL] Please power-cycle the drive..."), 3) << run.out;
}

// An adapter that refuses every try at once: the tries are paced (200 ms
// each at least), so the output stays readable and nothing spins.
TEST(WaitRun, TriesRefusedAtOnceAreAtLeast200MsApart) {
    sim::VirtualAdapter adapter;
    adapter.bus().addDrive(30);
    adapter.faults().onKind(4, sim::Fault::status0().always());
    adapter.start();
    sim::RunOptions options;
    options.timeout = std::chrono::milliseconds(1500);
    const auto started = std::chrono::steady_clock::now();
    const sim::RunResult run = sim::runInNamespace(sim::defaultLayout(adapter.slavePath()),
                                                   {FLASHER_FIRST, "--id", "30", "--baud", "1M", "--wait"}, options);
    const double ranMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(run.launched) << run.setupError;
    const std::vector<std::string> out = lines(run.out);
    const auto tries = std::count(out.begin(), out.end(), "[TESSEL] Please power-cycle the drive...");
    EXPECT_GE(tries, 2) << run.out;
    EXPECT_LE(double(tries), ranMs / 200.0 + 1) << tries << " tries in " << ranMs << " ms";
}

// Ctrl-C (or a kill, a closed terminal, a closed output pipe) during the wait
// form: the line gets back the settings the tool found, and the tool ends by
// that signal, as a shell expects.
TEST(WaitRun, EndingSignalsRestoreTheLineFirst) {
    const struct {
        const char* name;
        int signal;  // 0: the reader of the tool's output goes away
        int endingSignal;
    } cases[] = {
        {"SIGINT", SIGINT, SIGINT},
        {"SIGTERM", SIGTERM, SIGTERM},
        {"SIGHUP", SIGHUP, SIGHUP},
        {"closed output", 0, SIGPIPE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::VirtualAdapter adapter;
        adapter.bus().addDrive(30);
        adapter.faults().onKind(4, sim::Fault::status0().always());
        adapter.start();
        termios before{};
        ASSERT_EQ(tcgetattr(adapter.slaveFd(), &before), 0);
        before.c_cflag |= HUPCL;  // so that the tool clearing it is visible
        ASSERT_EQ(tcsetattr(adapter.slaveFd(), TCSANOW, &before), 0);

        sim::RunOptions options;
        options.timeout = std::chrono::milliseconds(30000);
        options.whenOutputHas = "[TESSEL] Please power-cycle the drive...";
        options.signal = c.signal;
        const sim::RunResult run = sim::runInNamespace(
            sim::defaultLayout(adapter.slavePath()), {FLASHER_FIRST, "--id", "30", "--baud", "1M", "--wait"}, options);
        ASSERT_TRUE(run.launched) << run.setupError;
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitStatus, 128 + c.endingSignal) << run.out;
        // Ended by the signal itself, not by an exit with its number: a shell
        // loop around the tool stops on Ctrl-C only then.
        EXPECT_EQ(run.endedBySignal, c.endingSignal) << run.out;
        expectSettingsRestoredWithoutHangup(adapter.slaveFd(), before);
    }
}

// A reply that comes after its time-out, or in two pieces the link reads as
// two replies, is left over when the next request goes out. It must not be
// taken for that request's reply: every drive still gets the whole image.
// The adapter answers a USB frame (1 ms) after each request, as a real one
// does, so a left-over reply is read on its own before the one it displaces.
TEST(StaleReplies, ALateOrSplitReplyDoesNotShiftTheRepliesAfterIt) {
    {
        SCOPED_TRACE("enter command answered 150 ms after its time-out");
        sim::VirtualAdapter adapter;
        sim::VirtualDrive& drive = adapter.bus().addDrive(10);
        drive.setEnterResponse(sim::EnterResponse::Acknowledge);
        adapter.faults().onKind(4, sim::Fault::late(1000 + 150));
        adapter.setLatency(std::chrono::microseconds(1000));
        adapter.start();
        const sim::RunResult run = runFirstFlasher(adapter, {"--id", "10", "--baud", "1M"});
        EXPECT_EQ(run.exitStatus, 0) << run.out;
        EXPECT_TRUE(drive.flash() == paddedImage()) << "drive holds " << drive.flash().size() << " bytes";
    }
    {
        SCOPED_TRACE("reset reply in two pieces 1 ms apart, then a scan");
        sim::VirtualAdapter adapter;
        std::vector<sim::VirtualDrive*> drives;
        for (std::uint16_t id : {10, 11, 12}) drives.push_back(&adapter.bus().addDrive(id));
        adapter.faults().onKind(9, sim::Fault::inPieces(2, 1000));
        adapter.setLatency(std::chrono::microseconds(1000));
        adapter.start();
        const sim::RunResult run = runFirstFlasher(adapter, {"--all", "--baud", "1M"});
        EXPECT_EQ(run.exitStatus, 0) << run.out;
        EXPECT_EQ(
            lastLines(lines(run.out), 2),
            (std::vector<std::string>{"[TESSEL] Summary:", "[TESSEL] Update successful for drives: [10] [11] [12] "}))
            << run.out;
        for (sim::VirtualDrive* drive : drives)
            EXPECT_TRUE(drive->flash() == paddedImage())
                << "drive " << drive->id() << " holds " << drive->flash().size();
    }
}
