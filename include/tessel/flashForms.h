// The three update forms, written once for every program that flashes drives:
// one drive, one drive that waits in its bootloader, and every drive a bus
// scan finds. ORV_CAN_Flasher runs them as they are; the `tessel` tool adds
// its own steps through the hooks and options below. A form prints its lines
// through the library's output seam (orv::libraryOut(), output.h), never
// decides an exit status, and leaves how its adapter is opened and let go to
// the caller (an AdapterFactory). Nothing is thrown by the forms themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tessel/tessel.h"
#include "tessel/uploader.h"

namespace orv {

// The adapter a form runs on. The deleter lets it go: it destroys a Tessel
// the form owns, or hands a lent one back. A form lets it go at the point its
// steps give (before "[TESSEL] Update failed. ..." in the single-drive form,
// before "[TESSEL] Flashing Complete." in the wait form, at its end in the
// all-drives form).
using FlashAdapter = std::unique_ptr<Tessel, std::function<void(Tessel*)>>;

// Opens the form's adapter at the form's data rate, once per form, before the
// form's first line. A null adapter ends the form at once with nothing printed
// and `adapterMissing` set (the library's own Tessel constructor ends the
// process instead when there is no adapter, so the flasher never sees one).
using AdapterFactory = std::function<FlashAdapter(TesselBaudrate_E rate)>;

// An adapter created for the form and destroyed by it.
FlashAdapter ownedAdapter(std::unique_ptr<Tessel> tessel);

// The bytes a form uploads, which the caller keeps alive and unchanged while
// the form runs: bytes of its own, or the image compiled into the program.
struct FlashImage {
    const unsigned char* bytes = nullptr;
    std::size_t length = 0;

