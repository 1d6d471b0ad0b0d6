// The update forms on the upload engine. Each form's lines, their order and
// the point where its adapter is let go are those ORV_CAN_Flasher has always
// shown; the hooks and options only add steps where they are set.
#include "tessel/flashForms.h"

#include <chrono>
#include <ostream>
#include <thread>
#include <utility>

#include "tessel/output.h"

namespace orv {

namespace {

using Clock = std::chrono::steady_clock;

const char* const FLASHING_COMPLETE = "[TESSEL] Flashing Complete.";
// The all-drives form's empty scan prints it without its full stop.
const char* const UPDATE_FAILED = "[TESSEL] Update failed. Please check the connections and try again";

// Each try of the wait form lasts at least this long: an adapter that refuses
// at once would otherwise make hundreds of tries a second, and the user needs
// the time to power-cycle the drive.
constexpr auto MIN_WAIT_TRY = std::chrono::milliseconds(200);
// After each drive of the all-drives form when no check after boot is set.
constexpr auto PAUSE_BETWEEN_DRIVES = std::chrono::seconds(1);

std::chrono::milliseconds millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

bool stopRequested(const FlashFormSetup& setup) { return setup.hooks.stopRequested && setup.hooks.stopRequested(); }

bool isPageFailure(FlashStep step) { return step == FlashStep::PageData || step == FlashStep::PageCrc; }

bool adapterGone(const DriveFlashResult& result) { return result.failure.failure() == Failure::AdapterGone; }

// Past the init command the bootloader is known to answer, so starting over
// from init can help; with the adapter gone nothing can.
bool restartHelps(const DriveFlashResult& result) {
    return (isPageFailure(result.failedStep) || result.failedStep == FlashStep::PageProgram) && !adapterGone(result);
}

Uploader makeUploader(Tessel& tessel, const FlashFormSetup& setup) {
    Uploader uploader(&tessel, setup.image.bytes, setup.image.length);
    if (setup.hooks.progress) uploader.setProgressHook(setup.hooks.progress);
    return uploader;
}

// One try at one drive: the upload and, after a failed page, its restarts
// from the init command. `stopped` when a stop request came before a restart
// began; the result then is the failed upload before it.
struct TryOutcome {
    DriveFlashResult result;
    bool stopped = false;
};

void recordUpload(const Uploader& uploader, DriveFlashResult& result) {
    result.pageCount = uploader.pageCount;
    result.failedStep = uploader.failedStep();
    result.failure = uploader.failure();
    result.failedPage = uploader.failedPage();
    result.bootAcknowledged = uploader.bootAcknowledged();
    if (result.updated) {
        result.pagesWritten = uploader.pageCount;
    } else if (isPageFailure(result.failedStep)) {
        result.pagesWritten = result.failedPage;
    } else {
        result.pagesWritten = 0;
    }
}

TryOutcome uploadWithRestarts(Uploader& uploader, const FlashFormSetup& setup, int id, bool fromBootloader,
                              int triesBefore) {
    TryOutcome outcome;
    DriveFlashResult& result = outcome.result;
    result.id = id;
    const Clock::time_point started = Clock::now();
    result.updated = uploader.perform(id, fromBootloader);
    result.tries = triesBefore + 1;
    result.enterAnswered = uploader.enterAnswered();
    recordUpload(uploader, result);
    for (int restart = 0; !result.updated && restart < setup.options.restartsAfterFailedPage && restartHelps(result);
         ++restart) {
        if (stopRequested(setup)) {
            outcome.stopped = true;
            break;
        }
        if (setup.hooks.restarting) setup.hooks.restarting(result);
        result.updated = uploader.restartFromInit();
        ++result.tries;
        recordUpload(uploader, result);
    }
    result.uploadTime = millisecondsSince(started);
    return outcome;
}

// The check after boot, on a drive that took its whole image; the adapter is
// back at the form's rate when it runs.
void checkAfterBoot(Tessel& tessel, const FlashFormSetup& setup, DriveFlashResult& result) {
    const Clock::time_point started = Clock::now();
    const Result answered = setup.options.checkAfterBoot(tessel, result.id);
    result.checkTime = millisecondsSince(started);
    if (answered) return;
    result.updated = false;
    result.failedStep = result.bootAcknowledged ? FlashStep::ApplicationCheck : FlashStep::Boot;
    result.failure = answered;
}

// The caller's look at a drive whose upload failed for good.
void lookAfterFailure(Tessel& tessel, const FlashFormSetup& setup, DriveFlashResult& result) {
    if (result.updated || !setup.hooks.afterFailure) return;
    const Result seen = setup.hooks.afterFailure(tessel, result);
    if (!seen) result.failure = seen;
}

void reportDrive(const FlashFormSetup& setup, const DriveFlashResult& result) {
    if (setup.hooks.driveDone) setup.hooks.driveDone(result);
}

void printIdList(const char* heading, const std::vector<DriveFlashResult>& drives, bool updated) {
    std::ostream& out = libraryOut();
    out << heading;
    for (const DriveFlashResult& drive : drives) {
        if (drive.updated == updated) out << "[" << drive.id << "] ";
    }
    out << std::endl;
}

// A stop request (or the adapter gone) ends the all-drives form: the drives
// from `first` on are not flashed.
void leaveOut(FlashFormResult& form, const std::vector<std::pair<uint16_t, bool>>& drives, std::size_t first) {
    for (std::size_t left = first; left < drives.size(); ++left) form.notFlashed.push_back(drives[left].first);
}

void printSummary(const FlashFormResult& form) {
    libraryOut() << "[TESSEL] Summary:" << std::endl;
    printIdList("[TESSEL] Update successful for drives: ", form.drives, true);
    bool anyFailed = false;
    for (const DriveFlashResult& drive : form.drives) anyFailed = anyFailed || !drive.updated;
    if (anyFailed) printIdList("[TESSEL] Update failed for drives: ", form.drives, false);
    if (form.notFlashed.empty()) return;
    std::ostream& out = libraryOut();
    out << (form.endedByAdapterGone ? "[TESSEL] Not flashed (adapter gone): " : "[TESSEL] Not flashed (interrupted): ");
    for (uint16_t id : form.notFlashed) out << "[" << id << "] ";
    out << std::endl;
}

}  // namespace

FlashAdapter ownedAdapter(std::unique_ptr<Tessel> tessel) {
    return FlashAdapter(tessel.release(), [](Tessel* owned) { delete owned; });
}

bool FlashFormResult::allUpdated() const {
    if (drives.empty()) return false;
    for (const DriveFlashResult& drive : drives) {
        if (!drive.updated) return false;
    }
    return true;
}

FlashFormResult flashOneDrive(const FlashFormSetup& setup, int id, TesselBaudrate_E rate) {
    FlashFormResult form;
    {
        FlashAdapter tessel = setup.adapter(rate);
        if (!tessel) {
            form.adapterMissing = true;
            return form;
        }
        Uploader uploader = makeUploader(*tessel, setup);
        if (stopRequested(setup)) {
            form.stopped = true;
            return form;
        }
        TryOutcome outcome = uploadWithRestarts(uploader, setup, id, false, 0);
        form.stopped = outcome.stopped;
        DriveFlashResult& result = outcome.result;
        if (result.updated && setup.options.checkAfterBoot) {
            // The new application runs at the bus's rate.
            tessel->configTesselBaudrate(rate);
            checkAfterBoot(*tessel, setup, result);
        } else {
            lookAfterFailure(*tessel, setup, result);
        }
        reportDrive(setup, result);
        form.drives.push_back(result);
        if (result.updated) libraryOut() << FLASHING_COMPLETE << std::endl;
    }
    // A failed update must never look like success to a script.
    if (!form.drives.back().updated) libraryOut() << UPDATE_FAILED << "." << std::endl;
    return form;
}

FlashFormResult flashWaitingDrive(const FlashFormSetup& setup, int id) {
    FlashFormResult form;
    {
        FlashAdapter tessel = setup.adapter(CAN_BAUD_1M);
        if (!tessel) {
            form.adapterMissing = true;
            return form;
        }
        Uploader uploader = makeUploader(*tessel, setup);
        if (stopRequested(setup)) {
            form.stopped = true;
            return form;
        }
        int tries = 0;
        for (;;) {
            const Clock::time_point tryStarted = Clock::now();
            TryOutcome outcome = uploadWithRestarts(uploader, setup, id, true, tries);
            DriveFlashResult& result = outcome.result;
            tries = result.tries;
            if (result.updated) {
                if (setup.options.checkAfterBoot) checkAfterBoot(*tessel, setup, result);
                reportDrive(setup, result);
                form.drives.push_back(result);
                if (!result.updated) {
                    libraryOut() << UPDATE_FAILED << "." << std::endl;
                    return form;
                }
                break;
            }
            // No power-cycle helps when the adapter itself is gone, nor,
            // when the caller says so, once a bootloader answered.
            const bool bootloaderAnswered = result.failedStep != FlashStep::Init;
            if (adapterGone(result) || (setup.options.endWaitAfterFailedUpload && bootloaderAnswered)) {
                lookAfterFailure(*tessel, setup, result);
                reportDrive(setup, result);
                form.drives.push_back(result);
                libraryOut() << UPDATE_FAILED << "." << std::endl;
                return form;
            }
            if (outcome.stopped || stopRequested(setup)) {
                form.stopped = true;
                return form;
            }
            libraryOut() << "[TESSEL] Please power-cycle the drive..." << std::endl;
            std::this_thread::sleep_until(tryStarted + MIN_WAIT_TRY);
        }
    }
    libraryOut() << FLASHING_COMPLETE << std::endl;
    return form;
}

FlashFormResult flashAllDrives(const FlashFormSetup& setup, TesselBaudrate_E rate) {
    FlashFormResult form;
    FlashAdapter tessel = setup.adapter(rate);
    if (!tessel) {
        form.adapterMissing = true;
        return form;
    }
    Uploader uploader = makeUploader(*tessel, setup);
    const std::vector<uint16_t> scanned = tessel->ping();
    std::vector<uint16_t> waiting;
    if (setup.options.findWaitingDrives) waiting = setup.options.findWaitingDrives(*tessel, scanned);
    if (scanned.empty() && waiting.empty()) {
        libraryOut() << UPDATE_FAILED << std::endl;
        form.noDrives = true;
        return form;
    }
    std::vector<std::pair<uint16_t, bool>> drives;  // id, waiting in its bootloader
    drives.reserve(scanned.size() + waiting.size());
    for (uint16_t id : scanned) drives.emplace_back(id, false);
    for (uint16_t id : waiting) drives.emplace_back(id, true);

    for (std::size_t next = 0; next < drives.size(); ++next) {
        const uint16_t id = drives[next].first;
        const bool fromBootloader = drives[next].second;
        if (stopRequested(setup)) {
            form.stopped = true;
            leaveOut(form, drives, next);
            break;
        }
        libraryOut() << "[TESSEL] Flashing drive [" << id << "] ";
        TryOutcome outcome = uploadWithRestarts(uploader, setup, id, fromBootloader, 0);
        DriveFlashResult& result = outcome.result;
        result.fromBootloader = fromBootloader;
        const bool checked = result.updated && setup.options.checkAfterBoot;
        // The next drive still runs its application at the user's rate, and
        // so does this one's new application.
        if (checked) {
            tessel->configTesselBaudrate(rate);
            checkAfterBoot(*tessel, setup, result);
        } else {
            lookAfterFailure(*tessel, setup, result);
        }
        libraryOut() << "[TESSEL] Drive [" << id << "] " << (result.updated ? "updated successfully" : "update failed")
                     << std::endl;
        reportDrive(setup, result);
        form.drives.push_back(result);
        if (!checked) {
            tessel->configTesselBaudrate(rate);
            if (!setup.options.checkAfterBoot) std::this_thread::sleep_for(PAUSE_BETWEEN_DRIVES);
        }
        if (outcome.stopped) {
            form.stopped = true;
            leaveOut(form, drives, next + 1);
            break;
        }
        if (setup.options.endAtAdapterGone && adapterGone(result)) {
            form.endedByAdapterGone = true;
            leaveOut(form, drives, next + 1);
            break;
        }
    }
    printSummary(form);
    return form;
}

}  // namespace orv
