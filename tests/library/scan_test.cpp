// Bus scan and drive list through the virtual adapter: which ids a ping reply
// yields and what it prints, registering drives (the bytes the adapter saw,
// its refusals, the 14-drive limit) and finding a registered drive.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "support.h"
#include "tessel/tessel.h"

using namespace testsupport;

namespace {

// Captured lines are compared with this one whole, so it has to match to the character, including
// no space after "ID.".
const std::string INVALID_ID_LINE =
    "[TESSEL] Error! This ID is invalid! Probably two or more drives share same ID.Communication will most likely "
    "be broken until IDs are unique!";
const std::string NOT_FOUND = "getDx45FromList(id): Id not found on the list!";

// A ping reply: kind 1, then each id as 16-bit little-endian.
Bytes pingReply(const std::vector<std::uint16_t>& ids) {
    // The id at index n lands at offsets 1 + 2n and 2 + 2n: 3000 is 0x0BB8 and goes in as B8 0B.
    // With no ids the reply is the kind byte alone.
    Bytes reply{1};
    for (std::uint16_t id : ids) {
        reply.push_back(std::uint8_t(id & 0xFF));
        reply.push_back(std::uint8_t(id >> 8));
    }
    return reply;
}

// The hex digits come in as text, so the expectation does not repeat the conversion under test:
// idLine(2, 3000, "bb8") gives "[TESSEL] 2: ID = 3000 (0xbb8)".
std::string idLine(int number, int id, const char* hexDigits) {
    return "[TESSEL] " + std::to_string(number) + ": ID = " + std::to_string(id) + " (0x" + hexDigits + ")";
}

// A Tessel on a fresh virtual adapter whose record starts after construction.
struct ScanBench {
    explicit ScanBench(bool verbose) : tessel(orv::CAN_BAUD_1M, verbose, bench.folder.roots()) {
        // Drops the requests the constructor sent, so a test can compare the whole record with its
        // own calls.
        bench.adapter.clearRecord();
    }
    // Must stay declared above `tessel`: members are built in this order and destroyed in reverse,
    // so the adapter and its folder exist before the Tessel connects and outlast its destructor.
    AdapterBench bench;
    orv::Tessel tessel;
};

// What one call printed: the captured text grown since `before`.
std::vector<std::string> printedSince(const CoutCapture& out, std::size_t before) {
    // `before` must be a length taken earlier from this same capture; substr throws if it lies
    // past the end of the text.
    return lines(out.text().substr(before));
}

}  // namespace

