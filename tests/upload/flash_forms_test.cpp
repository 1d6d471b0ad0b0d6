// The flash forms with their hooks and options, in this process against the
// virtual adapter: each drive's result record, a stop request between drives
// and between tries, restarts from the init command after a refused page, the
// check after boot and drives found waiting in their bootloader. Judged by
// what the virtual adapter saw and what the virtual drives hold.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drive_option.h"
#include "faults.h"
#include "support.h"
#include "tessel/flashForms.h"
#include "tessel/tessel.h"

using namespace testsupport;

namespace {

constexpr std::size_t kPage = 2048;
constexpr int kPages = 6;

// Six pages, the last one short, so the fill is in the test too.
Bytes patternImage() {
    Bytes image(5 * kPage + 100);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint8_t((i * 7) ^ (i >> 9));
    return image;
}

bool isInitFor(const Bytes& request, std::uint16_t id) {
    return isDriveFrame(request) && request[1] == 5 && request[5] == 0xA1 && request[3] == (id & 0xFF) &&
           request[4] == (id >> 8);
}

bool isEnterFor(const Bytes& request, std::uint16_t id) {
    return isDriveFrame(request) && request[1] == 2 && request[5] == 0x13 && request[3] == (id & 0xFF) &&
           request[4] == (id >> 8);
}

std::size_t countRequests(const std::vector<Bytes>& requests, bool (*is)(const Bytes&, std::uint16_t),
                          std::uint16_t id) {
    std::size_t count = 0;
    for (const Bytes& request : requests) count += is(request, id) ? 1 : 0;
    return count;
}

bool addressesDrive(const std::vector<Bytes>& requests, std::uint16_t id) {
    for (const Bytes& request : requests)
        if (isDriveFrame(request) && request[3] == (id & 0xFF) && request[4] == (id >> 8)) return true;
    return false;
}

// The virtual adapter with the drives of `options`, the forms set up on it
// with the pattern image, a factory that opens a quiet Tessel through the
// bench's discovery folder, and every drive's result collected by the hook.
struct FormBench {
    explicit FormBench(const std::vector<std::string>& options) : image(patternImage()) {
        for (const std::string& option : options)
            drives.push_back(&bench.adapter.bus().addDrive(sim::parseDriveOption(option)));
        setup.adapter = [this](orv::TesselBaudrate_E rate) {
            return orv::ownedAdapter(std::make_unique<orv::Tessel>(rate, false, bench.folder.roots()));
        };
        setup.image = orv::FlashImage::given(image.data(), image.size());
        setup.hooks.driveDone = [this](const orv::DriveFlashResult& result) { reported.push_back(result); };
    }

    template <typename Form>
    orv::FlashFormResult run(Form form) {
        CoutCapture capture;
        orv::FlashFormResult result = form(setup);
        output = capture.text();
        requests = bench.adapter.requests();
        return result;
    }

