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

// What one virtual adapter serves and shows.
struct AdapterSetup {
    std::vector<FaultRule> faults;
    std::vector<DriveSetup> drives;  // on the adapter's bus, in this order
    std::string recordFile;
    std::string flashFolder;  // each drive's flash is written here after the run
    // The line with HUPCL set and left to the command alone; how many times it
    // was hung up is written here after the run.
    std::string hangUpsFile;
    // Each drive's application state (enabled, mode, CAN watchdog) is written here after the run.
    std::string driveStateFile;
    long latencyUs = 0;
    long silentAfterRequests = -1;  // -1: answers all; else this many requests, then none
};

// The adapter options (--drive, --fault, --latency-us, --record, --flash-dir,
// --hang-ups) before any --adapter describe the first adapter, which
// serves the nodes --node makes adapters (default: ttyACM0). Each --adapter N
// adds an adapter with a bus of its own at ttyACM<N>; the adapter options
// after it are its own.
struct RunArguments : AdapterSetup {
    std::map<unsigned, NodeKind> nodes;             // empty: ttyACM0 is the adapter
    std::map<unsigned, AdapterSetup> moreAdapters;  // node number -> its own adapter
    std::map<unsigned, std::string> serials;        // node number -> USB serial number
    long timeoutMs = 0;
    bool verbose = false;  // says on standard error what it could not set up as asked
    std::vector<std::string> command;
};

// Parses the words after "run". Throws std::invalid_argument with a readable reason.
RunArguments parseRunArguments(const std::vector<std::string>& words);

extern const char* const kUsage;

}  // namespace sim
