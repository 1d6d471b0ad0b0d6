// A virtual Dx45 drive on the virtual adapter's CAN bus: its application
// (drive commands, CAN settings that apply after the acknowledgement) and its
// bootloader (page-wise flash upload, CRC per page), with switchable misbehaviour.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drive_motion.h"
#include "wire.h"

namespace sim {

enum class DriveState {
    Application,  // hears frames at its configured CAN data rate
    Bootloader,   // hears frames at 1 Mbit/s only
    Off,          // hears nothing
};

constexpr std::uint32_t kFlashBase = 0x08005000;
constexpr std::size_t kFlashPageSize = 2048;
constexpr std::size_t kFlashChunkSize = 64;
constexpr int kBootloaderRateMbps = 1;

// What the application does with the bootloader enter command (13 00).
enum class EnterResponse {
    Silent,       // restarts into its bootloader without answering (what a real one does)
    Acknowledge,  // answers, then restarts into its bootloader
    Ignore,       // says nothing and keeps running its application
};

// Where in an upload a bootloader fault strikes.
enum class UploadStep { Init, PageProgram, Chunk, Write, Boot };

enum class Misbehaviour {
    Silent,           // no answer
    WrongAnswer,      // "ER" instead of "OK"
    OkWithExtraByte,  // "OK!": acknowledged, but not as the host expects
    CorruptChunk,     // Chunk only: a byte flips before buffering, so the page CRC fails
};

struct UploadFault {
    UploadStep step = UploadStep::Init;
    int page = -1;   // Chunk, Write: 0-based page counted from init; -1 matches any
    int chunk = -1;  // Chunk: 0-based chunk within its page; -1 matches any
    Misbehaviour how = Misbehaviour::Silent;
    bool persistent = false;  // false: used up by its first match
};

// How the application fails one drive command (by identifier, payload byte 0).
enum class CommandFailure { Status0, Silent, OtherKind };

// Everything a drive is set up with; the command line builds one per --drive.
struct DriveSetup {
    std::uint16_t id = 10;
    int appRateMbps = 1;
    DriveState initialState = DriveState::Application;
    // Starts in its bootloader; the boot command is acknowledged but the
    // application never starts, so the drive stays in its bootloader.
    bool bootloaderOnly = false;
    // Power-cycle model: Off (silent) for the first N init commands sent to
    // its id, then in its bootloader in time to answer the next one.
    int offInitAttempts = 0;
    // A scan hears this drive as 0x0C00 | id, as when two drives share an id.
    bool garbledId = false;
    EnterResponse enter = EnterResponse::Silent;
    std::chrono::milliseconds restartDelay{20};  // deaf while restarting into its bootloader
    std::chrono::microseconds answerDelay{0};    // before every answer
    // Takes this many update records, then answers none (its records come back
    // with its id and zeros): silent in the update loop mid-run; 0: never.
    long updateRecordsBeforeSilence = 0;
    std::vector<UploadFault> uploadFaults;
    std::map<std::uint8_t, CommandFailure> commandFailures;
    // Answers every frame it hears with exactly these bytes (tests of reply lengths).
    std::optional<Bytes> fixedAnswer;
};

// A drive's answer as the adapter relays it: `replyKind status payload...`.
struct DriveAnswer {
    Bytes payload;
    std::uint8_t status = kStatusOk;
    std::optional<std::uint8_t> replyKind;  // set when the drive answers with the wrong kind
    std::chrono::microseconds delay{0};
};

struct CanSettings {
    std::uint16_t id = 0;
    int rateMbps = 1;
    // The CAN watchdog: when not 0, the application disables the drive once no
    // frame addressed to it has arrived for this many milliseconds.
    std::uint16_t watchdogMs = 0;
};

// The application's state as drive commands leave it.
struct ApplicationState {
    CanSettings can;
    bool enabled = false;
    std::uint8_t controlMode = 0;
    int zeroPositionCount = 0;
    float currentLimit = 0.0f;
    int blinkCount = 0;
    bool calibrationStarted = false;
    int watchdogTrips = 0;  // times the CAN watchdog disabled the drive
    std::string diagnosticText = "Dx45 virtual drive OK";
    struct Saved {
        CanSettings can;
        float currentLimit = 0.0f;
        std::uint8_t controlMode = 0;
    };
    std::optional<Saved> saved;  // snapshot taken by the save command
};

class VirtualDrive {
public:
    explicit VirtualDrive(const DriveSetup& setup);
    VirtualDrive(const VirtualDrive&) = delete;
    VirtualDrive& operator=(const VirtualDrive&) = delete;

