// One bus's place in an UpdateGroup, shared by the group and the bus's Tessel
// while the group's loop runs. The group's transmitter writes the bus's frame
// only while it holds the slot's lock and the slot still has its Tessel, so a
// bus that leaves (its end() or destructor) gets no frame after that; the
// bus's receiver tells the group of each reply through it. Internal.
#pragma once

#include <cstddef>

#include "tessel/threadAnnotations.h"

namespace orv {

class Tessel;
class UpdateGroup;
struct UpdateReplyEvent;

namespace detail {

struct GroupSlot {
    GroupSlot(UpdateGroup& group, size_t index, Tessel& tessel) : group(group), index(index), tessel(&tessel) {}

    // From the bus's own thread: no frame of the group follows once this returns.
    void leave() TESSEL_EXCLUDES(frameMutex) {
        const MutexLock hold(frameMutex);
        tessel = nullptr;
    }
    // From the bus's receiver thread.
    void tellReply(const Tessel& bus, const UpdateReplyEvent& reply);

    UpdateGroup& group;
    const size_t index;
    Mutex frameMutex;
    Tessel* tessel TESSEL_GUARDED_BY(frameMutex);
};

}  // namespace detail
}  // namespace orv
