// Drive commands against a virtual drive: the exact frame each command puts on
// the wire, the lines it prints, what the drive did with it, how a refusal is
// reported, and how the drive list is looked up.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "support.h"
#include "tessel/tessel.h"

using namespace testsupport;

namespace {

// Each expected frame head below spells this id low byte first, as 64 00, right after its first
// three bytes, so changing it means changing those strings too.
constexpr std::uint16_t kDrive = 100;  // 0x64

// A verbose Tessel on the virtual adapter with drive 100 on the bus, its
// constructor's lines already behind the capture's mark.
struct CommandRig {
    // Members are built in declaration order, whatever order is written here: the capture must
    // exist before the Tessel prints, and the bench before its folder roots are handed over.
    // Teardown runs backwards, so the Tessel goes while its bench still stands.
    explicit CommandRig(bool verbose = true) : tessel(orv::CAN_BAUD_1M, verbose, bench.folder.roots()) {
        drive = &bench.adapter.bus().addDrive(kDrive);
    }
    // Held by address: after a CAN config the drive answers to another id.
    sim::VirtualDrive& simDrive() { return *drive; }
    // Moves both baselines at once, the adapter's record and the printed text, so that setup
    // traffic does not count as the command's own. A test calls it after its setup and just before
    // the call it examines.
    void mark() {
        bench.adapter.clearRecord();
        printedBefore = out.text().size();
    }
    // Cuts the captured text at the saved length rather than clearing it; before the first mark
    // that length is 0, and the constructor's output would be included.
    std::vector<std::string> printedSinceMark() const { return lines(out.text().substr(printedBefore)); }

