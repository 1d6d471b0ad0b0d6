// The test binary embeds no firmware of its own: tests put the image they need
// into dx45_bin (writable, as the upload module expects) before an upload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

constexpr std::size_t TEST_IMAGE_CAPACITY = 128 * 1024;

void setTestImage(const std::vector<std::uint8_t>& image);
std::vector<std::uint8_t> readFile(const std::string& path);

}  // namespace testsupport
