// Adapter connection: construction and tear-down of the link, the adapter-level
// frames (reset, data rate) and the verbose log stream.
#include "tessel/tessel.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "tessel/output.h"

namespace orv {

mystreambuf::~mystreambuf() {}

// Defined in this order in one file so the buffer exists before its stream.
mystreambuf nostreambuf;
std::ostream nocout(&nostreambuf);

namespace {
constexpr int RESET_TIMEOUT_MS = 100;
constexpr int BAUDRATE_TIMEOUT_MS = 50;
}  // namespace

namespace {

// Set while a Tessel lives: the link's line settings are process-wide.
std::atomic<bool> tesselExists{false};

AdapterOpening refusedAsSecondTessel() {
    AdapterOpening refused;
    refused.problem =
        "another Tessel object exists in this process; one process drives one adapter (several "
        "adapters: one process each)";
    return refused;
}

// Opens the link unless another Tessel lives; the refusal ends the process as
// a missing adapter does (standard output keeps its one line).
AdapterOpening openUnlessTesselExists(const std::string& devicePath, const DiscoveryRoots& roots) {
    if (tesselExists.exchange(true)) return refusedAsSecondTessel();
    return openAdapter(devicePath, roots);
}

}  // namespace

Tessel::Tessel(TesselBaudrate_E baudrate, bool printVerbose) : Tessel(baudrate, printVerbose, DiscoveryRoots()) {}

Tessel::Tessel(TesselBaudrate_E baudrate, bool verbose, const DiscoveryRoots& roots)
    : Tessel(baudrate, verbose, std::string(), roots) {}

Tessel::Tessel(TesselBaudrate_E baudrate, bool verbose, const std::string& devicePath, const DiscoveryRoots& roots)
    : version("v2.1") {
    announceCreation();
    openAndPrepare(baudrate, verbose, openUnlessTesselExists(devicePath, roots));
}

Tessel::Tessel(TesselBaudrate_E baudrate, bool verbose, AdapterOpening opened) : version("v2.1") {
    announceCreation();
    if (tesselExists.exchange(true)) {
        if (opened.fd >= 0) ::close(opened.fd);
        opened = refusedAsSecondTessel();
    }
    openAndPrepare(baudrate, verbose, opened);
}

// Before the verbose argument is taken: both lines show whatever it is.
void Tessel::announceCreation() {
    libraryOut() << "[TESSEL] "
                 << "Tessel library version: " << version << std::endl;
    vout() << "Creating Tessel object." << std::endl;
}

void Tessel::openAndPrepare(TesselBaudrate_E baudrate, bool verbose, const AdapterOpening& opened) {
    printVerbose = verbose;
    // Room for every drive addDx45 accepts: the list never moves a drive,
    // so a reference from getDx45FromList stays valid while drives are added.
    dx45s.reserve(MAX_UPDATE_DRIVES);

    usb = std::make_unique<UsbDevice>(opened);

    // The path is the canonical /dev/ttyACM<digits> the link opened: nothing
    // of the user's own text reaches the shell.
    const std::string command = "setserial " + usb->devicePath + " low_latency";
    if (std::system(command.c_str()) != 0) {
        libraryOut() << "Could not execute command '" << command << "'. Communication in low-speed mode." << std::endl;
    }

    resetAnswered = reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    baudrateAnswered = configTesselBaudrate(baudrate);
    if (!baudrateAnswered) {
        vout() << "Failed to set up Tessel baudrate @" << unsigned(baudrate) << "Mbps!" << std::endl;
    }
    vout() << "Tessel ready." << std::endl;
}

Tessel::~Tessel() {
    if (mode == UPDATE) stopLoopAndSendEnd();
    // The threads have finished by now; a handle left joinable would end the
    // process, so a handle of a thread that was never joined is joined here.
    if (transmitterThread.joinable()) transmitterThread.join();
    if (receiverThread.joinable()) receiverThread.join();
    // The link closes (and its lock goes) before another Tessel may open one.
    usb.reset();
    tesselExists = false;
}

std::ostream& Tessel::vout() {
    if (!printVerbose) return nocout;
    std::ostream& out = libraryOut();
    out << "[TESSEL] ";
    return out;
}

void Tessel::setVebose(bool verbose) { printVerbose = verbose; }

std::string Tessel::getVersion() { return version; }

bool Tessel::reset() {
    if (refusedInUpdateMode("reset")) return false;
    char frame[2] = {char(BUS_FRAME_RESET), 0};
    if (usb->transmit(frame, sizeof frame, true, RESET_TIMEOUT_MS)) {
        vout() << "Reset successfull!" << std::endl;
        return true;
    }
    vout() << "Reset failed!" << std::endl;
    return false;
}

bool Tessel::configTesselBaudrate(TesselBaudrate_E baudrate) {
    if (refusedInUpdateMode("configTesselBaudrate")) return false;
    char frame[2] = {char(BUS_FRAME_CONFIG_BAUDRATE), char(baudrate)};
    return usb->transmit(frame, sizeof frame, true, BAUDRATE_TIMEOUT_MS) &&
           usb->rxBuffer[0] == BUS_FRAME_CONFIG_BAUDRATE && usb->rxBuffer[1] == 1;
}

}  // namespace orv
