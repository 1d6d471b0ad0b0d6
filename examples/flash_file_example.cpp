// Writes a firmware image file (raw binary, Intel HEX or ELF) into one drive,
// the way an application would use the upload library: read and check the
// file first, open the adapter only for an image that was accepted.
// Usage: flash_file_example FILE DRIVE_ID
#include <cstdlib>
#include <iostream>
#include <string>

#include <tessel/firmwareImage.h>
#include <tessel/tessel.h>
#include <tessel/uploader.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: flash_file_example FILE DRIVE_ID\n";
        return 2;
    }
    orv::FirmwareImage image;
    std::string error;
    if (!orv::readFirmwareImage(argv[1], false, image, error)) {
        std::cerr << error << '\n';
        return 2;
    }
    std::cout << orv::imageFormatName(image.format) << ", " << image.bytes.size() << " bytes" << std::endl;
    orv::Tessel tessel(orv::CAN_BAUD_1M, false);
    orv::Uploader uploader(&tessel, image.bytes.data(), image.bytes.size());
    return uploader.perform(std::atoi(argv[2]), false) ? 0 : 1;
}
