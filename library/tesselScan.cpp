// Bus scan and drive list: which drives answer on the bus, registering drives
// with the adapter for the update loop, and finding a registered drive.
#include <cstddef>
#include <ostream>

#include "tessel/tessel.h"

namespace orv {

namespace {
constexpr int PING_TIMEOUT_MS = 2500;
constexpr int DRIVE_ADD_TIMEOUT_MS = 100;
const char* const ID_NOT_FOUND = "getDx45FromList(id): Id not found on the list!";
}  // namespace

std::vector<uint16_t> Tessel::ping() {
    std::vector<uint16_t> ids;
    if (refusedInUpdateMode("ping")) return ids;
    vout() << "Starting pinging drives..." << std::endl;
    char frame[2] = {char(BUS_FRAME_PING_START), 0};
    if (!usb->transmit(frame, sizeof frame, true, PING_TIMEOUT_MS)) return ids;
    // The adapter echoes the kind: a reply of another kind is not the scan's,
    // and its bytes are no ids.
    if (usb->rxBuffer[0] != BUS_FRAME_PING_START) {
        vout() << "No drives found." << std::endl;
        return ids;
    }

    ids = idsOfScanReply();
    if (ids.empty()) {
        vout() << "No drives found." << std::endl;
        return ids;
    }
    vout() << "Found drives." << std::endl;
    for (size_t n = 0; n < ids.size(); ++n) {
        vout() << n + 1 << ": ID = " << ids[n] << " (0x" << std::hex << ids[n] << std::dec << ")" << std::endl;
        if (ids[n] > wire::MAX_DRIVE_ID) {
            // A garbled id is what two drives answering with one id look like.
            vout() << "Error! This ID is invalid! Probably two or more drives share same ID."
                   << "Communication will most likely be broken until IDs are unique!" << std::endl;
            return {};
        }
    }
    return ids;
}

std::vector<uint16_t> Tessel::idsOfScanReply() const {
    std::vector<uint16_t> ids;
    for (int i = 0; i < maxDevices; ++i) {
        const uint16_t id = wire::getLe16(usb->rxBuffer + 1 + 2 * ptrdiff_t(i));
        if (id == 0) break;
        ids.push_back(id);
    }
    return ids;
}

bool Tessel::scanBus(std::vector<uint16_t>& heard) {
    heard.clear();
    if (refusedInUpdateMode("scanBus")) return false;
    char frame[2] = {char(BUS_FRAME_PING_START), 0};
    if (!usb->transmit(frame, sizeof frame, true, PING_TIMEOUT_MS)) return false;
    if (usb->rxBuffer[0] != BUS_FRAME_PING_START) return false;
    heard = idsOfScanReply();
    return true;
}

bool Tessel::addDx45(uint16_t driveId) {
    if (mode == UPDATE) return false;
    if (dx45s.size() >= size_t(MAX_UPDATE_DRIVES)) {
        vout() << "Cannot add drive " << driveId << ": an update frame holds at most " << MAX_UPDATE_DRIVES
               << " drives." << std::endl;
        return false;
    }
    char frame[wire::DRIVE_ADD_FRAME_SIZE] = {char(BUS_FRAME_DRIVE_ADD)};
    wire::putLe16(frame + 1, driveId);
    if (!usb->transmit(frame, sizeof frame, true, DRIVE_ADD_TIMEOUT_MS)) return false;
    if (usb->rxBuffer[0] != BUS_FRAME_DRIVE_ADD || usb->rxBuffer[1] != 1) return false;
    vout() << "Added Dx45." << std::endl;
    dx45s.emplace_back(driveId);
    return true;
}

Dx45& Tessel::getDx45FromList(uint16_t driveId) {
    for (Dx45& drive : dx45s) {
        if (drive.canId == driveId) return drive;
    }
    throw ID_NOT_FOUND;
}

}  // namespace orv
