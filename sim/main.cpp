// tessel-sim: serves a virtual adapter and runs a command that sees it as a
// real /dev/ttyACM device. Thin on purpose; the work is in the library.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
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

// Why a file could not be written: errno's text, or a general word when the
// stream left errno alone.
std::string writeFailure() {
    const int error = errno;
    return error != 0 ? std::strerror(error) : "write failed";
}

// Each returns "" when written, else why not.
std::string writeRecord(const std::string& path, const sim::VirtualAdapter& adapter) {
    errno = 0;
    std::ofstream file(path);
    sim::writeHexLog(file, adapter.record());
    file.flush();
    return file ? "" : writeFailure();
}

// What each drive's bootloader wrote, for a check after the run.
std::string writeFlashes(const std::string& folder, sim::VirtualAdapter& adapter) {
    for (std::size_t i = 0; i < adapter.bus().size(); ++i) {
        sim::VirtualDrive& drive = adapter.bus().at(i);
        const sim::Bytes flash = drive.flash();
        errno = 0;
        std::ofstream file(folder + "/drive-" + std::to_string(drive.id()) + ".bin", std::ios::binary);
        file.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
        file.flush();
        if (!file) return writeFailure();
    }
    return "";
}

// What each drive's application holds after the run, a line per drive, for
// a check of what a program left the drives doing.
std::string writeDriveStates(const std::string& path, sim::VirtualAdapter& adapter) {
    errno = 0;
    std::ofstream file(path);
    for (std::size_t i = 0; i < adapter.bus().size(); ++i) {
        const sim::ApplicationState state = adapter.bus().at(i).application();
        file << state.can.id << " enabled=" << (state.enabled ? 1 : 0) << " mode=" << int(state.controlMode)
             << " watchdog_ms=" << state.can.watchdogMs << " watchdog_trips=" << state.watchdogTrips
             << " rate=" << state.can.rateMbps << " current_limit=" << state.currentLimit << '\n';
    }
    file.flush();
    return file ? "" : writeFailure();
}

std::string writeHangUps(const std::string& path, const sim::VirtualAdapter& adapter) {
    errno = 0;
    std::ofstream file(path);
    file << adapter.lineHangUps() << '\n';
    file.flush();
    return file ? "" : writeFailure();
}

// The files and folder the options name are checked before the command runs,
// so that a run is not made for results with nowhere to go. "" when `folder`
// is a folder this program may write in, else why not.
std::string folderProblem(const std::string& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) return std::strerror(errno);
    if (!S_ISDIR(status.st_mode)) return std::strerror(ENOTDIR);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
    return "";
}

void checkFolder(const std::string& option, const std::string& folder) {
    const std::string problem = folderProblem(folder);
    if (!problem.empty()) throw std::invalid_argument(option + " " + folder + ": " + problem);
}

void checkFileFolder(const std::string& option, const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string problem = folderProblem(folder);
    if (!problem.empty()) throw std::invalid_argument(option + " " + path + ": its folder " + folder + ": " + problem);
}

