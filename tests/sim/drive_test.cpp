// The virtual drive on its own: its bootloader's CRC and page placement, what
// it hears at which rate, its faults, and its application's drive commands.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "drive.h"

namespace {

using namespace std::chrono_literals;
using sim::Bytes;
using sim::DriveSetup;
using sim::DriveState;
using sim::Misbehaviour;
using sim::UploadFault;
using sim::UploadStep;
using sim::VirtualDrive;

constexpr std::uint8_t kGeneric = 4;
const Bytes kOk{'O', 'K'};

Bytes command(std::uint8_t code, std::uint32_t argument = 0) {
    return {code, std::uint8_t(argument), std::uint8_t(argument >> 8), std::uint8_t(argument >> 16),
            std::uint8_t(argument >> 24)};
}

Bytes initCommand() { return command(0xA1, sim::kFlashBase); }

Bytes patternPage(std::uint8_t seed) {
    Bytes page(sim::kFlashPageSize);
    for (std::size_t i = 0; i < page.size(); ++i) page[i] = std::uint8_t(seed + i * 7);
    return page;
}

// The answer payload, or "-" for silence, so tables compare easily.
std::string said(const std::optional<sim::DriveAnswer>& answer) {
    return answer ? std::string(answer->payload.begin(), answer->payload.end()) : "-";
}

std::optional<sim::DriveAnswer> send(VirtualDrive& drive, const Bytes& payload, int rate = 1) {
    return drive.receive(kGeneric, payload, rate);
}

// Sends one page's 32 chunks and its write command; the write's answer.
std::string sendPage(VirtualDrive& drive, const Bytes& page, std::uint32_t crc) {
    for (std::size_t offset = 0; offset < page.size(); offset += sim::kFlashChunkSize) {
        const auto answer =
            send(drive, Bytes(page.begin() + long(offset), page.begin() + long(offset + sim::kFlashChunkSize)));
        if (said(answer) != "OK") return "chunk " + said(answer);
    }
    return said(send(drive, command(0xA4, crc)));
}

DriveSetup setupOf(std::uint16_t id, DriveState state = DriveState::Application, int rate = 1) {
    DriveSetup setup;
    setup.id = id;
    setup.initialState = state;
    setup.appRateMbps = rate;
    return setup;
}

TEST(BootloaderCrc, MatchesTheKnownCheckValue) {
    const char* text = "123456789";
    EXPECT_EQ(sim::bootloaderCrc(reinterpret_cast<const std::uint8_t*>(text), 9), 0x0376E6E7u);
    EXPECT_EQ(sim::bootloaderCrc(nullptr, 0), 0xFFFFFFFFu);
}

TEST(Bootloader, ProgramsPagesOneAfterAnotherFromTheApplicationStart) {
    VirtualDrive drive(setupOf(10, DriveState::Bootloader));
    const Bytes first = patternPage(1), second = patternPage(2);
    ASSERT_EQ(said(send(drive, initCommand())), "OK");
    ASSERT_EQ(said(send(drive, command(0xA2))), "OK");
    EXPECT_EQ(sendPage(drive, first, sim::bootloaderCrc(first.data(), first.size())), "OK");
    EXPECT_EQ(sendPage(drive, second, sim::bootloaderCrc(second.data(), second.size())), "OK");

    EXPECT_EQ(drive.programmedPages(), (std::vector<std::uint32_t>{0x08005000, 0x08005800}));
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(drive.flash(), expected);
}

TEST(Bootloader, WrongCrcProgramsNothingAndTheNextPageKeepsTheAddress) {
    VirtualDrive drive(setupOf(10, DriveState::Bootloader));
    const Bytes page = patternPage(3);
    const std::uint32_t crc = sim::bootloaderCrc(page.data(), page.size());
    send(drive, initCommand());
    EXPECT_EQ(sendPage(drive, page, crc ^ 1), "ER");
    EXPECT_TRUE(drive.programmedPages().empty());
    EXPECT_EQ(sendPage(drive, page, crc), "OK");
    EXPECT_EQ(drive.programmedPages(), (std::vector<std::uint32_t>{0x08005000}));
    // A second init starts over at the application start.
    send(drive, initCommand());
    EXPECT_EQ(sendPage(drive, page, crc), "OK");
    EXPECT_EQ(drive.programmedPages(), (std::vector<std::uint32_t>{0x08005000, 0x08005000}));
}

TEST(Bootloader, PageOfFewerChunksIsRefused) {
    VirtualDrive drive(setupOf(10, DriveState::Bootloader));
    const Bytes chunk(sim::kFlashChunkSize, 0x5A);
    send(drive, initCommand());
    send(drive, chunk);
    EXPECT_EQ(said(send(drive, command(0xA4, sim::bootloaderCrc(chunk.data(), chunk.size())))), "ER");
    EXPECT_TRUE(drive.flash().empty());
}

TEST(Bootloader, BootStartsTheApplicationAtItsOwnRate) {
    VirtualDrive drive(setupOf(10, DriveState::Bootloader, 5));
    EXPECT_TRUE(drive.hears(1));
    EXPECT_FALSE(drive.hears(5));
    EXPECT_EQ(said(send(drive, command(0xA3))), "OK");
    EXPECT_EQ(drive.state(), DriveState::Application);
    EXPECT_FALSE(drive.hears(1));
    EXPECT_TRUE(drive.hears(5));
}

TEST(Bootloader, BootloaderOnlyDriveAcknowledgesBootButStays) {
    DriveSetup setup = setupOf(10);
    setup.bootloaderOnly = true;
    VirtualDrive drive(setup);
    EXPECT_EQ(drive.state(), DriveState::Bootloader);
    EXPECT_EQ(said(send(drive, command(0xA3))), "OK");
    EXPECT_EQ(drive.state(), DriveState::Bootloader);
    EXPECT_EQ(said(send(drive, initCommand())), "OK");
}

TEST(Bootloader, FaultStrikesOnlyItsStepAndIsUsedUp) {
    const struct {
        UploadFault fault;
        const char* at;  // which exchange of the sequence below it hits
        const char* answer;
        const char* crcFailsAt;  // a chunk that was not taken spoils its page's write
    } cases[] = {
        {{UploadStep::Init, -1, -1, Misbehaviour::Silent}, "init", "-", ""},
        {{UploadStep::Init, -1, -1, Misbehaviour::WrongAnswer}, "init", "ER", ""},
        {{UploadStep::PageProgram, -1, -1, Misbehaviour::OkWithExtraByte}, "page-program", "OK!", ""},
        {{UploadStep::Chunk, 0, 5, Misbehaviour::Silent}, "chunk 0/5", "-", "write 0"},
        {{UploadStep::Chunk, 1, 0, Misbehaviour::WrongAnswer}, "chunk 1/0", "ER", "write 1"},
        {{UploadStep::Chunk, 1, 9, Misbehaviour::OkWithExtraByte}, "chunk 1/9", "OK!", ""},
        {{UploadStep::Chunk, 0, 3, Misbehaviour::CorruptChunk}, "write 0", "ER", ""},
        {{UploadStep::Write, 1, -1, Misbehaviour::Silent}, "write 1", "-", ""},
        {{UploadStep::Boot, -1, -1, Misbehaviour::WrongAnswer}, "boot", "ER", ""},
    };
    for (const auto& c : cases) {
        VirtualDrive drive(setupOf(10, DriveState::Bootloader));
        drive.addUploadFault(c.fault);
        std::vector<std::pair<std::string, std::string>> exchanges;
        exchanges.emplace_back("init", said(send(drive, initCommand())));
        exchanges.emplace_back("page-program", said(send(drive, command(0xA2))));
        for (int p = 0; p < 2; ++p) {
            const Bytes page = patternPage(std::uint8_t(p));
            for (int chunk = 0; chunk < 32; ++chunk) {
                const auto from = page.begin() + chunk * 64;
                exchanges.emplace_back("chunk " + std::to_string(p) + "/" + std::to_string(chunk),
                                       said(send(drive, Bytes(from, from + 64))));
            }
            exchanges.emplace_back("write " + std::to_string(p),
                                   said(send(drive, command(0xA4, sim::bootloaderCrc(page.data(), page.size())))));
        }
        exchanges.emplace_back("boot", said(send(drive, command(0xA3))));
        for (const auto& [step, answer] : exchanges) {
            const char* expected = step == c.at ? c.answer : step == c.crcFailsAt ? "ER" : "OK";
            EXPECT_EQ(answer, expected) << "fault at " << c.at << ", exchange " << step;
        }
    }
}

// A persistent fault refuses its page on every upload (pages counted from
// each init), while the pages around it are programmed each time.
TEST(Bootloader, PersistentFaultRefusesItsPageOnEveryTry) {
    for (const Misbehaviour how : {Misbehaviour::WrongAnswer, Misbehaviour::CorruptChunk}) {
        VirtualDrive drive(setupOf(10, DriveState::Bootloader));
        const UploadStep step = how == Misbehaviour::CorruptChunk ? UploadStep::Chunk : UploadStep::Write;
        drive.addUploadFault({step, 1, how == Misbehaviour::CorruptChunk ? 4 : -1, how, true});
        for (int attempt = 0; attempt < 3; ++attempt) {
            ASSERT_EQ(said(send(drive, initCommand())), "OK");
            for (int p = 0; p < 3; ++p) {
                const Bytes page = patternPage(std::uint8_t(p));
                EXPECT_EQ(sendPage(drive, page, sim::bootloaderCrc(page.data(), page.size())), p == 1 ? "ER" : "OK")
                    << "try " << attempt << ", page " << p;
            }
        }
        // Pages 0 and 2 of each try, at the first and second page address.
        EXPECT_EQ(drive.programmedPages().size(), 6u);
    }
}

TEST(DriveHearing, ApplicationAtItsRateBootloaderAt1MbitOffNever) {
    VirtualDrive application(setupOf(10, DriveState::Application, 2));
    VirtualDrive bootloader(setupOf(11, DriveState::Bootloader, 2));
    VirtualDrive off(setupOf(12, DriveState::Off));
    for (int rate : {1, 2, 5, 8}) {
        EXPECT_EQ(application.hears(rate), rate == 2) << rate;
        EXPECT_EQ(bootloader.hears(rate), rate == 1) << rate;
        EXPECT_FALSE(off.hears(rate)) << rate;
    }
    EXPECT_EQ(said(send(application, initCommand(), 1)), "-");
    EXPECT_EQ(said(send(bootloader, initCommand(), 2)), "-");
}

TEST(DriveHearing, EnterCommandRestartsIntoTheBootloaderAfterADeafPause) {
    const struct {
        sim::EnterResponse response;
        std::string answer;
        DriveState after;
    } cases[] = {
        {sim::EnterResponse::Silent, "-", DriveState::Bootloader},
        {sim::EnterResponse::Acknowledge, "", DriveState::Bootloader},
        {sim::EnterResponse::Ignore, "-", DriveState::Application},
    };
    for (const auto& c : cases) {
        DriveSetup setup = setupOf(10);
        setup.enter = c.response;
        setup.restartDelay = 300ms;  // long enough that "still restarting" holds on a busy machine
        VirtualDrive drive(setup);
        EXPECT_EQ(said(send(drive, {0x13, 0x00})), c.answer);
        EXPECT_EQ(drive.state(), c.after);
        if (c.after != DriveState::Bootloader) continue;
        EXPECT_EQ(said(send(drive, initCommand())), "-") << "still restarting";
        std::this_thread::sleep_for(350ms);
        EXPECT_EQ(said(send(drive, initCommand())), "OK");
    }
}

TEST(DriveHearing, PowerCycledDriveComesUpAfterItsOffInits) {
    DriveSetup setup = setupOf(30);
    setup.offInitAttempts = 3;
    VirtualDrive drive(setup);
    EXPECT_EQ(drive.state(), DriveState::Off);
    std::vector<std::string> answers;
    for (int i = 0; i < 5; ++i) answers.push_back(said(send(drive, initCommand())));
    EXPECT_EQ(answers, (std::vector<std::string>{"-", "-", "-", "OK", "OK"}));
    EXPECT_EQ(drive.initCommandsSeen(), 5);
}

float floatFrom(const Bytes& payload, std::size_t at) {
    float value;
    std::memcpy(&value, payload.data() + at, sizeof value);
    return value;
}

TEST(DriveApplication, CommandsChangeItsState) {
    VirtualDrive drive(setupOf(10));
    Bytes limit{0x04, 0x00, 0, 0, 0, 0};
    const float amps = 2.5f;
    std::memcpy(limit.data() + 2, &amps, sizeof amps);
    for (const Bytes& payload : {Bytes{0x00, 0}, Bytes{0x01, 0, 1}, Bytes{0x02, 0, 3}, Bytes{0x03, 0}, Bytes{0x03, 0},
                                 limit, Bytes{0x21, 0}, Bytes{0x70, 0}})
        EXPECT_EQ(said(send(drive, payload)), "") << "identifier " << int(payload[0]);
    const sim::ApplicationState state = drive.application();
    EXPECT_EQ(state.blinkCount, 1);
    EXPECT_TRUE(state.enabled);
    EXPECT_EQ(state.controlMode, 3);
    EXPECT_EQ(state.zeroPositionCount, 2);
    EXPECT_FLOAT_EQ(state.currentLimit, floatFrom(limit, 2));
    ASSERT_TRUE(state.saved.has_value());
    EXPECT_FLOAT_EQ(state.saved->currentLimit, 2.5f);
    EXPECT_TRUE(state.calibrationStarted);
    EXPECT_EQ(said(send(drive, {0x01, 0, 0})), "");
    EXPECT_FALSE(drive.application().enabled);
}

TEST(DriveApplication, DiagnosticAnswersItsTextWithATerminatingZero) {
    VirtualDrive drive(setupOf(10));
    const auto answer = send(drive, {0x69, 0});
    ASSERT_TRUE(answer.has_value());
    const std::string text = drive.application().diagnosticText;
    Bytes expected(text.begin(), text.end());
    expected.push_back(0);
    EXPECT_EQ(answer->payload, expected);
}

TEST(DriveApplication, CanConfigAppliesNewIdAndRateAfterTheAcknowledgement) {
    VirtualDrive drive(setupOf(10));
    const Bytes config{0x20, 0x00, 0x2A, 0x00, 0x80, 0x84, 0x1E, 0x00, 0xE8, 0x03};  // id 42, 2 Mbit/s, 1000 ms
    const auto answer = drive.receive(5, config, 1);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, sim::kStatusOk);
    EXPECT_EQ(drive.id(), 42);
    EXPECT_EQ(drive.application().can.watchdogMs, 1000);
    EXPECT_FALSE(drive.hears(1));
    EXPECT_TRUE(drive.hears(2));
    // A rate no drive supports is refused and changes nothing.
    Bytes bad = config;
    bad[4] = 0xC0;  // 3 Mbit/s
    bad[5] = 0xC6;
    bad[6] = 0x2D;
    EXPECT_EQ(drive.receive(5, bad, 2)->status, sim::kStatusRefused);
    EXPECT_EQ(drive.appRateMbps(), 2);
}

