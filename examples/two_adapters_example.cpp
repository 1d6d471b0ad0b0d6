// Example: two adapters (two CAN-FD buses) driven from one program. Opens each
// adapter named on the command line (default /dev/ttyACM0 and /dev/ttyACM1)
// without risking the program: a missing or busy adapter is reported and the
// others go on. Registers every drive each bus scan finds, runs all of them in
// velocity control in one 10 ms update cycle for two seconds, printing where
// they are and any bus that stops answering, then ends the loop and disables
// every drive on every bus still reachable. Exit 1 when an adapter could not
// be used or a bus was not answering at the end.
//
//   tessel-sim run --drive 10 --drive 11 --adapter 1 --drive 10 --drive 11 --
//       two_adapters_example /dev/ttyACM0 /dev/ttyACM1   (one command line)
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tessel/output.h>
#include <tessel/tessel.h>
#include <tessel/updateGroup.h>

namespace {

using namespace std::chrono_literals;

constexpr float kVelocityTarget = 0.5f;  // rad/s

// Every library line, prefixed with the adapter it came from.
void showWhichAdapterSpeaks() {
    orv::setSourcedOutputCallback([](std::string_view text, const orv::OutputSource& source) {
        if (!source.adapter.empty()) std::cout << source.adapter << ": ";
        std::cout << text << std::flush;
    });
}

// The adapters that opened; the others said why not.
std::vector<std::unique_ptr<orv::Tessel>> openAdapters(const std::vector<std::string>& nodes) {
    std::vector<std::unique_ptr<orv::Tessel>> buses;
    for (const std::string& node : nodes) {
        orv::OpenedTessel opened = orv::Tessel::open(orv::CAN_BAUD_1M, false, node);
        if (opened) {
            buses.push_back(std::move(opened.tessel));
            continue;
        }
        std::printf("%s: not used (%s): %s\n", node.c_str(), orv::failureName(opened.result.failure()),
                    opened.result.message());
    }
    return buses;
}

// Every drive the bus scan finds, enabled in velocity control; false when none could be.
bool setUpDrives(orv::Tessel& bus) {
    const std::vector<uint16_t> ids = bus.ping();
    for (size_t i = 0; i < ids.size() && i < size_t(orv::MAX_UPDATE_DRIVES); ++i) {
        if (!bus.addDx45(ids[i])) return false;
        orv::Dx45& drive = bus.getDx45FromList(ids[i]);
        if (!bus.controlDx45Enable(drive, true) || !bus.controlDx45Mode(drive, orv::VELOCITY)) return false;
        drive.setVelocityControllerParams(0.2f, 0.01f, 0.0f, 0.0f);
        drive.setVelocityTarget(kVelocityTarget);
    }
    return !bus.dx45s.empty();
}

void printDrives(const orv::UpdateGroup& group, double seconds) {
    std::printf("t=%4.2f s", seconds);
    for (const orv::BusHealth& bus : group.health()) {
        for (const orv::DriveHealth& health : bus.drives) {
            const orv::Dx45& drive = group.bus(bus.bus).getDx45FromList(health.id);
            std::printf("  %s:%u vel %6.3f%s", bus.node.c_str(), unsigned(health.id), drive.getVelocity(),
                        health.stale ? " (stale)" : "");
        }
    }
    std::printf("\n");
}

void disableEveryDrive(std::vector<std::unique_ptr<orv::Tessel>>& buses) {
    for (auto& bus : buses) {
        if (bus->adapterUnavailable()) continue;
        for (orv::Dx45& drive : bus->dx45s) bus->controlDx45Enable(drive, false);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> nodes(argv + 1, argv + argc);
    if (nodes.empty()) nodes = {"/dev/ttyACM0", "/dev/ttyACM1"};
    showWhichAdapterSpeaks();
    std::vector<std::unique_ptr<orv::Tessel>> buses = openAdapters(nodes);
    orv::UpdateGroup group;
    for (auto& bus : buses) {
        if (!setUpDrives(*bus)) std::printf("%s: no drive set up\n", bus->devicePath().c_str());
        else if (!group.add(*bus)) return 1;  // each bus is added once: it cannot be refused
    }
    if (group.size() == 0) {
        std::printf("No bus to drive.\n");
        disableEveryDrive(buses);
        return 1;
    }

    group.setFaultListener([](const orv::BusFault& fault) {
        if (fault.result) std::printf("%s answers again\n", fault.node.c_str());
        else std::printf("%s\n", fault.result.message());
    });
    const orv::Result begun = group.begin();
    if (!begun) {
        std::printf("%s\n", begun.message());
        disableEveryDrive(buses);
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int step = 0; step <= 4; ++step) {
        std::this_thread::sleep_until(start + step * 500ms);
        printDrives(group, step * 0.5);
    }
    // A bus that stopped answering for a moment and came back is no failure of the run.
    const bool faultAtEnd = !group.faults().empty();
    group.end();
    disableEveryDrive(buses);
    orv::restoreStandardOutput();
    return faultAtEnd || group.size() < nodes.size() ? 1 : 0;
}
