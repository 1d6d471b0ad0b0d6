// The --drive option of tessel-sim: one virtual drive and how it behaves,
// written as ID[:OPTION[,OPTION...]], e.g. "12:rate=2,silent=chunk@3/5".
#pragma once

#include <string>

#include "drive.h"

namespace sim {

// Throws std::invalid_argument with a readable reason.
DriveSetup parseDriveOption(const std::string& text);

}  // namespace sim
