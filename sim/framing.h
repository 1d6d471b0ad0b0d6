// Turns the bytes of one burst read from the pty master into requests.
// The host writes each request with a single write(), so a burst is normally
// exactly one request; the rules below only matter when writes merge.
#pragma once

#include <cstddef>
#include <vector>

#include "wire.h"

namespace sim {

// Length of the request that starts at `data`, given `available` bytes in the burst.
//
// Rule, applied from the start of the burst and again on each remainder:
//  - kinds 1, 2, 6, 7, 9: 2 bytes; kind 3: 3 bytes; kind 5: 37 bytes;
//  - kind 8: 1 + 36 * registeredDrives bytes (one record per registered drive);
//  - kind 4: 37 bytes when exactly 37 bytes are available, or when byte 1
//    (payloadLength) is at most 32 and byte 37 is a known kind 1..9 (i.e. a
//    short drive command followed by another request); otherwise 69 bytes;
//  - an unknown kind byte: everything available is one request.
// The result is capped at `available`, so a truncated request stays one request.
std::size_t requestLength(const std::uint8_t* data, std::size_t available, std::size_t registeredDrives);

// Fewest bytes a request of this kind can have.
std::size_t minimumRequestLength(std::uint8_t kind, std::size_t registeredDrives);

// True when the burst cannot yet hold its first request: shorter than its
// kind's minimum, or a drive frame whose payloadLength only fits 69 bytes.
// Such a burst is worth waiting a little longer for.
bool looksIncomplete(const Bytes& burst, std::size_t registeredDrives);

std::vector<Bytes> splitBurst(const Bytes& burst, std::size_t registeredDrives);

}  // namespace sim
