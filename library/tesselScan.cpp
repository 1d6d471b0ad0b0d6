// Bus scan and drive list: which drives answer on the bus, registering drives
// with the adapter for the update loop, and finding a registered drive.
#include <cstddef>
#include <ostream>

#include "tessel/tessel.h"

namespace orv {

namespace {
constexpr int PING_TIMEOUT_MS = 2500;
constexpr int DRIVE_ADD_TIMEOUT_MS = 100;
}  // namespace

Result Tessel::tryPing(std::vector<uint16_t>& ids) {
    ids.clear();
    wire::ShortFrame frame = wire::pingFrame();
    const Result exchanged = exchange("ping", frame.data(), frame.size(), PING_TIMEOUT_MS);
    if (!exchanged) return exchanged;
    // The adapter echoes the kind: a reply of another kind is not the scan's,
    // and its bytes are no ids.
    if (lastReply().kind() != BUS_FRAME_PING_START) return otherKindReply("ping", BUS_FRAME_PING_START);
    ids = idsOfScanReply();
    for (const uint16_t id : ids) {
        // A garbled id is what two drives answering with one id look like.
        if (id > wire::MAX_DRIVE_ID)
            return Result::failed(Failure::OtherKind,
                                  "ping: drive id %u is invalid: two or more drives may share an id", unsigned(id));
    }
    return exchanged;
}

std::vector<uint16_t> Tessel::ping() {
    // Refused before its first line: nothing is sent.
    const Result refused = updateModeRefusal("ping");
    if (!refused) {
        vout() << refused.message() << std::endl;
        return {};
    }
    vout() << "Starting pinging drives..." << std::endl;
    std::vector<uint16_t> ids;
    const Result scanned = tryPing(ids);
    if (!scanned && scanned.failure() != Failure::OtherKind) return {};
    if (ids.empty()) {
        vout() << "No drives found." << std::endl;
        return ids;
    }
    vout() << "Found drives." << std::endl;
    for (size_t n = 0; n < ids.size(); ++n) {
        vout() << n + 1 << ": ID = " << ids[n] << " (0x" << std::hex << ids[n] << std::dec << ")" << std::endl;
        if (ids[n] > wire::MAX_DRIVE_ID) {
            vout() << "Error! This ID is invalid! Probably two or more drives share same ID."
                   << "Communication will most likely be broken until IDs are unique!" << std::endl;
            return {};
        }
    }
    return ids;
}

std::vector<uint16_t> Tessel::idsOfScanReply() const {
    std::vector<uint16_t> ids;
    const wire::Reply reply = lastReply();
    for (int i = 0; i < maxDevices; ++i) {
        const uint16_t id = wire::scanIdAt(reply, size_t(i));
        if (id == 0) break;
        ids.push_back(id);
    }
    return ids;
}

bool Tessel::scanBus(std::vector<uint16_t>& heard) {
    heard.clear();
    if (refusedInUpdateMode("scanBus")) return false;
    wire::ShortFrame frame = wire::pingFrame();
    if (!exchange("scanBus", frame.data(), frame.size(), PING_TIMEOUT_MS)) return false;
    if (lastReply().kind() != BUS_FRAME_PING_START) return false;
    heard = idsOfScanReply();
    return true;
}

Result Tessel::tryAddDx45(uint16_t driveId) {
    if (mode == UPDATE) return Result::failed(Failure::InUpdateMode, "Cannot run 'addDx45' in update mode.");
    if (dx45s.size() >= size_t(MAX_UPDATE_DRIVES)) {
        return Result::failed(Failure::BadArgument, "Cannot add drive %u: an update frame holds at most %d drives.",
                              unsigned(driveId), MAX_UPDATE_DRIVES);
    }
    wire::DriveAddFrame frame = wire::driveAddFrame(driveId);
    const Result exchanged = exchange("addDx45", frame.data(), frame.size(), DRIVE_ADD_TIMEOUT_MS);
    if (!exchanged) return exchanged;
    const Result judged = judgedReply("addDx45", BUS_FRAME_DRIVE_ADD);
    if (!judged) return judged;
    dx45s.emplace_back(driveId);
    return judged;
}

bool Tessel::addDx45(uint16_t driveId) {
    const Result result = tryAddDx45(driveId);
    // In update mode, and when the adapter did not take it, it says nothing of its own.
    if (result.failure() == Failure::BadArgument) vout() << result.message() << std::endl;
    if (result) vout() << "Added Dx45." << std::endl;
    return bool(result);
}

Dx45& Tessel::getDx45FromList(uint16_t driveId) {
    Dx45* drive = findDx45(driveId);
    if (drive == nullptr) throw ID_NOT_FOUND_TEXT;
    return *drive;
}

}  // namespace orv
