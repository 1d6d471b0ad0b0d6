// tessel-sim: serves a virtual adapter and runs a command that sees it as a
// real /dev/ttyACM device. Thin on purpose; the work is in the library.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "cli.h"
#include "launcher.h"
#include "virtual_adapter.h"

namespace {

constexpr int kUsageExit = 2;
constexpr int kSetupExit = 125;

bool writeRecord(const std::string& path, const sim::VirtualAdapter& adapter) {
    std::ofstream file(path);
    sim::writeHexLog(file, adapter.record());
    return static_cast<bool>(file);
}

// What each drive's bootloader wrote, for a check after the run.
bool writeFlashes(const std::string& folder, sim::VirtualAdapter& adapter) {
    bool written = true;
    for (std::size_t i = 0; i < adapter.bus().size(); ++i) {
        sim::VirtualDrive& drive = adapter.bus().at(i);
        const sim::Bytes flash = drive.flash();
        std::ofstream file(folder + "/drive-" + std::to_string(drive.id()) + ".bin", std::ios::binary);
        file.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
        written = written && static_cast<bool>(file);
    }
    return written;
}

int run(const sim::RunArguments& args) {
    sim::VirtualAdapter adapter;
    for (const auto& fault : args.faults) sim::addToPlan(adapter.faults(), fault);
    for (const auto& drive : args.drives) adapter.bus().addDrive(drive);
    adapter.setLatency(std::chrono::microseconds(args.latencyUs));

    sim::Layout layout = sim::defaultLayout(adapter.slavePath());
    if (!args.nodes.empty()) layout.nodes = args.nodes;

    sim::RunOptions options;
    options.captureOutput = false;
    options.timeout = std::chrono::milliseconds(args.timeoutMs);

    adapter.start();
    const sim::RunResult result = sim::runInNamespace(layout, args.command, options);
    adapter.stop();

    if (!args.recordFile.empty() && !writeRecord(args.recordFile, adapter))
        std::cerr << "tessel-sim: cannot write " << args.recordFile << "\n";
    if (!args.flashFolder.empty() && !writeFlashes(args.flashFolder, adapter))
        std::cerr << "tessel-sim: cannot write the drives' flash into " << args.flashFolder << "\n";
    if (!result.launched) {
        std::cerr << result.setupError << "\n";
        return kSetupExit;
    }
    if (result.timedOut) std::cerr << "tessel-sim: command timed out\n";
    return result.exitStatus;
}

bool asksForHelp(const std::vector<std::string>& words) {
    auto isHelp = [](const std::string& word) { return word == "--help" || word == "-h"; };
    if (words.empty()) return false;
    if (isHelp(words[0])) return true;
    return words[0] == "run" && words.size() >= 2 && isHelp(words[1]);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    // Asked for, the help is the answer, not a usage error.
    if (asksForHelp(words)) {
        std::cout << sim::kUsage;
        return 0;
    }
    if (words.empty() || words[0] != "run") {
        std::cerr << sim::kUsage;
        return kUsageExit;
    }
    try {
        return run(sim::parseRunArguments({words.begin() + 1, words.end()}));
    } catch (const std::invalid_argument& e) {
        std::cerr << "tessel-sim: " << e.what() << "\n" << sim::kUsage;
        return kUsageExit;
    } catch (const std::exception& e) {
        std::cerr << "tessel-sim: " << e.what() << "\n";
        return kSetupExit;
    }
}
