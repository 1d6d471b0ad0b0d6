// Several adapters in one process: each Tessel owns its adapter, its lock and
// its line settings, closing one leaves the others alone, the output seam
// names the adapter of every line, and Tessel::open reports a refusal instead
// of ending the process.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support.h"
#include "tessel/output.h"
#include "tessel/tessel.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Every piece the seam hands over, with the adapter it names. The seam's
// calls never overlap; the test reads the pieces once nothing prints.
// The line of a machine without setserial is left out.
class SourcedPieces {
public:
    SourcedPieces() {
        orv::setSourcedOutputCallback([this](std::string_view text, const orv::OutputSource& source) {
            if (text.rfind("Could not execute command 'setserial ", 0) == 0) return;
            pieces_.emplace_back(std::string(text), std::string(source.adapter));
        });
    }
    ~SourcedPieces() { orv::restoreStandardOutput(); }
    SourcedPieces(const SourcedPieces&) = delete;
    SourcedPieces& operator=(const SourcedPieces&) = delete;
    const std::vector<std::pair<std::string, std::string>>& pieces() const { return pieces_; }
    void clear() { pieces_.clear(); }

private:
    std::vector<std::pair<std::string, std::string>> pieces_;
};

termios settingsOf(int fd) {
    termios settings{};
    EXPECT_EQ(tcgetattr(fd, &settings), 0);
    return settings;
}

bool isRaw(const termios& settings) { return (settings.c_lflag & ICANON) == 0 && (settings.c_oflag & OPOST) == 0; }

}  // namespace

TEST(SeveralAdapters, EachTesselDrivesItsOwnAdapterAndClosingOneLeavesTheOtherAlone) {
    AdapterBench a, b;
    a.adapter.bus().addDrive(10);
    b.adapter.bus().addDrive(20);
    // Lines that start unlike each other: a's with a bit the link leaves as found.
    termios aStart = settingsOf(a.adapter.slaveFd());
    aStart.c_iflag |= IGNPAR;
    ASSERT_EQ(tcsetattr(a.adapter.slaveFd(), TCSANOW, &aStart), 0);
    const termios bBefore = settingsOf(b.adapter.slaveFd());
    ASSERT_EQ(bBefore.c_iflag & IGNPAR, 0u);
    auto first = std::make_unique<orv::Tessel>(orv::CAN_BAUD_1M, false, a.folder.roots());
    orv::Tessel second(orv::CAN_BAUD_1M, false, b.folder.roots());
    ASSERT_TRUE(first->answeredAtStart());
    ASSERT_TRUE(second.answeredAtStart());
    EXPECT_EQ(first->ping(), std::vector<uint16_t>{10});
    EXPECT_EQ(second.ping(), std::vector<uint16_t>{20});
    EXPECT_NE(first->devicePath(), second.devicePath());
    // Each link keeps what it found and what it set.
    EXPECT_TRUE(isRaw(first->usb->lineSettings));
    EXPECT_TRUE(isRaw(second.usb->lineSettings));
    EXPECT_EQ(second.usb->savedSettings.c_lflag, bBefore.c_lflag);
    EXPECT_EQ(second.usb->savedSettings.c_oflag, bBefore.c_oflag);
    EXPECT_NE(first->usb->savedSettings.c_iflag & IGNPAR, 0u);
    EXPECT_NE(first->usb->lineSettings.c_iflag & IGNPAR, 0u);

    first.reset();
    // The closed line has its own settings back; the other stays raw and works.
    expectSettingsRestoredWithoutHangup(a.adapter.slaveFd(), aStart);
    EXPECT_TRUE(isRaw(settingsOf(b.adapter.slaveFd())));
    b.adapter.clearRecord();
    EXPECT_TRUE(second.reset());
    EXPECT_EQ(second.ping(), std::vector<uint16_t>{20});
    const std::vector<Bytes> requests = b.adapter.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(toHex(requests[0]), "09 00");
}

