// The virtual adapter's update-loop frames: BEGIN and END switch its update
// side on and off; each UPDATE frame hands every record to the drive with that
// id and answers with one response record per request record, in order.
#include <chrono>
#include <cstring>

#include "virtual_adapter.h"

namespace sim {

Bytes VirtualAdapter::handleBegin(const Bytes& request) {
    if (!hasLength(request, kShortFrameLength)) return refuse(kind::kBegin);
    update_.start();
    return accept(kind::kBegin);
}

Bytes VirtualAdapter::handleEnd(const Bytes& request) {
    if (!hasLength(request, kShortFrameLength)) return refuse(kind::kEnd);
    update_.stop();
    return accept(kind::kEnd);
}

// A record for an id no drive hears comes back as the id and zeros.
Bytes VirtualAdapter::handleUpdate(const Bytes& request) {
    update_.noteArrival(std::chrono::steady_clock::now());
    if (!update_.running()) return refuse(kind::kUpdate);
    const std::size_t records = (request.size() - 1) / kUpdateRecordLength;
    Bytes reply(1 + kUpdateRecordLength * records, 0);
    reply[0] = kind::kUpdate;
    for (std::size_t i = 0; i < records; ++i) {
        const std::uint8_t* command = request.data() + 1 + kUpdateRecordLength * i;
        std::uint8_t* response = reply.data() + 1 + kUpdateRecordLength * i;
        const std::uint16_t id = littleEndian16(command);
        VirtualDrive* drive = bus_.find(id);
        if (drive && drive->hears(canDataRateMbps_)) drive->updateRecord(command, response);
        else std::memcpy(response, command, 2);
    }
    // Every drive took its record; a shortened reply only loses the tail.
    reply.resize(1 + kUpdateRecordLength * update_.replyRecords(records));
    reply.resize(update_.replyBytes(reply.size()));
    return reply;
}

}  // namespace sim
