// Command-line options of `tessel-sim run`, parsed apart from main() so the
// parsing can be tested without launching anything.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "drive.h"
#include "faults.h"
#include "launcher.h"

namespace sim {

struct RunArguments {
    std::map<unsigned, NodeKind> nodes;  // empty: ttyACM0 is the adapter
    std::vector<FaultRule> faults;
    std::vector<DriveSetup> drives;  // on the adapter's bus, in this order
    std::string recordFile;
    std::string flashFolder;  // each drive's flash is written here after the run
    long latencyUs = 0;
    long timeoutMs = 0;
    std::vector<std::string> command;
};

// Parses the words after "run". Throws std::invalid_argument with a readable reason.
RunArguments parseRunArguments(const std::vector<std::string>& words);

extern const char* const kUsage;

}  // namespace sim
