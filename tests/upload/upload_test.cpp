// Firmware upload into a virtual drive: the upload engine in this process
// (edge-case images, starting from the bootloader), then the real binaries end
// to end, judged by what the virtual drive's flash holds and what the adapter saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "drive_option.h"
#include "support.h"
#include "tessel/tessel.h"
#include "tessel/uploader.h"
#include "test_image.h"

using namespace testsupport;

namespace {

constexpr std::size_t kPage = 2048;

Bytes patternImage(std::size_t length) {
    Bytes image(length);
    for (std::size_t i = 0; i < length; ++i) image[i] = std::uint8_t((i * 13) ^ (i >> 8));
    return image;
}

// First payload byte of every drive frame, in order.
std::vector<std::uint8_t> driveCommandBytes(const std::vector<Bytes>& requests) {
    std::vector<std::uint8_t> codes;
    for (const Bytes& request : requests)
        if (isDriveFrame(request)) codes.push_back(request[5]);
    return codes;
}

std::size_t countDriveFrames(const std::vector<Bytes>& requests) {
    std::size_t count = 0;
    for (const Bytes& request : requests) count += isDriveFrame(request) ? 1 : 0;
    return count;
}

bool isInit(const Bytes& request) { return isDriveFrame(request) && request[1] == 5 && request[5] == 0xA1; }

// --- The engine in this process ------------------------------------------

struct EngineBench {
    explicit EngineBench(const Bytes& image, orv::TesselBaudrate_E rate = orv::CAN_BAUD_1M) {
        setTestImage(image);
        drive = &bench.adapter.bus().addDrive(sim::parseDriveOption("10:bootloader"));
        CoutCapture connectionLines;
        tessel.emplace(rate, false, bench.folder.roots());
        bench.adapter.clearRecord();
    }
    bool perform(bool fromBootloader) {
        CoutCapture capture;
        orv::Uploader uploader(&*tessel);
        const bool result = uploader.perform(10, fromBootloader);
        output = capture.text();
        return result;
    }

    AdapterBench bench;
    sim::VirtualDrive* drive = nullptr;
    std::optional<orv::Tessel> tessel;
    std::string output;
};

TEST(UploadEngine, ImageOfWholePagesIsFlashedWithoutFill) {
    const Bytes image = patternImage(3 * kPage);
    EngineBench e(image);
    ASSERT_TRUE(e.perform(true));
    EXPECT_EQ(e.drive->flash(), image);
    EXPECT_EQ(e.drive->programmedPages(), (std::vector<std::uint32_t>{0x08005000, 0x08005800, 0x08006000}));
    EXPECT_EQ(countDriveFrames(e.bench.adapter.requests()), 3u + 3 * 33);
}

TEST(UploadEngine, EmptyImageExchangesOnlyInitPageProgramAndBoot) {
    EngineBench e(Bytes{});
    EXPECT_TRUE(e.perform(true));
    EXPECT_EQ(driveCommandBytes(e.bench.adapter.requests()), (std::vector<std::uint8_t>{0xA1, 0xA2, 0xA3}));
    EXPECT_TRUE(e.drive->programmedPages().empty());
    EXPECT_EQ(e.output, "[TESSEL] Detecting bootloader mode...\n[TESSEL] Bootloader detected!\n");
}

TEST(UploadEngine, FromBootloaderSkipsTheEnterCommandAndItsPause) {
    EngineBench e(patternImage(100), orv::CAN_BAUD_5M);
    ASSERT_TRUE(e.perform(true));
    const auto events = e.bench.adapter.requestEvents();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].bytes, hex("02 01"));
    EXPECT_TRUE(isInit(events[1].bytes)) << toHex(events[1].bytes);
    // The pause after an enter command is 500 ms; nothing like it here.
    EXPECT_LT(events[1].time - events[0].time, std::chrono::milliseconds(250));
    for (std::uint8_t code : driveCommandBytes(e.bench.adapter.requests())) EXPECT_NE(code, 0x13);
    EXPECT_EQ(e.drive->flash(), paddedToPages(patternImage(100)));
}

