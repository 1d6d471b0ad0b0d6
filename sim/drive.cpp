// The virtual drive's shared state, what it hears, and its application: drive
// commands and the restart into its bootloader. The bootloader is in bootloader.cpp.
#include "drive.h"

#include <cstring>

namespace sim {

namespace {

// Identifiers are byte 0 of a command's payload, and the operands read in carryOut start at byte
// 2. A new identifier needs a case in both isKnownCommand and carryOut.
constexpr std::uint8_t kBlink = 0x00;
constexpr std::uint8_t kEnable = 0x01;
constexpr std::uint8_t kControlMode = 0x02;
constexpr std::uint8_t kEncoderZero = 0x03;
constexpr std::uint8_t kCurrentLimit = 0x04;
constexpr std::uint8_t kEnterBootloader = 0x13;
constexpr std::uint8_t kCanConfig = 0x20;
constexpr std::uint8_t kSave = 0x21;
constexpr std::uint8_t kDiagnostic = 0x69;
constexpr std::uint8_t kCalibration = 0x70;

// ORed into the id a scan sees, so a garbled drive with id 10 (0x000A) shows up as 0x0C0A.
constexpr std::uint16_t kGarbledIdBits = 0x0C00;

// Bytes past the end read as 0, so an enable command cut off before byte 2 disables the drive.
std::uint8_t byteAt(const Bytes& payload, std::size_t index) { return index < payload.size() ? payload[index] : 0; }

bool isSupportedRateMbps(std::uint32_t mbps) { return mbps == 1 || mbps == 2 || mbps == 5 || mbps == 8; }

}  // namespace

// The two overrides run in order of precedence: offInitAttempts wins over bootloaderOnly, which
// wins over initialState.
VirtualDrive::VirtualDrive(const DriveSetup& setup) : setup_(setup), state_(setup.initialState) {
    app_.can.id = setup.id;
    app_.can.rateMbps = setup.appRateMbps;
    if (setup.bootloaderOnly) state_ = DriveState::Bootloader;
    if (setup.offInitAttempts > 0) state_ = DriveState::Off;
}

std::uint16_t VirtualDrive::id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return app_.can.id;
}

int VirtualDrive::appRateMbps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return app_.can.rateMbps;
}

// Reports Bootloader from the moment a restart begins, while the drive is still deaf; hears()
// tells the two apart.
DriveState VirtualDrive::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

bool VirtualDrive::hears(int adapterRateMbps) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hearsLocked(adapterRateMbps);
}

std::uint16_t VirtualDrive::scanId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return setup_.garbledId ? std::uint16_t(kGarbledIdBits | app_.can.id) : app_.can.id;
}

// The caller holds mutex_, which is not recursive, so code already under the lock must use this
// and not hears(). The restart is tested before the state because state_ already says Bootloader
// while the restart runs.
bool VirtualDrive::hearsLocked(int adapterRateMbps) const {
    finishRestartIfDue();
    if (restartDoneAt_) return false;
    switch (state_) {
        case DriveState::Application: return adapterRateMbps == app_.can.rateMbps;
        case DriveState::Bootloader: return adapterRateMbps == kBootloaderRateMbps;
        case DriveState::Off: return false;
    }
    return false;
}

// No timer ends a restart; whoever touches the drive next clears the expired deadline. That is why
// restartDoneAt_ is mutable and const queries may call this.
void VirtualDrive::finishRestartIfDue() const {
    if (restartDoneAt_ && Clock::now() >= *restartDoneAt_) restartDoneAt_.reset();
}

std::optional<DriveAnswer> VirtualDrive::receive(std::uint8_t frameKind, const Bytes& payload, int adapterRateMbps) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Comes before the hearing test so that init commands are counted even at the wrong rate or
    // during a restart.
    if (noteInitWhileOff(payload)) return std::nullopt;
    if (!hearsLocked(adapterRateMbps)) return std::nullopt;
    // A fixed answer bypasses the command entirely: nothing is carried out and the watchdog's
    // silence is not interrupted.
    if (setup_.fixedAnswer) return DriveAnswer{*setup_.fixedAnswer, kStatusOk, std::nullopt, setup_.answerDelay};
    if (state_ == DriveState::Bootloader) {
        if (frameKind != kind::kDriveGeneric) return std::nullopt;
        return answerAsBootloader(payload);
    }
    // Must precede the command. With a 100 ms watchdog and an enable arriving after 150 ms, the
    // trip is counted first and the enable then holds; the other way round the trip would undo it
    // at once. Empty and unknown commands also count as heard.
    heardFrame(Clock::now());
    return answerAsApplication(frameKind, payload);
}