TEST(Ping, RepliesYieldTheirIdsAndLines) {
    struct Case {
        const char* label;
        std::optional<Bytes> rawReply;  // nullopt: the virtual bus answers
        bool silent;
        // What ping() returns, which can differ from what it prints: one id above 2047 empties the
        // whole result, though the lines still list the ids up to and including that one.
        std::vector<std::uint16_t> ids;
        std::vector<std::string> verboseLines;  // after "Starting pinging drives..."
        std::vector<std::string> linkLines;     // printed with or without verbose
    };
    std::vector<std::string> twelveLines{"[TESSEL] Found drives."};
    const char* twelveHex[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "a", "b", "7ff"};
    const std::vector<std::uint16_t> twelve{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 2047};
    // Printed numbers start at 1, the array at 0: n = 11 gives "[TESSEL] 12: ID = 2047 (0x7ff)".
    for (int n = 0; n < 12; ++n) twelveLines.push_back(idLine(n + 1, twelve[size_t(n)], twelveHex[n]));
    std::vector<std::uint16_t> thirteen = twelve;
    thirteen.push_back(500);  // at offsets 25 and 26: never read

    // The order matters, because all cases run on one Tessel. The short reply has to follow {2047,
    // 2048}, sent as 01 FF 07 00 08: if byte 4 kept its 08, the id read would be 0x08C8 = 2248
    // instead of 200, and the scan would count as invalid.
    const Case cases[] = {
        {"the virtual bus at 1 Mbit/s",
         std::nullopt,
         false,
         {100, 200},
         {"[TESSEL] Found drives.", idLine(1, 100, "64"), idLine(2, 200, "c8")},
         {}},
        {"twelve ids and a thirteenth", pingReply(thirteen), false, twelve, twelveLines, {}},
        {"first id zero", pingReply({0, 100}), false, {}, {"[TESSEL] No drives found."}, {}},
        {"a zero ends the list",
         pingReply({100, 0, 200}),
         false,
         {100},
         {"[TESSEL] Found drives.", idLine(1, 100, "64")},
         {}},
        {"an id above 2047",
         pingReply({100, 3000, 200}),
         false,
         {},
         {"[TESSEL] Found drives.", idLine(1, 100, "64"), idLine(2, 3000, "bb8"), INVALID_ID_LINE},
         {}},
        {"2047 valid, 2048 not",
         pingReply({2047, 2048}),
         false,
         {},
         {"[TESSEL] Found drives.", idLine(1, 2047, "7ff"), idLine(2, 2048, "800"), INVALID_ID_LINE},
         {}},
        // Follows a reply whose byte 4 was 0x08: only a cleared buffer reads 200 here.
        {"a short reply: bytes it does not reach read as zero",
         Bytes{1, 100, 0, 200},
         false,
         {100, 200},
         {"[TESSEL] Found drives.", idLine(1, 100, "64"), idLine(2, 200, "c8")},
         {}},
        {"no reply", std::nullopt, true, {}, {}, {"[USB] Did not receive response from USB Device."}},
    };
    for (bool verbose : {true, false}) {
        ScanBench scan(verbose);
        scan.bench.adapter.bus().addDrive(100);
        scan.bench.adapter.bus().addDrive(300, 2);  // not heard at 1 Mbit/s
        scan.bench.adapter.bus().addDrive(200);
        // One capture serves all the cases, so each one measures its own output from `before`.
        CoutCapture out;
        for (const Case& c : cases) {
            const std::string label = std::string(c.label) + (verbose ? ", verbose" : ", quiet");
            scan.bench.adapter.setRawPingReply(c.rawReply);
            // The one silent case is last in the table and each verbose setting gets a new bench,
            // so this fault cannot reach another case.
            if (c.silent) scan.bench.adapter.faults().onKind(1, sim::Fault::silent());
            scan.bench.adapter.clearRecord();
            const std::size_t before = out.text().size();

            EXPECT_EQ(scan.tessel.ping(), c.ids) << label;

            // Whole lists are compared, so a missing, extra or misplaced line fails. For the
            // unanswered ping, verbose expects the starting line and then the [USB] line, quiet
            // the [USB] line alone.
            std::vector<std::string> expected;
            if (verbose) {
                expected.push_back("[TESSEL] Starting pinging drives...");
                expected.insert(expected.end(), c.verboseLines.begin(), c.verboseLines.end());
            }
            expected.insert(expected.end(), c.linkLines.begin(), c.linkLines.end());
            EXPECT_EQ(printedSince(out, before), expected) << label;
            // Exactly one request per case: ping() does not ask again after silence or an invalid
            // id.
            EXPECT_EQ(scan.bench.adapter.requests(), std::vector<Bytes>{hex("01 00")}) << label;
        }
    }
}

TEST(AddDx45, RegistersTheDriveTheAdapterAccepted) {
    ScanBench scan(true);
    scan.bench.adapter.bus().addDrive(0x0123);
    CoutCapture out;

    EXPECT_TRUE(scan.tessel.addDx45(0x0123));

    // The id's two bytes differ, so a swapped order would show: 0x0123 travels as 23 01.
    EXPECT_EQ(scan.bench.adapter.requests(), std::vector<Bytes>{hex("03 23 01")});
    EXPECT_EQ(scan.bench.adapter.registeredDriveIds(), std::vector<std::uint16_t>{0x0123});
    EXPECT_EQ(out.text(), "[TESSEL] Added Dx45.\n");
    ASSERT_EQ(scan.tessel.dx45s.size(), 1u);
    EXPECT_EQ(scan.tessel.dx45s[0].getId(), 0x0123);
}