TEST(UploadEngine, GivenBytesAreFlashedAndTheEmbeddedImageIsLeftAlone) {
    EngineBench e(patternImage(3 * kPage));  // what dx45_bin holds
    Bytes given = patternImage(kPage + 100);
    for (std::uint8_t& byte : given) byte ^= 0x5A;
    CoutCapture quiet;
    orv::Uploader uploader(&*e.tessel, given.data(), given.size());
    ASSERT_TRUE(uploader.perform(10, true));
    EXPECT_EQ(uploader.pageCount, 2);
    EXPECT_EQ(e.drive->flash(), paddedToPages(given));
}

// --- The real binaries, end to end ----------------------------------------

const std::string kEntering = "[TESSEL] Entering bootloader mode...\n";
const std::string kEnterUnanswered =
    "[TESSEL] Error while sendind bootloader enter command! Checking if not already in bootloader mode...\n";
const std::string kDetecting = "[TESSEL] Detecting bootloader mode...\n";
const std::string kDetected = "[TESSEL] Bootloader detected!\n";
const std::string kComplete = "[TESSEL] Flashing Complete.\n";
const std::string kFailed = "[TESSEL] Update failed. Please check the connections and try again.\n";

std::string progressBars(int done, int pages) {
    std::string bars;
    for (int page = 1; page <= done; ++page) bars += progressBar(page, pages);
    return bars;
}

// Output from the enter command on; what the adapter connection prints before is tested elsewhere.
std::string fromEnterOn(const std::string& output) {
    const auto at = output.find(kEntering);
    return at == std::string::npos ? "(no enter line) " + output : output.substr(at);
}

struct FlasherRun {
    sim::RunResult result;
    std::vector<Bytes> requests;
    Bytes flash;
    std::size_t pagesProgrammed = 0;
};

FlasherRun runAgainstDrive(const std::string& binary, const std::string& driveOption,
                           const std::vector<std::string>& adapterFaults = {}) {
    sim::VirtualAdapter adapter;
    sim::VirtualDrive& drive = adapter.bus().addDrive(sim::parseDriveOption(driveOption));
    for (const std::string& rule : adapterFaults) sim::addToPlan(adapter.faults(), sim::parseFaultRule(rule));
    adapter.start();
    FlasherRun run;
    run.result = runFlasher(binary, {"--id", "10", "--baud", "1M"}, sim::defaultLayout(adapter.slavePath()));
    adapter.stop();
    run.requests = adapter.requests();
    run.flash = drive.flash();
    run.pagesProgrammed = drive.programmedPages().size();
    return run;
}

// Enter, init, page program, 32 chunks and a write per page, boot.
TEST(FlasherUpload, EachBuildFlashesItsWholeImage) {
    const struct {
        const char* binary;
        const char* image;
        int pages;
        std::size_t driveFrames;
    } builds[] = {{FLASHER_FIRST, IMAGE_FIRST, 36, 1192}, {FLASHER_SECOND, IMAGE_SECOND, 43, 1423}};
    for (const auto& build : builds) {
        const Bytes image = readFile(build.image);
        ASSERT_EQ(paddedToPages(image).size(), std::size_t(build.pages) * kPage) << build.image;
        const FlasherRun run = runAgainstDrive(build.binary, "10:enter=ack");
        EXPECT_EQ(run.result.exitStatus, 0) << build.binary;
        EXPECT_EQ(fromEnterOn(run.result.out),
                  kEntering + kDetecting + kDetected + progressBars(build.pages, build.pages) + kComplete)
            << build.binary;
        EXPECT_EQ(countDriveFrames(run.requests), build.driveFrames) << build.binary;
        EXPECT_TRUE(run.flash == paddedToPages(image)) << build.binary << ": flash differs from the padded image";

        // The enter command goes out at the user's rate, then the switch to 1 Mbit/s, then init.
        const auto init = std::find_if(run.requests.begin(), run.requests.end(), isInit);
        ASSERT_NE(init, run.requests.end()) << build.binary;
        ASSERT_GE(init - run.requests.begin(), 2) << build.binary;
        EXPECT_EQ(toHex(*(init - 1)), "02 01") << build.binary;
        const Bytes& enter = *(init - 2);
        EXPECT_EQ(toHex(Bytes(enter.begin(), enter.begin() + 7)), "04 02 E5 0A 00 13 00") << build.binary;

        // Time-out bytes: 50 ms for init (0x2F), 500 ms (0xF1) for every frame after it.
        EXPECT_EQ((*init)[2], 0x2F) << build.binary;
        std::size_t slowFrames = 0;
        for (auto frame = init + 1; frame != run.requests.end(); ++frame)
            if (isDriveFrame(*frame)) slowFrames += (*frame)[2] == 0xF1 ? 1 : 0;
        EXPECT_EQ(slowFrames, build.driveFrames - 2) << build.binary;
    }
}

