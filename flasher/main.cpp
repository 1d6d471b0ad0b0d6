// ORV_CAN_Flasher command line: checks the arguments against the three forms,
// creates the one Tessel object of the run only after every test of the chosen
// form has passed, and runs that form's update.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "tessel/tessel.h"
#include "tessel/uploader.h"

using orv::TesselBaudrate_E;

namespace {
constexpr int MAX_DRIVE_ID = orv::wire::MAX_DRIVE_ID;
// Each try of the wait form lasts at least this long: an adapter that refuses
// at once would otherwise make hundreds of tries a second, and the user needs
// the time to power-cycle the drive.
constexpr auto MIN_WAIT_TRY = std::chrono::milliseconds(200);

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

int runSingleDrive(int id, TesselBaudrate_E baudrate) {
    bool updated;
    {
        orv::Tessel tessel(baudrate, true);
        orv::Uploader uploader(&tessel);
        updated = uploader.perform(id, false);
        if (updated) std::cout << "[TESSEL] Flashing Complete." << std::endl;
    }
    if (updated) return 0;
    // A failed update must never look like success to a script.
    std::cout << "[TESSEL] Update failed. Please check the connections and try again." << std::endl;
    return -1;
}

// Tries until the drive's bootloader answers; gives up only when the adapter
// itself is gone (a write failed), since no power-cycle can help then.
int runWaitForBootloader(int id) {
    {
        orv::Tessel tessel(orv::CAN_BAUD_1M, true);
        orv::Uploader uploader(&tessel);
        for (;;) {
            const auto tryStarted = std::chrono::steady_clock::now();
            if (uploader.perform(id, true)) break;
            if (tessel.adapterUnavailable()) {
                std::cout << "[TESSEL] Update failed. Please check the connections and try again." << std::endl;
                return -1;
            }
            std::cout << "[TESSEL] Please power-cycle the drive..." << std::endl;
            std::this_thread::sleep_until(tryStarted + MIN_WAIT_TRY);
        }
    }
    std::cout << "[TESSEL] Flashing Complete." << std::endl;
    return 0;
}

void printIdList(const char* heading, const std::vector<uint16_t>& ids, const std::vector<bool>& results, bool wanted) {
    std::cout << heading;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (results[i] == wanted) std::cout << "[" << ids[i] << "] ";
    }
    std::cout << std::endl;
}

int runAllDrives(TesselBaudrate_E baudrate) {
    orv::Tessel tessel(baudrate, true);
    orv::Uploader uploader(&tessel);
    std::vector<uint16_t> ids = tessel.ping();
    if (ids.empty()) {
        std::cout << "[TESSEL] Update failed. Please check the connections and try again" << std::endl;
        return -1;
    }
    std::vector<bool> results;
    for (uint16_t id : ids) {
        std::cout << "[TESSEL] Flashing drive [" << id << "] ";
        const bool updated = uploader.perform(id, false);
        std::cout << "[TESSEL] Drive [" << id << "] " << (updated ? "updated successfully" : "update failed")
                  << std::endl;
        results.push_back(updated);
        // The next drive still runs its application at the user's rate.
        tessel.configTesselBaudrate(baudrate);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::cout << "[TESSEL] Summary:" << std::endl;
    printIdList("[TESSEL] Update successful for drives: ", ids, results, true);
    bool anyFailed = false;
    for (bool updated : results) anyFailed = anyFailed || !updated;
    if (anyFailed) printIdList("[TESSEL] Update failed for drives: ", ids, results, false);
    return 0;
}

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
