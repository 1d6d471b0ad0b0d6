// The virtual drive's bootloader: init, page program, 64-byte chunks into a
// page buffer, a CRC-checked write of each 2048-byte page, boot. Answers "OK"
// when a step succeeded; faults make a chosen step go quiet or answer wrongly.
#include "drive.h"

#include <algorithm>

namespace sim {

namespace {

// Plays the receiving end of a firmware upload as a state machine kept in the drive's members.
// Payloads are sorted by length and first byte; a normal init rewinds the write address, chunks
// gather in pageBuffer_, and a write either stores that buffer in flash_ or drops it. Each step
// asks takeUploadFault whether a scripted fault applies, then lets bootloaderAnswer turn outcome
// and fault into the reply. The page and chunk counters tell the fault rules where the upload
// stands.
constexpr std::uint8_t kInit = 0xA1;
constexpr std::uint8_t kPageProgram = 0xA2;
constexpr std::uint8_t kBoot = 0xA3;
constexpr std::uint8_t kWrite = 0xA4;
constexpr std::size_t kCommandLength = 5;

constexpr std::uint32_t kCrcPolynomial = 0x04C11DB7;
// The byte a corrupted chunk gets wrong, somewhere in its middle.
constexpr std::size_t kCorruptedByte = 17;

Bytes okBytes() { return {'O', 'K'}; }

}  // namespace

// Takes bits highest first from an all-ones start, with no bit reversal and no final inversion, so
// its results differ from zlib's CRC-32. The sender must use this same variant. Zero length gives
// 0xFFFFFFFF.
std::uint32_t bootloaderCrc(const std::uint8_t* data, std::size_t length) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= std::uint32_t(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ kCrcPolynomial : crc << 1;
    }
    return crc;
}

bool VirtualDrive::isInitCommand(const Bytes& payload) {
    return payload.size() == kCommandLength && payload[0] == kInit;
}

std::optional<DriveAnswer> VirtualDrive::answerAsBootloader(const Bytes& payload) {
    // Chunks are raw image bytes: only their length tells them from commands.
    if (payload.size() == kFlashChunkSize) return bootChunk(payload);
    // An unknown length or first byte gets no answer at all, not "ER".
    if (payload.size() != kCommandLength) return std::nullopt;
    switch (payload[0]) {
        case kInit: return bootInit(payload);
        case kPageProgram: return bootloaderAnswer(true, takeUploadFault(UploadStep::PageProgram, -1, -1));
        case kWrite: return bootWrite(payload);
        case kBoot: return bootFinish();
        default: return std::nullopt;
    }
}

std::optional<DriveAnswer> VirtualDrive::bootInit(const Bytes& payload) {
    const auto fault = takeUploadFault(UploadStep::Init, -1, -1);
    // With an extra-byte fault only the reply is wrong, so the step still takes effect; a silent
    // or wrong init leaves the earlier upload state in place.
    if (!fault || fault->how == Misbehaviour::OkWithExtraByte) {
        nextPageAddress_ = kFlashBase;
        pageBuffer_.clear();
        chunksInPage_ = 0;
        pagesSinceInit_ = 0;
    }
    // The address is checked after the reset: a wrong one answers "ER", yet the buffer and
    // counters are already cleared.
    return bootloaderAnswer(littleEndianAt(payload, 1, 4) == kFlashBase, fault);
}

std::optional<DriveAnswer> VirtualDrive::bootChunk(const Bytes& payload) {
    const auto fault = takeUploadFault(UploadStep::Chunk, pagesSinceInit_, chunksInPage_);
    const bool corrupt = fault && fault->how == Misbehaviour::CorruptChunk;
    // A chunk lost to a silent or wrong fault is not counted, so the next one takes its number;
    // unless it is sent again, the page ends up short.
    if (!fault || fault->how == Misbehaviour::OkWithExtraByte || corrupt) {
        const std::size_t start = pageBuffer_.size();
        pageBuffer_.insert(pageBuffer_.end(), payload.begin(), payload.end());
        if (corrupt) pageBuffer_[start + kCorruptedByte] ^= 0xFF;
        ++chunksInPage_;
    }
    // Corruption is hidden from the sender here: the chunk gets a plain "OK", and the damage shows
    // only when the write compares CRCs.
    return bootloaderAnswer(true, corrupt ? std::nullopt : fault);
}

std::optional<DriveAnswer> VirtualDrive::bootWrite(const Bytes& payload) {
    const auto fault = takeUploadFault(UploadStep::Write, pagesSinceInit_, -1);
    bool ok = true;
    if (!fault || fault->how == Misbehaviour::OkWithExtraByte) {
        // The size test catches missing and surplus chunks alike: 31 chunks make 1984 bytes, 33
        // make 2112, and neither is programmed.
        ok = pageBuffer_.size() == kFlashPageSize &&
             bootloaderCrc(pageBuffer_.data(), pageBuffer_.size()) == littleEndianAt(payload, 1, 4);
        if (ok) {
            programPage(nextPageAddress_, pageBuffer_);
            nextPageAddress_ += std::uint32_t(kFlashPageSize);
        }
    }
    // Runs on failure too, so the whole page must be sent again. The page number advances but the
    // address does not: if page 0 fails, its second try still goes to kFlashBase, while fault
    // rules see it as page 1.
    pageBuffer_.clear();
    chunksInPage_ = 0;
    ++pagesSinceInit_;
    return bootloaderAnswer(ok, fault);
}

std::optional<DriveAnswer> VirtualDrive::bootFinish() {
    const auto fault = takeUploadFault(UploadStep::Boot, -1, -1);
    const bool boots = !fault || fault->how == Misbehaviour::OkWithExtraByte;
    // A bootloader-only drive has no application that starts: it stays here.
    if (boots && !setup_.bootloaderOnly) state_ = DriveState::Application;
    return bootloaderAnswer(true, fault);
}

void VirtualDrive::programPage(std::uint32_t address, const Bytes& page) {
    flash_[address] = page;
    programmed_.push_back(address);
}

// Returns the first matching rule in list order. A negative page or chunk in a rule matches
// anything; steps that pass -1 match only rules that leave that field negative.
std::optional<UploadFault> VirtualDrive::takeUploadFault(UploadStep step, int page, int chunk) {
    auto& faults = setup_.uploadFaults;
    const auto match = std::find_if(faults.begin(), faults.end(), [&](const UploadFault& f) {
        return f.step == step && (f.page < 0 || f.page == page) && (f.chunk < 0 || f.chunk == chunk);
    });
    if (match == faults.end()) return std::nullopt;
    // Copied before the erase, which invalidates the iterator.
    const UploadFault fault = *match;
    if (!fault.persistent) faults.erase(match);
    return fault;
}

// The fault outranks `ok`: a failed write with an extra-byte fault still answers "OK!".
std::optional<DriveAnswer> VirtualDrive::bootloaderAnswer(bool ok, const std::optional<UploadFault>& fault) {
    DriveAnswer answer{ok ? okBytes() : Bytes{'E', 'R'}, kStatusOk, std::nullopt, setup_.answerDelay};
    if (!fault) return answer;
    switch (fault->how) {
        case Misbehaviour::Silent: return std::nullopt;
        case Misbehaviour::WrongAnswer: answer.payload = {'E', 'R'}; break;
        case Misbehaviour::OkWithExtraByte: answer.payload = {'O', 'K', '!'}; break;
        case Misbehaviour::CorruptChunk: break;
    }
    return answer;
}

}  // namespace sim