    std::uint16_t id() const;
    int appRateMbps() const;
    DriveState state() const;
    bool hears(int adapterRateMbps) const;  // false while restarting
    // What a bus scan collects from this drive (the id, or a garbled one).
    std::uint16_t scanId() const;

    // A frame of kind 4 or 5 with `payload` (its first payloadLength bytes)
    // addressed to this drive's id. No value: the drive said nothing.
    std::optional<DriveAnswer> receive(std::uint8_t frameKind, const Bytes& payload, int adapterRateMbps);

    // Flash from kFlashBase up to the end of the highest programmed page;
    // pages never programmed read as erased (0xFF).
    Bytes flash() const;
    std::vector<std::uint32_t> programmedPages() const;  // addresses, in programming order
    // As of now: a CAN watchdog that has run out shows the drive disabled.
    ApplicationState application() const;
    int initCommandsSeen() const;  // including those it was too Off to answer

    // Changes that tests make between or during runs.
    void setState(DriveState state);
    void addUploadFault(const UploadFault& fault);
    void failCommand(std::uint8_t identifier, CommandFailure failure);
    void setEnterResponse(EnterResponse response);
    void setAnswerDelay(std::chrono::microseconds delay);
    void setFixedAnswer(std::optional<Bytes> answer);

    // One update-loop record in, the drive's record out (36 bytes each);
    // see drive_motion.h.
    void updateRecord(const std::uint8_t* commandRecord36, std::uint8_t* responseRecord36);
    MotionState motion() const;  // a snapshot
    void armTornCheck(bool armed);

private:
    using Clock = std::chrono::steady_clock;

    bool hearsLocked(int adapterRateMbps) const;
    // Counts init commands; true while the drive is Off (and so heard nothing).
    bool noteInitWhileOff(const Bytes& payload);
    static bool isInitCommand(const Bytes& payload);
    void finishRestartIfDue() const;
    // The CAN watchdog, evaluated whenever the drive is touched: a frame that
    // arrives after the watchdog's time of silence finds the drive already
    // disabled, exactly as a timer inside the drive would have left it.
    bool watchdogRanOut(Clock::time_point now) const;
    void heardFrame(Clock::time_point now);
    std::optional<DriveAnswer> answerAsApplication(std::uint8_t frameKind, const Bytes& payload);
    std::optional<DriveAnswer> answerAsBootloader(const Bytes& payload);
    std::optional<DriveAnswer> runCommand(std::uint8_t frameKind, const Bytes& payload);
    static bool isKnownCommand(std::uint8_t identifier);
    void carryOut(std::uint8_t identifier, const Bytes& payload, DriveAnswer& answer);
    std::optional<DriveAnswer> applyCommandFailure(std::uint8_t frameKind, std::uint8_t identifier, DriveAnswer answer);
    std::optional<DriveAnswer> enterBootloader();

    std::optional<DriveAnswer> bootInit(const Bytes& payload);
    std::optional<DriveAnswer> bootChunk(const Bytes& payload);
    std::optional<DriveAnswer> bootWrite(const Bytes& payload);
    std::optional<DriveAnswer> bootFinish();
    std::optional<UploadFault> takeUploadFault(UploadStep step, int page, int chunk);
    std::optional<DriveAnswer> bootloaderAnswer(bool ok, const std::optional<UploadFault>& fault);
    void programPage(std::uint32_t address, const Bytes& page);

    mutable std::mutex mutex_;
    DriveSetup setup_;
    ApplicationState app_;
    MotionState motion_;
    mutable DriveState state_;
    mutable std::optional<Clock::time_point> restartDoneAt_;
    Clock::time_point lastHeardAt_ = Clock::now();  // the last frame addressed to the application

    std::map<std::uint32_t, Bytes> flash_;
    std::vector<std::uint32_t> programmed_;
    std::uint32_t nextPageAddress_ = kFlashBase;
    Bytes pageBuffer_;
    int chunksInPage_ = 0;
    int pagesSinceInit_ = 0;
    int initCommandsSeen_ = 0;
};

// CRC-32/MPEG-2 (poly 0x04C11DB7, init 0xFFFFFFFF, not reflected, no final XOR),
// computed bit by bit: the bootloader's own check, independent of the host's table.
std::uint32_t bootloaderCrc(const std::uint8_t* data, std::size_t length);

}  // namespace sim
