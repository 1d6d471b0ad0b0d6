// CalcCRC throughput over the first image, zero-filled to whole pages as the
// upload sends it, beside the memory bandwidth of a memcpy of the same size
// measured in the same run; then reading and checking a 512 KiB image file in
// each format, beside CalcCRC over the same 512 KiB. Prints markdown table rows.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support.h"
#include "tessel/firmwareImage.h"
#include "tessel/uploader.h"
#include "test_image.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMinimumSeconds = 0.5;

// Repeats `work` until at least kMinimumSeconds have passed; bytes per second.
template <typename Work>
double throughput(std::size_t bytes, Work work) {
    // The clock is read once per 16 rounds to dilute its cost. Rounds that overrun the minimum
    // time count in both the bytes and the elapsed time, so the rate stays right.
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

constexpr std::size_t kLargeImage = 512 * 1024;

// An application of 512 KiB: a vector table (the stack pointer, then one
// handler in each of the core's 15 exception vectors), then a pattern.
std::vector<unsigned char> largeApplication() {
    std::vector<unsigned char> image(kLargeImage);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = (unsigned char)((i * 2654435761u) >> 13);
    const unsigned char stackPointer[4] = {0x00, 0x00, 0x02, 0x20};
    const unsigned char handler[4] = {0x01, 0x54, 0x00, 0x08};
    std::memcpy(image.data(), stackPointer, sizeof stackPointer);
    for (std::size_t word = 1; word < 16; ++word) std::memcpy(image.data() + 4 * word, handler, sizeof handler);
    return image;
}

// The inner loop has no end check, so the image's size must be a multiple of 16, as 512 KiB is.
std::string hexText(const std::vector<unsigned char>& image) {
    std::string text;
    char line[64];
    for (std::size_t at = 0; at < image.size(); at += 16) {
        const std::uint32_t address = orv::APPLICATION_START_ADDRESS + std::uint32_t(at);
        // A data record carries only the low 16 address bits, so the upper half is announced at
        // the start and again each time the low half wraps to zero.
        if (at == 0 || (address & 0xFFFF) == 0) {
            const unsigned high = address >> 16;
            // The checksum makes all the record's bytes add up to zero modulo 256. With high =
            // 0x0800 the sum is 2 + 4 + 8 + 0 = 0x0E, so the checksum is F2.
            std::snprintf(line, sizeof line, ":02000004%04X%02X\n", high,
                          (0x100 - ((2 + 4 + (high >> 8) + (high & 0xFF)) & 0xFF)) & 0xFF);
            text += line;
        }
        unsigned sum = 16 + ((address >> 8) & 0xFF) + (address & 0xFF);
        std::snprintf(line, sizeof line, ":10%04X00", address & 0xFFFF);
        text += line;
        for (std::size_t i = 0; i < 16; ++i) {
            std::snprintf(line, sizeof line, "%02X", image[at + i]);
            text += line;
            sum += image[at + i];
        }
        // The outer mask matters when the sum's low byte is 0: 0x100 would print as three digits
        // instead of 00.
        std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += line;
    }
    return text + ":00000001FF\n";
}

// Stores the value low byte first, so 84 becomes 54 00 00 00; the four bytes must already exist in
// `out`.
void put32(std::vector<unsigned char>& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + std::size_t(i)] = (unsigned char)(value >> (8 * i));
}

// A 32-bit ARM executable with the image as its one loadable segment.
std::vector<unsigned char> elfFile(const std::vector<unsigned char>& image) {
    // A 52-byte file header followed by one 32-byte program header. Both start zeroed, so only the
    // non-zero fields are set below.
    std::vector<unsigned char> file(52 + 32);
    const unsigned char ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(file.data(), ident, sizeof ident);
    file[16] = 2;
    file[18] = 40;
    put32(file, 28, 52);
    file[42] = 32;
    file[44] = 1;
    put32(file, 52, 1);
    // The segment's file offset, 52 + 32 = 84, is where the insert below appends the image; it
    // must change if the headers grow.
    put32(file, 56, 84);
    put32(file, 60, orv::APPLICATION_START_ADDRESS);
    put32(file, 64, orv::APPLICATION_START_ADDRESS);
    put32(file, 68, std::uint32_t(image.size()));
    put32(file, 72, std::uint32_t(image.size()));
    file.insert(file.end(), image.begin(), image.end());
    return file;
}

template <typename Bytes>
std::string writeTemporary(const std::string& suffix, const Bytes& bytes) {
    const std::string path = sim::temporaryDirectory() + "/crc_bench_image_" + std::to_string(::getpid()) + suffix;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

// Reads and checks each format's file of a 512 KiB image, beside CalcCRC over it.
bool reportImageReading() {
    std::vector<unsigned char> image = largeApplication();
    const double crcRate = throughput(image.size(), [&] {
        volatile std::uint32_t crc = orv::CalcCRC(image.data(), unsigned(image.size()));
        (void)crc;
    });
    const struct {
        const char* format;
        std::string path;
    } files[] = {{"raw binary", writeTemporary(".bin", image)},
                 {"Intel HEX", writeTemporary(".hex", hexText(image))},
                 {"ELF", writeTemporary(".elf", elfFile(image))}};
    // The files were written just now: a raw binary would be watched for a
    // second before its first reading counts. That wait is the reader's rule,
    // not its speed, so it is left out here.
    orv::ImageFileWatch unwatched;
    unwatched.settleNs = 0;
    bool ok = true;
    for (const auto& file : files) {
        orv::FirmwareImage read;
        std::string error;
        bool accepted = true;
        const double rate = throughput(image.size(), [&] {
            accepted = orv::readFirmwareImage(file.path, false, read, error, unwatched) && accepted;
        });
        ::unlink(file.path.c_str());
        if (!accepted || read.bytes != image) {
            std::printf("| read and check a 512 KiB image, %s | FAILED | %s | |\n", file.format, error.c_str());
            ok = false;
            continue;
        }
        std::printf(
            "| read and check a 512 KiB image file, %s | time (goal < 50 ms) | %.2f ms | CalcCRC over the "
            "same 512 KiB %.2f ms |\n",
            file.format, double(kLargeImage) / rate * 1e3, double(kLargeImage) / crcRate * 1e3);
    }
    return ok;
}

}  // namespace

int main() {
    std::vector<unsigned char> image = testsupport::paddedToPages(testsupport::readFile(IMAGE_FIRST));
    std::vector<unsigned char> copy(image.size());
    // Volatile, so that the checksums folded into it count as used and the timed calls stay.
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
    // A format that fails to read back makes the exit status 1, after the remaining rows are
    // printed.
    return reportImageReading() ? 0 : 1;
}