// What a program's signal handler calls before it ends: every open line gets
// the settings its own link found, not one line the settings of another.
TEST(SeveralAdapters, RestoringTheLineSettingsRestoresEveryOpenLine) {
    AdapterBench a, b;
    termios aStart = settingsOf(a.adapter.slaveFd());
    aStart.c_iflag |= IGNPAR;
    ASSERT_EQ(tcsetattr(a.adapter.slaveFd(), TCSANOW, &aStart), 0);
    const termios bStart = settingsOf(b.adapter.slaveFd());
    orv::Tessel first(orv::CAN_BAUD_1M, false, a.folder.roots());
    orv::Tessel second(orv::CAN_BAUD_1M, false, b.folder.roots());
    ASSERT_TRUE(isRaw(settingsOf(a.adapter.slaveFd())));
    ASSERT_TRUE(isRaw(settingsOf(b.adapter.slaveFd())));
    restoreLineSettings();
    expectSettingsRestoredWithoutHangup(a.adapter.slaveFd(), aStart);
    expectSettingsRestoredWithoutHangup(b.adapter.slaveFd(), bStart);
}

TEST(SeveralAdapters, EveryLineNamesItsAdapterAndKeepsItsText) {
    AdapterBench a, b;
    SourcedPieces seam;
    {
        orv::Tessel first(orv::CAN_BAUD_1M, true, a.folder.roots());
        orv::Tessel second(orv::CAN_BAUD_1M, true, b.folder.roots());
        const std::vector<std::pair<std::string, std::string>> construction = seam.pieces();
        ASSERT_EQ(construction.size(), 8u);
        const std::vector<std::string> expected = {"[TESSEL] Tessel library version: v2.1\n",
                                                   "[TESSEL] Creating Tessel object.\n",
                                                   "[TESSEL] Reset successfull!\n", "[TESSEL] Tessel ready.\n"};
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(construction[i].first, expected[i]);
            EXPECT_EQ(construction[i + 4].first, expected[i]);
        }
        // Once a node is open its lines name it; discovery's first two name none yet.
        for (std::size_t i = 2; i < 4; ++i) {
            EXPECT_EQ(construction[i].second, first.devicePath());
            EXPECT_EQ(construction[i + 4].second, second.devicePath());
        }
        seam.clear();
        a.adapter.faults().onKind(9, sim::Fault::silent());
        EXPECT_FALSE(first.reset());
        EXPECT_TRUE(second.reset());
        const std::vector<std::pair<std::string, std::string>> expectedAfter = {
            {"[USB] Did not receive response from USB Device.\n", first.devicePath()},
            {"[TESSEL] Reset failed!\n", first.devicePath()},
            {"[TESSEL] Reset successfull!\n", second.devicePath()}};
        EXPECT_EQ(seam.pieces(), expectedAfter);
    }
    // Tessel::open chooses the node before the first line: every line names it.
    seam.clear();
    const orv::OpenedTessel named = orv::Tessel::open(orv::CAN_BAUD_1M, false, "", a.folder.roots());
    ASSERT_TRUE(named) << named.result.message();
    ASSERT_EQ(seam.pieces().size(), 2u);
    for (const auto& piece : seam.pieces()) EXPECT_EQ(piece.second, named.tessel->devicePath());
    {
        const orv::OutputSourceScope scope("robot-left-leg");
        orv::libraryOut() << "a program's own line" << std::endl;
    }
    EXPECT_EQ(seam.pieces().back(),
              std::make_pair(std::string("a program's own line\n"), std::string("robot-left-leg")));
}

namespace {

// Tessel::open's outcome, with what the seam got meanwhile.
struct Attempt {
    orv::OpenedTessel opened;
    std::vector<std::pair<std::string, std::string>> printed;
};

Attempt attemptOpen(const std::string& device, const DiscoveryRoots& roots) {
    SourcedPieces seam;
    Attempt attempt;
    attempt.opened = orv::Tessel::open(orv::CAN_BAUD_1M, true, device, roots);
    attempt.printed = seam.pieces();
    return attempt;
}

}  // namespace