    CoutCapture out;
    AdapterBench bench;
    orv::Tessel tessel;
    // Starts null and is filled in the constructor's body, because the drive can be added to the
    // bus only once the bench has been built.
    sim::VirtualDrive* drive = nullptr;
    std::size_t printedBefore = 0;
};

// A 37-byte frame: the given head, zeros after it.
Bytes frame37(const std::string& head) {
    Bytes bytes = hex(head);
    bytes.resize(37, 0);
    return bytes;
}

// Appends the drive's id to the text, so the blink text ends in "ID = 100". It suits lines that
// close with the id; those with more text after it are written out in full.
std::string idLine(const char* text) { return std::string("[TESSEL] ") + text + std::to_string(kDrive); }

// One row of the command table. Preparation runs before the mark, the run is what gets judged, and
// the effect is checked after an acknowledged run. A null preparation means the command needs no
// setup.
struct CommandCase {
    const char* name;
    // The drive's number for the command, used to make it fail. It is the same byte that follows
    // the id in the frame head, for example 21 in the save frame.
    std::uint8_t identifier;
    std::function<void(CommandRig&)> prepare;
    std::function<bool(orv::Tessel&)> run;
    // Second byte counts what follows the two id bytes: 02 for a bare command such as blink, 03
    // with a one-byte argument, 06 with a float, and 0A for the CAN config.
    const char* frameHead;
    std::vector<std::string> okLines;
    std::vector<std::string> refusedLines;
    // What the call returns when the drive refuses with status 0. It is false for each command but
    // the diagnostic, which prints its text and returns true even then.
    bool refusedResult;
    // Gets the rig as well as the drive's state, because some commands must also change the host's
    // own entry for the drive, and others must leave it alone.
    std::function<bool(const sim::ApplicationState&, CommandRig&)> effect;
};

// CAN config comes last: afterwards the drive answers to another id and rate.
const std::vector<CommandCase>& commandCases() {
    static const std::string diagVersion = "[TESSEL] Library version: v2.1";
    // Built once, on the first call, and shared by the tests that loop over it, so rows must hold
    // no state of their own; whatever changes lives in the rig passed to them.
    static const std::vector<CommandCase> cases = {
        {"blink",
         0x00,
         nullptr,
         [](orv::Tessel& t) { return t.configDx45Blink(kDrive); },
         "04 02 01 64 00 00 00",
         {idLine("LEDs blining at ID = ")},
         {idLine("Blinking failed at ID = ")},
         false,
         [](const sim::ApplicationState& a, CommandRig&) { return a.blinkCount == 1; }},
        {"enable",
         0x01,
         nullptr,
         [](orv::Tessel& t) { return t.controlDx45Enable(kDrive, true); },
         "04 03 01 64 00 01 00 01",
         {idLine("Enabling successfull at ID = ")},
         {idLine("Enabling/Disabling failed at ID = ")},
         false,
         [](const sim::ApplicationState& a, CommandRig&) { return a.enabled; }},
        {"disable",
         0x01,
         [](CommandRig& r) {
             // A failed ASSERT here leaves just this lambda. The failure is recorded, but the
             // calling test carries on with a half-prepared rig.
             ASSERT_TRUE(r.tessel.addDx45(kDrive));
             ASSERT_TRUE(r.tessel.controlDx45Enable(kDrive, true));
             // Setting parameters raises regulatorsAdjusted on the host's entry. Without this step
             // the flag would be false from the start and the effect below would prove nothing
             // about the disable.
             r.tessel.getDx45FromList(kDrive).setVelocityControllerParams(1, 1, 1, 1);
         },
         [](orv::Tessel& t) { return t.controlDx45Enable(kDrive, false); },
         "04 03 01 64 00 01 00 00",
         {idLine("Disabling successfull at ID = ")},
         {idLine("Enabling/Disabling failed at ID = ")},
         false,
         [](const sim::ApplicationState& a, CommandRig& r) {
             // Checks both sides: the drive has switched off, and the host has forgotten its
             // regulators along with it.
             return !a.enabled && !r.tessel.getDx45FromList(kDrive).regulatorsAdjusted;
         }},
        {"mode",
         0x02,
         [](CommandRig& r) { ASSERT_TRUE(r.tessel.addDx45(kDrive)); },
         [](orv::Tessel& t) { return t.controlDx45Mode(kDrive, orv::VELOCITY); },
         "04 03 01 64 00 02 00 02",
         {idLine("Setting control mode successfull at ID = ")},
         {idLine("Setting control mode failed at ID = ")},
         false,
         [](const sim::ApplicationState& a, CommandRig& r) {
             // The number 2 is the last byte of the frame as the drive took it; the host's entry
             // must show the same mode once the drive has acknowledged.
             return a.controlMode == 2 && r.tessel.getDx45FromList(kDrive).getControlMode() == orv::VELOCITY;
         }},
        {"zero",
         0x03,
         nullptr,
         [](orv::Tessel& t) { return t.controlDx45SetEncoderZero(kDrive); },
         "04 02 01 64 00 03 00",
         {idLine("Setting new zero position successfull at ID = ")},
         {idLine("Setting new zero position failed at ID = ")},
         false,
         [](const sim::ApplicationState& a, CommandRig&) { return a.zeroPositionCount == 1; }},
        {"current limit",
         0x04,
         nullptr,
         [](orv::Tessel& t) { return t.configDx45SetCurrentLimit(kDrive, 2.5f); },
         "04 06 01 64 00 04 00 00 00 20 40",
         {idLine("Setting new current limit successfull at ID = ")},
         {idLine("Setting new current limit failed at ID = ")},
         false,
         [](const sim::ApplicationState& a, CommandRig&) { return a.currentLimit == 2.5f; }},
        {"save",
         0x21,
         nullptr,
         [](orv::Tessel& t) { return t.configDx45Save(kDrive); },
         "04 02 01 64 00 21 00",
         {idLine("Saving in flash successfull at ID = ")},
         {idLine("Saving in flash failed at ID = ")},
         false,
         [](const sim::ApplicationState& a, CommandRig&) { return a.saved.has_value(); }},
        {"diagnostic",
         0x69,
         nullptr,
         [](orv::Tessel& t) { return t.setupDx45Diagnostic(kDrive); },
         "04 02 01 64 00 69 00",
         {diagVersion, "[TESSEL] DIAG at ID = 100: Dx45 virtual drive OK"},
         {diagVersion, "[TESSEL] DIAG at ID = 100: Dx45 virtual drive OK"},
         true,
         [](const sim::ApplicationState&, CommandRig&) { return true; }},
        {"calibration",
         0x70,
         nullptr,
         [](orv::Tessel& t) { return t.setupDx45Calibration(kDrive); },
         "04 02 01 64 00 70 00",
         {idLine("Starting calibration at ID = ")},
         {idLine("Starting calibration failed at ID = ")},
         false,
         [](const sim::ApplicationState& a, CommandRig&) { return a.calibrationStarted; }},
        {"CAN config",
         0x20,
         [](CommandRig& r) { ASSERT_TRUE(r.tessel.addDx45(kDrive)); },
         [](orv::Tessel& t) { return t.configDx45Can(kDrive, 200, orv::CAN_BAUD_8M, 0); },
         "05 0A 01 64 00 20 00 C8 00 00 12 7A 00 00 00",
         {"[TESSEL] CAN config change successfull!", "[TESSEL] Drive ID = 100 was changed to ID = 200",
          "[TESSEL] It's baudrate is now 8Mbps", "[TESSEL] It's CAN timeout (watchdog) is now Disabled"},
         {"[TESSEL] CAN config change failed!"},
         false,
         [](const sim::ApplicationState& a, CommandRig& r) {
             // The host's list keeps the id it knew; only the drive changed.
             return a.can.id == 200 && a.can.rateMbps == 8 && a.can.watchdogMs == 0 && r.tessel.dx45s.size() == 1 &&
                    r.tessel.dx45s[0].canId == kDrive;
         }},
    };
    return cases;
}

}  // namespace

