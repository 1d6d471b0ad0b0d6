// Makes one exchange with the adapter found under the given discovery roots
// and prints its outcome, for tests that pause the reading process as a whole
// (as a busy machine or a debugger does) while a reply arrives.
#include <cstdio>
#include <cstdlib>

#include "tessel/usbDevice.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: link_probe DEV_ROOT SYS_ROOT FRAME_KIND TIMEOUT_MS\n");
        return 2;
    }
    DiscoveryRoots roots;
    roots.dev = argv[1];
    roots.sys = argv[2];
    UsbDevice link(roots);
    char request[2] = {char(std::atoi(argv[3])), 0};
    if (!link.transmit(request, sizeof request, true, std::atoi(argv[4]))) return 1;
    std::printf("answered");
    for (int i = 0; i < link.bytesReceived; ++i)
        std::printf(" %02X", unsigned(static_cast<unsigned char>(link.rxBuffer[i])));
    std::printf("\n");
    return 0;
}