TEST(FlasherUpload, EachFailingStepHasItsMessageAndExitStatus) {
    const int pages = 36;
    const struct {
        const char* drive;
        int exitStatus;
        std::string afterEnter;  // output from the enter line on
        std::size_t pagesProgrammed;
    } cases[] = {
        {"10:enter=ack,silent=init", 255,
         kEntering + kDetecting + "[TESSEL] Bootloader mode could not be entered!\n" + kFailed, 0},
        {"10:enter=ack,wrong=page-program", 255,
         kEntering + kDetecting + kDetected + "\n[TESSEL] Error while sending page program command!" + kFailed, 0},
        {"10:enter=ack,silent=chunk@2/4", 255,
         kEntering + kDetecting + kDetected + progressBars(2, pages) + "\n[TESSEL] Sending Page 2 failed!\n" + kFailed,
         2},
        {"10:enter=ack,ok-extra=chunk@0/0", 255,
         kEntering + kDetecting + kDetected + "\n[TESSEL] Sending Page 0 failed!\n" + kFailed, 0},
        {"10:enter=ack,corrupt=1/3", 255,
         kEntering + kDetecting + kDetected + progressBars(1, pages) + "\n[TESSEL] CRC fail!\n" + kFailed, 1},
        {"10", 0, kEntering + kEnterUnanswered + kDetecting + kDetected + progressBars(pages, pages) + kComplete, 36},
        // Deaf for 400 ms while it restarts: the pause after the enter command outlasts that.
        {"10:enter=ack,restart-ms=400", 0, kEntering + kDetecting + kDetected + progressBars(pages, pages) + kComplete,
         36},
        {"10:enter=ack,silent=boot", 0,
         kEntering + kDetecting + kDetected + progressBars(pages, pages) +
             "\n[TESSEL] Error while sending boot command!\n" + kComplete,
         36},
    };
    for (const auto& c : cases) {
        const FlasherRun run = runAgainstDrive(FLASHER_FIRST, c.drive);
        EXPECT_EQ(run.result.exitStatus, c.exitStatus) << c.drive;
        EXPECT_EQ(fromEnterOn(run.result.out), c.afterEnter) << c.drive;
        EXPECT_EQ(run.pagesProgrammed, c.pagesProgrammed) << c.drive;
    }
}

// The cable pulled in the middle of page 2 (request 80: reset, rate, enter,
// rate, init, then 33 frames per page): the tool says which page failed and
// that the update failed, ends with 255, and the drive holds only the two
// pages its bootloader checked and programmed.
TEST(FlasherUpload, AdapterUnpluggedMidPageFailsWithWholePagesOnly) {
    const FlasherRun run = runAgainstDrive(FLASHER_FIRST, "10:enter=ack", {"@80:vanish"});
    EXPECT_EQ(run.result.exitStatus, 255);
    EXPECT_EQ(fromEnterOn(run.result.out),
              kEntering + kDetecting + kDetected + progressBars(2, 36) +
                  "[USB] Did not receive response from USB Device.\n\n[TESSEL] Sending Page 2 failed!\n" + kFailed);
    ASSERT_EQ(run.requests.size(), 80u);
    EXPECT_EQ(run.pagesProgrammed, 2u);
    const Bytes image = readFile(IMAGE_FIRST);
    EXPECT_TRUE(run.flash == Bytes(image.begin(), image.begin() + 2 * kPage));
}

}  // namespace