// Only tests, changes nothing. Requiring an enabled drive means one long silence counts as a
// single trip, since heardFrame clears the flag.
bool VirtualDrive::watchdogRanOut(Clock::time_point now) const {
    return app_.enabled && app_.can.watchdogMs != 0 &&
           now - lastHeardAt_ >= std::chrono::milliseconds(app_.can.watchdogMs);
}

// The watchdog looks back first: the frame itself comes too late to keep an
// enable that silence has already ended.
void VirtualDrive::heardFrame(Clock::time_point now) {
    if (watchdogRanOut(now)) {
        app_.enabled = false;
        ++app_.watchdogTrips;
    }
    lastHeardAt_ = now;
}

// The power-cycle model: the user switches the drive on after some init
// commands went unanswered; it then comes up in its bootloader.
bool VirtualDrive::noteInitWhileOff(const Bytes& payload) {
    if (isInitCommand(payload)) ++initCommandsSeen_;
    if (state_ != DriveState::Off) return false;
    // With offInitAttempts at 2, the second init command moves the drive to its bootloader but
    // still gets no answer, because true is returned below; the third is the first it can answer.
    // With 0, only setState brings an Off drive back.
    if (isInitCommand(payload) && setup_.offInitAttempts > 0 && initCommandsSeen_ >= setup_.offInitAttempts)
        state_ = DriveState::Bootloader;
    return true;
}

std::optional<DriveAnswer> VirtualDrive::answerAsApplication(std::uint8_t frameKind, const Bytes& payload) {
    if (payload.empty()) return std::nullopt;
    // Handled apart from runCommand, so commandFailures has no effect on this command;
    // setup_.enter decides instead.
    if (payload[0] == kEnterBootloader) return enterBootloader();
    return runCommand(frameKind, payload);
}

// The state changes at once and restartDoneAt_ keeps the drive deaf until the delay is over. An
// acknowledgement is still returned for the frame that triggered the restart.
std::optional<DriveAnswer> VirtualDrive::enterBootloader() {
    if (setup_.enter == EnterResponse::Ignore) return std::nullopt;
    state_ = DriveState::Bootloader;
    restartDoneAt_ = Clock::now() + setup_.restartDelay;
    if (setup_.enter == EnterResponse::Silent) return std::nullopt;
    return DriveAnswer{{}, kStatusOk, std::nullopt, setup_.answerDelay};
}

// Needs a non-empty payload, which answerAsApplication ensures. An unknown identifier gets
// silence, not a refusal.
std::optional<DriveAnswer> VirtualDrive::runCommand(std::uint8_t frameKind, const Bytes& payload) {
    const std::uint8_t identifier = payload[0];
    if (!isKnownCommand(identifier)) return std::nullopt;
    DriveAnswer answer{{}, kStatusOk, std::nullopt, setup_.answerDelay};
    // A drive set to refuse a command, or to stay silent on it, does not carry
    // it out; a refused diagnostic still says its text, as it changes nothing.
    const auto failure = setup_.commandFailures.find(identifier);
    // OtherKind is not a refusal: the command takes effect and only the kind of its reply is
    // wrong.
    const bool refused = failure != setup_.commandFailures.end() && failure->second != CommandFailure::OtherKind;
    if (!refused || identifier == kDiagnostic) carryOut(identifier, payload, answer);
    return applyCommandFailure(frameKind, identifier, std::move(answer));
}

bool VirtualDrive::isKnownCommand(std::uint8_t identifier) {
    switch (identifier) {
        case kBlink:
        case kEnable:
        case kControlMode:
        case kEncoderZero:
        case kCurrentLimit:
        case kCanConfig:
        case kSave:
        case kDiagnostic:
        case kCalibration: return true;
        default: return false;
    }
}

