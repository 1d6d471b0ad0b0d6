// ORV_CAN_Flasher command line: checks the arguments against the three forms
// and only then runs the chosen one (flashForms.h), which creates the one
// Tessel object of the run with the form's rate and verbose output on.
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "tessel/flashForms.h"
#include "tessel/tessel.h"

using orv::TesselBaudrate_E;

namespace {
constexpr int MAX_DRIVE_ID = orv::wire::MAX_DRIVE_ID;

// Ctrl-C, a closed terminal, a kill or a closed output pipe must not leave the
// adapter's line in raw mode: put its settings back, then end as the signal
// would have ended the tool (the handler is reset before it runs).
extern "C" void restoreLineAndReraise(int signalNumber) {
    restoreLineSettings();
    raise(signalNumber);
}

void restoreLineOnEndingSignals() {
    struct sigaction action {};
    action.sa_handler = restoreLineAndReraise;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(signalNumber, &action, nullptr);
}
}  // namespace

[[noreturn]] void wrongArguments() {
    std::cout << "Wrong arguments specified, please see ./ORV_CAN_Flasher --help" << std::endl;
    std::exit(-1);
}

TesselBaudrate_E determineBaudrate(const char* text) {
    if (std::strcmp(text, "1M") == 0) return orv::CAN_BAUD_1M;
    if (std::strcmp(text, "2M") == 0) return orv::CAN_BAUD_2M;
    if (std::strcmp(text, "5M") == 0) return orv::CAN_BAUD_5M;
    if (std::strcmp(text, "8M") == 0) return orv::CAN_BAUD_8M;
    return TesselBaudrate_E(0);
}

namespace {

void printHelp() {
    std::cout << "usage: ./ORV_CAN_Flasher [--id <id> --baud <baud> [--wait]] [--all --baud <baud>] [--help]"
              << std::endl;
    std::cout << "[--id <id> --baud <baud> [--wait]] - updates chosen drive, id should be in range 10 - 2047, baud "
                 "should be 1M/2M/5M/8M, --wait flag is used to download firmware directly from bootloader level"
              << std::endl;
    std::cout << "[--all --baud <baud>] - updates all drives available on the bus" << std::endl;
    std::cout << "[--help] - displays help message" << std::endl;
}

// The flasher's adapter: created with the form's rate and verbose on, and
// destroyed where the form's steps say.
orv::FlashFormSetup flasherSetup() {
    orv::FlashFormSetup setup;
    setup.adapter = [](TesselBaudrate_E rate) { return orv::ownedAdapter(std::make_unique<orv::Tessel>(rate, true)); };
    setup.image = orv::FlashImage::embedded();
    return setup;
}

int runSingleDrive(int id, TesselBaudrate_E baudrate) {
    // A failed update must never look like success to a script.
    return orv::flashOneDrive(flasherSetup(), id, baudrate).allUpdated() ? 0 : -1;
}

// Tries until the drive's bootloader answers; gives up only when the adapter
// itself is gone (a write failed), since no power-cycle can help then.
int runWaitForBootloader(int id) { return orv::flashWaitingDrive(flasherSetup(), id).allUpdated() ? 0 : -1; }

// Every drive's result is reported; only an empty scan is a failure.
int runAllDrives(TesselBaudrate_E baudrate) { return orv::flashAllDrives(flasherSetup(), baudrate).noDrives ? -1 : 0; }

// Reads the id as atoi does (leading blanks, a sign, the digits up to the
// first other character, 0 when there are none), except that a number beyond
// the range of int counts as too large instead of wrapping to some other id.
int driveIdFromText(const char* text) {
    errno = 0;
    const long long value = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return MAX_DRIVE_ID + 1;
    return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
    restoreLineOnEndingSignals();
    if (argc < 2) wrongArguments();
    if (std::strcmp(argv[1], "--help") == 0) {
        printHelp();
        return -1;
    }
    if (std::strcmp(argv[1], "--all") == 0 && argc == 4 && std::strcmp(argv[2], "--baud") == 0) {
        const TesselBaudrate_E baudrate = determineBaudrate(argv[3]);
        if (baudrate == 0) wrongArguments();
        return runAllDrives(baudrate);
    }
    if (std::strcmp(argv[1], "--id") == 0 && (argc == 5 || argc == 6)) {
        const int id = driveIdFromText(argv[2]);
        if (id > MAX_DRIVE_ID) wrongArguments();
        if (argc == 6) {
            if (std::strcmp(argv[5], "--wait") != 0) wrongArguments();
            return runWaitForBootloader(id);
        }
        return runSingleDrive(id, determineBaudrate(argv[4]));
    }
    wrongArguments();
}