void checkOutputs(const sim::AdapterSetup& setup) {
    if (!setup.flashFolder.empty()) checkFolder("--flash-dir", setup.flashFolder);
    if (!setup.recordFile.empty()) checkFileFolder("--record", setup.recordFile);
    if (!setup.hangUpsFile.empty()) checkFileFolder("--hang-ups", setup.hangUpsFile);
    if (!setup.driveStateFile.empty()) checkFileFolder("--drive-state", setup.driveStateFile);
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

// The adapter's record, its drives' flash and states and the line's hang-ups,
// where the options ask for them; false when any could not be written.
bool writeWhatWasAsked(const sim::AdapterSetup& setup, sim::VirtualAdapter& adapter) {
    bool written = true;
    const auto tell = [&written](const std::string& what, const std::string& failure) {
        if (failure.empty()) return;
        std::cerr << "tessel-sim: cannot write " << what << ": " << failure << "\n";
        written = false;
    };
    if (!setup.recordFile.empty()) tell(setup.recordFile, writeRecord(setup.recordFile, adapter));
    if (!setup.flashFolder.empty())
        tell("the drives' flash into " + setup.flashFolder, writeFlashes(setup.flashFolder, adapter));
    if (!setup.driveStateFile.empty()) tell(setup.driveStateFile, writeDriveStates(setup.driveStateFile, adapter));
    if (!setup.hangUpsFile.empty()) tell(setup.hangUpsFile, writeHangUps(setup.hangUpsFile, adapter));
    return written;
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
    checkOutputs(args);
    for (const auto& entry : args.moreAdapters) checkOutputs(entry.second);
    // Before any thread starts, so that every thread has them blocked.
    const sim::RelayedSignals relay;
    // A signal fault's signal goes to the command's process group.
    std::atomic<pid_t> commandGroup{0};
    const auto sendSignal = [&commandGroup](int number) {
        if (const pid_t group = commandGroup.load(); group > 0) ::kill(-group, number);
    };
    sim::VirtualAdapter adapter;
    adapter.setSignalSender(sendSignal);
    setUp(adapter, args);
    sim::Layout layout = sim::defaultLayout(adapter.slavePath());
    if (!args.nodes.empty()) layout.nodes = args.nodes;
    layout.serials = args.serials;

    // Each further adapter serves a bus of its own on a pty of its own.
    std::map<unsigned, std::unique_ptr<sim::VirtualAdapter>> more;
    for (const auto& [node, setup] : args.moreAdapters) {
        auto& served = more[node] = std::make_unique<sim::VirtualAdapter>();
        served->setSignalSender(sendSignal);
        setUp(*served, setup);
        layout.nodes[node] = sim::NodeKind::Adapter;
        layout.ownAdapterPaths[node] = served->slavePath();
    }

    sim::RunOptions options;
    options.captureOutput = false;
    options.timeout = std::chrono::milliseconds(args.timeoutMs);
    options.relay = &relay;
    options.started = [&commandGroup](pid_t pid) { commandGroup = pid; };
    options.replug = [&adapter, &more] {
        adapter.plugInAgain();
        for (auto& entry : more) entry.second->plugInAgain();
    };
    plugNodesWithAdapter(adapter, layout, nodesOfFirstAdapter(layout), commandGroup);
    for (auto& [node, served] : more) plugNodesWithAdapter(*served, layout, {node}, commandGroup);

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

    bool written = writeWhatWasAsked(args, adapter);
    for (const auto& [node, setup] : args.moreAdapters) written = writeWhatWasAsked(setup, *more.at(node)) && written;
    if (!result.launched) {
        std::cerr << result.setupError << "\n";
        return kSetupExit;
    }
    if (result.timedOut) std::cerr << "tessel-sim: command timed out\n";
    // A result asked for and lost fails the run, whatever the command did.
    if (!written && result.exitStatus == 0) return kSetupExit;
    return result.exitStatus;
}

bool isHelp(const std::string& word) { return word == "--help" || word == "-h"; }
bool isVerbose(const std::string& word) { return word == "--verbose" || word == "-v"; }

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    // -v may come before "run" too: it is moved behind it, where it is read.
    std::size_t verboseFirst = 0;
    while (verboseFirst < words.size() && isVerbose(words[verboseFirst])) ++verboseFirst;
    const bool helpFirst = verboseFirst < words.size() && isHelp(words[verboseFirst]);
    const bool runFirst = verboseFirst < words.size() && words[verboseFirst] == "run";
    // Asked for, the help is the answer, not a usage error.
    if (helpFirst || (runFirst && verboseFirst + 1 < words.size() && isHelp(words[verboseFirst + 1]))) {
        std::cout << sim::kUsage;
        return 0;
    }
    if (!runFirst) {
        std::cerr << sim::kUsage;
        return kUsageExit;
    }
    std::vector<std::string> runWords(words.begin() + long(verboseFirst) + 1, words.end());
    if (verboseFirst > 0) runWords.insert(runWords.begin(), "--verbose");
    try {
        return run(sim::parseRunArguments(runWords));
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