    static FlashImage given(const unsigned char* bytes, std::size_t length) { return FlashImage{bytes, length}; }
    // dx45_bin as it is now; only a program that calls this defines it.
    static FlashImage embedded() { return FlashImage{dx45_bin, dx45_bin_len}; }
};

// One drive's update, as the form ends it.
struct DriveFlashResult {
    int id = 0;  // as given (the wire carries its low 16 bits)
    // Every page taken (and, with checkAfterBoot set, the application
    // answered). An unacknowledged boot command alone does not clear it.
    bool updated = false;
    // All-drives form: found by findWaitingDrives and uploaded from its
    // bootloader (no enter command).
    bool fromBootloader = false;
    int pagesWritten = 0;  // pages whose CRC the drive took, in the last try
    int pageCount = 0;     // pages of the image
    // Uploads begun for this drive: restarts from the init command included,
    // and in the wait form every try.
    int tries = 0;
    // Why `updated` is false: the step that ended the last try (Init,
    // PageProgram, PageData, PageCrc), or the check after boot (ApplicationCheck;
    // Boot when the boot command was not acknowledged either). None when updated.
    FlashStep failedStep = FlashStep::None;
    // And why that step failed: the Result of its exchange (Failure::AdapterGone
    // when a write to the adapter failed: no restart or power-cycle helps until
    // it is plugged in again), or of the check after boot. Success when updated.
    Result failure;
    int failedPage = -1;            // 0-based page of a PageData or PageCrc failure, else -1
    bool enterAnswered = false;     // the enter command went through (false also when none was sent)
    bool bootAcknowledged = false;  // the bootloader took the boot command
    // The last try, from its first command to its boot command (restarts
    // from the init command included).
    std::chrono::milliseconds uploadTime{0};
    // How long checkAfterBoot took to answer; 0 when no check ran.
    std::chrono::milliseconds checkTime{0};
};

// Hooks a caller may set; unset, a form behaves as ORV_CAN_Flasher's.
struct FlashHooks {
    // After each page the drive took: pages done so far and the image's pages.
    // Unset: the progress bar (printProgress).
    std::function<void(int pagesDone, int pageCount)> progress;
    // Each drive's result once it is final (after its restarts and its check),
    // right after the form's result line for it and before the next drive.
    std::function<void(const DriveFlashResult& result)> driveDone;
    // Polled before each upload begins: a form's first, every drive's, every
    // try's and every restart's. True ends the form there; an upload under way
    // is never cut. The wait form reports no result for a drive it never
    // reached; a drive whose restart is refused keeps its failed result.
    std::function<bool()> stopRequested;
    // Before each restart from the init command: the try that failed (its
    // step, page and the tries so far).
    std::function<void(const DriveFlashResult& failedTry)> restarting;
    // Once a drive's upload has failed for good (its restarts spent; in the
    // wait form the try that ends the form), before its result line and
    // driveDone, with the form's adapter still open (it may be left at any
    // rate): a look at what went wrong. A failure it returns becomes the
    // drive's `failure` (Failure::AdapterGone when the adapter turned out to
    // be gone, say); success leaves the drive's as it was.
    std::function<Result(Tessel& tessel, const DriveFlashResult& failed)> afterFailure;
};

// The tool's additions; the defaults are ORV_CAN_Flasher's behaviour.
struct FlashOptions {
    // A failed page (a chunk not acknowledged, or its CRC refused), or a
    // refused page program command, starts the upload over from the init
    // command, on the same drive, up to this many times; not when the adapter
    // is gone. The bootloader's init command starts its dialogue over from
    // the start address, so this is always safe.
    int restartsAfterFailedPage = 0;
    // Runs after a drive took its whole image (its boot command sent,
    // acknowledged or not), with the adapter switched back to the form's rate:
    // success when the new application answers, else why not (no reply, the
    // adapter gone ...). Set, its answer decides `updated` (a failure becomes
    // the drive's `failure`), and the all-drives form runs it in place of the
    // fixed 1 s pause between drives. Unset: no check, the pause.
    std::function<Result(Tessel& tessel, int id)> checkAfterBoot;
    // All-drives form: drives to update besides those that answered the scan,
    // found waiting in their bootloader (for instance by a scan at 1 Mbit/s;
    // the hook must leave the adapter at the form's rate). They are uploaded
    // after the scanned drives, from the bootloader at 1 Mbit/s, and listed
    // in the summary like them. Unset: none.
    std::function<std::vector<uint16_t>(Tessel& tessel, const std::vector<uint16_t>& scanned)> findWaitingDrives;
    // Wait form: a try that reached the bootloader (its init command was
    // acknowledged) but failed later ends the form with the drive failed,
    // instead of asking for a power-cycle. Unset: any failed try asks again.
    bool endWaitAfterFailedUpload = false;
    // All-drives form: a drive whose last try or check found the adapter gone
    // ends the form: the drives after it are not flashed (`notFlashed`,
    // `endedByAdapterGone`), and the summary names them "[TESSEL] Not flashed
    // (adapter gone): ". Unset: each further drive is tried all the same.
    bool endAtAdapterGone = false;
};

// What a form needs besides its drive and rate.
struct FlashFormSetup {
    AdapterFactory adapter;
    FlashImage image;
    FlashHooks hooks;
    FlashOptions options;
};

// How a form ended.
struct FlashFormResult {
    std::vector<DriveFlashResult> drives;  // every drive the form tried, in order
    // All-drives form: drives a stop request (or, with endAtAdapterGone, the
    // adapter gone) left out.
    std::vector<uint16_t> notFlashed;
    bool adapterMissing = false;      // the factory gave no adapter
    bool noDrives = false;            // all-drives form: no drive to update
    bool stopped = false;             // a stop request ended the form
    bool endedByAdapterGone = false;  // all-drives form: endAtAdapterGone ended it
    // At least one drive, and every drive tried was updated.
    bool allUpdated() const;
};

// Single-drive form: opens the adapter at `rate`, updates drive `id` from its
// application, prints "[TESSEL] Flashing Complete." (adapter still open) or,
// once the adapter is let go, "[TESSEL] Update failed. Please check the
// connections and try again.".
FlashFormResult flashOneDrive(const FlashFormSetup& setup, int id, TesselBaudrate_E rate);

// Wait form: opens the adapter at 1 Mbit/s and updates drive `id` from its
// bootloader, trying again after "[TESSEL] Please power-cycle the drive..."
// until a try succeeds (each try lasts at least 200 ms); gives up with the
// update-failed line when the adapter itself is gone. Prints "[TESSEL]
// Flashing Complete." once the adapter is let go.
FlashFormResult flashWaitingDrive(const FlashFormSetup& setup, int id);

// All-drives form: opens the adapter at `rate`, scans the bus, updates each
// drive in the scan's order behind "[TESSEL] Flashing drive [ID] ", prints
// its result line, switches the adapter back to `rate` and pauses 1 s (or
// runs checkAfterBoot), then prints the summary. An empty scan prints
// "[TESSEL] Update failed. Please check the connections and try again"
// (no full stop) and sets `noDrives`.
FlashFormResult flashAllDrives(const FlashFormSetup& setup, TesselBaudrate_E rate);

}  // namespace orv