TEST(AddDx45, RefusedOrUnansweredLeavesTheListAlone) {
    struct Case {
        const char* label;
        std::optional<sim::Fault> fault;
        std::string printed;
    } cases[] = {
        {"no drive with the id: reply 3 0", std::nullopt, ""},
        {"reply of another kind", sim::Fault::otherKindReply(4), ""},
        {"no reply", sim::Fault::silent(), "[USB] Did not receive response from USB Device.\n"},
    };
    ScanBench scan(true);
    scan.bench.adapter.bus().addDrive(40);
    CoutCapture out;
    for (const Case& c : cases) {
        const std::size_t before = out.text().size();
        // The faulty cases use a drive that is present, so only the fault can be the reason for
        // the refusal.
        const std::uint16_t id = c.fault ? 40 : 41;  // 41 is not on the bus
        if (c.fault) scan.bench.adapter.faults().onKind(3, *c.fault);

        EXPECT_FALSE(scan.tessel.addDx45(id)) << c.label;

        EXPECT_EQ(out.text().substr(before), c.printed) << c.label;
        EXPECT_TRUE(scan.tessel.dx45s.empty()) << c.label;
    }
    // The record is not cleared between cases, so the first reply belongs to the first case: kind
    // 3 with status 0 for the absent drive 41.
    const std::vector<Bytes> replies = scan.bench.adapter.replies();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.front(), hex("03 00"));
}

TEST(AddDx45, RefusedInUpdateModeWithoutWriting) {
    ScanBench scan(true);
    scan.bench.adapter.bus().addDrive(60);
    scan.bench.adapter.bus().addDrive(61);
    ASSERT_TRUE(scan.tessel.addDx45(60));
    ASSERT_TRUE(scan.tessel.begin());
    scan.bench.adapter.clearRecord();
    // Copied out of the inner block so that the capture ends before end() runs, and only what
    // addDx45() printed is judged.
    std::string printed;
    {
        CoutCapture out;
        EXPECT_FALSE(scan.tessel.addDx45(61));
        printed = out.text();
    }
    scan.tessel.end();

    EXPECT_EQ(printed, "");
    // The record may also hold the loop's own frames and the end frame, so it cannot be expected
    // empty. Only kind 3, the registration, must be absent.
    for (const Bytes& request : scan.bench.adapter.requests()) EXPECT_NE(request[0], 3) << toHex(request);
    EXPECT_EQ(scan.tessel.dx45s.size(), 1u);
    EXPECT_EQ(scan.bench.adapter.registeredDriveIds(), std::vector<std::uint16_t>{60});
}

TEST(AddDx45, FifteenthDriveIsRefusedWithoutWriting) {
    ScanBench scan(true);
    // Ids 10 to 24 make 15 drives and 10 to 23 fill the 14 places. Drive 24 is on the bus too, so
    // its refusal comes from the limit and not from a missing drive.
    for (std::uint16_t id = 10; id <= 24; ++id) scan.bench.adapter.bus().addDrive(id);
    for (std::uint16_t id = 10; id <= 23; ++id) ASSERT_TRUE(scan.tessel.addDx45(id)) << id;
    scan.bench.adapter.clearRecord();
    CoutCapture out;

    EXPECT_FALSE(scan.tessel.addDx45(24));

    EXPECT_EQ(out.text(), "[TESSEL] Cannot add drive 24: an update frame holds at most 14 drives.\n");
    EXPECT_TRUE(scan.bench.adapter.requests().empty());
    EXPECT_EQ(scan.tessel.dx45s.size(), 14u);
    EXPECT_EQ(scan.bench.adapter.registeredDriveIds().size(), 14u);
}

