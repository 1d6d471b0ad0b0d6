// Parsing of --drive ID[:OPTION[,OPTION...]] into a DriveSetup.
#include "drive_option.h"

#include "option_text.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace sim {

namespace {

// "P/C" -> page and chunk.
std::pair<int, int> parsePageAndChunk(const std::string& text) {
    // Exactly two fields are required, so "3/5" gives page 3 and chunk 5, while "3" and "3/5/1"
    // both throw.
    const auto parts = splitOn(text, '/');
    if (parts.size() != 2) throw std::invalid_argument("'" + text + "' is not PAGE/CHUNK");
    return {int(parseNumber(parts[0], "page", 0xFFFF)), int(parseNumber(parts[1], "chunk", 31))};
}

// The text before '@' picks the step and the text after it the place. Write and chunk demand a
// place, the other steps refuse one: "chunk@3/5" gives page 3, chunk 5, but "boot@3" throws.
UploadFault parseStep(const std::string& text, Misbehaviour how) {
    UploadFault fault;
    fault.how = how;
    const auto at = text.find('@');
    const std::string name = text.substr(0, at);
    const std::string where = at == std::string::npos ? "" : text.substr(at + 1);
    // Kept apart from an empty where, so that "write@" still reaches the write branch and fails on
    // its page number, not on its step name.
    const bool hasWhere = at != std::string::npos;
    if (name == "init" && !hasWhere) fault.step = UploadStep::Init;
    else if (name == "page-program" && !hasWhere) fault.step = UploadStep::PageProgram;
    else if (name == "boot" && !hasWhere) fault.step = UploadStep::Boot;
    else if (name == "write" && hasWhere) {
        fault.step = UploadStep::Write;
        // Sets the page alone; the chunk keeps the default of UploadFault.
        fault.page = int(parseNumber(where, "page", 0xFFFF));
    } else if (name == "chunk" && hasWhere) {
        fault.step = UploadStep::Chunk;
        std::tie(fault.page, fault.chunk) = parsePageAndChunk(where);
    } else {
        throw std::invalid_argument("step '" + text + "' is not init, page-program, chunk@P/C, write@P or boot");
    }
    return fault;
}

std::optional<Misbehaviour> stepMisbehaviour(const std::string& name) {
    if (name == "silent") return Misbehaviour::Silent;
    if (name == "wrong") return Misbehaviour::WrongAnswer;
    if (name == "ok-extra") return Misbehaviour::OkWithExtraByte;
    return std::nullopt;
}

EnterResponse parseEnter(const std::string& text) {
    if (text == "silent") return EnterResponse::Silent;
    if (text == "ack") return EnterResponse::Acknowledge;
    if (text == "ignore") return EnterResponse::Ignore;
    throw std::invalid_argument("enter answer '" + text + "' is not silent, ack or ignore");
}

// Takes ID/HOW. A second cmd-fail for the same identifier replaces the first.
void addCommandFailure(DriveSetup& setup, const std::string& text) {
    const auto parts = splitOn(text, '/');
    if (parts.size() != 2) throw std::invalid_argument("cmd-fail '" + text + "' is not ID/HOW");
    const auto identifier = std::uint8_t(parseNumber(parts[0], "command identifier", 0xFF, 0));
    if (parts[1] == "status0") setup.commandFailures[identifier] = CommandFailure::Status0;
    else if (parts[1] == "silent") setup.commandFailures[identifier] = CommandFailure::Silent;
    else if (parts[1] == "other-kind") setup.commandFailures[identifier] = CommandFailure::OtherKind;
    else throw std::invalid_argument("command failure '" + parts[1] + "' is not status0, silent or other-kind");
}

// "STEP" or "STEP:always": a fault used up by its first match, or one that
// strikes every time its step comes (a page refused on every try).
constexpr const char* kAlwaysSuffix = ":always";

UploadFault persistentIfAlways(const std::string& value, const std::function<UploadFault(const std::string&)>& parse) {
    const std::string suffix = kAlwaysSuffix;
    const bool always =
        value.size() > suffix.size() && value.compare(value.size() - suffix.size(), suffix.size(), suffix) == 0;
    UploadFault fault = parse(always ? value.substr(0, value.size() - suffix.size()) : value);
    fault.persistent = always;
    return fault;
}

UploadFault parseCorruptChunk(const std::string& text) {
    UploadFault fault{UploadStep::Chunk, 0, 0, Misbehaviour::CorruptChunk, false};
    std::tie(fault.page, fault.chunk) = parsePageAndChunk(text);
    return fault;
}

void applyOption(DriveSetup& setup, const std::string& option) {
    const auto eq = option.find('=');
    const std::string name = option.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : option.substr(eq + 1);
    const bool hasValue = eq != std::string::npos;
    if (!hasValue) {
        if (name == "bootloader") setup.initialState = DriveState::Bootloader;
        else if (name == "bootloader-only") setup.bootloaderOnly = true;
        else if (name == "garbled-id") setup.garbledId = true;
        else throw std::invalid_argument("unknown drive option '" + option + "'");
        return;
    }
    if (name == "rate") {
        const long rate = parseNumber(value, "rate", 8);
        if (rate != 1 && rate != 2 && rate != 5 && rate != 8) throw std::invalid_argument("rate must be 1, 2, 5 or 8");
        setup.appRateMbps = int(rate);
    } else if (name == "off-tries") setup.offInitAttempts = int(parseNumber(value, "off-tries", 1000000));
    else if (name == "enter") setup.enter = parseEnter(value);
    else if (name == "restart-ms")
        setup.restartDelay = std::chrono::milliseconds(parseNumber(value, "restart-ms", 60000));
    else if (name == "delay-us")
        setup.answerDelay = std::chrono::microseconds(parseNumber(value, "delay-us", 10000000));
    else if (name == "silent-after") {
        setup.updateRecordsBeforeSilence = parseNumber(value, "silent-after", 1000000000);
        if (setup.updateRecordsBeforeSilence == 0) throw std::invalid_argument("silent-after must be 1 or more");
    } else if (const auto how = stepMisbehaviour(name)) {
        setup.uploadFaults.push_back(
            persistentIfAlways(value, [how](const std::string& step) { return parseStep(step, *how); }));
    } else if (name == "corrupt") setup.uploadFaults.push_back(persistentIfAlways(value, parseCorruptChunk));
    else if (name == "cmd-fail") addCommandFailure(setup, value);
    else throw std::invalid_argument("unknown drive option '" + option + "'");
}

}  // namespace

// Cuts at the first colon, then applies the options left to right. For
// "12:rate=2,silent=chunk@3/5" the id is 12 and applyOption sees "rate=2" and "silent=chunk@3/5".
// An exception from an option leaves through here, so no half-filled setup is returned.
DriveSetup parseDriveOption(const std::string& text) {
    const auto colon = text.find(':');
    DriveSetup setup;
    setup.id = std::uint16_t(parseNumber(text.substr(0, colon), "drive id", 2047));
    // A bare ID is valid and leaves everything else at the defaults of DriveSetup.
    if (colon == std::string::npos) return setup;
    for (const std::string& option : splitOn(text.substr(colon + 1), ',')) applyOption(setup, option);
    return setup;
}

}  // namespace sim
