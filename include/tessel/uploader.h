// Upload engine: writes a firmware image into one drive's flash through its
// bootloader, one pass-through exchange at a time, with a CRC per 2048-byte
// page. It never retries; retrying is the caller's business. The image is
// either the one compiled into the program (dx45_bin) or bytes the caller
// holds, for instance an image read from a file (firmwareImage.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "tessel/tessel.h"

// The embedded image, defined by a program that uses Uploader(Tessel*): the
// flasher compiles it in from `xxd -i`. A program that only passes its own
// bytes needs neither.
extern unsigned char dx45_bin[];
extern unsigned int dx45_bin_len;

namespace orv {

// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial 0xFFFFFFFF, not reflected,
// no final XOR.
uint32_t CalcCRC(unsigned char* data, unsigned int length);

// The CRC of each 2048-byte page of an image as the write commands carry it:
// the last page filled up with 0x00.
std::vector<uint32_t> pageCrcs(const unsigned char* image, std::size_t length);

// Redraws the progress bar in place on orv::libraryOut(); ends the line when
// fraction reaches 1.
void printProgress(double fraction);

// The step of an update at which a drive stopped it. The engine reports the
// first four; the flash forms (flashForms.h) add the check after boot.
enum class FlashStep : uint8_t {
    None,
    Init,              // no bootloader answered the init command
    PageProgram,       // the page program command was not acknowledged
    PageData,          // a 64-byte chunk of a page was not acknowledged
    PageCrc,           // the write command (the page's CRC) was refused
    Boot,              // the boot command was not acknowledged and the application did not answer
    ApplicationCheck,  // the boot command was taken but the application did not answer
};

// A short name of the step ("init", "page program", "page data", "page CRC",
// "boot", "application check"; "" for None), for messages and documents.
const char* flashStepName(FlashStep step);

// Called after each page the drive took: pages done and the image's pages.
using ProgressHook = std::function<void(int pagesDone, int pageCount)>;

class Uploader {
public:
    // Uploads the embedded image; its length is read at the start of every
    // perform().
    explicit Uploader(Tessel* tessel) : Uploader(tessel, dx45_bin, &dx45_bin_len) {}

    // Uploads `length` bytes from `image`, which the caller keeps alive and
    // unchanged for as long as the Uploader is used. The bytes are the
    // application from its start address 0x08005000 on.
    Uploader(Tessel* tessel, const unsigned char* image, std::size_t length);

    // Enter the bootloader (unless fromBootloader), switch the adapter to
    // 1 Mbit/s, then init, page program, every page and boot. True when every
    // page was accepted; a failed enter or boot command is reported and
    // tolerated. Leaves the adapter at 1 Mbit/s. Progress and error lines go
    // to the library's output (orv::libraryOut(), output.h), on this thread.
    bool perform(int id, bool fromBootloader);

    // Starts the upload over from the init command, on the drive of the last
    // perform(), whose bootloader is still waiting after a failed page: the
    // adapter already runs at 1 Mbit/s, so neither the enter command nor the
    // rate switch is sent again. Then as perform().
    bool restartFromInit();

    // After each page the drive took, instead of the progress bar; an empty
    // hook gives the bar back. Called on the thread of perform().
    void setProgressHook(ProgressHook hook) { progressHook_ = std::move(hook); }

    // What the last perform() or restartFromInit() met: the step that ended
    // it (None when every page was taken), why that step failed (the
    // library's Result of its exchange: no reply, a refusal, the adapter
    // gone ...; success when every page was taken), the 0-based page of a
    // PageData or PageCrc failure (-1 otherwise), whether the enter command
    // went through (false when none was sent) and whether the boot command
    // was taken.
    FlashStep failedStep() const { return failedStep_; }
    const Result& failure() const { return failure_; }
    int failedPage() const { return failedPage_; }
    bool enterAnswered() const { return enterAnswered_; }
    bool bootAcknowledged() const { return bootAcknowledged_; }

    Tessel* adapter;
    int32_t imageSize = 0;
    int32_t pageCount = 0;
    int32_t currentPage = 0;
    int32_t id = 0;

private:
    Uploader(Tessel* tessel, const unsigned char* image, const unsigned int* embeddedLength);

    // The engine's steps, one bootloader command each; perform() runs them.
    void sendResetCmd();
    Result sendInitCmd();
    Result sendPageProgCmd();
    // The current page's chunks (PageData) and then its CRC (PageCrc): the
    // step that failed goes to `failedAt`.
    Result sendPage(FlashStep& failedAt);
    Result sendWriteCmd(unsigned char* page, int length);
    Result sendBootCmd();

    // Fields set afresh for an upload of the image's length.
    void startUpload();
    // Init, page program, every page and boot: the dialogue after the rate switch.
    bool runDialogue();
    bool failAt(FlashStep step, const Result& why, int page = -1);

    // One pass-through exchange of the step's command: success when the
    // bootloader answered exactly "OK", else the library's failure, or
    // Failure::Refused for any other answer.
    Result exchangeAcknowledged(FlashStep step, const char* request, int length, int timeoutMs);
    // The library's try* forms print nothing; the bool forms the engine was
    // written on print one line, the update mode's refusal. So does this.
    Result said(const Result& result);

    const unsigned char* image_;
    // The embedded image's length is a writable global that a program may set
    // after building the Uploader; bytes given by the caller have a fixed one.
    const unsigned int* embeddedLength_ = nullptr;
    std::size_t givenLength_ = 0;
    ProgressHook progressHook_;
    FlashStep failedStep_ = FlashStep::None;
    Result failure_;
    int failedPage_ = -1;
    bool enterAnswered_ = false;
    bool bootAcknowledged_ = false;
};

}  // namespace orv
