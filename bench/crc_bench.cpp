// CalcCRC throughput over the first image, zero-filled to whole pages as the
// upload sends it, beside the memory bandwidth of a memcpy of the same size
// measured in the same run. Prints markdown table rows.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support.h"
#include "test_image.h"
#include "uploader.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMinimumSeconds = 0.5;

// Repeats `work` until at least kMinimumSeconds have passed; bytes per second.
template <typename Work>
double throughput(std::size_t bytes, Work work) {
    std::size_t rounds = 0;
    const Clock::time_point start = Clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < 16; ++i) work();
        rounds += 16;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < kMinimumSeconds);
    return double(bytes) * double(rounds) / elapsed;
}

}  // namespace

int main() {
    std::vector<unsigned char> image = testsupport::paddedToPages(testsupport::readFile(IMAGE_FIRST));
    std::vector<unsigned char> copy(image.size());
    volatile std::uint32_t sink = 0;

    const double crcRate =
        throughput(image.size(), [&] { sink = sink ^ orv::CalcCRC(image.data(), unsigned(image.size())); });
    const double copyRate = throughput(image.size(), [&] {
        std::memcpy(copy.data(), image.data(), image.size());
        // Keeps the copy from being optimised away.
        asm volatile("" : : "r"(copy.data()) : "memory");
    });
    std::printf(
        "| CalcCRC, %zu bytes (first image, whole pages) | throughput | %.0f MB/s | memcpy of the same size %.0f MB/s "
        "|\n",
        image.size(), crcRate / 1e6, copyRate / 1e6);
    std::printf("| CalcCRC | time per 2048-byte page | %.2f us | memcpy %.3f us |\n", 2048 / crcRate * 1e6,
                2048 / copyRate * 1e6);
    return 0;
}