// id 10 at 1 Mbit/s, with the watchdog given.
Bytes canConfigOf10(std::uint16_t watchdogMs) {
    return {0x20, 0x00, 0x0A, 0x00, 0x40, 0x42, 0x0F, 0x00, std::uint8_t(watchdogMs), std::uint8_t(watchdogMs >> 8)};
}

bool reportsEnabled(VirtualDrive& drive) {
    Bytes record(36, 0), response(36, 0);
    record[0] = 10;
    record[2] = 2;
    record[3] = 0x05;  // an idle record
    drive.updateRecord(record.data(), response.data());
    return (response[4] & 1) != 0;
}

TEST(DriveApplication, CanWatchdogDisablesTheDriveAfterItsSilenceOnly) {
    const struct {
        std::uint16_t watchdogMs;
        bool enabledAfterSilence;
    } cases[] = {{20, false}, {0, true}};
    for (const auto& c : cases) {
        VirtualDrive drive(setupOf(10));
        ASSERT_EQ(drive.receive(5, canConfigOf10(c.watchdogMs), 1)->status, sim::kStatusOk);
        EXPECT_EQ(said(send(drive, {0x01, 0, 1})), "");
        EXPECT_TRUE(drive.application().enabled);
        std::this_thread::sleep_for(60ms);  // three times the watchdog's silence, at least
        // Seen by a look at the drive and by the next frame it hears.
        EXPECT_EQ(drive.application().enabled, c.enabledAfterSilence) << c.watchdogMs;
        EXPECT_EQ(reportsEnabled(drive), c.enabledAfterSilence) << c.watchdogMs;
        EXPECT_EQ(drive.application().watchdogTrips, c.enabledAfterSilence ? 0 : 1);
        // Enabled again, the drive runs until the next silence.
        EXPECT_EQ(said(send(drive, {0x01, 0, 1})), "");
        EXPECT_TRUE(reportsEnabled(drive));
        EXPECT_EQ(drive.id(), 10);
        EXPECT_EQ(drive.appRateMbps(), 1);
    }
}

