// The --drive option: each accepted form and what it sets, and the refusals.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "cli.h"
#include "drive_option.h"

namespace {

using namespace std::chrono_literals;
using sim::DriveSetup;
using sim::Misbehaviour;
using sim::UploadStep;

bool hasFault(const DriveSetup& s, UploadStep step, int page, int chunk, Misbehaviour how) {
    if (s.uploadFaults.size() != 1) return false;
    const auto& f = s.uploadFaults[0];
    return f.step == step && f.page == page && f.chunk == chunk && f.how == how && !f.persistent;
}

TEST(DriveOption, EachFormSetsWhatItSays) {
    const struct {
        const char* text;
        std::function<bool(const DriveSetup&)> holds;
    } cases[] = {
        {"10",
         [](const DriveSetup& s) {
             return s.id == 10 && s.appRateMbps == 1 && s.initialState == sim::DriveState::Application &&
                    s.uploadFaults.empty();
         }},
        {"2047:rate=8", [](const DriveSetup& s) { return s.id == 2047 && s.appRateMbps == 8; }},
        {"11:rate=2,bootloader",
         [](const DriveSetup& s) { return s.appRateMbps == 2 && s.initialState == sim::DriveState::Bootloader; }},
        {"20:bootloader-only", [](const DriveSetup& s) { return s.bootloaderOnly; }},
        {"30:off-tries=3", [](const DriveSetup& s) { return s.offInitAttempts == 3; }},
        {"40:garbled-id", [](const DriveSetup& s) { return s.garbledId; }},
        {"10:enter=ack", [](const DriveSetup& s) { return s.enter == sim::EnterResponse::Acknowledge; }},
        {"10:enter=ignore", [](const DriveSetup& s) { return s.enter == sim::EnterResponse::Ignore; }},
        {"10:restart-ms=50,delay-us=200",
         [](const DriveSetup& s) { return s.restartDelay == 50ms && s.answerDelay == 200us; }},
        {"10:silent-after=200", [](const DriveSetup& s) { return s.updateRecordsBeforeSilence == 200; }},
        {"12:silent=chunk@3/5",
         [](const DriveSetup& s) { return hasFault(s, UploadStep::Chunk, 3, 5, Misbehaviour::Silent); }},
        {"12:wrong=init",
         [](const DriveSetup& s) { return hasFault(s, UploadStep::Init, -1, -1, Misbehaviour::WrongAnswer); }},
        {"12:ok-extra=page-program",
         [](const DriveSetup& s) {
             return hasFault(s, UploadStep::PageProgram, -1, -1, Misbehaviour::OkWithExtraByte);
         }},
        {"12:silent=write@7",
         [](const DriveSetup& s) { return hasFault(s, UploadStep::Write, 7, -1, Misbehaviour::Silent); }},
        {"12:wrong=boot",
         [](const DriveSetup& s) { return hasFault(s, UploadStep::Boot, -1, -1, Misbehaviour::WrongAnswer); }},
        {"12:corrupt=2/31",
         [](const DriveSetup& s) { return hasFault(s, UploadStep::Chunk, 2, 31, Misbehaviour::CorruptChunk); }},
        {"12:wrong=write@3:always",
         [](const DriveSetup& s) {
             return s.uploadFaults.size() == 1 && s.uploadFaults[0].step == UploadStep::Write &&
                    s.uploadFaults[0].page == 3 && s.uploadFaults[0].how == Misbehaviour::WrongAnswer &&
                    s.uploadFaults[0].persistent;
         }},
        {"12:corrupt=3/5:always,silent=init",
         [](const DriveSetup& s) {
             return s.uploadFaults.size() == 2 && s.uploadFaults[0].step == UploadStep::Chunk &&
                    s.uploadFaults[0].page == 3 && s.uploadFaults[0].chunk == 5 &&
                    s.uploadFaults[0].how == Misbehaviour::CorruptChunk && s.uploadFaults[0].persistent &&
                    s.uploadFaults[1].step == UploadStep::Init && !s.uploadFaults[1].persistent;
         }},
        {"12:cmd-fail=0x21/status0,cmd-fail=105/silent",
         [](const DriveSetup& s) {
             return s.commandFailures.at(0x21) == sim::CommandFailure::Status0 &&
                    s.commandFailures.at(0x69) == sim::CommandFailure::Silent;
         }},
    };
    for (const auto& c : cases) {
        DriveSetup setup;
        ASSERT_NO_THROW(setup = sim::parseDriveOption(c.text)) << c.text;
        EXPECT_TRUE(c.holds(setup)) << c.text;
    }
}

TEST(DriveOption, MalformedFormsAreRefused) {
    for (const char* text : {"",
                             "x",
                             "2048",
                             "-1",
                             "10:",
                             "10:rate=3",
                             "10:rate=",
                             "10:fast",
                             "10:off-tries=-2",
                             "10:silent=chunk@3",
                             "10:silent=chunk",
                             "10:silent=init@1",
                             "10:wrong=write",
                             "10:corrupt=3",
                             "10:chunk@1/32",
                             "10:silent=chunk@1/32",
                             "10:enter=maybe",
                             "10:cmd-fail=0x21",
                             "10:cmd-fail=0x21/loud",
                             "10:bootloader=1",
                             "10:silent-after=0",
                             "10:silent-after=x",
                             "10:wrong=write@3:sometimes",
                             "10:corrupt=3/5:always:always",
                             "10:corrupt=:always",
                             "10:silent=:always",
                             "10:rate=2:always"}) {
        EXPECT_THROW(sim::parseDriveOption(text), std::invalid_argument) << "'" << text << "'";
    }
}

TEST(DriveOption, RunArgumentsKeepDrivesInOrder) {
    const auto args = sim::parseRunArguments({"--drive", "10", "--drive", "11:rate=2", "--", "true"});
    ASSERT_EQ(args.drives.size(), 2u);
    EXPECT_EQ(args.drives[0].id, 10);
    EXPECT_EQ(args.drives[1].id, 11);
    EXPECT_EQ(args.drives[1].appRateMbps, 2);
    EXPECT_THROW(sim::parseRunArguments({"--drive", "10:rate=9", "--", "true"}), std::invalid_argument);
}

}  // namespace