    AdapterBench bench;
    Bytes image;
    std::vector<sim::VirtualDrive*> drives;
    orv::FlashFormSetup setup;
    std::vector<orv::DriveFlashResult> reported;
    std::string output;
    std::vector<Bytes> requests;
};

// A check after boot that asks the drive's application to blink: a
// bootloader answers no drive command.
orv::Result applicationBlinks(orv::Tessel& tessel, int id) { return tessel.tryConfigDx45Blink(std::uint16_t(id)); }

TEST(FlashForms, EachDriveResultRecordsPagesTriesAndTheFailedStep) {
    FormBench f({"10", "11:corrupt=2/4", "12:bootloader-only", "13:silent=init"});
    std::vector<std::pair<int, int>> progress;
    f.setup.hooks.progress = [&](int done, int count) { progress.emplace_back(done, count); };
    f.setup.options.checkAfterBoot = applicationBlinks;

    const orv::FlashFormResult form =
        f.run([](const orv::FlashFormSetup& s) { return orv::flashAllDrives(s, orv::CAN_BAUD_1M); });

    const struct {
        int id;
        bool updated;
        int pagesWritten;
        orv::FlashStep failedStep;
        int failedPage;
        bool bootAcknowledged;
        orv::Failure failure;  // why the step failed: a silent drive is the adapter's status 0
    } expected[] = {
        {10, true, kPages, orv::FlashStep::None, -1, true, orv::Failure::None},
        {11, false, 2, orv::FlashStep::PageCrc, 2, false, orv::Failure::Refused},
        // Took every page and the boot command, but its application never starts.
        {12, false, kPages, orv::FlashStep::ApplicationCheck, -1, true, orv::Failure::Refused},
        {13, false, 0, orv::FlashStep::Init, -1, false, orv::Failure::Refused},
    };
    ASSERT_EQ(f.reported.size(), 4u);
    ASSERT_EQ(form.drives.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const orv::DriveFlashResult& got = f.reported[i];
        SCOPED_TRACE("drive " + std::to_string(expected[i].id));
        EXPECT_EQ(got.id, expected[i].id);
        EXPECT_EQ(got.updated, expected[i].updated);
        EXPECT_EQ(got.pagesWritten, expected[i].pagesWritten);
        EXPECT_EQ(got.pageCount, kPages);
        EXPECT_EQ(got.tries, 1);
        EXPECT_EQ(got.failedStep, expected[i].failedStep);
        EXPECT_EQ(got.failedPage, expected[i].failedPage);
        EXPECT_EQ(got.bootAcknowledged, expected[i].bootAcknowledged);
        EXPECT_EQ(got.failure.failure(), expected[i].failure) << got.failure.message();
        EXPECT_FALSE(got.fromBootloader);
        EXPECT_EQ(form.drives[i].updated, got.updated);
    }
    EXPECT_TRUE(f.drives[0]->flash() == paddedToPages(f.image));
    EXPECT_EQ(f.drives[1]->programmedPages().size(), 2u);

    // The hook took the place of the progress bar: drive 10's six pages,
    // drive 11's two, drive 12's six.
    std::vector<std::pair<int, int>> wanted;
    for (int page = 1; page <= kPages; ++page) wanted.emplace_back(page, kPages);
    wanted.emplace_back(1, kPages);
    wanted.emplace_back(2, kPages);
    for (int page = 1; page <= kPages; ++page) wanted.emplace_back(page, kPages);
    EXPECT_EQ(progress, wanted);
    EXPECT_EQ(f.output.find("Downloading..."), std::string::npos) << f.output;
    EXPECT_NE(f.output.find("[TESSEL] Update successful for drives: [10] \n"
                            "[TESSEL] Update failed for drives: [11] [12] [13] \n"),
              std::string::npos)
        << f.output;
}

TEST(FlashForms, StopRequestBetweenDrivesLetsTheUploadUnderWayEnd) {
    FormBench f({"10", "11", "12"});
    f.setup.hooks.stopRequested = [&f]() { return !f.reported.empty(); };  // once drive 10 is done

    const orv::FlashFormResult form =
        f.run([](const orv::FlashFormSetup& s) { return orv::flashAllDrives(s, orv::CAN_BAUD_1M); });

    EXPECT_TRUE(form.stopped);
    ASSERT_EQ(form.drives.size(), 1u);
    EXPECT_TRUE(form.drives[0].updated);
    EXPECT_EQ(form.notFlashed, (std::vector<std::uint16_t>{11, 12}));
    EXPECT_TRUE(f.drives[0]->flash() == paddedToPages(f.image));
    EXPECT_FALSE(addressesDrive(f.requests, 11));
    EXPECT_FALSE(addressesDrive(f.requests, 12));
    EXPECT_TRUE(f.drives[1]->flash().empty());
    const std::string summary =
        "[TESSEL] Summary:\n[TESSEL] Update successful for drives: [10] \n"
        "[TESSEL] Not flashed (interrupted): [11] [12] \n";
    ASSERT_GE(f.output.size(), summary.size());
    EXPECT_EQ(f.output.substr(f.output.size() - summary.size()), summary) << f.output;
}

// The adapter goes at drive 10's enter command: the rate switch after it and
// the init command find it gone. The flasher tries each further drive all the
// same; with endAtAdapterGone the form ends there and names the rest.
TEST(FlashForms, AdapterGoneIsKeptAsTheFailureAndCanEndTheAllDrivesForm) {
    const struct {
        bool endAtAdapterGone;
        std::size_t drivesTried;
        std::vector<std::uint16_t> notFlashed;
        const char* summaryEnd;
    } cases[] = {
        {false, 3, {}, "[TESSEL] Update failed for drives: [10] [11] [12] \n"},
        {true,
         1,
         {11, 12},
         "[TESSEL] Update failed for drives: [10] \n[TESSEL] Not flashed (adapter gone): [11] [12] \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endAtAdapterGone ? "ending at the adapter gone" : "as the flasher");
        FormBench f({"10", "11", "12"});
        f.setup.options.endAtAdapterGone = c.endAtAdapterGone;
        f.setup.options.restartsAfterFailedPage = 2;
        // Requests 1 to 3: the reset, the data rate and the scan.
        f.bench.adapter.faults().onRequest(4, sim::Fault::vanish());

        const orv::FlashFormResult form =
            f.run([](const orv::FlashFormSetup& s) { return orv::flashAllDrives(s, orv::CAN_BAUD_1M); });

        ASSERT_EQ(form.drives.size(), c.drivesTried);
        for (const orv::DriveFlashResult& drive : form.drives) {
            EXPECT_FALSE(drive.updated);
            EXPECT_EQ(drive.failedStep, orv::FlashStep::Init);
            EXPECT_EQ(drive.failure.failure(), orv::Failure::AdapterGone) << drive.failure.message();
            EXPECT_EQ(drive.tries, 1) << "no restart once the adapter is gone";
        }
        EXPECT_EQ(form.notFlashed, c.notFlashed);
        EXPECT_EQ(form.endedByAdapterGone, c.endAtAdapterGone);
        EXPECT_FALSE(form.stopped);
        EXPECT_EQ(f.requests.size(), 4u) << "nothing after the enter command reached the adapter";
        const std::string end = c.summaryEnd;
        ASSERT_GE(f.output.size(), end.size());
        EXPECT_EQ(f.output.substr(f.output.size() - end.size()), end) << f.output;
    }
}

// The look after a failed drive comes before its result, with the adapter
// still open, and a failure it returns becomes the drive's: here the adapter
// gone, which ends the form with endAtAdapterGone.
TEST(FlashForms, AfterFailureLooksBeforeTheResultAndItsFailureIsTheDrives) {
    FormBench f({"10", "11:silent=init", "12"});
    f.setup.options.endAtAdapterGone = true;
    std::vector<int> looked;
    std::size_t reportedBeforeLook = 0;
    f.setup.hooks.afterFailure = [&](orv::Tessel& tessel, const orv::DriveFlashResult& failed) {
        looked.push_back(failed.id);
        reportedBeforeLook = f.reported.size();
        EXPECT_TRUE(tessel.tryConfigDx45Blink(10)) << "the form's adapter is still open";
        return orv::Result::failed(orv::Failure::AdapterGone, "a look found the adapter gone");
    };

    const orv::FlashFormResult form =
        f.run([](const orv::FlashFormSetup& s) { return orv::flashAllDrives(s, orv::CAN_BAUD_1M); });

    EXPECT_EQ(looked, std::vector<int>{11}) << "only the drive that failed";
    EXPECT_EQ(reportedBeforeLook, 1u) << "drive 11's result comes after the look";
    ASSERT_EQ(f.reported.size(), 2u);
    EXPECT_EQ(f.reported[1].failure.failure(), orv::Failure::AdapterGone);
    EXPECT_STREQ(f.reported[1].failure.message(), "a look found the adapter gone");
    EXPECT_EQ(f.reported[1].failedStep, orv::FlashStep::Init);
    EXPECT_TRUE(form.endedByAdapterGone);
    EXPECT_EQ(form.notFlashed, std::vector<std::uint16_t>{12});
    EXPECT_FALSE(addressesDrive(f.requests, 12));
}

TEST(FlashForms, RefusedPageStartsOverFromInitUntilTheRestartsRunOut) {
    const struct {
        const char* drive;
        int restarts;
        bool updated;
        int tries;
        orv::FlashStep failedStep;
        int failedPage;
    } cases[] = {
        {"10:corrupt=3/5", 2, true, 2, orv::FlashStep::None, -1},
        {"10:wrong=write@1", 1, true, 2, orv::FlashStep::None, -1},
        {"10:corrupt=3/5:always", 2, false, 3, orv::FlashStep::PageCrc, 3},
        {"10:silent=chunk@4/0:always", 1, false, 2, orv::FlashStep::PageData, 4},
        {"10:wrong=page-program", 2, true, 2, orv::FlashStep::None, -1},
        {"10:wrong=page-program:always", 1, false, 2, orv::FlashStep::PageProgram, -1},
        // No bootloader answered: nothing to start over.
        {"10:silent=init", 2, false, 1, orv::FlashStep::Init, -1},
        {"10:corrupt=3/5", 0, false, 1, orv::FlashStep::PageCrc, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.drive) + ", " + std::to_string(c.restarts) + " restarts");
        FormBench f({c.drive});
        f.setup.options.restartsAfterFailedPage = c.restarts;
        std::vector<orv::DriveFlashResult> failedTries;
        f.setup.hooks.restarting = [&failedTries](const orv::DriveFlashResult& t) { failedTries.push_back(t); };

        const orv::FlashFormResult form =
            f.run([](const orv::FlashFormSetup& s) { return orv::flashOneDrive(s, 10, orv::CAN_BAUD_1M); });

        ASSERT_EQ(form.drives.size(), 1u);
        const orv::DriveFlashResult& result = form.drives[0];
        EXPECT_EQ(result.updated, c.updated);
        EXPECT_EQ(result.tries, c.tries);
        EXPECT_EQ(result.failedStep, c.failedStep);
        EXPECT_EQ(result.failedPage, c.failedPage);
        ASSERT_EQ(failedTries.size(), std::size_t(c.tries - 1)) << "the hook comes before each restart";
        for (std::size_t i = 0; i < failedTries.size(); ++i) {
            EXPECT_EQ(failedTries[i].tries, int(i) + 1);
            EXPECT_FALSE(failedTries[i].updated);
            EXPECT_NE(failedTries[i].failedStep, orv::FlashStep::None);
        }
        // One init per try, one enter command and one rate switch in all.
        EXPECT_EQ(countRequests(f.requests, isInitFor, 10), std::size_t(c.tries));
        EXPECT_EQ(countRequests(f.requests, isEnterFor, 10), 1u);
        if (c.updated) {
            EXPECT_TRUE(f.drives[0]->flash() == paddedToPages(f.image));
            EXPECT_EQ(result.pagesWritten, kPages);
        } else {
            EXPECT_EQ(result.pagesWritten, c.failedPage < 0 ? 0 : c.failedPage);
        }
    }
}

TEST(FlashForms, StopRequestBeforeARestartKeepsTheFailedResult) {
    FormBench f({"10:corrupt=1/0:always"});
    f.setup.options.restartsAfterFailedPage = 3;
    int polls = 0;
    f.setup.hooks.stopRequested = [&polls]() { return ++polls > 1; };  // the first poll, before the upload: no

    const orv::FlashFormResult form =
        f.run([](const orv::FlashFormSetup& s) { return orv::flashOneDrive(s, 10, orv::CAN_BAUD_1M); });

    EXPECT_TRUE(form.stopped);
    ASSERT_EQ(f.reported.size(), 1u);
    EXPECT_FALSE(f.reported[0].updated);
    EXPECT_EQ(f.reported[0].tries, 1);
    EXPECT_EQ(countRequests(f.requests, isInitFor, 10), 1u);
}

TEST(FlashForms, CheckAfterBootRunsAtTheBusRateInPlaceOfThePause) {
    FormBench f({"40:rate=2", "41:rate=2"});
    std::vector<std::size_t> requestsAtCheck;
    f.setup.options.checkAfterBoot = [&f, &requestsAtCheck](orv::Tessel& tessel, int id) {
        requestsAtCheck.push_back(f.bench.adapter.requests().size());
        return applicationBlinks(tessel, id);
    };

    const orv::FlashFormResult form =
        f.run([](const orv::FlashFormSetup& s) { return orv::flashAllDrives(s, orv::CAN_BAUD_2M); });

    ASSERT_TRUE(form.allUpdated()) << f.output;
    ASSERT_EQ(requestsAtCheck.size(), 2u);
    for (std::size_t at : requestsAtCheck) {
        ASSERT_GE(at, 1u);
        EXPECT_EQ(toHex(f.requests[at - 1]), "02 02") << "the check runs right after the switch back";
    }
    // No pause between the first drive's check and the second drive's enter command.
    const auto events = f.bench.adapter.requestEvents();
    std::size_t enter41 = 0;
    while (enter41 < events.size() && !isEnterFor(events[enter41].bytes, 41)) ++enter41;
    ASSERT_LT(enter41, events.size());
    EXPECT_LT(events[enter41].time - events[requestsAtCheck[0]].time, std::chrono::milliseconds(900));
}

TEST(FlashForms, DrivesWaitingInTheirBootloaderAreFoundAndFlashedFromThere) {
    // The bus runs at 2 Mbit/s; drive 11 waits in its bootloader at 1 Mbit/s
    // (its application, once booted, at the bus's rate).
    FormBench f({"10:rate=2", "11:bootloader,rate=2"});
    std::vector<std::uint16_t> scannedSeen;
    f.setup.options.findWaitingDrives = [&scannedSeen](orv::Tessel& tessel, const std::vector<std::uint16_t>& scanned) {
        scannedSeen = scanned;
        tessel.configTesselBaudrate(orv::CAN_BAUD_1M);
        std::vector<std::uint16_t> waiting = tessel.ping();
        tessel.configTesselBaudrate(orv::CAN_BAUD_2M);
        return waiting;
    };
    f.setup.options.checkAfterBoot = applicationBlinks;

    const orv::FlashFormResult form =
        f.run([](const orv::FlashFormSetup& s) { return orv::flashAllDrives(s, orv::CAN_BAUD_2M); });

    EXPECT_EQ(scannedSeen, (std::vector<std::uint16_t>{10}));
    ASSERT_EQ(form.drives.size(), 2u);
    EXPECT_EQ(form.drives[1].id, 11);
    EXPECT_TRUE(form.drives[1].fromBootloader);
    EXPECT_TRUE(form.allUpdated()) << f.output;
    EXPECT_TRUE(f.drives[1]->flash() == paddedToPages(f.image));
    EXPECT_EQ(countRequests(f.requests, isEnterFor, 11), 0u);
    EXPECT_NE(f.output.find("[TESSEL] Update successful for drives: [10] [11] \n"), std::string::npos) << f.output;
}

TEST(FlashForms, WaitFormStoppedBetweenTriesReportsNoResult) {
    FormBench f({"30:off-tries=1000"});
    int polls = 0;
    f.setup.hooks.stopRequested = [&polls]() { return ++polls > 2; };  // before the first try, after each

    const orv::FlashFormResult form = f.run([](const orv::FlashFormSetup& s) { return orv::flashWaitingDrive(s, 30); });

    EXPECT_TRUE(form.stopped);
    EXPECT_TRUE(form.drives.empty());
    EXPECT_TRUE(f.reported.empty());
    EXPECT_EQ(countRequests(f.requests, isInitFor, 30), 2u) << "two tries before the poll after the second said stop";
    EXPECT_EQ(f.output.find("Flashing Complete."), std::string::npos) << f.output;
}

TEST(FlashForms, WaitFormEndsAfterAFailedUploadWhenAsked) {
    // A page refused on every try: the flasher's wait form would ask for a
    // power-cycle without end.
    FormBench f({"30:bootloader,corrupt=1/0:always"});
    f.setup.options.endWaitAfterFailedUpload = true;

    const orv::FlashFormResult form = f.run([](const orv::FlashFormSetup& s) { return orv::flashWaitingDrive(s, 30); });

    ASSERT_EQ(f.reported.size(), 1u);
    EXPECT_FALSE(f.reported[0].updated);
    EXPECT_EQ(f.reported[0].failedStep, orv::FlashStep::PageCrc);
    EXPECT_EQ(f.reported[0].tries, 1);
    EXPECT_FALSE(form.allUpdated());
    EXPECT_EQ(f.output.find("power-cycle"), std::string::npos) << f.output;
    const std::string failed = "[TESSEL] Update failed. Please check the connections and try again.\n";
    ASSERT_GE(f.output.size(), failed.size());
    EXPECT_EQ(f.output.substr(f.output.size() - failed.size()), failed) << f.output;
}

TEST(FlashForms, NoAdapterEndsTheFormWithNothingPrinted) {
    FormBench f({"10"});
    f.setup.adapter = [](orv::TesselBaudrate_E) { return orv::FlashAdapter(); };
    for (auto form : {+[](const orv::FlashFormSetup& s) { return orv::flashOneDrive(s, 10, orv::CAN_BAUD_1M); },
                      +[](const orv::FlashFormSetup& s) { return orv::flashWaitingDrive(s, 10); },
                      +[](const orv::FlashFormSetup& s) { return orv::flashAllDrives(s, orv::CAN_BAUD_1M); }}) {
        const orv::FlashFormResult result = f.run(form);
        EXPECT_TRUE(result.adapterMissing);
        EXPECT_EQ(f.output, "");
        EXPECT_TRUE(f.requests.empty());
    }
}

}  // namespace