TEST(DriveApplication, EveryFrameAddressedToTheDriveFeedsItsWatchdog) {
    VirtualDrive drive(setupOf(10));
    ASSERT_EQ(drive.receive(5, canConfigOf10(1000), 1)->status, sim::kStatusOk);
    EXPECT_EQ(said(send(drive, {0x01, 0, 1})), "");
    // 1.2 s in all, but never a second without a frame: an update record, then a command.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(reportsEnabled(drive));
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(said(send(drive, {0x00, 0})), "");
    EXPECT_TRUE(drive.application().enabled);
    EXPECT_EQ(drive.application().watchdogTrips, 0);
}

TEST(DriveApplication, SwitchedFailuresPerCommand) {
    const struct {
        sim::CommandFailure failure;
        bool answers;
        std::uint8_t status;
        std::optional<std::uint8_t> kind;
    } cases[] = {
        {sim::CommandFailure::Silent, false, 0, std::nullopt},
        {sim::CommandFailure::Status0, true, sim::kStatusRefused, std::nullopt},
        {sim::CommandFailure::OtherKind, true, sim::kStatusOk, std::uint8_t(5)},
    };
    for (const auto& c : cases) {
        VirtualDrive drive(setupOf(10));
        drive.failCommand(0x21, c.failure);
        const auto answer = send(drive, {0x21, 0});
        ASSERT_EQ(answer.has_value(), c.answers);
        if (answer) {
            EXPECT_EQ(answer->status, c.status);
            EXPECT_EQ(answer->replyKind, c.kind);
        }
        EXPECT_EQ(said(send(drive, {0x70, 0})), "") << "other commands unaffected";
    }
}

}  // namespace