// Each command once acknowledged and once refused with status 0 by the drive.
TEST(DriveCommands, FramesLinesAndEffectsAcknowledgedAndRefused) {
    // Rows times two outcomes, each on a fresh rig, since a command such as the CAN config leaves
    // the drive unreachable under its first id.
    for (const CommandCase& c : commandCases()) {
        for (bool refused : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (refused ? " refused" : " acknowledged"));
            CommandRig rig;
            if (c.prepare) c.prepare(rig);
            // Set after the preparation, which may itself send the command under test: the disable
            // row first enables the drive through the same identifier 0x01, and that call has to
            // succeed.
            if (refused) rig.simDrive().failCommand(c.identifier, sim::CommandFailure::Status0);
            rig.mark();
            const bool result = c.run(rig.tessel);
            // Compares the whole list of requests, so a second frame or a resend after a refusal
            // fails the test as surely as a wrong byte. The same frame is expected whether or not
            // the drive accepts it.
            EXPECT_EQ(rig.bench.adapter.requests(), (std::vector<Bytes>{frame37(c.frameHead)}));
            if (refused) {
                EXPECT_EQ(result, c.refusedResult);
                EXPECT_EQ(rig.printedSinceMark(), c.refusedLines);
            } else {
                EXPECT_TRUE(result);
                EXPECT_EQ(rig.printedSinceMark(), c.okLines);
                // Reads the drive through the pointer held by the rig, which still works for the
                // CAN config row, where the drive has become 200.
                EXPECT_TRUE(c.effect(rig.simDrive().application(), rig));
            }
        }
    }
}

// A refused or unanswered mode change or disable leaves the host's model of
// the drive as it was: the loop must not start sending for a mode the drive
// never took, nor forget regulators the drive still holds.
TEST(DriveCommands, RefusalLeavesTheHostModelAlone) {
    // Covers both ways of not succeeding: an answer with status 0, and no answer from the drive at
    // all.
    for (sim::CommandFailure failure : {sim::CommandFailure::Status0, sim::CommandFailure::Silent}) {
        CommandRig rig;
        ASSERT_TRUE(rig.tessel.addDx45(kDrive));
        ASSERT_TRUE(rig.tessel.controlDx45Enable(kDrive, true));
        rig.tessel.getDx45FromList(kDrive).setVelocityControllerParams(1, 1, 1, 1);
        // Both failures are armed after the enable above. Armed earlier, they would stop that
        // enable, and the last check, that the drive is still enabled, could not hold.
        rig.simDrive().failCommand(0x02, failure);
        rig.simDrive().failCommand(0x01, failure);
        EXPECT_FALSE(rig.tessel.controlDx45Mode(kDrive, orv::VELOCITY));
        EXPECT_FALSE(rig.tessel.controlDx45Enable(kDrive, false));
        // Mode still IDLE and regulators still marked as given: the host's entry may change only
        // after the drive's acknowledgement, not on sending.
        const orv::Dx45& model = rig.tessel.getDx45FromList(kDrive);
        EXPECT_EQ(model.getControlMode(), orv::IDLE) << int(failure);
        EXPECT_TRUE(model.regulatorsAdjusted) << int(failure);
        EXPECT_TRUE(rig.simDrive().application().enabled) << int(failure);
    }
}

