// Adapter connection: construction and tear-down of the link, the adapter-level
// frames (reset, data rate) and the verbose log stream.
#include "tessel.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

namespace orv {

mystreambuf::~mystreambuf() {}

// Defined in this order in one file so the buffer exists before its stream.
mystreambuf nostreambuf;
std::ostream nocout(&nostreambuf);

namespace {
constexpr int RESET_TIMEOUT_MS = 100;
constexpr int BAUDRATE_TIMEOUT_MS = 50;
}  // namespace

Tessel::Tessel(TesselBaudrate_E baudrate, bool printVerbose) : Tessel(baudrate, printVerbose, DiscoveryRoots()) {}

Tessel::Tessel(TesselBaudrate_E baudrate, bool verbose, const DiscoveryRoots& roots) : version("v2.1") {
    std::cout << "[TESSEL] "
              << "Tessel library version: " << version << std::endl;
    vout() << "Creating Tessel object." << std::endl;
    printVerbose = verbose;

    usb = std::make_unique<UsbDevice>(roots);

    const std::string command = "setserial " + usb->devicePath + " low_latency";
    if (std::system(command.c_str()) != 0) {
        std::cout << "Could not execute command '" << command << "'. Communication in low-speed mode." << std::endl;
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
}

std::ostream& Tessel::vout() {
    if (!printVerbose) return nocout;
    std::cout << "[TESSEL] ";
    return std::cout;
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
