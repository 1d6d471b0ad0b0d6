// One fault matrix through the shipped binary: each step of an update, each
// fault the virtual adapter can show. Every row runs the real first-build
// flasher against a virtual adapter with virtual drives and checks
//  - the exit status and the last lines the tool prints;
//  - that the tool never says a drive was updated unless that drive's flash
//    holds the whole padded image;
//  - that it ends within the budgets it was given plus a margin;
//  - that the adapter's line gets back the settings it had before.
// The faulted request is found by its step in a clean run's record (the
// request numbering of a run is deterministic), never by a fixed number.
#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support.h"
#include "test_image.h"

using namespace testsupport;

namespace {

const std::string kComplete = "[TESSEL] Flashing Complete.";
const std::string kFailed = "[TESSEL] Update failed. Please check the connections and try again.";
const std::string kEmptyScan = "[TESSEL] Update failed. Please check the connections and try again";
const std::string kBootError = "[TESSEL] Error while sending boot command!";
const std::string kInitFailed = "[TESSEL] Bootloader mode could not be entered!";
const std::string kPageProgFailed = "[TESSEL] Error while sending page program command!" + kFailed;
const std::string kCrcFail = "[TESSEL] CRC fail!";
const std::string kBothUpdated = "[TESSEL] Update successful for drives: [10] [11] ";

// The drives run their application at 2 Mbit/s and the tool is asked for
// 2M, so a data-rate step that goes wrong would leave them out of reach.
constexpr int kRateMbps = 2;
const std::vector<std::string> kOneDriveArgs{"--id", "10", "--baud", "2M"};
const std::vector<std::string> kAllDrivesArgs{"--all", "--baud", "2M"};

enum class Form { OneDrive, AllDrives };

enum class Step {
    AdapterReset,
    DataRate,  // the user's rate, set when the adapter is opened
    Enter,
    Init,
    PageProgram,
    ChunkFirstPage,   // page 0, chunk 0
    ChunkMiddlePage,  // the middle page, chunk 16
    ChunkLastPage,    // the last page, chunk 31 (zero fill only)
    Write,            // the middle page's write command
    Boot,
    RateBack,  // the switch back to the user's rate after the first drive
    Scan,
};

enum class FaultName { Silent, OtherKind, Status0, Partial, SplitPastQuiet, Late, Extra, Over512, Vanish };

const char* nameOf(Step step) {
    switch (step) {
        case Step::AdapterReset: return "AdapterReset";
        case Step::DataRate: return "DataRate";
        case Step::Enter: return "Enter";
        case Step::Init: return "Init";
        case Step::PageProgram: return "PageProgram";
        case Step::ChunkFirstPage: return "ChunkFirstPage";
        case Step::ChunkMiddlePage: return "ChunkMiddlePage";
        case Step::ChunkLastPage: return "ChunkLastPage";
        case Step::Write: return "Write";
        case Step::Boot: return "Boot";
        case Step::RateBack: return "RateBack";
        case Step::Scan: return "Scan";
    }
    return "?";
}

const char* nameOf(FaultName fault) {
    switch (fault) {
        case FaultName::Silent: return "Silent";
        case FaultName::OtherKind: return "OtherKind";
        case FaultName::Status0: return "Status0";
        case FaultName::Partial: return "Partial";
        case FaultName::SplitPastQuiet: return "SplitPastQuiet";
        case FaultName::Late: return "Late";
        case FaultName::Extra: return "Extra";
        case FaultName::Over512: return "Over512";
        case FaultName::Vanish: return "Vanish";
    }
    return "?";
}

Form formOf(Step step) { return step == Step::RateBack || step == Step::Scan ? Form::AllDrives : Form::OneDrive; }

// The time-out the tool gives the step's exchange, in ms.
int budgetMs(Step step) {
    switch (step) {
        case Step::AdapterReset: return 100;
        case Step::DataRate:
        case Step::Init:
        case Step::RateBack: return 50;
        case Step::Enter: return 1000;
        case Step::Scan: return 2500;
        default: return 500;
    }
}

// Past the step's budget: the reply (or its rest) comes when the tool has
// stopped waiting for it.
int beyondBudgetMs(Step step) { return budgetMs(step) + 300; }

sim::Fault faultFor(FaultName name, Step step) {
    switch (name) {
        case FaultName::Silent: return sim::Fault::silent();
        case FaultName::OtherKind: return sim::Fault::otherKindReply();
        case FaultName::Status0: return sim::Fault::status0();
        // The first half in time, the rest after the budget.
        case FaultName::Partial: return sim::Fault::inPieces(2, beyondBudgetMs(step) * 1000);
        // Gaps of 20 ms, far past the 100 us quiet window after a short USB
        // packet (no piece of these replies fills a whole packet), and past
        // what a loaded machine holds the flasher (and the pty's hand-over)
        // back before it reads the first piece: with 5 ms gaps a busy
        // machine let it find two pieces waiting now and then.
        case FaultName::SplitPastQuiet: return sim::Fault::inPieces(3, 20000);
        case FaultName::Late: return sim::Fault::late(beyondBudgetMs(step));
        // More than a drive frame's 66 bytes, less than a USB packet pair.
        case FaultName::Extra: return sim::Fault::oversize(70);
        case FaultName::Over512: return sim::Fault::oversize(600);
        case FaultName::Vanish: return sim::Fault::vanish();
    }
    return sim::Fault::silent();
}

// How a row ends, as the tool's rules give it.
enum class Outcome {
    Updated,          // status 0, "Flashing Complete.", drive 10 holds the image
    BootError,        // the boot error line, then "Flashing Complete.", status 0
    InitFails,        // no bootloader found: status 255
    PageProgFails,    // status 255
    ChunkFails,       // "Sending Page n failed!" for the faulted page, status 255
    CrcFails,         // status 255
    BothUpdated,      // all-drives: the summary lists 10 and 11, status 0
    SecondFails,      // all-drives: 10 updated, 11 failed, status 0
    FirstFound,       // all-drives: the scan listed 10 only, and it was updated, status 0
    FirstFoundFails,  // all-drives: the scan listed 10 only, and its update failed, status 0
    EmptyScan,        // all-drives: the empty-scan line, status 255
};

struct Row {
    Step step;
    FaultName fault;
    Outcome outcome;
    const char* note;  // why this outcome, where the rules leave it open
};

// Faults on a request the adapter acts on before it answers (reset, data
// rate) change only what the tool hears; the adapter did the work anyway.
// Pairs left out cannot differ from a row that is in, as each says.
const Row kRows[] = {
    // Adapter reset: the tool only asks whether a reply came and goes on
    // either way, so a reply of another kind, status 0 or extra bytes cannot
    // differ from a clean one (left out). A late or split reply is left
    // over, and discarded before the next request that awaits a reply.
    {Step::AdapterReset, FaultName::Silent, Outcome::Updated, "\"Reset failed!\", then goes on"},
    {Step::AdapterReset, FaultName::Partial, Outcome::Updated, "rest arrives late, discarded"},
    {Step::AdapterReset, FaultName::SplitPastQuiet, Outcome::Updated, "rest discarded"},
    {Step::AdapterReset, FaultName::Late, Outcome::Updated,
     "the rate reply waits behind it and misses its 50 ms: the rate message, then the update"},
    {Step::AdapterReset, FaultName::Over512, Outcome::Updated, "bytes past 512 are not taken for the next reply"},
    {Step::AdapterReset, FaultName::Vanish, Outcome::InitFails, "every later write fails"},
    // Data rate: a failed switch is reported and tolerated; the virtual
    // adapter switched all the same, so the drive stays reachable. Another
    // kind fails the same "2, 1" test as status 0 (left out); 70 bytes that
    // begin 2, 1 pass it like a clean reply (left out).
    {Step::DataRate, FaultName::Silent, Outcome::Updated, "rate message, adapter switched anyway"},
    {Step::DataRate, FaultName::Status0, Outcome::Updated, "as Silent"},
    {Step::DataRate, FaultName::Partial, Outcome::Updated, "as Silent; rest discarded"},
    {Step::DataRate, FaultName::SplitPastQuiet, Outcome::Updated, "as Silent; rest discarded"},
    {Step::DataRate, FaultName::Late, Outcome::Updated,
     "comes while the enter command waits, whose result only decides its error line"},
    {Step::DataRate, FaultName::Over512, Outcome::Updated, "bytes past 512 are not taken for the next reply"},
    {Step::DataRate, FaultName::Vanish, Outcome::InitFails, "every later write fails"},
    // Enter: a failure is reported and the init command decides. Another
    // kind and extra bytes fail the pass-through as status 0 does, and only
    // decide the same error line (left out).
    {Step::Enter, FaultName::Silent, Outcome::Updated, "enter error line, drive restarted all the same"},
    {Step::Enter, FaultName::Status0, Outcome::Updated, "as Silent"},
    {Step::Enter, FaultName::Partial, Outcome::InitFails,
     "the adapter is still sending the rest 1.3 s on, when the 50 ms of the init command are over"},
    {Step::Enter, FaultName::SplitPastQuiet, Outcome::Updated, "rest discarded"},
    {Step::Enter, FaultName::Late, Outcome::Updated, "comes within the 500 ms pause after it, discarded"},
    {Step::Enter, FaultName::Over512, Outcome::Updated, "as Silent; bytes past 512 discarded"},
    {Step::Enter, FaultName::Vanish, Outcome::InitFails, "every later write fails"},
    // Init: anything but "OK" ends the update. Every fault is a row here:
    // each takes its own test of the pass-through (kind, status, length).
    {Step::Init, FaultName::Silent, Outcome::InitFails, ""},
    {Step::Init, FaultName::OtherKind, Outcome::InitFails, ""},
    {Step::Init, FaultName::Status0, Outcome::InitFails, ""},
    {Step::Init, FaultName::Partial, Outcome::InitFails, ""},
    {Step::Init, FaultName::SplitPastQuiet, Outcome::InitFails, ""},
    {Step::Init, FaultName::Late, Outcome::InitFails, ""},
    {Step::Init, FaultName::Extra, Outcome::InitFails, "longer than a drive's answer can be"},
    {Step::Init, FaultName::Over512, Outcome::InitFails, ""},
    {Step::Init, FaultName::Vanish, Outcome::InitFails, ""},
    // Page program: anything but "OK" ends the update.
    {Step::PageProgram, FaultName::Silent, Outcome::PageProgFails, ""},
    {Step::PageProgram, FaultName::OtherKind, Outcome::PageProgFails, ""},
    {Step::PageProgram, FaultName::Status0, Outcome::PageProgFails, ""},
    {Step::PageProgram, FaultName::Partial, Outcome::PageProgFails, ""},
    {Step::PageProgram, FaultName::SplitPastQuiet, Outcome::PageProgFails, ""},
    {Step::PageProgram, FaultName::Late, Outcome::PageProgFails, ""},
    {Step::PageProgram, FaultName::Extra, Outcome::PageProgFails, ""},
    {Step::PageProgram, FaultName::Over512, Outcome::PageProgFails, ""},
    {Step::PageProgram, FaultName::Vanish, Outcome::PageProgFails, ""},
    // Chunks: the first page (nothing programmed yet) with every fault; the
    // middle page (after whole pages) and the last page (zero fill after the
    // image's end, the very last chunk) with the faults that depend on time
    // or end the link. Another kind, status 0, extra bytes and over 512 take
    // the same tests there as on the first page (left out).
    {Step::ChunkFirstPage, FaultName::Silent, Outcome::ChunkFails, ""},
    {Step::ChunkFirstPage, FaultName::OtherKind, Outcome::ChunkFails, ""},
    {Step::ChunkFirstPage, FaultName::Status0, Outcome::ChunkFails, ""},
    {Step::ChunkFirstPage, FaultName::Partial, Outcome::ChunkFails, ""},
    {Step::ChunkFirstPage, FaultName::SplitPastQuiet, Outcome::ChunkFails, ""},
    {Step::ChunkFirstPage, FaultName::Late, Outcome::ChunkFails, ""},
    {Step::ChunkFirstPage, FaultName::Extra, Outcome::ChunkFails, ""},
    {Step::ChunkFirstPage, FaultName::Over512, Outcome::ChunkFails, ""},
    {Step::ChunkFirstPage, FaultName::Vanish, Outcome::ChunkFails, ""},
    {Step::ChunkMiddlePage, FaultName::Silent, Outcome::ChunkFails, ""},
    {Step::ChunkMiddlePage, FaultName::Partial, Outcome::ChunkFails, ""},
    {Step::ChunkMiddlePage, FaultName::SplitPastQuiet, Outcome::ChunkFails, ""},
    {Step::ChunkMiddlePage, FaultName::Late, Outcome::ChunkFails, ""},
    {Step::ChunkMiddlePage, FaultName::Vanish, Outcome::ChunkFails, ""},
    {Step::ChunkLastPage, FaultName::Silent, Outcome::ChunkFails, ""},
    {Step::ChunkLastPage, FaultName::Partial, Outcome::ChunkFails, ""},
    {Step::ChunkLastPage, FaultName::SplitPastQuiet, Outcome::ChunkFails, ""},
    {Step::ChunkLastPage, FaultName::Late, Outcome::ChunkFails, ""},
    {Step::ChunkLastPage, FaultName::Vanish, Outcome::ChunkFails, ""},
    // The middle page's write command: anything but "OK" ends the update.
    {Step::Write, FaultName::Silent, Outcome::CrcFails, ""},
    {Step::Write, FaultName::OtherKind, Outcome::CrcFails, ""},
    {Step::Write, FaultName::Status0, Outcome::CrcFails, ""},
    {Step::Write, FaultName::Partial, Outcome::CrcFails, ""},
    {Step::Write, FaultName::SplitPastQuiet, Outcome::CrcFails, ""},
    {Step::Write, FaultName::Late, Outcome::CrcFails, ""},
    {Step::Write, FaultName::Extra, Outcome::CrcFails, ""},
    {Step::Write, FaultName::Over512, Outcome::CrcFails, ""},
    {Step::Write, FaultName::Vanish, Outcome::CrcFails, ""},
    // Boot: reported, and the update still counts, as the tool's rules say:
    // every page was written and checked by then. Another kind and extra
    // bytes fail the pass-through as status 0 does (left out).
    {Step::Boot, FaultName::Silent, Outcome::BootError, ""},
    {Step::Boot, FaultName::Status0, Outcome::BootError, ""},
    {Step::Boot, FaultName::Partial, Outcome::BootError, ""},
    {Step::Boot, FaultName::SplitPastQuiet, Outcome::BootError, ""},
    {Step::Boot, FaultName::Late, Outcome::BootError, ""},
    {Step::Boot, FaultName::Over512, Outcome::BootError, ""},
    {Step::Boot, FaultName::Vanish, Outcome::BootError, "the drive got the command before the adapter went"},
    // The switch back between drives: its result is ignored, and the virtual
    // adapter switched all the same. Another kind fails the same test as
    // status 0; extra bytes pass it; a partial or split reply cannot differ
    // from a late one, as the 1 s pause after it outlasts any rest (left out).
    {Step::RateBack, FaultName::Silent, Outcome::BothUpdated, ""},
    {Step::RateBack, FaultName::Status0, Outcome::BothUpdated, ""},
    {Step::RateBack, FaultName::Late, Outcome::BothUpdated, "comes in the 1 s pause, discarded"},
    {Step::RateBack, FaultName::Over512, Outcome::BothUpdated, "bytes past 512 are not taken for the next reply"},
    {Step::RateBack, FaultName::Vanish, Outcome::SecondFails, "the run goes on; the summary says which failed"},
    // The scan: nothing usable means the empty-scan end.
    {Step::Scan, FaultName::Silent, Outcome::EmptyScan, ""},
    {Step::Scan, FaultName::OtherKind, Outcome::EmptyScan, "only a reply of the scan's own kind is taken"},
    {Step::Scan, FaultName::Status0, Outcome::EmptyScan, "no id left in the reply"},
    {Step::Scan, FaultName::Partial, Outcome::FirstFoundFails,
     "chosen: the id that came in time is listed; the adapter, still sending the rest, "
     "answers none of drive 10's first exchanges in time, and the summary says so"},
    {Step::Scan, FaultName::SplitPastQuiet, Outcome::FirstFound,
     "chosen: the id that came in time is updated, the rest of the reply is discarded"},
    {Step::Scan, FaultName::Late, Outcome::EmptyScan, ""},
    {Step::Scan, FaultName::Extra, Outcome::BothUpdated, "the list ends at its zero id: the filler is not read"},
    {Step::Scan, FaultName::Over512, Outcome::BothUpdated, "the list ends at its zero id: the filler is not read"},
    {Step::Scan, FaultName::Vanish, Outcome::EmptyScan, ""},
};

// --- The virtual setting of each form ------------------------------------

struct Bench {
    sim::VirtualAdapter adapter;
    std::map<std::uint16_t, sim::VirtualDrive*> drives;
};

void addDrives(Bench& bench, Form form) {
    const std::vector<std::uint16_t> ids =
        form == Form::OneDrive ? std::vector<std::uint16_t>{10} : std::vector<std::uint16_t>{10, 11};
    for (std::uint16_t id : ids) {
        sim::VirtualDrive& drive = bench.adapter.bus().addDrive(id, kRateMbps);
        // Answers the enter command, so that its reply can be faulted too.
        drive.setEnterResponse(sim::EnterResponse::Acknowledge);
        bench.drives[id] = &drive;
    }
}

const std::vector<std::string>& argsOf(Form form) { return form == Form::OneDrive ? kOneDriveArgs : kAllDrivesArgs; }

struct CleanRun {
    std::vector<Bytes> requests;
    double seconds = 0;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A fault-free run of `form`, once per process: its record numbers the steps.
const CleanRun& cleanRun(Form form) {
    static std::map<Form, CleanRun> runs;
    auto found = runs.find(form);
    if (found != runs.end()) return found->second;
    Bench bench;
    addDrives(bench, form);
    bench.adapter.start();
    const auto started = std::chrono::steady_clock::now();
    const sim::RunResult run = runFlasher(FLASHER_FIRST, argsOf(form), sim::defaultLayout(bench.adapter.slavePath()));
    CleanRun clean;
    clean.seconds = secondsSince(started);
    EXPECT_EQ(run.exitStatus, 0) << "clean run\n" << run.out;
    clean.requests = bench.adapter.requests();
    return runs.emplace(form, clean).first->second;
}

// --- Finding a step's request in a record ---------------------------------

bool isDriveCommand(const Bytes& r, std::uint8_t command) {
    return isDriveFrame(r) && r.size() > 5 && r[1] == 5 && r[5] == command;
}
bool isEnter(const Bytes& r) { return isDriveFrame(r) && r.size() > 5 && r[1] == 2 && r[5] == 0x13; }
bool isChunk(const Bytes& r) { return isDriveFrame(r) && r.size() > 1 && r[1] == 64; }
std::uint16_t addressedId(const Bytes& r) { return std::uint16_t(r[3] | (r[4] << 8)); }

constexpr std::size_t kChunksPerPage = 32;

// 1-based number of the `nth` (0-based) request that satisfies `is`; 0 if none.
std::size_t numberOf(const std::vector<Bytes>& requests, const std::function<bool(const Bytes&)>& is,
                     std::size_t nth = 0) {
    for (std::size_t i = 0; i < requests.size(); ++i)
        if (is(requests[i]) && nth-- == 0) return i + 1;
    return 0;
}

std::size_t pagesIn(const std::vector<Bytes>& requests) {
    return std::size_t(std::count_if(requests.begin(), requests.end(), isChunk)) / kChunksPerPage;
}

std::size_t middlePage(const std::vector<Bytes>& requests) { return pagesIn(requests) / 2; }

// The page a chunk step faults (for the failure line).
std::size_t faultedPage(Step step, const std::vector<Bytes>& requests) {
    if (step == Step::ChunkMiddlePage) return middlePage(requests);
    if (step == Step::ChunkLastPage) return pagesIn(requests) - 1;
    return 0;
}

std::size_t requestNumberOf(Step step, const std::vector<Bytes>& requests) {
    const auto kindIs = [](std::uint8_t kind) { return [kind](const Bytes& r) { return !r.empty() && r[0] == kind; }; };
    switch (step) {
        case Step::AdapterReset: return numberOf(requests, kindIs(9));
        case Step::DataRate: return numberOf(requests, kindIs(2));
        case Step::Enter: return numberOf(requests, isEnter);
        case Step::Init: return numberOf(requests, [](const Bytes& r) { return isDriveCommand(r, 0xA1); });
        case Step::PageProgram: return numberOf(requests, [](const Bytes& r) { return isDriveCommand(r, 0xA2); });
        case Step::ChunkFirstPage: return numberOf(requests, isChunk, 0);
        case Step::ChunkMiddlePage: return numberOf(requests, isChunk, middlePage(requests) * kChunksPerPage + 16);
        case Step::ChunkLastPage: return numberOf(requests, isChunk, pagesIn(requests) * kChunksPerPage - 1);
        case Step::Write:
            return numberOf(
                requests, [](const Bytes& r) { return isDriveCommand(r, 0xA4); }, middlePage(requests));
        case Step::Boot: return numberOf(requests, [](const Bytes& r) { return isDriveCommand(r, 0xA3); });
        case Step::RateBack: {
            // The first rate frame after the first drive's last exchange.
            std::size_t lastOfFirst = 0;
            for (std::size_t i = 0; i < requests.size(); ++i)
                if (isDriveFrame(requests[i]) && addressedId(requests[i]) == 10) lastOfFirst = i + 1;
            for (std::size_t i = lastOfFirst; i < requests.size(); ++i)
                if (requests[i][0] == 2) return i + 1;
            return 0;
        }
        case Step::Scan: return numberOf(requests, kindIs(1));
    }
    return 0;
}

// --- What each outcome looks like ----------------------------------------

struct Expected {
    int status;
    std::vector<std::string> lastLines;
    std::vector<std::uint16_t> updated;  // drives that must hold the image
};

Expected expectedFor(const Row& row, const std::vector<Bytes>& cleanRequests) {
    switch (row.outcome) {
        case Outcome::Updated: return {0, {kComplete}, {10}};
        case Outcome::BootError: return {0, {kBootError, kComplete}, {10}};
        case Outcome::InitFails: return {255, {kInitFailed, kFailed}, {}};
        case Outcome::PageProgFails: return {255, {kPageProgFailed}, {}};
        case Outcome::ChunkFails:
            return {
                255,
                {"[TESSEL] Sending Page " + std::to_string(faultedPage(row.step, cleanRequests)) + " failed!", kFailed},
                {}};
        case Outcome::CrcFails: return {255, {kCrcFail, kFailed}, {}};
        case Outcome::BothUpdated: return {0, {"[TESSEL] Summary:", kBothUpdated}, {10, 11}};
        case Outcome::SecondFails:
            return {0,
                    {"[TESSEL] Summary:", "[TESSEL] Update successful for drives: [10] ",
                     "[TESSEL] Update failed for drives: [11] "},
                    {10}};
        case Outcome::FirstFound:
            return {0, {"[TESSEL] Summary:", "[TESSEL] Update successful for drives: [10] "}, {10}};
        case Outcome::FirstFoundFails:
            return {0,
                    {"[TESSEL] Summary:", "[TESSEL] Update successful for drives: ",
                     "[TESSEL] Update failed for drives: [10] "},
                    {}};
        case Outcome::EmptyScan: return {255, {kEmptyScan}, {}};
    }
    return {};
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whatever the row: a drive the tool calls updated holds the whole image.
void expectNoFalseClaims(const std::vector<std::string>& out, Form form, const Bench& bench, const Bytes& image) {
    for (const auto& [id, drive] : bench.drives) {
        const bool claimed = form == Form::OneDrive
                                 ? contains(out, kComplete)
                                 : contains(out, "[TESSEL] Drive [" + std::to_string(id) + "] updated successfully");
        if (claimed) {
            EXPECT_TRUE(drive->flash() == image)
                << "drive " << id << " called updated, holds " << drive->flash().size() << " bytes, "
                << drive->programmedPages().size() << " pages programmed";
        }
    }
}

// The longest the tool may take: the clean run, the faulted step's budget
// and the delay the fault adds (a partial reply's rest, a late reply), and
// a generous margin for a busy machine.
double allowedSeconds(const Row& row, double cleanSeconds) {
    constexpr double kMarginSeconds = 10.0;
    return cleanSeconds + (budgetMs(row.step) + beyondBudgetMs(row.step)) / 1000.0 + kMarginSeconds;
}

// One row: ends as the tool's rules say, within its budgets, with the line
// restored, and claims no update it did not make.
void runRow(const Row& row, const CleanRun& clean) {
    SCOPED_TRACE(std::string(nameOf(row.step)) + " x " + nameOf(row.fault) + (*row.note ? ": " : "") + row.note);
    const Form form = formOf(row.step);
    const std::size_t number = requestNumberOf(row.step, clean.requests);
    ASSERT_GT(number, 0u) << "step not found in the clean run";

    Bench bench;
    addDrives(bench, form);
    bench.adapter.faults().onRequest(number, faultFor(row.fault, row.step));
    bench.adapter.start();
    termios before{};
    ASSERT_EQ(tcgetattr(bench.adapter.slaveFd(), &before), 0);
    before.c_cflag |= HUPCL;  // so that the tool clearing it is visible
    ASSERT_EQ(tcsetattr(bench.adapter.slaveFd(), TCSANOW, &before), 0);

    const double allowed = allowedSeconds(row, clean.seconds);
    const auto started = std::chrono::steady_clock::now();
    const sim::RunResult run = runFlasher(FLASHER_FIRST, argsOf(form), sim::defaultLayout(bench.adapter.slavePath()),
                                          int(allowed * 1000) + 5000);
    const double took = secondsSince(started);

    ASSERT_TRUE(run.launched) << run.setupError;
    EXPECT_FALSE(run.timedOut) << "killed after " << took << " s\n" << run.out;
    EXPECT_LE(took, allowed) << "clean run took " << clean.seconds << " s";

    const Expected expected = expectedFor(row, clean.requests);
    const std::vector<std::string> out = lines(run.out);
    EXPECT_EQ(run.exitStatus, expected.status) << run.out;
    EXPECT_EQ(lastLines(out, expected.lastLines.size()), expected.lastLines) << run.out;

    const Bytes image = paddedToPages(readFile(IMAGE_FIRST));
    ASSERT_FALSE(image.empty());
    expectNoFalseClaims(out, form, bench, image);
    for (std::uint16_t id : expected.updated)
        EXPECT_TRUE(bench.drives.at(id)->flash() == image) << "drive " << id << " should hold the image";
    const std::vector<Bytes> requests = bench.adapter.requests();
    ASSERT_GE(requests.size(), number) << "the faulted request never went out";
    EXPECT_EQ(toHex(requests[number - 1]), toHex(clean.requests[number - 1]))
        << "request " << number << " is not the step's request of the clean run";

    // A vanished adapter has closed its own end of the line: there is no
    // line left whose settings could be read back.
    if (row.fault == FaultName::Vanish) return;
    termios after{};
    ASSERT_EQ(tcgetattr(bench.adapter.slaveFd(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag & ~tcflag_t(HUPCL));
}

// One test per step, its rows in turn: the clean run that numbers the
// requests is made once per process, and ctest runs each test in a process
// of its own.
void PrintTo(Step step, std::ostream* out) { *out << nameOf(step); }

class FaultMatrix : public ::testing::TestWithParam<Step> {};

TEST_P(FaultMatrix, EachFaultOnTheStep) {
    const Step step = GetParam();
    const CleanRun& clean = cleanRun(formOf(step));
    ASSERT_FALSE(clean.requests.empty());
    int rows = 0;
    for (const Row& row : kRows) {
        if (row.step != step) continue;
        ++rows;
        runRow(row, clean);
    }
    EXPECT_GT(rows, 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, FaultMatrix,
                         ::testing::Values(Step::AdapterReset, Step::DataRate, Step::Enter, Step::Init,
                                           Step::PageProgram, Step::ChunkFirstPage, Step::ChunkMiddlePage,
                                           Step::ChunkLastPage, Step::Write, Step::Boot, Step::RateBack, Step::Scan),
                         [](const ::testing::TestParamInfo<Step>& info) { return std::string(nameOf(info.param)); });

}  // namespace
