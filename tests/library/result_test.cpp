// The result type and the try* forms of Tessel: for each way an exchange can
// go wrong (as the virtual adapter makes it go wrong), the failure kind the
// try form reports, what reached the adapter, and that the try form prints
// none of the bool form's lines.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "support.h"
#include "tessel/result.h"
#include "tessel/tessel.h"

using namespace testsupport;
using orv::Failure;
using orv::Result;

namespace {

constexpr std::uint16_t kDrive = 100;

TEST(Result, SuccessHasNoMessageAndFailureKeepsKindAndText) {
    const Result ok;
    EXPECT_TRUE(bool(ok));
    EXPECT_EQ(ok.failure(), Failure::None);
    EXPECT_STREQ(ok.message(), "");

    const Result failed = Result::failed(Failure::NoReply, "%s: no reply within %d ms", "reset", 100);
    EXPECT_FALSE(bool(failed));
    EXPECT_EQ(failed.failure(), Failure::NoReply);
    EXPECT_STREQ(failed.message(), "reset: no reply within 100 ms");
}

TEST(Result, ALongMessageIsCutInsideItsBuffer) {
    const std::string longText(400, 'x');
    const Result failed = Result::failed(Failure::Refused, "%s", longText.c_str());
    // The last byte of the buffer is kept for the terminator, so the 400 characters are cut to one
    // less than the capacity.
    EXPECT_EQ(std::strlen(failed.message()), Result::MESSAGE_CAPACITY - 1);
}

TEST(Result, EveryKindHasItsOwnName) {
    const Failure kinds[] = {Failure::None,         Failure::NoReply,       Failure::Refused,     Failure::OtherKind,
                             Failure::InUpdateMode, Failure::NotRegistered, Failure::AdapterGone, Failure::BadImage,
                             Failure::BadArgument,  Failure::NotFound,      Failure::Busy,        Failure::NotAnAdapter,
                             Failure::NoPermission};
    std::set<std::string> names;
    // The set drops duplicates, so two kinds sharing a name would leave it smaller than the list.
    for (Failure kind : kinds) names.insert(orv::failureName(kind));
    EXPECT_EQ(names.size(), std::size(kinds));
    EXPECT_STREQ(orv::failureName(Failure::NoReply), "no reply");
}

// A quiet Tessel on the virtual adapter with drive 100 on the bus, the record
// and the capture cleared after construction.
struct TryRig {
    // The drive joins the bus before the Tessel is built, and mark() comes last so that neither
    // the requests nor the output of construction count in a test.
    TryRig() {
        drive = &bench.adapter.bus().addDrive(kDrive);
        tessel.emplace(orv::CAN_BAUD_1M, true, bench.folder.roots());
        mark();
    }
    // Sets a new zero point for both records: the adapter's is emptied, while the captured text
    // stays and only its current length is remembered. Call it after any preparation that sends or
    // prints.
    void mark() {
        bench.adapter.clearRecord();
        printedBefore = out.text().size();
    }
    std::string printed() const { return out.text().substr(printedBefore); }

