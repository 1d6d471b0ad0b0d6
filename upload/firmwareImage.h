// Firmware images from files: a raw binary, Intel HEX or a 32-bit ARM ELF
// file becomes the application's bytes from its start address on, checked
// before anything is sent to a drive. The format is told by the content,
// never by the file name. A refusal names the file, the problem and where it
// is (a line of a HEX file, a segment of an ELF file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orv {

// Where the bootloader puts the application (the init command announces it);
// everything below belongs to the bootloader.
constexpr uint32_t APPLICATION_START_ADDRESS = 0x08005000;
// The drive's flash ends here: 1 MiB from 0x08000000, of which the first
// 20 KiB hold the bootloader. An image must end at or below it.
constexpr uint32_t DRIVE_FLASH_END = 0x08100000;
constexpr std::size_t MAX_IMAGE_SIZE = DRIVE_FLASH_END - APPLICATION_START_ADDRESS;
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
bool readFirmwareImage(const std::string& path, bool force, FirmwareImage& image, std::string& error);

// The same for a file's bytes already in memory; `name` stands for the file
// in the messages.
bool parseFirmwareImage(const std::string& name, const unsigned char* data, std::size_t size, bool force,
                        FirmwareImage& image, std::string& error);

}  // namespace orv