void VirtualDrive::carryOut(std::uint8_t identifier, const Bytes& payload, DriveAnswer& answer) {
    switch (identifier) {
        case kBlink: ++app_.blinkCount; break;
        case kEnable: app_.enabled = byteAt(payload, 2) != 0; break;
        case kControlMode: app_.controlMode = byteAt(payload, 2); break;
        // Only counts. The position itself goes to 0 in updateRecord, when it finds this count
        // different from motion_.zerosApplied.
        case kEncoderZero: ++app_.zeroPositionCount; break;
        case kCurrentLimit: {
            // The operand is the bit pattern of a float: bytes 00 00 80 3F give 0x3F800000, which
            // is 1.0. Copying the bits avoids converting the integer's value.
            const std::uint32_t bits = littleEndianAt(payload, 2, 4);
            std::memcpy(&app_.currentLimit, &bits, sizeof bits);
            break;
        }
        case kCanConfig: {
            // A real drive switches id and rate once its acknowledgement is on the bus.
            const std::uint32_t bitsPerSecond = littleEndianAt(payload, 4, 4);
            // 5000000 passes as 5 Mbit/s; 2500000 fails on the remainder and 3000000 on the
            // supported rates. A refusal leaves id, rate and watchdog all unchanged.
            if (bitsPerSecond % 1000000 != 0 || !isSupportedRateMbps(bitsPerSecond / 1000000)) {
                answer.status = kStatusRefused;
                break;
            }
            // Id, rate and watchdog sit at bytes 2, 4 and 8 and are replaced together. The answer
            // to this frame is still returned, but the next frame must come at the new rate. The
            // new watchdog counts from this frame, as heardFrame has just noted it.
            app_.can = CanSettings{std::uint16_t(littleEndianAt(payload, 2, 2)), int(bitsPerSecond / 1000000),
                                   std::uint16_t(littleEndianAt(payload, 8, 2))};
            break;
        }
        // Copies the settings as they are now; later changes stay out of the snapshot until
        // another save replaces it.
        case kSave: app_.saved = ApplicationState::Saved{app_.can, app_.currentLimit, app_.controlMode}; break;
        case kDiagnostic:
            answer.payload.assign(app_.diagnosticText.begin(), app_.diagnosticText.end());
            // The text ends with a zero byte, so the 21 characters of the default text make a
            // 22-byte payload.
            answer.payload.push_back(0);
            break;
        case kCalibration: app_.calibrationStarted = true; break;
        default: break;
    }
}

// Runs after carryOut, so Status0 overrides the status but keeps any payload, such as the
// diagnostic text.
std::optional<DriveAnswer> VirtualDrive::applyCommandFailure(std::uint8_t frameKind, std::uint8_t identifier,
                                                             DriveAnswer answer) {
    const auto failure = setup_.commandFailures.find(identifier);
    if (failure == setup_.commandFailures.end()) return answer;
    switch (failure->second) {
        case CommandFailure::Silent: return std::nullopt;
        case CommandFailure::Status0: answer.status = kStatusRefused; break;
        case CommandFailure::OtherKind:
            // Picks a kind that differs from the request's: a generic frame is answered as
            // kDriveConfigCan, any other as kDriveGeneric.
            answer.replyKind = frameKind == kind::kDriveGeneric ? kind::kDriveConfigCan : kind::kDriveGeneric;
            break;
    }
    return answer;
}

Bytes VirtualDrive::flash() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (flash_.empty()) return {};
    // The map is sorted by address, so its last entry is the highest page. Pages at 0x08005000 and
    // 0x08006000 give an end of 0x08006800 and an image of 6144 bytes, whose middle 2048 stay
    // 0xFF. The copy below relies on no page being longer than kFlashPageSize.
    const std::uint32_t end = flash_.rbegin()->first + std::uint32_t(kFlashPageSize);
    Bytes image(end - kFlashBase, 0xFF);
    for (const auto& [address, page] : flash_)
        std::memcpy(image.data() + (address - kFlashBase), page.data(), page.size());
    return image;
}

std::vector<std::uint32_t> VirtualDrive::programmedPages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return programmed_;
}

ApplicationState VirtualDrive::application() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The trip is shown on a copy, so repeated calls do not count it again; heardFrame records it
    // in app_ when the next frame arrives.
    ApplicationState now = app_;
    if (state_ == DriveState::Application && watchdogRanOut(Clock::now())) {
        now.enabled = false;
        ++now.watchdogTrips;
    }
    return now;
}

int VirtualDrive::initCommandsSeen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return initCommandsSeen_;
}

void VirtualDrive::setState(DriveState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    // Without this, a restart still pending would keep the drive deaf in its new state until the
    // delay ran out.
    restartDoneAt_.reset();
}

void VirtualDrive::addUploadFault(const UploadFault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    setup_.uploadFaults.push_back(fault);
}

void VirtualDrive::failCommand(std::uint8_t identifier, CommandFailure failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any earlier failure set for the same identifier.
    setup_.commandFailures[identifier] = failure;
}

void VirtualDrive::setEnterResponse(EnterResponse response) {
    std::lock_guard<std::mutex> lock(mutex_);
    setup_.enter = response;
}

void VirtualDrive::setAnswerDelay(std::chrono::microseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    setup_.answerDelay = delay;
}

void VirtualDrive::setFixedAnswer(std::optional<Bytes> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty optional restores normal answers, whereas an empty Bytes still answers, with no
    // payload.
    setup_.fixedAnswer = std::move(answer);
}

}  // namespace sim
