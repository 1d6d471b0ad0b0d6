// Firmware images from files: a raw binary, Intel HEX or a 32-bit ARM ELF
// file becomes the application's bytes from its start address on, checked
// before anything is sent to a drive. The format is told by the content,
// never by the file name. A refusal names the file, the problem and where it
// is (a line of a HEX file, a segment of an ELF file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tessel/wire.h"

namespace orv {

// Where the bootloader puts the application (wire.h).
using wire::APPLICATION_START_ADDRESS;
// The drive's flash ends here: 1 MiB from 0x08000000, of which the first
// 20 KiB hold the bootloader. An image must end at or below it.
constexpr uint32_t DRIVE_FLASH_END = 0x08100000;
constexpr std::size_t MAX_IMAGE_SIZE = DRIVE_FLASH_END - APPLICATION_START_ADDRESS;
// The largest Intel HEX or ELF file the reader takes. Such a file holds more
// than the bytes it places (HEX text about 2.8 times as much, an ELF file its
// symbols and debugging sections too), so the drive's flash bounds only a raw
// binary's file. Both limits are checked before the file is read.
constexpr std::size_t MAX_IMAGE_FILE_SIZE = std::size_t{64} << 20;
// A raw binary has no end marker: one that changed less than this long ago is
// watched until it has stood still this long, so that a file still being
// copied is refused instead of flashed in part.
constexpr int64_t RAW_IMAGE_SETTLE_NS = 1000000000;
// An application's initial stack pointer lies in the SRAM region.
constexpr uint32_t SRAM_START = 0x20000000;
constexpr uint32_t SRAM_LAST = 0x2FFFFFFF;

enum class ImageFormat { RawBinary, IntelHex, Elf };

// "raw binary", "Intel HEX", "ELF".
const char* imageFormatName(ImageFormat format);

struct FirmwareImage {
    ImageFormat format = ImageFormat::RawBinary;
    uint32_t startAddress = APPLICATION_START_ADDRESS;
    // From startAddress on; gaps between the file's pieces hold 0xFF.
    std::vector<unsigned char> bytes;
    // Set when `force` let a vector table pass that is not an application's:
    // the refusal's text, which the caller shows as a warning.
    std::string warning;
};

// Reads and checks the file at `path`. True with `image` filled; false with
// `error` saying "<path>: <problem>" and where in the file it is. `force`
// turns a vector table that is not an application's into a warning; it lets
// no other problem pass. Throws nothing but std::bad_alloc.
// Only a regular file is read (a FIFO or a device could be endless), only
// when it is no larger than an image file can be, and only when it stood
// still while it was read (same size, modification and change times before
// and after); a raw binary changed within RAW_IMAGE_SETTLE_NS is watched
// until it has stood still that long, which may block for that time.
bool readFirmwareImage(const std::string& path, bool force, FirmwareImage& image, std::string& error);

// How readFirmwareImage watches the file it reads. The defaults are the
// program's; tests shorten the wait and change the file between the looks.
struct ImageFileWatch {
    int64_t settleNs = RAW_IMAGE_SETTLE_NS;
    // Called before each look at the file after its bytes were read: look 0
    // right after the read, then one every few milliseconds while a raw
    // binary settles.
    std::function<void(int look)> beforeLook;
};

bool readFirmwareImage(const std::string& path, bool force, FirmwareImage& image, std::string& error,
                       const ImageFileWatch& watch);

// The same for a file's bytes already in memory; `name` stands for the file
// in the messages.
bool parseFirmwareImage(const std::string& name, const unsigned char* data, std::size_t size, bool force,
                        FirmwareImage& image, std::string& error);

}  // namespace orv
