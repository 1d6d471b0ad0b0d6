// Example: the 100 Hz update loop end to end. Finds the adapter, registers
// every drive a scan finds, puts the first into position control and the others
// into velocity control, runs the loop for a few seconds while printing where
// the drives are, then ends the loop and disables the drives.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <tessel/tessel.h>

namespace {

using namespace std::chrono_literals;

constexpr float kPositionTarget = 1.0f;  // rad
constexpr float kVelocityTarget = 0.5f;  // rad/s

bool setUp(orv::Tessel& tessel, uint16_t id, orv::Dx45Mode_E mode) {
    if (!tessel.addDx45(id) || !tessel.controlDx45Enable(id, true) || !tessel.controlDx45Mode(id, mode)) return false;
    orv::Dx45& drive = tessel.getDx45FromList(id);
    if (mode == orv::POSITION) {
        drive.setPositionControllerParams(20.0f, 0.0f, 0.5f, 0.0f);
        drive.setMaxVelocity(2.0f);
        drive.setPositionTarget(kPositionTarget);
    } else {
        drive.setVelocityControllerParams(0.2f, 0.01f, 0.0f, 0.0f);
        drive.setMaxTorque(1.0f);
        drive.setVelocityTarget(kVelocityTarget);
    }
    return true;
}

void printPositions(orv::Tessel& tessel, double seconds) {
    std::printf("t=%4.2f s", seconds);
    for (orv::Dx45& drive : tessel.dx45s)
        std::printf("  [%u] pos %7.3f vel %6.3f", unsigned(drive.getId()), drive.getPosition(), drive.getVelocity());
    std::printf("\n");
}

}  // namespace

int main() {
    orv::Tessel tessel(orv::CAN_BAUD_1M, true);  // ends the program when no adapter is plugged in
    const std::vector<uint16_t> ids = tessel.ping();
    if (ids.empty()) {
        std::printf("No drives on the bus.\n");
        return 1;
    }
    for (size_t i = 0; i < ids.size() && i < size_t(orv::MAX_UPDATE_DRIVES); ++i) {
        if (!setUp(tessel, ids[i], i == 0 ? orv::POSITION : orv::VELOCITY)) {
            std::printf("Could not set up drive %u.\n", unsigned(ids[i]));
            return 1;
        }
    }

    if (!tessel.begin()) return 1;
    const auto start = std::chrono::steady_clock::now();
    for (int step = 0; step <= 12; ++step) {
        std::this_thread::sleep_until(start + step * 250ms);
        printPositions(tessel, step * 0.25);
        // Halfway, turn the velocity-controlled drives around.
        if (step == 6)
            for (size_t i = 1; i < tessel.dx45s.size(); ++i) tessel.dx45s[i].setVelocityTarget(-kVelocityTarget);
    }
    tessel.end();
    std::printf("Loop ended after %d update frames, %d replies.\n", tessel.msgsSent.load(), tessel.msgsReceived.load());

    for (orv::Dx45& drive : tessel.dx45s) tessel.controlDx45Enable(drive, false);
    return tessel.inConfigMode() ? 0 : 1;
}
