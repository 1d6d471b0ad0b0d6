// Fuzzes the image reader with whole files: raw binaries, Intel HEX text and
// ELF headers alike. Whatever the input, the reader either refuses with a
// message that names the file, or returns an image that keeps the flash
// layout's rules; with `force` it may only accept more, never refuse what it
// accepted without it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tessel/firmwareImage.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_image_reader: %s: %s\n", what, detail.c_str());
    std::abort();
}

// The core's 16 exception vectors lie in the image: the stack pointer in SRAM,
// the reset handler an odd address inside the image, every other handler but
// the reserved words (7 to 10, 13) 0 or such an address.
bool vectorTableIsAnApplications(const orv::FirmwareImage& image) {
    if (image.bytes.size() < 64) return false;
    const auto word = [&](std::size_t index) {
        const std::size_t at = 4 * index;
        return uint32_t(image.bytes[at]) | uint32_t(image.bytes[at + 1]) << 8 | uint32_t(image.bytes[at + 2]) << 16 |
               uint32_t(image.bytes[at + 3]) << 24;
    };
    const auto insideImage = [&](uint32_t address) {
        return (address & 1) != 0 && address >= orv::APPLICATION_START_ADDRESS &&
               address - orv::APPLICATION_START_ADDRESS < image.bytes.size();
    };
    if (word(0) < orv::SRAM_START || word(0) > orv::SRAM_LAST || !insideImage(word(1))) return false;
    for (std::size_t index : {2, 3, 4, 5, 6, 11, 12, 14, 15})
        if (word(index) != 0 && !insideImage(word(index))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name = "input.bin";
    orv::FirmwareImage strict;
    orv::FirmwareImage forced;
    std::string strictError;
    std::string forcedError;
    const bool strictOk = orv::parseFirmwareImage(name, data, size, false, strict, strictError);
    const bool forcedOk = orv::parseFirmwareImage(name, data, size, true, forced, forcedError);

    if (!strictOk && strictError.rfind(name + ": ", 0) != 0) fail("refusal does not name the file", strictError);
    if (!forcedOk && forcedError.rfind(name + ": ", 0) != 0) fail("refusal does not name the file", forcedError);
    if (strictOk && !forcedOk) fail("force refused what the strict reading accepted", forcedError);
    if (strictOk) {
        if (strict.bytes.empty() || strict.bytes.size() > orv::MAX_IMAGE_SIZE) fail("image size", "out of range");
        if (!vectorTableIsAnApplications(strict)) fail("accepted without an application's vector table", "");
        if (!strict.warning.empty()) fail("warning without force", strict.warning);
        if (forced.bytes != strict.bytes) fail("force changed the image", "");
    }
    if (forcedOk && !strictOk && forced.warning.empty()) fail("forced through without a warning", strictError);
    if (forcedOk && forced.bytes.size() > orv::MAX_IMAGE_SIZE) fail("image size", "beyond the flash");
    return 0;
}