TEST(GetDx45FromList, ThrowsTheTextOrReturnsTheFirstMatch) {
    ScanBench scan(false);
    scan.bench.adapter.bus().addDrive(50);
    scan.bench.adapter.bus().addDrive(51);

    // A plain try block instead of EXPECT_THROW, because the thrown text is checked as well as its
    // type.
    try {
        scan.tessel.getDx45FromList(50);
        ADD_FAILURE() << "an empty list returned a drive";
    } catch (const char* text) {
        EXPECT_EQ(std::string(text), NOT_FOUND);
    }

    // The adapter accepts an id twice, and so does the list.
    ASSERT_TRUE(scan.tessel.addDx45(51));
    ASSERT_TRUE(scan.tessel.addDx45(50));
    ASSERT_TRUE(scan.tessel.addDx45(50));
    ASSERT_EQ(scan.tessel.dx45s.size(), 3u);
    // The list now holds 51, 50, 50, so the first match for 50 is index 1. Comparing addresses
    // shows that the result is the list's own element, not a copy, and which of the two equal ids
    // was chosen.
    EXPECT_EQ(&scan.tessel.getDx45FromList(50), &scan.tessel.dx45s[1]);
    EXPECT_EQ(&scan.tessel.getDx45FromList(51), &scan.tessel.dx45s[0]);
    EXPECT_THROW(scan.tessel.getDx45FromList(52), const char*);
}

// The tool's scan: every id heard, garbled ones too, quietly; false only when
// no reply of the scan's kind came.
TEST(ScanBus, HearsEveryIdAndTellsAnUnansweredScan) {
    struct Case {
        const char* label;
        std::optional<Bytes> rawReply;
        bool silent;
        // Kept apart from `heard`, because an empty bus and an unanswered scan both leave no ids
        // and differ only in the return value.
        bool answered;
        std::vector<std::uint16_t> heard;
    };
    // 0x0C0B is 3083, above the 2047 limit. ping() would return nothing for such a reply, while
    // scanBus() hands over all three ids.
    const Case cases[] = {
        {"a garbled id among good ones", pingReply({10, 0x0C0B, 12}), false, true, {10, 0x0C0B, 12}},
        {"an empty bus", pingReply({}), false, true, {}},
        {"a reply of another kind", Bytes{3, 10, 0}, false, false, {}},
        {"no reply", std::nullopt, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Opened before the bench, so it also takes in the constructor's lines, which `before`
        // then skips, and it is still open when the Tessel is destroyed.
        CoutCapture out;
        ScanBench scan(true);
        scan.bench.adapter.setRawPingReply(c.rawReply);
        if (c.silent) scan.bench.adapter.faults().onKind(1, sim::Fault::silent());
        const std::size_t before = out.text().size();
        // The leftover 99 shows that scanBus() replaces the caller's list, even when it returns
        // false.
        std::vector<std::uint16_t> heard{99};
        EXPECT_EQ(scan.tessel.scanBus(heard), c.answered);
        EXPECT_EQ(heard, c.heard);
        // rfind with position 0 matches only at the start of a line. The Tessel is verbose, yet no
        // [TESSEL] line may appear; a [USB] line is allowed.
        for (const std::string& line : printedSince(out, before))
            EXPECT_EQ(line.rfind("[TESSEL]", 0), std::string::npos) << line;
        EXPECT_EQ(scan.bench.adapter.requests(), (std::vector<Bytes>{hex("01 00")}));
    }
}

TEST(AnsweredAtStart, FalseWhenTheResetOrTheRateRequestWentUnanswered) {
    // 0 means that nothing is silenced; 9 is the reset request and 2 the data rate request.
    for (std::uint8_t silentKind : {0, 9, 2}) {
        SCOPED_TRACE(int(silentKind));
        AdapterBench bench;
        // Has to be set before the Tessel exists, since its constructor sends both requests.
        if (silentKind != 0) bench.adapter.faults().onKind(silentKind, sim::Fault::silent());
        CoutCapture quiet;
        const orv::Tessel tessel(orv::CAN_BAUD_1M, false, bench.folder.roots());
        EXPECT_EQ(tessel.answeredAtStart(), silentKind == 0);
    }
}