// Only the diagnostic tells "no reply at all" apart: any reply, even the
// adapter's refusal, counts for it.
TEST(DriveCommands, DiagnosticFailsOnlyWhenTheAdapterSaysNothing) {
    CommandRig rig;
    // Silences the adapter for kind 4, the first byte of the diagnostic's frame, so the host gets
    // no reply whatever, not even one reporting a failure. The version line is then not printed
    // either.
    rig.bench.adapter.faults().onKind(4, sim::Fault::silent());
    rig.mark();
    EXPECT_FALSE(rig.tessel.setupDx45Diagnostic(kDrive));
    EXPECT_EQ(rig.printedSinceMark(), (std::vector<std::string>{"[USB] Did not receive response from USB Device.",
                                                                idLine("Diagnostic failed at ID = ")}));
}

// Uses values that fill more than one byte, which the table's row does not: 300 travels as 2C 01,
// 2000000 as 80 84 1E 00, and 1000 as E8 03. A byte order slip in the id or the watchdog would
// show here.
TEST(DriveCommands, CanConfigWithAWatchdogSendsAndReportsIt) {
    CommandRig rig;
    ASSERT_TRUE(rig.tessel.addDx45(kDrive));
    rig.mark();
    EXPECT_TRUE(rig.tessel.configDx45Can(kDrive, 300, orv::CAN_BAUD_2M, 1000));
    EXPECT_EQ(rig.bench.adapter.requests(),
              (std::vector<Bytes>{frame37("05 0A 01 64 00 20 00 2C 01 80 84 1E 00 E8 03")}));
    EXPECT_EQ(rig.printedSinceMark(),
              (std::vector<std::string>{
                  "[TESSEL] CAN config change successfull!", "[TESSEL] Drive ID = 100 was changed to ID = 300",
                  "[TESSEL] It's baudrate is now 2Mbps", "[TESSEL] It's CAN timeout (watchdog) is now 1000ms"}));
    const sim::ApplicationState drive = rig.simDrive().application();
    EXPECT_EQ(drive.can.id, 300);
    EXPECT_EQ(drive.can.rateMbps, 2);
    EXPECT_EQ(drive.can.watchdogMs, 1000);
}

// Separates the two conditions for success. The reply carries status 1 but another kind, so
// checking the status alone would wrongly report the limit as set.
TEST(DriveCommands, CurrentLimitNeedsItsOwnKindBackEvenWithStatusOne) {
    CommandRig rig;
    rig.simDrive().failCommand(0x04, sim::CommandFailure::OtherKind);
    rig.mark();
    EXPECT_FALSE(rig.tessel.configDx45SetCurrentLimit(kDrive, 1.0f));
    EXPECT_EQ(rig.bench.adapter.replies().at(0).at(1), 1);  // the drive did say yes
    EXPECT_EQ(rig.printedSinceMark(), (std::vector<std::string>{idLine("Setting new current limit failed at ID = ")}));
}

// The watchdog has two bytes in the frame. Cut down to fit, 70000 would become 70000 - 65536 =
// 4464 ms, a valid-looking timeout nobody asked for, so the call must stop before anything is
// sent.
TEST(DriveCommands, WatchdogBeyondSixteenBitsIsRefusedBeforeSending) {
    CommandRig rig;
    rig.mark();
    EXPECT_FALSE(rig.tessel.configDx45Can(kDrive, 200, orv::CAN_BAUD_8M, 70000));
    EXPECT_TRUE(rig.bench.adapter.requests().empty());
    EXPECT_EQ(
        rig.printedSinceMark(),
        (std::vector<std::string>{"[TESSEL] CAN watchdog of 70000ms does not fit (at most 65535ms); nothing sent."}));
    // The drive still has its first id, which confirms that no part of the configuration was
    // applied.
    EXPECT_EQ(rig.simDrive().application().can.id, kDrive);
}

// An empty answer is still an answer: the call returns true, and the line keeps its prefix up to
// the space after the colon.
TEST(DriveCommands, DiagnosticWithEmptyTextEndsItsLineAfterTheColon) {
    CommandRig rig;
    rig.simDrive().setFixedAnswer(Bytes{});
    rig.mark();
    EXPECT_TRUE(rig.tessel.setupDx45Diagnostic(kDrive));
    EXPECT_EQ(rig.printedSinceMark(),
              (std::vector<std::string>{"[TESSEL] Library version: v2.1", "[TESSEL] DIAG at ID = 100: "}));
}

