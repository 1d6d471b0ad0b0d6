// Adapter connection: construction and tear-down of the link, the adapter-level
// frames (reset, data rate) and the verbose log stream.
#include "tessel/tessel.h"

#include <unistd.h>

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

// The message of a refused opening: its problem, or, when discovery found
// nothing at all, where it looked.
Result refusalOf(const AdapterOpening& opening, const DiscoveryRoots& roots) {
    if (opening.problem.empty())
        return Result::failed(Failure::NotFound, "no Tessel adapter found among %s/ttyACM0..9", roots.dev.c_str());
    const Failure failure = opening.failure == Failure::None ? Failure::NotFound : opening.failure;
    return Result::failed(failure, "%s", opening.problem.c_str());
}

}  // namespace

OpenedTessel Tessel::open(TesselBaudrate_E baudrate, bool verbose, const std::string& device,
                          const DiscoveryRoots& roots) {
    OpenedTessel opened;
    AdapterOpening opening = openAdapter(device, roots);
    opened.node = opening.path;
    if (opening.fd < 0) {
        opened.holder = opening.holder;
        opened.result = refusalOf(opening, roots);
        return opened;
    }
    std::unique_ptr<Tessel> tessel(new Tessel(baudrate, verbose, opening));
    if (!tessel->resetAnswered && !tessel->baudrateAnswered) {
        opened.result = Result::failed(Failure::NoReply, "%s answered neither the reset nor the data-rate request",
                                       opened.node.c_str());
    } else if (!tessel->baudrateAnswered) {
        opened.result = tessel->baudrateResult_;
    } else {
        opened.tessel = std::move(tessel);
    }
    return opened;
}

Tessel::Tessel(TesselBaudrate_E baudrate, bool printVerbose) : Tessel(baudrate, printVerbose, DiscoveryRoots()) {}

Tessel::Tessel(TesselBaudrate_E baudrate, bool verbose, const DiscoveryRoots& roots)
    : Tessel(baudrate, verbose, std::string(), roots) {}

Tessel::Tessel(TesselBaudrate_E baudrate, bool verbose, const std::string& devicePath, const DiscoveryRoots& roots)
    : version("v2.1"), requestedNode_(devicePath) {
    announceCreation();
    openAndPrepare(baudrate, verbose, openAdapter(devicePath, roots));
}

Tessel::Tessel(TesselBaudrate_E baudrate, bool verbose, const AdapterOpening& opened)
    : version("v2.1"), requestedNode_(opened.path) {
    announceCreation();
    openAndPrepare(baudrate, verbose, opened);
}

const std::string& Tessel::sourceName() const { return usb ? usb->devicePath : requestedNode_; }

// Before the verbose argument is taken: both lines show whatever it is.
void Tessel::announceCreation() {
    libraryOutFrom(sourceName()) << "[TESSEL] "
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
        libraryOutFrom(sourceName()) << "Could not execute command '" << command
                                     << "'. Communication in low-speed mode." << std::endl;
    }

    resetAnswered = reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    baudrateResult_ = tryConfigTesselBaudrate(baudrate);
    baudrateAnswered = bool(baudrateResult_);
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
    usb.reset();
}

std::ostream& Tessel::vout() {
    if (!printVerbose) return nocout;
    std::ostream& out = libraryOutFrom(sourceName());
    out << "[TESSEL] ";
    return out;
}

void Tessel::setVebose(bool verbose) { printVerbose = verbose; }

std::string Tessel::getVersion() { return version; }

Result Tessel::updateModeRefusal(const char* operation) const {
    if (!loopThreadsRunning()) return Result::success();
    return Result::failed(Failure::InUpdateMode, "Cannot run '%s' in update mode.", operation);
}

Result Tessel::exchange(const char* operation, uint8_t* frame, size_t length, int timeoutMs) {
    Result refused = updateModeRefusal(operation);
    if (!refused) return refused;
    if (usb->transmit(reinterpret_cast<char*>(frame), int(length), true, timeoutMs)) return Result::success();
    if (usb->lineHungUp())
        return Result::failed(Failure::AdapterGone, "%s: the adapter's line hung up: it is gone", operation);
    if (usb->deviceUnavailable())
        return Result::failed(Failure::AdapterGone, "%s: writing to the adapter failed: it is gone", operation);
    return Result::failed(Failure::NoReply, "%s: no reply from the adapter within %d ms", operation, timeoutMs);
}

// The view is read after the lock is let go, by this same thread: the
// thread that called receive() is the link's one reader until its next
// receive() (see UsbDevice::rxBuffer).
wire::Reply Tessel::lastReply() const {
    const MutexLock hold(usb->rxMutex);
    return wire::Reply{usb->rxBuffer, size_t(usb->bytesReceived)};
}

Result Tessel::otherKindReply(const char* operation, uint8_t expectedKind) const {
    return Result::failed(Failure::OtherKind, "%s: a reply of kind %u, not %u", operation, unsigned(lastReply().kind()),
                          unsigned(expectedKind));
}

Result Tessel::refusedReply(const char* operation) const {
    return Result::failed(Failure::Refused, "%s: refused (status %u)", operation, unsigned(lastReply().status()));
}

Result Tessel::judgedReply(const char* operation, TesselFrameKind_E kind) const {
    switch (wire::judgeReply(lastReply(), kind)) {
        case wire::ReplyVerdict::Accepted: return Result::success();
        case wire::ReplyVerdict::Refused: return refusedReply(operation);
        case wire::ReplyVerdict::OtherKind:
        case wire::ReplyVerdict::TooLong: break;
    }
    return otherKindReply(operation, kind);
}

// Any reply counts: the adapter's answer to a reset has no status to read.
Result Tessel::tryReset() {
    wire::ShortFrame frame = wire::resetFrame();
    return exchange("reset", frame.data(), frame.size(), RESET_TIMEOUT_MS);
}

bool Tessel::reset() {
    const Result result = tryReset();
    if (result.failure() == Failure::InUpdateMode) {
        vout() << result.message() << std::endl;
        return false;
    }
    vout() << (result ? "Reset successfull!" : "Reset failed!") << std::endl;
    return bool(result);
}

Result Tessel::tryConfigTesselBaudrate(TesselBaudrate_E baudrate) {
    wire::ShortFrame frame = wire::dataRateFrame(baudrate);
    const Result result = exchange("configTesselBaudrate", frame.data(), frame.size(), BAUDRATE_TIMEOUT_MS);
    if (!result) return result;
    return judgedReply("configTesselBaudrate", BUS_FRAME_CONFIG_BAUDRATE);
}

bool Tessel::configTesselBaudrate(TesselBaudrate_E baudrate) {
    const Result result = tryConfigTesselBaudrate(baudrate);
    if (result.failure() == Failure::InUpdateMode) vout() << result.message() << std::endl;
    return bool(result);
}

}  // namespace orv
