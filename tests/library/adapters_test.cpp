// Several adapters on one machine, through the shipped flasher: the node
// TESSEL_DEVICE names (and nothing else) is used, a node another program
// holds is left alone, and one flasher per adapter updates every bus at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support.h"
#include "tessel/tessel.h"
#include "test_image.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const std::string NOT_FOUND = "[USB] Device not found! Try re-plugging the device!";

// What the flasher prints when it ends before it sends anything.
std::vector<std::string> refusedOutput() {
    return {"[TESSEL] Tessel library version: v2.1", "[TESSEL] Creating Tessel object.", NOT_FOUND};
}

// A folder in the temporary directory (which the namespace shares) for links,
// markers and a stand-in setserial; removed with everything in it.
class Scratch {
public:
    Scratch() {
        std::string pattern = sim::temporaryDirectory() + "/adapters-test.XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Holds the flock a program using the adapter takes, from this process.
class HeldNode {
public:
    explicit HeldNode(const std::string& node) : fd_(::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldNode() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldNode(const HeldNode&) = delete;
    HeldNode& operator=(const HeldNode&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

std::string ownCommandName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The flasher run with TESSEL_DEVICE set (through env: no shell between).
sim::RunResult flasherOn(const std::string& device, const std::vector<std::string>& args, const sim::Layout& layout) {
    std::vector<std::string> envArgs{"TESSEL_DEVICE=" + device, FLASHER_FIRST};
    envArgs.insert(envArgs.end(), args.begin(), args.end());
    return runFlasher("/usr/bin/env", envArgs, layout);
}

}  // namespace

TEST(AdapterChoice, NodesThatAreNotAFreeAdapterAreRefusedBeforeAnythingIsSent) {
    Scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string marker = scratch.path() + "/ran";
    const std::string dangling = scratch.path() + "/dangling";
    ASSERT_EQ(::symlink("/dev/ttyACM9", dangling.c_str()), 0);
    const std::string plainFile = scratch.path() + "/plain";
    std::ofstream(plainFile) << "not a node\n";

    struct Case {
        std::string device;
        std::string reason;  // on standard error
        bool heldHere;       // this process holds the adapter's lock
    } cases[] = {
        {"/dev/ttyACM7", "TESSEL_DEVICE='/dev/ttyACM7': does not exist", false},
        {"/dev", "TESSEL_DEVICE='/dev': a directory, not a device node", false},
        {"/dev/ttyACM2", "TESSEL_DEVICE='/dev/ttyACM2': a directory, not a device node", false},
        {plainFile, "a regular file, not a device node", false},
        {"/dev/ttyACM1", "/dev/ttyACM1 is not a Tessel adapter", false},
        {"/dev/null", "not a /dev/ttyACM<n> node (it is /dev/null)", false},
        {dangling, "a symbolic link to nothing", false},
        {"/dev/ttyACM0 ", "TESSEL_DEVICE='/dev/ttyACM0 ': does not exist", false},
        {"/dev/ttyACM0;touch " + marker, "does not exist", false},
        {"/dev/ttyACM0$(touch " + marker + ")", "does not exist", false},
        {"`touch " + marker + "`", "does not exist", false},
        {"/dev/ttyACM0",
         "/dev/ttyACM0 is in use by process " + std::to_string(::getpid()) + " (" + ownCommandName() + ")", true},
    };
    for (const Case& c : cases) {
        sim::VirtualAdapter adapter;
        adapter.bus().addDrive(10);
        adapter.start();
        const sim::Layout layout{
            adapter.slavePath(),
            {{0, sim::NodeKind::Adapter}, {1, sim::NodeKind::Other}, {2, sim::NodeKind::Unopenable}},
            {},
            {}};
        std::unique_ptr<HeldNode> hold;
        if (c.heldHere) {
            hold = std::make_unique<HeldNode>(adapter.slavePath());
            ASSERT_TRUE(hold->held());
        }
        const sim::RunResult run = flasherOn(c.device, {"--id", "10", "--baud", "1M"}, layout);
        EXPECT_EQ(run.exitStatus, 255) << c.device;
        EXPECT_EQ(lines(run.out), refusedOutput()) << c.device;
        EXPECT_NE(run.err.find("[USB] "), std::string::npos) << c.device << ": " << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.device << ": " << run.err;
        EXPECT_TRUE(adapter.requests().empty()) << c.device;
        EXPECT_FALSE(fs::exists(marker)) << c.device << " ran a command";
    }
}

TEST(AdapterChoice, ALinkIsResolvedAndOnlyTheCanonicalNodeReachesSetserial) {
    Scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    // A link whose own name would run a command in a shell (in the folder
    // the flasher runs in).
    const std::string marker = scratch.path() + "/ran";
    const std::string link = scratch.path() + "/adapter;touch ran";
    ASSERT_EQ(::symlink("/dev/serial/by-id/usb-ORV_Tessel_TSL00000-if00", link.c_str()), 0);
    // A setserial of our own, first on PATH, that writes down what it got.
    const std::string bin = scratch.path() + "/bin";  // first on the flasher's PATH
    fs::create_directory(bin);
    {
        std::ofstream script(bin + "/setserial");
        script << "#!/bin/sh\necho \"$@\" > " << scratch.path() << "/setserial-args\n";
    }
    fs::permissions(bin + "/setserial", fs::perms::owner_all);

    sim::VirtualAdapter adapter;
    adapter.start();
    const sim::RunResult run = runFlasher(
        "/bin/sh",
        {"-c", "cd \"$0\" && exec env TESSEL_DEVICE=\"$1\" PATH=\"$0/bin:/usr/bin:/bin\" \"$2\" --all --baud 2M",
         scratch.path(), link, FLASHER_FIRST},
        sim::defaultLayout(adapter.slavePath()));
    std::ifstream args(scratch.path() + "/setserial-args");
    std::string got;
    std::getline(args, got);
    EXPECT_EQ(got, "/dev/ttyACM0 low_latency") << run.out << run.err;
    EXPECT_FALSE(fs::exists(marker));
    // It went on to use the adapter: reset, then the form's data rate.
    const std::vector<Bytes> requests = adapter.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(toHex(requests[0]), "09 00");
    EXPECT_EQ(toHex(requests[1]), "02 02");
}

TEST(AdapterChoice, TheNamedAdapterIsUsedAndTheOtherOneNeverSeesAFrame) {
    struct Case {
        std::string device;
        bool firstChosen;
    } cases[] = {
        {"/dev/ttyACM3", false},
        {"/dev/serial/by-id/usb-ORV_Tessel_BENCH-B-if00", false},
        {"/dev/serial/by-id/usb-ORV_Tessel_TSL00000-if00", true},
    };
    for (const Case& c : cases) {
        sim::VirtualAdapter first, second;
        first.bus().addDrive(10);
        second.bus().addDrive(30);
        first.start();
        second.start();
        sim::Layout layout = sim::defaultLayout(first.slavePath());
        layout.nodes[3] = sim::NodeKind::Adapter;
        layout.ownAdapterPaths[3] = second.slavePath();
        layout.serials[3] = "BENCH-B";
        const sim::RunResult run = flasherOn(c.device, {"--all", "--baud", "1M"}, layout);
        sim::VirtualAdapter& chosen = c.firstChosen ? first : second;
        sim::VirtualAdapter& other = c.firstChosen ? second : first;
        EXPECT_EQ(run.exitStatus, 0) << c.device << run.out;
        EXPECT_NE(run.out.find(c.firstChosen ? "ID = 10" : "ID = 30"), std::string::npos) << c.device << run.out;
        EXPECT_FALSE(chosen.requests().empty()) << c.device;
        EXPECT_TRUE(other.requests().empty()) << c.device;
    }
}

namespace {

// `text` as a regular expression that matches exactly it.
std::string literally(const std::string& text) {
    std::string pattern;
    for (char c : text) {
        if (std::string(".[]()*+?{}|^$\\").find(c) != std::string::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

dev_t deviceNumberOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_rdev;
}

std::string deviceText(dev_t device) { return std::to_string(major(device)) + ":" + std::to_string(minor(device)); }

// Puts `layers` (pty slaves, the last on top) over `node` by bind mounts, in
// a mount namespace of this process's own: a pty opens only through its own
// file system, and a named node must be <dev>/ttyACM<n> itself, not a link.
// For the child of a death test, which ends with the namespace.
void mountOver(const std::string& node, const std::vector<std::string>& layers) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("private mount namespace");
        std::_Exit(1);
    }
    for (const std::string& layer : layers) {
        if (::mount(layer.c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            std::perror(layer.c_str());
            std::_Exit(1);
        }
    }
}

}  // namespace

// The node is checked by its path and then opened: a link or node switched in
// between is caught through the descriptor. The library's hook makes the
// switch at that moment, so every run takes the race: a found node (a link)
// is replaced, a named one (a node of its own) uncovered by unmounting the
// adapter's pty from over what lies below.
TEST(AdapterChoice, ANodeSwitchedBetweenItsCheckAndItsOpeningIsRefusedAndNothingIsSent) {
    enum class Swap { Fifo, OtherAdapter, NullDevice };
    struct Case {
        const char* name;
        bool named;  // through the device path, else found by discovery
        Swap swap;
    } cases[] = {
        {"a named node over a FIFO", true, Swap::Fifo},
        {"a named node over another adapter's", true, Swap::OtherAdapter},
        {"a found node replaced by a FIFO", false, Swap::Fifo},
        {"a found node replaced by a device that is no terminal", false, Swap::NullDevice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdapterBench bench;
        sim::VirtualAdapter other;
        other.start();
        const DiscoveryRoots& found = bench.folder.roots();
        std::string node = found.dev + "/ttyACM0";
        // The named node's alias is the adapter's; under it lies what the open finds.
        if (c.named) {
            node = found.dev + "/ttyACM4";
            const std::string device = found.sys + "/class/tty/ttyACM4/device";
            fs::create_directories(device);
            std::ofstream(device + "/modalias") << "usb:v0069p1000\n";
        }
        const std::string replacement = c.named ? node : found.dev + "/replacement";
        if (c.swap == Swap::Fifo) {
            ASSERT_EQ(::mkfifo(replacement.c_str(), 0600), 0);
        } else if (c.swap == Swap::NullDevice) {
            ASSERT_EQ(::mknod(replacement.c_str(), S_IFCHR | 0600, deviceNumberOf("/dev/null")), 0);
        } else {
            std::ofstream{replacement};  // a mount point for the other adapter's pty
        }
        // Keeps whatever is written into the FIFO.
        const int fifoReader = c.swap == Swap::Fifo ? ::open(replacement.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        DiscoveryRoots roots = found;
        roots.beforeOpen = [&](const std::string& path) {
            if (path != node) return;
            if (c.named) {
                ::umount2(node.c_str(), MNT_DETACH);
            } else {
                ::rename(replacement.c_str(), node.c_str());
            }
        };
        const std::string label = c.named ? "device '" + node + "': " + node : node;
        std::string reason;
        switch (c.swap) {
            case Swap::Fifo:
                reason = label +
                         " changed between its check and its opening: the node opened is a FIFO, not a "
                         "character device";
                break;
            case Swap::OtherAdapter:
                reason = label + " changed between its check and its opening: the node opened is device " +
                         deviceText(deviceNumberOf(other.slavePath())) + ", not the device " +
                         deviceText(deviceNumberOf(bench.adapter.slavePath())) + " that was checked";
                break;
            case Swap::NullDevice: reason = label + " is not a terminal, not an adapter's serial line"; break;
        }
        std::vector<std::string> layers;
        if (c.swap == Swap::OtherAdapter) layers.push_back(other.slavePath());
        layers.push_back(bench.adapter.slavePath());
        // The serving threads are stopped while the death test forks; whatever
        // the child wrote would wait on their lines and arrive once they serve.
        bench.adapter.stop();
        other.stop();
        EXPECT_EXIT(
            {
                if (c.named) mountOver(node, layers);
                ::dup2(2, 1);  // the standard output line too, in the order written
                orv::Tessel refused(orv::CAN_BAUD_1M, false, c.named ? node : std::string(), roots);
            },
            testing::ExitedWithCode(255), literally("[USB] " + reason + "\n" + NOT_FOUND + "\n"));
        bench.adapter.start();
        other.start();
        EXPECT_TRUE(bench.adapter.requests().empty());
        EXPECT_TRUE(other.requests().empty());
        if (fifoReader >= 0) {
            char written[16];
            EXPECT_LE(::read(fifoReader, written, sizeof written), 0) << "the FIFO was written to";
            ::close(fifoReader);
        }
    }
}

// Nothing the program starts (setserial's shell among them) inherits the adapter.
TEST(AdapterChoice, TheNodeIsOpenedCloseOnExec) {
    AdapterBench bench;
    orv::Tessel tessel(orv::CAN_BAUD_1M, false, bench.folder.roots());
    ASSERT_TRUE(tessel.answeredAtStart());
    EXPECT_NE(::fcntl(tessel.usb->fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(AdapterLock, AFlasherCannotDisturbARunningLoop) {
    AdapterBench bench;
    bench.adapter.bus().addDrive(10);
    bench.adapter.bus().addDrive(11);
    Probe loop({LOOP_PROBE, bench.folder.roots().dev, bench.folder.roots().sys, "10", "11"});
    ASSERT_GT(loop.pid(), 0);
    ASSERT_TRUE(loop.waitForLine("running"));
    auto updateFrames = [&] { return bench.adapter.updateSide().arrivals().size(); };
    ASSERT_TRUE(eventually([&] { return updateFrames() >= 10; }));
    const std::size_t requestsBefore = bench.adapter.requests().size();

    // The same pty is /dev/ttyACM0 in the flasher's namespace.
    const sim::RunResult flasher =
        runFlasher(FLASHER_FIRST, {"--id", "11", "--baud", "1M"}, sim::defaultLayout(bench.adapter.slavePath()));
    EXPECT_EQ(flasher.exitStatus, 255);
    EXPECT_EQ(lines(flasher.out), refusedOutput());
    EXPECT_NE(
        flasher.err.find("[USB] /dev/ttyACM0 is in use by process " + std::to_string(loop.pid()) + " (loop_probe)"),
        std::string::npos)
        << flasher.err;

    // The loop goes on for a while after the flasher, then ends.
    const std::size_t framesAfterFlasher = updateFrames();
    ASSERT_TRUE(eventually([&] { return updateFrames() >= framesAfterFlasher + 10; }));
    loop.closeInput();
    unsigned sent = 0, received = 0;
    ASSERT_EQ(std::sscanf(loop.readLine().c_str(), "sent %u received %u", &sent, &received), 2);
    EXPECT_EQ(loop.wait(), 0);

    // Nothing but the loop's own frames reached the adapter while it ran:
    // update frames, then the end frame.
    const std::vector<Bytes> requests = bench.adapter.requests();
    ASSERT_GT(requests.size(), requestsBefore);
    for (std::size_t i = requestsBefore; i + 1 < requests.size(); ++i)
        EXPECT_EQ(requests[i].at(0), 8) << "request " << i << ": " << toHex(requests[i]);
    EXPECT_EQ(requests.back().at(0), 7);
    // Every update frame was answered, and every answer reached the loop: but
    // for the last, which may be on its way when the loop is told to stop,
    // and one per machine stall, after which two answers follow each other
    // closely and the host reads them as one (as the paused-loop test tells
    // them apart: frames written 10 ms apart that arrive under 2.5 ms apart;
    // here also answers written under 2.5 ms apart, the adapter's thread
    // having been held up). A flasher that reset the adapter would cost far
    // more, and its frames are looked for above.
    const auto arrivals = bench.adapter.updateSide().arrivals();
    const auto closeTogether = [](std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
        return b - a < std::chrono::microseconds(2500);
    };
    std::size_t stalls = 0;
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        if (closeTogether(arrivals[i - 1], arrivals[i])) ++stalls;
    std::vector<std::chrono::steady_clock::time_point> answered;
    for (const sim::WireEvent& event : bench.adapter.record())
        if (event.direction == sim::Direction::Reply && !event.bytes.empty() && event.bytes[0] == 8)
            answered.push_back(event.time);
    for (std::size_t i = 1; i < answered.size(); ++i)
        if (closeTogether(answered[i - 1], answered[i])) ++stalls;
    const std::size_t updateReplies = answered.size();
    EXPECT_EQ(sent, arrivals.size());
    EXPECT_EQ(updateReplies, arrivals.size());
    EXPECT_LE(received, updateReplies);
    EXPECT_GE(received + 1 + stalls, updateReplies) << stalls << " stalls";
}

TEST(AdapterLock, TheKernelReleasesTheLockOfAProgramThatDied) {
    AdapterBench bench;
    bench.adapter.bus().addDrive(10);
    Probe loop({LOOP_PROBE, bench.folder.roots().dev, bench.folder.roots().sys, "10"});
    ASSERT_GT(loop.pid(), 0);
    ASSERT_TRUE(loop.waitForLine("running"));
    ASSERT_EQ(::kill(loop.pid(), SIGKILL), 0);
    const int status = loop.wait();
    ASSERT_TRUE(WIFSIGNALED(status));

    const sim::RunResult flasher =
        runFlasher(FLASHER_FIRST, {"--all", "--baud", "1M"}, sim::defaultLayout(bench.adapter.slavePath()));
    EXPECT_EQ(flasher.exitStatus, 0) << flasher.out << flasher.err;
    EXPECT_EQ(flasher.err.find("in use"), std::string::npos) << flasher.err;
}

TEST(AdapterLock, ASecondTesselOnTheSameNodeIsRefusedAsBusyAndSendsNothing) {
    AdapterBench bench;
    orv::Tessel first(orv::CAN_BAUD_1M, false, bench.folder.roots());
    // The adapter's thread is stopped while the death test forks (a thread
    // missing in the child would leave its memory unaccounted for); whatever
    // the child wrote would wait on the line and arrive first once it serves.
    bench.adapter.stop();
    EXPECT_EXIT({ orv::Tessel second(orv::CAN_BAUD_1M, false, bench.folder.roots()); }, testing::ExitedWithCode(255),
                // The child of the death test shares the first Tessel's lock, which /proc/locks
                // shows under the parent's process id.
                "/ttyACM0 is in use by (this program, )?process [0-9]+");
    bench.adapter.clearRecord();
    bench.adapter.start();
    ASSERT_TRUE(first.reset());
    const std::vector<Bytes> requests = bench.adapter.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(toHex(requests[0]), "09 00");
}

TEST(ParallelUpdate, OneFlasherPerAdapterUpdatesBothBusesInAboutTheTimeOfOne) {
    const Bytes image = paddedToPages(readFile(IMAGE_FIRST));
    ASSERT_FALSE(image.empty());
    struct Rig {
        sim::VirtualAdapter adapter;
        std::vector<sim::VirtualDrive*> drives;
        explicit Rig(std::uint16_t firstId) {
            for (std::uint16_t id = firstId; id < firstId + 3; ++id) drives.push_back(&adapter.bus().addDrive(id));
            adapter.start();
        }
    };
    auto flashAll = [](const std::string& device) {
        return "TESSEL_DEVICE=" + device + " " + FLASHER_FIRST + " --all --baud 1M";
    };
    using Clock = std::chrono::steady_clock;

    // One round: a bus alone, then two at once, each on fresh drives.
    auto round = [&]() -> double {
        Rig alone(10);
        const auto aloneStart = Clock::now();
        const sim::RunResult one =
            runFlasher("/bin/sh", {"-c", flashAll("/dev/ttyACM0")}, sim::defaultLayout(alone.adapter.slavePath()));
        const auto aloneTime = Clock::now() - aloneStart;
        EXPECT_EQ(one.exitStatus, 0) << one.out;

        Rig a(10), b(20);
        sim::Layout layout = sim::defaultLayout(a.adapter.slavePath());
        layout.nodes[1] = sim::NodeKind::Adapter;
        layout.ownAdapterPaths[1] = b.adapter.slavePath();
        const auto bothStart = Clock::now();
        const sim::RunResult both =
            runFlasher("/bin/sh",
                       {"-c", flashAll("/dev/ttyACM0") + " > /dev/null & a=$!; " + flashAll("/dev/ttyACM1") +
                                  " > /dev/null & b=$!; wait $a; sa=$?; wait $b; sb=$?; echo $sa $sb"},
                       layout);
        const auto bothTime = Clock::now() - bothStart;
        EXPECT_EQ(both.out, "0 0\n") << both.err;
        for (Rig* bus : {&alone, &a, &b})
            for (sim::VirtualDrive* drive : bus->drives)
                EXPECT_TRUE(drive->flash() == image) << "drive " << drive->id() << " should hold the whole image";
        const double ratio = std::chrono::duration<double>(bothTime) / std::chrono::duration<double>(aloneTime);
        std::printf("one adapter alone %.2f s, two in parallel %.2f s (ratio %.2f)\n",
                    std::chrono::duration<double>(aloneTime).count(), std::chrono::duration<double>(bothTime).count(),
                    ratio);
        return ratio;
    };
    // Two flashers at once compete for the cores with whatever else runs on
    // the machine; a round slowed by other work is taken again (at most three
    // rounds). Two runs that waited for each other would take about twice as
    // long in every round.
    double best = round();
    for (int again = 1; again < 3 && best > 1.3 && !HasFailure(); ++again) best = std::min(best, round());
    EXPECT_LE(best, 1.3);
}
