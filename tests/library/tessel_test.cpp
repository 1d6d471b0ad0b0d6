// The adapter connection: the constructor's steps as the virtual adapter saw
// them and the lines they print, and a destructor that leaves the line alone.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support.h"
#include "tessel/tessel.h"

using namespace testsupport;

namespace {

// The device path lies under the bench's own folder, so the line has to be built for each bench.
std::string setserialLine(const AdapterBench& bench) {
    return "Could not execute command 'setserial " + bench.folder.roots().dev +
           "/ttyACM0 low_latency'. Communication in low-speed mode.";
}

}  // namespace

TEST(TesselConstructor, SendsResetThenDataRateAndPrintsItsLines) {
    struct Case {
        bool verbose;
        orv::TesselBaudrate_E rate;
        // The second byte is the rate in Mbit/s, the same number as the enum value: CAN_BAUD_5M
        // gives 02 05.
        const char* rateFrame;
    } cases[] = {{true, orv::CAN_BAUD_5M, "02 05"}, {false, orv::CAN_BAUD_8M, "02 08"}};
    for (const Case& c : cases) {
        AdapterBench bench;
        CoutCapture out;
        { orv::Tessel tessel(c.rate, c.verbose, bench.folder.roots()); }
        // The Tessel is already destroyed here, so the record and the captured text cover its
        // whole life, and two requests are all it may have sent.
        EXPECT_EQ(bench.adapter.requests(), (std::vector<Bytes>{hex("09 00"), hex(c.rateFrame)}));
        EXPECT_EQ(bench.adapter.canDataRateMbps(), int(c.rate));
        // These three lines come in quiet mode too; verbose only adds the two below.
        std::vector<std::string> expected{"[TESSEL] Tessel library version: v2.1", "[TESSEL] Creating Tessel object.",
                                          setserialLine(bench)};
        if (c.verbose) {
            expected.push_back("[TESSEL] Reset successfull!");
            expected.push_back("[TESSEL] Tessel ready.");
        }
        EXPECT_EQ(lines(out.text()), expected) << "verbose " << c.verbose;
    }
}

TEST(TesselConstructor, RefusedDataRateIsReportedInDecimalAndConstructionGoesOn) {
    AdapterBench bench;
    bench.adapter.faults().onKind(2, sim::Fault::status0());
    CoutCapture out;
    orv::Tessel tessel(orv::CAN_BAUD_8M, true, bench.folder.roots());
    const std::vector<std::string> got = lines(out.text());
    // Guards the index below: with fewer than two lines, size() - 2 would wrap around to a huge
    // unsigned number.
    ASSERT_GE(got.size(), 2u);
    // The failure line directly before the ready line shows that the refused rate did not stop the
    // constructor.
    EXPECT_EQ(got[got.size() - 2], "[TESSEL] Failed to set up Tessel baudrate @8Mbps!");
    EXPECT_EQ(got.back(), "[TESSEL] Tessel ready.");
}

TEST(TesselConstructor, ResetReplyOfAnyContentCountsAndSilenceFails) {
    struct Case {
        sim::Fault fault;
        const char* line;
    } cases[] = {{sim::Fault::otherKindReply(3), "[TESSEL] Reset successfull!"},
                 {sim::Fault::status0(), "[TESSEL] Reset successfull!"},
                 {sim::Fault::silent(), "[TESSEL] Reset failed!"}};
    for (const Case& c : cases) {
        AdapterBench bench;
        // Kind 9 is the reset, which the constructor sends itself, so the fault must be in place
        // before the Tessel is created.
        bench.adapter.faults().onKind(9, c.fault);
        CoutCapture out;
        orv::Tessel tessel(orv::CAN_BAUD_1M, true, bench.folder.roots());
        const std::string text = out.text();
        // Searched for anywhere in the text, since other lines surround it; the added newline
        // makes sure that the printed line ends there.
        EXPECT_NE(text.find(std::string(c.line) + "\n"), std::string::npos) << text;
    }
}

TEST(TesselConstructor, DataRateZeroIsSentAndRefused) {
    AdapterBench bench;
    CoutCapture out;
    orv::Tessel tessel(orv::TesselBaudrate_E(0), true, bench.folder.roots());
    // The data rate request follows the reset, so it is the last one recorded. The value 0 goes
    // out unchanged, and the refusal comes from the adapter's reply.
    EXPECT_EQ(bench.adapter.requests().back(), hex("02 00"));
    EXPECT_NE(out.text().find("[TESSEL] Failed to set up Tessel baudrate @0Mbps!\n"), std::string::npos);
}

TEST(Tessel, SetVeboseSilencesLibraryLines) {
    AdapterBench bench;
    CoutCapture out;
    orv::Tessel tessel(orv::CAN_BAUD_1M, true, bench.folder.roots());
    tessel.setVebose(false);
    // Holds the constructor's verbose lines, so the comparisons below see only what the two resets
    // add: nothing while quiet, then exactly one line.
    const std::string before = out.text();
    EXPECT_TRUE(tessel.reset());
    EXPECT_EQ(out.text(), before);
    tessel.setVebose(true);
    EXPECT_TRUE(tessel.reset());
    EXPECT_EQ(out.text(), before + "[TESSEL] Reset successfull!\n");
    EXPECT_EQ(tessel.getVersion(), "v2.1");
}

TEST(Tessel, ConfigBaudrateNeedsKindTwoAndStatusOne) {
    AdapterBench bench;
    orv::Tessel tessel(orv::CAN_BAUD_1M, false, bench.folder.roots());
    EXPECT_TRUE(tessel.configTesselBaudrate(orv::CAN_BAUD_2M));
    // Set after construction, so the constructor's own rate request was answered normally. This
    // reply has the wrong kind; the next fault keeps the kind but carries status 0, and either one
    // must give false.
    bench.adapter.faults().onKind(2, sim::Fault::otherKindReply(9));
    EXPECT_FALSE(tessel.configTesselBaudrate(orv::CAN_BAUD_2M));
    bench.adapter.faults().onKind(2, sim::Fault::status0());
    EXPECT_FALSE(tessel.configTesselBaudrate(orv::CAN_BAUD_2M));
}

TEST(Tessel, DestructorInConfigModeWritesNothing) {
    AdapterBench bench;
    {
        orv::Tessel tessel(orv::CAN_BAUD_1M, false, bench.folder.roots());
        // Removes the constructor's reset and rate requests while the Tessel is still alive, so
        // anything recorded afterwards comes from its destructor.
        bench.adapter.clearRecord();
    }
    // Gives bytes written by the destructor time to reach the adapter's record; checked at once,
    // the record could look empty too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(bench.adapter.requests().empty());
}
