// Runs the update loop against the adapter found under the given discovery
// roots until its standard input closes, then ends the loop and prints what
// it counted. Tests pause and resume it as a whole process, as a busy
// machine or a debugger would.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "tessel/tessel.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: loop_probe DEV_ROOT SYS_ROOT DRIVE_ID...\n";
        return 2;
    }
    DiscoveryRoots roots;
    roots.dev = argv[1];
    roots.sys = argv[2];
    orv::Tessel tessel(orv::CAN_BAUD_1M, false, roots);
    for (int i = 3; i < argc; ++i) {
        if (!tessel.addDx45(uint16_t(std::atoi(argv[i])))) return 3;
    }
    if (!tessel.begin()) return 4;
    std::cout << "running" << std::endl;
    char ignored;
    while (::read(STDIN_FILENO, &ignored, 1) > 0) {
    }
    tessel.end();
    std::cout << "sent " << tessel.msgsSent << " received " << tessel.msgsReceived << " realigned "
              << tessel.loopFigures().realignedCycles << std::endl;
    return tessel.inConfigMode() ? 0 : 5;
}