TEST(TesselOpen, EachRefusalIsReportedWithItsKindAndNothingIsSentOrPrinted) {
    AdapterBench bench;
    const DiscoveryRoots& roots = bench.folder.roots();
    const orv::OpenedTessel holder = orv::Tessel::open(orv::CAN_BAUD_1M, false, "", roots);
    ASSERT_TRUE(holder) << holder.result.message();
    bench.adapter.clearRecord();

    AdapterBench emptyBench;  // a discovery folder whose only node is of another product
    std::ofstream(emptyBench.folder.roots().sys + "/class/tty/ttyACM0/device/modalias") << "usb:v0069p2000\n";

    struct Case {
        const char* name;
        std::string device;
        const DiscoveryRoots* roots;
        orv::Failure failure;
        std::string messagePart;
    } cases[] = {
        {"nothing found", "", &emptyBench.folder.roots(), orv::Failure::NotFound, "no Tessel adapter found among"},
        {"a named node missing", roots.dev + "/ttyACM7", &roots, orv::Failure::NotFound, "does not exist"},
        {"the node a Tessel of this process holds", "", &roots, orv::Failure::Busy,
         "is in use by this program, process " + std::to_string(::getpid())},
        {"a node that is no adapter's", "/dev/null", &roots, orv::Failure::NotAnAdapter,
         "not a " + roots.dev + "/ttyACM<n> node"},
        {"a directory", roots.dev, &roots, orv::Failure::NotAnAdapter, "a directory, not a device node"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Attempt attempt = attemptOpen(c.device, *c.roots);
        EXPECT_FALSE(attempt.opened);
        EXPECT_EQ(attempt.opened.result.failure(), c.failure) << orv::failureName(attempt.opened.result.failure());
        EXPECT_NE(std::string(attempt.opened.result.message()).find(c.messagePart), std::string::npos)
            << attempt.opened.result.message();
        EXPECT_TRUE(attempt.printed.empty()) << attempt.printed.front().first;
        if (c.failure == orv::Failure::Busy) {
            EXPECT_EQ(attempt.opened.holder.pid, ::getpid());
        }
    }
    EXPECT_TRUE(bench.adapter.requests().empty());
    EXPECT_TRUE(emptyBench.adapter.requests().empty());
    // The holder still works.
    EXPECT_TRUE(holder.tessel->reset());
}

TEST(TesselOpen, AnAdapterThatDoesNotAnswerIsReportedAndClosed) {
    AdapterBench bench;
    bench.adapter.faults().onKind(9, sim::Fault::silent());
    bench.adapter.faults().onKind(2, sim::Fault::silent());
    const orv::OpenedTessel silent = orv::Tessel::open(orv::CAN_BAUD_1M, false, "", bench.folder.roots());
    EXPECT_FALSE(silent);
    EXPECT_EQ(silent.result.failure(), orv::Failure::NoReply);
    bench.adapter.faults().onKind(2, sim::Fault::status0());
    const orv::OpenedTessel refused = orv::Tessel::open(orv::CAN_BAUD_8M, false, "", bench.folder.roots());
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.result.failure(), orv::Failure::Refused);
    // Closed again: a third open takes the node.
    const orv::OpenedTessel working = orv::Tessel::open(orv::CAN_BAUD_8M, false, "", bench.folder.roots());
    ASSERT_TRUE(working) << working.result.message();
    EXPECT_EQ(bench.adapter.canDataRateMbps(), 8);
}

// As a user without access to the node (root opens anything): the child of
// the death test drops to nobody's ids before it opens.
TEST(TesselOpenDeathTest, ANodeThisUserMayNotOpenIsNoPermission) {
    AdapterBench bench;
    const DiscoveryRoots& roots = bench.folder.roots();
    // Discovery's folders open to anyone; the pty itself root's alone.
    const fs::path top = fs::path(roots.dev).parent_path();
    fs::permissions(top, fs::perms(0755));
    for (const auto& entry : fs::recursive_directory_iterator(top))
        if (!entry.is_symlink() && entry.is_directory()) fs::permissions(entry.path(), fs::perms(0755));
    ASSERT_EQ(::chmod(bench.adapter.slavePath().c_str(), 0600), 0);
    bench.adapter.stop();
    EXPECT_EXIT(
        {
            const gid_t nobody = 65534;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                ::setresuid(nobody, nobody, nobody) != 0)
                std::_Exit(2);
            if (::access(roots.dev.c_str(), X_OK) != 0) std::_Exit(3);  // the temporary folder is closed to nobody
            const orv::OpenedTessel opened = orv::Tessel::open(orv::CAN_BAUD_1M, false, "", roots);
            std::fprintf(stderr, "%s: %s\n", orv::failureName(opened.result.failure()), opened.result.message());
            std::_Exit(opened ? 1 : 0);
        },
        testing::ExitedWithCode(0), "^no permission: cannot open [^\n]*/ttyACM0: Permission denied\n$");
    bench.adapter.clearRecord();
    bench.adapter.start();
    EXPECT_TRUE(bench.adapter.requests().empty());
}
