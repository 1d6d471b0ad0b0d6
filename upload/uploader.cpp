// Upload engine, page CRC and progress bar. All output goes to the library's
// output (libraryOut(): standard output unless the program set it elsewhere),
// whatever the Tessel's verbosity; error lines start with their own newline
// so that they end the progress line, which has none.
#include "tessel/uploader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <thread>

namespace orv {

namespace {

#include "crc_table.inc"

constexpr int PAGE_SIZE = int(wire::PAGE_SIZE);
constexpr int CHUNK_SIZE = int(wire::CHUNK_SIZE);
constexpr int CHUNKS_PER_PAGE = int(wire::CHUNKS_PER_PAGE);

constexpr int ENTER_TIMEOUT_MS = 1000;
constexpr int INIT_TIMEOUT_MS = 50;
constexpr int COMMAND_TIMEOUT_MS = 500;

// The pass-through takes the payload as plain characters.
const char* bytesOf(const wire::BootloaderPayload& payload) { return reinterpret_cast<const char*>(payload.data()); }

}  // namespace

// The signature is the upload module's interface: a pointer to the bytes as
// the image array holds them.
uint32_t CalcCRC(unsigned char* data, unsigned int length) {  // NOLINT(readability-non-const-parameter)
    // Starts from all ones, takes the highest bit first and applies no final inversion. For zero
    // bytes it returns this start value.
    uint32_t crc = 0xFFFFFFFF;
    for (uint32_t i = 0; i < length; ++i) {
        // The register's top byte, combined with the data byte, selects the table entry; the shift
        // below then drops that byte.
        const uint8_t index = uint8_t((crc >> 24) ^ data[i]);
        crc = (crc << 8) ^ crc_table[index];
    }
    return crc;
}

// Pads the last page with zeros exactly as sendPage does, so the values equal those sendWriteCmd
// sends; change both together. 5000 bytes give three pages, the last with 904 image bytes and 1144
// zeros.
std::vector<uint32_t> pageCrcs(const unsigned char* image, std::size_t length) {
    std::vector<uint32_t> crcs;
    for (std::size_t offset = 0; offset < length; offset += PAGE_SIZE) {
        unsigned char page[PAGE_SIZE] = {};
        std::memcpy(page, image + offset, std::min<std::size_t>(PAGE_SIZE, length - offset));
        crcs.push_back(CalcCRC(page, PAGE_SIZE));
    }
    return crcs;
}

void printProgress(double fraction) {
    static const char bar[] = "||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||";
    const int percent = int(fraction * 100.0);
    const int filled = int(fraction * 60.0);
    const int empty = 60 - filled;
    char line[128];
    std::snprintf(line, sizeof line, "\r[TESSEL] %3d%% [%.*s%*s] Downloading... ", percent, filled, bar, empty, "");
    std::ostream& out = libraryOut();
    out << line;
    if (std::fabs(fraction - 1.0) < 0.00001) out << "\r\n";
    out << std::flush;
}

// The image bytes are not copied; they and the adapter must stay valid until perform has returned.
Uploader::Uploader(Tessel* tessel, const unsigned char* image, std::size_t length)
    : adapter(tessel), image_(image), givenLength_(length) {}

// Keeps the pointer to the length, which perform reads when it starts, so the value must still
// exist by then.
Uploader::Uploader(Tessel* tessel, const unsigned char* image, const unsigned int* embeddedLength)
    : adapter(tessel), image_(image), embeddedLength_(embeddedLength) {}

Result Uploader::said(const Result& result) {
    if (result.failure() == Failure::InUpdateMode) adapter->vout() << result.message() << std::endl;
    return result;
}

Result Uploader::exchangeAcknowledged(FlashStep step, const char* request, int length, int timeoutMs) {
    char reply[CHUNK_SIZE] = {};
    const Result exchanged = said(adapter->trySengGenericFDCanFrame(uint16_t(id), length, request, reply, timeoutMs));
    if (!exchanged) return exchanged;
    if (wire::isBootloaderOk(reply)) return exchanged;
    return Result::failed(Failure::Refused, "%s: the bootloader's answer is not \"OK\"", flashStepName(step));
}

const char* flashStepName(FlashStep step) {
    switch (step) {
        case FlashStep::None: return "";
        case FlashStep::Init: return "init";
        case FlashStep::PageProgram: return "page program";
        case FlashStep::PageData: return "page data";
        case FlashStep::PageCrc: return "page CRC";
        case FlashStep::Boot: return "boot";
        case FlashStep::ApplicationCheck: return "application check";
    }
    return "";
}

void Uploader::startUpload() {
    imageSize = int32_t(embeddedLength_ != nullptr ? *embeddedLength_ : givenLength_);
    pageCount = int32_t(std::ceil(float(imageSize) / float(PAGE_SIZE)));
    currentPage = 0;
    failedStep_ = FlashStep::None;
    failure_ = Result::success();
    failedPage_ = -1;
    bootAcknowledged_ = false;
}

bool Uploader::failAt(FlashStep step, const Result& why, int page) {
    failedStep_ = step;
    failure_ = why;
    failedPage_ = page;
    return false;
}

bool Uploader::perform(int driveId, bool fromBootloader) {
    startUpload();
    id = driveId;
    enterAnswered_ = false;

    if (!fromBootloader) sendResetCmd();
    // Whether the switch went through is for the init command to tell.
    (void)said(adapter->tryConfigTesselBaudrate(CAN_BAUD_1M));
    return runDialogue();
}

bool Uploader::restartFromInit() {
    startUpload();
    return runDialogue();
}

bool Uploader::runDialogue() {
    const Result init = sendInitCmd();
    if (!init) return failAt(FlashStep::Init, init);
    const Result pageProgram = sendPageProgCmd();
    if (!pageProgram) return failAt(FlashStep::PageProgram, pageProgram);
    while (currentPage < pageCount) {
        FlashStep failedAt = FlashStep::None;
        const Result page = sendPage(failedAt);
        if (!page) {
            libraryOut() << std::endl;
            // The chunks of the page not yet advanced to, or its CRC after.
            return failAt(failedAt, page, failedAt == FlashStep::PageData ? currentPage : currentPage - 1);
        }
        if (progressHook_) {
            progressHook_(currentPage, pageCount);
        } else {
            printProgress(double(currentPage) / double(pageCount));
        }
    }
    bootAcknowledged_ = bool(sendBootCmd());
    return true;
}

void Uploader::sendResetCmd() {
    libraryOut() << "[TESSEL] Entering bootloader mode..." << std::endl;
    wire::BootloaderPayload request;
    const int length = int(wire::buildBootloaderEnter(request));
    char reply[CHUNK_SIZE] = {};
    enterAnswered_ =
        bool(said(adapter->trySengGenericFDCanFrame(uint16_t(id), length, bytesOf(request), reply, ENTER_TIMEOUT_MS)));
    if (!enterAnswered_) {
        libraryOut() << "[TESSEL] Error while sendind bootloader enter command! Checking if not already in "
                        "bootloader mode..."
                     << std::endl;
    }
    // The application needs this long to restart into its bootloader.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

Result Uploader::sendInitCmd() {
    libraryOut() << "[TESSEL] Detecting bootloader mode..." << std::endl;
    wire::BootloaderPayload request;
    const int length = int(wire::buildBootloaderInit(request));
    const Result acknowledged = exchangeAcknowledged(FlashStep::Init, bytesOf(request), length, INIT_TIMEOUT_MS);
    if (acknowledged) {
        libraryOut() << "[TESSEL] Bootloader detected!" << std::endl;
    } else {
        libraryOut() << "[TESSEL] Bootloader mode could not be entered!" << std::endl;
    }
    return acknowledged;
}

Result Uploader::sendPageProgCmd() {
    wire::BootloaderPayload request;
    const int length = int(wire::buildBootloaderPageProg(request));
    const Result acknowledged =
        exchangeAcknowledged(FlashStep::PageProgram, bytesOf(request), length, COMMAND_TIMEOUT_MS);
    if (!acknowledged) libraryOut() << std::endl << "[TESSEL] Error while sending page program command!" << std::flush;
    return acknowledged;
}

Result Uploader::sendPage(FlashStep& failedAt) {
    unsigned char page[PAGE_SIZE] = {};
    const uint32_t offset = uint32_t(PAGE_SIZE) * uint32_t(currentPage);
    const uint32_t remaining = uint32_t(imageSize) - offset;
    std::memcpy(page, image_ + offset, remaining < uint32_t(PAGE_SIZE) ? remaining : uint32_t(PAGE_SIZE));

    for (int chunk = 0; chunk < CHUNKS_PER_PAGE; ++chunk) {
        wire::BootloaderPayload request;
        const int length = int(wire::buildPageChunk(request, page, size_t(chunk)));
        const Result acknowledged =
            exchangeAcknowledged(FlashStep::PageData, bytesOf(request), length, COMMAND_TIMEOUT_MS);
        if (!acknowledged) {
            libraryOut() << std::endl << "[TESSEL] Sending Page " << currentPage << " failed!" << std::flush;
            failedAt = FlashStep::PageData;
            return acknowledged;
        }
    }
    ++currentPage;
    const Result written = sendWriteCmd(page, PAGE_SIZE);
    if (!written) failedAt = FlashStep::PageCrc;
    return written;
}

Result Uploader::sendWriteCmd(unsigned char* pageBytes, int length) {
    wire::BootloaderPayload request;
    const int requestLength = int(wire::buildBootloaderWrite(request, CalcCRC(pageBytes, unsigned(length))));
    const Result acknowledged =
        exchangeAcknowledged(FlashStep::PageCrc, bytesOf(request), requestLength, COMMAND_TIMEOUT_MS);
    // The bootloader programs the page before it answers.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (!acknowledged) libraryOut() << std::endl << "[TESSEL] CRC fail!" << std::flush;
    return acknowledged;
}

Result Uploader::sendBootCmd() {
    wire::BootloaderPayload request;
    const int length = int(wire::buildBootloaderBoot(request));
    const Result acknowledged = exchangeAcknowledged(FlashStep::Boot, bytesOf(request), length, COMMAND_TIMEOUT_MS);
    if (!acknowledged) libraryOut() << std::endl << "[TESSEL] Error while sending boot command!" << std::endl;
    return acknowledged;
}

}  // namespace orv
