// tessel-sim: serves a virtual adapter and runs a command that sees it as a
// real /dev/ttyACM device. Thin on purpose; the work is in the library.
#include <termios.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>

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

// A real adapter's line starts with HUPCL set, and nothing but the host holds
// it open, so the host's last close lowers its modem lines. The adapter lets
// its side go before the command starts, so that no close is missed.
void leaveLineToCommand(sim::VirtualAdapter& adapter) {
    termios line{};
    if (tcgetattr(adapter.slaveFd(), &line) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot read the adapter's line settings");
    line.c_cflag |= HUPCL;
    if (tcsetattr(adapter.slaveFd(), TCSANOW, &line) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot set HUPCL on the adapter's line");
    if (!adapter.letLineGoNow()) throw std::runtime_error("cannot watch the adapter's node for hang-ups");
}

void setUp(sim::VirtualAdapter& adapter, const sim::AdapterSetup& setup) {
    for (const auto& fault : setup.faults) sim::addToPlan(adapter.faults(), fault);
    for (const auto& drive : setup.drives) adapter.bus().addDrive(drive);
    adapter.setLatency(std::chrono::microseconds(setup.latencyUs));
    if (setup.silentAfterRequests >= 0) adapter.silence().afterRequests(std::size_t(setup.silentAfterRequests));
    if (!setup.hangUpsFile.empty()) leaveLineToCommand(adapter);
}

// The adapter's record and its drives' flash, where the options ask for them.
void writeWhatWasAsked(const sim::AdapterSetup& setup, sim::VirtualAdapter& adapter) {
    if (!setup.recordFile.empty() && !writeRecord(setup.recordFile, adapter))
        std::cerr << "tessel-sim: cannot write " << setup.recordFile << "\n";
    if (!setup.flashFolder.empty() && !writeFlashes(setup.flashFolder, adapter))
        std::cerr << "tessel-sim: cannot write the drives' flash into " << setup.flashFolder << "\n";
    if (!setup.hangUpsFile.empty() && !(std::ofstream(setup.hangUpsFile) << adapter.lineHangUps() << '\n'))
        std::cerr << "tessel-sim: cannot write " << setup.hangUpsFile << "\n";
}

// A real adapter answers on a processor of its own, whatever load the host
// carries; without real-time priority the virtual one competes with that load.
void tellWhenNotRealTime(bool realTime) {
    if (!realTime)
        std::cerr << "tessel-sim: no real-time priority (it needs root, CAP_SYS_NICE or an rtprio limit): the "
                     "virtual adapter answers at normal priority, late on a busy machine\n";
}

// An unplug fault takes the adapter's nodes out of the command's namespace
// and, replugged, puts them back on the adapter's new line.
void plugNodesWithAdapter(sim::VirtualAdapter& adapter, const sim::Layout& layout, const std::vector<unsigned>& nodes,
                          const std::atomic<pid_t>& command) {
    const auto each = [nodes, &command](const char* what, auto&& change) {
        std::string error;
        for (const unsigned node : nodes)
            if (command.load() > 0 && !change(command.load(), node, error))
                std::cerr << "tessel-sim: cannot " << what << " ttyACM" << node << ": " << error << "\n";
    };
    adapter.setPlugHooks({[each, &layout] {
                              each("unplug", [&layout](pid_t pid, unsigned node, std::string& error) {
                                  return sim::unplugNode(pid, layout, node, error);
                              });
                          },
                          [each, &layout](const std::string& pty) {
                              each("plug in again", [&layout, &pty](pid_t pid, unsigned node, std::string& error) {
                                  return sim::replugNode(pid, layout, node, pty, error);
                              });
                          }});
}

// The adapter nodes the first adapter serves (those without an adapter of their own).
std::vector<unsigned> nodesOfFirstAdapter(const sim::Layout& layout) {
    std::vector<unsigned> nodes;
    for (const auto& [number, kind] : layout.nodes)
        if (kind == sim::NodeKind::Adapter && layout.ownAdapterPaths.count(number) == 0) nodes.push_back(number);
    return nodes;
}

int run(const sim::RunArguments& args) {
    // Before any thread starts, so that every thread has them blocked.
    const sim::RelayedSignals relay;
    sim::VirtualAdapter adapter;
    setUp(adapter, args);
    sim::Layout layout = sim::defaultLayout(adapter.slavePath());
    if (!args.nodes.empty()) layout.nodes = args.nodes;
    layout.serials = args.serials;

    // Each further adapter serves a bus of its own on a pty of its own.
    std::map<unsigned, std::unique_ptr<sim::VirtualAdapter>> more;
    for (const auto& [node, setup] : args.moreAdapters) {
        auto& served = more[node] = std::make_unique<sim::VirtualAdapter>();
        setUp(*served, setup);
        layout.nodes[node] = sim::NodeKind::Adapter;
        layout.ownAdapterPaths[node] = served->slavePath();
    }

    sim::RunOptions options;
    options.captureOutput = false;
    options.timeout = std::chrono::milliseconds(args.timeoutMs);
    options.relay = &relay;
    std::atomic<pid_t> command{0};
    options.started = [&command](pid_t pid) { command = pid; };
    options.replug = [&adapter, &more] {
        adapter.plugInAgain();
        for (auto& entry : more) entry.second->plugInAgain();
    };
    plugNodesWithAdapter(adapter, layout, nodesOfFirstAdapter(layout), command);
    for (auto& [node, served] : more) plugNodesWithAdapter(*served, layout, {node}, command);

    adapter.start();
    bool realTime = adapter.servesAtRealTimePriority();
    for (auto& entry : more) {
        entry.second->start();
        realTime = realTime && entry.second->servesAtRealTimePriority();
    }
    if (args.verbose) tellWhenNotRealTime(realTime);
    const sim::RunResult result = sim::runInNamespace(layout, args.command, options);
    adapter.stop();
    for (auto& entry : more) entry.second->stop();

    writeWhatWasAsked(args, adapter);
    for (const auto& [node, setup] : args.moreAdapters) writeWhatWasAsked(setup, *more.at(node));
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
        // One line about what is wrong and where the whole usage is: the usage
        // itself would bury the line that matters.
        std::cerr << "tessel-sim: " << e.what() << "\n"
                  << "tessel-sim: `tessel-sim --help` lists the options, node kinds, drive options and faults\n";
        return kUsageExit;
    } catch (const std::exception& e) {
        std::cerr << "tessel-sim: " << e.what() << "\n";
        return kSetupExit;
    }
}