    // Declared first, so it captures before the bench and the Tessel exist and is still there
    // while they are destroyed.
    CoutCapture out;
    AdapterBench bench;
    sim::VirtualDrive* drive = nullptr;
    std::optional<orv::Tessel> tessel;
    std::size_t printedBefore = 0;
};

const std::string NO_REPLY_LINE = "[USB] Did not receive response from USB Device.\n";
const std::string WRITE_FAILED_LINE = "[USB] Writing to USB Device failed. Device Unavailable!\n";

// One way for an exchange to end. The expected output is compared whole, so a line printed by the
// try form itself fails the row just as a missing link line does.
struct TryCase {
    const char* name;
    std::function<void(TryRig&)> prepare;  // may be null
    std::function<Result(orv::Tessel&)> run;
    Failure expected;
    std::size_t requests;   // what reached the adapter
    std::string linkLines;  // the serial link's own lines: the only ones printed
};

TEST(TryForms, ReportWhyTheyFailedAndPrintNoneOfTheirLines) {
    // Shared by several rows, so that the same call can be seen to end differently under different
    // faults, and the two calls to differ under the same one.
    const auto blink = [](orv::Tessel& t) { return t.tryConfigDx45Blink(kDrive); };
    const auto currentLimit = [](orv::Tessel& t) { return t.tryConfigDx45SetCurrentLimit(kDrive, 2.5f); };
    const TryCase cases[] = {
        {"blink acknowledged", nullptr, blink, Failure::None, 1, ""},
        {"blink unanswered", [](TryRig& r) { r.bench.adapter.faults().onKind(4, sim::Fault::silent()); }, blink,
         Failure::NoReply, 1, NO_REPLY_LINE},
        {"blink with status 0", [](TryRig& r) { r.bench.adapter.faults().onKind(4, sim::Fault::status0()); }, blink,
         Failure::Refused, 1, ""},
        // Only the current limit looks at the kind of its reply.
        {"blink answered with kind 5",
         [](TryRig& r) { r.bench.adapter.faults().onKind(4, sim::Fault::otherKindReply(5)); }, blink, Failure::None, 1,
         ""},
        {"current limit answered with kind 5",
         [](TryRig& r) { r.bench.adapter.faults().onKind(4, sim::Fault::otherKindReply(5)); }, currentLimit,
         Failure::OtherKind, 1, ""},
        {"blink after the adapter vanished",
         [](TryRig& r) {
             // Gone while its reply was awaited: the line hung up.
             r.bench.adapter.faults().onKind(9, sim::Fault::vanish());
             EXPECT_EQ(r.tessel->tryReset().failure(), Failure::AdapterGone);
             // Takes the failed reset out of the counts. The row's zero requests and single write
             // error then belong to the blink alone.
             r.mark();
         },
         blink, Failure::AdapterGone, 0, WRITE_FAILED_LINE},
        {"mode of a drive not registered", nullptr,
         [](orv::Tessel& t) { return t.tryControlDx45Mode(kDrive, orv::VELOCITY); }, Failure::NotRegistered, 0, ""},
        // The drive was disabled all the same: only the lookup after it failed.
        {"disable of a drive not registered", nullptr,
         [](orv::Tessel& t) { return t.tryControlDx45Enable(kDrive, false); }, Failure::NotRegistered, 1, ""},
        {"CAN watchdog beyond 16 bits", nullptr,
         [](orv::Tessel& t) { return t.tryConfigDx45Can(kDrive, 200, orv::CAN_BAUD_2M, 70000); }, Failure::BadArgument,
         0, ""},
        {"pass-through of 65 bytes", nullptr,
         [](orv::Tessel& t) {
             // The length is refused before anything is sent, hence no request in this row; the
             // array really has 65 bytes, so the call describes memory that exists.
             char payload[65] = {};
             char answer[64] = {};
             return t.trySengGenericFDCanFrame(kDrive, 65, payload, answer, 50);
         },
         Failure::BadArgument, 0, ""},
        {"pass-through reply of 67 bytes", [](TryRig& r) { r.drive->setFixedAnswer(Bytes(65, 0x44)); },
         [](orv::Tessel& t) {
             // The 65 answer bytes follow two leading ones, which makes 67. A reply too long for
             // the 64-byte answer is reported as OtherKind, the same failure as a reply of the
             // wrong kind.
             const char payload[2] = {0x13, 0};
             char answer[64] = {};
             return t.trySengGenericFDCanFrame(kDrive, 2, payload, answer, 50);
         },
         Failure::OtherKind, 1, ""},
        {"data rate with status 0", [](TryRig& r) { r.bench.adapter.faults().onKind(2, sim::Fault::status0()); },
         [](orv::Tessel& t) { return t.tryConfigTesselBaudrate(orv::CAN_BAUD_2M); }, Failure::Refused, 1, ""},
        {"data rate answered with kind 9",
         [](TryRig& r) { r.bench.adapter.faults().onKind(2, sim::Fault::otherKindReply(9)); },
         [](orv::Tessel& t) { return t.tryConfigTesselBaudrate(orv::CAN_BAUD_2M); }, Failure::OtherKind, 1, ""},
        {"reset unanswered", [](TryRig& r) { r.bench.adapter.faults().onKind(9, sim::Fault::silent()); },
         [](orv::Tessel& t) { return t.tryReset(); }, Failure::NoReply, 1, NO_REPLY_LINE},
        {"drive add refused (no such drive)", nullptr, [](orv::Tessel& t) { return t.tryAddDx45(41); },
         Failure::Refused, 1, ""},
    };
    // Each row gets its own rig, because faults, a vanished adapter or a fixed answer would
    // otherwise carry over into the next.
    for (const TryCase& c : cases) {
        TryRig rig;
        // Runs after the rig is complete, so a fault meets the call under test and not the
        // exchanges of construction.
        if (c.prepare) c.prepare(rig);
        const Result result = c.run(*rig.tessel);
        EXPECT_EQ(result.failure(), c.expected) << c.name << ": " << result.message();
        EXPECT_EQ(bool(result), c.expected == Failure::None) << c.name;
        // The message is checked only for being present; its wording may change without touching
        // the table.
        if (c.expected != Failure::None) {
            EXPECT_STRNE(result.message(), "") << c.name;
        }
        EXPECT_EQ(rig.bench.adapter.requests().size(), c.requests) << c.name;
        EXPECT_EQ(rig.printed(), c.linkLines) << c.name;
    }
}

// Enabling works without registration, but disabling looks the drive up after sending. The failure
// therefore does not mean that nothing happened, and the drive's own state is checked to show it.
TEST(TryForms, DisableOfAnUnregisteredDriveStillDisablesIt) {
    TryRig rig;
    ASSERT_TRUE(rig.tessel->tryControlDx45Enable(kDrive, true));
    EXPECT_TRUE(rig.drive->application().enabled);
    EXPECT_EQ(rig.tessel->tryControlDx45Enable(kDrive, false).failure(), Failure::NotRegistered);
    EXPECT_FALSE(rig.drive->application().enabled);
}

TEST(TryForms, InUpdateModeNothingIsSent) {
    TryRig rig;
    ASSERT_TRUE(rig.tessel->addDx45(kDrive));
    ASSERT_TRUE(rig.tessel->begin());
    // Removes the requests of registration and begin(), so that the kinds checked at the end were
    // sent while the loop ran or as it ended.
    rig.bench.adapter.clearRecord();
    const Result blink = rig.tessel->tryConfigDx45Blink(kDrive);
    const Result rate = rig.tessel->tryConfigTesselBaudrate(orv::CAN_BAUD_2M);
    std::vector<std::uint16_t> ids;
    const Result scan = rig.tessel->tryPing(ids);
    // The loop is stopped before any check, so the record no longer grows while it is read. The
    // three results were stored beforehand, since they must come from calls made in update mode.
    rig.tessel->end();
    EXPECT_EQ(blink.failure(), Failure::InUpdateMode);
    // The message names the bool form, without the try prefix.
    EXPECT_STREQ(blink.message(), "Cannot run 'configDx45Blink' in update mode.");
    EXPECT_EQ(rate.failure(), Failure::InUpdateMode);
    EXPECT_EQ(scan.failure(), Failure::InUpdateMode);
    for (const Bytes& request : rig.bench.adapter.requests())
        EXPECT_TRUE(request[0] == 8 || request[0] == 7) << toHex(request);
}

TEST(TryForms, BeginStartsTheLoopSilentlyOrSaysWhyNot) {
    {
        // The inner scope destroys this rig, with its output capture and adapter, before the
        // second one is built.
        TryRig rig;
        // Kind 6 is the request that begin sends first. Without a reply to it the Tessel must stay
        // out of update mode and send nothing more.
        rig.bench.adapter.faults().onKind(6, sim::Fault::silent());
        EXPECT_EQ(rig.tessel->tryBegin().failure(), Failure::NoReply);
        EXPECT_FALSE(rig.tessel->inUpdateMode());
        EXPECT_EQ(rig.bench.adapter.requests(), std::vector<Bytes>{hex("06 00")});
        EXPECT_EQ(rig.printed(), NO_REPLY_LINE);
    }
    TryRig rig;
    ASSERT_TRUE(rig.tessel->addDx45(kDrive));
    // Registration uses the bool form, so its request and anything it prints are left out of what
    // follows.
    rig.mark();
    ASSERT_TRUE(rig.tessel->tryBegin());
    // Success alone would not show that the loop runs; three requests of kind 8 do. They come from
    // the loop in its own time, hence the polling.
    EXPECT_TRUE(eventually([&] { return countOfKind(rig.bench.adapter.requests(), 8) >= 3; }));
    EXPECT_EQ(rig.tessel->tryBegin().failure(), Failure::InUpdateMode);
    // Read before end(), so that the comparison covers only the two tryBegin calls and the running
    // loop.
    const std::string printed = rig.printed();
    rig.tessel->end();
    EXPECT_EQ(printed, "");
}

// ping's empty list has several meanings; tryPing tells them apart.
TEST(TryForms, PingTellsNoDrivesFromNoReplyFromGarbledIds) {
    // A raw reply is the kind byte 1 followed by ids, low byte first: B8 0B is 0x0BB8 = 3000,
    // above the limit of 2047. A single id of 0 stands for no drive. The last row fails and still
    // hands over both ids, so a caller must look at the result and not just at the list.
    struct Case {
        const char* name;
        std::optional<Bytes> rawReply;
        bool silent;
        Failure expected;
        std::vector<std::uint16_t> ids;
    } cases[] = {
        {"drives answered", std::nullopt, false, Failure::None, {kDrive}},
        {"no drive answered", Bytes{1, 0, 0}, false, Failure::None, {}},
        {"no reply", std::nullopt, true, Failure::NoReply, {}},
        {"reply of another kind", Bytes{4, 100, 0}, false, Failure::OtherKind, {}},
        {"an id above 2047: all ids kept", Bytes{1, 100, 0, 0xB8, 0x0B}, false, Failure::OtherKind, {100, 3000}},
    };
    for (const Case& c : cases) {
        TryRig rig;
        // Without a value the adapter answers from its bus, which gives drive 100 in the first
        // row.
        rig.bench.adapter.setRawPingReply(c.rawReply);
        if (c.silent) rig.bench.adapter.faults().onKind(1, sim::Fault::silent());
        // The stale entry must be gone afterwards in every row, failed ones included: the list is
        // replaced, not appended to.
        std::vector<std::uint16_t> ids{999};
        EXPECT_EQ(rig.tessel->tryPing(ids).failure(), c.expected) << c.name;
        EXPECT_EQ(ids, c.ids) << c.name;
        // One request even after silence or a garbled reply, so a failed ping is not repeated.
        EXPECT_EQ(rig.bench.adapter.requests(), std::vector<Bytes>{hex("01 00")}) << c.name;
    }
}

TEST(TryForms, DiagnosticHandsOverTheDrivesTextCutToTheCallersRoom) {
    TryRig rig;
    char text[64];
    ASSERT_TRUE(rig.tessel->trySetupDx45Diagnostic(kDrive, text, sizeof text));
    EXPECT_STREQ(text, "Dx45 virtual drive OK");
    // Room for four characters and the terminator, so the text is cut to Dx45. The cut still
    // counts as success, and the caller gets no sign of it from the result.
    char small[5];
    ASSERT_TRUE(rig.tessel->trySetupDx45Diagnostic(kDrive, small, sizeof small));
    EXPECT_STREQ(small, "Dx45");
    EXPECT_EQ(rig.printed(), "");
}

TEST(TryForms, PassThroughGivesTheAnswersLength) {
    TryRig rig;
    // The zero byte belongs to the answer, so the length is 3 although the text has two
    // characters.
    rig.drive->setFixedAnswer(Bytes{0x4F, 0x4B, 0x00});
    const char payload[2] = {0x13, 0};
    char answer[64] = {};
    // Starts at a value no answer can have, so a length that was never written would show.
    int length = -1;
    ASSERT_TRUE(rig.tessel->trySengGenericFDCanFrame(kDrive, 2, payload, answer, 50, &length));
    EXPECT_EQ(length, 3);
    EXPECT_STREQ(answer, "OK");
}

TEST(TryForms, FindDx45FindsTheFirstEntryAndThrowsNothing) {
    TryRig rig;
    EXPECT_EQ(rig.tessel->findDx45(kDrive), nullptr);
    ASSERT_TRUE(rig.tessel->addDx45(kDrive));
    // A second registration of the same id is accepted and adds another entry, which makes the
    // choice of the first one visible.
    ASSERT_TRUE(rig.tessel->addDx45(kDrive));
    // Compares addresses, not ids, because both entries carry the same id. The pointers are taken
    // after the last registration, so the list does not change between the lookup and the
    // comparison.
    EXPECT_EQ(rig.tessel->findDx45(kDrive), &rig.tessel->dx45s[0]);
    EXPECT_EQ(&rig.tessel->getDx45FromList(kDrive), &rig.tessel->dx45s[0]);
}

}  // namespace
