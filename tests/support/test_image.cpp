/*
 * Holds the global image buffer and length that the upload takes its firmware from, and helpers to
 * fill them and to read a file whole.
 */
#include "test_image.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

unsigned char dx45_bin[testsupport::TEST_IMAGE_CAPACITY];
unsigned int dx45_bin_len = 0;

namespace testsupport {

void setTestImage(const std::vector<std::uint8_t>& image) {
    if (image.size() > TEST_IMAGE_CAPACITY) throw std::length_error("test image too large");
    // Clears the whole buffer, so no bytes of a longer earlier image remain behind a shorter one.
    std::memset(dx45_bin, 0, sizeof dx45_bin);
    if (!image.empty()) std::memcpy(dx45_bin, image.data(), image.size());
    dx45_bin_len = unsigned(image.size());
}

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
