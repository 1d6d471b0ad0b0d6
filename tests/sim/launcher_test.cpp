// The namespace launcher: what a command sees, what the host keeps, and how
// the command's exit and output come back. Needs root or user namespaces.
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli.h"
#include "launcher.h"
#include "virtual_adapter.h"

namespace {

using namespace std::chrono_literals;
using sim::NodeKind;

// Runs shell scripts inside the launcher's namespace and compares what they print with the host's
// view, then checks the command-line parser without launching anything. Each launcher test owns a
// virtual adapter whose pty path goes into a Layout; the launcher turns that into /dev and /sys
// entries and returns output, exit status and set-up details in a RunResult. The adapter exists as
// a device from construction, but it has to be started before a command can expect replies.
std::set<std::string> listDirectory(const std::string& path) {
    std::set<std::string> names;
    // A folder that can't be opened gives an empty set, whereas one that can be read has at least
    // "." and "..".
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

std::vector<std::string> outputLines(const std::string& text) {
    std::vector<std::string> found;
    std::size_t start = 0;
    // Each round starts just past the last newline, so empty lines in the middle are kept.
    // "a\n\nb" gives "a", "" and "b", the last one added after the loop, while a closing newline
    // adds no empty entry.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        found.push_back(text.substr(start, end - start));
    if (start < text.size()) found.push_back(text.substr(start));
    return found;
}

class LauncherTest : public ::testing::Test {
protected:
    // The script travels as one argument to sh -c, so the scripts can use pipes, loops and globs.
    // A failed launch is recorded without ending the test, because a function that returns a value
    // can't use the fatal assertions; callers go on with whatever the result holds.
    sim::RunResult run(const sim::Layout& layout, const std::string& script) {
        sim::RunOptions options;
        options.timeout = 10s;
        auto result = sim::runInNamespace(layout, {"sh", "-c", script}, options);
        if (!result.launched) ADD_FAILURE() << "could not launch: " << result.setupError;
        return result;
    }
    sim::VirtualAdapter adapter;
};

TEST_F(LauncherTest, DefaultLayoutShowsTheAdapterAndItsAlias) {
    // The node is the adapter's pty itself (same device numbers), not a link
    // to it: a program that resolves links still finds /dev/ttyACM0.
    const auto result = run(sim::defaultLayout(adapter.slavePath()),
                            "ls /dev/ttyACM*; readlink -f /dev/ttyACM0; stat -c %t:%T /dev/ttyACM0 " +
                                adapter.slavePath() + "; cat /sys/class/tty/ttyACM*/device/modalias");
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const auto shown = outputLines(result.out);
    // One line each from ls and readlink, two from stat and one from cat. A second node or alias
    // would match the globs and raise the count, so this also proves that there is just one.
    ASSERT_EQ(shown.size(), 5u) << result.out;
    EXPECT_EQ(shown[0], "/dev/ttyACM0");
    EXPECT_EQ(shown[1], "/dev/ttyACM0");
    EXPECT_EQ(shown[2], shown[3]) << "the node and the pty are one device";
    EXPECT_EQ(shown[4], "usb:v0069p1000d0100dc02dsc00dp00ic02isc02ip01in00");
}

TEST_F(LauncherTest, SeveralAdaptersHaveTheirOwnNodesSerialsAndByIdLinks) {
    sim::VirtualAdapter second;
    sim::Layout layout = sim::defaultLayout(adapter.slavePath());
    layout.nodes[3] = NodeKind::Adapter;
    // Node 3 gets a pty of its own, while node 0 has no entry here and uses the path given to
    // defaultLayout(). Without separate paths the two nodes could not be told apart by device
    // number.
    layout.ownAdapterPaths[3] = second.slavePath();
    layout.serials[3] = "BENCH-B";
    layout.nodes[1] = NodeKind::Other;
    const auto result = run(layout,
                            "for n in 0 1 3; do echo $n $(stat -c %t:%T /dev/ttyACM$n)"
                            " $(cat /sys/class/tty/ttyACM$n/device/../serial); done;"
                            " cd /dev/serial/by-id && for l in *; do echo $l $(readlink $l); done;"
                            " stat -c %t:%T " +
                                adapter.slavePath() + " " + second.slavePath());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const auto shown = outputLines(result.out);
    // Three lines from the loop, two by-id links and two from stat on the ptys. The indexes below
    // rely on this count.
    ASSERT_EQ(shown.size(), 7u) << result.out;
    const std::string first = shown[5], other = shown[6];
    EXPECT_EQ(shown[0], "0 " + first + " TSL00000");
    // The device numbers of node 1 are not known to the test, so only the start and the end of its
    // line are compared. The end is nine characters long, a space and the eight of TSL00001, the
    // serial a node gets when the layout names none.
    EXPECT_EQ(shown[1].substr(0, 2), "1 ");
    EXPECT_EQ(shown[1].substr(shown[1].size() - 9), " TSL00001");
    EXPECT_EQ(shown[2], "3 " + other + " BENCH-B");
    EXPECT_NE(first, other);
    // udev's links, for the adapters only (ttyACM1 is another device).
    EXPECT_EQ(shown[3], "usb-ORV_Tessel_BENCH-B-if00 ../../ttyACM3");
    // The shell expands * in sorted order, so BENCH-B comes before TSL00000 although its node
    // number is higher.
    EXPECT_EQ(shown[4], "usb-ORV_Tessel_TSL00000-if00 ../../ttyACM0");
}

TEST_F(LauncherTest, CommandTalksToTheServedAdapterThroughTheNode) {
    // Serving must begin before the command writes, or its request would find nobody to answer it.
    adapter.start();
    // The command plays host: raw line, one request, read the reply back as hex.
    const auto result = run(sim::defaultLayout(adapter.slavePath()),
                            "exec 3<>/dev/ttyACM0; stty -F /dev/ttyACM0 raw -echo min 0 time 5;"
                            "printf '\\011\\000' >&3; od -An -tx1 -N2 <&3");
    adapter.stop();
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // The octal escapes \011\000 are the request {9, 0}, and od prints the reply {9, 1} as a space
    // and two hex digits per byte. Raw mode keeps the terminal from altering the bytes, and "min 0
    // time 5" ends a read after half a second, so a missing reply shows up as empty output instead
    // of a hang.
    EXPECT_EQ(result.out, " 09 01\n");
    EXPECT_EQ(adapter.requests(), (std::vector<sim::Bytes>{{9, 0}}));
}

TEST_F(LauncherTest, EveryNodeKindHasItsNodeAndAlias) {
    // Node 3 is left out on purpose to show what an absent node looks like, and 10 covers a number
    // with two digits.
    sim::Layout layout{adapter.slavePath(),
                       {{0, NodeKind::IdleAdapter},
                        {1, NodeKind::Other},
                        {2, NodeKind::OtherProduct},
                        {4, NodeKind::Unopenable},
                        {5, NodeKind::ShortAlias},
                        {10, NodeKind::Adapter}},
                       {},
                       {}};
    // The trial open runs in a subshell because a failed exec redirection would end the shell and
    // with it the loop. Fourteen characters are just enough for "usb:v0069p1000"; the short alias
    // ends earlier and is printed whole. The unopenable node is a directory, which refuses opening
    // for writing even to root, where permission bits would not help.
    const auto result = run(layout,
                            "for n in 0 1 2 3 4 5 10; do d=/dev/ttyACM$n;"
                            " if [ -d $d ]; then t=dir; elif [ -c $d ]; then t=chr; elif [ -e $d ]; then t=other;"
                            " else t=absent; fi;"
                            " if [ -e $d ] && (exec 3<>$d) 2>/dev/null; then o=open; else o=closed; fi;"
                            " a=$(head -c 14 /sys/class/tty/ttyACM$n/device/modalias 2>/dev/null);"
                            " echo \"$n $t $o ${a:-none}\"; done");
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out,
              "0 chr open usb:v0069p1000\n"
              "1 chr open usb:v1234p5678\n"
              "2 chr open usb:v0069p2000\n"
              "3 absent closed none\n"
              "4 dir closed usb:v0069p1000\n"
              "5 chr open usb:v0069\n"
              "10 chr open usb:v0069p1000\n");
}

TEST_F(LauncherTest, RealDevSysAndTmpAreUntouched) {
    // Both listings are taken on the host before the launch, so devices the machine already has
    // don't disturb the comparison afterwards.
    const auto devBefore = listDirectory("/dev");
    const auto sysBefore = listDirectory("/sys/class/tty");
    sim::Layout layout{adapter.slavePath(), {{0, NodeKind::Adapter}, {3, NodeKind::Unopenable}}, {}, {}};
    const auto result = run(layout, "touch /dev/made-inside; ls /dev/ttyACM3 >/dev/null");
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // The file made-inside was created under /dev by the command; seeing it here would mean that
    // the command wrote to the host's own /dev.
    EXPECT_EQ(listDirectory("/dev"), devBefore);
    EXPECT_EQ(listDirectory("/sys/class/tty"), sysBefore);
    // Other tests may be running launchers at the same time, so only this
    // run's own set-up folder is looked for.
    ASSERT_EQ(result.setupFolder.rfind(sim::temporaryDirectory() + "/tessel-sim.", 0), 0u) << result.setupFolder;
    // The prefix check before this is fatal for a reason: an empty or unrelated path might not
    // exist either, and this line would then pass without proving any clean-up.
    EXPECT_FALSE(std::filesystem::exists(result.setupFolder)) << result.setupFolder;
    // rfind() with position 0 can match only at the start, so a result of 0 means that the name
    // begins with ttyACM. This check needs a host without any such device of its own.
    for (const auto& name : listDirectory("/dev")) EXPECT_NE(name.rfind("ttyACM", 0), 0u) << name;
}

TEST_F(LauncherTest, ExitStatusAndBothStreamsComeBack) {
    const auto result = run(sim::defaultLayout(adapter.slavePath()), "echo out; echo err >&2; exit 7");
    EXPECT_EQ(result.exitStatus, 7);
    EXPECT_EQ(result.out, "out\n");
    EXPECT_EQ(result.err, "err\n");
}

// A command killed by signal n and one that exits with 128 + n show the same
// status to a shell, but only the first stops a shell loop on Ctrl-C.
TEST_F(LauncherTest, EndedBySignalIsToldFromExitWithItsNumber) {
    // Each pair shares one exit status, 143 = 128 + 15 for SIGTERM and 130 = 128 + 2 for SIGINT,
    // so only endedBySignal can tell them apart. $$ is the shell's own process id, which makes the
    // shell itself die by the signal.
    const struct {
        const char* script;
        int exitStatus;
        int endedBySignal;
    } cases[] = {
        {"kill -TERM $$", 128 + SIGTERM, SIGTERM},
        {"exit 143", 143, 0},
        {"kill -INT $$", 128 + SIGINT, SIGINT},
        {"exit 130", 130, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const auto result = run(sim::defaultLayout(adapter.slavePath()), c.script);
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(result.endedBySignal, c.endedBySignal);
    }
}

TEST_F(LauncherTest, TimeoutKillsTheCommandsProcessGroup) {
    sim::RunOptions options;
    // This test calls the launcher directly because run() sets its own limit of ten seconds.
    options.timeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    const auto result =
        sim::runInNamespace(sim::defaultLayout(adapter.slavePath()), {"sh", "-c", "sleep 30 & sleep 30"}, options);
    EXPECT_TRUE(result.launched);
    EXPECT_TRUE(result.timedOut);
    // The command ends by SIGKILL, which can't be caught or ignored, and is reported like any
    // other fatal signal: 128 + 9 = 137.
    EXPECT_EQ(result.exitStatus, 128 + SIGKILL);
    EXPECT_EQ(result.endedBySignal, SIGKILL);
    // Both sleeps last 30 seconds, so returning within 5 shows that the launcher waited for
    // neither. The wide margin over 200 ms leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(LauncherTest, MissingProgramExits127) {
    const auto result = sim::runInNamespace(sim::defaultLayout(adapter.slavePath()), {"/nonexistent/program"});
    // The namespace was set up and only starting the program failed, so launched stays true. No
    // shell is involved here; the launcher itself reports 127, the status shells use for a command
    // not found.
    EXPECT_TRUE(result.launched);
    EXPECT_EQ(result.exitStatus, 127);
}

TEST(RunArguments, ParsesNodesFaultsAndCommand) {
    const auto args = sim::parseRunArguments({"--node", "0=idle-adapter", "--node", "1=adapter", "--fault", "9:silent",
                                              "--latency-us", "1000", "--record", "/tmp/x", "--timeout-ms", "50", "--",
                                              "prog", "--node", "a"});
    EXPECT_EQ(args.nodes, (std::map<unsigned, NodeKind>{{0, NodeKind::IdleAdapter}, {1, NodeKind::Adapter}}));
    ASSERT_EQ(args.faults.size(), 1u);
    EXPECT_EQ(args.faults[0].key, 9u);
    EXPECT_EQ(args.latencyUs, 1000);
    EXPECT_EQ(args.recordFile, "/tmp/x");
    EXPECT_EQ(args.timeoutMs, 50);
    // Everything after "--" belongs to the command, even words that look like options. Read as an
    // option, "--node a" would have no "=" and could not be parsed.
    EXPECT_EQ(args.command, (std::vector<std::string>{"prog", "--node", "a"}));
}

TEST(RunArguments, OptionsAfterAnAdapterAreItsOwn) {
    const auto args = sim::parseRunArguments({"--drive",      "10",     "--record",   "/tmp/a", "--adapter", "2",
                                              "--drive",      "20",     "--drive",    "21",     "--fault",   "9:silent",
                                              "--record",     "/tmp/b", "--hang-ups", "/tmp/h", "--serial",  "2=B2",
                                              "--latency-us", "500",    "--",         "prog"});
    // Options before the first --adapter stay with the first adapter. The hang-ups file and the
    // latency are given only after it, so here they must keep their defaults, empty and 0.
    ASSERT_EQ(args.drives.size(), 1u);
    EXPECT_EQ(args.drives[0].id, 10);
    EXPECT_TRUE(args.faults.empty());
    EXPECT_EQ(args.recordFile, "/tmp/a");
    EXPECT_TRUE(args.hangUpsFile.empty());
    EXPECT_EQ(args.latencyUs, 0);
    // The size is asserted first because at() throws when node 2 is missing.
    ASSERT_EQ(args.moreAdapters.size(), 1u);
    const sim::AdapterSetup& second = args.moreAdapters.at(2);
    ASSERT_EQ(second.drives.size(), 2u);
    EXPECT_EQ(second.drives[1].id, 21);
    ASSERT_EQ(second.faults.size(), 1u);
    EXPECT_EQ(second.recordFile, "/tmp/b");
    EXPECT_EQ(second.hangUpsFile, "/tmp/h");
    EXPECT_EQ(second.latencyUs, 500);
    // Serials are the exception to the grouping: the option names its node itself, so it lands in
    // the shared map even when it stands after an --adapter.
    EXPECT_EQ(args.serials, (std::map<unsigned, std::string>{{2, "B2"}}));
}

TEST(RunArguments, RejectsBadInput) {
    // Besides malformed values the list holds a missing command, an option without its value, and
    // nodes claimed twice, by --node and --adapter or by two --adapter options. A slash in a
    // serial is refused since the serial becomes part of a file name under /dev/serial/by-id.
    const std::vector<std::vector<std::string>> bad = {{},
                                                       {
                                                           "--",
                                                       },
                                                       {"--node", "0=toaster", "--", "x"},
                                                       {"--node", "x=adapter", "--", "x"},
                                                       {"--latency-us", "-5", "--", "x"},
                                                       {"--fault", "9:loud", "--", "x"},
                                                       {"--bogus", "--", "x"},
                                                       {"--record"},
                                                       {"--adapter", "0", "--", "x"},
                                                       {"--node", "1=adapter", "--adapter", "1", "--", "x"},
                                                       {"--adapter", "1", "--adapter", "1", "--", "x"},
                                                       {"--serial", "0=a/b", "--", "x"},
                                                       {"--serial", "0=", "--", "x"}};
    // Errors from nested parsing count as well: the bad fault rule "9:loud" must surface as the
    // same exception type as a bad option.
    for (const auto& words : bad) EXPECT_THROW(sim::parseRunArguments(words), std::invalid_argument);
}

}  // namespace