// With verbose off the drive still gets every command; only the diagnostic,
// which writes to std::cout itself, prints.
TEST(DriveCommands, VerboseOffLeavesOnlyTheDiagnosticLines) {
    CommandRig rig(false);
    // One rig serves the whole table here, so all preparations run first and their traffic falls
    // before the mark. Several of them add the same id again, which the list accepts.
    for (const CommandCase& c : commandCases()) {
        if (c.prepare) c.prepare(rig);
    }
    rig.mark();
    // Runs in table order on one drive, which works because the CAN config comes last; any command
    // after it would still be addressed to 100 and find nobody there.
    for (const CommandCase& c : commandCases()) EXPECT_TRUE(c.run(rig.tessel)) << c.name;
    // One frame for each row: switching the output off must not skip a command or send one twice.
    EXPECT_EQ(rig.bench.adapter.requests().size(), commandCases().size());
    EXPECT_EQ(rig.printedSinceMark(), (std::vector<std::string>{"[TESSEL] Library version: v2.1",
                                                                "[TESSEL] DIAG at ID = 100: Dx45 virtual drive OK"}));
}

// The mode change looks the drive up before sending, so a missing entry stops it early and the
// drive stays in mode 0. The disable tested next does this the other way round.
TEST(DriveCommands, ModeForAnIdNotOnTheListSendsNothing) {
    CommandRig rig;
    rig.mark();
    EXPECT_FALSE(rig.tessel.controlDx45Mode(kDrive, orv::POSITION));
    EXPECT_TRUE(rig.bench.adapter.requests().empty());
    EXPECT_EQ(rig.printedSinceMark(),
              (std::vector<std::string>{"[TESSEL] getDx45FromList(id): Id not found on the list!"}));
    EXPECT_EQ(rig.simDrive().application().controlMode, 0);
}

// The drive is disabled, but the host has no entry to forget its regulators in.
TEST(DriveCommands, DisableForAnIdNotOnTheListReachesTheDriveAndReportsTheMissingEntry) {
    CommandRig rig;
    ASSERT_TRUE(rig.tessel.controlDx45Enable(kDrive, true));
    rig.mark();
    // False here does not mean the drive refused. The success line comes first, then the lookup
    // fails, so the result reports the missing entry while the drive is already off.
    EXPECT_FALSE(rig.tessel.controlDx45Enable(kDrive, false));
    EXPECT_EQ(rig.bench.adapter.requests(), (std::vector<Bytes>{frame37("04 03 01 64 00 01 00 00")}));
    EXPECT_EQ(rig.printedSinceMark(),
              (std::vector<std::string>{idLine("Disabling successfull at ID = "),
                                        "[TESSEL] getDx45FromList(id): Id not found on the list!"}));
    EXPECT_FALSE(rig.simDrive().application().enabled);
}

// Lookup by id stops at the first match, so a duplicate entry goes stale: after these two calls it
// still says IDLE and still has its regulators marked, though the drive has moved on.
TEST(DriveCommands, AnIdRegisteredTwiceChangesOnlyTheFirstEntry) {
    CommandRig rig;
    ASSERT_TRUE(rig.tessel.addDx45(kDrive));
    ASSERT_TRUE(rig.tessel.addDx45(kDrive));
    ASSERT_EQ(rig.tessel.dx45s.size(), 2u);
    // Marks the regulators as given in both entries, so that the disable has something to clear in
    // each and the untouched second entry can be told apart.
    for (orv::Dx45& d : rig.tessel.dx45s) d.setPositionControllerParams(1, 2, 3, 4);

    ASSERT_TRUE(rig.tessel.controlDx45Mode(kDrive, orv::IMPEDANCE));
    ASSERT_TRUE(rig.tessel.controlDx45Enable(kDrive, false));
    EXPECT_EQ(rig.tessel.dx45s[0].getControlMode(), orv::IMPEDANCE);
    EXPECT_EQ(rig.tessel.dx45s[1].getControlMode(), orv::IDLE);
    EXPECT_FALSE(rig.tessel.dx45s[0].regulatorsAdjusted);
    EXPECT_TRUE(rig.tessel.dx45s[1].regulatorsAdjusted);
    EXPECT_EQ(rig.simDrive().application().controlMode, orv::IMPEDANCE);
}
